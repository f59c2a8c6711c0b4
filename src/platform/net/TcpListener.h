#pragma once
// Accepts TCP connections on a port the system picks, on every interface and
// both address families. Each inbound connection is handed over unstarted:
// whoever takes it decides whether to start or cancel it.
//
// States: ready once listening (port() is known from then on), failed when the
// socket cannot be set up or accepting breaks down, cancelled once after
// cancel(). Running short of descriptors or memory (EMFILE, ENFILE, ENOBUFS,
// ENOMEM) is no breakdown: accepting pauses for acceptPause and the socket
// keeps its port, so that a flood that uses up descriptors cannot move the
// listener away from the senders that know it. Dropping the last reference
// closes the socket and silences every callback still due.

#include <atomic>
#include <functional>
#include <memory>

#include "platform/dispatch/Queue.h"
#include "platform/net/TcpConnection.h"
#include "platform/net/TcpParameters.h"
#include "platform/net/TcpState.h"

namespace quorvel {

class TcpListener {
public:
    using ConnectionHandler = std::function<void(std::shared_ptr<TcpConnection>)>;

    // How long accepting waits when descriptors or memory ran short.
    static constexpr Seconds acceptPause = 0.1;

    // `parameters` apply to every accepted connection; a required interface
    // binds the listening socket to it.
    static std::shared_ptr<TcpListener> make(TcpParameters parameters);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds and listens before returning, so that port() is known at once when
    // that worked. Callbacks are posted to `queue`, held weakly. A second
    // start does nothing; a start after cancel() reports cancelled.
    void start(std::shared_ptr<Queue> queue, TcpStateHandler onState, ConnectionHandler onConnection);
    void cancel();

    // 0 until listening.
    std::uint16_t port() const { return port_; }
    // How often accepting has paused for want of descriptors or memory.
    int pauses() const;

private:
    class Core;
    explicit TcpListener(std::shared_ptr<Core> core);
    const std::shared_ptr<Core> core_;
    std::atomic<bool> started_{false};
    std::atomic<std::uint16_t> port_{0};
};

}  // namespace quorvel
