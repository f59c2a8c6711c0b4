#pragma once
// Real connections over loopback for the adapter's tests: a listener on an
// ephemeral port, connections to it, and inboxes that collect what arrives on
// the callback queue so that the test thread can wait for it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/SerialQueue.h"
#include "platform/net/TcpConnection.h"
#include "platform/net/TcpListener.h"

namespace quorvel::testing {

// Items put from any thread, taken in order by the test. Waits are bounded so
// that a missing callback fails the test instead of hanging it.
template <class T>
class Inbox {
public:
    void put(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        all_.push_back(items_.back());
        changed_.notify_all();
    }
    std::optional<T> take(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }
    // Everything put so far, taken or not.
    std::vector<T> all() const {
        std::lock_guard lock(mutex_);
        return all_;
    }
    auto putter() {
        return [this](auto item) { put(std::move(item)); };
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
    std::vector<T> all_;
};

struct Received {
    std::optional<Bytes> data;
    std::error_code error;
};

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One side of a connection with its own inbox of states.
struct Side {
    std::shared_ptr<TcpConnection> connection;
    std::shared_ptr<Inbox<TcpState>> states = std::make_shared<Inbox<TcpState>>();

    void start(const std::shared_ptr<Queue>& queue) {
        connection->start(queue, [states = states](const TcpState& s) { states->put(s); });
    }
    std::optional<TcpState> nextState() { return states->take(); }

    // Asks for n bytes; the result lands in the inbox.
    std::shared_ptr<Inbox<Received>> receiveLater(std::size_t n) {
        auto inbox = std::make_shared<Inbox<Received>>();
        connection->receive(n, [inbox](std::optional<Bytes> d, std::error_code e) { inbox->put({std::move(d), e}); });
        return inbox;
    }
    Received receive(std::size_t n) {
        auto r = receiveLater(n)->take();
        EXPECT_TRUE(r) << "receive(" << n << ") never completed";
        return r.value_or(Received{std::nullopt, systemError(ETIMEDOUT)});
    }
    std::error_code send(Bytes data) {
        auto inbox = std::make_shared<Inbox<std::error_code>>();
        connection->send(std::move(data), inbox->putter());
        auto r = inbox->take();
        EXPECT_TRUE(r) << "send never completed";
        return r.value_or(systemError(ETIMEDOUT));
    }
};

class LoopbackTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The inboxes below outlive whatever the queue still runs for them.
        listener.reset();
        queue->drain();
    }

    void startListener(TcpParameters parameters = TcpParameters::interactive()) {
        listener = TcpListener::make(std::move(parameters));
        listener->start(queue, listenerStates.putter(), inbound.putter());
        ASSERT_NE(listener->port(), 0);
        ASSERT_EQ(listenerStates.take(), TcpState::ready());
    }

    Side connect(TcpParameters parameters = TcpParameters::interactive(), std::string host = "127.0.0.1") {
        Side side{TcpConnection::make(TcpEndpoint{std::move(host), listener->port()}, std::move(parameters))};
        side.start(queue);
        return side;
    }

    // The next connection the listener hands over, not started yet.
    Side accept() {
        auto c = inbound.take();
        EXPECT_TRUE(c) << "no inbound connection";
        return Side{c.value_or(nullptr)};
    }

    // A client and the server side of its connection, both ready.
    std::pair<Side, Side> connectedPair(TcpParameters parameters = TcpParameters::interactive()) {
        Side client = connect(std::move(parameters));
        EXPECT_EQ(client.nextState(), TcpState::ready());
        Side server = accept();
        if (server.connection) {
            server.start(queue);
            EXPECT_EQ(server.nextState(), TcpState::ready());
        }
        return {std::move(client), std::move(server)};
    }

    std::shared_ptr<SerialQueue> queue = SerialQueue::make("quorvel.test");
    std::shared_ptr<TcpListener> listener;
    Inbox<TcpState> listenerStates;
    Inbox<std::shared_ptr<TcpConnection>> inbound;
};

}  // namespace quorvel::testing

namespace quorvel {
// Readable failures: "failed(Connection refused)".
inline void PrintTo(const TcpState& s, std::ostream* os) {
    static const char* names[] = {"waiting", "failed", "ready", "cancelled"};
    *os << names[static_cast<int>(s.kind)];
    if (s.error) *os << "(" << s.error.message() << ")";
}
}  // namespace quorvel
