#pragma once
// The X server's displays as XRandR describes them: one entry per connected
// output that is showing a picture, in the server's output order.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

struct DisplayMode {
    int width = 0, height = 0;
};

struct DisplayOutput {
    std::uint32_t id = 0;       // the RandR output id
    std::string connector;      // "eDP-1", "HDMI-2", Xvfb's "screen"
    bool primary = false;       // the RandR primary output
    std::vector<DisplayMode> modes;
    int preferredModes = 0;     // the first this many modes are the panel's preferred ones
    int x = 0, y = 0;           // position on the root window
    int width = 0, height = 0;  // current size in pixels
    int widthMM = 0, heightMM = 0;

    // Laptop and all-in-one panels are wired through these connectors.
    bool builtIn() const;
};

namespace X11Displays {
// Empty when no X display is reachable or it lacks RandR. `name` null means $DISPLAY.
std::vector<DisplayOutput> list(const char* name = nullptr);
}  // namespace X11Displays

}  // namespace quorvel
