#pragma once
// The socket options behind TcpParameters, set on a raw descriptor so that
// connecting sockets, accepted sockets and the listening socket share them.

#include <optional>
#include <string>
#include <system_error>

#include "platform/net/TcpParameters.h"

namespace quorvel::SocketOptions {

// Keeps the descriptor out of programs this one starts: a child holding the
// listening socket would keep its port, one holding a session's would keep
// the connection open after the receiver ended it.
void closeOnExec(int fd);

// Binds the socket to the named interface (SO_BINDTODEVICE). Must happen
// before connect or listen; the kernel refuses names it does not know and,
// on older kernels, callers without CAP_NET_RAW.
std::error_code bindToInterface(int fd, const std::string& interfaceName);

// How long data may stay unacknowledged before the connection is dropped
// (TCP_USER_TIMEOUT): as long as keep-alive takes to give up on an idle one.
int userTimeoutMs(const TcpKeepAlive& keepAlive);

// No-delay, keep-alive (with the user timeout) and the service class, as far as `parameters` asks for
// them. `v6` says whether the socket is an IPv6 one (it may still carry IPv4).
std::error_code applyTransport(int fd, bool v6, const TcpParameters& parameters);

// The traffic-class byte and socket priority that mark interactive video:
// DSCP AF41 (multimedia conferencing) and the 802.1d "video" priority, which
// Wi-Fi maps to its video access category.
constexpr int interactiveVideoTos = 34 << 2;
constexpr int interactiveVideoPriority = 5;

// The connection's smoothed round-trip time as the kernel measures it
// (TCP_INFO), in seconds; none when the descriptor is no TCP socket.
std::optional<double> roundTripTime(int fd);

}  // namespace quorvel::SocketOptions
