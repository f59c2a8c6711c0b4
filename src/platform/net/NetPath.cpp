/*
 * Builds a connection's NetPath from one getifaddrs snapshot. The entries are first merged into
 * one record per interface name, noting flags, hardware type and whether the local address sits
 * there. The carrying interface is then picked from these records and listed first, followed by
 * the others that are up and running. Types are worked out only for listed interfaces, partly from
 * sysfs, so they are read slightly later than the snapshot.
 */
#include "platform/net/NetPath.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace quorvel {

namespace {

struct Seen {
    std::string name;
    unsigned flags = 0;
    // Stays -1 when no AF_PACKET entry turns up; typeOf then never takes the interface for
    // Ethernet.
    int hardwareType = -1;
    bool holdsLocal = false;
};

std::optional<asio::ip::address> addressOf(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
        return asio::ip::address_v4(bytes);
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
        return asio::ip::address_v6(bytes, in6->sin6_scope_id);
    }
    return std::nullopt;
}

// A link-local address may exist on several interfaces; its zone says which.
bool sameAddress(const asio::ip::address& a, const asio::ip::address& b) {
    // Scope 0 means the zone is unknown and matches any zone: scopes 0 and 2 agree, 2 and 3 do
    // not.
    if (a.is_v6() && b.is_v6()) {
        const auto x = a.to_v6(), y = b.to_v6();
        return x.to_bytes() == y.to_bytes() &&
               (x.scope_id() == 0 || y.scope_id() == 0 || x.scope_id() == y.scope_id());
    }
    return a == b;
}

NetInterfaceType typeOf(const Seen& s) {
    if (s.flags & IFF_LOOPBACK) return NetInterfaceType::loopback;
    // Wireless drivers describe their radio beside the interface; the
    // hardware type alone says Ethernet for them too.
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / s.name;
    // With ec passed, a failed lookup counts as absent instead of throwing.
    if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec))
        return NetInterfaceType::wifi;
    if (s.hardwareType == ARPHRD_ETHER) return NetInterfaceType::wiredEthernet;
    return NetInterfaceType::other;
}

}  // namespace

NetPath NetPath::between(const TcpEndpoint& local, const TcpEndpoint& remote,
                         const std::optional<std::string>& boundInterface) {
    NetPath path{{}, local, remote};

    std::error_code ec;
    auto localAddress = asio::ip::make_address(local.host, ec);
    // The system lists IPv4 addresses as AF_INET, so a mapped address would never compare equal
    // unless unwrapped first.
    if (!ec && localAddress.is_v6() && localAddress.to_v6().is_v4_mapped())
        localAddress = asio::ip::make_address_v4(asio::ip::v4_mapped, localAddress.to_v6());
    const bool haveLocal = !ec;

    ifaddrs* list = nullptr;
    // On failure the path still carries both endpoints, with no interfaces.
    if (::getifaddrs(&list) != 0) return path;
    std::vector<Seen> seen;  // in the order the system lists them
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_name) continue;
        auto it = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.name == i->ifa_name; });
        if (it == seen.end()) it = seen.insert(seen.end(), Seen{i->ifa_name});
        it->flags |= i->ifa_flags;
        // An entry may lack an address; its flags are already merged by then.
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_PACKET) {
            it->hardwareType = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr)->sll_hatype;
        } else if (auto a = addressOf(i->ifa_addr); a && haveLocal && sameAddress(*a, localAddress)) {
            it->holdsLocal = true;
        }
    }
    ::freeifaddrs(list);

    // A bound name missing from the list gives no carrier; the local address is not tried instead.
    // The carrier is listed even when it is down.
    auto carrier = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) {
        return boundInterface ? s.name == *boundInterface : s.holdsLocal;
    });
    if (carrier != seen.end()) path.availableInterfaces.push_back({carrier->name, typeOf(*carrier)});
    for (auto it = seen.begin(); it != seen.end(); ++it) {
        const bool up = (it->flags & IFF_UP) && (it->flags & IFF_RUNNING);
        if (it == carrier || !up || (it->flags & IFF_LOOPBACK)) continue;
        path.availableInterfaces.push_back({it->name, typeOf(*it)});
    }
    return path;
}

}  // namespace quorvel
