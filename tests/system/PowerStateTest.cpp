// Mains power from fixture power supplies, the lid from a logind mock.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/dbus/Bus.h"
#include "support/DbusMock.h"
#include "support/TempDir.h"
#include "system/PowerState.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// One directory below power_supply: the name is the directory's, and each attribute becomes a file
// with the value as its content.
struct Supply {
    std::string name;
    std::map<std::string, std::string> attributes;
};

TEST(PowerState, onACUnlessABatteryCarriesTheLoad) {
    const Supply acOn{"AC", {{"type", "Mains"}, {"online", "1"}}};
    const Supply acOff{"AC", {{"type", "Mains"}, {"online", "0"}}};
    const Supply usbOn{"ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}}};
    const Supply charging{"BAT0", {{"type", "Battery"}, {"status", "Charging"}}};
    const Supply discharging{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}};
    const Supply full{"BAT0", {{"type", "Battery"}, {"status", "Full"}}};
    const Supply mouse{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}};
    struct Case {
        const char* what;
        std::vector<Supply> supplies;
        bool expected;
    };
    // The rows separate the rules. One online source is enough, even beside an offline mains
    // adapter and a discharging battery. With the mains offline, a battery gives false even when
    // its status is Full. A battery with scope Device is ignored, and a supply without any
    // readable attribute does not count against mains power.
    const Case cases[] = {
        {"desktop without supplies", {}, true},
        {"mains online", {acOn, charging}, true},
        {"USB-C power online", {acOff, usbOn, discharging}, true},
        {"discharging battery", {acOff, discharging}, false},
        {"full battery, mains offline", {acOff, full}, false},
        {"battery only, discharging", {discharging}, false},
        {"a mouse's battery is not the computer's", {mouse}, true},
        {"unreadable kinds", {{"x", {}}}, true},
    };
    for (const auto& c : cases) {
        // A new root for each case, so that no supply of an earlier row is still there.
        TempDir root;
        for (const auto& s : c.supplies) {
            const auto dir = root / "sys/class/power_supply" / s.name;
            std::filesystem::create_directories(dir);
            // The values end in a newline, as sysfs writes them, so the reader has to cope with
            // it.
            for (const auto& [name, value] : s.attributes) std::ofstream(dir / name) << value << "\n";
        }
        EXPECT_EQ(PowerState::onAC(root.path()), c.expected) << c.what;
    }
}

TEST(PowerState, readsTheLidFromLogind) {
    PrivateBus bus;
    DbusMock logind{bus, "--system", {"--template", "logind"}, "org.freedesktop.login1"};
    ASSERT_TRUE(logind.running());
    dbus::Testing::useAddress(dbus::BusKind::system, bus.address());
    EXPECT_FALSE(PowerState::lidClosed());  // the mock knows no lid yet
    // The "ssv" signature stands for the interface, the property name and a variant, here a
    // boolean set to true.
    ASSERT_TRUE(logind.control("/org/freedesktop/login1", "AddProperty", "ssv", "org.freedesktop.login1.Manager",
                               "LidClosed", "b", 1));
    EXPECT_TRUE(PowerState::lidClosed());
    // The lid was reported closed just before, so false here also shows that the last answer is
    // not kept once the bus cannot be reached.
    dbus::Testing::useAddress(dbus::BusKind::system, "unix:path=/nonexistent/quorvel-system");
    EXPECT_FALSE(PowerState::lidClosed());
    dbus::Testing::useAddress(dbus::BusKind::system, "");
}

}  // namespace
