#include "secure/Transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/dispatch/SerialQueue.h"
#include "platform/net/SocketOptions.h"

namespace quorvel {

namespace {

// The socket once the adapter has handed it over: read first on the shared
// pool as bytes arrive (readAsync), then by the connection's reading thread,
// which blocks in recv; written on the sender's thread while
// nothing waits before it, and otherwise by a writing thread of its own,
// which waits for room with poll. The descriptor closes once the last of them lets go, so it is
// never reused under a read or write still running; the end is a shutdown.
class SocketStream final : public ByteSource, public std::enable_shared_from_this<SocketStream> {
public:
    SocketStream(int fd, std::weak_ptr<Queue> queue)
        : fd_(fd), queue_(std::move(queue)), waiter_(SerialQueue::pool().get_executor()) {}
    int descriptor() const { return fd_; }
    ~SocketStream() override {
        // The waiter only watches the descriptor; it is closed here, once.
        if (waiter_.is_open()) waiter_.release();
        ::close(fd_);
    }

    void readAsync(std::span<std::uint8_t> into, std::function<void(Read)> done) override {
        std::error_code ec;
        if (!waiter_.is_open()) waiter_.assign(fd_, ec);
        if (ec) {
            done({0, ec});
            return;
        }
        waiter_.async_read_some(asio::buffer(into.data(), into.size()),
                                [self = shared_from_this(), done = std::move(done)](std::error_code ec, std::size_t n) {
                                    // The peer's end of the stream is no failure.
                                    if (ec == asio::error::eof) ec.clear();
                                    done({ec ? 0 : n, quorvel::systemError(ec)});
                                });
    }

    Read read(std::span<std::uint8_t> into) override {
        if (!blocking_) {
            blocking_ = true;
            if (waiter_.is_open()) waiter_.release();
            // Reads block in the kernel, which hands a waiting read what
            // arrives as it comes; waiting with poll and then reading costs a
            // large frame about a tenth of its throughput. Writes pass
            // MSG_DONTWAIT, so they still never block.
            if (const int flags = ::fcntl(fd_, F_GETFL); flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
        }
        for (;;) {
            const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
            if (n >= 0) return {static_cast<std::size_t>(n), {}};
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Only when the descriptor could not be made blocking.
                pollfd wanted{fd_, POLLIN, 0};
                if (::poll(&wanted, 1, -1) < 0 && errno != EINTR) return {0, systemError(errno)};
            } else if (errno != EINTR) {
                return {0, systemError(errno)};
            }
        }
    }

    void wake() override {
        ::shutdown(fd_, SHUT_RDWR);
        std::lock_guard guard(lock_);
        shut_ = true;
        room_.notify_all();
    }

    Transport::SendCompletion send(Bytes data, Transport::SendCompletion completion) {
        std::lock_guard guard(lock_);
        if (shut_) {
            complete(std::move(completion), systemError(ECANCELED));
            return nullptr;
        }
        std::size_t written = 0;
        if (sends_.empty()) {
            // Nothing waits before it: straight into the socket, as far as
            // there is room.
            const ssize_t n = writeSome(data, 0);
            if (n < 0) {
                broke(std::move(completion), errno);
                return nullptr;
            }
            written = static_cast<std::size_t>(n);
            if (written == data.size()) return completion;
        }
        owed_ += data.size() - written;
        sends_.push_back({std::move(data), written, std::move(completion)});
        if (!writing_) {
            writing_ = true;
            try {
                std::thread([self = shared_from_this()] { self->writeLoop(); }).detach();
            } catch (const std::system_error&) {
                writing_ = false;
                shutLocked();
            }
        } else {
            room_.notify_all();
        }
        return nullptr;
    }

    std::size_t owed() {
        std::lock_guard guard(lock_);
        return owed_;
    }

private:
    struct Pending {
        Bytes data;
        std::size_t written;
        Transport::SendCompletion completion;
    };

    static std::error_code systemError(int code) { return {code, std::system_category()}; }

    // -1 with errno for a broken socket; 0 when it is full.
    ssize_t writeSome(const Bytes& data, std::size_t from) {
        for (;;) {
            const ssize_t n = ::send(fd_, data.data() + from, data.size() - from, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            if (errno != EINTR) return -1;
        }
    }

    // The writing thread: the buffers the sender could not write at once, in
    // order, each as room appears.
    void writeLoop() {
        std::unique_lock guard(lock_);
        for (;;) {
            room_.wait(guard, [&] { return shut_ || !sends_.empty(); });
            if (shut_) {
                for (auto& p : sends_) complete(std::move(p.completion), systemError(ECANCELED));
                sends_.clear();
                owed_ = 0;
                return;
            }
            Pending& front = sends_.front();  // stays in place: the deque only grows at the back meanwhile
            guard.unlock();
            pollfd wanted{fd_, POLLOUT, 0};
            ::poll(&wanted, 1, -1);
            const ssize_t n = writeSome(front.data, front.written);
            guard.lock();
            if (shut_) continue;
            if (n < 0) {
                const int code = errno;
                auto completion = std::move(front.completion);
                owed_ -= front.data.size() - front.written;
                sends_.pop_front();
                broke(std::move(completion), code);
                continue;
            }
            front.written += static_cast<std::size_t>(n);
            owed_ -= static_cast<std::size_t>(n);
            if (front.written == front.data.size()) {
                complete(std::move(front.completion), {});
                sends_.pop_front();
            }
        }
    }

    // A write error ends the stream: the reading thread then sees it end.
    void broke(Transport::SendCompletion completion, int code) {
        complete(std::move(completion), systemError(code));
        shutLocked();
    }
    void shutLocked() {
        ::shutdown(fd_, SHUT_RDWR);
        shut_ = true;
        room_.notify_all();
    }

    // Never inside the call that sent: on the connection's queue.
    void complete(Transport::SendCompletion completion, std::error_code error) {
        if (!completion) return;
        if (auto queue = queue_.lock()) queue->async([completion = std::move(completion), error] { completion(error); });
    }

    const int fd_;
    const std::weak_ptr<Queue> queue_;
    // Waits for bytes on the pool until the reading thread takes over; both
    // touch it only between reads, one at a time.
    asio::posix::stream_descriptor waiter_;
    bool blocking_ = false;  // the reading thread's
    std::mutex lock_;
    std::condition_variable room_;
    std::deque<Pending> sends_;  // the front one is being written
    std::size_t owed_ = 0;       // of sends_, the bytes not written yet
    bool writing_ = false;       // the writing thread runs
    bool shut_ = false;
};

class TcpTransport final : public Transport {
public:
    explicit TcpTransport(std::shared_ptr<TcpConnection> connection) : connection_(std::move(connection)) {
        connection_->handOverSocketWhenReady();
    }
    ~TcpTransport() override { end(); }

    void start(std::shared_ptr<Queue> queue, TcpStateHandler onState) override {
        {
            std::lock_guard guard(lock_);
            queue_ = queue;
        }
        connection_->start(std::move(queue), std::move(onState));
    }
    std::shared_ptr<ByteSource> takeReading() override {
        std::lock_guard guard(lock_);
        if (stream_ || ended_) return nullptr;
        const int fd = connection_->takeSocket();
        if (fd < 0) return nullptr;
        stream_ = std::make_shared<SocketStream>(fd, queue_);
        return stream_;
    }
    SendCompletion send(Bytes data, SendCompletion completion) override {
        std::shared_ptr<SocketStream> stream;
        {
            std::lock_guard guard(lock_);
            stream = stream_;
        }
        if (stream) return stream->send(std::move(data), std::move(completion));
        connection_->send(std::move(data), std::move(completion));
        return nullptr;
    }
    std::size_t owed() const override {
        std::shared_ptr<SocketStream> stream;
        {
            std::lock_guard guard(lock_);
            stream = stream_;
        }
        // Before the stream is handed over only the handshake goes out.
        return stream ? stream->owed() : 0;
    }
    void cancel() override {
        end();
        connection_->cancel();
    }
    std::string endpointText() const override { return connection_->endpoint().text(); }
    std::string remoteHost() const override { return connection_->endpoint().host; }
    std::optional<NetPath> currentPath() const override { return connection_->currentPath(); }
    std::optional<double> roundTripTime() const override {
        // The stream holds the descriptor open while it is asked.
        std::lock_guard guard(lock_);
        if (stream_) return SocketOptions::roundTripTime(stream_->descriptor());
        return SocketOptions::roundTripTime(connection_->nativeHandle());
    }

private:
    void end() {
        std::lock_guard guard(lock_);
        ended_ = true;
        if (stream_) stream_->wake();
    }

    const std::shared_ptr<TcpConnection> connection_;
    mutable std::mutex lock_;
    std::weak_ptr<Queue> queue_;
    std::shared_ptr<SocketStream> stream_;
    bool ended_ = false;
};

}  // namespace

std::shared_ptr<Transport> Transport::over(std::shared_ptr<TcpConnection> connection) {
    return std::make_shared<TcpTransport>(std::move(connection));
}

}  // namespace quorvel
