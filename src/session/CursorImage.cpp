#include "session/CursorImage.h"

#include <png.h>

namespace quorvel {

std::optional<CursorImage> CursorImage::decode(std::span<const std::uint8_t> png) {
    if (png.empty()) return std::nullopt;
    // libpng's simplified reader reports every failure as a return value;
    // its own error handling never leaves it.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        png_image_free(&image);
        return std::nullopt;
    }
    if (image.width == 0 || image.height == 0 || image.width > maxSide || image.height > maxSide) {
        png_image_free(&image);
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGBA;
    CursorImage cursor;
    cursor.width = image.width;
    cursor.height = image.height;
    cursor.rgba.resize(PNG_IMAGE_SIZE(image));
    const bool read = png_image_finish_read(&image, nullptr, cursor.rgba.data(), 0, nullptr) != 0;
    png_image_free(&image);
    if (!read) return std::nullopt;
    return cursor;
}

}  // namespace quorvel
