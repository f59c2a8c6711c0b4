#pragma once
// Plays the sender's audio: each payload of interleaved 16-bit little-endian
// stereo at 48 kHz becomes one float buffer on the default output. The amount
// handed to the output and not yet played stays bounded, so that what is heard
// never lags far behind the picture; after the queue ran dry a short silence
// goes first, so that the next payloads arrive before the output needs them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/AudioOutput.h"

namespace quorvel {

class AudioPlayer : public std::enable_shared_from_this<AudioPlayer> {
public:
    static constexpr std::int64_t maxQueued = 7200;  // frames (150 ms)
    static constexpr std::int64_t prebuffer = 1440;  // frames of silence (30 ms)
    static constexpr std::size_t frameBytes = 4;     // left and right, 16 bits each
    // While the sound server cannot be reached nothing tells us when it is
    // back, so the player asks again this often.
    static constexpr Seconds retryInterval = 1.0;

    // The default PulseAudio output.
    static std::shared_ptr<AudioPlayer> make();
    static std::shared_ptr<AudioPlayer> make(std::shared_ptr<AudioOutput> output);
    ~AudioPlayer();

    // Main thread; nothing when running. Returns at once: the player runs
    // once the output reports it open.
    void start();
    void stop();   // main thread
    // The connection's queue; never blocks on the sound system.
    void enqueue(std::span<const std::uint8_t> payload);

    bool running() const { return running_.load(); }
    std::int64_t queued() const;

    // One payload's samples as floats, one pass: what enqueue hands over.
    static AudioBuffer convert(std::span<const std::uint8_t> payload);

private:
    explicit AudioPlayer(std::shared_ptr<AudioOutput> output);

    void restart();
    void opened(std::uint64_t attempt, const std::optional<std::string>& error);
    // What the sound system's threads hand over is done on the main queue,
    // while the player exists.
    static void onMain(const std::weak_ptr<AudioPlayer>& player, std::function<void(AudioPlayer&)> work);
    void schedule(AudioBuffer buffer, std::uint64_t epoch);
    void played(std::int64_t frames, std::uint64_t epoch);

    std::shared_ptr<AudioOutput> output_;
    mutable std::mutex lock_;  // guards queued_ and epoch_ only
    std::int64_t queued_ = 0;
    // Counts stops, so that a buffer reported after a stop does not take
    // frames off the next run's count.
    std::uint64_t epoch_ = 0;
    std::atomic<bool> running_{false};

    // Main thread only.
    bool wanted_ = false;      // between start() and stop()
    bool unreachable_ = false;  // the last start failed and was logged
    // Counts the output's starts: only the newest one's outcome counts, and
    // none after stop().
    std::uint64_t attempt_ = 0;
    Timer retry_;
};

}  // namespace quorvel
