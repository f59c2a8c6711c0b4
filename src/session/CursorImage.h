#pragma once
// The sender's cursor picture, taken from the PNG the cursor message carries:
// checked for a plausible size before anything is decoded (a small file may
// claim a picture of gigabytes), then decoded to 8-bit RGBA. Anything that is
// no PNG, or no sound one, gives no picture. No window or toolkit involved,
// so that the fuzzer drives exactly what the view uses.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel {

struct CursorImage {
    // Larger than any cursor at any scale; what lies beyond is no cursor.
    static constexpr std::uint32_t maxSide = 1024;

    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // rows top to bottom, straight (not premultiplied) alpha

    static std::optional<CursorImage> decode(std::span<const std::uint8_t> png);
};

}  // namespace quorvel
