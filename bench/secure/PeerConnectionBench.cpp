// What a peer connection costs on loopback against plain blocking sockets
// moving the same bytes in the same run:
// - encrypted video frames of 64 KiB and 1 MiB from one connection to another
//   (a window of frames in flight, as a video sender keeps it) against a
//   socket pair carrying frames of the same size, read header then body;
// - a small control message and its answer against a plain ping of the same
//   size, so the round trip halves to the one-way latency on both sides. Each
//   answer sends the next ping from the connection's queue, as a connection
//   answering its peer does, and the plain side answers from a blocked read:
//   neither pays for waking the benchmark thread in between;
// - handshake-and-ready connections per second against plain connect and
//   accept.
// FLOOR is the least an encrypted connection can cost here: plain blocking
// sockets, each frame sealed with AES-GCM on the writing thread and opened on
// the reading thread, header as associated data, as the connection frames
// them. One core of AES-GCM runs at about loopback speed, so throughput and
// latency are judged against it. Its pipelined form seals the next video
// frame on one thread while another writes the last one.

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <sys/resource.h>

#include "platform/dispatch/SerialQueue.h"
#include "platform/net/TcpListener.h"
#include "secure/PeerConnection.h"
#include "support/Counter.h"
#include "support/PlainSockets.h"
#include "support/Ratio.h"
#include "base/Log.h"
#include "trust/Trust.h"

namespace {

using namespace quorvel;
using bench::Counter;

constexpr std::size_t videoBytesPerIteration = 16 << 20;
constexpr std::int64_t videoWindow = 8;  // frames handed over and not yet sent
constexpr int pingsPerIteration = 100;

std::shared_ptr<Trust> benchTrust() {
    static auto trust = std::make_shared<Trust>(std::filesystem::temp_directory_path() / "quorvel-peer-bench" / "trust");
    return trust;
}

// Two connected, authorized peer connections.
struct PeerPair {
    std::shared_ptr<SerialQueue> queue = SerialQueue::make("quorvel.bench");
    std::shared_ptr<TcpListener> listener = TcpListener::make(TcpParameters::interactive());
    std::shared_ptr<PeerConnection> client, server;
    Counter ready;

    // Runs before start so that the first frames find the callbacks set.
    explicit PeerPair(const std::function<void(PeerPair&)>& wire) {
        std::mutex m;
        std::condition_variable accepted;
        listener->start(queue, nullptr, [&](std::shared_ptr<TcpConnection> c) {
            std::lock_guard lock(m);
            server = PeerConnection::make(std::move(c), "in", false, benchTrust()->identity());
            accepted.notify_all();
        });
        client = PeerConnection::make(TcpConnection::make({"127.0.0.1", listener->port()}, TcpParameters::interactive()),
                                      "out", true, benchTrust()->identity());
        {
            std::unique_lock lock(m);
            client->onReady = [this] { ready.add(); };
            client->start();
            accepted.wait(lock, [&] { return server != nullptr; });
        }
        listener.reset();  // its handler refers to this constructor's locals
        server->onReady = [this] { ready.add(); };
        wire(*this);
        server->start();
        ready.waitFor(2);
        client->setAuthorized(true);
        server->setAuthorized(true);
    }
    ~PeerPair() {
        client.reset();
        server.reset();
        queue->drain();
    }
};

// Context switches of the whole process (all its threads), voluntary or not:
// what a message costs in wake-ups, which a busy machine disturbs less than
// the time it takes.
std::int64_t contextSwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Counts the context switches of a benchmark's loop per message.
class SwitchCount {
public:
    explicit SwitchCount(benchmark::State& state) : state_(state), start_(contextSwitches()) {}
    void report(std::int64_t messages) {
        state_.counters["switches_per_message"] =
            messages ? double(contextSwitches() - start_) / double(messages) : 0.0;
    }

private:
    benchmark::State& state_;
    std::int64_t start_;
};

// --- Video throughput ------------------------------------------------------

void peerVideo(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto batch = static_cast<std::int64_t>(videoBytesPerIteration / size);
    Counter received, sent;
    PeerPair pair([&](PeerPair& p) { p.server->onVideo = [&](Bytes) { received.add(); }; });
    const Bytes packet(size, 0x5a);
    std::int64_t total = 0;
    SwitchCount switches(state);
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i) {
            sent.waitBelow([&] { return pair.client->inflightVideo(); }, videoWindow);
            pair.client->sendVideo(packet, [&] { sent.add(); });
        }
        total += batch;
        received.waitFor(total);
    }
    switches.report(total);
    // The completions use the counters here; none may still be due.
    sent.waitBelow([&] { return pair.client->inflightVideo(); }, 1);
    state.SetBytesProcessed(total * static_cast<std::int64_t>(size));
}
BENCHMARK(peerVideo)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// The same bytes per frame (header, payload, tag), read as a framed reader
// reads them.
void plainVideo(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto batch = static_cast<std::int64_t>(videoBytesPerIteration / size);
    const std::size_t frameSize = PeerConnection::headerLength + size + NoiseCipher::overhead;
    bench::SocketPair sockets;
    Counter received;
    std::thread reader([&] {
        Bytes buffer(frameSize);
        while (bench::readAll(sockets.b, buffer.data(), PeerConnection::headerLength) &&
               bench::readAll(sockets.b, buffer.data(), frameSize - PeerConnection::headerLength))
            received.add();
    });
    const Bytes frame(frameSize, 0x5a);
    std::int64_t total = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i) bench::writeAll(sockets.a, frame.data(), frame.size());
        total += batch;
        received.waitFor(total);
    }
    ::shutdown(sockets.a, SHUT_WR);
    reader.join();
    state.SetBytesProcessed(total * static_cast<std::int64_t>(size));
}
BENCHMARK(plainVideo)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// --- Control latency -------------------------------------------------------

void peerPing(benchmark::State& state) {
    Counter done;
    std::atomic<int> left{0};
    PeerPair pair([&](PeerPair& p) {
        p.server->onControl = [server = p.server.get()](const Control& c) {
            if (auto* ping = c.as<Control::Ping>()) server->send(Control::Pong{ping->value});
        };
        p.client->onControl = [&, client = p.client.get()](const Control& c) {
            const auto* pong = c.as<Control::Pong>();
            if (!pong) return;
            if (--left > 0) {
                client->send(Control::Ping{pong->value + 1});
            } else {
                done.add();
            }
        };
    });
    std::int64_t n = 0;
    SwitchCount switches(state);
    for (auto _ : state) {
        left = pingsPerIteration;
        pair.client->send(Control::Ping{0});
        done.waitFor(++n);
    }
    switches.report(2 * n * pingsPerIteration);
}
BENCHMARK(peerPing)->UseRealTime();

// A ping frame of the sealed size, echoed by a thread that reads it whole.
void plainPing(benchmark::State& state) {
    const std::size_t frameSize =
        PeerConnection::headerLength + Control(Control::Ping{12345}).encode()->size() + NoiseCipher::overhead;
    bench::SocketPair sockets;
    std::thread echo([&] {
        Bytes buffer(frameSize);
        while (bench::readAll(sockets.b, buffer.data(), frameSize) && bench::writeAll(sockets.b, buffer.data(), frameSize)) {
        }
    });
    Bytes frame(frameSize, 0x01);
    for (auto _ : state) {
        for (int i = 0; i < pingsPerIteration; ++i) {
            bench::writeAll(sockets.a, frame.data(), frame.size());
            bench::readAll(sockets.a, frame.data(), frame.size());
        }
    }
    ::shutdown(sockets.a, SHUT_WR);
    echo.join();
}
BENCHMARK(plainPing)->UseRealTime();

// --- FLOOR -----------------------------------------------------------------

// One direction's cipher at each end of a socket, keyed alike.
struct SealedLink {
    static constexpr std::array<std::uint8_t, 32> key{7, 7, 7};
    NoiseCipher tx{key}, rx{key};
};

// Header and sealed payload in one buffer, as sendFrame builds it.
Bytes sealedFrame(NoiseCipher& tx, FrameKind kind, std::span<const std::uint8_t> payload) {
    const auto length = static_cast<std::uint32_t>(payload.size() + NoiseCipher::overhead);
    Bytes frame{kind.byte(), static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    frame.reserve(PeerConnection::headerLength + length);
    const Bytes head = frame;
    (void)tx.sealAppending(frame, payload, head);
    return frame;
}

// Header, then the body into a buffer of its length, then opened in place.
bool readOpened(int fd, NoiseCipher& rx) {
    std::array<std::uint8_t, PeerConnection::headerLength> head;
    if (!bench::readAll(fd, head.data(), head.size())) return false;
    const std::uint32_t length = std::uint32_t{head[1]} << 24 | std::uint32_t{head[2]} << 16 |
                                 std::uint32_t{head[3]} << 8 | std::uint32_t{head[4]};
    Bytes body(length);
    if (!bench::readAll(fd, body.data(), body.size())) return false;
    return static_cast<bool>(rx.open(std::move(body), head));
}

void floorVideo(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto batch = static_cast<std::int64_t>(videoBytesPerIteration / size);
    bench::SocketPair sockets;
    SealedLink link;
    Counter received;
    std::thread reader([&] {
        while (readOpened(sockets.b, link.rx)) received.add();
    });
    const Bytes packet(size, 0x5a);
    std::int64_t total = 0;
    SwitchCount switches(state);
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i) {
            const Bytes frame = sealedFrame(link.tx, FrameKind::video, packet);
            bench::writeAll(sockets.a, frame.data(), frame.size());
        }
        total += batch;
        received.waitFor(total);
    }
    switches.report(total);
    ::shutdown(sockets.a, SHUT_WR);
    reader.join();
    state.SetBytesProcessed(total * static_cast<std::int64_t>(size));
}
BENCHMARK(floorVideo)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// Sealing on this thread, writing on another, a window of frames between them.
void floorVideoPipelined(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto batch = static_cast<std::int64_t>(videoBytesPerIteration / size);
    bench::SocketPair sockets;
    SealedLink link;
    Counter received, written;
    std::mutex m;
    std::condition_variable changed;
    std::deque<Bytes> sealed;
    bool done = false;
    std::thread reader([&] {
        while (readOpened(sockets.b, link.rx)) received.add();
    });
    std::thread writer([&] {
        for (;;) {
            Bytes frame;
            {
                std::unique_lock lock(m);
                changed.wait(lock, [&] { return done || !sealed.empty(); });
                if (sealed.empty()) break;
                frame = std::move(sealed.front());
                sealed.pop_front();
            }
            changed.notify_all();
            bench::writeAll(sockets.a, frame.data(), frame.size());
        }
        ::shutdown(sockets.a, SHUT_WR);
    });
    const Bytes packet(size, 0x5a);
    std::int64_t total = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i) {
            Bytes frame = sealedFrame(link.tx, FrameKind::video, packet);
            std::unique_lock lock(m);
            changed.wait(lock, [&] { return std::int64_t(sealed.size()) < videoWindow; });
            sealed.push_back(std::move(frame));
            changed.notify_all();
        }
        total += batch;
        received.waitFor(total);
    }
    {
        std::lock_guard lock(m);
        done = true;
    }
    changed.notify_all();
    writer.join();
    reader.join();
    state.SetBytesProcessed(total * static_cast<std::int64_t>(size));
}
BENCHMARK(floorVideoPipelined)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// The ping of peerPing sealed and opened at both ends, echoed by a thread
// that reads and opens it, then seals and writes the answer.
void floorPing(benchmark::State& state) {
    bench::SocketPair sockets;
    SealedLink there, back;
    const std::string ping = *Control(Control::Ping{12345}).encode();
    const std::string pong = *Control(Control::Pong{12345}).encode();
    auto bytes = [](const std::string& t) {
        return std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
    };
    std::thread echo([&] {
        while (readOpened(sockets.b, there.rx)) {
            const Bytes frame = sealedFrame(back.tx, FrameKind::control, bytes(pong));
            if (!bench::writeAll(sockets.b, frame.data(), frame.size())) break;
        }
    });
    SwitchCount switches(state);
    for (auto _ : state) {
        for (int i = 0; i < pingsPerIteration; ++i) {
            const Bytes frame = sealedFrame(there.tx, FrameKind::control, bytes(ping));
            bench::writeAll(sockets.a, frame.data(), frame.size());
            readOpened(sockets.a, back.rx);
        }
    }
    switches.report(2 * std::int64_t(state.iterations()) * pingsPerIteration);
    ::shutdown(sockets.a, SHUT_WR);
    echo.join();
}
BENCHMARK(floorPing)->UseRealTime();

// --- Connections -----------------------------------------------------------

void peerHandshake(benchmark::State& state) {
    auto queue = SerialQueue::make("quorvel.bench");
    auto listener = TcpListener::make(TcpParameters::interactive());
    Counter ready;
    std::mutex m;
    std::shared_ptr<PeerConnection> server;
    listener->start(queue, nullptr, [&](std::shared_ptr<TcpConnection> c) {
        auto s = PeerConnection::make(std::move(c), "in", false, benchTrust()->identity());
        s->onReady = [&] { ready.add(); };
        s->start();
        std::lock_guard lock(m);
        server = std::move(s);
    });
    std::int64_t n = 0;
    for (auto _ : state) {
        auto client = PeerConnection::make(
            TcpConnection::make({"127.0.0.1", listener->port()}, TcpParameters::interactive()), "out", true,
            benchTrust()->identity());
        client->onReady = [&] { ready.add(); };
        client->start();
        n += 2;
        ready.waitFor(n);
        std::lock_guard lock(m);
        server.reset();
    }
    state.SetItemsProcessed(state.iterations());
    listener.reset();
    queue->drain();
}
BENCHMARK(peerHandshake)->UseRealTime();

void plainConnect(benchmark::State& state) {
    bench::PlainListener listener;
    for (auto _ : state) {
        const int a = listener.connect();
        const int b = ::accept(listener.fd, nullptr, nullptr);
        ::close(b);
        ::close(a);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(plainConnect)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Keep the connections' log lines out of the real log and the system log.
    auto home = std::filesystem::temp_directory_path() / "quorvel-peer-bench";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    quorvel::Log::Testing::setMirror([](std::string_view) {});
    int rc = quorvel::bench::runWithRatios(
        argc, argv,
        {{"video 64 KiB, peer connection vs plain sockets", "peerVideo/65536/real_time", "plainVideo/65536/real_time"},
         {"video 1 MiB, peer connection vs plain sockets", "peerVideo/1048576/real_time",
          "plainVideo/1048576/real_time"},
         {"control round trip, peer connection vs plain ping", "peerPing/real_time", "plainPing/real_time"},
         {"video 64 KiB, peer connection vs FLOOR", "peerVideo/65536/real_time", "floorVideo/65536/real_time"},
         {"video 1 MiB, peer connection vs FLOOR", "peerVideo/1048576/real_time", "floorVideo/1048576/real_time"},
         {"video 64 KiB, peer connection vs pipelined FLOOR", "peerVideo/65536/real_time",
          "floorVideoPipelined/65536/real_time"},
         {"video 1 MiB, peer connection vs pipelined FLOOR", "peerVideo/1048576/real_time",
          "floorVideoPipelined/1048576/real_time"},
         {"control round trip, peer connection vs FLOOR", "peerPing/real_time", "floorPing/real_time"},
         {"handshake and ready vs plain connect", "peerHandshake/real_time", "plainConnect/real_time"}});
    quorvel::Log::Testing::drain();
    std::filesystem::remove_all(home);
    return rc;
}
