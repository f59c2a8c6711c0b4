#pragma once
// Over what kind of network link a connection runs: a Thunderbolt bridge,
// wired Ethernet, Wi-Fi or some other network, with the interface's name, its
// nominal speed and the host parts of both endpoints. The kernel describes
// each interface under /sys/class/net; callers that test pass another root.

#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvel {

// A class around a plain enum, like the protocol's enumerations, so that it
// carries its operations and still switches like an enum: case LinkKind::wifi.
class LinkKind {
public:
    enum Value : std::uint8_t { thunderbolt, ethernet, wifi, other };
    constexpr LinkKind(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // From "Thunderbolt", "Ethernet", "WLAN" or "Netzwerk"; none for any other text.
    static std::optional<LinkKind> from(std::string_view rawValue);
    // Stable names that double as the German text.
    std::string_view rawValue() const;
    // Name of the symbol image shown beside the title.
    std::string_view symbol() const;
    bool isWired() const { return value_ == thunderbolt || value_ == ethernet; }

private:
    Value value_;
};

struct LinkInfo {
    LinkKind kind = LinkKind::other;
    std::string interfaceName;
    std::uint64_t speedBitsPerSecond = 0;  // 0 when unknown
    std::string localAddress;
    std::string remoteAddress;

    static const std::filesystem::path defaultSysNet;  // "/sys/class/net"

    // Interfaces that are Thunderbolt ports although the kernel reports them as
    // plain Ethernet. The Linux driver names its interfaces thunderbolt*, which
    // kindOf already recognises, so no name needs listing.
    static const std::set<std::string> thunderboltPorts;

    // Classifies the link of a connection: the interface of its path (absent
    // when the path lists none) and the host texts of its local and remote
    // endpoints (empty when there is none). This is what a connection's
    // linkInfo is made of.
    static LinkInfo make(const std::optional<std::string>& interfaceName, std::string_view localHost,
                         std::string_view remoteHost,
                         const std::filesystem::path& sysNet = defaultSysNet);

    // First match wins: bridge* or thunderbolt* → thunderbolt; a wireless
    // interface → wifi; any other Ethernet-type interface → ethernet (or
    // thunderbolt when listed in thunderboltPorts); the rest → other.
    static LinkKind kindOf(const std::string& interfaceName,
                           const std::filesystem::path& sysNet = defaultSysNet);

    // Nominal speed in bits per second from the kernel's Mbit/s figure; 0 when
    // the interface does not exist or does not know its speed.
    static std::uint64_t baudRate(const std::string& interfaceName,
                                  const std::filesystem::path& sysNet = defaultSysNet);

    // The host text without an IPv6 zone: "fe80::1%eth0" → "fe80::1".
    static std::string host(std::string_view endpointHost);

    // "10 Gbit/s", "2.5 Gbit/s", "100 Mbit/s"; absent when the speed is unknown.
    std::optional<std::string> speedText() const;

    bool operator==(const LinkInfo&) const = default;
};

}  // namespace quorvel

// Hashable through its raw value, like the string it stands for.
template <>
struct std::hash<quorvel::LinkKind> {
    std::size_t operator()(quorvel::LinkKind kind) const noexcept {
        return std::hash<std::string_view>()(kind.rawValue());
    }
};
