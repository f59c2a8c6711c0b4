// The player's rules against a fake output: conversion, the leading silence,
// the bound on queued audio, stop, and restarts after the output went away.

#include "session/AudioPlayer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "FakeAudioOutput.h"
#include "support/VirtualClock.h"
#include "base/Log.h"

namespace quorvel {
namespace {

using testing::FakeAudioOutput;

// Each sample is 0x0101, not zero, which tells a payload from the leading silence.
std::vector<std::uint8_t> payloadOfFrames(std::int64_t frames) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(frames) * AudioPlayer::frameBytes, 0x01);
}

// Runs the player with a fake output, a virtual clock and a main queue that a test moves by hand.
// `all` lists the buffers scheduled so far, leading silence included; `unplayed` holds those whose
// end has not been reported yet.
class AudioPlayerTest : public testing::VirtualClockTest {
protected:
    void SetUp() override {
        // The base comes first here and last in TearDown, so the player lives wholly within the
        // virtual clock.
        VirtualClockTest::SetUp();
        Log::Testing::setSystemSink([this](std::string_view line) { systemLog.emplace_back(line); });
        player = AudioPlayer::make(output);
    }
    void TearDown() override {
        player.reset();
        Log::Testing::setSystemSink(nullptr);
        VirtualClockTest::TearDown();
    }
    // The fake answers at once; the player hears it on the main queue.
    void start() {
        player->start();
        main->runUntilIdle();
    }
    std::size_t scheduledFrames() {
        std::size_t n = 0;
        for (auto& s : output->all) n += s.samples.size() / 2;
        return n;
    }

    std::shared_ptr<FakeAudioOutput> output = std::make_shared<FakeAudioOutput>();
    std::shared_ptr<AudioPlayer> player;
    std::vector<std::string> systemLog;
};

TEST_F(AudioPlayerTest, samplesBecomeFloatsLeftThenRightAndTrailingBytesAreIgnored) {
    // 0x8000 is the most negative sample and must come out as exactly -1.
    const std::vector<std::uint8_t> bytes{0x00, 0x80, 0x00, 0x40, 0xff, 0x7f, 0xff, 0xff, 0x00, 0xc0, 0x00, 0x00, 0x12};
    // Thirteen bytes are three frames and one byte over. Samples come low byte first: 0x00 0x40 is
    // 0x4000 = 16384, and divided by 32768 that gives 0.5.
    AudioBuffer buffer = AudioPlayer::convert(bytes);
    ASSERT_EQ(buffer.frames, 3);
    // Exact comparison works, since dividing a 16-bit value by a power of two loses nothing in a
    // float.
    const std::vector<float> expected{-1.0f, 0.5f, 32767.0f / 32768.0f, -1.0f / 32768.0f, -0.5f, 0.0f};
    EXPECT_EQ(std::vector<float>(buffer.samples.get(), buffer.samples.get() + 6), expected);

    // Long payloads go through in blocks: every sample, with an odd tail.
    std::vector<std::uint8_t> ramp;
    std::vector<float> want;
    for (int v = -32768; v < 32768; v += 997) {
        ramp.push_back(static_cast<std::uint8_t>(v & 0xff));
        ramp.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
        want.push_back(static_cast<float>(v) / 32768.0f);
    }
    ramp.resize(ramp.size() / 4 * 4 + 3);  // a cut frame at the end is ignored
    // The 66 ramp samples take 132 bytes; three more make 135, still 33 whole frames, so `want`
    // keeps all 66 values.
    want.resize(ramp.size() / 4 * 2);
    AudioBuffer long_ = AudioPlayer::convert(ramp);
    ASSERT_EQ(long_.frames * 2, static_cast<std::int64_t>(want.size()));
    EXPECT_EQ(std::vector<float>(long_.samples.get(), long_.samples.get() + want.size()), want);
}

TEST_F(AudioPlayerTest, payloadsShorterThanOneFrameCarryNothingAndSevenBytesPlayOneFrame) {
    start();
    struct Case {
        std::size_t bytes;
        std::size_t frames;  // after the leading silence
    };
    for (Case c : {Case{0, 0}, Case{1, 0}, Case{3, 0}, Case{4, 1}, Case{7, 1}, Case{9, 2}}) {
        SCOPED_TRACE(c.bytes);
        // Stopping empties the count, so each case starts dry and has to get its own leading
        // silence.
        player->stop();
        start();
        output->all.clear();
        player->enqueue(std::vector<std::uint8_t>(c.bytes, 0x00));
        // Without a whole frame not even the silence is scheduled.
        if (c.frames == 0) {
            EXPECT_TRUE(output->all.empty());
            EXPECT_EQ(player->queued(), 0);
        } else {
            ASSERT_EQ(output->all.size(), 2u);
            // Entry 0 is the silence. Nine bytes give 9 / 4 = 2 frames, hence 4 samples.
            EXPECT_EQ(output->all[1].samples.size(), c.frames * 2);
            EXPECT_EQ(player->queued(), AudioPlayer::prebuffer + static_cast<std::int64_t>(c.frames));
        }
    }
}

TEST_F(AudioPlayerTest, silenceGoesFirstOnlyWhenTheQueueHasRunDry) {
    start();
    player->enqueue(payloadOfFrames(100));
    ASSERT_EQ(output->all.size(), 2u);
    EXPECT_EQ(output->all[0].samples, std::vector<float>(AudioPlayer::prebuffer * 2, 0.0f));
    EXPECT_EQ(player->queued(), AudioPlayer::prebuffer + 100);

    output->play(1);  // the silence; 100 frames still wait
    player->enqueue(payloadOfFrames(50));
    ASSERT_EQ(output->all.size(), 3u);
    // 50 stereo frames are 100 samples, with no silence before them because 100 frames were still
    // waiting; together they make the 150 below.
    EXPECT_EQ(output->all[2].samples.size(), 100u);
    EXPECT_EQ(player->queued(), 150);

    output->play(2);  // dry again
    EXPECT_EQ(player->queued(), 0);
    player->enqueue(payloadOfFrames(10));
    ASSERT_EQ(output->all.size(), 5u);
    EXPECT_EQ(output->all[3].samples.size(), AudioPlayer::prebuffer * 2);
}

TEST_F(AudioPlayerTest, aPayloadIsDroppedOnlyAboveTheLimit) {
    struct Case {
        std::int64_t queued;
        bool accepted;
    };
    // The limit is checked against what already waits, not against the sum: at exactly maxQueued
    // 480 more frames are taken, at one frame above none.
    for (Case c : {Case{AudioPlayer::maxQueued, true}, Case{AudioPlayer::maxQueued + 1, false}}) {
        SCOPED_TRACE(c.queued);
        player->stop();
        start();
        // The leading silence counts towards the queue.
        player->enqueue(payloadOfFrames(c.queued - AudioPlayer::prebuffer));
        ASSERT_EQ(player->queued(), c.queued);
        const auto before = output->all.size();
        player->enqueue(payloadOfFrames(480));
        EXPECT_EQ(output->all.size() - before, c.accepted ? 1u : 0u);
        EXPECT_EQ(player->queued(), c.queued + (c.accepted ? 480 : 0));
    }
}

TEST_F(AudioPlayerTest, aBurstNeverQueuesMoreThanTheLimitAndOnePayload) {
    start();
    const auto big = payloadOfFrames(1 << 18);  // a 1 MiB payload
    // The first is taken whatever its size, as the queue is empty; it lifts the count above the
    // limit, so the other two and the 200 small ones are dropped.
    for (int i = 0; i < 3; ++i) player->enqueue(big);
    EXPECT_EQ(player->queued(), AudioPlayer::prebuffer + (1 << 18));
    for (int i = 0; i < 200; ++i) player->enqueue(payloadOfFrames(480));
    EXPECT_EQ(player->queued(), AudioPlayer::prebuffer + (1 << 18));

    player->stop();
    start();
    for (int i = 0; i < 200; ++i) player->enqueue(payloadOfFrames(480));
    // Nothing is played here, so the count climbs by 480 until it first passes maxQueued and then
    // stays, at most one payload above.
    EXPECT_LE(player->queued(), AudioPlayer::maxQueued + 480);
    EXPECT_GT(player->queued(), AudioPlayer::maxQueued);
}

TEST_F(AudioPlayerTest, stopForgetsTheQueueAndLaterReportsAndPayloadsChangeNothing) {
    start();
    player->enqueue(payloadOfFrames(480));
    // Copied out and cleared, so that the test alone decides when these reports come.
    auto early = output->unplayed;  // reports that arrive after the stop
    output->unplayed.clear();
    player->stop();
    EXPECT_FALSE(player->running());
    EXPECT_EQ(player->queued(), 0);
    EXPECT_EQ(output->stops, 1);
    // These belong to buffers stop() has already taken off the count; subtracting them again would
    // make it negative.
    for (auto& s : early) s.done();
    EXPECT_EQ(player->queued(), 0);

    const auto before = output->all.size();
    player->enqueue(payloadOfFrames(480));
    EXPECT_EQ(output->all.size(), before);
    EXPECT_EQ(player->queued(), 0);
}

TEST_F(AudioPlayerTest, startWhileRunningDoesNothingAndNothingPlaysBeforeStart) {
    player->enqueue(payloadOfFrames(480));
    EXPECT_TRUE(output->all.empty());
    start();
    start();
    EXPECT_EQ(output->starts, 1);
    EXPECT_TRUE(player->running());
}

TEST_F(AudioPlayerTest, anUnreachableServerIsLoggedOnceAndTriedAgainUntilItAnswers) {
    // Each start uses up one failure: the first call and two retries fail and the third retry
    // succeeds, which makes four starts.
    output->failures = {"Connection refused", "Connection refused", "Connection refused"};
    start();
    EXPECT_FALSE(player->running());
    player->enqueue(payloadOfFrames(480));
    EXPECT_TRUE(output->all.empty());
    advance(AudioPlayer::retryInterval);
    advance(AudioPlayer::retryInterval);
    EXPECT_FALSE(player->running());
    advance(AudioPlayer::retryInterval);
    EXPECT_TRUE(player->running());
    EXPECT_EQ(output->starts, 4);
    EXPECT_EQ(systemLog, std::vector<std::string>{"Quorvel audio: Connection refused"});

    // A later outage is a new line.
    output->failures = {"Timeout"};
    // A configuration change makes the player start the output again. As it was running in
    // between, this failure counts as a new outage and gets its own log line.
    output->changeConfiguration();
    main->runUntilIdle();
    EXPECT_FALSE(player->running());
    advance(AudioPlayer::retryInterval);
    EXPECT_TRUE(player->running());
    EXPECT_EQ(systemLog.back(), "Quorvel audio: Timeout");
    EXPECT_EQ(systemLog.size(), 2u);
}

TEST_F(AudioPlayerTest, aConfigurationChangeRestartsOnTheMainQueueAndKeepsTheCount) {
    start();
    player->enqueue(payloadOfFrames(480));
    // join() makes sure the notice has been given before the check, so only the main queue still
    // holds the restart back.
    std::thread([&] { output->changeConfiguration(); }).join();
    EXPECT_EQ(output->starts, 1);  // not before the main queue runs
    main->runUntilIdle();
    EXPECT_EQ(output->starts, 2);
    EXPECT_TRUE(player->running());
    // Unlike stop(), a restart leaves the waiting frames counted.
    EXPECT_EQ(player->queued(), AudioPlayer::prebuffer + 480);
}

TEST_F(AudioPlayerTest, noRetryAfterStopAndNothingHappensOnceThePlayerIsGone) {
    output->failures = {"Connection refused"};
    start();
    player->stop();
    advance(AudioPlayer::retryInterval * 3);
    EXPECT_EQ(output->starts, 1);

    start();
    player->enqueue(payloadOfFrames(480));
    // Copies of the callbacks outlive the player; called after its end they have to find nothing
    // to act on and start nothing.
    auto reports = output->unplayed;
    auto notice = output->notice;
    player.reset();
    for (auto& r : reports) r.done();
    notice();
    main->runUntilIdle();
    EXPECT_EQ(output->starts, 2);
}

TEST_F(AudioPlayerTest, startReturnsWhileTheOutputOpensAndPlaysOnlyOnceItHeardOnTheMainQueue) {
    // The fake now keeps each start unanswered until open() is called with its index.
    output->holdStarts = true;
    start();
    EXPECT_FALSE(player->running());
    player->enqueue(payloadOfFrames(480));
    EXPECT_TRUE(output->all.empty());

    // The answer has arrived once join() returns, yet the player takes it in only on the main
    // queue, so running() is still false.
    std::thread([&] { output->open(0); }).join();  // the sound system's thread
    EXPECT_FALSE(player->running());
    main->runUntilIdle();
    EXPECT_TRUE(player->running());
    player->enqueue(payloadOfFrames(480));
    // Silence and this one payload; the earlier one was dropped, not kept until the output opened.
    EXPECT_EQ(output->all.size(), 2u);
    EXPECT_TRUE(systemLog.empty());
}

TEST_F(AudioPlayerTest, anOpeningThatFailsLateIsLoggedAndTriedAgainASecondLater) {
    output->holdStarts = true;
    start();
    output->open(0, "Timeout");
    main->runUntilIdle();
    EXPECT_FALSE(player->running());
    EXPECT_EQ(systemLog, std::vector<std::string>{"Quorvel audio: Timeout"});
    // Half an interval brings no retry and the second half does, so the wait is counted from the
    // failure.
    advance(AudioPlayer::retryInterval / 2);
    EXPECT_EQ(output->starts, 1);
    advance(AudioPlayer::retryInterval / 2);
    ASSERT_EQ(output->starts, 2);
    output->open(1, "Timeout");
    main->runUntilIdle();
    advance(AudioPlayer::retryInterval);
    ASSERT_EQ(output->starts, 3);
    output->open(2);
    main->runUntilIdle();
    EXPECT_TRUE(player->running());
    EXPECT_EQ(systemLog.size(), 1u);
}

TEST_F(AudioPlayerTest, anAnswerOvertakenByStopOrByANewerStartChangesNothing) {
    struct Case {
        const char* name;
        bool stopFirst;                      // stop() before the late answer
        std::optional<std::string> late;     // the overtaken start's answer
    };
    for (const Case& c : {Case{"success after stop", true, std::nullopt}, Case{"failure after stop", true, "Timeout"},
                          Case{"success after a newer start", false, std::nullopt},
                          Case{"failure after a newer start", false, "Timeout"}}) {
        SCOPED_TRACE(c.name);
        player->stop();
        // Held answers and counts are cleared, so index 0 and the first start belong to this case.
        output->held.clear();
        output->starts = 0;
        systemLog.clear();
        output->holdStarts = true;
        start();
        if (c.stopFirst) {
            player->stop();
        } else {
            // The restart overtakes the start at index 0 with one at index 1, whose answer is
            // still held.
            output->changeConfiguration();  // a restart while still opening
            main->runUntilIdle();
            ASSERT_EQ(output->starts, 2);
        }
        output->open(0, c.late);
        // If the late answer counted, a failure would be logged and retried within this time, and
        // a success would make the player run.
        advance(AudioPlayer::retryInterval * 3);
        EXPECT_FALSE(player->running());
        EXPECT_TRUE(systemLog.empty());
        EXPECT_EQ(output->starts, c.stopFirst ? 1 : 2) << "no retry for an answer that does not count";
        if (!c.stopFirst) {
            // The newer start is still waiting, and its answer does count.
            output->open(1);
            main->runUntilIdle();
            EXPECT_TRUE(player->running());
        }
    }
}

}  // namespace
}  // namespace quorvel
