#include "session/VideoSink.h"

#include <algorithm>
#include <utility>

#include "platform/dispatch/Weak.h"
#include "protocol/VideoPacket.h"
#include "session/FfmpegDisplayLayer.h"
#include "settings/Loc.h"
#include "base/Log.h"

namespace quorvel {

std::shared_ptr<VideoSink> VideoSink::make(std::shared_ptr<DisplayLayer> layer) {
    if (!layer) layer = std::make_shared<FfmpegDisplayLayer>();
    return std::shared_ptr<VideoSink>(new VideoSink(std::move(layer)));
}

VideoSink::VideoSink(std::shared_ptr<DisplayLayer> layer)
    : layer_(std::move(layer)), q_(SerialQueue::make("quorvel.decode")) {}

void VideoSink::handle(Bytes payload) {
    received_.fetch_add(1);
    receivedBytes_.fetch_add(std::int64_t(payload.size()));
    if (waiting_.load() >= maxWaitingPayloads) {
        overflowDrops_.fetch_add(1);
        droppedFrames_.fetch_add(1);
        // The frames after this one lean on it: once those already waiting
        // are decoded, nothing more is until a keyframe. Every drop needs
        // such a gate behind the payloads queued before it, or a keyframe
        // queued after an earlier gate would let the frames after this drop
        // decode without their reference. Drops in a row share one.
        if (!gateQueued_.exchange(true)) {
            q_->async(weakly(shared_from_this(), [](VideoSink& self) { self.waitForKeyframe(KeyReason::overflow); }));
        }
        return;
    }
    gateQueued_.store(false);
    waiting_.fetch_add(1);
    const Seconds arrived = Time::media();
    q_->async(weakly(shared_from_this(), [payload = std::move(payload), arrived](VideoSink& self) {
        self.waiting_.fetch_sub(1);
        self.process(payload, arrived);
    }));
}

void VideoSink::reset() {
    q_->async(weakly(shared_from_this(), [](VideoSink& self) {
        self.waitingForKey_ = true;
        self.waitReason_ = KeyReason::start;
        self.format_.reset();
        self.currentSets_.clear();
        self.layer_->flushAndRemoveImage();
    }));
}

void VideoSink::setFrameRate(std::int64_t framesPerSecond) {
    const bool usable = framesPerSecond > 0 && framesPerSecond <= highestFrameRate;
    const Seconds interval = usable ? 1.0 / double(framesPerSecond) : 0;
    frameInterval_.store(interval);
    q_->async(weakly(shared_from_this(), [interval](VideoSink& self) { self.layer_->setFrameInterval(interval); }));
}

void VideoSink::release(std::function<void()> done) {
    q_->async([weak = weak_from_this(), done = std::move(done)] {
        if (auto self = weak.lock()) {
            self->waitingForKey_ = true;
            self->waitReason_ = KeyReason::start;
            self->format_.reset();
            self->currentSets_.clear();
            self->layer_->release();
        }
        if (done) done();
    });
}

const char* VideoSink::text(KeyReason reason) {
    switch (reason) {
        case KeyReason::start: return "Beginn";
        case KeyReason::noFormat: return "kein Format";
        case KeyReason::overflow: return "Warteschlange voll";
        case KeyReason::late: return "zu spät für den Decoder";
        case KeyReason::decoderError: return "Decoder-Fehler";
        case KeyReason::threadSwitch: return "Wechsel auf Frame-Threads";
        case KeyReason::drained: return "Pause";
    }
    return "?";
}

std::int64_t VideoSink::keyframeRequests() const {
    std::int64_t total = 0;
    for (auto& count : requests_) total += count.load();
    return total;
}

void VideoSink::requestKeyframe(KeyReason reason) {
    Seconds now = Time::media();
    if (now - lastKeyRequest_ <= keyframeRequestInterval) return;
    lastKeyRequest_ = now;
    requests_[int(reason)].fetch_add(1);
    // Each request costs the sender a large picture: the log says which
    // bound or failure asked for it.
    Log::info(std::string("Empfänger: Keyframe angefordert (") + text(reason) + ")");
    if (onNeedKeyframe) onNeedKeyframe();
}

void VideoSink::waitForKeyframe(KeyReason reason) {
    waitingForKey_ = true;
    waitReason_ = reason;
    requestKeyframe(reason);
}

bool VideoSink::recoveredFromFailure() {
    if (!layer_->requiresFlushToResumeDecoding() && layer_->status() != DisplayLayer::Status::failed)
        return false;
    ++failures_;
    std::optional<std::string> error = layer_->error();
    Log::info("Empfänger: Decoder-Fehler " + std::to_string(failures_) + ": " + error.value_or("-"));
    if (failures_ == failureWithMessage && onDecodeError) {
        onDecodeError(L("Das Bild kann auf diesem Computer nicht dekodiert werden (%@). Stelle auf dem "
                        "sendenden Mac eine niedrigere Auflösung ein.",
                        error ? *error : L("unbekannter Fehler")));
    }
    layer_->flush();
    droppedFrames_.fetch_add(1);
    waitForKeyframe(KeyReason::decoderError);
    return true;
}

void VideoSink::process(const Bytes& payload, Seconds arrived) {
    // A keyframe is decoded however long it takes (it is where the picture
    // catches up, and its decode may take several frame intervals): the
    // frames that arrived meanwhile have waited for it, not for a decoder
    // that falls behind, and their wait counts from its end.
    const Seconds waited = Time::media() - std::max(arrived, keyDecoded_);
    // The access unit stays in the payload, which outlives the decode: the
    // layer's copy into the decoder's padded buffer is its only one.
    std::span<const std::uint8_t> unit;
    std::optional<VideoPacket> packet = VideoPacket::parse(payload, unit);
    if (!packet) return;

    if (packet->keyframe) {
        if (!packet->parameterSets.empty() &&
            (packet->parameterSets != currentSets_ || packet->codec != currentCodec_)) {
            format_ = layer_->makeFormat(packet->codec, packet->parameterSets);
            if (!format_)
                Log::info("Empfänger: Formatbeschreibung für " + toString(packet->codec) + " fehlgeschlagen");
            // Remembered after a failure too: the same sets will not work better next time.
            currentSets_ = std::move(packet->parameterSets);
            currentCodec_ = packet->codec;
            layer_->flush();
        }
        previousWait_ = waited;
        if (waitingForKey_) {
            if (!format_) {
                droppedFrames_.fetch_add(1);
                waitForKeyframe(KeyReason::noFormat);
                return;
            }
            if (waitReason_ == KeyReason::start) judgedFrom_ = Time::media() + warmUp;
            waitingForKey_ = false;
        }
    } else if (waitingForKey_) {
        droppedFrames_.fetch_add(1);
        requestKeyframe(waitReason_);
        return;
    } else if (late(waited)) {
        // A decoder that can do better on other threads moves at the very
        // keyframe the skip waits for: one request serves both.
        layer_->fallingBehind();
        const bool moving = layer_->wantsKeyframe();
        if (moving || Time::media() >= judgedFrom_) {
            // Frames behind this one would only keep the delay.
            if (lateSkips_.fetch_add(1) == 0)
                Log::info("Empfänger: Decoder kommt nicht nach (ein Bild wartete " +
                          std::to_string(int(waited * 1000 + 0.5)) + " ms), weiter ab dem nächsten Keyframe");
            droppedFrames_.fetch_add(1);
            waitForKeyframe(moving ? KeyReason::threadSwitch : KeyReason::late);
            return;
        }
    }

    if (recoveredFromFailure() || !format_) return;
    std::optional<VideoSample> sample = makeSample(unit, format_);
    if (!sample) return;
    sample->timestamp = packet->timestamp;
    sample->keyframe = packet->keyframe;
    layer_->enqueue(*sample);
    if (packet->keyframe) keyDecoded_ = Time::media();
    ++enqueued_;
    if (onShown) onShown(packet->timestamp);
    followLayer();
}

bool VideoSink::late(Seconds waited) {
    const Seconds interval = frameInterval_.load();
    const Seconds before = std::exchange(previousWait_, waited);
    if (interval <= 0) return false;
    // Frame threads make each frame wait for a thread of its own: the
    // frames of delay they add (logged when they start) are theirs.
    const double held = layer_->framesOfDelay();
    const Seconds limit = (maxWaitFrames + held) * interval;
    if (waited > (maxWaitFramesCatchingUp + held) * interval) return true;
    return waited > limit && before > limit && waited >= before;
}

void VideoSink::followLayer() {
    if (layer_->wantsKeyframe()) requestKeyframe(KeyReason::threadSwitch);
    if (!layer_->holdsPictures()) return;
    q_->after(heldPictureWait, weakly(shared_from_this(), [mark = enqueued_](VideoSink& self) {
        if (self.enqueued_ != mark || !self.layer_->holdsPictures()) return;
        self.layer_->drainHeld();
        // The frames that follow lean on pictures the drain let go.
        // A sink already waiting for a keyframe keeps its reason.
        if (!self.waitingForKey_) self.waitReason_ = KeyReason::drained;
        self.waitingForKey_ = true;
    }));
}

std::optional<VideoSample> VideoSink::makeSample(std::span<const std::uint8_t> data,
                                                 std::shared_ptr<const VideoFormat> format) {
    if (data.empty() || !format) return std::nullopt;
    // No timing: the layer shows every picture the moment it is decoded, and
    // a newer one replaces it if the view has not drawn it yet.
    return VideoSample{std::move(format), data};
}

}  // namespace quorvel
