// The player on a real PulseAudio server with a null sink, heard through the
// sink's monitor: the tone itself, its leading silence, no gaps, the bound
// under a burst, and a server that dies and comes back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/dispatch/VirtualTime.h"
#include "platform/pulse/PulsePlayback.h"
#include "session/AudioPlayer.h"
#include "support/PulseServer.h"
#include "support/RunUntil.h"
#include "base/Log.h"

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

// Runs `action` after a long while unless dismissed first: a frozen server
// is let go, so that a player waiting for it fails the test instead of
// hanging it.
class Watchdog {
public:
    Watchdog(std::chrono::seconds after, std::function<void()> action)
        : thread_([this, after, action = std::move(action)] {
              std::unique_lock lock(mutex_);
              if (!dismissed_.wait_for(lock, after, [&] { return done_; })) {
                  fired_ = true;
                  action();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard guard(mutex_);
            done_ = true;
        }
        dismissed_.notify_all();
        thread_.join();
    }
    bool fired() const { return fired_; }

private:
    std::mutex mutex_;
    std::condition_variable dismissed_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;  // last: it uses the members above
};

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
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
        Time::use(nullptr);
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
    // The player runs once the server has answered; the main queue hears it.
    bool play() {
        player->start();
        return testing::runUntil(*main, [&] { return player->running(); }, 10s);
    }
    // Records the sink while `count` payloads of the tone are played, and
    // checks that all of them were heard, at their pitch.
    Heard expectHeardWhole(Tone& tone, int count) {
        auto sink = server.record();
        std::this_thread::sleep_for(300ms);
        feed(tone, count);
        EXPECT_TRUE(testing::runUntil(*main, [&] { return player->queued() == 0; }, 5s));
        std::this_thread::sleep_for(100ms);
        const Heard heard = analyse(sink->finish());
        EXPECT_NEAR(heard.last - heard.first + 1, count * payloadFrames, 48);
        EXPECT_NEAR(heard.hz, 1000, 5);
        return heard;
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
    ASSERT_TRUE(play());
    Tone tone(1000);
    const Heard heard = expectHeardWhole(tone, 50);
    EXPECT_LT(heard.longestQuiet, 8);
}

TEST_F(AudioPlayerPulseTest, afterTheQueueRanDryThirtyMillisecondsOfSilenceGoFirst) {
    ASSERT_TRUE(play());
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
    // restart after running dry, which on a loaded machine may take up to
    // two milliseconds off the front of what it plays next.
    EXPECT_GE(heard.longestQuiet, AudioPlayer::prebuffer - 96);
    EXPECT_LT(heard.longestQuiet, AudioPlayer::prebuffer + 4800);
}

TEST_F(AudioPlayerPulseTest, aBurstIsHeardOnlyUpToTheBound) {
    ASSERT_TRUE(play());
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
    ASSERT_TRUE(play());
    Tone tone(1000);
    feed(tone, 20);
    server.kill();
    ASSERT_TRUE(testing::runUntil(*main, [&] { return !player->running() && !logLines().empty(); }, 10s));
    EXPECT_EQ(player->queued(), 0);  // what the dead server held never plays
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(testing::runUntil(*main, [&] { return player->running(); }, 10s));

    expectHeardWhole(tone, 30);

    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Quorvel audio: ", 0), 0u) << lines[0];
}

TEST_F(AudioPlayerPulseTest, aHungServerNeitherHoldsUpEnqueueNorLetsTheQueueGrow) {
    ASSERT_TRUE(play());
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
    ASSERT_TRUE(play());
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

TEST_F(AudioPlayerPulseTest, aFrozenServerHoldsUpNeitherStartNorStopAndPlaysOnceItGoesOn) {
    server.pause();
    Watchdog watchdog(60s, [&] { server.resume(); });
    // Nothing here runs the main queue, and the server cannot answer: any
    // outcome seen now was waited out on this thread.
    player->start();
    player->stop();  // closes the connection still waiting for the server
    player->start();
    EXPECT_FALSE(watchdog.fired()) << "start or stop waited for the frozen server";
    EXPECT_FALSE(player->running());
    EXPECT_TRUE(logLines().empty()) << "start waited until the server timed out";
    server.resume();

    // Should the server have come back only after the connect timeout, the
    // retry a second later still finds it.
    ASSERT_TRUE(testing::runUntil(*main, [&] { return player->running(); }, 10s));
    Tone tone(1000);
    expectHeardWhole(tone, 30);
    // The stopped start left no connection behind.
    EXPECT_EQ(occurrences(server.pactlOutput("list clients"), "application.name = \"Quorvel Empfänger\""), 1u);

    // Stop and the destructor with a playing stream on a frozen server.
    server.pause();
    player->stop();
    player.reset();
    output.reset();
    EXPECT_FALSE(watchdog.fired()) << "stop or the destructor waited for the frozen server";
    server.resume();
}

TEST_F(AudioPlayerPulseTest, aServerFrozenPastTheTimeoutIsOneLoggedOutageAndTheRetryFindsItBack) {
    auto time = std::make_shared<VirtualTime>();
    Time::use(time);  // the player's retries; the output's timeout is its own
    output = std::make_shared<PulsePlayback>(100ms);
    player = AudioPlayer::make(output);
    server.pause();
    Watchdog watchdog(60s, [&] { server.resume(); });
    player->start();
    ASSERT_TRUE(testing::runUntil(*main, [&] { return !logLines().empty(); }, 10s));
    EXPECT_FALSE(player->running());
    server.resume();
    time->advance(AudioPlayer::retryInterval);
    ASSERT_TRUE(testing::runUntil(*main, [&] { return player->running(); }, 10s));

    Tone tone(1000);
    expectHeardWhole(tone, 30);
    EXPECT_EQ(logLines(), std::vector<std::string>{"Quorvel audio: Timeout"});
    // The connection that timed out was closed.
    EXPECT_EQ(occurrences(server.pactlOutput("list clients"), "application.name = \"Quorvel Empfänger\""), 1u);
    EXPECT_FALSE(watchdog.fired());
}

}  // namespace
}  // namespace quorvel
