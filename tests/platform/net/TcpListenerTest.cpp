#include <thread>

#include "Loopback.h"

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
