#pragma once
// A host and a port: where a connection goes, or where it came from. The host
// is an address literal (IPv6 with its zone, "fe80::1%eth0") or a name.

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

namespace quorvel {

struct TcpEndpoint {
    std::string host;
    std::uint16_t port = 0;

    // For log lines: "192.168.1.5:50123", "[fe80::1%eth0]:50123", "name.local:7000".
    std::string text() const;

    // An IPv4 address that reached a dual-stack socket is shown as IPv4, the
    // way the peer sees itself.
    static TcpEndpoint from(const asio::ip::tcp::endpoint& endpoint);

    bool operator==(const TcpEndpoint&) const = default;
};

}  // namespace quorvel
