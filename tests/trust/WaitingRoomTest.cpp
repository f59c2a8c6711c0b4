// Whom a full waiting room drops: where the flood is, never the lone sender
// beside it, and at random where nothing sets the sender apart.

#include "trust/WaitingRoom.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace quorvel;

namespace {

struct Filled {
    WaitingRoom room;
    std::map<WaitingRoom::Id, std::string> hostOf;
    WaitingRoom::Id next = 0;

    // `count` newcomers from `host`; the hosts of those dropped on the way.
    std::multiset<std::string> add(const std::string& host, int count) {
        std::multiset<std::string> dropped;
        for (int i = 0; i < count; ++i) {
            const auto id = next++;
            hostOf[id] = host;
            if (auto victim = room.enter(id, host)) dropped.insert(hostOf.at(*victim));
        }
        return dropped;
    }
};

}  // namespace

TEST(WaitingRoomTest, aFullRoomDropsFromTheLargestNetworkItsLargestAddress) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, int>> before;  // in this order
        std::string newcomer;
        std::set<std::string> mayGo;
    };
    const Case cases[] = {
        {"the address holding the most", {{"10.0.0.2", 5}, {"10.0.0.3", 2}, {"10.0.0.4", 1}}, "10.0.0.5", {"10.0.0.2"}},
        {"the newcomer's own, when that holds the most", {{"10.0.0.2", 5}, {"10.0.0.3", 3}}, "10.0.0.2", {"10.0.0.2"}},
        // Three addresses of one /24 outweigh a larger single address elsewhere.
        {"the network holding the most",
         {{"10.0.1.2", 3}, {"10.0.1.3", 2}, {"10.0.1.4", 2}, {"192.168.5.9", 1}},
         "10.0.2.1",
         {"10.0.1.2"}},
        {"the /64 of IPv6 addresses",
         {{"fd00::1", 1}, {"fd00::2", 1}, {"fd00::3", 1}, {"fd00:0:0:1::1", 2}, {"fd00:0:0:2::1", 2}},
         "10.0.0.1",
         {"fd00::1", "fd00::2", "fd00::3"}},
        {"an IPv4 address reaching an IPv6 socket counts as IPv4",
         {{"::ffff:10.0.0.2", 3}, {"10.0.0.3", 3}, {"10.0.9.9", 2}},
         "10.0.8.8",
         {"::ffff:10.0.0.2", "10.0.0.3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int places = 0;
        for (const auto& [host, count] : c.before) places += count;
        Filled f{WaitingRoom(static_cast<std::size_t>(places), 7)};
        for (const auto& [host, count] : c.before) ASSERT_TRUE(f.add(host, count).empty());
        EXPECT_EQ(f.room.size(), static_cast<std::size_t>(places));
        const auto dropped = f.add(c.newcomer, 1);
        ASSERT_EQ(dropped.size(), 1u);
        EXPECT_TRUE(c.mayGo.contains(*dropped.begin())) << *dropped.begin();
        EXPECT_EQ(f.room.size(), static_cast<std::size_t>(places));
    }
}

TEST(WaitingRoomTest, aLoneSenderOutlastsFloodsAndSharesTheOddsWhenTheFloodUsesItsAddress) {
    // 400 places, the sender waits in one while 200 newcomers arrive.
    struct Case {
        const char* label;
        std::vector<std::string> flood;
        double minSurvival, maxSurvival;  // of the sender, over many runs
    };
    std::vector<std::string> many;
    for (int i = 0; i < 59; ++i) many.push_back("10.0." + std::to_string(i) + ".7");
    std::vector<std::string> v6;
    for (int i = 1; i <= 500; ++i) v6.push_back("fd00::" + std::to_string(i));
    const Case cases[] = {
        {"three addresses of its network", {"192.168.1.20", "192.168.1.21", "192.168.1.22"}, 1.0, 1.0},
        {"59 networks", many, 1.0, 1.0},
        // Nothing tells the sender apart: every place is as likely to go, so
        // it stays with chance (400/401)^200, about 0.6 (and always, were
        // the oldest dropped).
        {"its own address", {"192.168.1.10"}, 0.35, 0.85},
        // Mostly one place per address as well: about (400/401)^101.
        {"fresh addresses of its /64", v6, 0.45, 0.97},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string sender = c.flood.front().find(':') == std::string::npos ? "192.168.1.10" : "fd00::abcd";
        int kept = 0;
        constexpr int runs = 100;
        for (int run = 0; run < runs; ++run) {
            Filled f{WaitingRoom(400, static_cast<std::uint32_t>(run))};
            for (int i = 0; i < 399; ++i) f.add(c.flood[i % c.flood.size()], 1);
            const auto id = f.next;
            f.add(sender, 1);
            for (int i = 399; i < 599; ++i) f.add(c.flood[i % c.flood.size()], 1);
            EXPECT_EQ(f.room.size(), 400u);
            f.room.leave(id);
            if (f.room.size() == 399) ++kept;
        }
        EXPECT_GE(kept, c.minSurvival * runs);
        EXPECT_LE(kept, c.maxSurvival * runs);
    }
}

TEST(WaitingRoomTest, leavingFreesThePlaceAndCountsPerAddress) {
    WaitingRoom room(3, 1);
    EXPECT_FALSE(room.enter(1, "10.0.0.2"));
    EXPECT_FALSE(room.enter(2, "10.0.0.2"));
    EXPECT_FALSE(room.enter(3, "10.0.0.3"));
    EXPECT_EQ(room.from("10.0.0.2"), 2u);
    room.leave(1);
    room.leave(1);  // twice is once
    room.leave(99);
    EXPECT_EQ(room.size(), 2u);
    EXPECT_EQ(room.from("10.0.0.2"), 1u);
    EXPECT_FALSE(room.enter(4, "10.0.0.4"));
    // Full again: one of the only address with two goes.
    const auto victim = room.enter(5, "10.0.0.3");
    ASSERT_TRUE(victim);
    EXPECT_TRUE(*victim == 3 || *victim == 5);
    EXPECT_EQ(room.size(), 3u);
    EXPECT_EQ(room.from("10.0.0.3"), 1u);
}
