#pragma once
// The network path of a connection: over which interfaces it may run (the one
// that carries it first) and its two endpoints.

#include <optional>
#include <string>
#include <vector>

#include "platform/net/TcpEndpoint.h"

namespace quorvel {

enum class NetInterfaceType { wifi, wiredEthernet, loopback, other };

struct NetInterface {
    std::string name;  // the kernel's name: eth0, wlan0, bridge0, lo
    NetInterfaceType type = NetInterfaceType::other;

    bool operator==(const NetInterface&) const = default;
};

struct NetPath {
    std::vector<NetInterface> availableInterfaces;
    std::optional<TcpEndpoint> localEndpoint;
    std::optional<TcpEndpoint> remoteEndpoint;

    // The path of a connection between two endpoints, from the system's
    // interface list as it is now: first the interface the connection is bound
    // to, else the one that holds the local address; then every other
    // interface that is up (loopback only when it carries the connection).
    static NetPath between(const TcpEndpoint& local, const TcpEndpoint& remote,
                           const std::optional<std::string>& boundInterface = std::nullopt);

    bool operator==(const NetPath&) const = default;
};

}  // namespace quorvel
