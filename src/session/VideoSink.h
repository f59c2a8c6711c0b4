#pragma once
// Turns the sender's video payloads into samples for the display layer: keeps
// the stream gated until a keyframe with a usable format has arrived, builds
// the format from the parameter sets when they or the codec change, watches
// the layer for decoder failure, asks the sender for keyframes (throttled) and
// reports every enqueued frame. One sink per display session.
//
// handle and reset may be called from any thread; all work, and every
// callback, runs on the sink's serial queue "quorvel.decode".

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch/SerialQueue.h"
#include "protocol/Bytes.h"
#include "protocol/Control.h"
#include "session/DisplayLayer.h"

namespace quorvel {

class VideoSink : public std::enable_shared_from_this<VideoSink> {
public:
    // However many frames are dropped, the sender is asked at most this often.
    static constexpr Seconds keyframeRequestInterval = 0.3;
    // The decoder failure that earns the user a message; the others only log.
    static constexpr std::int64_t failureWithMessage = 5;
    // Payloads that may wait for the decoder: enough for a burst from the
    // network while a decoder opens (about 130 ms at 60 frames a second).
    // A decoder slower than the stream would otherwise grow memory and
    // latency without end; beyond this, frames are dropped up to the next
    // keyframe, which is asked for.
    static constexpr std::int64_t maxWaitingPayloads = 8;
    // What waits is also bounded by time: a frame that has waited longer
    // than this many frame intervals is not decoded, and the sink skips to
    // the next keyframe, which it asks for. A decoder that falls behind
    // then shows fewer pictures instead of pictures ever further behind.
    // Until the stream names its frame rate, only the count bounds it.
    // A frame past it is late when the one before it was late too and this
    // one waited no less: a decoder catching up after a large keyframe (the
    // wait shrinking from frame to frame) is not skipped, unless its frames
    // wait past the bound doubled.
    static constexpr double maxWaitFrames = 2;
    static constexpr double maxWaitFramesCatchingUp = 2 * maxWaitFrames;
    // The first moments of a stream are slow on a small machine for reasons
    // that pass (a fresh decoder's buffers, the window being made): for
    // this long after the stream's first keyframe a late frame is decoded
    // all the same (the count still bounds what waits), unless the decoder,
    // told it fell behind, moves to other threads (it leaves its own first
    // decodes out of that judgement).
    static constexpr Seconds warmUp = 0.5;
    static constexpr int highestFrameRate = 240;
    // A decoder on frame threads holds the newest pictures until more
    // frames follow; a stream that pauses (a still screen sends nothing) has
    // them put out after this long.
    static constexpr Seconds heldPictureWait = 0.1;

    // Why the sink waits for a keyframe, and so why it asks for one.
    enum class KeyReason {
        start,         // a new stream, or one reset or released
        noFormat,      // the keyframe's parameter sets gave no usable format
        overflow,      // more payloads waited than the count allows
        late,          // a frame waited longer than the time bound
        decoderError,  // the layer failed
        threadSwitch,  // the layer changes its threads at the next keyframe
        drained,       // held pictures were let go after a pause
    };
    static constexpr int keyReasons = 7;
    // The reason's words in the log.
    static const char* text(KeyReason reason);

    // A sink on the FFmpeg layer, or on `layer` when one is given.
    static std::shared_ptr<VideoSink> make(std::shared_ptr<DisplayLayer> layer = nullptr);

    // One video payload as the connection delivered it; returns at once.
    void handle(Bytes payload);
    // Back to waiting for a keyframe, with no format and a blank picture.
    void reset();
    // The stream's frame rate (its streamConfig), for the time bound; a rate
    // no screen shows counts as none.
    void setFrameRate(std::int64_t framesPerSecond);
    // Back to waiting for a keyframe with nothing of the decoder kept, for a
    // session that has ended; `done` runs on the queue once it is given back.
    void release(std::function<void()> done = nullptr);

    const std::shared_ptr<DisplayLayer>& layer() const { return layer_; }
    // The decoded pictures, for the view.
    std::shared_ptr<FrameSlot> frames() const { return layer_->slot(); }
    const std::shared_ptr<SerialQueue>& queue() const { return q_; }
    // Payloads handed over and not yet taken up by the queue.
    std::int64_t waiting() const { return waiting_.load(); }
    // Payloads dropped because too many were waiting.
    std::int64_t overflowDrops() const { return overflowDrops_.load(); }
    // Frames not decoded: those dropped because too many were waiting, and
    // those dropped while waiting for a keyframe.
    std::int64_t droppedFrames() const { return droppedFrames_.load(); }
    // Times a frame had waited too long and the sink skipped to a keyframe.
    std::int64_t lateSkips() const { return lateSkips_.load(); }
    // Keyframe requests sent for `reason` (throttled ones not counted).
    std::int64_t keyframeRequests(KeyReason reason) const { return requests_[int(reason)].load(); }
    // Video payloads that arrived, and their bytes, also those then dropped.
    std::int64_t received() const { return received_.load(); }
    std::int64_t receivedBytes() const { return receivedBytes_.load(); }
    // Keyframes asked of the sender, for every reason.
    std::int64_t keyframeRequests() const;
    // The frames of delay decoding adds (frame threads), read from any thread.
    int decodingDelayFrames() const { return layer_->framesOfDelay(); }

    // Set by the owner before the first payload; all run on the queue.
    std::function<void()> onNeedKeyframe;
    std::function<void(double)> onShown;  // the packet's timestamp
    std::function<void(std::string)> onDecodeError;

    // The sample for one access unit; none when there is nothing to decode.
    static std::optional<VideoSample> makeSample(std::span<const std::uint8_t> data,
                                                 std::shared_ptr<const VideoFormat> format);

private:
    explicit VideoSink(std::shared_ptr<DisplayLayer> layer);

    void process(const Bytes& payload, Seconds arrived);
    // Whether a frame that waited `waited` is skipped to the next keyframe.
    bool late(Seconds waited);
    void requestKeyframe(KeyReason reason);
    // Drops frames up to the next keyframe, which it asks for.
    void waitForKeyframe(KeyReason reason);
    // True when the layer had failed: counted, reported, flushed, and gated again.
    bool recoveredFromFailure();
    // After a sample: what the layer asks for, and a look at held pictures later.
    void followLayer();

    // Shared between handle's callers and q_.
    std::atomic<std::int64_t> waiting_{0};
    std::atomic<std::int64_t> overflowDrops_{0};
    std::atomic<std::int64_t> droppedFrames_{0};
    std::atomic<std::int64_t> lateSkips_{0};
    std::array<std::atomic<std::int64_t>, keyReasons> requests_{};
    std::atomic<std::int64_t> received_{0};
    std::atomic<std::int64_t> receivedBytes_{0};
    std::atomic<Seconds> frameInterval_{0};  // 0 until the stream names its rate
    // The last task queued is a gate: further drops need no second one.
    std::atomic<bool> gateQueued_{false};

    // All below are touched only on q_.
    const std::shared_ptr<DisplayLayer> layer_;
    const std::shared_ptr<SerialQueue> q_;
    std::shared_ptr<const VideoFormat> format_;
    std::vector<Bytes> currentSets_;
    VideoCodec currentCodec_ = VideoCodec::hevc;
    bool waitingForKey_ = true;
    KeyReason waitReason_ = KeyReason::start;  // why waitingForKey_ was set
    Seconds lastKeyRequest_ = 0;
    std::int64_t failures_ = 0;  // over the sink's whole life
    std::int64_t enqueued_ = 0;  // samples handed to the layer
    Seconds previousWait_ = 0;   // how long the frame before waited
    Seconds keyDecoded_ = 0;     // media time the last keyframe's decode ended
    Seconds judgedFrom_ = 0;     // media time from which late frames are skipped
};

}  // namespace quorvel
