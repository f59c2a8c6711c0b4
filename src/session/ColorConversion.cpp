#include "session/ColorConversion.h"

namespace quorvel {

namespace {

struct LumaWeights {
    double kr, kb;
};

LumaWeights weightsOf(VideoFrame::Matrix m) {
    switch (m) {
        case VideoFrame::Matrix::bt601: return {0.299, 0.114};
        case VideoFrame::Matrix::bt709: return {0.2126, 0.0722};
        case VideoFrame::Matrix::bt2020: return {0.2627, 0.0593};
    }
    return {0.2126, 0.0722};
}

// The code value a texel of `format` stands for is its normalised sample
// times this.
double codeScaleOf(VideoFrame::PixelFormat format) {
    switch (format) {
        case VideoFrame::PixelFormat::yuv420p:
        case VideoFrame::PixelFormat::nv12: return 255.0;
        case VideoFrame::PixelFormat::yuv420p10: return 65535.0;
        // The 10 bits sit in the top of the word: the code is the word over 64.
        case VideoFrame::PixelFormat::p010: return 65535.0 / 64.0;
    }
    return 255.0;
}

}  // namespace

ColorConversion ColorConversion::of(VideoFrame::PixelFormat format, VideoFrame::Matrix matrix,
                                    bool fullRange) {
    const bool tenBit = format == VideoFrame::PixelFormat::yuv420p10 || format == VideoFrame::PixelFormat::p010;
    const double codeScale = codeScaleOf(format);
    const double step = tenBit ? 4.0 : 1.0;  // one 8-bit code in codes of the frame's depth
    const double maxCode = tenBit ? 1023.0 : 255.0;

    // Y' and the colour differences (Pb, Pr in -0.5…0.5) as gain × sample + bias.
    double yGain, yBias, cGain, cBias;
    if (fullRange) {
        yGain = codeScale / maxCode;
        yBias = 0;
        cGain = codeScale / maxCode;
        cBias = -(128.0 * step) / maxCode;
    } else {
        yGain = codeScale / (219.0 * step);
        yBias = -16.0 / 219.0;
        cGain = codeScale / (224.0 * step);
        cBias = -128.0 / 224.0;
    }

    const auto [kr, kb] = weightsOf(matrix);
    const double kg = 1 - kr - kb;
    // R = Y + 2(1-Kr) Pr;  B = Y + 2(1-Kb) Pb;  G = (Y - Kr R - Kb B) / Kg
    const double m[3][3] = {
        {1, 0, 2 * (1 - kr)},
        {1, -2 * kb * (1 - kb) / kg, -2 * kr * (1 - kr) / kg},
        {1, 2 * (1 - kb), 0},
    };
    const double gain[3] = {yGain, cGain, cGain};
    const double bias[3] = {yBias, cBias, cBias};

    ColorConversion c;
    for (int row = 0; row < 3; ++row) {
        double off = 0;
        for (int col = 0; col < 3; ++col) {
            c.matrix[row * 3 + col] = float(m[row][col] * gain[col]);
            off += m[row][col] * bias[col];
        }
        c.offset[row] = float(off);
    }
    return c;
}

std::array<double, 3> ColorConversion::apply(double y, double cb, double cr) const {
    const double s[3] = {y, cb, cr};
    std::array<double, 3> rgb{};
    for (int row = 0; row < 3; ++row) {
        rgb[row] = offset[row];
        for (int col = 0; col < 3; ++col) rgb[row] += matrix[row * 3 + col] * s[col];
    }
    return rgb;
}

}  // namespace quorvel
