// Volume and mute of the default sink of a real PulseAudio server with a null
// sink, read back with pactl.

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <thread>

#include "platform/pulse/PulseVolume.h"
#include "support/PulseServer.h"
#include "system/SystemControl.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// GoogleTest builds a new fixture object for each test, so each one starts its own server and no
// level or mute state carries over from the test before.
class Volume : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, so no test runs its checks without a server.
        ASSERT_TRUE(pulse.running());
        PulseVolume::Testing::useServer(pulse.address());
    }
    void TearDown() override { PulseVolume::Testing::useServer(""); }

    // The raw volume of each channel as pactl reports it.
    std::vector<long> channels() {
        std::vector<long> out;
        const auto text = pulse.pactlOutput("get-sink-volume @DEFAULT_SINK@");
        // Captures the raw number before the slash, as in "front-left: 19661 /  30%". A sink
        // without these two channel names gives an empty vector, which fails the comparisons with
        // two values.
        static const std::regex channel(R"(front-(?:left|right): (\d+) /)");
        for (std::sregex_iterator it(text.begin(), text.end(), channel), end; it != end; ++it)
            out.push_back(std::stol((*it)[1]));
        return out;
    }
    std::string mute() { return pulse.pactlOutput("get-sink-mute @DEFAULT_SINK@"); }

    PulseServer pulse;
};

constexpr long norm = 65536;

TEST_F(Volume, setsAndReadsTheDefaultSinkClamped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value;
        long raw;  // what the server then holds on both channels
        float reads;
    };
    // The order matters: the last two rows expect the 32768 left by the 0.5 row. In the first row
    // 0.3 * 65536 = 19660.8, which rounds to 19661.
    const Case cases[] = {
        {0.3f, 19661, 0.3f}, {1.7f, norm, 1.0f}, {-0.2f, 0, 0.0f}, {0.5f, norm / 2, 0.5f},
        {nan, norm / 2, 0.5f},  // refused: the level stays
        {std::numeric_limits<float>::infinity(), norm / 2, 0.5f},
    };
    for (const auto& c : cases) {
        SystemControl::setVolume(c.value);
        EXPECT_EQ(channels(), (std::vector<long>{c.raw, c.raw})) << c.value;
        EXPECT_NEAR(SystemControl::volume(), c.reads, 1e-4) << c.value;
    }
}

TEST_F(Volume, readsWhatOthersSetAndCountsLouderAsFull) {
    ASSERT_TRUE(pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", "45%"}));
    EXPECT_NEAR(SystemControl::volume(), 0.45f, 1e-3);
    // 150% is above the norm on the server, yet it reads as 1.0.
    ASSERT_TRUE(pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", "150%"}));
    EXPECT_FLOAT_EQ(SystemControl::volume(), 1.0f);
}

TEST_F(Volume, keepsTheBalanceBetweenChannels) {
    ASSERT_TRUE(pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", "40%", "80%"}));
    SystemControl::setVolume(0.5f);
    // The louder channel takes the requested level and the other keeps its ratio: 40% to 80% is
    // 1:2, so 0.5 gives 16384 and 32768.
    EXPECT_EQ(channels(), (std::vector<long>{norm / 4, norm / 2}));
    // From silence there is no balance left; both channels take the level.
    SystemControl::setVolume(0.0f);
    SystemControl::setVolume(0.3f);
    EXPECT_EQ(channels(), (std::vector<long>{19661, 19661}));
}

TEST_F(Volume, mutesAndUnmutes) {
    EXPECT_FALSE(SystemControl::isMuted());
    SystemControl::setMuted(true);
    EXPECT_NE(mute().find("yes"), std::string::npos);
    EXPECT_TRUE(SystemControl::isMuted());
    SystemControl::setMuted(false);
    EXPECT_NE(mute().find("no"), std::string::npos);
    EXPECT_FALSE(SystemControl::isMuted());
}

TEST_F(Volume, callsFromSeveralThreadsAtOnceEachGetTheirOwnConnection) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 5; ++i) {
                // Another thread may set its own level before the read below, so only the range of
                // 0.1 to 0.4 can be checked, not this thread's value.
                SystemControl::setVolume(0.1f * static_cast<float>(t + 1));
                const float v = SystemControl::volume();
                EXPECT_TRUE(v > 0.05f && v < 0.45f) << v;  // one of the four, never the fallback
            }
        });
    for (auto& t : threads) t.join();
    const auto raw = channels();
    ASSERT_EQ(raw.size(), 2u);
    // Which thread writes last is open, so the raw value of any of the four levels passes, such as
    // 0.1 * 65536 = 6553.6, rounded to 6554.
    EXPECT_TRUE(raw[0] == 6554 || raw[0] == 13107 || raw[0] == 19661 || raw[0] == 26214) << raw[0];
}

TEST_F(Volume, fallsBackWhenTheServerIsGone) {
    // A level other than 0.5, so that the 0.5 read after the stop cannot be the old one.
    SystemControl::setVolume(0.2f);
    pulse.stop();
    EXPECT_FLOAT_EQ(SystemControl::volume(), 0.5f);
    EXPECT_FALSE(SystemControl::isMuted());
    SystemControl::setVolume(0.9f);
    SystemControl::setMuted(true);
    EXPECT_FALSE(PulseVolume::read().has_value());
}

}  // namespace
