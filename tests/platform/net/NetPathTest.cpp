/*
 * Checks which interfaces NetPath::between() lists for a pair of endpoints, and which comes first.
 * The tests run against the machine's real interfaces, so they name only lo and otherwise state
 * what must not appear.
 */
#include <gtest/gtest.h>

#include "platform/net/NetPath.h"

using namespace quorvel;

namespace {
const NetInterface loopback{"lo", NetInterfaceType::loopback};

bool lists(const NetPath& p, const std::string& name) {
    for (const auto& i : p.availableInterfaces)
        if (i.name == name) return true;
    return false;
}
}  // namespace

TEST(NetPathTest, interfaceHoldingTheLocalAddressComesFirst) {
    for (const char* host : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
        const NetPath p = NetPath::between({host, 40000}, {host, 50000});
        ASSERT_FALSE(p.availableInterfaces.empty()) << host;
        EXPECT_EQ(p.availableInterfaces.front(), loopback) << host;
        EXPECT_EQ(p.localEndpoint, (TcpEndpoint{host, 40000}));
        EXPECT_EQ(p.remoteEndpoint, (TcpEndpoint{host, 50000}));
    }
}

TEST(NetPathTest, loopbackIsListedOnlyWhenItCarriesTheConnection) {
    // No interface holds this address: every interface listed is merely up,
    // and loopback is never a way to reach another computer.
    const NetPath p = NetPath::between({"203.0.113.77", 1}, {"203.0.113.1", 2});
    EXPECT_FALSE(lists(p, "lo"));
    for (const auto& i : p.availableInterfaces) EXPECT_NE(i.type, NetInterfaceType::loopback) << i.name;
}

TEST(NetPathTest, boundInterfaceWinsOverTheAddressLookup) {
    // The endpoints are those of the test above, where lo was absent, so only the bound name can
    // bring it in.
    const NetPath p = NetPath::between({"203.0.113.77", 1}, {"203.0.113.1", 2}, std::string("lo"));
    ASSERT_FALSE(p.availableInterfaces.empty());
    EXPECT_EQ(p.availableInterfaces.front(), loopback);
    // The bound interface must be listed once, not put in front and then repeated among the
    // others.
    EXPECT_EQ(std::count(p.availableInterfaces.begin(), p.availableInterfaces.end(), loopback), 1);
}
