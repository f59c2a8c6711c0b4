/*
 * Checks table by table how an endpoint is written as text and how a socket address becomes an
 * endpoint.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include "platform/net/TcpEndpoint.h"

using namespace quorvel;
using asio::ip::make_address;
using asio::ip::tcp;

// Hosts with colons get brackets, as otherwise "::1" and port 80 would run together as "::1:80".
TEST(TcpEndpointTest, textFormsKeepThePortApartFromTheHost) {
    struct Case {
        TcpEndpoint endpoint;
        const char* text;
    } cases[] = {
        {{"192.168.1.5", 50123}, "192.168.1.5:50123"},
        {{"::1", 80}, "[::1]:80"},
        {{"fe80::1%eth0", 5000}, "[fe80::1%eth0]:5000"},
        {{"studio.local", 7000}, "studio.local:7000"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.endpoint.text(), c.text) << c.endpoint.host;
}

TEST(TcpEndpointTest, fromSocketAddressesShowsZonesByNameAndUnmapsIpv4) {
    // The kernel numbers interfaces, so the zone is looked up; 0 means not found and would leave
    // fe80::1 without a zone.
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    struct Case {
        tcp::endpoint address;
        TcpEndpoint endpoint;
    } cases[] = {
        {{make_address("127.0.0.1"), 1}, {"127.0.0.1", 1}},
        {{make_address("::1"), 2}, {"::1", 2}},
        // A dual-stack listener sees IPv4 peers in this form.
        {{make_address("::ffff:10.0.0.7"), 3}, {"10.0.0.7", 3}},
        {{asio::ip::address_v6(make_address("fe80::1").to_v6().to_bytes(), lo), 4}, {"fe80::1%lo", 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(TcpEndpoint::from(c.address), c.endpoint) << c.address;
    // Index 3 is the fe80::1 row, so new rows go after it.
    EXPECT_EQ(TcpEndpoint::from(cases[3].address).text(), "[fe80::1%lo]:4");
}
