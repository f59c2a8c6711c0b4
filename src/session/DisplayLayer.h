#pragma once
// What the video sink needs of the layer that decodes and shows its samples:
// formats from parameter sets, enqueueing, the two flushes, and the failed
// state with its error and the need to be flushed before decoding resumes.
// FfmpegDisplayLayer is the real one; tests put fakes in its place where a
// real decoder cannot be driven into a state.
//
// A layer is used from one queue at a time (the sink's); only its pictures
// leave that queue, through the slot.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch/Time.h"
#include "protocol/Bytes.h"
#include "protocol/Control.h"
#include "session/FrameSlot.h"
#include "session/VideoFormat.h"

namespace quorvel {

// One access unit for the layer: its NAL units behind 4-byte big-endian
// lengths, and the format they belong to. The bytes are borrowed for the
// call to enqueue (they stay in the payload as it arrived); a layer copies
// what it needs to keep.
struct VideoSample {
    std::shared_ptr<const VideoFormat> format;
    std::span<const std::uint8_t> data;
    double timestamp = 0;  // carried to the picture, not interpreted
    bool keyframe = false;  // decodes without the samples before it
};

class DisplayLayer {
public:
    enum class Status { unknown, rendering, failed };

    virtual ~DisplayLayer() = default;

    // A format for `sets`, or null when they do not make one the layer can decode.
    virtual std::shared_ptr<const VideoFormat> makeFormat(VideoCodec codec,
                                                          const std::vector<Bytes>& sets) = 0;
    // Decodes the sample; its picture goes to the slot as soon as it is decoded.
    // Ignored while the layer has failed.
    virtual void enqueue(const VideoSample& sample) = 0;
    // Forgets what is being decoded and clears a failure; the picture on screen stays.
    virtual void flush() = 0;
    // The same, and the picture goes blank.
    virtual void flushAndRemoveImage() = 0;
    // Gives back what decoding holds (the decoder and its picture pools, a
    // hardware device, the picture waiting in the slot) for a session that
    // has ended; the next sample opens everything anew.
    virtual void release() = 0;

    virtual Status status() const = 0;
    // The error behind a failure, as text; none when there is no failure.
    virtual std::optional<std::string> error() const = 0;
    virtual bool requiresFlushToResumeDecoding() const = 0;

    // Where the decoded pictures go, for the view.
    virtual std::shared_ptr<FrameSlot> slot() const = 0;

    // For a layer that may hold pictures back to decode on more cores (the
    // software decoder's frame threads); a layer that never does keeps these.
    // The stream's frame interval: what decoding has to keep up with.
    virtual void setFrameInterval(Seconds) {}
    // Frames waited past the sink's time bound: the layer may decide now to
    // change how it decodes (then it wants a keyframe).
    virtual void fallingBehind() {}
    // True when the layer waits for a keyframe to change how it decodes.
    virtual bool wantsKeyframe() const { return false; }
    // True while decoded pictures wait inside the decoder for later samples.
    virtual bool holdsPictures() const { return false; }
    // Puts out the pictures held back, for a stream that has paused; the
    // decoder then needs a keyframe.
    virtual void drainHeld() {}
    // The frames of delay decoding adds; read from any thread.
    virtual int framesOfDelay() const { return 0; }
    // The decoder that put out the last picture; none before the first.
    // Read from any thread.
    struct Decoder {
        VideoCodec codec = VideoCodec::h264;
        bool hardware = false;
    };
    virtual std::optional<Decoder> decoder() const { return std::nullopt; }
};

}  // namespace quorvel
