#pragma once
// Facts about this computer: version, name, model, the primary panel with its
// native resolution and physical size, hardware decoders, and the stable
// installation identifier. Every answer has a fallback; nothing fails.
//
// Layer system: facts about this computer and what it carries out for a sender.
// It may use settings, protocol, platform and base.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/drm/DrmConnectors.h"
#include "platform/DisplayOutput.h"
#include "protocol/Control.h"

namespace quorvel {

class Defaults;

// Where the facts come from; tests replace them with fixtures.
struct SystemSources {
    // Prefix for /etc/machine-info, /sys/class/dmi/id, /sys/class/drm and
    // /proc/device-tree.
    std::filesystem::path root = "/";
    std::function<std::vector<DisplayOutput>()> displays;  // XRandR by default
    std::function<bool()> hevcInHardware;                  // the VAAPI probe by default
    std::function<std::string()> hostName;                 // gethostname by default
    std::shared_ptr<Defaults> defaults;                    // the standard store by default
};

namespace SystemInfo {

inline constexpr std::uint32_t noDisplay = 0;
// When the panel reports an implausible physical width (under 50 mm), a
// 27-inch 16:9 panel is assumed.
inline constexpr double fallbackWidthMM = 597, fallbackHeightMM = 336;
// When no display can be asked at all (no X server reachable).
inline constexpr int fallbackPixelWidth = 1920, fallbackPixelHeight = 1080;

// The model name of hardware that names itself nowhere, as senders get it
// (the window shows it translated).
inline constexpr const char* unnamedModel = "Computer";

std::string appVersion();
std::string computerName();
std::string hwModel();
std::string marketingName();
// Every display, the X server's outputs with the kernel's facts (combine).
std::vector<DisplayOutput> displays();
std::uint32_t primaryDisplayID();
std::pair<int, int> nativePixels(std::uint32_t display);
// Physical size of the display in millimetres, (0, 0) when unknown.
std::pair<double, double> physicalSizeMM(std::uint32_t display);
std::vector<std::string> hardwareDecoders();
constexpr bool isReceiverOnlyBuild() { return true; }
std::string installID();
DeviceInfo deviceInfo(const std::string& id);
// The same with the panel of `display`, the one that shows the picture.
DeviceInfo deviceInfo(const std::string& id, std::uint32_t display);
// Only the panel's pixels and millimetres of `display` into `info`.
void describePanel(DeviceInfo& info, std::uint32_t display);

// The selection rules, on their own so they can be checked with fixtures.
// The displays as one list. With an X server its outputs (ids, layout, the
// primary flag), each with the modes and millimetres of the kernel's
// connector that drives it, since X's own figures are scaled under XWayland
// and missing under some drivers. Without X the connectors that show a
// picture (else all attached ones), with ids of their own.
std::vector<DisplayOutput> combine(std::vector<DisplayOutput> x, const std::vector<DrmConnector>& drm);
using quorvel::primaryOf;
std::pair<int, int> nativePixelsOf(const DisplayOutput& display);
std::string versionText(const std::string& version, const std::string& build);

// Tests install their sources; a default-constructed value restores the real ones.
void useSources(SystemSources sources);

}  // namespace SystemInfo
}  // namespace quorvel
