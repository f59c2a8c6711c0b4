/*
 * Paints moving test pictures, encodes them through FFmpeg and cuts the result into VideoPackets.
 * encodeStream drives this: it paints each frame into one reused AVFrame, sends it to the encoder
 * and collects what comes out before painting the next. Each encoded access unit passes through
 * cut, which sorts its NAL units into parameter sets and length-prefixed data. Failed checks abort
 * the process, so a stream that is returned has exactly one packet for each frame asked for.
 */
#include "session/TestStreams.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace quorvel::testing {

namespace {

// One deleter for the three FFmpeg types held in unique_ptr. The free functions take the pointer's
// address because they also set it to null, which here affects only the parameter.
struct Free {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
    void operator()(AVFrame* f) const { av_frame_free(&f); }
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Never returns, so code after a check can rely on the check having passed.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test stream: %s\n", what);
    std::abort();
}

// A drifting diagonal gradient with a sharp-edged checkered box sliding over
// it: smooth areas and fine detail, both moving, like a desktop being used.
void paint(AVFrame& f, int index, bool tenBit) {
    const int w = f.width, h = f.height;
    const int box = std::max(16, h / 4);
    // The remainder keeps the box inside the picture: at 320x180 it is 45 wide, so bx stays within
    // 0 to 274 and by within 0 to 134. The lower bound of 1 prevents a division by zero when the
    // picture is no larger than the box.
    const int bx = (index * 7) % std::max(1, w - box), by = (index * 3) % std::max(1, h - box);
    auto put = [&](int plane, int x, int y, int v) {
        std::uint8_t* row = f.data[plane] + static_cast<std::ptrdiff_t>(y) * f.linesize[plane];
        // Callers pass 8-bit values; times 4 they fill the 10-bit range, so 235 becomes 940. The
        // row is found in bytes, but x counts samples, hence the cast before indexing.
        if (tenBit) reinterpret_cast<std::uint16_t*>(row)[x] = static_cast<std::uint16_t>(v * 4);
        else row[x] = static_cast<std::uint8_t>(v);
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int v = (x + y + 4 * index) & 0xFF;
            // Squares of 4x4 pixels, counted from the box's own corner so that the pattern travels
            // with it.
            if (x >= bx && x < bx + box && y >= by && y < by + box)
                v = (((x - bx) / 4 + (y - by) / 4) & 1) ? 235 : 16;
            put(0, x, y, v);
        }
    }
    // The shifts are base-2 logarithms: 4:2:0 gives 1 and 1, so 320x180 has chroma planes of
    // 160x90, while 4:4:4 gives 0 and 0.
    int shiftX = 0, shiftY = 0;
    av_pix_fmt_get_chroma_sub_sample(static_cast<AVPixelFormat>(f.format), &shiftX, &shiftY);
    for (int y = 0; y < h >> shiftY; ++y) {
        for (int x = 0; x < w >> shiftX; ++x) {
            // Both chroma planes stay within 96 to 159; only the first one moves with the frame
            // index.
            put(1, x, y, 128 + ((x + index) & 63) - 32);
            put(2, x, y, 128 + ((y * 2) & 63) - 32);
        }
    }
}

AVPixelFormat pixelFormat(const StreamOptions& o) {
    switch (o.chroma) {
        case 422: return o.tenBit ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV422P;
        case 444: return o.tenBit ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV444P;
        default: return o.tenBit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    }
}

// H.264 keeps the NAL type in the low five bits (7 is SPS, 8 is PPS); HEVC keeps it in the six
// bits below the top one (32 to 34 are VPS, SPS and PPS). For example, 0x67 gives 7 in H.264 and
// 0x40 gives 32 in HEVC.
bool isParameterSet(VideoCodec codec, std::uint8_t header) {
    if (codec == VideoCodec::h264) {
        int type = header & 0x1F;
        return type == 7 || type == 8;
    }
    int type = (header >> 1) & 0x3F;
    return type >= 32 && type <= 34;
}

// Cuts one Annex B access unit into the packet's parameter sets and data.
void cut(const std::uint8_t* p, std::size_t n, VideoPacket& packet) {
    std::size_t i = 0;
    // Looks for the three-byte start code. A four-byte one is found at its second byte, and its
    // first zero then trails the unit before it.
    auto startCodeAt = [&](std::size_t k) { return k + 2 < n && p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1; };
    while (i < n && !startCodeAt(i)) ++i;
    while (i < n) {
        std::size_t begin = i + 3, end = begin;
        while (end < n && !startCodeAt(end)) ++end;
        // Kept before the zeros are trimmed, because the next round takes i to be exactly at a
        // start code and skips three bytes from there.
        std::size_t next = end;
        while (end > begin && p[end - 1] == 0) --end;  // the next start code's leading zero
        // Drops empty units, and keeps the header read below within the buffer when a start code
        // ends the data.
        if (end > begin) {
            if (isParameterSet(packet.codec, p[begin])) {
                packet.parameterSets.emplace_back(p + begin, p + end);
            } else {
                std::size_t len = end - begin;
                // Highest byte first: a unit of 300 bytes gets the prefix 00 00 01 2C.
                for (int s = 24; s >= 0; s -= 8) packet.data.push_back(static_cast<std::uint8_t>(len >> s));
                packet.data.insert(packet.data.end(), p + begin, p + end);
            }
        }
        i = next;
    }
}

}  // namespace

void quietFfmpeg() { av_log_set_level(AV_LOG_QUIET); }

std::vector<VideoPacket> encodeStream(const StreamOptions& options) {
    const bool x264 = options.codec == VideoCodec::h264;
    const AVCodec* encoder = avcodec_find_encoder_by_name(x264 ? "libx264" : "libx265");
    if (!encoder) die("encoder missing");
    std::unique_ptr<AVCodecContext, Free> ctx(avcodec_alloc_context3(encoder));
    ctx->width = options.width;
    ctx->height = options.height;
    ctx->pix_fmt = pixelFormat(options);
    // One tick is one frame, so the frame index serves directly as pts and dividing by fps gives
    // seconds.
    ctx->time_base = {1, options.fps};
    ctx->framerate = {options.fps, 1};
    ctx->gop_size = 100000;  // keyframes only where asked for
    ctx->max_b_frames = 0;
    av_opt_set(ctx->priv_data, "preset", options.preset, 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
    // x265 prints messages of its own that FFmpeg's log level does not govern.
    if (!x264) av_opt_set(ctx->priv_data, "x265-params", "log-level=none", 0);
    if (avcodec_open2(ctx.get(), encoder, nullptr) < 0) die("encoder does not open");

    std::unique_ptr<AVFrame, Free> frame(av_frame_alloc());
    // Format and size must be set first, as av_frame_get_buffer computes the planes from them.
    frame->format = ctx->pix_fmt;
    frame->width = options.width;
    frame->height = options.height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) die("no frame buffer");
    std::unique_ptr<AVPacket, Free> out(av_packet_alloc());

    std::vector<VideoPacket> packets;
    auto collect = [&] {
        while (avcodec_receive_packet(ctx.get(), out.get()) == 0) {
            VideoPacket p;
            p.codec = options.codec;
            p.keyframe = (out->flags & AV_PKT_FLAG_KEY) != 0;
            p.timestamp = static_cast<double>(out->pts) / options.fps;
            // The codec has to be set by now: cut reads it to recognise parameter sets.
            cut(out->data, static_cast<std::size_t>(out->size), p);
            packets.push_back(std::move(p));
            av_packet_unref(out.get());
        }
    };
    for (int i = 0; i < options.frames; ++i) {
        // The encoder may still hold a reference to the last picture's buffer; this call then
        // gives the frame a buffer of its own, so painting does not alter that picture.
        if (av_frame_make_writable(frame.get()) < 0) die("frame not writable");
        paint(*frame, i, options.tenBit);
        frame->pts = i;
        frame->pict_type = options.keyframes.count(i) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(ctx.get(), frame.get()) < 0) die("encoding failed");
        collect();
    }
    // A null frame tells the encoder that the input has ended, so that it releases whatever it
    // still holds.
    avcodec_send_frame(ctx.get(), nullptr);
    collect();
    if (static_cast<int>(packets.size()) != options.frames) die("encoder held frames back");
    return packets;
}

Bytes payload(const VideoPacket& packet) { return packet.serialize().value(); }

// The first 8 bytes stay intact, then every third byte is changed; input of 8 bytes or fewer comes
// back as it was. The parameter is a copy, so the caller's data is untouched.
Bytes damaged(Bytes accessUnit) {
    for (std::size_t i = 8; i < accessUnit.size(); i += 3) accessUnit[i] ^= 0x5A;
    return accessUnit;
}

}  // namespace quorvel::testing

// libx265 3.5 keeps a few buffers of every encoder it closes; the leak checker
// of the sanitizer build is told to look away from them alone.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
