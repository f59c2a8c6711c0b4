#pragma once
// Where the pictures of the stream come from: the moving test pattern, or a
// video file. Each paints the next picture into the encoder's frame (its
// size and its 8-bit or 10-bit 4:2:0 format).

extern "C" {
struct AVFrame;
}

namespace quorvel {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // False when no picture can be had any more.
    virtual bool paint(AVFrame& frame, long index) = 0;
};

}  // namespace quorvel
