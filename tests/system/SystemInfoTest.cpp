#include "system/SystemInfo.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/vaapi/VaapiProbe.h"
#include "platform/x11/Displays.h"
#include "settings/Defaults.h"
#include "support/TempDir.h"
#include "support/Xvfb.h"

using namespace quorvel;
using quorvel::testing::TempDir;

namespace {

DisplayOutput output(std::uint32_t id, std::string connector, std::vector<DisplayMode> modes,
                     int preferred = 0, bool primary = false) {
    DisplayOutput d;
    d.id = id;
    d.connector = std::move(connector);
    d.modes = std::move(modes);
    d.preferredModes = preferred;
    d.primary = primary;
    d.width = d.modes.empty() ? 1280 : d.modes.back().width;
    d.height = d.modes.empty() ? 800 : d.modes.back().height;
    return d;
}

class SystemInfoTest : public ::testing::Test {
protected:
    void SetUp() override { install(); }
    void TearDown() override { SystemInfo::useSources({}); }

    void write(const std::string& path, const std::string& text) {
        auto p = root.path() / path;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    void install() {
        SystemSources s;
        s.root = root.path();
        s.displays = [this] { return displays; };
        s.hevcInHardware = [this] { return hevc; };
        s.hostName = [] { return std::string("werkbank"); };
        s.defaults = defaults;
        SystemInfo::useSources(s);
    }

    TempDir root;
    std::shared_ptr<Defaults> defaults = std::make_shared<Defaults>(root / "defaults.json");
    std::vector<DisplayOutput> displays;
    bool hevc = false;
};

}  // namespace

TEST_F(SystemInfoTest, computerNamePrefersThePrettyHostName) {
    EXPECT_EQ(SystemInfo::computerName(), "werkbank");
    write("etc/machine-info", "CHASSIS=desktop\nPRETTY_HOSTNAME=\"Annas \\\"alter\\\" iMac\"\n");
    EXPECT_EQ(SystemInfo::computerName(), "Annas \"alter\" iMac");
}

TEST_F(SystemInfoTest, modelAndMarketingNameFollowTheFirmware) {
    struct Case {
        std::string productName, vendor, deviceTree, model, marketing;
    };
    const Case cases[] = {
        {"iMac19,2\n", "Apple Inc.", "", "iMac19,2", "iMac (Retina 4K, 21.5-inch, 2019)"},
        {"MacBookPro11,1", "Apple Inc.", "", "MacBookPro11,1", "MacBook"},
        {"Macmini7,1", "Apple Inc.", "", "Macmini7,1", "Mac mini"},
        {"Latitude 7490", "Dell Inc.", "", "Latitude 7490", "Dell Inc. Latitude 7490"},
        {"Dell Latitude", "Dell", "", "Dell Latitude", "Dell Latitude"},
        {"To Be Filled By O.E.M.", "", "Raspberry Pi 4 Model B Rev 1.4\0", "Raspberry Pi 4 Model B Rev 1.4",
         "Raspberry Pi 4 Model B Rev 1.4"},
        // Nothing known: the "Mac" fallback, which the kind rules read as a MacBook.
        {"", "", "", "Mac", "MacBook"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root.path() / "sys");
        std::filesystem::remove_all(root.path() / "proc");
        if (!c.productName.empty()) write("sys/class/dmi/id/product_name", c.productName);
        if (!c.vendor.empty()) write("sys/class/dmi/id/sys_vendor", c.vendor + "\n");
        if (!c.deviceTree.empty()) write("proc/device-tree/model", c.deviceTree);
        EXPECT_EQ(SystemInfo::hwModel(), c.model) << c.productName;
        EXPECT_EQ(SystemInfo::marketingName(), c.marketing) << c.productName;
    }
}

TEST(SystemInfoRules, versionTextAndFallbacks) {
    EXPECT_EQ(SystemInfo::versionText("1.4", "27"), "1.4 (27)");
    EXPECT_EQ(SystemInfo::versionText("1.4", ""), "1.4");
    EXPECT_EQ(SystemInfo::versionText("", ""), "0.1");
    EXPECT_FALSE(SystemInfo::appVersion().empty());
}

TEST(SystemInfoRules, builtInPanelIsPrimaryElseTheRandrPrimaryElseTheFirst) {
    auto ext = output(1, "HDMI-1", {{1920, 1080}}, 1);
    auto panel = output(2, "eDP-1", {{2560, 1600}}, 1);
    auto second = output(3, "DP-2", {{1920, 1080}}, 1, /*primary=*/true);
    EXPECT_EQ(SystemInfo::primaryOf({ext, panel, second})->id, 2u);
    EXPECT_EQ(SystemInfo::primaryOf({ext, second})->id, 3u);
    EXPECT_EQ(SystemInfo::primaryOf({ext})->id, 1u);
    EXPECT_FALSE(SystemInfo::primaryOf({}));
    EXPECT_TRUE(output(4, "LVDS1", {}).builtIn());
    EXPECT_TRUE(output(5, "DSI-1", {}).builtIn());
    EXPECT_FALSE(output(6, "DP-1", {}).builtIn());
}

TEST(SystemInfoRules, nativePixelsPicksTheLargestPreferredModeEarliestFirst) {
    using P = std::pair<int, int>;
    // A 5K panel: the preferred mode among many scaled ones.
    EXPECT_EQ(SystemInfo::nativePixelsOf(output(1, "eDP-1", {{5120, 2880}, {2560, 1440}, {3200, 1800}}, 1)),
              P(5120, 2880));
    // Two preferred modes of equal area: the earlier one.
    EXPECT_EQ(SystemInfo::nativePixelsOf(output(1, "eDP-1", {{1600, 900}, {1440, 1000}, {3840, 2160}}, 2)),
              P(1600, 900));
    // No preferred mode: the largest of all, earliest on ties.
    EXPECT_EQ(SystemInfo::nativePixelsOf(output(1, "VGA-1", {{1024, 768}, {1280, 1024}, {1310, 1000}}, 0)),
              P(1280, 1024));
    // No modes at all: the current size.
    EXPECT_EQ(SystemInfo::nativePixelsOf(output(1, "VGA-1", {}, 0)), P(1280, 800));
}

TEST_F(SystemInfoTest, deviceInfoDescribesThisComputer) {
    write("sys/class/dmi/id/product_name", "iMac19,1");
    auto panel = output(7, "eDP-1", {{5120, 2880}, {2560, 1440}}, 1);
    panel.widthMM = 0;  // a panel that does not report its size
    panel.heightMM = 0;
    displays = {output(3, "HDMI-1", {{1920, 1080}}, 1), panel};
    hevc = true;

    DeviceInfo info = SystemInfo::deviceInfo("ABC");
    EXPECT_EQ(info.id, "ABC");
    EXPECT_EQ(info.name, "werkbank");
    EXPECT_EQ(info.model, "iMac19,1");
    EXPECT_EQ(info.modelName, "iMac (Retina 5K, 27-inch, 2019)");
    EXPECT_EQ(info.panelWidth, 5120);
    EXPECT_EQ(info.panelHeight, 2880);
    EXPECT_EQ(info.panelWidthMM, 597);
    EXPECT_EQ(info.panelHeightMM, 336);
    EXPECT_EQ(info.appVersion, SystemInfo::appVersion());
    EXPECT_EQ(info.decoders, (std::vector<std::string>{"hevc", "h264"}));
    EXPECT_EQ(info.receiverOnly, true);

    displays[1].widthMM = 600;
    displays[1].heightMM = 340;
    hevc = false;
    info = SystemInfo::deviceInfo("ABC");
    EXPECT_EQ(info.panelWidthMM, 600);
    EXPECT_EQ(info.panelHeightMM, 340);
    EXPECT_EQ(info.decoders, (std::vector<std::string>{"h264"}));

    // No display to ask at all.
    displays.clear();
    info = SystemInfo::deviceInfo("ABC");
    EXPECT_EQ(std::make_pair(info.panelWidth, info.panelHeight), std::make_pair(std::int64_t(1920), std::int64_t(1080)));
    EXPECT_EQ(info.panelWidthMM, 597);
}

TEST_F(SystemInfoTest, installIdIsCreatedOnceAndKept) {
    std::string first = SystemInfo::installID();
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(SystemInfo::installID(), first);
    // After a restart: a new store object on the same file.
    defaults = std::make_shared<Defaults>(root / "defaults.json");
    install();
    EXPECT_EQ(SystemInfo::installID(), first);
}

TEST(X11DisplaysTest, listsTheXvfbScreen) {
    quorvel::testing::Xvfb x("1600x900x24");
    ASSERT_TRUE(x.running()) << "Xvfb could not be started";
    auto list = X11Displays::list(x.name().c_str());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].width, 1600);
    EXPECT_EQ(list[0].height, 900);
    EXPECT_FALSE(list[0].modes.empty());
    EXPECT_NE(list[0].id, 0u);
    EXPECT_TRUE(X11Displays::list(":4242").empty());
}

TEST(VaapiProbeTest, answersWithoutAGpu) {
    // This only has to answer (false on a machine without a VAAPI driver) and not crash.
    (void)VaapiProbe::decodesHevc();
    auto decoders = SystemInfo::hardwareDecoders();
    ASSERT_FALSE(decoders.empty());
    EXPECT_EQ(decoders.back(), "h264");
}
