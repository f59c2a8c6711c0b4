/*
 * Checks how a network interface is turned into a kind, a speed and a display text, largely
 * against a made-up folder tree so that the results don't depend on the machine. The fixture
 * writes one folder per interface and passes its root to LinkInfo; the last test reads the real
 * tree instead. The locale and the shared Loc are process-wide, so the tests that change them
 * restore or clear them at the end.
 */
#include "platform/net/LinkInfo.h"
#include "discovery/LinkTitle.h"

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <unordered_set>

#include "settings/Defaults.h"
#include "settings/Loc.h"
#include "support/TempDir.h"

using namespace quorvel;
using quorvel::testing::TempDir;

namespace {

// A small /sys/class/net: each interface a folder with the attributes the
// kernel would show for it.
class SysNetFixture : public ::testing::Test {
protected:
    // The entries differ in small details so that a single rule can be seen at work: eth0 and
    // veth3f2a1b have the same type and both have a speed, but only eth0 has a device folder;
    // enp6s0 matches eth0 except for master. bond0 and eth0.10 have no device folder either, but
    // another DEVTYPE than docker0.
    void SetUp() override {
        iface("bridge0", 1, 10000);
        iface("thunderbolt0", 1, 20000);
        iface("wlan0", 1, std::nullopt, "wireless");
        iface("wlp2s0", 1, 300, "phy80211");
        iface("eth0", 1, 1000);
        iface("enp5s0", 1, -1);      // cable unplugged: the driver says -1
        iface("eno1", 1, std::nullopt);  // speed unreadable
        iface("lo", 772, std::nullopt, nullptr, false);
        iface("tun0", 65534, 10, nullptr, false);
        iface("wwan0", 519, std::nullopt);
        // What only looks like Ethernet, and what runs over real cards.
        iface("veth3f2a1b", 1, 10000, nullptr, false);
        iface("docker0", 1, std::nullopt, nullptr, false, "DEVTYPE=bridge");
        iface("virbr0", 1, std::nullopt, nullptr, false, "DEVTYPE=bridge");
        iface("tap0", 1, 10, "tun_flags", false);
        iface("enp6s0", 1, 1000, "master");  // a port of bond0
        iface("bond0", 1, 2000, nullptr, false, "DEVTYPE=bond");
        iface("eth0.10", 1, 1000, nullptr, false, "DEVTYPE=vlan");
        // A file outside the interfaces that a crafted name could point at.
        write(sys.path() / "speed", "5000");
        write(sys.path() / "type", "1");
    }

    // `hardware`: a card of its own, which the kernel links as `device`.
    void iface(const std::string& name, int type, std::optional<long> speed, const char* marker = nullptr,
               bool hardware = true, const char* uevent = nullptr) {
        auto dir = root / name;
        std::filesystem::create_directories(dir);
        write(dir / "type", std::to_string(type) + "\n");
        // No value means no file at all, which is a different case from a file that says -1; both
        // are expected to read as speed 0.
        if (speed) write(dir / "speed", std::to_string(*speed) + "\n");
        if (marker) std::filesystem::create_directories(dir / marker);
        if (hardware) std::filesystem::create_directories(dir / "device");
        write(dir / "uevent", std::string("INTERFACE=") + name + "\n" + (uevent ? uevent + std::string("\n") : ""));
    }
    static void write(const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p) << text;
    }

    TempDir sys;
    // Declared after sys because members are initialised in this order and the path is built from
    // it.
    std::filesystem::path root = sys / "class-net";
};

}  // namespace

// The files hold Mbit/s and the table bit/s, so 10000 becomes 10'000'000'000. Kind and speed are
// judged apart: veth3f2a1b is no Ethernet but keeps its speed. The last rows aren't plain folder
// names: root joined with eth0/../../ is the temp folder, whose speed file would give
// 5'000'000'000, yet 0 is expected.
TEST_F(SysNetFixture, classifiesInterfacesFirstRuleWins) {
    struct Case {
        const char* name;
        LinkKind kind;
        std::uint64_t speed;
    } cases[] = {
        {"bridge0", LinkKind::thunderbolt, 10'000'000'000},
        {"bridge7", LinkKind::thunderbolt, 0},  // named so, whatever the kernel says
        {"thunderbolt0", LinkKind::thunderbolt, 20'000'000'000},
        {"wlan0", LinkKind::wifi, 0},
        {"wlp2s0", LinkKind::wifi, 300'000'000},
        {"eth0", LinkKind::ethernet, 1'000'000'000},
        {"enp5s0", LinkKind::ethernet, 0},
        {"eno1", LinkKind::ethernet, 0},
        {"lo", LinkKind::other, 0},
        {"tun0", LinkKind::other, 10'000'000},
        {"wwan0", LinkKind::other, 0},
        {"veth3f2a1b", LinkKind::other, 10'000'000'000},
        {"docker0", LinkKind::other, 0},
        {"virbr0", LinkKind::other, 0},
        {"tap0", LinkKind::other, 10'000'000},
        {"enp6s0", LinkKind::other, 1'000'000'000},
        {"bond0", LinkKind::ethernet, 2'000'000'000},
        {"eth0.10", LinkKind::ethernet, 1'000'000'000},
        {"missing0", LinkKind::other, 0},
        {"", LinkKind::other, 0},
        {"..", LinkKind::other, 0},
        {"../class-net/eth0", LinkKind::other, 0},
        {"eth0/../../", LinkKind::other, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LinkInfo::kindOf(c.name, root), c.kind);
        EXPECT_EQ(LinkInfo::baudRate(c.name, root), c.speed);
    }
}

TEST_F(SysNetFixture, makeFillsInterfaceSpeedAndHostsWithoutZone) {
    LinkInfo info = LinkInfo::make("eth0", "192.168.1.20", "fe80::1%eth0", root);
    EXPECT_EQ(info.kind, LinkKind::ethernet);
    EXPECT_EQ(info.interfaceName, "eth0");
    EXPECT_EQ(info.speedBitsPerSecond, 1'000'000'000u);
    EXPECT_EQ(info.localAddress, "192.168.1.20");
    EXPECT_EQ(info.remoteAddress, "fe80::1");
    EXPECT_EQ(info.speedText(), "1 Gbit/s");
}

// The wlan0 in the local address must not be taken as the interface, which comes from the first
// argument alone: the kind stays other although the tree has a wlan0.
TEST_F(SysNetFixture, pathWithoutInterfaceKeepsDefaultsButStillFillsAddresses) {
    LinkInfo info = LinkInfo::make(std::nullopt, "fe80::2%wlan0", "10.0.0.1", root);
    EXPECT_EQ(info.kind, LinkKind::other);
    EXPECT_EQ(info.interfaceName, "");
    EXPECT_EQ(info.speedBitsPerSecond, 0u);
    EXPECT_EQ(info.localAddress, "fe80::2");
    EXPECT_EQ(info.remoteAddress, "10.0.0.1");
    EXPECT_EQ(info.speedText(), std::nullopt);

    EXPECT_EQ(LinkInfo::make(std::nullopt, "", "", root), LinkInfo());
}

// Everything from the first percent sign on goes, so fe80::1%%x loses both signs and %en0 leaves
// an empty host.
TEST(LinkInfo, hostCutsAtFirstPercent) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"fe80::1%en0", "fe80::1"}, {"fe80::1%%x", "fe80::1"}, {"10.1.2.3", "10.1.2.3"},
        {"::1", "::1"},             {"%en0", ""},             {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(LinkInfo::host(c.in), c.out) << c.in;
}

// The unit changes at 1'000'000'000 bit/s: 999'000'000 is still shown in Mbit/s. A tenth appears
// in 2.5 but not in 10. Only 0 gives no text; a speed of 1 is a known speed and comes out as 0
// Mbit/s.
TEST(LinkInfo, speedText) {
    struct Case {
        std::uint64_t speed;
        std::optional<std::string> text;
    } cases[] = {
        {0, std::nullopt},
        {10'000'000'000, "10 Gbit/s"},
        {2'500'000'000, "2.5 Gbit/s"},
        {1'000'000'000, "1 Gbit/s"},
        {40'000'000'000, "40 Gbit/s"},
        {999'000'000, "999 Mbit/s"},
        {100'000'000, "100 Mbit/s"},
        {10'000'000, "10 Mbit/s"},
        {1, "0 Mbit/s"},
    };
    for (const auto& c : cases) {
        LinkInfo info;
        info.speedBitsPerSecond = c.speed;
        EXPECT_EQ(info.speedText(), c.text) << c.speed;
    }
}

TEST(LinkInfo, speedTextIgnoresProcessLocale) {
    // The application runs with the user's locale set (Qt does so); German
    // would turn a printf "%.1f" into "2,5".
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string that the pointer leads to.
    std::string saved = old ? old : "C";
    // setlocale returns null and changes nothing when the locale isn't installed, so skipping here
    // leaves nothing to restore.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no German locale here";
    LinkInfo info;
    info.speedBitsPerSecond = 2'500'000'000;
    EXPECT_EQ(info.speedText(), "2.5 Gbit/s");
    // Left German, the locale would reach the tests that run after this one in the same process.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

// The raw value must survive the trip through from. The wording of title is left open because it
// depends on the shared Loc; it must only not be empty.
TEST(LinkKind, rawValuesSymbolsAndWiredness) {
    struct Case {
        LinkKind kind;
        const char* raw;
        const char* symbol;
        bool wired;
    } cases[] = {
        {LinkKind::thunderbolt, "Thunderbolt", "bolt.horizontal.fill", true},
        {LinkKind::ethernet, "Ethernet", "cable.connector.horizontal", true},
        {LinkKind::wifi, "WLAN", "wifi", false},
        {LinkKind::other, "Netzwerk", "network", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.kind.rawValue(), c.raw);
        EXPECT_EQ(LinkKind::from(c.raw), c.kind);
        EXPECT_EQ(c.kind.symbol(), c.symbol);
        EXPECT_EQ(c.kind.isWired(), c.wired);
        EXPECT_FALSE(title(c.kind).empty());
    }
    EXPECT_EQ(LinkKind::from("wlan"), std::nullopt);
    EXPECT_EQ(LinkKind::from("Wi-Fi"), std::nullopt);
    EXPECT_EQ(LinkKind::from(""), std::nullopt);
    // Equal kinds must also hash alike, or the repeated wifi would stay as a second entry.
    std::unordered_set<LinkKind> kinds{LinkKind::wifi, LinkKind::wifi, LinkKind::other};
    EXPECT_EQ(kinds.size(), 2u);
}

TEST(LinkKind, titleIsTheRawValueTranslated) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Localization");
    std::ofstream(dir / "Localization/en.json") << R"({"WLAN": "Wi-Fi", "Netzwerk": "Network"})";
    auto defaults = std::make_shared<Defaults>(dir / "defaults.json");
    Loc::useShared(std::make_shared<Loc>(defaults, dir.path(), [] {
        return std::vector<std::string>{"en-GB"};
    }));
    EXPECT_EQ(title(LinkKind::wifi), "Wi-Fi");
    EXPECT_EQ(title(LinkKind::other), "Network");
    EXPECT_EQ(title(LinkKind::ethernet), "Ethernet");  // no entry: the source text
    // Replacing the shared Loc must show at once, so title may not keep an earlier translation.
    // There is no German file; the raw value is already the German text.
    Loc::useShared(std::make_shared<Loc>(defaults, dir.path(), [] {
        return std::vector<std::string>{"de-DE"};
    }));
    EXPECT_EQ(title(LinkKind::wifi), "WLAN");
    // Drops the shared Loc before the temp folder it was given goes away, so later tests don't
    // meet it.
    Loc::useShared(nullptr);
}

// Leaves out the root argument, so this is where the default folder is put to use.
TEST(LinkInfo, readsTheRealKernelTree) {
    // Every Linux machine has a loopback interface; it is no Ethernet.
    EXPECT_EQ(LinkInfo::kindOf("lo"), LinkKind::other);
    EXPECT_EQ(LinkInfo::baudRate("no-such-if0"), 0u);
}
