#include "session/VideoSink.h"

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
            q_->async(weakly(shared_from_this(), [](VideoSink& self) {
                self.waitingForKey_ = true;
                self.requestKeyframe();
            }));
        }
        return;
    }
    gateQueued_.store(false);
    waiting_.fetch_add(1);
    const Seconds arrived = Time::media();
    q_->async(weakly(shared_from_this(), [payload = std::move(payload), arrived](VideoSink& self) {
        self.waiting_.fetch_sub(1);
        self.process(payload, Time::media() - arrived);
    }));
}

void VideoSink::reset() {
    q_->async(weakly(shared_from_this(), [](VideoSink& self) {
        self.waitingForKey_ = true;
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
            self->format_.reset();
            self->currentSets_.clear();
            self->layer_->release();
        }
        if (done) done();
    });
}

void VideoSink::requestKeyframe() {
    Seconds now = Time::media();
    if (now - lastKeyRequest_ <= keyframeRequestInterval) return;
    lastKeyRequest_ = now;
    keyframeRequests_.fetch_add(1);
    if (onNeedKeyframe) onNeedKeyframe();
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
    waitingForKey_ = true;
    droppedFrames_.fetch_add(1);
    requestKeyframe();
    return true;
}

void VideoSink::process(const Bytes& payload, Seconds waited) {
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
        if (waitingForKey_) {
            if (!format_) {
                droppedFrames_.fetch_add(1);
                requestKeyframe();
                return;
            }
            waitingForKey_ = false;
        }
    } else if (waitingForKey_) {
        droppedFrames_.fetch_add(1);
        requestKeyframe();
        return;
    } else if (const Seconds limit = maxWaitFrames * frameInterval_.load(); limit > 0 && waited > limit) {
        // A keyframe is decoded however late it is: it is where the picture
        // catches up. Frames behind it would only keep the delay.
        if (lateSkips_.fetch_add(1) == 0)
            Log::info("Empfänger: Decoder kommt nicht nach (ein Bild wartete " +
                      std::to_string(int(waited * 1000 + 0.5)) + " ms), weiter ab dem nächsten Keyframe");
        waitingForKey_ = true;
        droppedFrames_.fetch_add(1);
        requestKeyframe();
        return;
    }

    if (recoveredFromFailure() || !format_) return;
    std::optional<VideoSample> sample = makeSample(unit, format_);
    if (!sample) return;
    sample->timestamp = packet->timestamp;
    sample->keyframe = packet->keyframe;
    layer_->enqueue(*sample);
    ++enqueued_;
    if (onShown) onShown(packet->timestamp);
    followLayer();
}

void VideoSink::followLayer() {
    if (layer_->wantsKeyframe()) requestKeyframe();
    if (!layer_->holdsPictures()) return;
    q_->after(heldPictureWait, weakly(shared_from_this(), [mark = enqueued_](VideoSink& self) {
        if (self.enqueued_ != mark || !self.layer_->holdsPictures()) return;
        self.layer_->drainHeld();
        // The frames that follow lean on pictures the drain let go.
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
