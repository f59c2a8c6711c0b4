/*
 * Draws a small arrow pointer from a character map and encodes it with libavcodec as a PNG held in
 * memory. The picture is made afresh at each call, and a failed step gives empty bytes, with what
 * was allocated so far released by its owner.
 */
#include "CursorImage.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <array>
#include <memory>
#include <string_view>

namespace quorvel::CursorImage {

namespace {

// '#' outline, '.' fill, ' ' transparent.
constexpr std::array<std::string_view, height> arrow = {
    "#           ",
    "##          ",
    "#.#         ",
    "#..#        ",
    "#...#       ",
    "#....#      ",
    "#.....#     ",
    "#......#    ",
    "#.......#   ",
    "#........#  ",
    "#.........# ",
    "#......#####",
    "#...#..#    ",
    "#..# #..#   ",
    "#.#  #..#   ",
    "##    #..#  ",
    "#     #..#  ",
    "       #..# ",
    "       ###  ",
};

// The libav functions take the address of the pointer in order to null it; here that is the
// operator's own copy.
struct Free {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
    void operator()(AVFrame* f) const { av_frame_free(&f); }
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

Bytes png() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) return {};
    std::unique_ptr<AVCodecContext, Free> c(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, Free> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, Free> packet(av_packet_alloc());
    if (!c || !frame || !packet) return {};
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_RGBA;
    // A single picture has no pace, but avcodec_open2 refuses a video encoder without a time base.
    c->time_base = {1, 1};
    if (avcodec_open2(c.get(), codec, nullptr) < 0) return {};
    frame->format = AV_PIX_FMT_RGBA;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
    for (int y = 0; y < height; ++y) {
        // Rows may be padded for alignment, so they lie linesize bytes apart, not 4 * width.
        std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        for (int x = 0; x < width; ++x) {
            const char p = arrow[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
            const std::uint8_t v = p == '.' ? 255 : 0;
            row[4 * x + 0] = row[4 * x + 1] = row[4 * x + 2] = v;
            row[4 * x + 3] = p == ' ' ? 0 : 255;
        }
    }
    frame->pts = 0;
    // The null frame marks the end of input, so the encoder gives out a packet it might otherwise
    // hold back.
    if (avcodec_send_frame(c.get(), frame.get()) < 0 || avcodec_send_frame(c.get(), nullptr) < 0) return {};
    if (avcodec_receive_packet(c.get(), packet.get()) < 0) return {};
    return Bytes(packet->data, packet->data + packet->size);
}

}  // namespace quorvel::CursorImage
