/*
 * Turns 16-bit stereo payloads into float buffers for the output and counts the frames handed over
 * and not yet reported back. start() and configuration changes lead to restart(), whose outcome
 * returns through the main queue to opened(), which sets running_ or arranges another try. Until
 * it is set, enqueue() drops payloads; afterwards they pass through convert() and schedule(), and
 * played() takes their frames off the count. stop() moves epoch_ on, which keeps the counts of one
 * run apart from the next.
 */
#include "session/AudioPlayer.h"

#include <bit>
#include <cstring>
#include <new>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Weak.h"
#include "platform/pulse/PulsePlayback.h"
#include "base/Log.h"

namespace quorvel {

std::shared_ptr<AudioPlayer> AudioPlayer::make() { return make(std::make_shared<PulsePlayback>()); }

std::shared_ptr<AudioPlayer> AudioPlayer::make(std::shared_ptr<AudioOutput> output) {
    return std::shared_ptr<AudioPlayer>(new AudioPlayer(std::move(output)));
}

AudioPlayer::AudioPlayer(std::shared_ptr<AudioOutput> output) : output_(std::move(output)) {}

AudioPlayer::~AudioPlayer() { retry_.cancel(); }

void AudioPlayer::start() {
    if (running_ || wanted_) return;
    wanted_ = true;
    // The notice may come from the sound system's own thread; the restart
    // belongs to the main thread like start and stop.
    output_->setOnConfigurationChange(
        [weak = weak_from_this()] { onMain(weak, [](AudioPlayer& p) { p.restart(); }); });
    restart();
}

void AudioPlayer::onMain(const std::weak_ptr<AudioPlayer>& player, std::function<void(AudioPlayer&)> work) {
    MainQueue::get()->async([player, work = std::move(work)] {
        if (auto self = player.lock()) work(*self);
    });
}

void AudioPlayer::restart() {
    if (!wanted_) return;
    retry_.cancel();
    // The number travels with the request: when a configuration change restarts the output while
    // an open is pending, opened() ignores the first outcome and takes the second.
    const std::uint64_t attempt = ++attempt_;
    output_->start([weak = weak_from_this(), attempt](std::optional<std::string> error) {
        onMain(weak, [attempt, error = std::move(error)](AudioPlayer& p) { p.opened(attempt, error); });
    });
}

void AudioPlayer::opened(std::uint64_t attempt, const std::optional<std::string>& error) {
    // A start overtaken by a newer one or by stop() has nothing to say.
    if (!wanted_ || attempt != attempt_) return;
    if (error) {
        running_ = false;
        // One line per outage, not one per attempt.
        if (!unreachable_) Log::systemLine("Quorvel audio: " + *error);
        unreachable_ = true;
        retry_ = MainQueue::get()->after(retryInterval, weakly(shared_from_this(), [](AudioPlayer& p) { p.restart(); }));
        return;
    }
    unreachable_ = false;
    running_ = true;
}

void AudioPlayer::stop() {
    output_->stop();
    running_ = false;
    wanted_ = false;
    unreachable_ = false;
    retry_.cancel();
    output_->setOnConfigurationChange(nullptr);
    std::lock_guard guard(lock_);
    // Completions of buffers from before the stop carry the old epoch, so played() ignores them;
    // otherwise they would pull the zeroed count below zero.
    ++epoch_;
    queued_ = 0;
}

AudioBuffer AudioPlayer::convert(std::span<const std::uint8_t> payload) {
    AudioBuffer buffer;
    // The division drops an incomplete last frame: 10 bytes make 2 frames, so 4 samples.
    buffer.frames = static_cast<std::int64_t>(payload.size() / frameBytes);
    const std::size_t count = static_cast<std::size_t>(buffer.frames) * 2;
    try {
        buffer.samples = std::make_unique_for_overwrite<float[]>(count);
    } catch (const std::bad_alloc&) {
        return {};
    }
    const std::uint8_t* __restrict in = payload.data();
    float* __restrict out = buffer.samples.get();
    constexpr float scale = 1.0f / 32768.0f;
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Blocks of a fixed size, so that the compiler converts each with a
        // few vector instructions.
        constexpr std::size_t block = 16;
        for (; i + block <= count; i += block) {
            std::int16_t samples[block];
            std::memcpy(samples, in + 2 * i, sizeof samples);
            for (std::size_t k = 0; k < block; ++k) out[i + k] = static_cast<float>(samples[k]) * scale;
        }
    }
    // Finishes what the blocks leave: of 50 samples, 48 go in three blocks and 2 here. On a
    // big-endian machine this loop converts everything, since it assembles each sample from its
    // bytes.
    for (; i < count; ++i)
        out[i] = static_cast<float>(static_cast<std::int16_t>(in[2 * i] | (in[2 * i + 1] << 8))) * scale;
    return buffer;
}

void AudioPlayer::enqueue(std::span<const std::uint8_t> payload) {
    if (!running_ || payload.size() < frameBytes) return;
    std::int64_t queued;
    std::uint64_t epoch;
    {
        std::lock_guard guard(lock_);
        queued = queued_;
        epoch = epoch_;
    }
    // Checked before adding, so the count can pass maxQueued: at 7200 frames another payload is
    // still taken, at 7201 it is dropped.
    if (queued > maxQueued) return;
    if (queued == 0) {
        AudioBuffer silence;
        try {
            silence.samples = std::make_unique<float[]>(static_cast<std::size_t>(prebuffer) * 2);
        } catch (const std::bad_alloc&) {
            return;
        }
        silence.frames = prebuffer;
        schedule(std::move(silence), epoch);
    }
    AudioBuffer buffer = convert(payload);
    if (!buffer.samples) return;
    schedule(std::move(buffer), epoch);
}

void AudioPlayer::schedule(AudioBuffer buffer, std::uint64_t epoch) {
    const std::int64_t frames = buffer.frames;
    {
        // A stop() since enqueue() read the epoch makes the buffer obsolete. The frames are
        // counted before the handover because the completion may run on another thread at once,
        // and the lock is released first because played() takes it.
        std::lock_guard guard(lock_);
        if (epoch != epoch_) return;
        queued_ += frames;
    }
    output_->schedule(std::move(buffer), weakly(shared_from_this(), [frames, epoch](AudioPlayer& p) {
                          p.played(frames, epoch);
                      }));
}

void AudioPlayer::played(std::int64_t frames, std::uint64_t epoch) {
    std::lock_guard guard(lock_);
    if (epoch == epoch_) queued_ -= frames;
}

std::int64_t AudioPlayer::queued() const {
    std::lock_guard guard(lock_);
    return queued_;
}

}  // namespace quorvel
