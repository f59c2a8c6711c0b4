#pragma once
// The affine map from what the view's plane textures return when sampled to
// RGB: rgb = matrix × sample + offset, with the sample's components (Y, Cb,
// Cr) normalised as OpenGL normalises the texel (8-bit codes over 255, 16-bit
// words over 65535). It folds the bit depth, the word layout (10 bits low in
// the word or high), the range and the matrix into one step of the shader.

#include <array>

#include "session/VideoFrame.h"

namespace quorvel {

struct ColorConversion {
    std::array<float, 9> matrix{};  // row-major
    std::array<float, 3> offset{};

    static ColorConversion of(VideoFrame::PixelFormat format, VideoFrame::Matrix matrix, bool fullRange);

    // The RGB (unclamped) of one sample, as the shader computes it.
    std::array<double, 3> apply(double y, double cb, double cr) const;
};

}  // namespace quorvel
