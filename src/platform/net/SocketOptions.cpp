#include "platform/net/SocketOptions.h"

#include "platform/net/TcpState.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace quorvel::SocketOptions {

namespace {

std::error_code setInt(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return {};
    return systemError(errno);
}

// The kernel counts keep-alive times in whole seconds, 1 at the least.
int wholeSeconds(Seconds s) { return std::max(1, static_cast<int>(std::ceil(s))); }

}  // namespace

int userTimeoutMs(const TcpKeepAlive& k) {
    return (wholeSeconds(k.idle) + wholeSeconds(k.interval) * std::max(1, k.probes)) * 1000;
}

void closeOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::error_code bindToInterface(int fd, const std::string& name) {
    // An empty name would undo the binding instead of asking for one.
    if (name.empty()) return systemError(ENODEV);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(), static_cast<socklen_t>(name.size())) == 0)
        return {};
    return systemError(errno);
}

std::error_code applyTransport(int fd, bool v6, const TcpParameters& p) {
    std::error_code ec;
    auto set = [&](int level, int name, int value) {
        if (!ec) ec = setInt(fd, level, name, value);
    };
    if (p.noDelay) set(IPPROTO_TCP, TCP_NODELAY, 1);
    if (p.keepAlive) {
        set(SOL_SOCKET, SO_KEEPALIVE, 1);
        set(IPPROTO_TCP, TCP_KEEPIDLE, wholeSeconds(p.keepAlive->idle));
        set(IPPROTO_TCP, TCP_KEEPINTVL, wholeSeconds(p.keepAlive->interval));
        set(IPPROTO_TCP, TCP_KEEPCNT, std::max(1, p.keepAlive->probes));
        // Keep-alive only probes an idle connection. One that has data out
        // unacknowledged (a receiver always has: statistics each second) is
        // otherwise retransmitted for a quarter of an hour after the network
        // is cut; this bounds that by the same time the probes take.
        set(IPPROTO_TCP, TCP_USER_TIMEOUT, userTimeoutMs(*p.keepAlive));
    }
    if (p.serviceClass == ServiceClass::interactiveVideo) {
        // An IPv6 socket may carry IPv4 (a dual-stack listener's peers), which
        // takes its marking from IP_TOS.
        if (v6) set(IPPROTO_IPV6, IPV6_TCLASS, interactiveVideoTos);
        set(IPPROTO_IP, IP_TOS, interactiveVideoTos);
        // After IP_TOS, which resets the priority from the TOS byte.
        set(SOL_SOCKET, SO_PRIORITY, interactiveVideoPriority);
    }
    return ec;
}

std::optional<double> roundTripTime(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    return double(info.tcpi_rtt) / 1e6;  // microseconds
}

}  // namespace quorvel::SocketOptions
