/*
 * Accepts loopback connections, opens a matching one to the target for each, and copies bytes both
 * ways through two queues of time-stamped chunks. For each direction a reader thread fills a queue
 * and a writer thread empties it, sharing only that queue and its lock. The accept thread adds
 * sockets, queues and threads to lists that the destructor later uses to stop, join and close
 * everything, in that order.
 */
#pragma once
// A TCP relay on loopback that holds every byte for a fixed time in each
// direction, so that a connection through it has that round trip (twice the
// delay) while everything else on loopback has none. Two threads a
// direction and connection: one reads and stamps, one writes when due.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::bench {

// With a delay of 25 ms, a request read at 100 ms leaves at 125, and an immediate answer leaves at
// 150: a round trip of 50 ms.
class DelayProxy {
public:
    // Relays to 127.0.0.1:`target`; connections come in on port().
    DelayProxy(std::uint16_t target, std::chrono::milliseconds oneWay) : target_(target), delay_(oneWay) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        // The port was left at zero for bind, so the kernel picks a free one and getsockname reads
        // it back.
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, since the loop uses the listening socket.
        accepting_ = std::thread([this] { acceptLoop(); });
    }
    ~DelayProxy() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        // Once this thread is joined no connection can be added, so the lists below no longer
        // change.
        accepting_.join();
        {
            std::lock_guard guard(lock_);
            // Shutdown wakes threads blocked in recv or send; closing waits until they are joined,
            // so that no thread uses a descriptor number already given to another socket.
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& pipe : pipes_) pipe->wake();
        for (auto& t : threads_) t.join();
        ::close(listener_);
        for (int fd : open_) ::close(fd);
    }
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    std::uint16_t port() const { return port_; }

private:
    using Clock = std::chrono::steady_clock;

    // One direction: bytes with the time they may leave.
    struct Pipe {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::pair<Clock::time_point, std::vector<char>>> held;
        bool ended = false;
        void wake() {
            std::lock_guard guard(lock);
            ended = true;
            changed.notify_all();
        }
    };

    void acceptLoop() {
        while (!stop_) {
            const int in = ::accept(listener_, nullptr, nullptr);
            if (in < 0) return;
            const int out = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(target_);
            const int one = 1;
            ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                ::close(in);
                ::close(out);
                continue;
            }
            std::lock_guard guard(lock_);
            open_.push_back(in);
            open_.push_back(out);
            relay(in, out);
            relay(out, in);
        }
    }

    // Under lock_.
    void relay(int from, int to) {
        auto pipe = std::make_shared<Pipe>();
        pipes_.push_back(pipe);
        threads_.emplace_back([this, pipe, from] {
            std::vector<char> buffer(64 << 10);
            for (;;) {
                const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
                // Locked only after recv returns, so a reader waiting for data never holds up the
                // writer.
                std::lock_guard guard(pipe->lock);
                if (n <= 0) {
                    pipe->ended = true;
                } else {
                    // One reader stamps with a steady clock and a constant delay, so the front
                    // chunk is always the first due.
                    pipe->held.emplace_back(Clock::now() + delay_, std::vector<char>(buffer.begin(), buffer.begin() + n));
                }
                pipe->changed.notify_all();
                if (n <= 0) return;
            }
        });
        threads_.emplace_back([pipe, to] {
            std::unique_lock guard(pipe->lock);
            for (;;) {
                pipe->changed.wait(guard, [&] { return pipe->ended || !pipe->held.empty(); });
                // Only this direction is closed; the opposite one can still carry data.
                if (pipe->held.empty()) {
                    // The end follows once what came before it has left.
                    ::shutdown(to, SHUT_WR);
                    return;
                }
                const auto due = pipe->held.front().first;
                if (Clock::now() < due) {
                    // A new chunk or the end can wake this early, so the loop checks the due time
                    // again.
                    pipe->changed.wait_until(guard, due);
                    continue;
                }
                auto bytes = std::move(pipe->held.front().second);
                pipe->held.pop_front();
                // Send may block; without the lock the reader goes on stamping chunks as they
                // arrive.
                guard.unlock();
                for (std::size_t done = 0; done < bytes.size();) {
                    const ssize_t n = ::send(to, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
                guard.lock();
            }
        });
    }

    const std::uint16_t target_;
    const std::chrono::milliseconds delay_;
    const int listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<int> open_;
    std::vector<std::shared_ptr<Pipe>> pipes_;
    std::vector<std::thread> threads_;
    std::thread accepting_;
};

}  // namespace quorvel::bench
