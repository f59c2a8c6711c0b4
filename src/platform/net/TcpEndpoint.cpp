#include "platform/net/TcpEndpoint.h"

namespace quorvel {

std::string TcpEndpoint::text() const {
    // Only IPv6 literals hold a colon; the brackets keep their last group
    // apart from the port.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

TcpEndpoint TcpEndpoint::from(const asio::ip::tcp::endpoint& endpoint) {
    asio::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    // asio writes a link-local zone as the interface's name where it has one.
    return TcpEndpoint{address.to_string(), endpoint.port()};
}

}  // namespace quorvel
