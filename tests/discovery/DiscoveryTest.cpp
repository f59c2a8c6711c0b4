/*
 * Drives a Discovery against a fake DNS-SD service and follows what it advertises, browses, logs
 * and hands over. Tests push states and results through the fake's advertisements and browsers,
 * then let the discovery's queue settle before checking. A restart shows as one more entry in the
 * fake's lists, with the replaced one marked cancelled. Restart delays pass in virtual time, while
 * the inbound connection comes over a real loopback socket with a real time limit.
 */
#include "discovery/Discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "FakeDnsSd.h"
#include "LogCapture.h"
#include "support/VirtualClock.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// The id is the one in the records below and in the result named "self", which must therefore not
// show up as a peer.
DeviceInfo me() {
    DeviceInfo info;
    info.id = "ME-1";
    info.name = "Werkstatt";
    return info;
}

// The two records differ in disp and busy, so a restart with the record from the start can be told
// from one with the latest.
const TxtMap firstTxt = {{"id", "ME-1"}, {"name", "Werkstatt"}, {"disp", "1"}, {"busy", "0"}};
const TxtMap laterTxt = {{"id", "ME-1"}, {"name", "Werkstatt"}, {"disp", "0"}, {"busy", "1"}};

class DiscoveryTest : public VirtualClockTest {
protected:
    void SetUp() override {
        VirtualClockTest::SetUp();
        dnsSd = std::make_shared<FakeDnsSd>();
        discovery = Discovery::make(dnsSd);
        // Set before start, so no list is missed. The lock allows the callback to run on another
        // thread than the test reading the lists.
        discovery->onPeers = [this](const std::vector<DiscoveredPeer>& list) {
            std::lock_guard lock(mutex);
            peerLists.push_back(list);
        };
    }
    void TearDown() override {
        // Must not be left to the destructor: members die in reverse order, so the list and mutex
        // the callback uses would be gone before the discovery.
        discovery.reset();
        VirtualClockTest::TearDown();
    }

    // Reports are handled on the discovery's queue; a check made without this could come before
    // their effect.
    void settle() { discovery->queue()->drain(); }
    // The clock moves first, so that work falling due is on the queue when it is drained.
    void wait(Seconds s) {
        time->advance(s);
        settle();
    }

    std::size_t advertisements() {
        std::lock_guard lock(dnsSd->mutex);
        return dnsSd->advertisements.size();
    }
    // The shared pointer keeps a replaced advertisement usable, which lets tests send late reports
    // through it. A bad index throws instead of reading past the end.
    std::shared_ptr<FakeDnsSd::Advertisement> advertisement(std::size_t i) {
        std::lock_guard lock(dnsSd->mutex);
        return dnsSd->advertisements.at(i);
    }
    std::shared_ptr<FakeDnsSd::Browser> browser(std::size_t i) {
        std::lock_guard lock(dnsSd->mutex);
        return dnsSd->browsers.at(i);
    }
    std::size_t browsers() {
        std::lock_guard lock(dnsSd->mutex);
        return dnsSd->browsers.size();
    }

    LogCapture logs;
    std::shared_ptr<FakeDnsSd> dnsSd;
    std::shared_ptr<Discovery> discovery;
    std::mutex mutex;
    std::vector<std::vector<DiscoveredPeer>> peerLists;
};

TEST_F(DiscoveryTest, startAdvertisesTheListenersPortWithTheTxtBytesThenBrowses) {
    discovery->start(me(), firstTxt);
    ASSERT_EQ(advertisements(), 1u);
    ASSERT_NE(discovery->port(), 0);
    // The port is read back from the discovery, so the advertisement must name the one really
    // listened on.
    EXPECT_EQ(advertisement(0)->current(),
              (DnsSdService{"Werkstatt", "_qorvexlink._tcp", discovery->port(), Discovery::txtData(firstTxt)}));
    EXPECT_EQ(dnsSd->browsedTypes, std::vector<std::string>{"_qorvexlink._tcp"});

    // A second start adds neither an advertisement nor a browser.
    discovery->start(me(), laterTxt);
    EXPECT_EQ(advertisements(), 1u);
    EXPECT_EQ(browsers(), 1u);
}

TEST_F(DiscoveryTest, updateTxtReplacesTheRecordOfTheRunningAdvertisement) {
    discovery->updateTXT("Früh", laterTxt);  // before start: nothing to replace
    EXPECT_EQ(advertisements(), 0u);

    discovery->start(me(), firstTxt);
    const auto port = discovery->port();
    discovery->updateTXT("Werkstatt", laterTxt);
    discovery->updateTXT("Neuer Name", laterTxt);
    ASSERT_EQ(advertisements(), 1u);
    const auto& services = advertisement(0)->services;
    // One from the start and two from the updates after it; the update made before the start left
    // nothing behind.
    ASSERT_EQ(services.size(), 3u);
    EXPECT_EQ(services[1], (DnsSdService{"Werkstatt", "_qorvexlink._tcp", port, Discovery::txtData(laterTxt)}));
    EXPECT_EQ(services[2].name, "Neuer Name");
    EXPECT_FALSE(advertisement(0)->cancelled);
}

TEST(InstanceNameTest, longNamesAreCutToOneDnsLabelAtACharacterBoundary) {
    const std::string a63(63, 'a');
    // The limit is 63 bytes, not characters. 62 letters and a two-byte ä make 64, and a cut at 63
    // would split the ä, so 62 remain. With 61 letters the ä ends exactly at byte 63 and stays; a
    // three-byte mark after 61 letters goes entirely.
    struct Case {
        std::string name, instance;
    } const cases[] = {
        {"Werkstatt", "Werkstatt"},
        {a63, a63},
        {a63 + "b", a63},
        {std::string(62, 'a') + "\xc3\xa4", std::string(62, 'a')},  // ä would straddle byte 63
        {std::string(61, 'a') + "\xc3\xa4x", std::string(61, 'a') + "\xc3\xa4"},
        {std::string(61, 'a') + "\xe2\x80\x9c", std::string(61, 'a')},  // a three-byte quote mark
    };
    for (const auto& c : cases) EXPECT_EQ(Discovery::instanceName(c.name), c.instance) << c.name;
}

TEST_F(DiscoveryTest, aNameTooLongForDnsIsAdvertisedCutWhileTheRecordKeepsItWhole) {
    DeviceInfo longName = me();
    // 86 bytes in UTF-8, well over one label.
    longName.name = std::string(40, 'x') + " und noch ein gutes Stück länger als erlaubt";
    TxtMap txt = firstTxt;
    // Peers take their name from the record first, so others still see the whole name.
    txt["name"] = longName.name;
    discovery->start(longName, txt);
    ASSERT_EQ(advertisements(), 1u);
    EXPECT_EQ(advertisement(0)->current().name, Discovery::instanceName(longName.name));
    EXPECT_EQ(advertisement(0)->current().txt, Discovery::txtData(txt));
    // The name confirmed is the cut one. Compared with the whole name it would look like a rename.
    advertisement(0)->report(DnsSdState::ready(Discovery::instanceName(longName.name)));
    settle();
    EXPECT_EQ(logs.logStarting("Der Name").size(), 0u);  // cut is no collision
    // An update has to cut the name in the same way, or it would change the advertised name.
    discovery->updateTXT(longName.name, txt);
    EXPECT_EQ(advertisement(0)->current().name, Discovery::instanceName(longName.name));
}

TEST_F(DiscoveryTest, handsEveryInboundConnectionOverUnstartedOnItsQueue) {
    std::promise<bool> arrived;
    std::atomic<int> count{0};
    discovery->onIncoming = [&](std::shared_ptr<TcpConnection> connection) {
        // Only the first call may set the promise, since a second set_value throws. The queue is
        // asked here because the answer holds only while the callback runs.
        if (count++ == 0) arrived.set_value(connection && discovery->queue()->isCurrent());
    };
    discovery->start(me(), firstTxt);

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(discovery->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Success shows only that the port is listening, as the system completes the connection before
    // the program accepts it. The handover is what the future waits for.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    auto future = arrived.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(future.get());
    ::close(fd);
}

TEST_F(DiscoveryTest, failedListenerStartsAnewAfterTwoSecondsWithTheLatestRecord) {
    discovery->start(me(), firstTxt);
    // Makes the latest record differ from the one given to start.
    discovery->updateTXT("Werkstatt", laterTxt);
    auto first = advertisement(0);
    // Both halves of the listener may report the same breakdown.
    first->report(DnsSdState::failed("Timeout reached"));
    // The repeat must add neither a log line nor a second restart.
    first->report(DnsSdState::failed("Timeout reached"));
    settle();
    EXPECT_EQ(logs.system(), std::vector<std::string>{"listener failed: Timeout reached"});

    wait(1.9);
    EXPECT_EQ(advertisements(), 1u);
    wait(0.1);
    ASSERT_EQ(advertisements(), 2u);
    EXPECT_TRUE(first->cancelled);
    const auto& again = advertisement(1)->current();
    // Not the record of the start: visibility and busy state stay as last said.
    EXPECT_EQ(again, (DnsSdService{"Werkstatt", "_qorvexlink._tcp", discovery->port(), Discovery::txtData(laterTxt)}));
    EXPECT_NE(discovery->port(), 0);

    // A late report of the replaced listener changes nothing.
    first->report(DnsSdState::failed("late"));
    settle();
    // Long enough for a restart after 2 s, or after a doubled 4 s, to show if the late report had
    // caused one.
    wait(5);
    EXPECT_EQ(advertisements(), 2u);

    // And the new one, once it worked, is restarted in its turn as soon.
    advertisement(1)->report(DnsSdState::ready());
    advertisement(1)->report(DnsSdState::failed("again"));
    settle();
    // Again 2 s and not 4, because the ready report has reset the delay.
    wait(2.0);
    EXPECT_EQ(advertisements(), 3u);
}

TEST_F(DiscoveryTest, aListenerThatKeepsFailingIsStartedAnewLessAndLessOften) {
    discovery->start(me(), firstTxt);
    // Each restart fails before it is ever advertised: waits of 2, 4, 8 … s,
    // never more than the longest.
    const Seconds waits[] = {2, 4, 8, 16, 32, 64, 64};
    std::size_t count = 1;
    for (Seconds w : waits) {
        SCOPED_TRACE(w);
        // The newest advertisement has to fail; reports from a replaced one are ignored. No ready
        // comes in between, so the delay keeps growing.
        advertisement(count - 1)->report(DnsSdState::failed("no socket"));
        settle();
        wait(w - 0.1);
        EXPECT_EQ(advertisements(), count);
        wait(0.1);
        ASSERT_EQ(advertisements(), ++count);
    }
    // One log line per failure, none for the restarts.
    EXPECT_EQ(logs.system().size(), std::size(waits));

    // One that was advertised starts the count again.
    advertisement(count - 1)->report(DnsSdState::ready());
    advertisement(count - 1)->report(DnsSdState::failed("again"));
    settle();
    // The first delay again, where another failure in a row would have waited 64 s.
    wait(Discovery::restartDelay);
    EXPECT_EQ(advertisements(), count + 1);
}

TEST_F(DiscoveryTest, failedBrowserStartsAnewAfterTwoSecondsAndEveryStateIsLogged) {
    discovery->start(me(), firstTxt);
    auto first = browser(0);
    first->report(DnsSdState::ready());
    // Waiting is logged but starts nothing; the new browser below follows from the failure alone.
    first->report(DnsSdState::waiting("avahi-daemon läuft nicht"));
    first->report(DnsSdState::failed("Daemon not running"));
    settle();
    EXPECT_EQ(logs.system(), (std::vector<std::string>{"Browser-Status bereit",
                                                       "Browser-Status wartet (avahi-daemon läuft nicht)",
                                                       "Browser-Status fehlgeschlagen (Daemon not running)"}));
    wait(1.9);
    EXPECT_EQ(browsers(), 1u);
    wait(0.1);
    ASSERT_EQ(browsers(), 2u);
    EXPECT_TRUE(first->cancelled);
    EXPECT_EQ(advertisements(), 1u);  // the listener is not touched

    // Results of the replaced browser no longer count.
    first->results({DnsSdResult{"alt", std::nullopt, {"10.0.0.1", 1}, TxtMap{{"id", "OLD"}}}});
    settle();
    // Taken after settling: the callback needs the same mutex, so draining the queue while holding
    // it could block for good.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(peerLists.empty());
}

TEST_F(DiscoveryTest, everyResultSetBecomesTheWholeSortedPeerList) {
    discovery->start(me(), firstTxt);
    auto b = browser(0);
    b->results({DnsSdResult{"b", NetInterface{"eth0"}, {"10.0.0.2", 7}, TxtMap{{"id", "B"}, {"name", "Zora"}}},
                DnsSdResult{"self", NetInterface{"eth0"}, {"10.0.0.1", 7}, TxtMap{{"id", "ME-1"}}},
                DnsSdResult{"a", NetInterface{"eth0"}, {"10.0.0.3", 7}, TxtMap{{"id", "A"}, {"name", "Anna"}}}});
    // An empty set is passed on as an empty list, so peers that have gone disappear. The two sets
    // give two lists and are not merged.
    b->results({});
    settle();
    std::lock_guard lock(mutex);
    ASSERT_EQ(peerLists.size(), 2u);
    ASSERT_EQ(peerLists[0].size(), 2u);
    EXPECT_EQ(peerLists[0][0].name, "Anna");
    EXPECT_EQ(peerLists[0][1].name, "Zora");
    EXPECT_TRUE(peerLists[1].empty());
}

TEST_F(DiscoveryTest, withoutTheDaemonItKeepsListeningAndSaysWhyItCannotBeFound) {
    discovery->start(me(), firstTxt);
    auto a = advertisement(0);
    a->report(DnsSdState::waiting("avahi-daemon läuft nicht"));
    // The same reason reported twice is logged once.
    a->report(DnsSdState::waiting("avahi-daemon läuft nicht"));
    settle();
    wait(10);
    EXPECT_EQ(advertisements(), 1u);  // waiting is no failure: nothing restarts
    EXPECT_NE(discovery->port(), 0);
    EXPECT_EQ(logs.logStarting("Im Netzwerk nicht auffindbar: avahi-daemon läuft nicht.").size(), 1u);

    a->report(DnsSdState::ready("Werkstatt"));
    // A ready report with another name than the one asked for means the name was taken, and it
    // gets its own message.
    a->report(DnsSdState::ready("Werkstatt #2"));
    settle();
    const auto port = std::to_string(discovery->port());
    EXPECT_EQ(logs.logStarting("Im Netzwerk auffindbar als „Werkstatt“ (Port " + port + ")").size(), 1u);
    EXPECT_EQ(logs.logStarting("Der Name „Werkstatt“ ist im Netzwerk schon vergeben, angemeldet als „Werkstatt #2“")
                  .size(),
              1u);
}

TEST_F(DiscoveryTest, aDroppedDiscoveryWithdrawsAndRestartsNothing) {
    discovery->start(me(), firstTxt);
    auto a = advertisement(0);
    auto b = browser(0);
    // Both halves fail first, so restarts are pending when the discovery is dropped.
    a->report(DnsSdState::failed("x"));
    b->report(DnsSdState::failed("y"));
    settle();
    // Kept because the discovery can no longer be asked for it after the reset, and a pending
    // restart might still put work there.
    auto queue = discovery->queue();
    discovery.reset();
    EXPECT_TRUE(a->cancelled);
    EXPECT_TRUE(b->cancelled);
    // Moves the clock directly, as wait() would reach through the dropped discovery. 5 s is well
    // past the 2 s delay.
    time->advance(5);
    queue->drain();
    EXPECT_EQ(advertisements(), 1u);
    EXPECT_EQ(browsers(), 1u);
}

}  // namespace
