// The statistics overlay's arithmetic: means and 99th percentiles over the
// last seconds, and rates a second from growing totals, in virtual time.

#include <gtest/gtest.h>

#include <vector>

#include "session/StatisticsWindow.h"
#include "session/TimingWindow.h"

using namespace quorvel;

TEST(TimingWindowTest, givesTheMeanAndTheNearestRank99thPercentileOfTheLastSeconds) {
    struct Case {
        const char* what;
        std::vector<double> ms;
        double mean, p99;
    };
    std::vector<double> hundred, withOutlier(199, 2.0);
    for (int i = 1; i <= 100; ++i) hundred.push_back(i);
    withOutlier.push_back(500);  // one in 200: above the 99th percentile
    std::vector<double> twoSlow(198, 2.0);
    twoSlow.insert(twoSlow.end(), {300, 400});  // two in 200: still within the last percent
    std::vector<double> threeSlow(197, 2.0);
    threeSlow.insert(threeSlow.end(), {300, 400, 500});  // three in 200: the 99th percentile is the lowest
    const std::vector<Case> cases = {
        {"one", {7}, 7, 7},
        {"1 to 100", hundred, 50.5, 99},
        {"one outlier in 200", withOutlier, (199 * 2.0 + 500) / 200, 2},
        {"two slow in 200", twoSlow, (198 * 2.0 + 700) / 200, 2},
        {"three slow in 200", threeSlow, (197 * 2.0 + 1200) / 200, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TimingWindow w;
        for (double ms : c.ms) w.record(10.0, ms / 1000);
        auto s = w.summary(10.0);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->count, c.ms.size());
        EXPECT_NEAR(s->mean * 1000, c.mean, 1e-9);
        EXPECT_NEAR(s->p99 * 1000, c.p99, 1e-9);
    }
}

TEST(TimingWindowTest, forgetsWhatIsOlderThanItsSpanAndStaysBounded) {
    TimingWindow w;
    EXPECT_FALSE(w.summary(0)) << "nothing recorded";
    w.record(0.0, 1.0);  // a stall long ago
    w.record(4.0, 0.002);
    w.record(4.5, 0.004);
    ASSERT_TRUE(w.summary(TimingWindow::span));
    EXPECT_EQ(w.summary(TimingWindow::span)->count, 3u) << "the first is exactly one span old";
    auto s = w.summary(TimingWindow::span + 0.5);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->count, 2u);
    EXPECT_NEAR(s->mean, 0.003, 1e-12);
    EXPECT_NEAR(s->p99, 0.004, 1e-12);
    EXPECT_FALSE(w.summary(20)) << "all of it too old";

    w.record(30, -1);  // a clock that went back measures nothing
    EXPECT_FALSE(w.summary(30));
    for (std::size_t i = 0; i < TimingWindow::maxSamples + 100; ++i) w.record(30, 0.001);
    EXPECT_EQ(w.summary(30)->count, TimingWindow::maxSamples);
}

TEST(StatisticsWindowTest, turnsGrowingTotalsIntoRatesASecondOverTheTimeThatPassed) {
    StatisticsWindow w(100.0);
    auto r = w.gather(101.0, {60, 500'000, 59, 50, 9});
    EXPECT_DOUBLE_EQ(r.received, 60);
    EXPECT_DOUBLE_EQ(r.bitsPerSecond, 4'000'000);
    EXPECT_DOUBLE_EQ(r.decoded, 59);
    EXPECT_DOUBLE_EQ(r.drawn, 50);
    EXPECT_DOUBLE_EQ(r.replaced, 9);

    // A late tick: half a second more with 15 more pictures is still 30 a second.
    r = w.gather(102.5, {105, 875'000, 104, 95, 9});
    EXPECT_DOUBLE_EQ(r.received, 30);
    EXPECT_DOUBLE_EQ(r.bitsPerSecond, 2'000'000);
    EXPECT_DOUBLE_EQ(r.drawn, 30);
    EXPECT_DOUBLE_EQ(r.replaced, 0);

    // No time passed: the same rates, and the totals are not taken up.
    r = w.gather(102.5, {200, 2'000'000, 200, 200, 9});
    EXPECT_DOUBLE_EQ(r.received, 30);
    r = w.gather(103.5, {135, 1'000'000, 134, 125, 9});
    EXPECT_DOUBLE_EQ(r.received, 30) << "measured from the gather before, not the one without time";

    // The screen was made anew: its count starts from zero again.
    r = w.gather(104.5, {165, 1'125'000, 164, 20, 0});
    EXPECT_DOUBLE_EQ(r.drawn, 20);
    EXPECT_DOUBLE_EQ(r.replaced, 0);
}
