// The cursor picture comes from the sender as PNG bytes: whatever they hold,
// decoding must neither crash nor read out of bounds, and a picture it does
// give is within the cursor's size with exactly its pixels.
//
// libpng is the system's and carries no coverage of its own, so random bytes
// rarely get past its checksums. Half the inputs are therefore built into a
// PNG whose chunks are sound on the outside (checksums right, picture data
// compressed), leaving header fields, palette and rows to the fuzzer:
//
//   byte 0       bit 0: 0 raw input, 1 built; bit 1: interlaced; bit 2: tRNS
//   bytes 1-2    width  (big-endian; 0 and values past the limit included)
//   bytes 3-4    height
//   byte 5       bit depth (1, 2, 4, 8, 16 by index), byte 6 colour type (0, 2, 3, 4, 6 by index)
//   byte 7       palette entries (0-255), taken from what follows, then the rows

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "session/CursorImage.h"

namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

void chunk(std::vector<std::uint8_t>& out, const char* type, std::span<const std::uint8_t> body) {
    put32(out, std::uint32_t(body.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    put32(out, std::uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

std::vector<std::uint8_t> built(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t depths[] = {1, 2, 4, 8, 16};
    static constexpr std::uint8_t colours[] = {0, 2, 3, 4, 6};
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < 8) return png;
    std::vector<std::uint8_t> header;
    put32(header, std::uint32_t(data[1]) << 8 | data[2]);
    put32(header, std::uint32_t(data[3]) << 8 | data[4]);
    header.push_back(depths[data[5] % 5]);
    header.push_back(colours[data[6] % 5]);
    header.insert(header.end(), {0, 0, std::uint8_t(data[0] >> 1 & 1)});
    chunk(png, "IHDR", header);
    std::size_t at = 8;
    const std::size_t palette = std::min<std::size_t>(std::size_t(data[7]) * 3, size - at);
    if (palette > 0) chunk(png, "PLTE", {data + at, palette});
    at += palette;
    if (data[0] & 4) {
        const std::size_t alpha = std::min<std::size_t>(data[7], size - at);
        chunk(png, "tRNS", {data + at, alpha});
        at += alpha;
    }
    uLongf packed = compressBound(uLong(size - at));
    std::vector<std::uint8_t> rows(packed);
    if (compress(rows.data(), &packed, data + at, uLong(size - at)) == Z_OK) {
        rows.resize(packed);
        chunk(png, "IDAT", rows);
    }
    chunk(png, "IEND", {});
    return png;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::vector<std::uint8_t> png =
        (data[0] & 1) ? built(data, size) : std::vector<std::uint8_t>(data + 1, data + size);
    auto cursor = quorvel::CursorImage::decode(png);
    if (!cursor) return 0;
    if (cursor->width == 0 || cursor->height == 0 || cursor->width > quorvel::CursorImage::maxSide ||
        cursor->height > quorvel::CursorImage::maxSide ||
        cursor->rgba.size() != std::size_t(cursor->width) * cursor->height * 4)
        __builtin_trap();
    return 0;
}
