#include "system/SystemInfo.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "base/Bundle.h"
#include "base/Uuid.h"
#include "platform/vaapi/VaapiProbe.h"
#include "platform/x11/Displays.h"
#include "settings/Defaults.h"

namespace quorvel::SystemInfo {

namespace fs = std::filesystem;

namespace {

// The model when no firmware names one; senders read it as "some Mac".
constexpr const char* unknownModel = "Mac";

std::mutex gMutex;
SystemSources gSources;  // guarded by gMutex

SystemSources sources() {
    std::lock_guard lock(gMutex);
    SystemSources s = gSources;
    if (!s.displays) s.displays = [] { return X11Displays::list(); };
    if (!s.hevcInHardware) s.hevcInHardware = VaapiProbe::decodesHevc;
    if (!s.hostName) {
        s.hostName = [] {
            char buf[256] = {};
            if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
            return std::string(buf);
        };
    }
    if (!s.defaults) s.defaults = Defaults::standard();
    return s;
}

// A file's text up to its first zero byte, without surrounding white space.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
    auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

fs::path under(const fs::path& root, const char* absolute) { return root / fs::path(absolute).relative_path(); }

// PRETTY_HOSTNAME from /etc/machine-info (shell-style KEY=VALUE, optionally quoted).
std::string prettyHostName(const fs::path& root) {
    std::ifstream in(under(root, "/etc/machine-info"));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
        std::string v = line.substr(16);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            char quote = v.front();
            std::string raw = v.substr(1, v.size() - 2), out;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                out += raw[i];
            }
            v = out;
        }
        return v;
    }
    return {};
}

// Firmware placeholders that name no product.
bool isPlaceholder(const std::string& s) {
    static const std::regex junk(
        "(to be filled.*|system product name|default string|not applicable|none|n/a|"
        "not specified|o\\.e\\.m\\.|oem|0+|x+)",
        std::regex::icase);
    return s.empty() || std::regex_match(s, junk);
}

// A model identifier of the kind Apple firmware reports ("iMac19,2").
bool isMacModelIdentifier(const std::string& s) {
    static const std::regex id("[A-Za-z]+[0-9]+,[0-9]+");
    return std::regex_match(s, id);
}

struct MarketingEntry {
    const char* model;
    const char* name;
};
constexpr MarketingEntry marketingNames[] = {
    {"iMac16,2", "iMac (Retina 4K, 21.5-inch, Late 2015)"},
    {"iMac17,1", "iMac (Retina 5K, 27-inch, Late 2015)"},
    {"iMac18,1", "iMac (21.5-inch, 2017)"},
    {"iMac18,2", "iMac (Retina 4K, 21.5-inch, 2017)"},
    {"iMac18,3", "iMac (Retina 5K, 27-inch, 2017)"},
    {"iMac19,1", "iMac (Retina 5K, 27-inch, 2019)"},
    {"iMac19,2", "iMac (Retina 4K, 21.5-inch, 2019)"},
    {"iMac20,1", "iMac (Retina 5K, 27-inch, 2020)"},
    {"iMac20,2", "iMac (Retina 5K, 27-inch, 2020)"},
    {"iMacPro1,1", "iMac Pro (2017)"},
};

std::vector<DisplayOutput> displays(const SystemSources& s) {
    return combine(s.displays(), DrmConnectors::list(under(s.root, "/sys/class/drm")));
}

std::optional<DisplayOutput> display(const SystemSources& s, std::uint32_t id) {
    for (auto& d : displays(s))
        if (d.id == id) return d;
    return std::nullopt;
}

// Ids of connectors the kernel did not number: clear of small RandR ids.
constexpr std::uint32_t unnumberedConnector = 0x7F000000;

// "eDP-1" → "edp", "HDMI-A-1" → "hdmi", "DisplayPort-0" → "dp": drivers
// name the same kind of connector differently.
std::string connectorType(std::string_view name) {
    std::string type;
    for (char c : name) {
        if (!std::isalpha(static_cast<unsigned char>(c))) break;
        type += char(std::tolower(static_cast<unsigned char>(c)));
    }
    return type == "displayport" ? "dp" : type;
}

// "eDP-1" and "eDP1" (X drivers drop the dash) are the same connector.
std::string squashed(std::string_view name) {
    std::string out;
    for (char c : name)
        if (c != '-') out += char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The connector that drives X output `x`, where that can be told: the same
// name, the same name but for dashes, the only one of its kind on both
// sides, or the only one at all (XWayland's outputs have names of their own).
const DrmConnector* driving(const DisplayOutput& x, const std::vector<DisplayOutput>& outputs,
                            const std::vector<const DrmConnector*>& attached) {
    for (auto* c : attached)
        if (c->name == x.connector) return c;
    for (auto* c : attached)
        if (squashed(c->name) == squashed(x.connector)) return c;
    std::string type = connectorType(x.connector);
    auto sameType = [&](std::string_view name) { return connectorType(name) == type; };
    auto ofType = std::count_if(attached.begin(), attached.end(), [&](auto* c) { return sameType(c->name); });
    auto outputsOfType =
        std::count_if(outputs.begin(), outputs.end(), [&](const auto& o) { return sameType(o.connector); });
    if (ofType == 1 && outputsOfType == 1)
        return *std::find_if(attached.begin(), attached.end(), [&](auto* c) { return sameType(c->name); });
    if (attached.size() == 1 && outputs.size() == 1) return attached.front();
    return nullptr;
}

}  // namespace

void useSources(SystemSources s) {
    std::lock_guard lock(gMutex);
    gSources = std::move(s);
}

std::string versionText(const std::string& version, const std::string& build) {
    std::string v = version.empty() ? "0.1" : version;
    return build.empty() ? v : v + " (" + build + ")";
}

std::string appVersion() {
    static const std::string v = versionText(Bundle::version(), Bundle::buildNumber());
    return v;
}

std::string computerName() {
    auto s = sources();
    std::string pretty = prettyHostName(s.root);
    return pretty.empty() ? s.hostName() : pretty;
}

std::string hwModel() {
    auto s = sources();
    // Apple hardware running Linux reports its model identifier ("iMac19,2")
    // as the DMI product name; ARM boards name themselves in the device tree.
    std::string dmi = readText(under(s.root, "/sys/class/dmi/id/product_name"));
    if (!isPlaceholder(dmi)) return dmi;
    std::string tree = readText(under(s.root, "/proc/device-tree/model"));
    if (!tree.empty()) return tree;
    return unknownModel;
}

std::string marketingName() {
    auto s = sources();
    std::string model = hwModel();
    for (const auto& e : marketingNames)
        if (model == e.model) return e.name;
    // Other hardware: the firmware's own description, unless it is only a
    // model identifier, for which the kind's title reads better.
    if (!isMacModelIdentifier(model)) {
        std::string vendor = readText(under(s.root, "/sys/class/dmi/id/sys_vendor"));
        std::string product = readText(under(s.root, "/sys/class/dmi/id/product_name"));
        if (!isPlaceholder(product)) {
            if (!isPlaceholder(vendor) && !product.starts_with(vendor)) return vendor + " " + product;
            return product;
        }
        std::string tree = readText(under(s.root, "/proc/device-tree/model"));
        if (!tree.empty()) return tree;
    }
    // The kind rules would read the bare fallback as a portable Mac; what
    // nobody named is simply a computer.
    if (model == unknownModel) return unnamedModel;
    return DeviceKind(model).title();
}

std::vector<DisplayOutput> combine(std::vector<DisplayOutput> x, const std::vector<DrmConnector>& drm) {
    std::vector<const DrmConnector*> attached;
    for (const auto& c : drm)
        if (c.connected && !c.modes.empty()) attached.push_back(&c);

    if (!x.empty()) {
        const std::vector<DisplayOutput> outputs = x;
        for (auto& d : x) {
            const DrmConnector* c = driving(d, outputs, attached);
            if (!c) continue;
            d.connector = c->name;  // what the panel is wired through decides "built in"
            d.modes = c->modes;
            d.preferredModes = 1;
            if (c->widthMM > 0 && c->heightMM > 0) {
                d.widthMM = c->widthMM;
                d.heightMM = c->heightMM;
            }
        }
        return x;
    }

    std::vector<const DrmConnector*> shown;
    for (auto* c : attached)
        if (c->enabled) shown.push_back(c);
    if (shown.empty()) shown = attached;
    std::vector<DisplayOutput> out;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const DrmConnector& c = *shown[i];
        DisplayOutput d;
        d.id = c.id ? c.id : unnumberedConnector + std::uint32_t(i);
        d.connector = c.name;
        d.modes = c.modes;
        d.preferredModes = 1;
        d.width = c.modes.front().width;
        d.height = c.modes.front().height;
        d.widthMM = c.widthMM;
        d.heightMM = c.heightMM;
        out.push_back(std::move(d));
    }
    return out;
}

std::pair<int, int> nativePixelsOf(const DisplayOutput& d) {
    auto largest = [](auto begin, auto end) {
        auto best = end;
        for (auto it = begin; it != end; ++it) {
            // Strictly larger only: on equal areas the earliest mode wins.
            if (best == end || long(it->width) * it->height > long(best->width) * best->height) best = it;
        }
        return best;
    };
    int preferred = std::min<int>(d.preferredModes, int(d.modes.size()));
    if (preferred > 0) {
        auto m = largest(d.modes.begin(), d.modes.begin() + preferred);
        return {m->width, m->height};
    }
    // X modes have no backing scale: every mode is a 1:1 candidate.
    if (!d.modes.empty()) {
        auto m = largest(d.modes.begin(), d.modes.end());
        return {m->width, m->height};
    }
    return {d.width, d.height};
}

std::vector<DisplayOutput> displays() { return displays(sources()); }

std::uint32_t primaryDisplayID() {
    auto d = primaryOf(displays(sources()));
    return d ? d->id : noDisplay;
}

std::pair<int, int> nativePixels(std::uint32_t id) {
    auto d = display(sources(), id);
    if (!d) return {fallbackPixelWidth, fallbackPixelHeight};
    return nativePixelsOf(*d);
}

std::pair<double, double> physicalSizeMM(std::uint32_t id) {
    auto d = display(sources(), id);
    if (!d) return {0, 0};
    return {double(d->widthMM), double(d->heightMM)};
}

std::vector<std::string> hardwareDecoders() {
    std::vector<std::string> list;
    if (sources().hevcInHardware()) list.push_back(toString(VideoCodec::hevc));
    list.push_back(toString(VideoCodec::h264));
    return list;
}

std::string installID() {
    auto d = sources().defaults;
    if (auto stored = d->stringForKey("installID")) return *stored;
    std::string fresh = Uuid::random();
    d->setString("installID", fresh);
    return fresh;
}

DeviceInfo deviceInfo(const std::string& id) { return deviceInfo(id, primaryDisplayID()); }

void describePanel(DeviceInfo& info, std::uint32_t display) {
    auto [w, h] = nativePixels(display);
    info.panelWidth = w;
    info.panelHeight = h;
    auto [wmm, hmm] = physicalSizeMM(display);
    if (wmm < 50) {
        wmm = fallbackWidthMM;
        hmm = fallbackHeightMM;
    }
    info.panelWidthMM = wmm;
    info.panelHeightMM = hmm;
}

DeviceInfo deviceInfo(const std::string& id, std::uint32_t display) {
    DeviceInfo info;
    info.id = id;
    info.name = computerName();
    info.model = hwModel();
    info.modelName = marketingName();
    describePanel(info, display);
    info.appVersion = appVersion();
    info.decoders = hardwareDecoders();
    info.receiverOnly = isReceiverOnlyBuild();
    return info;
}

}  // namespace quorvel::SystemInfo
