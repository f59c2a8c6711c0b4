#pragma once
// The kernel's display connectors as sysfs shows them
// (/sys/class/drm/card0-eDP-1/{status,enabled,modes,edid,connector_id}).
// They describe the panels themselves, with or without a display server,
// in real pixels and millimetres that no desktop scaling has touched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/DisplayOutput.h"

namespace quorvel {

struct DrmConnector {
    std::string name;         // "eDP-1", "HDMI-A-1": the card's prefix removed
    std::uint32_t id = 0;     // the kernel's connector id, 0 when it does not say
    bool connected = false;   // a display is attached
    bool enabled = false;     // and a picture goes to it
    std::vector<DisplayMode> modes;  // the kernel lists the preferred mode first
    int widthMM = 0, heightMM = 0;   // from the EDID, 0 when unknown

    bool builtIn() const { return isBuiltInConnector(name); }
};

// What an EDID block says about the panel.
struct EdidFacts {
    DisplayMode native;  // the first detailed timing, the panel's preferred one
    int widthMM = 0, heightMM = 0;
};

namespace DrmConnectors {

// Every connector of every card below `drmClass`, ordered by card and name.
// Empty when the folder is missing or unreadable.
std::vector<DrmConnector> list(const std::filesystem::path& drmClass = "/sys/class/drm");

// None for a block that is too short or fails its header or checksum.
std::optional<EdidFacts> parseEdid(std::span<const std::uint8_t> edid);

}  // namespace DrmConnectors
}  // namespace quorvel
