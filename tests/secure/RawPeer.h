/*
 * Plays one end of a TCP connection by hand, from single bytes up to encrypted control messages. A
 * frame is a kind byte, a four-byte big-endian length and the body; sealing encrypts the body and
 * authenticates those five header bytes. A handshake has to succeed before anything is sealed or
 * opened, because it supplies both ciphers. Reads answer a failure with an empty optional, while
 * failed writes are recorded as test failures.
 */
#pragma once
// A peer on a plain blocking socket that writes exactly the bytes a test
// crafts: frames of any kind and length, sealed or plain, tampered, replayed,
// cut short. It speaks its side of the handshake with NoiseXX itself, so
// everything after it can be sealed right or wrong on purpose.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "protocol/Control.h"
#include "secure/NoiseXX.h"

namespace quorvel::testing {

using namespace std::chrono_literals;

// Owns one descriptor, -1 meaning none. Declaring the moves rules out copies, so a single object
// closes each descriptor.
class RawSocket {
public:
    explicit RawSocket(int fd = -1) : fd_(fd) {
        if (fd_ >= 0) {
            // Switches off Nagle's delay: the small pieces of a frame cut short leave at once
            // instead of waiting for an acknowledgement.
            int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
    RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RawSocket& operator=(RawSocket&& other) noexcept {
        // The old descriptor ends up in `other`, whose destructor closes it.
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~RawSocket() {
        if (fd_ >= 0) ::close(fd_);
    }

    // From `from` (any address of 127.0.0.0/8), so that tests can play
    // several computers.
    static RawSocket connectTo(std::uint16_t port, const char* from = nullptr) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            EXPECT_EQ(::inet_pton(AF_INET, from, &source.sin_addr), 1);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return RawSocket(fd);
    }

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    void write(std::span<const std::uint8_t> data) {
        std::size_t done = 0;
        while (done < data.size()) {
            // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed peer into an error instead of a SIGPIPE that would end the test process.
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                ADD_FAILURE() << "raw write failed after " << done << " bytes";
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // Exactly n bytes; none when the stream ended, broke or stayed quiet too long.
    std::optional<Bytes> read(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        Bytes out(n);
        std::size_t done = 0;
        while (done < n) {
            // The timeout starts afresh for each piece, so a trickling sender can stretch the
            // whole read beyond it. With n = 0 the loop is skipped and an empty result comes back
            // without waiting.
            if (!readable(timeout)) return std::nullopt;
            ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
            if (got <= 0) return std::nullopt;
            done += static_cast<std::size_t>(got);
        }
        return out;
    }

    // True once the other side has closed (or reset) the stream; data still
    // arriving before that is skipped.
    bool endsWithin(std::chrono::milliseconds timeout = 10s) {
        std::uint8_t sink[4096];
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!readable(std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())))
                return false;
            // On a readable socket, 0 means an orderly close and -1 an error such as a reset; both
            // count as the end.
            if (::recv(fd_, sink, sizeof sink, 0) <= 0) return true;
        }
        return false;
    }

    // Nothing arrives and the stream stays open for a while.
    bool quietFor(std::chrono::milliseconds span) { return !readable(span); }

    // Ends the connection with a reset instead of an orderly close.
    void reset() {
        // Lingering for zero seconds makes close() drop unsent data and send an RST. The exchange
        // below leaves -1 behind, so the destructor does not close a number the kernel may have
        // given out again.
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(std::exchange(fd_, -1));
    }

private:
    bool readable(std::chrono::milliseconds timeout) {
        // poll reports hang-ups and errors unasked, so a closed or broken stream counts as
        // readable too, and recv tells which it was.
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    }

    int fd_ = -1;
};

// A listening socket on an ephemeral loopback port.
class RawListener {
public:
    RawListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        // The bind asked for port 0, so the port the kernel chose is read back here. As the socket
        // already listens, a client can connect before accept() is called.
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~RawListener() { ::close(fd_); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    std::uint16_t port() const { return port_; }

    RawSocket accept(std::chrono::milliseconds timeout = 10s) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout gives a socket without a descriptor, which valid() tells apart.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return RawSocket();
        return RawSocket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// The body is as received when it comes from readFrame(), and decrypted when it comes from
// readSealed().
struct RawFrame {
    std::uint8_t kind = 0;
    Bytes body;
};

class RawPeer {
public:
    explicit RawPeer(RawSocket s) : socket(std::move(s)) {}

    static Bytes header(std::uint8_t kind, std::uint32_t length) {
        // For kind 1 and length 258 the bytes are 1, 0, 0, 1, 2. The length is taken as given, so
        // a header can promise more or less than follows.
        return {kind, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    }
    static Bytes frame(std::uint8_t kind, std::span<const std::uint8_t> body) {
        Bytes out = header(kind, static_cast<std::uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    void writeFrame(std::uint8_t kind, std::span<const std::uint8_t> body) { socket.write(frame(kind, body)); }

    std::optional<RawFrame> readFrame(std::chrono::milliseconds timeout = 10s) {
        auto head = socket.read(5, timeout);
        if (!head) return std::nullopt;
        std::uint32_t length = std::uint32_t{(*head)[1]} << 24 | std::uint32_t{(*head)[2]} << 16 |
                               std::uint32_t{(*head)[3]} << 8 | (*head)[4];
        auto body = socket.read(length, timeout);
        if (!body) return std::nullopt;
        return RawFrame{(*head)[0], std::move(*body)};
    }

    // A whole frame sealed with the sending cipher, its header as associated data.
    Bytes sealed(std::uint8_t kind, std::span<const std::uint8_t> payload) {
        Bytes head = header(kind, static_cast<std::uint32_t>(payload.size() + NoiseCipher::overhead));
        // `head` stays apart from `out`, since appending may move the storage of `out` while the
        // header is still needed as associated data.
        Bytes out = head;
        EXPECT_TRUE(tx->sealAppending(out, payload, head));
        return out;
    }
    Bytes sealed(const Control& message) {
        // `text` owns the bytes the span points at, so it has to live until they are sealed.
        auto text = message.encode();
        return sealed(1, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
    }
    void writeSealed(const Control& message) { socket.write(sealed(message)); }

    // The next frame, opened; none when it does not open or does not come.
    std::optional<RawFrame> readSealed(std::chrono::milliseconds timeout = 10s) {
        auto f = readFrame(timeout);
        if (!f) return std::nullopt;
        // Rebuilding the header gives the very five bytes received, because readFrame() took
        // exactly the announced length. A kind altered on the way makes opening fail.
        auto opened = rx->open(f->body, header(f->kind, static_cast<std::uint32_t>(f->body.size())));
        if (!opened) return std::nullopt;
        return RawFrame{f->kind, std::move(opened).value()};
    }
    std::optional<Control> readControl(std::chrono::milliseconds timeout = 10s) {
        auto f = readSealed(timeout);
        // Kind 1 is a control message. A frame of another kind is used up all the same and cannot
        // be read again.
        if (!f || f->kind != 1) return std::nullopt;
        auto decoded = Control::decode(std::span<const std::uint8_t>(f->body));
        if (auto* c = std::get_if<Control>(&decoded)) return *c;
        return std::nullopt;
    }

    // The initiator's three steps: message 1 out, 2 in, 3 out.
    bool handshakeAsInitiator() {
        NoiseXX noise(true, identity, prologueBytes());
        auto m1 = noise.write();
        writeFrame(4, m1.value());
        auto m2 = readFrame();
        if (!m2 || m2->kind != 4 || !noise.read(m2->body)) return false;
        auto m3 = noise.write();
        if (!m3) return false;
        writeFrame(4, m3.value());
        return finish(noise);
    }

    // The responder's: message 1 in, 2 out, 3 in.
    bool handshakeAsResponder() {
        NoiseXX noise(false, identity, prologueBytes());
        auto m1 = readFrame();
        if (!m1 || m1->kind != 4 || !noise.read(m1->body)) return false;
        auto m2 = noise.write();
        if (!m2) return false;
        writeFrame(4, m2.value());
        auto m3 = readFrame();
        if (!m3 || m3->kind != 4 || !noise.read(m3->body)) return false;
        return finish(noise);
    }

    static std::span<const std::uint8_t> prologueBytes() {
        // Each side hashes the prologue without sending it, so a different one shows when message
        // 2 fails to authenticate. Static storage keeps the returned span valid after the call.
        static constexpr std::uint8_t text[] = {'Q', 'u', 'o', 'r', 'v', 'e', 'l', '/', '2'};
        return text;
    }

    RawSocket socket;
    // Given to the handshake as this side's key; setting it beforehand lets several connections
    // come from the same peer.
    X25519Key identity = *X25519Key::generate();
    std::optional<NoiseCipher> tx, rx;
    Bytes binding;
    std::optional<X25519Key::PublicKey> remoteStatic;

private:
    bool finish(const NoiseXX& noise) {
        auto t = noise.split();
        if (!t) return false;
        // split() already sorts the two ciphers by direction, so the same lines serve initiator
        // and responder.
        tx = t.value().sending;
        rx = t.value().receiving;
        binding.assign(noise.h().begin(), noise.h().end());
        remoteStatic = noise.remoteStatic();
        return true;
    }
};

}  // namespace quorvel::testing
