#pragma once
// One display as the program sees it: where the X desktop puts it and what
// the panel itself is (modes, physical size), whichever source told us.

#include <cstdint>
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

}  // namespace quorvel
