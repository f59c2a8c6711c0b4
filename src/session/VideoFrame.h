#pragma once
// One decoded picture on its way from the decoder to the view: plane pointers
// into buffers that `owner` keeps alive (the decoder's frame), and what the
// shader needs to turn it into RGB.

#include <array>
#include <cstdint>
#include <memory>

namespace quorvel {

struct VideoFrame {
    enum class PixelFormat {
        yuv420p,    // 8-bit, three planes
        yuv420p10,  // 10-bit in 16-bit little-endian words, three planes
        nv12,       // 8-bit, luma plane and interleaved chroma plane (hardware decoders)
        p010,       // 10-bit in the high bits of 16-bit words, two planes (hardware decoders)
    };
    enum class Matrix { bt601, bt709, bt2020 };

    struct Plane {
        const std::uint8_t* data = nullptr;
        int stride = 0;  // bytes per row
    };

    int width = 0, height = 0;
    PixelFormat format = PixelFormat::yuv420p;
    std::array<Plane, 3> planes{};
    Matrix matrix = Matrix::bt709;
    bool fullRange = false;
    double timestamp = 0;  // the packet's timestamp, seconds
    double decodedAt = 0;  // media time the decoder put it out, seconds
    std::shared_ptr<const void> owner;

    bool tenBit() const { return format == PixelFormat::yuv420p10 || format == PixelFormat::p010; }
    // A frame without a picture: the view goes black (the decoder's stream was reset).
    bool blank() const { return planes[0].data == nullptr; }
};

}  // namespace quorvel
