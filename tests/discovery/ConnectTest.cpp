// Connecting to a browsed peer: the attempt list from the peer's interfaces,
// and real loopback connections that are refused, never answer the handshake
// or complete it, with the time limits passing in virtual time.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "LogCapture.h"
#include "discovery/Discovery.h"
#include "platform/net/TcpListener.h"
#include "secure/PeerConnection.h"
#include "support/RunUntil.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"
#include "trust/Trust.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

DiscoveredPeer seenOver(std::vector<TcpEndpoint> endpoints, std::initializer_list<const char*> interfaces) {
    DiscoveredPeer p;
    p.id = "peer-id";
    p.name = "Studio";
    p.endpoints = std::move(endpoints);
    for (const char* name : interfaces) p.interfaces.push_back(NetInterface{name});
    return p;
}

class ConnectTest : public VirtualClockTest {
protected:
    void SetUp() override {
        VirtualClockTest::SetUp();
        // en0 and, for the real runs, lo are wired Ethernet here, so that
        // loopback connections can be bound to a preferred interface.
        ethernet("en0");
        ethernet("lo");
        std::filesystem::create_directories(sys / "wlan0" / "wireless");
        std::ofstream(sys / "wlan0" / "type") << "1\n";
    }

    void TearDown() override {
        receiver.reset();
        silent.reset();
        for (auto& pc : responders) pc->close();
        advance(PeerConnection::byeGrace);
        responders.clear();
        unanswered.clear();
        if (refusing >= 0) ::close(refusing);
        VirtualClockTest::TearDown();
    }

    void ethernet(const std::string& name) {
        std::filesystem::create_directories(sys / name / "device");
        std::ofstream(sys / name / "type") << "1\n";
    }

    // A port that refuses connections: bound but never listened on, and held
    // for the test, so that no other program on the machine can take it over
    // and answer (a port merely closed again could be reused by a parallel test).
    std::uint16_t refusingPort() {
        refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (refusing < 0 || ::bind(refusing, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(refusing, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return 0;
        return ntohs(a.sin_port);
    }

    // Takes connections and never says a word: the handshake never completes.
    TcpEndpoint silentEndpoint() {
        if (!silent) {
            silent = TcpListener::make(TcpParameters::interactive());
            silent->start(main, nullptr, [this](std::shared_ptr<TcpConnection> c) { unanswered.push_back(c); });
        }
        return {"127.0.0.1", silent->port()};
    }

    // The receiving side of a peer connection, with its own identity.
    TcpEndpoint receiverEndpoint() {
        if (!receiver) {
            receiver = TcpListener::make(TcpParameters::interactive());
            receiver->start(main, nullptr, [this](std::shared_ptr<TcpConnection> c) {
                auto pc = PeerConnection::make(std::move(c), "in", false, receiverTrust->identity());
                pc->onReady = [this] { ++respondersReady; };
                pc->start();
                responders.push_back(pc);
            });
        }
        return {"127.0.0.1", receiver->port()};
    }

    struct Outcome {
        std::shared_ptr<PeerConnection> pc;
        std::error_code error;
    };

    void connect(const DiscoveredPeer& peer) {
        Discovery::connect(
            peer,
            [this](std::shared_ptr<PeerConnection> pc, std::error_code error) {
                if (pc)
                    pc->handOver({.onControl = [this](const Control& c) {
                        std::lock_guard lock(mutex);
                        received.push_back(c);
                    }});
                std::lock_guard lock(mutex);
                outcomes.push_back({std::move(pc), error});
            },
            senderTrust->identity(), sys.path());
    }

    std::size_t outcomeCount() {
        std::lock_guard lock(mutex);
        return outcomes.size();
    }
    Outcome outcome(std::size_t i = 0) {
        std::lock_guard lock(mutex);
        return outcomes.at(i);
    }
    // Waits until the system log holds `count` lines.
    bool linesReach(std::size_t count) {
        return runUntil(*main, [&] { return log.system().size() >= count; });
    }

    TempDir sys;
    TempDir home;
    std::shared_ptr<Trust> senderTrust = std::make_shared<Trust>(home / "sender");
    std::shared_ptr<Trust> receiverTrust = std::make_shared<Trust>(home / "receiver");
    LogCapture log;

    std::shared_ptr<TcpListener> silent;
    std::vector<std::shared_ptr<TcpConnection>> unanswered;
    int refusing = -1;
    std::shared_ptr<TcpListener> receiver;
    std::vector<std::shared_ptr<PeerConnection>> responders;
    std::atomic<int> respondersReady{0};

    std::mutex mutex;
    std::vector<Outcome> outcomes;
    std::vector<Control> received;
};

TEST_F(ConnectTest, attemptListTriesThePreferredInterfaceFirstThenAny) {
    const TcpEndpoint a{"10.0.0.2", 7000}, b{"fe80::2%en0", 7000};
    const NetInterface bridge{"bridge0"}, en0{"en0"};
    struct Case {
        const char* label;
        DiscoveredPeer peer;
        std::vector<ConnectAttempt> attempts;
    };
    const Case cases[] = {
        {"Thunderbolt bridge and Ethernet", seenOver({a, b}, {"en0", "bridge0"}),
         {{a, bridge}, {b, bridge}, {a, std::nullopt}, {b, std::nullopt}}},
        {"Ethernet beside Wi-Fi", seenOver({a}, {"wlan0", "en0"}), {{a, en0}, {a, std::nullopt}}},
        {"Wi-Fi only", seenOver({a, b}, {"wlan0"}), {{a, std::nullopt}, {b, std::nullopt}}},
        {"no endpoints", seenOver({}, {"bridge0"}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Discovery::attempts(c.peer, sys.path()), c.attempts);
    }
    // Every attempt but the last has the short limit.
    const auto four = Discovery::attempts(cases[0].peer, sys.path());
    std::vector<Seconds> limits;
    for (std::size_t i = 0; i < four.size(); ++i) limits.push_back(Discovery::timeLimit(i + 1 == four.size()));
    EXPECT_EQ(limits, (std::vector<Seconds>{3.0, 3.0, 3.0, 6.0}));
}

TEST_F(ConnectTest, eachUnansweredAttemptEndsAtItsTimeLimitAndLateClosesChangeNothing) {
    const TcpEndpoint a = silentEndpoint();
    const TcpEndpoint b{"localhost", a.port};
    const Seconds t0 = time->mediaTime();
    connect(seenOver({a, b}, {"lo"}));
    ASSERT_TRUE(runUntil(*main, [&] { return unanswered.size() == 1; }));

    // Deadlines as the chain reckons them: each from the previous one.
    Seconds deadline = t0;
    for (Seconds limit : {3.0, 3.0, 3.0, 6.0}) {
        deadline += limit;
        time->advanceTo(deadline - 0.01);
        runFor(*main, 5ms);
        EXPECT_EQ(outcomeCount(), 0u);
        time->advanceTo(deadline);
        main->runUntilIdle();
    }
    // The last limit cancels its attempt; the end it reports may still be on
    // its way from the network thread.
    ASSERT_TRUE(runUntil(*main, [&] { return outcomeCount() == 1; }));
    EXPECT_FALSE(outcome().pc);
    EXPECT_FALSE(outcome().error);

    // The silent side hangs up on every attempt now; nothing reaches the
    // chain any more.
    unanswered.clear();
    runFor(*main, 50ms);
    EXPECT_EQ(outcomeCount(), 1u);
    const std::string lo = " über lo", any = " über beliebig";
    EXPECT_EQ(log.system(), (std::vector<std::string>{
                                "verbinde " + a.text() + lo, "Zeitüberschreitung: nil",
                                "verbinde " + b.text() + lo, "Zeitüberschreitung: nil",
                                "verbinde " + a.text() + any, "Zeitüberschreitung: nil",
                                "verbinde " + b.text() + any, "Zeitüberschreitung: nil"}));
}

TEST_F(ConnectTest, aRefusedEndpointGivesWayToTheNextWhichIsHandedOverReady) {
    const TcpEndpoint refused{"127.0.0.1", refusingPort()};
    const TcpEndpoint good = receiverEndpoint();
    connect(seenOver({refused, good}, {"wlan0"}));
    ASSERT_TRUE(runUntil(*main, [&] { return outcomeCount() == 1; }));
    auto result = outcome();
    ASSERT_TRUE(result.pc);
    EXPECT_FALSE(result.error);
    const auto& key = receiverTrust->identity()->publicKey();
    EXPECT_EQ(result.pc->remoteKey(), Bytes(key.begin(), key.end()));

    // The callbacks the caller set in the completion get what follows.
    ASSERT_TRUE(runUntil(*main, [&] { return respondersReady == 1; }));
    responders[0]->send(Control::Ping{7});
    ASSERT_TRUE(runUntil(*main, [&] {
        std::lock_guard lock(mutex);
        return !received.empty();
    }));
    EXPECT_EQ(received[0], Control(Control::Ping{7}));

    EXPECT_EQ(log.system(), (std::vector<std::string>{
                                "verbinde " + refused.text() + " über beliebig",
                                "Versuch fehlgeschlagen: " + std::make_error_code(std::errc::connection_refused).message(),
                                "verbinde " + good.text() + " über beliebig"}));
    // Its time limit passing later ends nothing.
    advance(Discovery::lastAttemptTimeLimit);
    runFor(*main, 20ms);
    EXPECT_EQ(outcomeCount(), 1u);
    EXPECT_EQ(log.system().size(), 3u);
    result.pc->close();
}

TEST_F(ConnectTest, whenEveryAttemptFailsTheLastErrorSeenIsReported) {
    const auto refusedText = std::make_error_code(std::errc::connection_refused).message();
    const TcpEndpoint refused{"127.0.0.1", refusingPort()};
    const TcpEndpoint hanging = silentEndpoint();
    connect(seenOver({refused, hanging}, {}));
    ASSERT_TRUE(linesReach(3));
    ASSERT_TRUE(runUntil(*main, [&] { return unanswered.size() == 1; }));
    advance(Discovery::lastAttemptTimeLimit);
    ASSERT_TRUE(runUntil(*main, [&] { return outcomeCount() == 1; }));
    EXPECT_FALSE(outcome().pc);
    // The unanswered attempt had no error of its own: the refusal stands.
    EXPECT_EQ(outcome().error, std::errc::connection_refused);
    EXPECT_EQ(log.system().back(), "Zeitüberschreitung: " + refusedText);

    // A refusal as the last attempt reports that close's error.
    outcomes.clear();
    connect(seenOver({refused}, {}));
    ASSERT_TRUE(runUntil(*main, [&] { return outcomeCount() == 1; }));
    EXPECT_EQ(outcome().error, std::errc::connection_refused);
    EXPECT_EQ(log.system().back(), "Versuch fehlgeschlagen: " + refusedText);
}

TEST_F(ConnectTest, aPeerWithoutEndpointsCompletesAtOnceWithNeitherConnectionNorError) {
    connect(seenOver({}, {"en0"}));
    ASSERT_EQ(outcomeCount(), 1u);
    EXPECT_FALSE(outcome().pc);
    EXPECT_FALSE(outcome().error);
    EXPECT_TRUE(log.system().empty());
}

}  // namespace
