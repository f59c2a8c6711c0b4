/*
 * Checks how the computer's name, model, panel and decoders are worked out from firmware files, X
 * outputs and the kernel's display connectors. The fixture replaces the real sources with a
 * temporary root directory and adjustable values, so a test writes files or changes a field and
 * then asks SystemInfo. The rule tests pass hand-built outputs and connectors straight to the
 * selection and merging functions. Later tests build EDID blocks byte by byte, read them back
 * through a fake sysfs tree, and follow the results up to the finished device description. Some
 * tests start a virtual X server, and the sources must be withdrawn after each fixture test
 * because they refer to the fixture.
 */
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

// The first `preferred` entries of modes count as the preferred ones. The current size is taken
// from the last mode, so with {5120x2880, 2560x1440} it is 2560x1440, and an expected 5120 can
// only come from the mode list. Without modes it is 1280x800.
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
    // The installed lambdas capture this, so they must be gone before the fixture is destroyed.
    void TearDown() override { SystemInfo::useSources({}); }

    // Creates the missing directories and replaces an existing file. Binary mode keeps every byte
    // as given, which the EDID blocks need.
    void write(const std::string& path, const std::string& text) {
        auto p = root.path() / path;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // The displays and hevc lambdas read the fixture's fields at each call, so a test can change
    // those without installing again. The defaults pointer is handed over as it is now, so
    // replacing it needs another install().
    void install() {
        SystemSources s;
        s.root = root.path();
        s.displays = [this] { return displays; };
        s.hevcInHardware = [this] { return hevc; };
        s.hostName = [] { return std::string("werkbank"); };
        s.defaults = defaults;
        SystemInfo::useSources(s);
    }

    // Must stay above defaults, whose initializer already builds a path from it.
    TempDir root;
    std::shared_ptr<Defaults> defaults = std::make_shared<Defaults>(root / "defaults.json");
    std::vector<DisplayOutput> displays;
    bool hevc = false;
};

}  // namespace

TEST_F(SystemInfoTest, computerNamePrefersThePrettyHostName) {
    EXPECT_EQ(SystemInfo::computerName(), "werkbank");
    // The name is not on the first line, is quoted and contains escaped quotes. The reader has to
    // skip the other key, strip the outer quotes and turn \" into ".
    write("etc/machine-info", "CHASSIS=desktop\nPRETTY_HOSTNAME=\"Annas \\\"alter\\\" iMac\"\n");
    EXPECT_EQ(SystemInfo::computerName(), "Annas \"alter\" iMac");
}

TEST_F(SystemInfoTest, modelAndMarketingNameFollowTheFirmware) {
    struct Case {
        std::string productName, vendor, deviceTree, model, marketing;
    };
    // A listed model gets its full marketing name, others only the family, as MacBookPro11,1
    // becomes "MacBook". Other vendors are put in front of the product name unless it already
    // starts with them, so "Dell Latitude" does not become "Dell Dell Latitude". A placeholder
    // product name counts as missing, which lets the device tree answer.
    const Case cases[] = {
        {"iMac19,2\n", "Apple Inc.", "", "iMac19,2", "iMac (Retina 4K, 21.5-inch, 2019)"},
        {"MacBookPro11,1", "Apple Inc.", "", "MacBookPro11,1", "MacBook"},
        {"Macmini7,1", "Apple Inc.", "", "Macmini7,1", "Mac mini"},
        {"Latitude 7490", "Dell Inc.", "", "Latitude 7490", "Dell Inc. Latitude 7490"},
        {"Dell Latitude", "Dell", "", "Dell Latitude", "Dell Latitude"},
        {"To Be Filled By O.E.M.", "", "Raspberry Pi 4 Model B Rev 1.4\0", "Raspberry Pi 4 Model B Rev 1.4",
         "Raspberry Pi 4 Model B Rev 1.4"},
        // Nothing known: the model stays the "Mac" fallback, but the name a
        // person reads does not claim a MacBook.
        {"", "", "", "Mac", "Computer"},
        {"To Be Filled By O.E.M.", "", "", "Mac", "Computer"},
    };
    for (const auto& c : cases) {
        // A row writes only its non-empty fields, so files left from the row before would
        // otherwise answer for the missing ones.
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
    // The panel is second in the list and not marked primary while DP-2 is, so only its connector
    // name can make it win.
    EXPECT_EQ(SystemInfo::primaryOf({ext, panel, second})->id, 2u);
    EXPECT_EQ(SystemInfo::primaryOf({ext, second})->id, 3u);
    EXPECT_EQ(SystemInfo::primaryOf({ext})->id, 1u);
    EXPECT_FALSE(SystemInfo::primaryOf({}));
    EXPECT_TRUE(output(4, "LVDS1", {}).builtIn());
    EXPECT_TRUE(output(5, "DSI-1", {}).builtIn());
    EXPECT_FALSE(output(6, "DP-1", {}).builtIn());
}

// Area decides, and only among the preferred modes if there are any. 1600x900 and 1440x1000 both
// have 1,440,000 pixels, so the earlier wins, and 3840x2160 is passed over because only the first
// two are preferred. Without preferred modes, 1280x1024 has 1,310,720 pixels and beats the wider
// 1310x1000 with 1,310,000.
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
    // The panel is placed second, so its figures appear only if the built-in display is preferred
    // to the first one.
    displays = {output(3, "HDMI-1", {{1920, 1080}}, 1), panel};
    hevc = true;

    DeviceInfo info = SystemInfo::deviceInfo("ABC");
    EXPECT_EQ(info.id, "ABC");
    EXPECT_EQ(info.name, "werkbank");
    EXPECT_EQ(info.model, "iMac19,1");
    EXPECT_EQ(info.modelName, "iMac (Retina 5K, 27-inch, 2019)");
    EXPECT_EQ(info.panelWidth, 5120);
    EXPECT_EQ(info.panelHeight, 2880);
    // A reported size of zero is replaced by 597 x 336 mm. The next step gives the panel a real
    // size, which must then be used unchanged.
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
    // This root has no DRM directory either, so neither X nor the kernel knows a display and the
    // fallback of 1920x1080 applies.
    info = SystemInfo::deviceInfo("ABC");
    EXPECT_EQ(std::make_pair(info.panelWidth, info.panelHeight), std::make_pair(std::int64_t(1920), std::int64_t(1080)));
    EXPECT_EQ(info.panelWidthMM, 597);
}

TEST_F(SystemInfoTest, installIdIsCreatedOnceAndKept) {
    std::string first = SystemInfo::installID();
    // 36 characters is the length of a UUID in text form: 32 hex digits and four hyphens.
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(SystemInfo::installID(), first);
    // After a restart: a new store object on the same file.
    defaults = std::make_shared<Defaults>(root / "defaults.json");
    // Without this the sources would go on using the first store, and the test would not show that
    // the ID is read back from the file.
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
    // A display that cannot be opened gives an empty list, which callers can treat like having no
    // outputs.
    EXPECT_TRUE(X11Displays::list(":4242").empty());
}

TEST(VaapiProbeTest, answersWithoutAGpu) {
    // This only has to answer (false on a machine without a VAAPI driver) and not crash.
    (void)VaapiProbe::decodesHevc();
    auto decoders = SystemInfo::hardwareDecoders();
    ASSERT_FALSE(decoders.empty());
    EXPECT_EQ(decoders.back(), "h264");
}

// ---- The panels' own facts from the kernel's connectors ---------------------

namespace {

// A 128-byte EDID base block with one detailed timing (unless the size is
// 0 × 0), the coarse size in centimetres, and a correct checksum.
std::string edid(DisplayMode native, int widthMM, int heightMM, int widthCM, int heightCM) {
    std::string e(128, '\0');
    const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), e.begin());
    e[21] = char(widthCM);
    e[22] = char(heightCM);
    // With a width of 0 the descriptor stays all zero. It then has no pixel clock and is not a
    // timing, so only the centimetres can supply a size.
    if (native.width > 0) {
        e[54] = 0x56;  // a pixel clock: this descriptor is a timing
        e[55] = 0x5E;
        // Each dimension is split into its low eight bits and, in the upper half of another byte,
        // its high four bits. 2560 is 0xA00 and gives 0x00 and 0xA0; 1600 is 0x640 and gives 0x40
        // and 0x60. Values above 4095 do not fit.
        e[56] = char(native.width & 0xFF);
        e[58] = char((native.width >> 8) << 4);
        e[59] = char(native.height & 0xFF);
        e[61] = char((native.height >> 8) << 4);
        e[66] = char(widthMM & 0xFF);
        e[67] = char(heightMM & 0xFF);
        // Both sizes share this byte for their high bits, width in the upper half and height in
        // the lower. 597 x 336 mm is 0x255 x 0x150, so the low bytes are 0x55 and 0x50 and this
        // one is 0x21.
        e[68] = char(((widthMM >> 8) << 4) | (heightMM >> 8));
    }
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i) sum += static_cast<unsigned char>(e[i]);
    // The last byte brings the sum of all 128 to a multiple of 256. The outer remainder matters
    // when the sum already is one: 256 - 0 would not fit in a byte and has to become 0.
    e[127] = char((256 - sum % 256) % 256);
    return e;
}

// The view points into the string's own bytes and is used only during this call.
std::optional<EdidFacts> parse(const std::string& e) {
    return DrmConnectors::parseEdid({reinterpret_cast<const std::uint8_t*>(e.data()), e.size()});
}

// Makes an attached connector, switched on unless told otherwise. A test for an unplugged one
// clears connected afterwards, and a size of 0 stands for unknown.
DrmConnector connector(std::string name, std::vector<DisplayMode> modes, int widthMM = 0, int heightMM = 0,
                       bool enabled = true) {
    DrmConnector c;
    c.name = std::move(name);
    c.connected = true;
    c.enabled = enabled;
    c.modes = std::move(modes);
    c.widthMM = widthMM;
    c.heightMM = heightMM;
    return c;
}

// The two sizes disagree on purpose: 286 x 179 mm in the timing against 29 x 18 cm, so a result of
// 290 would reveal that the coarse one was used.
const std::string laptopEdid = edid({2560, 1600}, 286, 179, 29, 18);

}  // namespace

// The millimetres of the timing come first; if they are zero, the centimetres are multiplied by
// ten, so 60 x 34 becomes 600 x 340. A block without any size is still valid and yields zeros. One
// that is a byte short, has a changed header or fails its checksum yields nothing.
TEST(EdidTest, panelSizeFromTheFirstTimingElseTheCentimetres) {
    struct Case {
        std::string bytes;
        std::optional<std::tuple<int, int, int, int>> facts;  // native w, h, mm w, h
    } cases[] = {
        {laptopEdid, std::tuple{2560, 1600, 286, 179}},
        {edid({3840, 2160}, 0, 0, 60, 34), std::tuple{3840, 2160, 600, 340}},
        {edid({0, 0}, 0, 0, 0, 0), std::tuple{0, 0, 0, 0}},  // a projector: no size
        {laptopEdid.substr(0, 127), std::nullopt},
        {"\x01" + laptopEdid.substr(1), std::nullopt},
        {[] {
             std::string e = laptopEdid;
             // The low byte of 286 is 0x1E, so this raises the sum by two and leaves the checksum
             // byte wrong.
             e[66] = 0x20;  // checksum no longer holds
             return e;
         }(),
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto f = parse(c.bytes);
        // Stops the test on a mismatch, so the expected facts below are only dereferenced when
        // they exist.
        ASSERT_EQ(f.has_value(), c.facts.has_value());
        if (f) EXPECT_EQ(std::tuple(f->native.width, f->native.height, f->widthMM, f->heightMM), *c.facts);
    }
}

TEST_F(SystemInfoTest, connectorsAreReadFromSysfs) {
    write("sys/class/drm/card0-eDP-1/status", "connected\n");
    write("sys/class/drm/card0-eDP-1/enabled", "enabled\n");
    // The interlace suffix is dropped, giving 1280x800, and a line that is not a size is skipped
    // without losing the others.
    write("sys/class/drm/card0-eDP-1/modes", "2560x1600\n1920x1200\n1280x800i\nnonsense\n");
    write("sys/class/drm/card0-eDP-1/edid", laptopEdid);
    write("sys/class/drm/card0-eDP-1/connector_id", "77\n");
    write("sys/class/drm/card0-HDMI-A-1/status", "disconnected\n");
    write("sys/class/drm/card0-HDMI-A-1/edid", "");
    write("sys/class/drm/card1-DP-1/status", "connected\n");
    write("sys/class/drm/card1-DP-1/enabled", "disabled\n");
    write("sys/class/drm/card1-DP-1/edid", edid({3840, 2160}, 597, 336, 60, 34));
    // Entries without a connector name, such as the card itself, the render node and the version
    // file, must not be listed. That leaves three.
    write("sys/class/drm/card0/dev", "226:0\n");
    write("sys/class/drm/renderD128/dev", "226:128\n");
    write("sys/class/drm/version", "drm 1.1.0 20060810\n");

    auto list = DrmConnectors::list(root.path() / "sys/class/drm");
    ASSERT_EQ(list.size(), 3u);
    // Card by card, then by name.
    EXPECT_EQ(list[0].name, "HDMI-A-1");
    // Within a card the names sort by character code, so the capital H comes before the small e.
    // DP-1 would precede both but belongs to card1.
    EXPECT_EQ(list[1].name, "eDP-1");
    EXPECT_EQ(list[2].name, "DP-1");
    const DrmConnector &hdmi = list[0], &panel = list[1], &dp = list[2];
    EXPECT_EQ(panel.id, 77u);
    EXPECT_TRUE(panel.connected && panel.enabled && panel.builtIn());
    EXPECT_EQ(panel.modes, (std::vector<DisplayMode>{{2560, 1600}, {1920, 1200}, {1280, 800}}));
    EXPECT_EQ(std::pair(panel.widthMM, panel.heightMM), std::pair(286, 179));
    EXPECT_FALSE(hdmi.connected);
    EXPECT_EQ(hdmi.widthMM, 0);
    // No mode list: the EDID's own timing stands in.
    EXPECT_FALSE(dp.enabled);
    EXPECT_EQ(dp.modes, (std::vector<DisplayMode>{{3840, 2160}}));

    // A missing directory is not an error; it gives an empty list.
    EXPECT_TRUE(DrmConnectors::list(root.path() / "nowhere").empty());
}

TEST(SystemInfoRules, xOutputsTakeTheFactsOfTheConnectorThatDrivesThem) {
    auto x = [](std::uint32_t id, std::string name, bool primary = false) {
        auto d = output(id, std::move(name), {{1280, 800}}, 1, primary);  // logical, scaled figures
        d.widthMM = 0;
        return d;
    };
    auto panel = connector("eDP-1", {{2560, 1600}, {1920, 1200}}, 286, 179);
    auto monitor = connector("HDMI-A-1", {{3840, 2160}}, 597, 336);
    // The first two rows list the outputs in the opposite order to the connectors, so only
    // matching by name gives the right widths, and HDMI1 has to find HDMI-A-1. A name that matches
    // nothing is paired only when there is a single output and a single connector. With two of
    // each it would be a guess, so both outputs keep their own 1280.
    struct Case {
        const char* what;
        std::vector<DisplayOutput> outputs;
        std::vector<DrmConnector> connectors;
        std::vector<std::string> connectorsAfter;  // per output
        std::vector<int> widthsAfter;              // native width per output
    } cases[] = {
        {"same names", {x(5, "HDMI-A-1", true), x(6, "eDP-1")}, {panel, monitor}, {"HDMI-A-1", "eDP-1"}, {3840, 2560}},
        {"driver without dashes", {x(5, "HDMI1"), x(6, "eDP1")}, {panel, monitor}, {"HDMI-A-1", "eDP-1"}, {3840, 2560}},
        {"XWayland, one panel", {x(9, "XWAYLAND0")}, {panel}, {"eDP-1"}, {2560}},
        {"names that say nothing", {x(9, "XWAYLAND0"), x(10, "XWAYLAND1")}, {panel, monitor},
         {"XWAYLAND0", "XWAYLAND1"}, {1280, 1280}},
        {"no kernel facts", {x(5, "eDP-1")}, {}, {"eDP-1"}, {1280}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto all = SystemInfo::combine(c.outputs, c.connectors);
        ASSERT_EQ(all.size(), c.outputs.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(all[i].id, c.outputs[i].id);  // X's ids and layout stay
            EXPECT_EQ(all[i].connector, c.connectorsAfter[i]);
            EXPECT_EQ(SystemInfo::nativePixelsOf(all[i]).first, c.widthsAfter[i]);
        }
    }
    // The panel is found as the built-in one even when X gives its output another name.
    auto all = SystemInfo::combine({x(9, "XWAYLAND0")}, {panel});
    // Works because combine() also puts the connector's name on the output, and that name decides
    // whether it is built in.
    EXPECT_TRUE(SystemInfo::primaryOf(all)->builtIn());
    EXPECT_EQ(std::pair(all[0].widthMM, all[0].heightMM), std::pair(286, 179));
}

TEST(SystemInfoRules, withoutXTheConnectorsShowingAPictureAreTheDisplays) {
    auto panel = connector("eDP-1", {{2560, 1600}}, 286, 179);
    panel.id = 77;
    auto monitor = connector("DP-1", {{3840, 2160}}, 597, 336);
    auto off = connector("HDMI-A-1", {{1920, 1080}}, 0, 0, /*enabled=*/false);
    auto gone = connector("DP-2", {{1920, 1080}});
    // Still marked as enabled, so only the missing connection can keep it out.
    gone.connected = false;

    auto all = SystemInfo::combine({}, {monitor, off, panel, gone});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].connector, "DP-1");
    // The helper gave this connector no ID, so combine() has to come up with one that cannot be
    // mistaken for "no display".
    EXPECT_NE(all[0].id, SystemInfo::noDisplay);
    auto primary = SystemInfo::primaryOf(all);
    EXPECT_EQ(primary->id, 77u);
    EXPECT_EQ(SystemInfo::nativePixelsOf(*primary), std::pair(2560, 1600));

    // Before a display server has turned anything on: every attached one.
    off.enabled = panel.enabled = monitor.enabled = false;
    // With none enabled, the enabled flag no longer filters and all three attached connectors
    // count. An unplugged one stays out even then, as the next line shows.
    EXPECT_EQ(SystemInfo::combine({}, {monitor, off, panel}).size(), 3u);
    EXPECT_TRUE(SystemInfo::combine({}, {gone}).empty());
}

TEST_F(SystemInfoTest, deviceInfoWithoutXDescribesThePanelFromTheKernel) {
    write("sys/class/drm/card0-eDP-1/status", "connected\n");
    write("sys/class/drm/card0-eDP-1/enabled", "enabled\n");
    write("sys/class/drm/card0-eDP-1/modes", "2560x1600\n1920x1200\n");
    write("sys/class/drm/card0-eDP-1/edid", laptopEdid);
    displays.clear();

    DeviceInfo info = SystemInfo::deviceInfo("ABC");
    EXPECT_EQ(std::pair(info.panelWidth, info.panelHeight), std::pair(std::int64_t(2560), std::int64_t(1600)));
    // The millimetres come from the EDID's timing; its centimetres would have given 290 x 180.
    EXPECT_EQ(std::pair(info.panelWidthMM, info.panelHeightMM), std::pair(286.0, 179.0));
}

TEST_F(SystemInfoTest, underXvfbTheIdsAreXsAndThePanelFactsTheKernels) {
    quorvel::testing::Xvfb x("1600x900x24");
    ASSERT_TRUE(x.running()) << "Xvfb could not be started";
    SystemSources s;
    s.root = root.path();
    // The name is copied into the lambda because the sources stay installed until TearDown, which
    // runs after x has been destroyed.
    s.displays = [name = x.name()] { return X11Displays::list(name.c_str()); };
    s.hevcInHardware = [] { return false; };
    s.hostName = [] { return std::string("werkbank"); };
    s.defaults = defaults;
    SystemInfo::useSources(s);
    auto outputs = X11Displays::list(x.name().c_str());
    ASSERT_EQ(outputs.size(), 1u);

    // Nothing from the kernel: X's own figures.
    EXPECT_EQ(SystemInfo::primaryDisplayID(), outputs[0].id);
    EXPECT_EQ(SystemInfo::nativePixels(outputs[0].id), SystemInfo::nativePixelsOf(outputs[0]));

    // One attached panel behind the one X screen.
    write("sys/class/drm/card0-eDP-1/status", "connected\n");
    // No enabled file is written: being attached is enough for the connector to be paired with the
    // only X output. The sources are not installed again, so the new files must be picked up by
    // the next query.
    write("sys/class/drm/card0-eDP-1/modes", "2560x1600\n");
    write("sys/class/drm/card0-eDP-1/edid", laptopEdid);
    EXPECT_EQ(SystemInfo::primaryDisplayID(), outputs[0].id);
    // The size now comes from the kernel although it is looked up by X's ID, which the merge has
    // to preserve.
    EXPECT_EQ(SystemInfo::nativePixels(outputs[0].id), std::pair(2560, 1600));
    DeviceInfo info = SystemInfo::deviceInfo("ABC");
    EXPECT_EQ(std::pair(info.panelWidthMM, info.panelHeightMM), std::pair(286.0, 179.0));
}
