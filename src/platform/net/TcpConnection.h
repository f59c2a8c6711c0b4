#pragma once
// One TCP connection, outgoing (made to an endpoint) or incoming (handed over
// by a TcpListener). Nothing happens until start(queue); from then on every
// callback runs on that queue, in the order the events happened.
//
// States: ready once connected; failed with the error when connecting fails
// (refused, unreachable, the connect timeout, a required interface that cannot
// be bound) or the socket breaks; cancelled once after cancel(). A connect
// attempt is never retried, so `waiting` is not reported: the callers try the
// next address of a peer as soon as one fails, and a refused connect would
// only keep them waiting for their own time limit with the same error.
//
// The socket runs on the shared dispatch pool. It is read ahead of the
// receives into a bounded buffer (readAhead), so that the next message is
// already here when it is asked for; a receive that finds its bytes there
// completes without waiting for the socket's thread, and a small send with
// nothing queued before it is written on the caller's thread. Dropping the
// last reference closes the socket and silences every callback still due.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/net/NetPath.h"
#include "platform/net/TcpEndpoint.h"
#include "platform/net/TcpParameters.h"
#include "platform/net/TcpState.h"

namespace quorvel {

using Bytes = std::vector<std::uint8_t>;

class TcpConnection {
public:
    // The bytes (exactly n of them, or fewer when the peer ended the stream
    // mid-way, or none when it had ended before) and an error when the socket
    // failed or the receive could not run.
    using ReceiveCompletion = std::function<void(std::optional<Bytes> data, std::error_code error)>;
    // The buffer was written whole, or could not be (the error says why).
    using SendCompletion = std::function<void(std::error_code error)>;

    // How far reading runs ahead of the receives; a receive larger than this
    // reads the rest of its bytes straight into its own buffer.
    static constexpr std::size_t readAhead = 4 << 20;

    static std::shared_ptr<TcpConnection> make(TcpEndpoint endpoint, TcpParameters parameters);
    // An accepted socket; the listener's parameters apply from start() on.
    static std::shared_ptr<TcpConnection> adopt(asio::ip::tcp::socket socket, const TcpParameters& parameters);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Connects (or, accepted, just reports ready). Callbacks are posted to
    // `queue`, held weakly: once the queue is gone they are dropped. A second
    // start does nothing; a start after cancel() reports cancelled.
    void start(std::shared_ptr<Queue> queue, TcpStateHandler onState);

    // Before start(): once ready, the socket leaves the adapter, so that its
    // owner reads and writes it with threads of its own and no event loop
    // wakes for its bytes. takeSocket() then gives the descriptor once (the
    // adapter closes it if nobody takes it); states (cancelled after
    // cancel()) and the path are still reported; receive and send fail with
    // EPERM.
    void handOverSocketWhenReady();
    // The descriptor handed over, or -1 before ready, after the end, or when
    // it was taken already.
    int takeSocket();

    // Exactly n bytes; n = 0 completes at once with an empty body. Asked for
    // before ready, it waits for it. One receive at a time: a second one while
    // one is pending fails with EINPROGRESS. Once the connection has ended it
    // fails at once: with ECANCELED after cancel(), else with the failure.
    // Completions due before start() have no queue to go to and are dropped.
    void receive(std::size_t n, ReceiveCompletion completion);

    // Writes the buffer whole. Buffers leave in the order of the send calls and
    // never interleave, from whatever threads they come; sends before ready
    // wait for it. A write error fails the connection.
    void send(Bytes data, SendCompletion completion = nullptr);

    // Closes the connection from any thread, also one never started: pending
    // receives and sends complete with ECANCELED, then the state
    // callback reports cancelled, once however often this is called.
    void cancel();

    // Where it goes to, or for an accepted connection where it came from.
    const TcpEndpoint& endpoint() const { return endpoint_; }
    // Absent until the connection is ready.
    std::optional<NetPath> currentPath() const;

    // The socket's descriptor while it is open, for reading back socket
    // options; -1 otherwise.
    int nativeHandle() const;

private:
    class Core;
    TcpConnection(TcpEndpoint endpoint, std::shared_ptr<Core> core);
    const TcpEndpoint endpoint_;
    const std::shared_ptr<Core> core_;
};

}  // namespace quorvel
