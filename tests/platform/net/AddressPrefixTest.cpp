/*
 * Checks the text AddressPrefix::of() gives for a host: a network prefix for addresses, the input
 * itself for a name.
 */
#include "platform/net/AddressPrefix.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(AddressPrefixTest, ipv4KeepsItsSlash24AndIpv6ItsSlash64) {
    // An IPv4-mapped IPv6 address counts as IPv4, and a zone such as %eth0 is dropped from the
    // prefix.
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.20", "192.168.1.0/24"},
        {"192.168.1.0", "192.168.1.0/24"},
        {"10.0.255.255", "10.0.255.0/24"},
        {"::ffff:192.168.1.20", "192.168.1.0/24"},
        {"fd00:1:2:3:4:5:6:7", "fd00:1:2:3::/64"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"::1", "::/64"},
        {"name.local", "name.local"},
        {"", ""},
    };
    for (const auto& [host, prefix] : cases) EXPECT_EQ(AddressPrefix::of(host), prefix) << host;
}
