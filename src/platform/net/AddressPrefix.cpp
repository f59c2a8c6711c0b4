/*
 * Clears the host part of an address and appends the prefix length, so that addresses of one
 * network give equal strings.
 */
#include "platform/net/AddressPrefix.h"

#include <asio/ip/address.hpp>

namespace quorvel {

std::string AddressPrefix::of(const std::string& host) {
    std::error_code ec;
    const auto address = asio::ip::make_address(host.substr(0, host.find('%')), ec);
    if (ec) return host;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return of(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string());
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        bytes[3] = 0;
        return asio::ip::address_v4(bytes).to_string() + "/24";
    }
    auto bytes = address.to_v6().to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace quorvel
