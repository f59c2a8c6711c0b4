// When the software decoder moves from slice to frame threads, and to how many.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "session/DecoderThreads.h"

using namespace quorvel;

TEST(DecoderThreadsTest, movesOnceAWholeWindowTookLongerThanTheFrameIntervalOnAverage) {
    struct Case {
        const char* what;
        int cores;
        std::vector<double> decodes;  // ms, repeated to fill the window
        double interval;              // ms
        std::optional<int> threads;
    };
    const Case cases[] = {
        {"keeps up", 4, {10}, 16.7, std::nullopt},
        {"exactly the interval", 4, {16.7}, 16.7, std::nullopt},
        {"slow frames among fast ones, on average in time", 4, {5, 25}, 16.7, std::nullopt},
        {"a little too slow: two", 4, {18}, 16.7, 2},
        {"twice too slow: three with headroom", 4, {34}, 16.7, 3},
        {"far too slow: no more than four", 16, {200}, 16.7, 4},
        {"far too slow on two cores: two", 2, {200}, 16.7, 2},
        {"one core: frame threads buy nothing", 1, {40}, 16.7, std::nullopt},
        {"the same decode at 30 frames keeps up", 4, {25}, 33.3, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DecoderThreads threads(c.cores);
        // However slow the warm-up, it is not judged.
        for (int i = 0; i < DecoderThreads::warmUp; ++i) threads.record(1.0);
        for (int i = 0; i < DecoderThreads::window; ++i) {
            EXPECT_EQ(threads.frameThreadsWanted(c.interval / 1000), std::nullopt) << "before a whole window";
            threads.record(c.decodes[std::size_t(i) % c.decodes.size()] / 1000);
        }
        EXPECT_EQ(threads.frameThreadsWanted(c.interval / 1000), c.threads);
        EXPECT_EQ(threads.frameThreadsWanted(c.interval / 1000), std::nullopt) << "answered once";
    }
}

TEST(DecoderThreadsTest, eachWindowIsJudgedOnItsOwn) {
    DecoderThreads threads(4);
    for (int i = 0; i < DecoderThreads::warmUp; ++i) threads.record(0.010);
    // A slow start (a decoder warming up, a keyframe) is forgotten once a
    // window that keeps up follows.
    for (int i = 0; i < DecoderThreads::window; ++i) threads.record(0.010);
    EXPECT_EQ(threads.frameThreadsWanted(1.0 / 60), std::nullopt);
    for (int i = 0; i < DecoderThreads::window - 1; ++i) threads.record(0.030);
    EXPECT_EQ(threads.frameThreadsWanted(1.0 / 60), std::nullopt) << "the new window is not full yet";
    threads.record(0.030);
    EXPECT_EQ(threads.frameThreadsWanted(1.0 / 60), 3);
    EXPECT_DOUBLE_EQ(DecoderThreads::delay(3, 1.0 / 60), 2.0 / 60);
}

// Frames that already wait too long do not wait for a whole window: a few
// decodes that are too slow on average are enough to move.
TEST(DecoderThreadsTest, aDecoderBehindIsJudgedFromTheFewDecodesSoFar) {
    struct Case {
        const char* what;
        std::vector<double> decodes;  // ms
        std::optional<int> threads;
    };
    const Case cases[] = {
        {"too few to judge", {25, 25, 25, 25}, std::nullopt},
        {"slow frames", {20, 25, 25, 25, 30}, 2},
        {"behind for another reason: the decodes keep up", {10, 10, 10, 10}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DecoderThreads threads(4);
        for (int i = 0; i < DecoderThreads::warmUp; ++i) threads.record(0.010);
        for (double d : c.decodes) threads.record(d / 1000);
        EXPECT_EQ(threads.frameThreadsWanted(1.0 / 60), std::nullopt) << "not a whole window";
        EXPECT_EQ(threads.frameThreadsWantedBehind(1.0 / 60), c.threads);
    }
}
