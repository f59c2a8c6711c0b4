#include "platform/net/LinkInfo.h"

#include <net/if.h>
#include <net/if_arp.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>


namespace quorvel {

namespace fs = std::filesystem;

namespace {

// The kernel's own names never hold a slash and fit IFNAMSIZ; anything else
// (a name taken from a network record, say) must not steer which file of the
// system is read, so it counts as an interface that does not exist.
bool plausibleName(const std::string& name) {
    return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The first line of a small sysfs attribute as a decimal number. Attributes
// that the driver cannot answer (speed of a link that is down) fail to read.
std::optional<long long> readNumber(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// Far above any link there is; also keeps the product in 64 bits.
constexpr long long kMaxMbits = 1'000'000'000;

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The DEVTYPE line of the interface's uevent: "bridge", "bond", "vlan",
// "wlan"…; empty for plain network cards, veth pairs and tun/tap.
std::string devType(const fs::path& dir) {
    std::ifstream in(dir / "uevent");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("DEVTYPE=")) return line.substr(8);
    return {};
}

// Interfaces that only look like Ethernet: veth pairs, the bridges of
// containers and virtual machines, tun/tap, and ports taken into a bond or
// bridge (the traffic goes through that one). Connecting over them does not
// reach another computer's cable. A card of its own has a `device` link; a
// bond or a VLAN has none but runs over such cards.
bool virtualInterface(const fs::path& dir) {
    if (present(dir / "master")) return true;
    if (present(dir / "device")) return false;
    const std::string type = devType(dir);
    return type != "bond" && type != "vlan";
}

std::string fixed(double value, int decimals) {
    char buf[64];
    // to_chars ignores the process locale, which Qt sets from the environment:
    // the text stays "2.5", never "2,5".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

}  // namespace

const fs::path LinkInfo::defaultSysNet = "/sys/class/net";
const std::set<std::string> LinkInfo::thunderboltPorts = {};

std::optional<LinkKind> LinkKind::from(std::string_view raw) {
    for (LinkKind k : {thunderbolt, ethernet, wifi, other}) {
        if (k.rawValue() == raw) return k;
    }
    return std::nullopt;
}

std::string_view LinkKind::rawValue() const {
    switch (value_) {
        case thunderbolt: return "Thunderbolt";
        case ethernet: return "Ethernet";
        case wifi: return "WLAN";
        case other: return "Netzwerk";
    }
    return "Netzwerk";
}

std::string_view LinkKind::symbol() const {
    switch (value_) {
        case thunderbolt: return "bolt.horizontal.fill";
        case ethernet: return "cable.connector.horizontal";
        case wifi: return "wifi";
        case other: return "network";
    }
    return "network";
}

LinkInfo LinkInfo::make(const std::optional<std::string>& interfaceName, std::string_view localHost,
                        std::string_view remoteHost, const fs::path& sysNet) {
    LinkInfo info;
    if (interfaceName) {
        info.interfaceName = *interfaceName;
        info.kind = kindOf(*interfaceName, sysNet);
        info.speedBitsPerSecond = baudRate(*interfaceName, sysNet);
    }
    info.localAddress = host(localHost);
    info.remoteAddress = host(remoteHost);
    return info;
}

LinkKind LinkInfo::kindOf(const std::string& name, const fs::path& sysNet) {
    // A bridge carries the Thunderbolt networking of two computers cabled
    // together; the Linux Thunderbolt driver names its own interfaces thunderbolt*.
    if (name.starts_with("bridge") || name.starts_with("thunderbolt")) return LinkKind::thunderbolt;
    if (!plausibleName(name)) return LinkKind::other;
    const fs::path dir = sysNet / name;
    if (present(dir / "wireless") || present(dir / "phy80211")) return LinkKind::wifi;
    if (!present(dir) || virtualInterface(dir)) return LinkKind::other;
    if (readNumber(dir / "type") == ARPHRD_ETHER) {
        return thunderboltPorts.count(name) ? LinkKind::thunderbolt : LinkKind::ethernet;
    }
    return LinkKind::other;
}

std::uint64_t LinkInfo::baudRate(const std::string& name, const fs::path& sysNet) {
    if (!plausibleName(name)) return 0;
    // Mbit/s; drivers that do not know it report -1 or refuse the read.
    auto mbits = readNumber(sysNet / name / "speed");
    if (!mbits || *mbits <= 0 || *mbits > kMaxMbits) return 0;
    return static_cast<std::uint64_t>(*mbits) * 1'000'000u;
}

std::string LinkInfo::host(std::string_view endpointHost) {
    return std::string(endpointHost.substr(0, endpointHost.find('%')));
}

std::optional<std::string> LinkInfo::speedText() const {
    if (speedBitsPerSecond == 0) return std::nullopt;
    const double speed = static_cast<double>(speedBitsPerSecond);
    const double g = speed / 1e9;
    if (g >= 1) return fixed(g, g == std::floor(g) ? 0 : 1) + " Gbit/s";
    return fixed(speed / 1e6, 0) + " Mbit/s";
}

}  // namespace quorvel
