#pragma once
// Another computer seen by browsing: one record per advertised id, built from
// the TXT records of every result that carries that id, with the addresses
// and interfaces it was seen at.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/LinkInfo.h"
#include "platform/net/NetPath.h"
#include "platform/net/TcpEndpoint.h"
#include "protocol/Control.h"

namespace quorvel {

struct DiscoveredPeer {
    std::string id;
    std::string name;
    std::string model;      // hardware model identifier
    std::string modelName;  // its marketing name
    std::int64_t panelWidth = 0;
    std::int64_t panelHeight = 0;
    bool displayAvailable = false;
    bool remoteStart = false;
    bool busy = false;
    bool sending = false;
    std::string version;
    bool encrypted = true;
    std::vector<TcpEndpoint> endpoints;    // one per browse result
    std::vector<NetInterface> interfaces;  // no two with the same name
    // Overrides the classification of the interfaces for display; browsing
    // never sets it.
    std::optional<LinkKind> demoLink;

    DeviceKind kind() const { return DeviceKind(model); }
    bool canReceive() const { return displayAvailable && !busy && !sending; }
    // The demo link, else the best of the interfaces: Thunderbolt before
    // Ethernet before Wi-Fi; other when none of them is there.
    LinkKind bestLink(const std::filesystem::path& sysNet = LinkInfo::defaultSysNet) const;
    // The first Thunderbolt interface, else the first Ethernet one. Wi-Fi is
    // never preferred: any interface serves it as well.
    std::optional<NetInterface> preferredInterface(
        const std::filesystem::path& sysNet = LinkInfo::defaultSysNet) const;

    // Adds the interface unless one of the same name is there already.
    void addInterface(const NetInterface& interface);

    // What a list shows: identity, name, the flags, the version and the
    // names of the interfaces in order. Model, panel size, endpoints and the
    // demo link do not count.
    bool operator==(const DiscoveredPeer& other) const;
};

}  // namespace quorvel
