#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "Loopback.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/dispatch/VirtualTime.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

const std::error_code canceled = systemError(ECANCELED);

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0) << "option " << name;
    return value;
}

// A port on which nothing listens (bound, then closed again).
std::uint16_t unusedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

class TcpConnectionTest : public LoopbackTest {
protected:
    void SetUp() override { startListener(); }
};

}  // namespace

TEST_F(TcpConnectionTest, connectsToTheListenerWhichHandsTheConnectionOverUnstarted) {
    Side client{TcpConnection::make({"127.0.0.1", listener->port()}, TcpParameters::interactive())};
    EXPECT_FALSE(client.connection->currentPath());
    EXPECT_EQ(client.connection->endpoint().text(), "127.0.0.1:" + std::to_string(listener->port()));
    client.start(queue);
    // Sent and asked for before the connection is up: both wait for it.
    client.connection->send(bytes("early"));
    auto reply = client.receiveLater(4);
    ASSERT_EQ(client.nextState(), TcpState::ready());

    const auto path = client.connection->currentPath();
    ASSERT_TRUE(path);
    ASSERT_TRUE(path->localEndpoint && path->remoteEndpoint);
    EXPECT_EQ(path->remoteEndpoint, (TcpEndpoint{"127.0.0.1", listener->port()}));
    ASSERT_FALSE(path->availableInterfaces.empty());
    EXPECT_EQ(path->availableInterfaces.front(), (NetInterface{"lo", NetInterfaceType::loopback}));

    Side server = accept();
    ASSERT_TRUE(server.connection);
    // The listener listens on both families; an IPv4 peer still shows as IPv4.
    EXPECT_EQ(server.connection->endpoint(), *path->localEndpoint);
    EXPECT_FALSE(server.connection->currentPath());
    EXPECT_FALSE(server.states->take(100ms)) << "an unstarted connection reports nothing";

    server.start(queue);
    ASSERT_EQ(server.nextState(), TcpState::ready());
    const auto serverPath = server.connection->currentPath();
    ASSERT_TRUE(serverPath);
    EXPECT_EQ(serverPath->localEndpoint, path->remoteEndpoint);
    EXPECT_EQ(serverPath->remoteEndpoint, path->localEndpoint);

    const Received r = server.receive(5);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.data, bytes("early"));

    // One receive at a time; the pending one is not disturbed by a second.
    EXPECT_EQ(client.receive(1).error, systemError(EINPROGRESS));
    ASSERT_FALSE(server.send(bytes("pong")));
    const auto answer = reply->take();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, bytes("pong"));
}

TEST_F(TcpConnectionTest, receivesExactlyTheNumberOfBytesAskedFor) {
    auto [client, server] = connectedPair();
    ASSERT_FALSE(client.send(bytes("abcdefgh")));
    ASSERT_FALSE(client.send(bytes("ij")));

    struct Step {
        std::size_t n;
        Bytes expected;
    } steps[] = {{3, bytes("abc")}, {0, {}}, {7, bytes("defghij")}, {0, {}}};
    for (const auto& s : steps) {
        const Received r = server.receive(s.n);
        EXPECT_FALSE(r.error) << s.n;
        // n = 0 gives an empty body, also with nothing waiting to be read.
        ASSERT_TRUE(r.data) << s.n;
        EXPECT_EQ(*r.data, s.expected) << s.n;
    }
}

TEST_F(TcpConnectionTest, peerEndingTheStreamMidMessageDeliversWhatArrivedThenNothing) {
    auto [client, server] = connectedPair();
    // Asked for before anything arrives, so that the socket waits for data,
    // gets part of it and then the end.
    auto first = server.receiveLater(5);
    ASSERT_FALSE(client.send(bytes("xyz")));
    client.connection->cancel();

    auto got = first->take();
    ASSERT_TRUE(got);
    Received r = std::move(*got);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.data, bytes("xyz"));
    // Later receives find the stream over at once.
    for (int i = 0; i < 2; ++i) {
        r = server.receive(1);
        EXPECT_FALSE(r.error) << r.error.message();
        EXPECT_FALSE(r.data);
    }
    // An orderly end of the stream is no failure of the connection.
    EXPECT_FALSE(server.states->take(100ms));
}

TEST_F(TcpConnectionTest, buffersFromTenThreadsArriveWholeAndInEachThreadsOrder) {
    auto [client, server] = connectedPair();
    constexpr int threads = 10, perThread = 60;
    // Each buffer: thread (1 byte), sequence (4), body length (4), then the
    // body, every byte of it thread + sequence. Large bodies make the kernel
    // take them in several writes, which is where interleaving would show.
    auto message = [](int t, std::uint32_t seq) {
        const std::uint32_t length = 1 + (seq * 7919u + t * 104729u) % 200000u;
        Bytes b(9 + length, static_cast<std::uint8_t>(t + seq));
        b[0] = static_cast<std::uint8_t>(t);
        std::memcpy(&b[1], &seq, 4);
        std::memcpy(&b[5], &length, 4);
        return b;
    };
    std::atomic<int> completed{0}, failed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                client.connection->send(message(t, i), [&](std::error_code ec) {
                    ++completed;
                    if (ec) ++failed;
                });
            }
        });
    }

    std::vector<int> next(threads, 0);
    for (int k = 0; k < threads * perThread; ++k) {
        const Received head = server.receive(9);
        ASSERT_TRUE(head.data && head.data->size() == 9) << "message " << k;
        const int t = (*head.data)[0];
        std::uint32_t seq = 0, length = 0;
        std::memcpy(&seq, &(*head.data)[1], 4);
        std::memcpy(&length, &(*head.data)[5], 4);
        ASSERT_LT(t, threads) << "message " << k << " starts inside another one";
        ASSERT_EQ(seq, static_cast<std::uint32_t>(next[t])) << "thread " << t;
        const Bytes expected = message(t, seq);
        ASSERT_EQ(length + 9, expected.size());
        const Received body = server.receive(length);
        ASSERT_TRUE(body.data);
        ASSERT_TRUE(std::equal(body.data->begin(), body.data->end(), expected.begin() + 9))
            << "thread " << t << " message " << seq << " arrived mixed with another";
        ++next[t];
    }
    for (auto& s : senders) s.join();
    // Every completion comes after its buffer was written whole.
    ASSERT_FALSE(client.send(bytes("")));
    EXPECT_EQ(completed, threads * perThread);
    EXPECT_EQ(failed, 0);
}

TEST_F(TcpConnectionTest, cancelBeforeStartConnectsNothingAndStartThenReportsCancelledOnce) {
    Side client{TcpConnection::make({"127.0.0.1", listener->port()}, TcpParameters::interactive())};
    client.connection->cancel();
    client.connection->cancel();
    client.start(queue);
    client.start(queue);
    EXPECT_EQ(client.nextState(), TcpState::cancelled());
    EXPECT_EQ(client.receive(1).error, canceled);

    // Nothing reached the listener: the next connection it hands over is this one.
    Side other = connect();
    ASSERT_EQ(other.nextState(), TcpState::ready());
    Side server = accept();
    ASSERT_TRUE(server.connection);
    EXPECT_EQ(server.connection->endpoint(), other.connection->currentPath()->localEndpoint);
    EXPECT_EQ(client.states->all(), std::vector<TcpState>{TcpState::cancelled()});
}

TEST_F(TcpConnectionTest, cancellingAnInboundConnectionThatNeverStartedClosesIt) {
    Side client = connect();
    ASSERT_EQ(client.nextState(), TcpState::ready());
    Side refused = accept();
    ASSERT_TRUE(refused.connection);
    refused.connection->cancel();

    const Received r = client.receive(1);
    EXPECT_FALSE(r.data);
    EXPECT_TRUE(!r.error || r.error == std::errc::connection_reset) << r.error.message();
}

TEST_F(TcpConnectionTest, cancelEndsAPendingReceiveFirstThenReportsCancelledOnce) {
    Side client = connect();
    ASSERT_EQ(client.nextState(), TcpState::ready());
    auto server = accept().connection;
    ASSERT_TRUE(server);
    // Receive completions and states in one sequence, to see their order.
    Inbox<std::string> events;
    server->start(queue, [&](const TcpState& s) {
        events.put(s.kind == TcpState::Kind::ready ? "ready" : s.kind == TcpState::Kind::cancelled ? "cancelled" : "other");
    });
    server->receive(10, [&](std::optional<Bytes> data, std::error_code ec) {
        events.put("receive " + ec.message() + (data ? " with data" : ""));
    });
    ASSERT_EQ(events.take(), "ready");
    std::vector<std::thread> cancellers;
    for (int i = 0; i < 4; ++i) cancellers.emplace_back([&] { server->cancel(); });
    for (auto& c : cancellers) c.join();

    EXPECT_EQ(events.take(), "receive " + canceled.message());
    EXPECT_EQ(events.take(), "cancelled");
    // Calls after cancel end at once; their completions come after every
    // state that the cancels produced.
    Side after{server};
    EXPECT_EQ(after.send(bytes("late")), canceled);
    EXPECT_EQ(after.receive(1).error, canceled);
    EXPECT_EQ(events.all().size(), 3u);

    // The peer sees the stream end.
    const Received r = client.receive(1);
    EXPECT_FALSE(r.data);
    server.reset();
    queue->drain();
}

TEST_F(TcpConnectionTest, refusedConnectFailsAtOnceWithTheError) {
    Side client{TcpConnection::make({"127.0.0.1", unusedPort()}, TcpParameters::interactive())};
    client.start(queue);
    ASSERT_EQ(client.nextState(), TcpState::failed(systemError(ECONNREFUSED)));
    client.connection->cancel();
    EXPECT_EQ(client.nextState(), TcpState::cancelled());
    EXPECT_EQ(client.send(bytes("x")), canceled);
    EXPECT_EQ(client.states->all().size(), 2u);
}

TEST_F(TcpConnectionTest, peerResetFailsTheConnectionAndEndsItsCalls) {
    auto [client, server] = connectedPair();
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(server.connection->nativeHandle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    server.connection->cancel();

    const auto reset = systemError(ECONNRESET);
    const Received r = client.receive(4);
    EXPECT_EQ(r.error, reset) << r.error.message();
    EXPECT_EQ(client.nextState(), TcpState::failed(reset));
    EXPECT_EQ(client.send(bytes("after")), reset);
    client.connection->cancel();
    EXPECT_EQ(client.nextState(), TcpState::cancelled());
}

TEST_F(TcpConnectionTest, droppingTheConnectionClosesItAndSilencesItsCallbacks) {
    auto [client, server] = connectedPair();
    auto token = std::make_shared<int>(0);
    std::atomic<bool> called{false};
    client.connection->receive(4, [&, token](std::optional<Bytes>, std::error_code) { called = true; });
    client.connection.reset();

    const Received r = server.receive(1);
    EXPECT_FALSE(r.data);
    // The completion is released once the socket's operations are over.
    for (int i = 0; i < 1000 && token.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
    queue->drain();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(called);
    EXPECT_EQ(client.states->all(), std::vector<TcpState>{TcpState::ready()});
}

TEST_F(TcpConnectionTest, setsTheRequestedSocketOptionsOnBothEnds) {
    struct Option {
        const char* name;
        int level, option, interactive, plain;
    } options[] = {
        {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1, 0},
        {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1, 0},
        {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 2, -1},
        {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 1, -1},
        {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 4, -1},
        {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, 6000, 0},
        {"IP_TOS", IPPROTO_IP, IP_TOS, 0x88, 0},
        {"SO_PRIORITY", SOL_SOCKET, SO_PRIORITY, 5, 0},
    };
    auto check = [&](const Side& side, bool interactive, const char* which) {
        const int fd = side.connection->nativeHandle();
        ASSERT_GE(fd, 0) << which;
        for (const auto& o : options) {
            const int expected = interactive ? o.interactive : o.plain;
            if (expected >= 0) {
                EXPECT_EQ(intOption(fd, o.level, o.option), expected) << which << " " << o.name;
            }
        }
    };
    {
        auto [client, server] = connectedPair(TcpParameters::interactive());
        check(client, true, "client");
        check(server, true, "accepted");
    }
    // Only what the parameters ask for is set.
    startListener(TcpParameters{});
    auto [client, server] = connectedPair(TcpParameters{});
    check(client, false, "plain client");
    check(server, false, "plain accepted");
}

// A program this one starts (a restart after an update, a helper tool)
// must not inherit the listening socket or a connection.
TEST_F(TcpConnectionTest, everySocketIsClosedOnExec) {
    startListener();
    auto [client, server] = connectedPair();
    int sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || !target.starts_with("socket:")) continue;
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;  // the directory's own, closed meanwhile
        ++sockets;
        EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " (" << target << ")";
    }
    EXPECT_GE(sockets, 3) << "the listener and both ends";
}

TEST_F(TcpConnectionTest, requiredInterfaceIsBoundOrTheAttemptFails) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "binding to an interface needs CAP_NET_RAW on older kernels";
    }
    Side bound = connect(TcpParameters::interactive("lo"));
    ASSERT_EQ(bound.nextState(), TcpState::ready());
    char name[IFNAMSIZ] = {};
    socklen_t size = sizeof name;
    ASSERT_EQ(::getsockopt(bound.connection->nativeHandle(), SOL_SOCKET, SO_BINDTODEVICE, name, &size), 0);
    EXPECT_STREQ(name, "lo");
    EXPECT_EQ(bound.connection->currentPath()->availableInterfaces.front().name, "lo");
    Side server = accept();
    ASSERT_TRUE(server.connection);

    for (const char* missing : {"nosuchif0", ""}) {
        Side unbound = connect(TcpParameters::interactive(missing));
        EXPECT_EQ(unbound.nextState(), TcpState::failed(systemError(ENODEV))) << missing;
    }
    // Neither reached the listener over another interface: the next
    // connection it hands over is a later one.
    Side other = connect();
    ASSERT_EQ(other.nextState(), TcpState::ready());
    Side next = accept();
    ASSERT_TRUE(next.connection);
    EXPECT_EQ(next.connection->endpoint(), other.connection->currentPath()->localEndpoint);
}

TEST_F(TcpConnectionTest, connectsOverIpv6WithBracketedText) {
    Side client = connect(TcpParameters::interactive(), "::1");
    const auto state = client.nextState();
    if (state && state->kind == TcpState::Kind::failed) {
        GTEST_SKIP() << "no IPv6 loopback: " << state->error.message();
    }
    ASSERT_EQ(state, TcpState::ready());
    EXPECT_EQ(client.connection->endpoint().text(), "[::1]:" + std::to_string(listener->port()));
    EXPECT_EQ(client.connection->currentPath()->availableInterfaces.front().name, "lo");
    Side server = accept();
    ASSERT_TRUE(server.connection);
    EXPECT_EQ(server.connection->endpoint().host, "::1");

    // The v6 traffic class is marked as well as IPv4's.
    EXPECT_EQ(intOption(client.connection->nativeHandle(), IPPROTO_IPV6, IPV6_TCLASS), 0x88);
}

TEST_F(TcpConnectionTest, resolvesNamesBeforeConnecting) {
    Side client = connect(TcpParameters::interactive(), "localhost");
    ASSERT_EQ(client.nextState(), TcpState::ready());
    EXPECT_EQ(client.connection->endpoint().text(), "localhost:" + std::to_string(listener->port()));
    EXPECT_TRUE(accept().connection);
}

// The connect limit runs on the caller's time source: a connect that hangs
// (the peer's accept queue is full, so its SYNs are dropped) fails once
// virtual time has passed it.
TEST(TcpConnectTimeoutTest, hangingConnectFailsWhenTheLimitPasses) {
    auto time = std::make_shared<VirtualTime>();
    Time::use(time);
    auto queue = SerialQueue::make("quorvel.test");

    const int full = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    socklen_t size = sizeof address;
    ::getsockname(full, reinterpret_cast<sockaddr*>(&address), &size);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    TcpParameters p = TcpParameters::interactive();
    ASSERT_EQ(p.connectTimeout, 6.0);
    Side client{TcpConnection::make({"127.0.0.1", ntohs(address.sin_port)}, p)};
    client.start(queue);
    for (int i = 0; i < 1000 && time->pendingTimers() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(time->pendingTimers(), 1u);

    time->advance(5.9);
    EXPECT_FALSE(client.states->take(200ms)) << "gave up before the limit";
    time->advance(0.2);
    EXPECT_EQ(client.nextState(), TcpState::failed(systemError(ETIMEDOUT)));

    client.connection.reset();
    queue->drain();
    ::close(filler);
    ::close(full);
    Time::use(nullptr);
}

TEST(TcpConnectTimeoutTest, connectingInTimeCancelsTheLimit) {
    auto time = std::make_shared<VirtualTime>();
    Time::use(time);
    auto queue = SerialQueue::make("quorvel.test");
    auto listener = TcpListener::make(TcpParameters::interactive());
    listener->start(queue, nullptr, nullptr);

    Side client{TcpConnection::make({"127.0.0.1", listener->port()}, TcpParameters::interactive())};
    client.start(queue);
    ASSERT_EQ(client.nextState(), TcpState::ready());
    time->advance(10);
    EXPECT_FALSE(client.states->take(100ms));

    client.connection.reset();
    listener.reset();
    queue->drain();
    Time::use(nullptr);
}

namespace {

// Byte i of a long stream: no message boundary shows up in it by chance.
std::uint8_t streamByte(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251); }

Bytes streamBytes(std::size_t from, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = streamByte(from + i);
    return b;
}

// Bytes on their way: still in the sender's socket, or arrived at the
// receiver's and not read from it yet.
int notReadYet(int sender, int receiver) {
    int queued = -1, arrived = -1;
    EXPECT_EQ(::ioctl(sender, TIOCOUTQ, &queued), 0);
    EXPECT_EQ(::ioctl(receiver, FIONREAD, &arrived), 0);
    return queued + arrived;
}

}  // namespace

// What the peer sends while nobody asks for it is read ahead, but no further
// than the read-ahead buffer holds; the rest waits in the socket until bytes
// are taken. Receives of every size, also one larger than that buffer, get
// the stream in order.
TEST_F(TcpConnectionTest, readsAheadNoFurtherThanItsBufferAndGoesOnAsBytesAreTaken) {
    auto [client, server] = connectedPair();
    constexpr std::size_t extra = 300000, total = TcpConnection::readAhead + extra;
    for (std::size_t at = 0; at < total; at += 65536) {
        ASSERT_FALSE(client.send(streamBytes(at, std::min<std::size_t>(65536, total - at))));
    }
    const int from = client.connection->nativeHandle(), to = server.connection->nativeHandle();
    for (int i = 0; i < 10000 && notReadYet(from, to) != static_cast<int>(extra); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(notReadYet(from, to), static_cast<int>(extra)) << "read further ahead than its buffer, or stopped short";

    std::size_t at = 0;
    for (std::size_t n : {std::size_t{1}, TcpConnection::readAhead + 1000, std::size_t{5}, extra - 1006}) {
        const Received r = server.receive(n);
        ASSERT_FALSE(r.error) << n;
        ASSERT_TRUE(r.data) << n;
        ASSERT_EQ(r.data->size(), n);
        EXPECT_TRUE(*r.data == streamBytes(at, n)) << "receive of " << n << " at " << at;
        at += n;
    }
}

// A receive larger than the read-ahead buffer, asked for before its bytes
// come, between short ones that arrive with it.
TEST_F(TcpConnectionTest, receiveLargerThanTheReadAheadArrivesWholeBetweenShortOnes) {
    auto [client, server] = connectedPair();
    constexpr std::size_t large = TcpConnection::readAhead * 2 + 12345;
    auto head = server.receiveLater(4);
    Bytes stream = bytes("head");
    const Bytes body = streamBytes(0, large);
    stream.insert(stream.end(), body.begin(), body.end());
    stream.insert(stream.end(), {'t', 'a', 'i', 'l'});
    client.connection->send(std::move(stream));

    auto first = head->take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, bytes("head"));
    const Received r = server.receive(large);
    ASSERT_TRUE(r.data);
    EXPECT_TRUE(*r.data == body);
    EXPECT_EQ(server.receive(4).data, bytes("tail"));
}

// Bytes read ahead before the peer ended the stream are still handed out,
// the last receive getting what is left; a cancel drops them.
TEST_F(TcpConnectionTest, bytesReadAheadOfTheStreamsEndAreHandedOutButNotAfterACancel) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "kept");
        auto [client, server] = connectedPair();
        ASSERT_FALSE(client.send(bytes("abcdef")));
        client.connection->cancel();
        ASSERT_EQ(server.receive(1).data, bytes("a"));
        if (cancel) {
            server.connection->cancel();
            EXPECT_EQ(server.receive(3).error, canceled);
            continue;
        }
        EXPECT_EQ(server.receive(3).data, bytes("bcd"));
        const Received rest = server.receive(5);
        EXPECT_FALSE(rest.error);
        EXPECT_EQ(rest.data, bytes("ef"));
        EXPECT_FALSE(server.receive(1).data);
    }
}

// Whatever is already here is handed over on the queue after the call
// returns, never inside it: a reader that asks again from its completion does
// not grow the stack with every message.
TEST_F(TcpConnectionTest, receivesFromWhatIsAlreadyHereCompleteAfterTheCallReturns) {
    auto [client, server] = connectedPair();
    constexpr int messages = 2000;
    ASSERT_FALSE(client.send(streamBytes(0, messages)));
    ASSERT_EQ(server.receive(1).data, streamBytes(0, 1));

    Inbox<std::string> done;
    std::function<void(int)> next = [&](int k) {
        auto returned = std::make_shared<bool>(false);
        server.connection->receive(1, [&, k, returned](std::optional<Bytes> data, std::error_code) {
            if (!*returned) {
                done.put("message " + std::to_string(k) + " completed inside receive()");
            } else if (data != streamBytes(k, 1)) {
                done.put("message " + std::to_string(k) + " out of order");
            } else if (k + 1 == messages) {
                done.put("all");
            } else {
                next(k + 1);
            }
        });
        *returned = true;
    };
    queue->async([&] { next(1); });
    EXPECT_EQ(done.take(), "all");
}

TEST_F(TcpConnectionTest, aSocketHandedOverLeavesTheAdapterOnceReadyAndAnUntakenOneIsClosedAtTheEnd) {
    for (const bool take : {true, false}) {
        SCOPED_TRACE(take ? "taken" : "left");
        Side client = connect();
        ASSERT_EQ(client.nextState(), TcpState::ready());
        auto server = accept().connection;
        ASSERT_TRUE(server);
        EXPECT_EQ(server->takeSocket(), -1) << "nothing to take before ready";
        server->handOverSocketWhenReady();
        Side side{server};
        side.start(queue);
        ASSERT_EQ(side.nextState(), TcpState::ready());
        EXPECT_TRUE(server->currentPath());
        // The adapter neither reads nor writes it any more.
        EXPECT_EQ(side.send(bytes("x")), systemError(EPERM));
        EXPECT_EQ(side.receive(1).error, systemError(EPERM));
        int fd = -1;
        if (take) {
            fd = server->takeSocket();
            ASSERT_GE(fd, 0);
            EXPECT_EQ(server->takeSocket(), -1) << "taken twice";
            ASSERT_EQ(::send(fd, "hi", 2, MSG_NOSIGNAL), 2);
            const Received r = client.receive(2);
            EXPECT_EQ(r.data, bytes("hi"));
        }
        server->cancel();
        ASSERT_EQ(side.nextState(), TcpState::cancelled());
        if (take) {
            // Still open: it is the owner's to close.
            EXPECT_EQ(::send(fd, "!", 1, MSG_NOSIGNAL), 1);
            EXPECT_EQ(client.receive(1).data, bytes("!"));
            ::close(fd);
        }
        EXPECT_FALSE(client.receive(1).data) << "the peer sees the end once the socket is closed";
    }
}
