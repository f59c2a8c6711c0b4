// Brightness against a fixture sysfs tree, set through a logind mock on a
// private system bus, and written to the file where logind cannot.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "platform/dbus/Bus.h"
#include "support/DbusMock.h"
#include "support/TempDir.h"
#include "system/SystemControl.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// The level and maximum go into their files exactly as given, so a case can hold garbage or leave
// out the final newline; type and connector get a newline added.
struct FakeDevice {
    std::string name;
    std::string type;
    std::string max;
    std::optional<std::string> brightness;  // nullopt: a file that cannot be read
    std::string connector = "";             // the display connector's status, when it has one
};

// Lays out the devices under a temporary root and points SystemControl at it for the object's
// lifetime. The root is one shared setting, so two trees must not be alive at once.
class SysfsTree {
public:
    explicit SysfsTree(const std::vector<FakeDevice>& devices) {
        std::filesystem::create_directories(dir / "sys/class/backlight");
        for (const auto& d : devices) {
            const auto path = dir / "sys/class/backlight" / d.name;
            std::filesystem::create_directories(path);
            std::ofstream(path / "type") << d.type << "\n";
            std::ofstream(path / "max_brightness") << d.max;
            if (!d.connector.empty()) {
                std::filesystem::create_directories(path / "device");
                std::ofstream(path / "device/status") << d.connector << "\n";
            }
            // A directory in the file's place fails to read even for root, which removing the read
            // permission would not achieve.
            if (d.brightness)
                std::ofstream(path / "brightness") << *d.brightness;
            else
                std::filesystem::create_directories(path / "brightness");
        }
        SystemControl::Testing::useRoot(dir.path());
    }
    // The body runs before `dir` is destroyed, so SystemControl has left the tree by the time it
    // is deleted.
    ~SysfsTree() { SystemControl::Testing::useRoot("/"); }

    // Returns the raw bytes. The fixture writes levels without a newline and SystemControl's own
    // write ends in one, so the text also tells who wrote last.
    std::string brightnessFile(const std::string& device) const {
        std::ifstream in(dir / "sys/class/backlight" / device / "brightness");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    TempDir dir;
};

// The two shared devices give different fractions: firmware 3/12 = 0.25 and raw 900/1200 = 0.75. A
// case that spoils the firmware device and expects 0.75 therefore proves that reading moved on to
// the raw one instead of giving up.
TEST(Brightness, readsThePreferredDeviceThatAnswers) {
    const FakeDevice firmware{"acpi_video0", "firmware", "12\n", "3\n"};
    const FakeDevice raw{"intel_backlight", "raw", "1200\n", "900\n"};
    struct Case {
        const char* what;
        std::vector<FakeDevice> devices;
        float expected;
    };
    // The better device is mostly listed second, so creation order cannot explain the result. a_bl
    // gives 4/10 = 0.4 and wins by name; nvidia_0 gives 6/10 = 0.6 and wins by its connected panel
    // although amdgpu_bl0 sorts first. A level of 250 out of 100 is held to 1, and 0.5 is the
    // answer when no device gives a usable one.
    const Case cases[] = {
        {"firmware before raw", {raw, firmware}, 0.25f},
        {"platform before raw", {raw, {"vendor", "platform", "10", "1"}}, 0.1f},
        {"same kind: by name", {{"b_bl", "raw", "10", "2"}, {"a_bl", "raw", "10", "4"}}, 0.4f},
        {"two chips: the connected panel's",
         {{"amdgpu_bl0", "raw", "10", "2", "disconnected"}, {"nvidia_0", "raw", "10", "6", "connected"}}, 0.6f},
        {"garbage level", {raw, {"acpi_video0", "firmware", "12", "hell"}}, 0.75f},
        {"number with trailing garbage", {raw, {"acpi_video0", "firmware", "12", "3x"}}, 0.75f},
        {"negative level", {raw, {"acpi_video0", "firmware", "12", "-3"}}, 0.75f},
        {"unreadable level", {raw, {"acpi_video0", "firmware", "12", std::nullopt}}, 0.75f},
        {"maximum of zero", {raw, {"acpi_video0", "firmware", "0", "0"}}, 0.75f},
        {"garbage maximum", {raw, {"acpi_video0", "firmware", "\x01\x02", "3"}}, 0.75f},
        {"level above its maximum", {{"intel_backlight", "raw", "100", "250"}}, 1.0f},
        {"nothing answers", {{"a", "raw", "x", "1"}, {"b", "raw", "10", "?"}}, 0.5f},
        {"no backlight at all", {}, 0.5f},
    };
    for (const auto& c : cases) {
        // Built anew in each round, so no device from an earlier case is left in the folder.
        SysfsTree tree(c.devices);
        EXPECT_FLOAT_EQ(SystemControl::brightness(), c.expected) << c.what;
    }
}

// A tree without devices still has the backlight folder; here the folder itself is missing, and
// the answer must be the same.
TEST(Brightness, readsHalfWithoutABacklightFolder) {
    TempDir empty;
    SystemControl::Testing::useRoot(empty.path());
    EXPECT_FLOAT_EQ(SystemControl::brightness(), 0.5f);
    SystemControl::Testing::useRoot("/");
}

// Puts a mock logind with one session for the current user on a private bus and directs system bus
// connections there. Each test adds its own SetBrightness to that session, which decides whether
// the call succeeds.
class BrightnessThroughLogind : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.running());
        ASSERT_TRUE(logind.running());
        sessionPath = "/org/freedesktop/login1/session/auto";
        // The session id "auto" is also the last part of sessionPath. The signature asks for an
        // unsigned 32-bit user id, hence the cast.
        ASSERT_TRUE(logind.control("/org/freedesktop/login1", "AddSession", "ssusb", "auto", "seat0",
                                   static_cast<std::uint32_t>(::getuid()), "user", 1));
        dbus::Testing::useAddress(dbus::BusKind::system, bus.address());
    }
    void TearDown() override { dbus::Testing::useAddress(dbus::BusKind::system, ""); }

    // Must stay declared before `logind`, which is constructed on this bus and has to be destroyed
    // before it.
    PrivateBus bus;
    DbusMock logind{bus, "--system", {"--template", "logind"}, "org.freedesktop.login1"};
    std::string sessionPath;
};

TEST_F(BrightnessThroughLogind, setsTheCallersSessionWithClampedLevels) {
    ASSERT_TRUE(logind.addMethod(sessionPath, "org.freedesktop.login1.Session", "SetBrightness", "ssu", "", ""));
    // The firmware device is preferred, so its maximum of 1200 sets the scale: 0.25 becomes 300.
    // Using the other device would show up as a value scaled to 96000.
    SysfsTree tree({{"acpi_video0", "firmware", "1200", "600"}, {"intel_backlight", "raw", "96000", "1"}});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        std::optional<std::string> raw;  // nullopt: refused, nothing sent
    };
    // Finite values outside 0 to 1 are clamped, so 1.7 sends 1200 and -0.2 sends 0. Infinities are
    // not clamped to an end but refused like NaN.
    const Case cases[] = {{0.25f, "300"}, {1.7f, "1200"}, {-0.2f, "0"}, {1.0f, "1200"},
                          {nan, std::nullopt}, {inf, std::nullopt}, {-inf, std::nullopt}};
    // The mock's call list grows over the whole test, so this counts the calls expected so far. A
    // refused value must leave the count unchanged.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SystemControl::setBrightness(c.value);
        const auto calls = logind.calls(sessionPath, "SetBrightness");
        if (!c.raw) {
            EXPECT_EQ(calls.size(), sent) << c.value;
            continue;
        }
        // Stops the test on a missing call, since back() below needs a list that is not empty.
        ASSERT_EQ(calls.size(), ++sent) << c.value;
        EXPECT_EQ(calls.back(), (std::vector<std::string>{"backlight", "acpi_video0", *c.raw})) << c.value;
    }
    // logind did the writing; the file is left to it.
    EXPECT_EQ(tree.brightnessFile("acpi_video0"), "600");
}

TEST_F(BrightnessThroughLogind, writesTheFileWhenLogindRefuses) {
    // The last argument is the body the mock runs: the call does reach logind and comes back as a
    // D-Bus error, which is what leads to the file being written.
    ASSERT_TRUE(logind.addMethod(sessionPath, "org.freedesktop.login1.Session", "SetBrightness", "ssu", "",
                                 "raise dbus.exceptions.DBusException('not in control', "
                                 "name='org.freedesktop.login1.NotInControl')"));
    SysfsTree tree({{"intel_backlight", "raw", "1000", "10"}});
    SystemControl::setBrightness(0.4f);
    EXPECT_EQ(tree.brightnessFile("intel_backlight"), "400\n");
    // NaN must be stopped before the fallback as well, so the file keeps 400 from the write
    // before.
    SystemControl::setBrightness(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(tree.brightnessFile("intel_backlight"), "400\n");
}

TEST(Brightness, writesTheFileWithoutABus) {
    dbus::Testing::useAddress(dbus::BusKind::system, "unix:path=/nonexistent/quorvel-bus");
    // Writing needs only the maximum, so an unreadable current level does not prevent it. 1.7 is
    // clamped to 1 and stored as 1000, after which the level reads back as 1000/1000.
    SysfsTree tree({{"intel_backlight", "raw", "1000", "garbage"}});
    SystemControl::setBrightness(1.7f);
    EXPECT_EQ(tree.brightnessFile("intel_backlight"), "1000\n");
    EXPECT_FLOAT_EQ(SystemControl::brightness(), 1.0f);
    dbus::Testing::useAddress(dbus::BusKind::system, "");
}

}  // namespace
