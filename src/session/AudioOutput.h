#pragma once
// What the audio player needs of the sound system: an output that plays
// buffers of 48 kHz stereo float frames in the order handed over, reports each
// buffer once it has been played (or will never be), and says when the output
// configuration changed (a restarted server, another default device).
// PulsePlayback is the real one; unit tests put a fake in its place.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

// Interleaved left/right float samples of `frames` frames. Its own storage,
// not initialised by its maker unless silence is wanted, so that conversion
// writes each sample once.
struct AudioBuffer {
    std::unique_ptr<float[]> samples;
    std::int64_t frames = 0;
};

class AudioOutput {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;

    using Completion = std::function<void()>;

    virtual ~AudioOutput() = default;

    // Opens the output if it is not open. An error text when the sound system
    // cannot be reached; called again after a configuration change.
    virtual std::optional<std::string> start() = 0;
    // Closes the output; buffers not yet played are dropped.
    virtual void stop() = 0;
    // Plays the buffer after everything scheduled before. `done` runs once, on any thread, when the buffer has been
    // played, dropped, or could not be handed over at all. Never blocks on
    // the sound system.
    virtual void schedule(AudioBuffer buffer, Completion done) = 0;
    // Set before start(); runs on any thread.
    virtual void setOnConfigurationChange(std::function<void()> notice) = 0;
};

}  // namespace quorvel
