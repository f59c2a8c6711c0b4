#pragma once
// Volume and mute of the default PulseAudio sink (PipeWire's PulseAudio server
// answers the same). Each call opens its own short client connection, so it
// may run on any queue at the same time as others; it waits at most
// `callTimeout` for the server and never starts one.

#include <chrono>
#include <optional>
#include <string>

namespace quorvel::PulseVolume {

inline constexpr std::chrono::milliseconds callTimeout{1000};

struct Level {
    float volume;  // 0…1 of the sink's nominal full volume; louder counts as 1
    bool muted;
};

// The default sink's level, nullopt when the server or the sink cannot be reached.
std::optional<Level> read();
// `volume` within 0…1; the channels keep their balance. False when not applied.
bool setVolume(float volume);
bool setMuted(bool on);

namespace Testing {
// The server to talk to ("unix:/path/native"); empty returns to the default.
void useServer(std::string server);
}  // namespace Testing

}  // namespace quorvel::PulseVolume
