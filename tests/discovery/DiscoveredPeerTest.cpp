/*
 * Checks how browse results turn into the peer list, how two peers compare, and which link and
 * interface a peer is judged to have. The results are built by hand and passed to Discovery::peers
 * with this computer's id, so no daemon or network takes part. The link questions depend on facts
 * about interfaces, so their fixture writes a small directory tree and passes its path to the
 * calls instead of letting the machine's own interfaces decide. Tables of cases carry the
 * variants.
 */
#include "discovery/DiscoveredPeer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "discovery/Discovery.h"
#include "support/TempDir.h"

using namespace quorvel;
using quorvel::testing::TempDir;

namespace {

// The type is fixed to other; the equality test relies on this to set an en0 of this type against
// one typed wiredEthernet.
NetInterface iface(const std::string& name) { return NetInterface{name, NetInterfaceType::other}; }

// Port 7000 is the same throughout, so endpoints differ by host alone. The instance name is what a
// peer is called when its record has no usable name.
DnsSdResult result(TxtMap txt, const std::string& interface = "eth0", const std::string& host = "192.168.1.2",
                   const std::string& instance = "Instanz") {
    return DnsSdResult{instance, iface(interface), TcpEndpoint{host, 7000}, std::move(txt)};
}

DiscoveredPeer peer(const std::string& id, const std::string& name = "n") {
    DiscoveredPeer p;
    p.id = id;
    p.name = name;
    return p;
}

// Keeps order and duplicates, so a comparison also shows an interface listed twice, while its type
// plays no part.
std::vector<std::string> names(const std::vector<NetInterface>& interfaces) {
    std::vector<std::string> out;
    for (const auto& i : interfaces) out.push_back(i.name);
    return out;
}

TEST(PeerListTest, readsEveryKeyOfARecord) {
    auto list = Discovery::peers({result({{"id", "A"}, {"name", "Büro"}, {"model", "iMac19,1"},
                                          {"mname", "iMac"}, {"pw", "5120"}, {"ph", "-2880"}, {"disp", "1"},
                                          {"src", "1"}, {"busy", "1"}, {"sb", "1"}, {"v", "2.4"},
                                          {"sec", "2"}, {"ro", "1"}})},
                                 "me");
    ASSERT_EQ(list.size(), 1u);
    const auto& p = list[0];
    EXPECT_EQ(p.id, "A");
    EXPECT_EQ(p.name, "Büro");
    EXPECT_EQ(p.model, "iMac19,1");
    EXPECT_EQ(p.modelName, "iMac");
    EXPECT_EQ(p.panelWidth, 5120);
    // The sign survives: a negative height is neither clamped nor replaced by 0.
    EXPECT_EQ(p.panelHeight, -2880);
    EXPECT_TRUE(p.displayAvailable);
    EXPECT_TRUE(p.remoteStart);
    EXPECT_TRUE(p.busy);
    EXPECT_TRUE(p.sending);
    EXPECT_EQ(p.version, "2.4");
    EXPECT_TRUE(p.encrypted);
    EXPECT_EQ(p.endpoints, (std::vector<TcpEndpoint>{{"192.168.1.2", 7000}}));
    EXPECT_EQ(names(p.interfaces), std::vector<std::string>{"eth0"});
    EXPECT_FALSE(p.demoLink);
}

// A row holds just the keys it is about. The check sees the finished peer, so it can look at
// several fields together.
struct ValueCase {
    const char* what;
    TxtMap txt;
    std::function<bool(const DiscoveredPeer&)> check;
};

TEST(PeerListTest, missingOrMalformedValuesFallBackWithoutRejectingTheResult) {
    // A number counts only if the whole text can be read: "12 " gives 0, not 12, and twenty nines
    // overflow to 0, yet "+42" gives 42. Flags compare the exact text, so "01" and "true" are not
    // "1". A missing sec gives false although a freshly made peer starts out as encrypted.
    const ValueCase cases[] = {
        {"pw in letters is 0", {{"pw", "abc"}}, [](auto& p) { return p.panelWidth == 0; }},
        {"pw with a trailing space is 0", {{"pw", "12 "}}, [](auto& p) { return p.panelWidth == 0; }},
        {"pw beyond 64 bits is 0", {{"pw", "99999999999999999999"}}, [](auto& p) { return p.panelWidth == 0; }},
        {"pw with a plus sign", {{"pw", "+42"}}, [](auto& p) { return p.panelWidth == 42; }},
        {"disp spelled true is false", {{"disp", "true"}}, [](auto& p) { return !p.displayAvailable; }},
        {"disp 01 is false", {{"disp", "01"}}, [](auto& p) { return !p.displayAvailable; }},
        {"sec 1 is not encrypted", {{"sec", "1"}}, [](auto& p) { return !p.encrypted; }},
        {"sec with a space is not encrypted", {{"sec", "2 "}}, [](auto& p) { return !p.encrypted; }},
        {"no sec is not encrypted", {}, [](auto& p) { return !p.encrypted; }},
        {"no flags at all", {}, [](auto& p) { return !p.busy && !p.sending && !p.remoteStart && !p.displayAvailable; }},
        {"no texts at all", {},
         [](auto& p) { return p.model.empty() && p.modelName.empty() && p.version.empty(); }},
        {"empty name takes the instance name", {{"name", ""}}, [](auto& p) { return p.name == "Instanz"; }},
        {"no name takes the instance name", {}, [](auto& p) { return p.name == "Instanz"; }},
    };
    for (const auto& c : cases) {
        TxtMap txt = c.txt;
        // Without an id the result would be left out of the list and no fallback could be seen.
        txt["id"] = "X";
        auto list = Discovery::peers({result(txt)}, "me");
        // Has to stop the test, since the next line reads the first element.
        ASSERT_EQ(list.size(), 1u) << c.what;
        EXPECT_TRUE(c.check(list[0])) << c.what;
    }
}

TEST(PeerListTest, leavesOutResultsWithoutIdOrTxtAndThisComputersOwn) {
    // The helper always fills in a record, so its absence is made by hand. This differs from a
    // record that is there but lacks an id, the first result below.
    DnsSdResult noTxt = result({});
    noTxt.txt.reset();
    auto list = Discovery::peers({result({{"name", "ohne id"}}), result({{"id", "me"}, {"name", "ich"}}), noTxt,
                                  result({{"id", "B"}, {"name", "Bea"}})},
                                 "me");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "B");
}

TEST(PeerListTest, mergesResultsOfOneIdAcrossInterfaces) {
    // The values differ so that the source of each field shows: version runs 1, 2, 3, and the
    // third result has no name, so taking the name from it would give "Instanz". Two results share
    // en0 with different addresses.
    auto list = Discovery::peers(
        {result({{"id", "A"}, {"name", "Erst"}, {"v", "1"}, {"sec", "2"}, {"sb", "0"}, {"busy", "0"}}, "bridge0",
                "169.254.3.4"),
         result({{"id", "A"}, {"name", "Zweit"}, {"v", "2"}, {"sec", "1"}, {"sb", "1"}, {"busy", "1"}}, "en0",
                "192.168.1.9"),
         result({{"id", "A"}, {"v", "3"}, {"sec", "2"}}, "en0", "fe80::9%en0")},
        "me");
    ASSERT_EQ(list.size(), 1u);
    const auto& p = list[0];
    // The first result names the record and gives its flags ...
    EXPECT_EQ(p.name, "Erst");
    EXPECT_FALSE(p.busy);
    // ... the last one its version, security and sending flag.
    EXPECT_EQ(p.version, "3");
    EXPECT_TRUE(p.encrypted);
    // The last result has no sb, which counts as 0; the 1 of the second does not stick.
    EXPECT_FALSE(p.sending);
    // Addresses are gathered in the order of the results. The interfaces keep that order too, but
    // en0 appears once despite its two results.
    EXPECT_EQ(p.endpoints, (std::vector<TcpEndpoint>{{"169.254.3.4", 7000}, {"192.168.1.9", 7000}, {"fe80::9%en0", 7000}}));
    EXPECT_EQ(names(p.interfaces), (std::vector<std::string>{"bridge0", "en0"}));
}

TEST(PeerListTest, sortsByNameAndGivesAnEmptyListForNoResults) {
    // Arrival order is beta, Alpha, alpha, so a list left unsorted would fail.
    auto list = Discovery::peers({result({{"id", "1"}, {"name", "beta"}}), result({{"id", "2"}, {"name", "Alpha"}}),
                                  result({{"id", "3"}, {"name", "alpha"}})},
                                 "me");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "Alpha");
    EXPECT_EQ(list[1].name, "alpha");
    EXPECT_EQ(list[2].name, "beta");
    EXPECT_TRUE(Discovery::peers({}, "me").empty());
}

TEST(DiscoveredPeerTest, equalityIgnoresModelPanelEndpointsAndDemoLink) {
    DiscoveredPeer a = peer("A");
    a.interfaces = {iface("en0"), iface("bridge0")};
    DiscoveredPeer b = a;
    b.model = "Macmini9,1";
    b.modelName = "Mac mini";
    b.panelWidth = 1;
    b.panelHeight = 2;
    b.endpoints = {{"10.0.0.1", 1}};
    b.demoLink = LinkKind::wifi;
    // Interfaces compare by name and position here: en0 has another type than in a, and the peers
    // are still equal.
    b.interfaces = {NetInterface{"en0", NetInterfaceType::wiredEthernet}, iface("bridge0")};
    EXPECT_EQ(a, b);

    // One difference at a time must be enough. Swapping the two interfaces counts as a change, so
    // their order is part of equality.
    const std::function<void(DiscoveredPeer&)> changes[] = {
        [](auto& p) { p.id = "B"; },          [](auto& p) { p.name = "m"; },
        [](auto& p) { p.displayAvailable = true; }, [](auto& p) { p.remoteStart = true; },
        [](auto& p) { p.busy = true; },       [](auto& p) { p.sending = true; },
        [](auto& p) { p.encrypted = false; }, [](auto& p) { p.version = "2"; },
        [](auto& p) { std::swap(p.interfaces[0], p.interfaces[1]); },
        [](auto& p) { p.interfaces.pop_back(); },
    };
    for (const auto& change : changes) {
        // A fresh copy for each change, or an earlier difference would hide a later one that goes
        // unnoticed.
        DiscoveredPeer c = a;
        change(c);
        EXPECT_NE(a, c);
    }
}

TEST(DiscoveredPeerTest, defaultsOfTheMemberwiseForm) {
    DiscoveredPeer p = peer("A");
    EXPECT_FALSE(p.sending);
    EXPECT_EQ(p.version, "");
    // A peer built by hand is encrypted unless told otherwise, whereas one read from a record
    // without sec is not.
    EXPECT_TRUE(p.encrypted);
    EXPECT_FALSE(p.demoLink);
}

// Describes interfaces as directories holding a type file and, where they apply, device and
// wireless entries. bridge0, en0 and eth1 get identical contents, so only the name can set the
// bridge apart.
class DerivedValuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        iface("bridge0", 1);
        iface("en0", 1);
        iface("eth1", 1);
        iface("wlan0", 1, true);
        iface("tun0", 65534);
    }
    // Inside the fixture and its tests this name hides the free function iface, which is why
    // seenOver builds NetInterface directly.
    void iface(const std::string& name, int type, bool wireless = false) {
        auto dir = sys.path() / name;
        // Must come before the file: a stream does not create directories and would fail without a
        // word.
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "type") << type << "\n";
        if (wireless) std::filesystem::create_directories(dir / "wireless");
        // Cards of their own; tun0 is made by software.
        if (type == 1) std::filesystem::create_directories(dir / "device");
    }
    DiscoveredPeer seenOver(std::initializer_list<const char*> interfaces) {
        DiscoveredPeer p = peer("A");
        for (const char* name : interfaces) p.interfaces.push_back(NetInterface{name});
        return p;
    }
    TempDir sys;
};

TEST_F(DerivedValuesTest, bestLinkAndPreferredInterface) {
    struct Case {
        std::initializer_list<const char*> interfaces;
        LinkKind best;
        std::optional<std::string> preferred;
    };
    // Kind goes before position: en0 wins although wlan0 is listed first, and bridge0 wins over
    // en0. Between equals the first listed is taken, so {eth1, en0} gives eth1. Wi-Fi alone is a
    // best link but yields no preferred interface.
    const Case cases[] = {
        {{"wlan0", "en0"}, LinkKind::ethernet, "en0"},
        {{"en0", "bridge0"}, LinkKind::thunderbolt, "bridge0"},
        {{"wlan0"}, LinkKind::wifi, std::nullopt},
        {{"tun0"}, LinkKind::other, std::nullopt},
        {{}, LinkKind::other, std::nullopt},
        {{"eth1", "en0"}, LinkKind::ethernet, "eth1"},
    };
    for (const auto& c : cases) {
        auto p = seenOver(c.interfaces);
        EXPECT_EQ(p.bestLink(sys.path()), c.best);
        auto preferred = p.preferredInterface(sys.path());
        EXPECT_EQ(preferred ? std::optional(preferred->name) : std::nullopt, c.preferred);
    }
    auto demo = seenOver({"bridge0"});
    // A set demoLink overrides what the interfaces say; bridge0 would otherwise give thunderbolt.
    demo.demoLink = LinkKind::wifi;
    EXPECT_EQ(demo.bestLink(sys.path()), LinkKind::wifi);
}

TEST(DiscoveredPeerTest, canReceiveOnlyWhenOfferedIdleAndNotSending) {
    DiscoveredPeer p = peer("A");
    // Off by default, so it has to be offered first. Below, each flag is put back before the next
    // is tried, so every refusal has a single cause.
    p.displayAvailable = true;
    EXPECT_TRUE(p.canReceive());
    p.busy = true;
    EXPECT_FALSE(p.canReceive());
    p.busy = false;
    p.sending = true;
    EXPECT_FALSE(p.canReceive());
    p.sending = false;
    p.displayAvailable = false;
    EXPECT_FALSE(p.canReceive());
    p.model = "iMac20,1";
    EXPECT_EQ(p.kind(), DeviceKind::imac);
}

}  // namespace
