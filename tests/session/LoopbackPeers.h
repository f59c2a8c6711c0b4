#pragma once
// Two encrypted peer connections on loopback, as the sender and this
// receiver hold theirs: `sender` opened the connection, `receiver` accepted
// it. The test gives each its callbacks before it starts; connect() returns
// once both have completed the handshake, and authorizes both.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/dispatch/SerialQueue.h"
#include "platform/net/Loopback.h"
#include "platform/net/TcpParameters.h"
#include "secure/PeerConnection.h"
#include "trust/Trust.h"

namespace quorvel::testing {

class LoopbackPeers {
public:
    // Sets a connection's callbacks; its onReady is the pair's own.
    using Wire = std::function<void(PeerConnection&)>;

    LoopbackPeers(std::shared_ptr<Trust> senderTrust, std::shared_ptr<Trust> receiverTrust)
        : senderTrust_(std::move(senderTrust)), receiverTrust_(std::move(receiverTrust)) {}
    ~LoopbackPeers() { close(); }
    LoopbackPeers(const LoopbackPeers&) = delete;
    LoopbackPeers& operator=(const LoopbackPeers&) = delete;

    ::testing::AssertionResult connect(const Wire& wireSender, const Wire& wireReceiver) {
        listener_ = TcpListener::make(TcpParameters::interactive());
        listener_->start(queue_, nullptr, inbound_.putter());
        for (int i = 0; i < 1000 && listener_->port() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (listener_->port() == 0) return ::testing::AssertionFailure() << "no listening port";

        // The connections may still call back after the test has ended:
        // what they fill outlives the pair.
        sender = PeerConnection::make(
            TcpConnection::make({"127.0.0.1", listener_->port()}, TcpParameters::interactive()), "out", true,
            senderTrust_->identity());
        if (wireSender) wireSender(*sender);
        sender->onReady = [ready = ready_] { ready->put(1); };
        sender->start();
        auto tcp = inbound_.take();
        if (!tcp) return ::testing::AssertionFailure() << "the connection did not arrive";
        receiver = PeerConnection::make(*tcp, "in", false, receiverTrust_->identity());
        if (wireReceiver) wireReceiver(*receiver);
        receiver->onReady = [ready = ready_] { ready->put(1); };
        receiver->start();
        if (!ready_->take() || !ready_->take()) return ::testing::AssertionFailure() << "no handshake";
        sender->setAuthorized(true);
        receiver->setAuthorized(true);
        return ::testing::AssertionSuccess();
    }

    // Both closed (each with its bye) and the listener gone.
    void close() {
        if (sender) sender->close();
        if (receiver) receiver->close();
        listener_.reset();
        queue_->drain();
    }

    std::shared_ptr<PeerConnection> sender, receiver;

private:
    std::shared_ptr<Trust> senderTrust_, receiverTrust_;
    std::shared_ptr<SerialQueue> queue_ = SerialQueue::make("quorvel.test");
    std::shared_ptr<TcpListener> listener_;
    Inbox<std::shared_ptr<TcpConnection>> inbound_;
    std::shared_ptr<Inbox<int>> ready_ = std::make_shared<Inbox<int>>();
};

}  // namespace quorvel::testing
