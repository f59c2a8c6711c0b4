#pragma once
// Sound for the receiver, in the form its audio payloads take: interleaved
// stereo, 16-bit little-endian samples at 48 kHz. A sine tone, or a WAV file
// of 16-bit PCM at 48 kHz (mono or stereo) that loops at its end.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quorvel {

class AudioSource {
public:
    static constexpr int sampleRate = 48000;
    static constexpr std::size_t frameBytes = 4;

    virtual ~AudioSource() = default;
    // Fills `out` (a whole number of frames) with the next frames.
    virtual void read(std::span<std::uint8_t> out) = 0;

    static std::unique_ptr<AudioSource> tone(double hz);
    // The file's sound, or why it cannot be played.
    static std::variant<std::unique_ptr<AudioSource>, std::string> wav(const std::filesystem::path& file);
};

}  // namespace quorvel
