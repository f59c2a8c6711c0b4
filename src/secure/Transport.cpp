#include "secure/Transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace quorvel {

namespace {

// A descriptor of its own for the socket, so that it stays open until the
// reading thread is done with it, whenever the adapter closes its own.
class SocketSource final : public ByteSource {
public:
    explicit SocketSource(int fd) : fd_(fd) {}
    ~SocketSource() override { ::close(fd_); }

    Read read(std::span<std::uint8_t> into) override {
        // The adapter keeps the socket non-blocking for its own writes, so an
        // empty socket is waited for with poll.
        for (;;) {
            const ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
            if (n >= 0) return {static_cast<std::size_t>(n), {}};
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd wanted{fd_, POLLIN, 0};
                if (::poll(&wanted, 1, -1) < 0 && errno != EINTR) return {0, {errno, std::system_category()}};
            } else if (errno != EINTR) {
                return {0, {errno, std::system_category()}};
            }
        }
    }
    // Shut down rather than closed: the descriptor may not be reused under a
    // read that still runs, and the peer learns of the end at once.
    void wake() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    const int fd_;
};

class TcpTransport final : public Transport {
public:
    explicit TcpTransport(std::shared_ptr<TcpConnection> connection) : connection_(std::move(connection)) {
        connection_->leaveReadingToOwner();
    }
    ~TcpTransport() override { wakeReader(); }

    void start(std::shared_ptr<Queue> queue, TcpStateHandler onState) override {
        connection_->start(std::move(queue), std::move(onState));
    }
    std::shared_ptr<ByteSource> takeReading() override {
        std::lock_guard guard(lock_);
        const int fd = connection_->nativeHandle();
        if (source_ || cancelled_ || fd < 0) return nullptr;
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return nullptr;
        source_ = std::make_shared<SocketSource>(own);
        return source_;
    }
    void send(Bytes data, SendCompletion completion) override {
        connection_->send(std::move(data), std::move(completion));
    }
    void cancel() override {
        wakeReader();
        connection_->cancel();
    }
    std::string endpointText() const override { return connection_->endpoint().text(); }
    std::optional<NetPath> currentPath() const override { return connection_->currentPath(); }

private:
    void wakeReader() {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        if (source_) source_->wake();
    }

    const std::shared_ptr<TcpConnection> connection_;
    std::mutex lock_;
    std::shared_ptr<ByteSource> source_;
    bool cancelled_ = false;
};

}  // namespace

std::shared_ptr<Transport> Transport::over(std::shared_ptr<TcpConnection> connection) {
    return std::make_shared<TcpTransport>(std::move(connection));
}

}  // namespace quorvel
