#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <thread>

#include "Loopback.h"
#include "platform/dispatch/VirtualTime.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {
const std::error_code refused = systemError(ECONNREFUSED);
}

TEST_F(LoopbackTest, listenerHandsEveryInboundConnectionOverSeparately) {
    startListener();
    Side a = connect(), b = connect();
    ASSERT_EQ(a.nextState(), TcpState::ready());
    ASSERT_EQ(b.nextState(), TcpState::ready());
    std::vector<TcpEndpoint> peers;
    for (int i = 0; i < 2; ++i) {
        Side s = accept();
        ASSERT_TRUE(s.connection);
        peers.push_back(s.connection->endpoint());
    }
    const auto pa = *a.connection->currentPath()->localEndpoint, pb = *b.connection->currentPath()->localEndpoint;
    EXPECT_TRUE((peers == std::vector{pa, pb}) || (peers == std::vector{pb, pa}));
}

TEST_F(LoopbackTest, cancelledListenerStopsAcceptingAndReportsCancelledOnce) {
    startListener();
    const auto port = listener->port();
    listener->cancel();
    listener->cancel();
    EXPECT_EQ(listenerStates.take(), TcpState::cancelled());
    EXPECT_FALSE(listenerStates.take(100ms));

    Side late{TcpConnection::make({"127.0.0.1", port}, TcpParameters{})};
    late.start(queue);
    EXPECT_EQ(late.nextState(), TcpState::failed(refused));
}

TEST_F(LoopbackTest, droppedListenerClosesItsPortSilently) {
    startListener();
    const auto port = listener->port();
    listener.reset();
    // The port closes on the listener's own strand, soon after; a probe that
    // came in meanwhile may be accepted or reset.
    std::optional<TcpState> state;
    for (int i = 0; i < 100 && state != TcpState::failed(refused); ++i) {
        Side probe{TcpConnection::make({"127.0.0.1", port}, TcpParameters{})};
        probe.start(queue);
        state = probe.nextState();
        if (state != TcpState::failed(refused)) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(state, TcpState::failed(refused));
    queue->drain();
    EXPECT_EQ(listenerStates.all(), std::vector<TcpState>{TcpState::ready()});
}

TEST_F(LoopbackTest, listenerOnAMissingInterfaceFails) {
    listener = TcpListener::make(TcpParameters::interactive("nosuchif0"));
    listener->start(queue, listenerStates.putter(), inbound.putter());
    EXPECT_EQ(listener->port(), 0);
    EXPECT_EQ(listenerStates.take(), TcpState::failed(systemError(ENODEV)));
    listener->cancel();
    EXPECT_EQ(listenerStates.take(), TcpState::cancelled());
}

// A flood that uses up the process's descriptors: accepting waits for
// acceptPause and then goes on with the same socket, whose port the senders
// know; the listener never fails for it.
TEST_F(LoopbackTest, runningOutOfDescriptorsPausesAcceptingAndKeepsThePort) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime checks memory through a pipe of its own, which
    // fails once every descriptor is taken, and then reports what it could
    // not check as a fault.
    GTEST_SKIP() << "needs descriptors the sanitizers' runtime wants too";
#endif
    auto time = std::make_shared<VirtualTime>();
    Time::use(time);
    startListener();
    const auto port = listener->port();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));

    // Every descriptor the (lowered) limit allows taken, then the clients
    // connect: the kernel completes their handshakes, accept(2) has no
    // descriptor to give.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
    for (int c : clients) EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    for (int i = 0; i < 5000 && listener->pauses() == 0; ++i) std::this_thread::sleep_for(1ms);
    const int pauses = listener->pauses();
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(pauses, 1);
    EXPECT_FALSE(inbound.take(100ms)) << "accepted during the pause";

    time->advance(TcpListener::acceptPause);
    for (int i = 0; i < 3; ++i) {
        Side s = accept();
        ASSERT_TRUE(s.connection);
    }
    EXPECT_EQ(listener->port(), port);
    Side later = connect();
    EXPECT_EQ(later.nextState(), TcpState::ready());
    EXPECT_TRUE(accept().connection);
    EXPECT_EQ(listenerStates.all(), std::vector<TcpState>{TcpState::ready()});
    for (int c : clients) ::close(c);
    listener.reset();
    queue->drain();
    Time::use(nullptr);
}
