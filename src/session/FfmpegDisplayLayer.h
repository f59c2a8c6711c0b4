#pragma once
// The display layer on FFmpeg's H.264 and HEVC decoders: each sample is
// decoded the moment it is enqueued and its picture goes straight to the
// slot, with no frame of delay in between. Decoding runs in hardware through
// VAAPI where the machine has it and the picture is within the driver's
// size, otherwise in software on slice threads (frame threads where slices
// cannot keep up, see DecoderThreads); a hardware decoder that fails
// gives way to software for the rest of the layer's life. Pictures the view
// cannot show as they are (4:2:2, 4:4:4, RGB) are converted to 4:2:0.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/vaapi/VaapiProbe.h"
#include "session/DecoderThreads.h"
#include "session/DisplayLayer.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace quorvel {

struct DecoderOptions {
    enum class Hardware {
        automatic,  // VAAPI when the driver decodes the codec, else software
        vaapi,      // VAAPI without asking the driver first; software when it cannot start
        software,
    };
    Hardware hardware = Hardware::automatic;
    int threads = 0;  // slice threads; 0 lets FFmpeg take one per core (HEVC: two)
    // Frame threads from the start; 0 starts on slice threads and moves to
    // frame threads only where slices cannot keep up with the stream.
    int frameThreads = 0;
};

class FfmpegDisplayLayer final : public DisplayLayer {
public:
    using Options = DecoderOptions;
    // Slice threads of an HEVC decoder left to choose its own (at most one a core).
    static constexpr int hevcSliceThreads = 2;
    using Hardware = DecoderOptions::Hardware;

    explicit FfmpegDisplayLayer(Options options = {},
                                std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>());
    ~FfmpegDisplayLayer() override;
    FfmpegDisplayLayer(const FfmpegDisplayLayer&) = delete;
    FfmpegDisplayLayer& operator=(const FfmpegDisplayLayer&) = delete;

    std::shared_ptr<const VideoFormat> makeFormat(VideoCodec codec,
                                                  const std::vector<Bytes>& sets) override;
    void enqueue(const VideoSample& sample) override;
    void flush() override;
    void flushAndRemoveImage() override;
    void release() override;
    Status status() const override { return status_; }
    std::optional<std::string> error() const override { return error_; }
    bool requiresFlushToResumeDecoding() const override { return requiresFlush_; }
    std::shared_ptr<FrameSlot> slot() const override { return slot_; }
    void setFrameInterval(Seconds interval) override { frameInterval_ = interval; }
    bool wantsKeyframe() const override { return pendingFrameThreads_ > 0; }
    void fallingBehind() override;
    bool holdsPictures() const override { return frameThreads_ > 0 && inDecoder_ > 0; }
    void drainHeld() override;
    int framesOfDelay() const override { return framesOfDelay_.load(); }
    std::optional<Decoder> decoder() const override;

    // True while the open decoder runs on VAAPI.
    bool decodingInHardware() const;

    // The log line that refuses hardware decoding for a picture of this size,
    // none when the driver takes it.
    static std::optional<std::string> hardwareRefusal(VideoCodec codec, const VaapiProbe::Support& support,
                                                      int width, int height);

    // The decoder settings every context gets: low delay, slice threads only,
    // no frame reordering wait. Public so that a bare decode loop measured
    // against this layer runs exactly the same decoder.
    static void applyLowDelaySettings(AVCodecContext* context, int threads);

    struct ContextFree {
        void operator()(AVCodecContext* c) const;
    };
    struct FrameFree {
        void operator()(AVFrame* f) const;
    };
    struct PacketFree {
        void operator()(AVPacket* p) const;
    };
    struct ScalerFree {
        void operator()(SwsContext* s) const;
    };
    using Context = std::unique_ptr<AVCodecContext, ContextFree>;
    using Frame = std::unique_ptr<AVFrame, FrameFree>;

private:
    bool open(const std::shared_ptr<const VideoFormat>& format);
    AVBufferRef* hardwareDevice(VideoCodec codec);
    bool receivePictures();
    // Judges, on slice threads, whether decoding keeps up.
    void judge(Seconds decodeTime);
    void moveToFrameThreads(int threads);
    bool show(Frame frame);
    // The picture in the 4:2:0 layout of its depth; null when it cannot be converted.
    Frame toPlanar420(const AVFrame& frame);
    const VaapiProbe::Support& driverSupport(VideoCodec codec);
    static int chooseFormat(AVCodecContext* context, const int* offered);
    void fail(std::string error);
    void fail(int averror);

    const Options options_;
    const std::shared_ptr<FrameSlot> slot_;

    Context context_;
    std::shared_ptr<const VideoFormat> contextFormat_;  // what context_ was opened for
    std::unique_ptr<AVPacket, PacketFree> packet_;

    // VAAPI device, made once on first need; refused once it could not be
    // made or once a decoder on it failed.
    AVBufferRef* device_ = nullptr;
    bool deviceRefused_ = false;
    std::array<std::optional<VaapiProbe::Support>, 2> driverSupport_;  // per codec, asked once

    std::unique_ptr<SwsContext, ScalerFree> scaler_;
    bool toldConversion_ = false;

    // Packet timestamps by decode order, so each picture carries its own even
    // if a decoder held one back.
    static constexpr std::size_t timestampsKept = 16;
    std::array<double, timestampsKept> timestamps_{};
    std::array<Seconds, timestampsKept> sentAt_{};  // media time each went to the decoder
    std::int64_t sent_ = 0;

    // How the software decoder is threaded (see DecoderThreads).
    DecoderThreads threading_;
    int frameThreads_ = 0;         // of the decoder open now, or the next; 0: slices
    int pendingFrameThreads_ = 0;  // to move to at the next keyframe
    std::int64_t inDecoder_ = 0;   // samples sent whose pictures have not come out
    Seconds frameInterval_ = 0;  // until the stream names it, nothing is judged
    std::atomic<int> framesOfDelay_{0};
    // The decoder of the last picture: noDecoder, or the codec's value plus hardwareBit.
    static constexpr int noDecoder = -1, hardwareBit = 0x100;
    std::atomic<int> lastDecoder_{noDecoder};

    Status status_ = Status::unknown;
    std::optional<std::string> error_;
    bool requiresFlush_ = false;
};

}  // namespace quorvel
