// The cursor picture comes from the sender as PNG bytes: whatever they hold,
// decoding must neither crash nor read out of bounds, and a picture it does
// give is within the cursor's size with exactly its pixels.

#include <cstddef>
#include <cstdint>
#include <span>

#include "session/CursorImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto cursor = quorvel::CursorImage::decode(std::span<const std::uint8_t>(data, size));
    if (!cursor) return 0;
    if (cursor->width == 0 || cursor->height == 0 || cursor->width > quorvel::CursorImage::maxSide ||
        cursor->height > quorvel::CursorImage::maxSide ||
        cursor->rgba.size() != std::size_t(cursor->width) * cursor->height * 4)
        __builtin_trap();
    return 0;
}
