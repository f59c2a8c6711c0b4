#pragma once
// The byte stream under a peer connection: exactly what the connection needs
// of a TCP socket, so that a stream held in memory can stand in for one (the
// fuzzer feeds its bytes this way). over() adapts a TcpConnection.
//
// Every completion and state change is posted to the queue given to start(),
// never run inside the call that caused it.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/dispatch/Queue.h"
#include "platform/net/NetPath.h"
#include "platform/net/TcpConnection.h"
#include "platform/net/TcpState.h"
#include "protocol/Bytes.h"

namespace quorvel {

class Transport {
public:
    using ReceiveCompletion = TcpConnection::ReceiveCompletion;
    using SendCompletion = TcpConnection::SendCompletion;

    virtual ~Transport() = default;

    static std::shared_ptr<Transport> over(std::shared_ptr<TcpConnection> connection);

    virtual void start(std::shared_ptr<Queue> queue, TcpStateHandler onState) = 0;
    // Exactly n bytes, fewer when the stream ended mid-way, none when it had
    // ended before; an error when the stream broke.
    virtual void receive(std::size_t n, ReceiveCompletion completion) = 0;
    // The whole buffer, in the order of the calls, never interleaved.
    virtual void send(Bytes data, SendCompletion completion) = 0;
    virtual void cancel() = 0;
    // The other side, for log lines.
    virtual std::string endpointText() const = 0;
    // Absent until the stream is up.
    virtual std::optional<NetPath> currentPath() const = 0;
};

}  // namespace quorvel
