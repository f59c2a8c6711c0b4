// Loopback throughput through the TCP adapter (sends handed over from the
// benchmark thread, exact-size receives completed on a serial queue) against
// plain blocking sockets moving the same messages: the benchmark thread
// writes them, a reader thread reads one message after the other.

#include <future>
#include <thread>

#include "platform/dispatch/SerialQueue.h"
#include "platform/net/TcpConnection.h"
#include "platform/net/TcpListener.h"
#include "support/Counter.h"
#include "support/PlainSockets.h"
#include "support/Ratio.h"

namespace {

using namespace quorvel;

constexpr int batch = 256;  // messages per iteration

// The receiving side asks for one message after the other, as a framed
// reader does, and says when the batch is in.
void receiveBatch(const std::shared_ptr<TcpConnection>& c, std::size_t size, int left, std::promise<void>& done) {
    c->receive(size, [c, size, left, &done](std::optional<Bytes> data, std::error_code ec) {
        if (ec || !data) std::abort();
        if (left == 1) {
            done.set_value();
        } else {
            receiveBatch(c, size, left - 1, done);
        }
    });
}

std::shared_ptr<TcpConnection> awaitReady(std::shared_ptr<TcpConnection> c, const std::shared_ptr<Queue>& queue) {
    auto ready = std::make_shared<std::promise<void>>();
    c->start(queue, [ready](const TcpState& s) {
        if (s.kind == TcpState::Kind::ready) ready->set_value();
    });
    ready->get_future().wait();
    return c;
}

void adapter(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto queue = SerialQueue::make("quorvel.bench");
    auto listener = TcpListener::make(TcpParameters::interactive());
    std::promise<std::shared_ptr<TcpConnection>> inbound;
    listener->start(queue, nullptr, [&](std::shared_ptr<TcpConnection> c) { inbound.set_value(std::move(c)); });
    auto client = awaitReady(TcpConnection::make({"127.0.0.1", listener->port()}, TcpParameters::interactive()), queue);
    auto server = awaitReady(inbound.get_future().get(), queue);
    const Bytes message(size, 0x5a);

    for (auto _ : state) {
        std::promise<void> done;
        receiveBatch(server, size, batch, done);
        for (int i = 0; i < batch; ++i) client->send(message);
        done.get_future().wait();
    }
    state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(size));
    client->cancel();
    server->cancel();
    queue->drain();
}
BENCHMARK(adapter)->Arg(1024)->Arg(65536)->UseRealTime();

void plainSockets(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    bench::SocketPair sockets;
    bench::Counter batches;
    std::thread reader([&] {
        Bytes in(size);
        for (;;) {
            for (int i = 0; i < batch; ++i) {
                if (!bench::readAll(sockets.b, in.data(), size)) return;
            }
            batches.add();
        }
    });
    const Bytes message(size, 0x5a);
    std::int64_t n = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            if (!bench::writeAll(sockets.a, message.data(), size)) std::abort();
        }
        batches.waitFor(++n);
    }
    state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(size));
    ::shutdown(sockets.a, SHUT_WR);
    reader.join();
}
BENCHMARK(plainSockets)->Arg(1024)->Arg(65536)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return quorvel::bench::runWithRatios(argc, argv, {
        {"adapter vs plain sockets, 1 KiB messages", "adapter/1024/real_time", "plainSockets/1024/real_time"},
        {"adapter vs plain sockets, 64 KiB messages", "adapter/65536/real_time", "plainSockets/65536/real_time"}});
}
