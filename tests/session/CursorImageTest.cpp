// The cursor picture from the sender's PNG: sound pictures decoded, anything
// else, and anything too large to be a cursor, refused without decoding.

#include "session/CursorImage.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <string>

#include "protocol/Bytes.h"

using namespace quorvel;

namespace {

// A PNG of `width` × `height` in `format`, every pixel `pixel` (one byte per channel).
Bytes pngOf(std::uint32_t width, std::uint32_t height, std::uint32_t format, const Bytes& pixel) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    Bytes pixels;
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) pixels.insert(pixels.end(), pixel.begin(), pixel.end());
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    Bytes out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    out.resize(size);
    return out;
}

// `png` with the picture size in its header changed (and the header's
// checksum made right again), so that it claims what it does not hold.
Bytes claiming(Bytes png, std::uint32_t width, std::uint32_t height) {
    // Signature (8), IHDR length (4) and type (4), then width and height.
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
    };
    put(16, width);
    put(20, height);
    put(29, std::uint32_t(crc32(0, png.data() + 12, 17)));
    return png;
}

}  // namespace

TEST(CursorImageTest, soundPicturesDecodeToStraightRgba) {
    struct Case {
        std::string name;
        std::uint32_t format;
        Bytes pixel, rgba;
    };
    const Case cases[] = {
        {"rgba", PNG_FORMAT_RGBA, {10, 20, 30, 128}, {10, 20, 30, 128}},
        {"rgb", PNG_FORMAT_RGB, {10, 20, 30}, {10, 20, 30, 255}},
        {"grey with alpha", PNG_FORMAT_GA, {77, 0}, {77, 77, 77, 0}},
    };
    for (const Case& c : cases) {
        auto cursor = CursorImage::decode(pngOf(3, 2, c.format, c.pixel));
        ASSERT_TRUE(cursor) << c.name;
        EXPECT_EQ(cursor->width, 3u);
        EXPECT_EQ(cursor->height, 2u);
        ASSERT_EQ(cursor->rgba.size(), 3u * 2 * 4);
        EXPECT_EQ(Bytes(cursor->rgba.begin(), cursor->rgba.begin() + 4), c.rgba) << c.name;
    }
    auto largest = CursorImage::decode(pngOf(CursorImage::maxSide, 1, PNG_FORMAT_RGBA, {1, 2, 3, 4}));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->width, CursorImage::maxSide);
}

TEST(CursorImageTest, whatIsNoCursorPictureGivesNone) {
    const Bytes sound = pngOf(4, 4, PNG_FORMAT_RGBA, {1, 2, 3, 4});
    Bytes damaged = sound;
    damaged[damaged.size() / 2 + 5] ^= 0xFF;
    const std::pair<std::string, Bytes> cases[] = {
        {"empty", {}},
        {"not a PNG", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0}},
        {"only the signature", Bytes(sound.begin(), sound.begin() + 8)},
        {"cut short", Bytes(sound.begin(), sound.begin() + std::ptrdiff_t(sound.size() / 2))},
        {"damaged picture data", damaged},
        {"too wide", pngOf(CursorImage::maxSide + 1, 1, PNG_FORMAT_RGBA, {1, 2, 3, 4})},
        {"too tall", pngOf(1, CursorImage::maxSide + 1, PNG_FORMAT_RGBA, {1, 2, 3, 4})},
        {"claims 10 000 × 10 000", claiming(sound, 10000, 10000)},
        {"claims 0 × 4", claiming(sound, 0, 4)},
    };
    for (const auto& [name, png] : cases) EXPECT_FALSE(CursorImage::decode(png)) << name;
}
