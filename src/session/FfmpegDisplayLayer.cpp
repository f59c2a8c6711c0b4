#include "session/FfmpegDisplayLayer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <sched.h>

#include "platform/vaapi/VaapiProbe.h"
#include "base/Log.h"
#include "session/ScalerColour.h"

namespace quorvel {

namespace {

std::string errorText(int averror) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(averror, text, sizeof text);
    return text;
}

AVCodecID codecId(VideoCodec codec) {
    return codec == VideoCodec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
}

bool isHardware(int format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return d && (d->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

std::optional<VideoFrame::PixelFormat> pixelFormat(int format) {
    switch (format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P: return VideoFrame::PixelFormat::yuv420p;
        case AV_PIX_FMT_YUV420P10LE: return VideoFrame::PixelFormat::yuv420p10;
        case AV_PIX_FMT_NV12: return VideoFrame::PixelFormat::nv12;
        case AV_PIX_FMT_P010LE: return VideoFrame::PixelFormat::p010;
        default: return std::nullopt;
    }
}

VideoFrame::Matrix matrix(const AVFrame& f) {
    switch (f.colorspace) {
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return VideoFrame::Matrix::bt2020;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_FCC: return VideoFrame::Matrix::bt601;
        case AVCOL_SPC_BT709: return VideoFrame::Matrix::bt709;
        default:
            // Untagged streams follow the convention of their size.
            return f.height >= 720 ? VideoFrame::Matrix::bt709 : VideoFrame::Matrix::bt601;
    }
}

using Context = FfmpegDisplayLayer::Context;
using Frame = FfmpegDisplayLayer::Frame;

// A decoder context for `format`, not yet opened.
Context allocate(const VideoFormat& format) {
    Context context;
    const AVCodec* codec = avcodec_find_decoder(codecId(format.codec));
    if (!codec) return context;
    context.reset(avcodec_alloc_context3(codec));
    if (!context) return context;
    auto* extradata = static_cast<std::uint8_t*>(
        av_mallocz(format.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!extradata) return nullptr;
    std::memcpy(extradata, format.extradata.data(), format.extradata.size());
    context->extradata = extradata;
    context->extradata_size = static_cast<int>(format.extradata.size());
    return context;
}

}  // namespace

void FfmpegDisplayLayer::ContextFree::operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
void FfmpegDisplayLayer::FrameFree::operator()(AVFrame* f) const { av_frame_free(&f); }
void FfmpegDisplayLayer::PacketFree::operator()(AVPacket* p) const { av_packet_free(&p); }
void FfmpegDisplayLayer::ScalerFree::operator()(SwsContext* s) const { sws_freeContext(s); }

void FfmpegDisplayLayer::applyLowDelaySettings(AVCodecContext* context, int threads) {
    // The sender paces its frames and sends no B-frames: a reorder queue or a
    // frame-threading pipeline would only hold pictures back.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = threads;
    // Pictures come out bit-identical to a default decode of the same
    // streams (measured, and checked by the tests); it only saves work.
    context->flags2 |= AV_CODEC_FLAG2_FAST;
}

namespace {

// The cores this process may run on (a receiver pinned to two has two,
// however many the machine has), or the slice threads it was told to use.
int decoderCores(const DecoderOptions& options) {
    if (options.threads > 0) return options.threads;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

FfmpegDisplayLayer::FfmpegDisplayLayer(Options options, std::shared_ptr<FrameSlot> slot)
    : options_(options),
      slot_(std::move(slot)),
      packet_(av_packet_alloc()),
      threading_(decoderCores(options)),
      frameThreads_(options.frameThreads) {}

FfmpegDisplayLayer::~FfmpegDisplayLayer() {
    context_.reset();
    av_buffer_unref(&device_);
}

std::shared_ptr<const VideoFormat> FfmpegDisplayLayer::makeFormat(VideoCodec codec,
                                                                  const std::vector<Bytes>& sets) {
    auto format = VideoFormat::fromParameterSets(codec, sets);
    if (!format) return nullptr;
    // Let the decoder itself judge the sets: told to stop at the first error,
    // it refuses a picture parameter set whose sequence parameter set it
    // could not read (which it quietly skips in the record alone). With the
    // pictures skipped, sets without a slice are no error of their own.
    Context probe = allocate(*format);
    if (!probe) return nullptr;
    probe->err_recognition = AV_EF_EXPLODE;
    probe->skip_frame = AVDISCARD_NONREF;
    probe->thread_count = 1;
    if (avcodec_open2(probe.get(), nullptr, nullptr) < 0) return nullptr;
    std::size_t size = 0;
    for (const Bytes& set : sets) size += 4 + set.size();
    if (av_new_packet(packet_.get(), static_cast<int>(size)) < 0) return nullptr;
    std::uint8_t* out = packet_->data;
    for (const Bytes& set : sets) {
        for (int shift = 24; shift >= 0; shift -= 8) *out++ = static_cast<std::uint8_t>(set.size() >> shift);
        out = std::copy(set.begin(), set.end(), out);
    }
    int r = avcodec_send_packet(probe.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (r < 0) return nullptr;
    return std::make_shared<const VideoFormat>(std::move(*format));
}

const VaapiProbe::Support& FfmpegDisplayLayer::driverSupport(VideoCodec codec) {
    auto& support = driverSupport_[codec == VideoCodec::h264 ? 1 : 0];
    if (!support) support = codec == VideoCodec::h264 ? VaapiProbe::h264() : VaapiProbe::hevc();
    return *support;
}

AVBufferRef* FfmpegDisplayLayer::hardwareDevice(VideoCodec codec) {
    if (options_.hardware == Hardware::software || deviceRefused_) return nullptr;
    if (options_.hardware == Hardware::automatic && !driverSupport(codec).decodes) return nullptr;
    if (!device_) {
        int r = av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
        if (r < 0) {
            deviceRefused_ = true;
            Log::info("Empfänger: VAAPI nicht verfügbar (" + errorText(r) + "), dekodiere in Software");
            return nullptr;
        }
    }
    return device_;
}

std::optional<std::string> FfmpegDisplayLayer::hardwareRefusal(VideoCodec codec, const VaapiProbe::Support& support,
                                                               int width, int height) {
    if (support.fits(width, height)) return std::nullopt;
    return "Empfänger: VAAPI dekodiert " + toString(codec) + " bis " + std::to_string(support.maxWidth) + "x" +
           std::to_string(support.maxHeight) + ", das Bild hat " + std::to_string(width) + "x" +
           std::to_string(height) + ": dekodiere in Software";
}

// Called by the decoder once it knows the picture's size: VAAPI surfaces when
// the driver takes a picture that large, else the first format in memory.
// (Left to itself, FFmpeg would quietly fall back to software for a picture
// beyond the driver's size.)
int FfmpegDisplayLayer::chooseFormat(AVCodecContext* context, const int* offered) {
    auto* self = static_cast<FfmpegDisplayLayer*>(context->opaque);
    const VideoCodec codec = context->codec_id == AV_CODEC_ID_H264 ? VideoCodec::h264 : VideoCodec::hevc;
    bool vaapi = false;
    for (const int* f = offered; *f != AV_PIX_FMT_NONE; ++f) vaapi = vaapi || *f == AV_PIX_FMT_VAAPI;
    if (vaapi && self->options_.hardware == Hardware::automatic) {
        if (auto refusal = hardwareRefusal(codec, self->driverSupport(codec), context->coded_width,
                                           context->coded_height)) {
            Log::info(*refusal);
            vaapi = false;
        }
    }
    if (vaapi) return AV_PIX_FMT_VAAPI;
    for (const int* f = offered; *f != AV_PIX_FMT_NONE; ++f)
        if (!isHardware(*f)) return *f;
    return AV_PIX_FMT_NONE;
}

bool FfmpegDisplayLayer::open(const std::shared_ptr<const VideoFormat>& format) {
    context_.reset();
    contextFormat_ = format;
    Context context = allocate(*format);
    if (!context) {
        fail("kein Decoder für " + toString(format->codec));
        return false;
    }
    applyLowDelaySettings(context.get(), options_.threads);
    if (format->codec == VideoCodec::hevc && options_.threads == 0) {
        // HEVC shares a picture out by its rows, each waiting on the row
        // above: every thread beyond two adds sleeps and wake-ups for each
        // row, not pictures (measured on four cores: 18 % less CPU per
        // picture with two threads than with FFmpeg's five at 1080p60, no
        // later on the screen; 9 % less at 2160p60, 2 ms later). A decoder
        // that two cannot keep up with moves to frame threads.
        context->thread_count = std::min(decoderCores(options_), hevcSliceThreads);
    }
    AVBufferRef* device = hardwareDevice(format->codec);
    const int frameThreads = device ? 0 : frameThreads_;
    if (frameThreads > 0) {
        // FFmpeg keeps frame threads off for a low-delay decoder.
        context->flags &= ~AV_CODEC_FLAG_LOW_DELAY;
        context->thread_type = FF_THREAD_FRAME;
        context->thread_count = frameThreads;
    }
    if (device) {
        context->hw_device_ctx = av_buffer_ref(device);
        context->opaque = this;
        context->get_format = [](AVCodecContext* c, const AVPixelFormat* offered) {
            return static_cast<AVPixelFormat>(chooseFormat(c, reinterpret_cast<const int*>(offered)));
        };
    }
    if (int r = avcodec_open2(context.get(), nullptr, nullptr); r < 0) {
        fail(r);
        return false;
    }
    context_ = std::move(context);
    inDecoder_ = 0;
    framesOfDelay_.store(frameThreads > 1 ? frameThreads - 1 : 0);
    std::string how = device ? ", VAAPI" : ", Software, " + std::to_string(context_->thread_count) + " Threads";
    if (frameThreads > 0) {
        const int late = framesOfDelay_.load();
        how = ", Software, " + std::to_string(frameThreads) + " Frame-Threads (" + std::to_string(late) +
              (late == 1 ? " Bild" : " Bilder") + " Verzögerung, " +
              std::to_string(int(DecoderThreads::delay(frameThreads, frameInterval_) * 1000 + 0.5)) + " ms)";
    }
    Log::info("Empfänger: Decoder " + toString(format->codec) + how);
    return true;
}

std::optional<DisplayLayer::Decoder> FfmpegDisplayLayer::decoder() const {
    const int last = lastDecoder_.load();
    if (last == noDecoder) return std::nullopt;
    return Decoder{VideoCodec(VideoCodec::Value(last & ~hardwareBit)), (last & hardwareBit) != 0};
}

bool FfmpegDisplayLayer::decodingInHardware() const {
    return context_ && context_->hw_device_ctx && context_->hwaccel;
}

void FfmpegDisplayLayer::enqueue(const VideoSample& sample) {
    if (status_ == Status::failed || requiresFlush_ || !sample.format) return;
    if (pendingFrameThreads_ > 0 && sample.keyframe) {
        frameThreads_ = std::exchange(pendingFrameThreads_, 0);
        context_.reset();
    }
    if (!context_ || contextFormat_ != sample.format) {
        if (!open(sample.format)) return;
    }
    // The one copy of the payload: into a buffer with the zeroed tail the
    // decoder's bit readers may run into.
    if (int r = av_new_packet(packet_.get(), static_cast<int>(sample.data.size())); r < 0) {
        fail(r);
        return;
    }
    std::memcpy(packet_->data, sample.data.data(), sample.data.size());
    packet_->pts = sent_;
    timestamps_[sent_ % timestampsKept] = sample.timestamp;
    sentAt_[sent_ % timestampsKept] = Time::media();
    ++sent_;

    const auto started = std::chrono::steady_clock::now();
    int r = avcodec_send_packet(context_.get(), packet_.get());
    if (r == AVERROR(EAGAIN)) {
        // Only when pictures are still waiting to be taken: take them, then
        // the decoder has room again.
        if (!receivePictures()) return;
        r = avcodec_send_packet(context_.get(), packet_.get());
    }
    av_packet_unref(packet_.get());
    if (r < 0) {
        fail(r);
        return;
    }
    ++inDecoder_;
    if (!receivePictures()) return;
    status_ = Status::rendering;
    // Keyframes decode slower by nature (and the first on a fresh decoder
    // slower still): the frames between them tell whether slices keep up.
    if (frameThreads_ == 0 && !sample.keyframe && !decodingInHardware())
        judge(std::chrono::duration<Seconds>(std::chrono::steady_clock::now() - started).count());
}

void FfmpegDisplayLayer::judge(Seconds decodeTime) {
    threading_.record(decodeTime);
    if (const auto threads = threading_.frameThreadsWanted(frameInterval_)) moveToFrameThreads(*threads);
}

void FfmpegDisplayLayer::fallingBehind() {
    if (frameThreads_ > 0 || pendingFrameThreads_ > 0 || decodingInHardware()) return;
    if (const auto threads = threading_.frameThreadsWantedBehind(frameInterval_)) moveToFrameThreads(*threads);
}

void FfmpegDisplayLayer::moveToFrameThreads(int threads) {
    pendingFrameThreads_ = threads;
    Log::info("Empfänger: Decoder kommt mit Slice-Threads nicht nach (Bildabstand " +
              std::to_string(int(frameInterval_ * 1000 + 0.5)) + " ms), ab dem nächsten Keyframe " +
              std::to_string(threads) + " Frame-Threads: " +
              std::to_string(int(DecoderThreads::delay(threads, frameInterval_) * 1000 + 0.5)) +
              " ms mehr Verzögerung");
}

void FfmpegDisplayLayer::drainHeld() {
    if (!context_ || inDecoder_ == 0) return;
    if (int r = avcodec_send_packet(context_.get(), nullptr); r < 0) {
        fail(r);
        return;
    }
    if (!receivePictures()) return;
    // Out of draining; what the pictures leaned on is gone with it.
    avcodec_flush_buffers(context_.get());
    inDecoder_ = 0;
}

bool FfmpegDisplayLayer::receivePictures() {
    for (;;) {
        Frame frame(av_frame_alloc());
        if (!frame) {
            fail(AVERROR(ENOMEM));
            return false;
        }
        int r = avcodec_receive_frame(context_.get(), frame.get());
        // The end only comes after drainHeld's empty packet.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) {
            fail(r);
            return false;
        }
        if (!show(std::move(frame))) return false;
    }
}

bool FfmpegDisplayLayer::show(Frame frame) {
    if (inDecoder_ > 0) --inDecoder_;
    std::int64_t number = frame->pts;
    const bool hardware = frame->format == AV_PIX_FMT_VAAPI;
    if (hardware) {
        // The view uploads from memory: bring the surface down as NV12 or P010.
        Frame inMemory(av_frame_alloc());
        if (!inMemory) {
            fail(AVERROR(ENOMEM));
            return false;
        }
        if (int r = av_hwframe_transfer_data(inMemory.get(), frame.get(), 0); r < 0) {
            fail(r);
            return false;
        }
        av_frame_copy_props(inMemory.get(), frame.get());
        frame = std::move(inMemory);
    }
    auto format = pixelFormat(frame->format);
    if (!format) {
        Frame converted = toPlanar420(*frame);
        if (!converted) {
            const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
            fail(std::string("Pixelformat ") + (name ? name : "?") + " wird nicht unterstützt");
            return false;
        }
        frame = std::move(converted);
        format = pixelFormat(frame->format);
    }

    VideoFrame picture;
    picture.width = frame->width;
    picture.height = frame->height;
    picture.format = *format;
    int planes = *format == VideoFrame::PixelFormat::nv12 || *format == VideoFrame::PixelFormat::p010 ? 2 : 3;
    for (int i = 0; i < planes; ++i) picture.planes[i] = {frame->data[i], frame->linesize[i]};
    picture.matrix = matrix(*frame);
    picture.fullRange = frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P;
    const Seconds now = Time::media();
    picture.decodedAt = now;
    if (number >= 0 && number < sent_ && sent_ - number <= static_cast<std::int64_t>(timestampsKept)) {
        picture.timestamp = timestamps_[number % timestampsKept];
        // From the packet's hand-over to the picture in memory, a hardware
        // picture's download included.
        slot_->decodeTimes().record(now, now - sentAt_[number % timestampsKept]);
    }
    if (contextFormat_)
        lastDecoder_.store(int(contextFormat_->codec) | (hardware ? hardwareBit : 0));
    // The planes stay in the decoder's buffers, which the frame holds.
    picture.owner = std::shared_ptr<const AVFrame>(frame.release(), FrameFree{});
    slot_->put(std::move(picture));
    return true;
}

FfmpegDisplayLayer::Frame FfmpegDisplayLayer::toPlanar420(const AVFrame& source) {
    const auto from = static_cast<AVPixelFormat>(source.format);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(from);
    if (!d || isHardware(from) || !sws_isSupportedInput(from) || source.width <= 0 || source.height <= 0)
        return nullptr;
    const AVPixelFormat to = d->comp[0].depth > 8 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    // Only the chroma planes change (or, from RGB, everything by the
    // picture's matrix); the range stays what the stream said.
    scaler_.reset(sws_getCachedContext(scaler_.release(), source.width, source.height, from, source.width,
                                       source.height, to, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler_) return nullptr;
    const bool full = source.color_range == AVCOL_RANGE_JPEG || (d->name && std::strncmp(d->name, "yuvj", 4) == 0);
    const int* coefficients = scalerCoefficients(matrix(source));
    sws_setColorspaceDetails(scaler_.get(), coefficients, full, coefficients, full, 0, 1 << 16, 1 << 16);

    Frame out(av_frame_alloc());
    if (!out) return nullptr;
    out->format = to;
    out->width = source.width;
    out->height = source.height;
    if (av_frame_get_buffer(out.get(), 0) < 0) return nullptr;
    if (sws_scale(scaler_.get(), source.data, source.linesize, 0, source.height, out->data, out->linesize) !=
        source.height)
        return nullptr;
    av_frame_copy_props(out.get(), &source);
    out->pts = source.pts;
    out->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (!toldConversion_) {
        toldConversion_ = true;
        Log::info(std::string("Empfänger: Pixelformat ") + d->name + " wird in " + av_get_pix_fmt_name(to) +
                  " umgewandelt");
    }
    return out;
}

void FfmpegDisplayLayer::fail(std::string error) {
    if (decodingInHardware() && !deviceRefused_) {
        // Software may well manage what the driver could not: the next
        // keyframe starts a software decoder, and hardware is not tried again.
        deviceRefused_ = true;
        Log::info("Empfänger: VAAPI-Dekodierung fehlgeschlagen (" + error + "), dekodiere in Software weiter");
    }
    status_ = Status::failed;
    error_ = std::move(error);
    requiresFlush_ = true;
}

void FfmpegDisplayLayer::fail(int averror) { fail(errorText(averror)); }

void FfmpegDisplayLayer::flush() {
    if (status_ == Status::failed || requiresFlush_) {
        // After an error the next sample starts a fresh decoder rather than
        // trusting the state of the broken one.
        context_.reset();
        contextFormat_.reset();
    } else if (context_) {
        avcodec_flush_buffers(context_.get());
    }
    inDecoder_ = 0;
    status_ = Status::unknown;
    error_.reset();
    requiresFlush_ = false;
}

void FfmpegDisplayLayer::release() {
    context_.reset();
    contextFormat_.reset();
    scaler_.reset();
    av_buffer_unref(&device_);
    av_packet_unref(packet_.get());
    slot_->clear();
    // The next session's stream is judged anew.
    threading_ = DecoderThreads(decoderCores(options_));
    frameThreads_ = options_.frameThreads;
    pendingFrameThreads_ = 0;
    inDecoder_ = 0;
    framesOfDelay_.store(0);
    lastDecoder_.store(noDecoder);
    status_ = Status::unknown;
    error_.reset();
    requiresFlush_ = false;
}

void FfmpegDisplayLayer::flushAndRemoveImage() {
    flush();
    slot_->put(VideoFrame{});
}

}  // namespace quorvel
