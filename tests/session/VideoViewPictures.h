#pragma once
// Pictures for the video view's screenshot tests, made and judged with
// FFmpeg: a still test pattern in any of the view's pixel formats, the same
// picture sent through libx264 and decoded again by libavcodec, and FFmpeg's
// own RGB rendering of a picture to compare a screenshot with.

#include <QImage>
#include <QRect>

#include <array>
#include <memory>

#include "session/VideoFrame.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace quorvel::testing {

using AvFrame = std::shared_ptr<AVFrame>;

struct Colour {
    VideoFrame::Matrix matrix = VideoFrame::Matrix::bt709;
    bool fullRange = false;
};

// A still pattern of colour bars, gradients and fine detail, converted from
// RGB by libswscale into `format` with the given matrix and range.
AvFrame stillPicture(int width, int height, AVPixelFormat format, Colour colour);

// Two flat grey patches painted into `frame`'s lower left, each with one
// sharp step in both colour differences and none in luma: across the first
// the step is between two chroma columns, down the second between two
// chroma rows. Positions are in the frame's luma pixels counted from its top
// left, a pixel's centre at its index; `across` and `down` are where the
// step lies once the chroma is placed as H.264 and HEVC place it by
// default (level with the even columns, midway between two rows).
struct ChromaEdges {
    QRect acrossPatch, downPatch;  // in luma pixels
    double across = 0, down = 0;   // the step's column in the first patch, its row in the second
};
ChromaEdges paintChromaEdges(const AvFrame& frame);

// The colour bars of `stillPicture` in a picture of `width` × `height`.
QRect barOf(int bar, int width, int height);
constexpr int barCount = 8;

// The mean of each channel of `image` inside `area`.
std::array<double, 3> meanRgb(const QImage& image, QRect area);

// Where along a row (`vertical` false) or a column the colour of `shot`
// passes from the colour at `from` to the one at `to`: the step's position in
// screen pixels, a pixel's centre at its index, averaged over `lines` lines
// beside the one through `from`.
double stepPosition(const QImage& shot, QPoint from, QPoint to, bool vertical, int lines);

// One flat grey of luma `code` (8-bit 4:2:0, limited range, no colour).
AvFrame flatPicture(int width, int height, int code);

// `picture` encoded by libx264 as `frames` frames of an H.264 stream (High
// or High 10 profile by its depth), decoded again by libavcodec; the last
// decoded frame. Null when either side fails.
AvFrame throughH264(const AvFrame& picture, int frames);

// The decoded frame as the decoder hands it to the view; it keeps `frame`.
VideoFrame videoFrameOf(const AvFrame& frame);

// FFmpeg's RGB rendering of `frame` (the matrix and range it is tagged
// with), scaled bilinearly to `width` × `height`.
QImage ffmpegRgb(const AvFrame& frame, int width, int height);

// PSNR in dB between `shot` inside `area` and `reference` (of the area's size).
double psnr(const QImage& shot, QRect area, const QImage& reference);

// The largest channel value of any pixel of `shot` inside `area` but
// outside `except`.
int brightestOutside(const QImage& shot, QRect area, QRect except);

}  // namespace quorvel::testing
