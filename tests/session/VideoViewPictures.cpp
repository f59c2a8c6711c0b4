/*
 * Makes test pictures as AVFrames and measures screenshots against them. A pattern is computed in
 * RGB and converted by libswscale; the frame can then have chroma steps painted into it, pass
 * through an H.264 encoder and decoder, and end up wrapped as a VideoFrame or rendered to RGB for
 * comparison. Matrix and range travel as tags on the frame, and both of those last steps read them
 * through the same helper, so they agree on the colours. The makers return null on failure, and
 * the functions that take a frame need a non-null one. The measuring functions convert to RGB888
 * first and then index three bytes a pixel.
 */
#include "session/VideoViewPictures.h"

#include <cmath>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace quorvel::testing {

namespace {

using Codec = std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)>;
using Packet = std::unique_ptr<AVPacket, void (*)(AVPacket*)>;
using Scaler = std::unique_ptr<SwsContext, void (*)(SwsContext*)>;

// FFmpeg's free functions take the address of a pointer and null it, while a unique_ptr deleter is
// handed the pointer itself; these wrappers pass the address of their own copy.
void freeCodec(AVCodecContext* c) { avcodec_free_context(&c); }
void freePacket(AVPacket* p) { av_packet_free(&p); }

// Copies of the returned pointer share one frame, and the last one to go releases its buffers too.
AvFrame newFrame() {
    return AvFrame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
}

int swsMatrix(VideoFrame::Matrix m) {
    switch (m) {
        case VideoFrame::Matrix::bt601: return SWS_CS_ITU601;
        case VideoFrame::Matrix::bt709: return SWS_CS_ITU709;
        case VideoFrame::Matrix::bt2020: return SWS_CS_BT2020;
    }
    return SWS_CS_ITU709;
}

AVColorSpace avMatrix(VideoFrame::Matrix m) {
    switch (m) {
        case VideoFrame::Matrix::bt601: return AVCOL_SPC_SMPTE170M;
        case VideoFrame::Matrix::bt709: return AVCOL_SPC_BT709;
        case VideoFrame::Matrix::bt2020: return AVCOL_SPC_BT2020_NCL;
    }
    return AVCOL_SPC_BT709;
}

// Reverses avMatrix, so a matrix survives being tagged and read back. BT470BG has the same
// coefficients as SMPTE170M; untagged frames count as bt709.
VideoFrame::Matrix matrixOf(AVColorSpace s) {
    switch (s) {
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_BT470BG: return VideoFrame::Matrix::bt601;
        case AVCOL_SPC_BT2020_NCL: return VideoFrame::Matrix::bt2020;
        default: return VideoFrame::Matrix::bt709;
    }
}

Colour colourOf(const AVFrame& f) { return {matrixOf(f.colorspace), f.color_range == AVCOL_RANGE_JPEG}; }

// A scaler whose YUV side has its chroma samples where H.264 and HEVC put
// them by default: level with the left luma column, midway between rows.
Scaler scaler(int srcW, int srcH, AVPixelFormat src, int dstW, int dstH, AVPixelFormat dst, Colour colour) {
    // Allocated empty and filled through options, because the chroma positions have to be in place
    // when sws_init_context builds the filters.
    Scaler s(sws_alloc_context(), sws_freeContext);
    av_opt_set_int(s.get(), "srcw", srcW, 0);
    av_opt_set_int(s.get(), "srch", srcH, 0);
    av_opt_set_int(s.get(), "src_format", src, 0);
    av_opt_set_int(s.get(), "dstw", dstW, 0);
    av_opt_set_int(s.get(), "dsth", dstH, 0);
    av_opt_set_int(s.get(), "dst_format", dst, 0);
    av_opt_set_int(s.get(), "sws_flags", SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP,
                   0);
    // Positions are in 1/256 of a luma pixel: 0 lies on the left column, 128 half a row down. With
    // other values the colour edges would shift against the luma.
    for (const char* pos : {"src_h_chr_pos", "dst_h_chr_pos"}) av_opt_set_int(s.get(), pos, 0, 0);
    for (const char* pos : {"src_v_chr_pos", "dst_v_chr_pos"}) av_opt_set_int(s.get(), pos, 128, 0);
    if (sws_init_context(s.get(), nullptr, nullptr) < 0) return Scaler(nullptr, sws_freeContext);
    const int* table = sws_getCoefficients(swsMatrix(colour.matrix));
    // RGB is always full range; the YUV side has the picture's range.
    const bool srcIsYuv = src != AV_PIX_FMT_RGB24;
    // Brightness stays 0; contrast and saturation are 16.16 fixed point, so 1 << 16 is 1.0 and
    // changes nothing.
    sws_setColorspaceDetails(s.get(), table, srcIsYuv ? colour.fullRange : 1, table,
                             srcIsYuv ? 1 : colour.fullRange, 0, 1 << 16, 1 << 16);
    return s;
}

// The pattern: colour bars at the top, smooth ramps in the middle, a soft
// disc and a coarse checkerboard at the bottom.
std::vector<std::uint8_t> patternRgb(int w, int h) {
    static const std::uint8_t bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                            {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
    // Rows are packed without padding; stillPicture relies on this when it gives a stride of width
    // × 3.
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
            const double u = double(x) / w, v = double(y) / h;
            if (v < 0.3) {
                const auto& b = bars[std::min(7, x * 8 / w)];
                p[0] = b[0], p[1] = b[1], p[2] = b[2];
            } else if (v < 0.6) {
                p[0] = std::uint8_t(255 * u);
                p[1] = std::uint8_t(255 * (v - 0.3) / 0.3);
                p[2] = std::uint8_t(255 * (1 - u));
            } else {
                // Both distances are in picture widths, hence the h / w on dy; without it the disc
                // would be an ellipse. It fades to nothing at 1/8 of the width, 240 pixels at
                // 1920.
                const double dx = u - 0.7, dy = (v - 0.8) * h / w;
                const double disc = std::clamp(1.0 - std::sqrt(dx * dx + dy * dy) * 8, 0.0, 1.0);
                const bool light = ((x / 32) + (y / 32)) % 2 == 0;
                const double base = light ? 180 : 60;
                // Blends the checkerboard towards (250, 120, 30). Halfway out on a light square,
                // disc = 0.5 gives (215, 150, 105).
                p[0] = std::uint8_t(base + (250 - base) * disc);
                p[1] = std::uint8_t(base * (1 - disc) + 120 * disc);
                p[2] = std::uint8_t(base * (1 - disc) + 30 * disc);
            }
        }
    }
    return rgb;
}

}  // namespace

AvFrame stillPicture(int width, int height, AVPixelFormat format, Colour colour) {
    const std::vector<std::uint8_t> rgb = patternRgb(width, height);
    AvFrame frame = newFrame();
    frame->width = width;
    frame->height = height;
    frame->format = format;
    frame->colorspace = avMatrix(colour.matrix);
    frame->color_range = colour.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    // Size and format must be set before this call, which derives the planes from them. Rows may
    // be padded, so later code steps by linesize and not by width.
    if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;

    Scaler s = scaler(width, height, AV_PIX_FMT_RGB24, width, height, format, colour);
    if (!s) return nullptr;
    const std::uint8_t* src[] = {rgb.data()};
    const int srcStride[] = {width * 3};
    if (sws_scale(s.get(), src, srcStride, 0, height, frame->data, frame->linesize) != height) return nullptr;
    return frame;
}

AvFrame flatPicture(int width, int height, int code) {
    AvFrame frame = newFrame();
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_range = AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    for (int y = 0; y < height; ++y) std::fill_n(frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0], width, code);
    // 128 is neutral chroma. Halves are rounded up for odd sizes: 5 luma columns have 3 chroma
    // samples.
    for (int plane : {1, 2})
        for (int y = 0; y < (height + 1) / 2; ++y)
            std::fill_n(frame->data[plane] + std::ptrdiff_t(y) * frame->linesize[plane], (width + 1) / 2, 128);
    return frame;
}

namespace {

// Writes one sample of a plane: 8-bit codes as bytes, 10-bit ones as words
// with the bits low (planar) or high (P010).
void putSample(const AVFrame& f, int plane, int x, int y, int code) {
    // linesize counts bytes, so the row is found on a byte pointer before the cast; x then counts
    // samples of the format's own size.
    std::uint8_t* row = f.data[plane] + std::ptrdiff_t(y) * f.linesize[plane];
    switch (f.format) {
        case AV_PIX_FMT_YUV420P10LE: reinterpret_cast<std::uint16_t*>(row)[x] = std::uint16_t(code); break;
        case AV_PIX_FMT_P010LE: reinterpret_cast<std::uint16_t*>(row)[x] = std::uint16_t(code << 6); break;
        default: row[x] = std::uint8_t(code); break;
    }
}

void putChroma(const AVFrame& f, int cx, int cy, int cb, int cr) {
    if (f.format == AV_PIX_FMT_NV12 || f.format == AV_PIX_FMT_P010LE) {
        putSample(f, 1, 2 * cx, cy, cb);
        putSample(f, 1, 2 * cx + 1, cy, cr);
    } else {
        putSample(f, 1, cx, cy, cb);
        putSample(f, 2, cx, cy, cr);
    }
}

}  // namespace

ChromaEdges paintChromaEdges(const AvFrame& frame) {
    const AVFrame& f = *frame;
    // Ten-bit formats use the same levels times 4. In 8 bits one side of a step has cb 80 and cr
    // 176, the other 176 and 80; in 10 bits these are 320 and 704.
    const int shift = f.format == AV_PIX_FMT_YUV420P10LE || f.format == AV_PIX_FMT_P010LE ? 2 : 0;
    const int mid = 128 << shift, delta = 48 << shift;
    // 24 chroma samples on either side of each step; in chroma samples:
    constexpr int half = 24;
    const int cw = f.width / 2, ch = f.height / 2;
    // For 1920 × 1080 the chroma planes are 960 × 540 and the first patch starts at (48, 334), 48
    // samples square; the second starts at column 120, leaving 24 samples between them. Nothing
    // clips the patches, so the frame has to be large enough for both.
    const QRect across(cw / 20, ch * 62 / 100, 2 * half, 2 * half);
    const QRect down(cw / 20 + 3 * half, ch * 62 / 100, 2 * half, 2 * half);
    for (const bool isAcross : {true, false}) {
        const QRect& patch = isAcross ? across : down;
        // QRect's bottom and right are inclusive, so the + 1 takes in the second luma row and
        // column of the last chroma sample.
        for (int y = 2 * patch.top(); y <= 2 * patch.bottom() + 1; ++y)
            for (int x = 2 * patch.left(); x <= 2 * patch.right() + 1; ++x) putSample(f, 0, x, y, mid);
        for (int cy = patch.top(); cy <= patch.bottom(); ++cy) {
            for (int cx = patch.left(); cx <= patch.right(); ++cx) {
                const bool after = isAcross ? cx - patch.left() >= half : cy - patch.top() >= half;
                putChroma(f, cx, cy, after ? mid + delta : mid - delta, after ? mid - delta : mid + delta);
            }
        }
    }
    auto luma = [](const QRect& r) { return QRect(2 * r.left(), 2 * r.top(), 2 * r.width(), 2 * r.height()); };
    // Chroma column c sits on luma column 2c, chroma row c midway between
    // luma rows 2c and 2c + 1: the step lies halfway between the last
    // sample before it and the first after.
    const int firstAcross = across.left() + half, firstDown = down.top() + half;
    return {luma(across), luma(down), 2.0 * firstAcross - 1, 2.0 * firstDown - 0.5};
}

QRect barOf(int bar, int width, int height) {
    // As patternRgb draws them: column x belongs to bar x * 8 / width.
    const int left = (bar * width + barCount - 1) / barCount, right = ((bar + 1) * width + barCount - 1) / barCount;
    return QRect(left, 0, right - left, int(std::ceil(height * 0.3)));
}

std::array<double, 3> meanRgb(const QImage& image, QRect area) {
    const QImage a = image.convertToFormat(QImage::Format_RGB888);
    std::array<double, 3> sum{};
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const std::uint8_t* row = a.constScanLine(y);
        for (int x = area.left(); x <= area.right(); ++x)
            for (int c = 0; c < 3; ++c) sum[std::size_t(c)] += row[x * 3 + c];
    }
    // The area must not be empty, as its size is the divisor, and it has to lie inside the image,
    // since rows are read without a bounds check.
    for (double& v : sum) v /= double(area.width()) * area.height();
    return sum;
}

double stepPosition(const QImage& shot, QPoint from, QPoint to, bool vertical, int lines) {
    using Rgb = std::array<double, 3>;
    const QImage a = shot.convertToFormat(QImage::Format_RGB888);
    auto pixel = [&](int along, int line) {
        const int x = vertical ? line : along, y = vertical ? along : line;
        const std::uint8_t* p = a.constScanLine(y) + x * 3;
        return Rgb{double(p[0]), double(p[1]), double(p[2])};
    };
    // Projects a pixel onto the line between the two end colours: 0 at lo, 1 at hi. It is not
    // clamped, so overshoot counts as well. The end colours must differ, or length is 0.
    auto towards = [](const Rgb& p, const Rgb& lo, const Rgb& hi) {
        double along = 0, length = 0;
        for (std::size_t c = 0; c < 3; ++c) {
            along += (p[c] - lo[c]) * (hi[c] - lo[c]);
            length += (hi[c] - lo[c]) * (hi[c] - lo[c]);
        }
        return along / length;
    };
    // The sums below run upwards, so `to` has to lie right of or below `from`.
    const int start = vertical ? from.y() : from.x(), end = vertical ? to.y() : to.x();
    const int middle = vertical ? from.x() : from.y();
    double total = 0;
    // Centred on the line through `from`: with middle 100, 5 lines are 98 to 102 and 4 lines are
    // 98 to 101.
    for (int line = middle - lines / 2; line < middle - lines / 2 + lines; ++line) {
        // The two colours, each from the three pixels at its end.
        Rgb lo{}, hi{};
        for (int i = 0; i < 3; ++i)
            for (std::size_t c = 0; c < 3; ++c) {
                lo[c] += pixel(start + i, line)[c] / 3;
                hi[c] += pixel(end - i, line)[c] / 3;
            }
        // Each pixel's share of the way still to go, summed, is the step's
        // distance from the first pixel's centre plus a half.
        double before = 0;
        // With a sharp step, pixels 10 to 14 in the first colour and 15 to 19 in the second, the
        // sum is 5 and the position 10 + 5 - 0.5 = 14.5, midway between the centres of 14 and 15.
        // A symmetric blur leaves that result unchanged.
        for (int i = start; i <= end; ++i) before += 1 - towards(pixel(i, line), lo, hi);
        total += start + before - 0.5;
    }
    return total / lines;
}

AvFrame throughH264(const AvFrame& picture, int frames) {
    av_log_set_level(AV_LOG_ERROR);  // no encoder banners in the test output
    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!encoder || !decoder) return nullptr;

    Codec enc(avcodec_alloc_context3(encoder), freeCodec);
    enc->width = picture->width;
    enc->height = picture->height;
    enc->pix_fmt = AVPixelFormat(picture->format);
    enc->time_base = {1, 60};
    enc->framerate = {60, 1};
    // As long as the whole run, so after the first key frame the encoder may predict the remaining
    // frames from earlier ones.
    enc->gop_size = frames;
    enc->max_b_frames = 0;
    // These tags go into the stream, from which the decoder puts them back on its frames; colourOf
    // would otherwise fall back to limited bt709.
    enc->colorspace = picture->colorspace;
    enc->color_range = picture->color_range;
    av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
    av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
    av_opt_set(enc->priv_data, "crf", "16", 0);
    if (avcodec_open2(enc.get(), encoder, nullptr) < 0) return nullptr;

    Codec dec(avcodec_alloc_context3(decoder), freeCodec);
    if (avcodec_open2(dec.get(), decoder, nullptr) < 0) return nullptr;

    AvFrame last;
    Packet packet(av_packet_alloc(), freePacket);
    // Moves each packet the encoder has ready into the decoder and keeps the newest picture. A
    // negative code ends the loop, whether the encoder wants more input or is finished.
    auto decodeWaiting = [&](bool flush) {
        for (;;) {
            int rc = avcodec_receive_packet(enc.get(), packet.get());
            if (rc < 0) break;
            avcodec_send_packet(dec.get(), packet.get());
            av_packet_unref(packet.get());
            // Each receive gets a fresh frame; reusing one would overwrite the picture `last`
            // still points to.
            for (AvFrame f = newFrame(); avcodec_receive_frame(dec.get(), f.get()) == 0; f = newFrame()) last = f;
        }
        if (flush) {
            avcodec_send_packet(dec.get(), nullptr);
            for (AvFrame f = newFrame(); avcodec_receive_frame(dec.get(), f.get()) == 0; f = newFrame()) last = f;
        }
    };
    for (int i = 0; i < frames; ++i) {
        // Timestamps have to rise from frame to frame. They are written into the caller's own
        // picture, which keeps the last one.
        picture->pts = i;
        if (avcodec_send_frame(enc.get(), picture.get()) < 0) return nullptr;
        decodeWaiting(false);
    }
    // A null frame tells the encoder to give out what it still holds; the decoder is drained the
    // same way, after the last packet has reached it.
    avcodec_send_frame(enc.get(), nullptr);
    decodeWaiting(true);
    return last;
}

VideoFrame videoFrameOf(const AvFrame& frame) {
    VideoFrame v;
    v.width = frame->width;
    v.height = frame->height;
    switch (frame->format) {
        case AV_PIX_FMT_YUV420P10LE: v.format = VideoFrame::PixelFormat::yuv420p10; break;
        case AV_PIX_FMT_NV12: v.format = VideoFrame::PixelFormat::nv12; break;
        case AV_PIX_FMT_P010LE: v.format = VideoFrame::PixelFormat::p010; break;
        default: v.format = VideoFrame::PixelFormat::yuv420p; break;
    }
    // Only pointers and strides are copied, so the pixels stay valid through the reference kept in
    // `owner`.
    for (std::size_t i = 0; i < v.planes.size(); ++i) v.planes[i] = {frame->data[i], frame->linesize[i]};
    const Colour c = colourOf(*frame);
    v.matrix = c.matrix;
    v.fullRange = c.fullRange;
    v.owner = frame;
    return v;
}

QImage ffmpegRgb(const AvFrame& frame, int width, int height) {
    QImage out(width, height, QImage::Format_RGB888);
    Scaler s = scaler(frame->width, frame->height, AVPixelFormat(frame->format), width, height, AV_PIX_FMT_RGB24,
                      colourOf(*frame));
    if (!s) return {};
    std::uint8_t* dst[] = {out.bits()};
    // QImage pads its rows to 4 bytes: 101 pixels take 303 bytes but the stride is 304.
    const int dstStride[] = {int(out.bytesPerLine())};
    sws_scale(s.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    return out;
}

double psnr(const QImage& shot, QRect area, const QImage& reference) {
    const QImage a = shot.convertToFormat(QImage::Format_RGB888);
    const QImage b = reference.convertToFormat(QImage::Format_RGB888);
    double sum = 0;
    for (int y = 0; y < area.height(); ++y) {
        // The shot is read from the area's corner, the reference from its own top left.
        const std::uint8_t* pa = a.constScanLine(area.top() + y) + area.left() * 3;
        const std::uint8_t* pb = b.constScanLine(y);
        for (int i = 0; i < area.width() * 3; ++i) {
            const double d = double(pa[i]) - pb[i];
            sum += d * d;
        }
    }
    const double mse = sum / (double(area.width()) * area.height() * 3);
    // Identical pictures would divide by zero, so they score 100. For scale, an error of 1 in each
    // channel gives about 48 dB.
    if (mse == 0) return 100;
    return 10 * std::log10(255.0 * 255.0 / mse);
}

// Returns 0 when `except` covers the whole area, the same as for pure black.
int brightestOutside(const QImage& shot, QRect area, QRect except) {
    const QImage a = shot.convertToFormat(QImage::Format_RGB888);
    int brightest = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const std::uint8_t* row = a.constScanLine(y);
        for (int x = area.left(); x <= area.right(); ++x) {
            if (except.contains(x, y)) continue;
            for (int c = 0; c < 3; ++c) brightest = std::max(brightest, int(row[x * 3 + c]));
        }
    }
    return brightest;
}

}  // namespace quorvel::testing
