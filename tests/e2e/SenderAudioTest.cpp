// The development sender's sound: its options, the tone, WAV files, and the
// pacing of payloads in (virtual) real time.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "AudioSource.h"
#include "AudioStreamer.h"
#include "SenderOptions.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"

namespace quorvel {
namespace {

// Joins two bytes, low one first, into a signed sample: 0xff 0xff gives 65535, which the cast
// turns into -1. The channels stay interleaved, and an odd last byte is ignored.
std::vector<std::int16_t> samplesOf(std::span<const std::uint8_t> bytes) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return out;
}

// Each call moves the source on, so two calls give successive sound, not the same start twice.
std::vector<std::uint8_t> readFrames(AudioSource& source, std::size_t frames) {
    std::vector<std::uint8_t> bytes(frames * AudioSource::frameBytes);
    source.read(bytes);
    return bytes;
}

TEST(SenderAudioTest, toneAndWavOptionsTurnSoundOnAndBadOnesAreRefused) {
    const std::vector<std::string> to{"--host", "h", "--port", "7000"};
    auto with = [&](std::vector<std::string> more) {
        // The common options go in front, so that a bare --wav ends the list and has no value to
        // take.
        more.insert(more.begin(), to.begin(), to.end());
        return SenderOptions::parse(more);
    };
    EXPECT_FALSE(std::get<SenderOptions>(with({"--stream"})).stream->audio);
    // The pitch is optional: --known isn't taken for one, so the tone gets the default 440 and
    // known is still set.
    auto tone = std::get<SenderOptions>(with({"--tone", "--known"}));
    ASSERT_TRUE(tone.stream && tone.stream->audio);
    EXPECT_EQ(tone.stream->audio->toneHz, 440);
    EXPECT_TRUE(tone.known);
    EXPECT_EQ(std::get<SenderOptions>(with({"--tone", "1000"})).stream->audio->toneHz, 1000);
    EXPECT_EQ(std::get<SenderOptions>(with({"--wav", "a.wav"})).stream->audio->wav, "a.wav");
    for (auto bad : std::vector<std::vector<std::string>>{{"--tone", "5"}, {"--tone", "laut"}, {"--wav"}})
        EXPECT_TRUE(std::holds_alternative<std::string>(with(bad))) << bad[0];
}

TEST(SenderAudioTest, theToneHasItsPitchOnBothChannelsAndRunsOnAcrossReads) {
    auto a = AudioSource::tone(1000);
    auto b = AudioSource::tone(1000);
    // 960 frames in one read must equal 480 and 480; a source that restarted its wave with each
    // read would fail here.
    auto whole = readFrames(*a, 960);
    auto first = readFrames(*b, 480), second = readFrames(*b, 480);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(whole, first);

    const auto s = samplesOf(whole);
    int crossings = 0;
    std::int16_t peak = 0;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        EXPECT_EQ(s[i], s[i + 1]);
        peak = std::max(peak, s[i]);
        // Compares samples of the same channel one frame apart, hence the step back of 2. Each of
        // the 20 cycles crosses zero twice, which makes 40; a crossing at the very edge may or may
        // not be counted.
        if (i >= 2 && (s[i - 2] < 0) != (s[i] < 0)) ++crossings;
    }
    EXPECT_NEAR(crossings, 40, 1);  // 20 ms of 1 kHz
    EXPECT_NEAR(peak, 16384, 10);
}

// A WAV file: "RIFF", "WAVE", a "fmt " chunk and a "data" chunk.
void writeWav(const std::filesystem::path& path, int channels, int rate, int bits,
              const std::vector<std::int16_t>& samples) {
    auto le = [](std::string& s, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    std::string data;
    // Samples take two bytes each whatever bits says, so for 8 bits only the header changes.
    for (auto v : samples) le(data, static_cast<std::uint16_t>(v), 2);
    std::string f = "RIFF";
    // The size counts what follows this field: 36 header bytes plus the data, so six samples give
    // 36 + 12 = 48.
    le(f, static_cast<std::uint32_t>(36 + data.size()), 4);
    f += "WAVEfmt ";
    le(f, 16, 4);
    le(f, 1, 2);
    le(f, static_cast<std::uint32_t>(channels), 2);
    le(f, static_cast<std::uint32_t>(rate), 4);
    // Bytes per second, then bytes per frame: stereo at 48000 with 16 bits gives 192000 and 4.
    le(f, static_cast<std::uint32_t>(rate * channels * bits / 8), 4);
    le(f, static_cast<std::uint32_t>(channels * bits / 8), 2);
    le(f, static_cast<std::uint32_t>(bits), 2);
    f += "data";
    le(f, static_cast<std::uint32_t>(data.size()), 4);
    f += data;
    std::ofstream(path, std::ios::binary) << f;
}

TEST(SenderAudioTest, wavFilesPlayAsStereoInALoopAndOthersAreRefused) {
    testing::TempDir dir;
    writeWav(dir / "stereo.wav", 2, 48000, 16, {1, -1, 2, -2, 3, -3});
    // Five frames are read from a file of three, so the last two must be its first two again.
    auto stereo = AudioSource::wav(dir / "stereo.wav");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<AudioSource>>(stereo));
    EXPECT_EQ(samplesOf(readFrames(*std::get<std::unique_ptr<AudioSource>>(stereo), 5)),
              (std::vector<std::int16_t>{1, -1, 2, -2, 3, -3, 1, -1, 2, -2}));

    // One channel goes to both sides unchanged; the two extreme values would show any scaling or
    // overflow.
    writeWav(dir / "mono.wav", 1, 48000, 16, {-32768, 32767});
    auto mono = AudioSource::wav(dir / "mono.wav");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<AudioSource>>(mono));
    EXPECT_EQ(samplesOf(readFrames(*std::get<std::unique_ptr<AudioSource>>(mono), 2)),
              (std::vector<std::int16_t>{-32768, -32768, 32767, 32767}));

    // cd.wav is off only in its rate and 8bit.wav only in its bits, so each refusal has one cause.
    // empty.wav has a proper header but no frame that could be looped.
    writeWav(dir / "cd.wav", 2, 44100, 16, {1, 1});
    writeWav(dir / "8bit.wav", 2, 48000, 8, {1, 1});
    writeWav(dir / "empty.wav", 2, 48000, 16, {});
    std::ofstream(dir / "text.wav") << "kein Ton";
    for (auto name : {"cd.wav", "8bit.wav", "empty.wav", "text.wav", "missing.wav"})
        EXPECT_TRUE(std::holds_alternative<std::string>(AudioSource::wav(dir / name))) << name;
}

class AudioStreamerTest : public testing::VirtualClockTest {};

TEST_F(AudioStreamerTest, sendsTheSoundInTenMillisecondPayloadsEveryTenMillisecondsUntilStopped) {
    std::vector<std::uint8_t> sent;  // on the queue
    int payloads = 0;
    auto queue = SerialQueue::make("test.audio");
    auto streamer = AudioStreamer::make(
        AudioSource::tone(440),
        [&](std::span<const std::uint8_t> p) {
            EXPECT_EQ(p.size(), AudioStreamer::framesPerPayload * AudioSource::frameBytes);
            sent.insert(sent.end(), p.begin(), p.end());
            ++payloads;
        },
        queue);
    streamer->start();
    streamer->start();  // once is enough
    // Lets whatever start has put on the queue run before the clock moves.
    queue->drain();
    auto step = [&](int intervals) {
        for (int i = 0; i < intervals; ++i) {
            // Moves one interval at a time and drains in between, so each payload is sent before
            // the next falls due.
            advance(AudioStreamer::interval);
            queue->drain();
        }
    };
    step(100);
    // If the second start had set off a second run of payloads, the count would be 200.
    EXPECT_EQ(payloads, 100);
    // One sound, cut into payloads.
    auto reference = AudioSource::tone(440);
    EXPECT_EQ(sent, readFrames(*reference, 100 * AudioStreamer::framesPerPayload));

    streamer->stop();
    // Waits until the queue is empty, so that the ten intervals that follow must add nothing to
    // the 100.
    queue->drain();
    step(10);
    EXPECT_EQ(payloads, 100);
}

}  // namespace
}  // namespace quorvel
