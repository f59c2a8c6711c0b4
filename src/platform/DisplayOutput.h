#pragma once
// One display as the program sees it: where the X desktop puts it and what
// the panel itself is (modes, physical size), whichever source told us.
//
// Layer platform: thin OS adapters (net, x11, drm, vaapi, pulse, dbus) and the
// seams they fill. They may use base and dispatch, and nothing above.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct DisplayMode {
    int width = 0, height = 0;
    bool operator==(const DisplayMode&) const = default;
};

// Laptop and all-in-one panels are wired through these connectors.
inline bool isBuiltInConnector(std::string_view name) {
    return name.starts_with("eDP") || name.starts_with("LVDS") || name.starts_with("DSI");
}

struct DisplayOutput {
    std::uint32_t id = 0;       // the RandR output id, or the kernel's connector id without X
    std::string connector;      // "eDP-1", "HDMI-2", Xvfb's "screen"
    bool primary = false;       // the RandR primary output
    std::vector<DisplayMode> modes;
    int preferredModes = 0;     // the first this many modes are the panel's preferred ones
    int x = 0, y = 0;           // position on the root window
    int width = 0, height = 0;  // current size in pixels
    int widthMM = 0, heightMM = 0;

    bool builtIn() const { return isBuiltInConnector(connector); }
};

// The display the stream window takes: the built-in panel, else the RandR
// primary output, else the first.
inline std::optional<DisplayOutput> primaryOf(const std::vector<DisplayOutput>& displays) {
    for (const auto& d : displays)
        if (d.builtIn()) return d;
    for (const auto& d : displays)
        if (d.primary) return d;
    if (!displays.empty()) return displays.front();
    return std::nullopt;
}

// The display the user chose by its connector while it is there; once it is
// unplugged, the one primaryOf gives, until it comes back.
inline std::optional<DisplayOutput> pictureOf(const std::vector<DisplayOutput>& displays,
                                              std::string_view chosenConnector) {
    if (!chosenConnector.empty())
        for (const auto& d : displays)
            if (d.connector == chosenConnector) return d;
    return primaryOf(displays);
}

// The displays as a user picks among them: the built-in panel first, then
// in the desktop's order.
inline std::vector<DisplayOutput> inChoiceOrder(std::vector<DisplayOutput> displays) {
    std::stable_partition(displays.begin(), displays.end(), [](const DisplayOutput& d) { return d.builtIn(); });
    return displays;
}

// The primary display's id as the whole system decides it (the kernel's
// connectors and the X server together). Adapters that only see the X
// server's outputs get it from their creator and fall back to `primaryOf`
// over their own list when no output has that id.
using PrimaryDisplayID = std::function<std::uint32_t()>;

}  // namespace quorvel
