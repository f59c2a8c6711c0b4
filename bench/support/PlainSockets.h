#pragma once
// Plain blocking sockets over loopback, the baseline of the network
// benchmarks: a listening socket on an ephemeral port, a connected pair with
// no-delay like the adapter's connections, and whole writes and reads.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace quorvel::bench {

struct PlainListener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};

    PlainListener() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    }
    ~PlainListener() { ::close(fd); }
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;

    int connect() const {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        return s;
    }
};

// `a` connected to `b`, both with no-delay.
struct SocketPair {
    int a = -1, b = -1;

    SocketPair() {
        PlainListener listener;
        a = listener.connect();
        b = ::accept(listener.fd, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~SocketPair() {
        ::close(a);
        ::close(b);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

inline bool writeAll(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

inline bool readAll(int fd, std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, data, n, 0);
        if (r <= 0) return false;
        data += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace quorvel::bench
