// The player on a real PulseAudio server with a null sink, heard through the
// sink's monitor: the tone itself, its leading silence, no gaps, the bound
// under a burst, and a server that dies and comes back.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/pulse/PulsePlayback.h"
#include "session/AudioPlayer.h"
#include "support/PulseServer.h"
#include "support/RunUntil.h"
#include "system/Log.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::PulseServer;

constexpr std::int64_t payloadFrames = 480;  // 10 ms, as senders send
constexpr std::int16_t loud = 2000;          // the tone's amplitude is 16384

// A tone cut into payloads, its phase running on across them.
class Tone {
public:
    explicit Tone(double hz) : hz_(hz) {}
    std::vector<std::uint8_t> next(std::int64_t frames = payloadFrames) {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(static_cast<std::size_t>(frames) * 4);
        for (std::int64_t i = 0; i < frames; ++i, ++frame_) {
            const auto v = static_cast<std::int16_t>(
                std::lround(16384.0 * std::sin(2 * std::numbers::pi * hz_ * static_cast<double>(frame_) / 48000.0)));
            for (int channel = 0; channel < 2; ++channel) {
                bytes.push_back(static_cast<std::uint8_t>(v & 0xff));
                bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
            }
        }
        return bytes;
    }

private:
    double hz_;
    std::int64_t frame_ = 0;
};

// What a recording holds of the tone: where it is heard, how long it goes
// quiet inside, and its pitch.
struct Heard {
    std::int64_t first = -1, last = -1;  // frames
    std::int64_t longestQuiet = 0;       // frames inside [first, last]
    std::int64_t loudFrames = 0;
    double hz = 0;
};

Heard analyse(const std::vector<std::int16_t>& samples) {
    Heard h;
    const auto frames = static_cast<std::int64_t>(samples.size() / 2);
    auto left = [&](std::int64_t i) { return samples[static_cast<std::size_t>(2 * i)]; };
    for (std::int64_t i = 0; i < frames; ++i)
        if (std::abs(left(i)) >= loud) {
            if (h.first < 0) h.first = i;
            h.last = i;
            ++h.loudFrames;
        }
    if (h.first < 0) return h;
    std::int64_t quiet = 0, crossings = 0;
    for (std::int64_t i = h.first; i <= h.last; ++i) {
        quiet = std::abs(left(i)) < loud ? quiet + 1 : 0;
        h.longestQuiet = std::max(h.longestQuiet, quiet);
        if (i > h.first && (left(i - 1) < 0) != (left(i) < 0)) ++crossings;
    }
    h.hz = static_cast<double>(crossings) / 2.0 / (static_cast<double>(h.last - h.first + 1) / 48000.0);
    return h;
}

class AudioPlayerPulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running());
        MainQueue::use(main);
        Log::Testing::setSystemSink([this](std::string_view line) {
            std::lock_guard guard(mutex);
            systemLog.emplace_back(line);
        });
        output = std::make_shared<PulsePlayback>();
        player = AudioPlayer::make(output);
    }
    void TearDown() override {
        if (player) player->stop();
        player.reset();
        output.reset();
        main->runUntilIdle();
        Log::Testing::setSystemSink(nullptr);
        MainQueue::use(nullptr);
    }

    // Hands `count` payloads over in real time, as a sender paces them, from
    // a thread of its own (the connection's queue). A head start of a few
    // payloads keeps a busy machine's scheduling out of what is heard.
    void feed(Tone& tone, int count, int headStart = 6) {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            if (i >= headStart) {
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
            player->enqueue(tone.next());
        }
    }
    std::vector<std::string> logLines() {
        std::lock_guard guard(mutex);
        return systemLog;
    }

    PulseServer server;
    std::shared_ptr<ManualQueue> main = ManualQueue::make();
    std::shared_ptr<PulsePlayback> output;
    std::shared_ptr<AudioPlayer> player;
    std::mutex mutex;
    std::vector<std::string> systemLog;
};

TEST_F(AudioPlayerPulseTest, aSteadyToneIsHeardWholeAndWithoutGaps) {
    player->start();
    ASSERT_TRUE(player->running());
    auto sink = server.record();
    std::this_thread::sleep_for(300ms);
    Tone tone(1000);
    feed(tone, 50);
    ASSERT_TRUE(testing::runUntil(*main, [&] { return player->queued() == 0; }, 5s));
    std::this_thread::sleep_for(100ms);

    const Heard heard = analyse(sink->finish());
    ASSERT_GE(heard.first, 0);
    EXPECT_NEAR(heard.last - heard.first + 1, 50 * payloadFrames, 48);
    EXPECT_LT(heard.longestQuiet, 8);
    EXPECT_NEAR(heard.hz, 1000, 5);
}

TEST_F(AudioPlayerPulseTest, afterTheQueueRanDryThirtyMillisecondsOfSilenceGoFirst) {
    player->start();
    auto sink = server.record();
    std::this_thread::sleep_for(300ms);
    Tone tone(1000);
    for (int i = 0; i < 5; ++i) player->enqueue(tone.next());
    // Hand the next payload over as soon as the last one has been played.
    ASSERT_TRUE(testing::runUntil(*main, [&] { return player->queued() == 0; }, 5s));
    for (int i = 0; i < 5; ++i) player->enqueue(tone.next());
    ASSERT_TRUE(testing::runUntil(*main, [&] { return player->queued() == 0; }, 5s));
    std::this_thread::sleep_for(100ms);

    const Heard heard = analyse(sink->finish());
    ASSERT_GT(heard.loudFrames, 0);
    // The gap is the silence and however long the hand-over took after the
    // end was played: never less than the silence, but for the server's own
    // restart after running dry, which on a loaded machine may take up to a
    // millisecond off the front of what it plays next.
    EXPECT_GE(heard.longestQuiet, AudioPlayer::prebuffer - 48);
    EXPECT_LT(heard.longestQuiet, AudioPlayer::prebuffer + 4800);
}

TEST_F(AudioPlayerPulseTest, aBurstIsHeardOnlyUpToTheBound) {
    player->start();
    auto sink = server.record();
    std::this_thread::sleep_for(300ms);
    Tone tone(1000);
    for (int i = 0; i < 100; ++i) player->enqueue(tone.next());  // a second at once
    ASSERT_TRUE(testing::runUntil(*main, [&] { return player->queued() == 0; }, 5s));
    std::this_thread::sleep_for(100ms);
    const Heard heard = analyse(sink->finish());
    ASSERT_GE(heard.first, 0);
    const std::int64_t span = heard.last - heard.first + 1;
    EXPECT_LE(span, AudioPlayer::maxQueued + payloadFrames);
    EXPECT_GE(span, AudioPlayer::maxQueued - AudioPlayer::prebuffer);
}

TEST_F(AudioPlayerPulseTest, soundComesBackAfterTheServerDiedWithOneLogLine) {
    player->start();
    Tone tone(1000);
    feed(tone, 20);
    server.kill();
    ASSERT_TRUE(testing::runUntil(*main, [&] { return !player->running() && !logLines().empty(); }, 10s));
    EXPECT_EQ(player->queued(), 0);  // what the dead server held never plays
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(testing::runUntil(*main, [&] { return player->running(); }, 10s));

    auto sink = server.record();
    std::this_thread::sleep_for(300ms);
    feed(tone, 30);
    ASSERT_TRUE(testing::runUntil(*main, [&] { return player->queued() == 0; }, 5s));
    std::this_thread::sleep_for(100ms);
    const Heard heard = analyse(sink->finish());
    EXPECT_NEAR(heard.last - heard.first + 1, 30 * payloadFrames, 48);
    EXPECT_NEAR(heard.hz, 1000, 5);

    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Quorvel audio: ", 0), 0u) << lines[0];
}

TEST_F(AudioPlayerPulseTest, aHungServerNeitherHoldsUpEnqueueNorLetsTheQueueGrow) {
    player->start();
    Tone tone(1000);
    feed(tone, 10);
    server.pause();
    // A second of sound at once, and then some: each call returns, and what
    // the server has not taken stays within the bound.
    for (int i = 0; i < 300; ++i) player->enqueue(tone.next());
    EXPECT_LE(player->queued(), AudioPlayer::maxQueued + payloadFrames);
    server.resume();
    ASSERT_TRUE(testing::runUntil(*main, [&] { return player->queued() == 0; }, 5s));
    EXPECT_TRUE(player->running());
}

TEST_F(AudioPlayerPulseTest, theSoundFollowsAnotherDefaultSink) {
    player->start();
    Tone tone(1000);
    feed(tone, 10);
    ASSERT_TRUE(server.addSink("other_sink"));
    auto other = server.record("other_sink.monitor");
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(server.pactl({"set-default-sink", "other_sink"}));
    std::this_thread::sleep_for(200ms);
    main->runUntilIdle();
    feed(tone, 30);
    ASSERT_TRUE(testing::runUntil(*main, [&] { return player->queued() == 0; }, 5s));
    std::this_thread::sleep_for(100ms);
    const Heard heard = analyse(other->finish());
    EXPECT_NEAR(heard.last - heard.first + 1, 30 * payloadFrames, 48);
    EXPECT_TRUE(player->running());
    EXPECT_TRUE(logLines().empty());
}

}  // namespace
}  // namespace quorvel
