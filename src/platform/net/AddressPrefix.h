#pragma once
// The network an address belongs to, as far as one party on a local network
// usually holds it: the /24 of an IPv4 address, the /64 of an IPv6 one (a
// host picks its own addresses within its /64 at will). Text that is no
// address is its own prefix.

#include <string>

namespace quorvel {

struct AddressPrefix {
    // "192.168.1.0/24", "fd00:1:2:3::/64"; an IPv6 zone is dropped and an
    // IPv4-mapped IPv6 address counts as IPv4.
    static std::string of(const std::string& host);
};

}  // namespace quorvel
