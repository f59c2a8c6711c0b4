/*
 * Makes endless sound in two ways: a sine computed frame by frame, or samples from a WAV file that
 * start again at their end. The WAV path reads and checks the whole file once and turns mono into
 * stereo, so later reads touch no file. Both sources keep their place between reads, so
 * consecutive buffers join without a gap.
 */
#include "AudioSource.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

namespace quorvel {

namespace {

void put(std::uint8_t* at, std::int16_t v) {
    at[0] = static_cast<std::uint8_t>(v & 0xff);
    at[1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
}

class Tone final : public AudioSource {
public:
    explicit Tone(double hz) : step_(2 * std::numbers::pi * hz / sampleRate) {}
    void read(std::span<std::uint8_t> out) override {
        for (std::size_t i = 0; i + frameBytes <= out.size(); i += frameBytes) {
            // Half of full scale: loud enough to hear, far from clipping.
            const auto v = static_cast<std::int16_t>(std::lround(16384.0 * std::sin(phase_)));
            put(&out[i], v);
            put(&out[i + 2], v);
            // The phase carries over to the next call and stays within one turn, so precision does
            // not fade over a long run. At 480 Hz a step is 2π/100, and a turn takes 100 frames.
            phase_ = std::fmod(phase_ + step_, 2 * std::numbers::pi);
        }
    }

private:
    double step_;
    double phase_ = 0;
};

class Samples final : public AudioSource {
public:
    // `frames` must not be empty, or read() would copy zero bytes for ever; wav() turns away a
    // file without samples before it gets here.
    explicit Samples(std::vector<std::uint8_t> frames) : frames_(std::move(frames)) {}
    void read(std::span<std::uint8_t> out) override {
        // Copies up to the end of the sound, then goes on from its start: with 12 bytes held and
        // at_ at 8, a read of 16 takes 4, then 12.
        for (std::size_t i = 0; i < out.size();) {
            if (at_ == frames_.size()) at_ = 0;
            const std::size_t n = std::min(out.size() - i, frames_.size() - at_);
            std::copy_n(frames_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin() + static_cast<std::ptrdiff_t>(i));
            i += n;
            at_ += n;
        }
    }

private:
    std::vector<std::uint8_t> frames_;
    std::size_t at_ = 0;
};

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// A demo tool reads the file whole; beyond this it is surely not meant.
constexpr std::uintmax_t maxFileBytes = 512u << 20;

}  // namespace

std::unique_ptr<AudioSource> AudioSource::tone(double hz) { return std::make_unique<Tone>(hz); }

//   "RIFF" size "WAVE", then chunks: id (4 bytes), size (32-bit LE), body
//   padded to an even length. "fmt ": format 1 (PCM) or 0xFFFE (extensible),
//   channels, rate, byte rate, block align, bits per sample. "data": samples.
std::variant<std::unique_ptr<AudioSource>, std::string> AudioSource::wav(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return "Kann " + file.string() + " nicht lesen: " + ec.message();
    if (size > maxFileBytes) return file.string() + " ist zu groß.";
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF" ||
        std::string(bytes.begin() + 8, bytes.begin() + 12) != "WAVE")
        return file.string() + " ist keine WAV-Datei.";
    int channels = 0;
    bool pcm16at48k = false;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at) + 4);
        const std::size_t length = le32(&bytes[at + 4]);
        const std::size_t body = at + 8;
        // The loop condition keeps body within the file, so the subtraction cannot wrap. A chunk
        // claiming more bytes than are left ends the search.
        if (length > bytes.size() - body) break;
        if (id == "fmt " && length >= 16) {
            const auto format = le16(&bytes[body]);
            channels = le16(&bytes[body + 2]);
            pcm16at48k = (format == 1 || format == 0xfffe) && le32(&bytes[body + 4]) == sampleRate &&
                         le16(&bytes[body + 14]) == 16 && (channels == 1 || channels == 2);
        } else if (id == "data") {
            // The format has to come before the samples, as it also sets channels, on which the
            // frame size below rests.
            if (!pcm16at48k) break;
            std::vector<std::uint8_t> frames;
            const std::size_t sampleBytes = 2 * static_cast<std::size_t>(channels);
            // An incomplete frame at the end is left out: 10 bytes of stereo give two frames.
            for (std::size_t i = body; i + sampleBytes <= body + length; i += sampleBytes)
                for (int c = 0; c < 2; ++c) {
                    const std::size_t from = i + (channels == 2 ? 2 * static_cast<std::size_t>(c) : 0);
                    frames.push_back(bytes[from]);
                    frames.push_back(bytes[from + 1]);
                }
            if (frames.empty()) return file.string() + " enthält keinen Ton.";
            return std::make_unique<Samples>(std::move(frames));
        }
        // Steps over the pad byte of an odd body: length 5 at offset 12 leads to 12 + 8 + 5 + 1 =
        // 26.
        at = body + length + (length & 1);
    }
    return file.string() + ": nur 16-Bit-PCM mit 48 kHz, mono oder stereo.";
}

}  // namespace quorvel
