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
    // Nothing when the output plays, else why it cannot.
    using Opened = std::function<void(std::optional<std::string> error)>;

    virtual ~AudioOutput() = default;

    // Opens the output if it is not open, without waiting for the sound
    // system: a server that accepts and never answers must not hold up the
    // caller. `opened` runs once, on any thread and possibly before start
    // returns, when the output plays or has failed. Called again after a
    // configuration change; a start while one is under way shares its result.
    virtual void start(Opened opened) = 0;
    // Closes the output, also one still opening (whose `opened` then reports
    // an error); buffers not yet played are dropped. Never waits for the
    // sound system.
    virtual void stop() = 0;
    // Plays the buffer after everything scheduled before. `done` runs once, on any thread, when the buffer has been
    // played, dropped, or could not be handed over at all. Never blocks on
    // the sound system.
    virtual void schedule(AudioBuffer buffer, Completion done) = 0;
    // Set before start(); runs on any thread.
    virtual void setOnConfigurationChange(std::function<void()> notice) = 0;
};

}  // namespace quorvel
