#include "secure/ConnectionLogLimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "base/Log.h"
#include "support/CapturedLog.h"
#include "support/VirtualClock.h"

using namespace quorvel;

namespace {

class ConnectionLogLimitTest : public quorvel::testing::VirtualClockTest {
protected:
    // The lines written so far, after the log's queue has written them.
    std::vector<std::string> summaries() {
        Log::Testing::drain();
        return log.startingWith("Weitere ");
    }
    // What the summary lines count together.
    int heldInSummaries() {
        static const std::regex line(R"(^Weitere (\d+) Verbindungen von (.+) abgewiesen$)");
        int sum = 0;
        for (const auto& l : summaries()) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(l, m, line)) << l;
            if (!m.empty()) sum += std::stoi(m[1]);
        }
        return sum;
    }

    quorvel::testing::CapturedLog log;
};

// A /64 of its own for each i: what one host with a routed IPv6 prefix can
// use without end.
std::string address(int i) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::%x", (i >> 16) & 0xffff, i & 0xffff, 1 + i % 7);
    return text;
}

}  // namespace

TEST_F(ConnectionLogLimitTest, eachNetworkLogsItsFirstConnectionsAndCountsTheRest) {
    auto limit = std::make_shared<ConnectionLogLimit>(2, 1 << 20);
    // Three addresses of one /24 share its two.
    EXPECT_TRUE(limit->admit("192.0.2.1"));
    EXPECT_TRUE(limit->admit("192.0.2.2"));
    EXPECT_FALSE(limit->admit("192.0.2.3"));
    EXPECT_FALSE(limit->admit("192.0.2.1"));
    EXPECT_TRUE(limit->admit("198.51.100.1"));
    EXPECT_TRUE(summaries().empty());
    advance(ConnectionLogLimit::window);
    EXPECT_EQ(summaries(), std::vector<std::string>{"Weitere 2 Verbindungen von 192.0.2.0/24 abgewiesen"});
    // A new minute begins afresh, and nothing is left to tell.
    EXPECT_TRUE(limit->admit("192.0.2.3"));
    advance(ConnectionLogLimit::window);
    EXPECT_EQ(summaries().size(), 1u);
}

TEST_F(ConnectionLogLimitTest, allNetworksTogetherHaveOneBudgetAndTheRestCountsAsOtherAddresses) {
    auto limit = std::make_shared<ConnectionLogLimit>(2, 3);
    EXPECT_TRUE(limit->admit("192.0.2.1"));
    EXPECT_TRUE(limit->admit("198.51.100.1"));
    EXPECT_TRUE(limit->admit("203.0.113.1"));
    // Each network still has one of its own, but the budget is spent.
    for (const char* host : {"192.0.2.1", "198.51.100.1", "203.0.113.1", "2001:db8::1"})
        EXPECT_FALSE(limit->admit(host)) << host;
    advance(ConnectionLogLimit::window);
    // The new minute's budget takes three lines; the fourth network's count
    // goes with the other addresses.
    EXPECT_EQ(summaries(), (std::vector<std::string>{"Weitere 1 Verbindungen von 192.0.2.0/24 abgewiesen",
                                                     "Weitere 1 Verbindungen von 198.51.100.0/24 abgewiesen",
                                                     "Weitere 1 Verbindungen von 203.0.113.0/24 abgewiesen",
                                                     "Weitere 1 Verbindungen von anderen Adressen abgewiesen"}));
    EXPECT_FALSE(limit->admit("192.0.2.1")) << "those lines spent this minute's budget";
}

TEST_F(ConnectionLogLimitTest, aNewcomerBeyondTheLastNetworkPushesOutTheOldest) {
    auto limit = std::make_shared<ConnectionLogLimit>(1, 1 << 20);
    constexpr int counted = 10;
    for (int i = 0; i < counted; ++i) {
        EXPECT_TRUE(limit->admit(address(i)));
        EXPECT_FALSE(limit->admit(address(i)));
    }
    advance(1);
    for (int i = counted; i < counted + int(ConnectionLogLimit::maxNetworks); ++i) limit->admit(address(i));
    EXPECT_EQ(limit->tracked(), ConnectionLogLimit::maxNetworks);
    // The first ten are forgotten: they start afresh.
    EXPECT_TRUE(limit->admit(address(0)));
    advance(ConnectionLogLimit::window);
    EXPECT_EQ(summaries(), std::vector<std::string>{"Weitere 10 Verbindungen von anderen Adressen abgewiesen"});
}

// 10,000 and 50,000 addresses within a minute, each its own /64, and some
// addresses again: the state stays bounded, the log takes at most the budget
// and its summaries, and every connection is logged or counted.
TEST_F(ConnectionLogLimitTest, manyAddressesKeepTheStateAndTheLogBounded) {
    for (const int addresses : {10'000, 50'000}) {
        SCOPED_TRACE(addresses);
        log.clear();
        auto limit = std::make_shared<ConnectionLogLimit>();
        int logged = 0, connections = 0;
        std::size_t most = 0;
        for (int i = 0; i < addresses; ++i) {
            // Each address twice, the second time with the next one's neighbour.
            for (const std::string& host : {address(i), address(i / 2)}) {
                logged += limit->admit(host) ? 1 : 0;
                ++connections;
            }
            most = std::max(most, limit->tracked());
            if (i % 1000 == 999) time->advance(ConnectionLogLimit::window / 100);
        }
        EXPECT_LE(most, ConnectionLogLimit::maxNetworks);
        EXPECT_LE(logged, ConnectionLogLimit::defaultBudget);
        EXPECT_TRUE(summaries().empty()) << "nothing is told before its minute is over";
        advance(2 * ConnectionLogLimit::window);
        EXPECT_LE(summaries().size(), std::size_t(2 * ConnectionLogLimit::defaultBudget + 2));
        EXPECT_EQ(logged + heldInSummaries(), connections);
        EXPECT_EQ(limit->tracked(), 0u);
    }
}
