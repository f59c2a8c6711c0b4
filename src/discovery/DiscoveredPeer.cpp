/*
 * Ranks the links a peer was seen on and merges interfaces into its record. The ranking runs over
 * link kinds and not over the list, so the order in which interfaces were found decides only
 * between two of the same kind.
 */
#include "discovery/DiscoveredPeer.h"

#include <algorithm>

namespace quorvel {

namespace {

std::optional<NetInterface> firstOf(const std::vector<NetInterface>& interfaces, LinkKind kind,
                                    const std::filesystem::path& sysNet) {
    for (const auto& interface : interfaces)
        if (LinkInfo::kindOf(interface.name, sysNet) == kind) return interface;
    return std::nullopt;
}

}  // namespace

LinkKind DiscoveredPeer::bestLink(const std::filesystem::path& sysNet) const {
    if (demoLink) return *demoLink;
    // The outer order is the ranking: with Wi-Fi listed before Ethernet, the Ethernet pass still
    // comes first and wins.
    for (LinkKind kind : {LinkKind::thunderbolt, LinkKind::ethernet, LinkKind::wifi})
        if (firstOf(interfaces, kind, sysNet)) return kind;
    return LinkKind::other;
}

std::optional<NetInterface> DiscoveredPeer::preferredInterface(const std::filesystem::path& sysNet) const {
    // The demo link plays no part here. With Wi-Fi alone the result is empty, and
    // Discovery::attempts then binds to no interface.
    if (auto bridge = firstOf(interfaces, LinkKind::thunderbolt, sysNet)) return bridge;
    return firstOf(interfaces, LinkKind::ethernet, sysNet);
}

void DiscoveredPeer::addInterface(const NetInterface& interface) {
    const bool known = std::any_of(interfaces.begin(), interfaces.end(),
                                   [&](const NetInterface& i) { return i.name == interface.name; });
    // The first record of a name stays; a later one is dropped even if its other fields differ.
    if (!known) interfaces.push_back(interface);
}

bool DiscoveredPeer::operator==(const DiscoveredPeer& other) const {
    auto names = [](const std::vector<NetInterface>& list) {
        std::vector<std::string> out;
        for (const auto& i : list) out.push_back(i.name);
        return out;
    };
    return id == other.id && name == other.name && displayAvailable == other.displayAvailable &&
           remoteStart == other.remoteStart && busy == other.busy && sending == other.sending &&
           encrypted == other.encrypted && version == other.version &&
           names(interfaces) == names(other.interfaces);
}

}  // namespace quorvel
