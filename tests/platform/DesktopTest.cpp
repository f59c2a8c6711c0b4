/*
 * Checks two decisions: which kind of session the environment describes, and which display becomes
 * the picture. The session test sets four environment variables per table row and compares
 * sessionKind() with the row. The display tests use a made-up list in which the built-in panel,
 * the primary and a plain display are three different entries, so each rule yields a different id.
 * Desktop gets that list and the chosen id through callables, while pictureOf() takes the list and
 * a connector name directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Desktop.h"
#include "support/SavedVariable.h"

using namespace quorvel;

namespace {

// Null removes the variable instead of setting it empty. Every row sets or clears all four, so
// nothing carries over from the row before.
void set(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
}

DisplayOutput output(std::uint32_t id, const char* connector, bool primary = false) {
    DisplayOutput d;
    d.id = id;
    d.connector = connector;
    d.primary = primary;
    return d;
}

}  // namespace

// Code without a toolkit (the system control) and the status window ask
// the same question; a Wayland session that also runs XWayland, or Qt put
// on Wayland by hand, is Wayland for both.
TEST(SessionKindTest, waylandWhereSessionOrToolkitSaysSoElseX11WhereADisplayIsNamed) {
    SavedVariable qpa("QT_QPA_PLATFORM"), type("XDG_SESSION_TYPE"), display("DISPLAY"), wayland("WAYLAND_DISPLAY");
    struct Case {
        const char* qpa;
        const char* type;
        const char* display;
        SessionKind kind;
        // Null by default, so only the last row runs with WAYLAND_DISPLAY set.
        const char* wayland = nullptr;
    };
    const Case cases[] = {
        {nullptr, "x11", ":1", SessionKind::x11},
        {nullptr, nullptr, ":1", SessionKind::x11},
        {"offscreen", nullptr, ":1", SessionKind::x11},  // tests: an X server still answers
        {nullptr, "wayland", ":1", SessionKind::wayland},
        {"wayland", "x11", ":1", SessionKind::wayland},
        {"wayland-egl", nullptr, nullptr, SessionKind::wayland},
        {nullptr, "tty", nullptr, SessionKind::none},
        {"offscreen", nullptr, nullptr, SessionKind::none},
        {nullptr, nullptr, ":1", SessionKind::wayland, "wayland-0"},  // a session that does not name its kind
    };
    for (const Case& c : cases) {
        set("QT_QPA_PLATFORM", c.qpa);
        set("XDG_SESSION_TYPE", c.type);
        set("DISPLAY", c.display);
        set("WAYLAND_DISPLAY", c.wayland);
        // WAYLAND_DISPLAY is not printed: the second row and the last both show as "- - :1" and
        // differ only in the expected kind.
        EXPECT_EQ(sessionKind(), c.kind) << (c.qpa ? c.qpa : "-") << " " << (c.type ? c.type : "-") << " "
                                         << (c.display ? c.display : "-");
    }
}

TEST(DesktopTest, thePictureIsTheChosenDisplayElseTheBuiltInPanelThenThePrimary) {
    Desktop desktop;
    EXPECT_FALSE(desktop.picture()) << "no displays";
    desktop.displays = [] {
        return std::vector<DisplayOutput>{output(1, "HDMI-1"), output(2, "DP-1", true), output(3, "eDP-1")};
    };
    EXPECT_EQ(desktop.picture()->id, 3u) << "nothing chosen: the built-in panel";
    // Display 1 is neither the panel nor the primary, so only the choice can yield it.
    desktop.pictureDisplay = [] { return 1u; };
    EXPECT_EQ(desktop.picture()->id, 1u);
    desktop.pictureDisplay = [] { return 9u; };
    EXPECT_EQ(desktop.picture()->id, 3u) << "a display that has gone";
}

TEST(DesktopTest, theUsersChoiceHoldsWhileItsDisplayIsThereAndTheBuiltInPanelComesFirst) {
    const std::vector<DisplayOutput> all{output(1, "HDMI-1"), output(2, "DP-1", true), output(3, "eDP-1")};
    struct Case {
        const char* chosen;
        std::uint32_t picture;
    };
    const Case cases[] = {{"", 3}, {"HDMI-1", 1}, {"DP-1", 2}, {"DP-9", 3}};
    for (const Case& c : cases) EXPECT_EQ(pictureOf(all, c.chosen)->id, c.picture) << c.chosen;
    EXPECT_EQ(pictureOf({output(1, "HDMI-1"), output(2, "DP-1", true)}, "eDP-1")->id, 2u)
        << "unplugged and no panel: the primary";
    std::vector<std::string> order;
    for (const auto& d : inChoiceOrder(all)) order.push_back(d.connector);
    // Only the panel moves, from last to first; the primary DP-1 stays behind HDMI-1 as listed.
    EXPECT_EQ(order, (std::vector<std::string>{"eDP-1", "HDMI-1", "DP-1"}));
}
