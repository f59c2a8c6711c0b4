#pragma once
// The byte stream under a peer connection: exactly what the connection needs
// of a TCP socket. over() adapts a TcpConnection.
//
// Connecting, state changes, sending and cancelling run through the socket's
// asynchronous adapter; every state change and send completion is posted to
// the queue given to start(). Once the stream is ready its read side belongs
// to the connection (takeReading): at first it waits for bytes without a
// thread of its own (readAsync), so that many connections that have not yet
// proved anything cost a descriptor and a little memory each; later a
// reading thread of the connection's own blocks on it (read): one thread
// woken per arriving message, nothing else in between.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "platform/dispatch/Queue.h"
#include "platform/net/NetPath.h"
#include "platform/net/TcpConnection.h"
#include "platform/net/TcpState.h"
#include "protocol/Bytes.h"

namespace quorvel {

// The read side of a stream, for the one thread that reads it.
class ByteSource {
public:
    struct Read {
        std::size_t n = 0;  // 0: the stream has ended (with `error` when it broke)
        std::error_code error;
    };
    virtual ~ByteSource() = default;
    // Blocks until at least one byte is in `into`, or the stream has ended.
    // Once read has been called, readAsync is no longer used.
    virtual Read read(std::span<std::uint8_t> into) = 0;
    // Without blocking anybody: `done` runs on the shared pool once at least
    // one byte is in `into`, or the stream has ended. One at a time; `into`
    // must stay valid until `done` has run.
    virtual void readAsync(std::span<std::uint8_t> into, std::function<void(Read)> done) = 0;
    // From any thread: ends a read that blocks, and every later one.
    virtual void wake() = 0;
};

class Transport {
public:
    using SendCompletion = TcpConnection::SendCompletion;

    virtual ~Transport() = default;

    static std::shared_ptr<Transport> over(std::shared_ptr<TcpConnection> connection);

    virtual void start(std::shared_ptr<Queue> queue, TcpStateHandler onState) = 0;
    // Once ready, and once: the read side. Absent when it cannot be had, which
    // ends the connection.
    virtual std::shared_ptr<ByteSource> takeReading() = 0;
    // The whole buffer, in the order of the calls, never interleaved. When it
    // left at once, the completion comes back to be run by the caller (outside
    // its locks, on the queue); otherwise it is posted to the queue later and
    // nothing comes back.
    [[nodiscard]] virtual SendCompletion send(Bytes data, SendCompletion completion) = 0;
    // Bytes handed to send and not yet in the socket: what a peer that has
    // stopped reading lets pile up here.
    virtual std::size_t owed() const = 0;
    // Ends the stream both ways; a read that blocks returns.
    virtual void cancel() = 0;
    // The other side, for log lines.
    virtual std::string endpointText() const = 0;
    // Its address alone, without the port.
    virtual std::string remoteHost() const = 0;
    // Absent until the stream is up.
    virtual std::optional<NetPath> currentPath() const = 0;
    // The round-trip time the kernel measures for the stream, in seconds;
    // none before it is up or where there is no socket.
    virtual std::optional<double> roundTripTime() const { return std::nullopt; }
};

}  // namespace quorvel
