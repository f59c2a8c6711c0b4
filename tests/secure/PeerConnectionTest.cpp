/*
 * Runs PeerConnection over real TCP sockets on the loopback, either against a second
 * PeerConnection or against a RawPeer that writes frames by hand and can break the rules. Sockets
 * and queues run in real time, while the connection's grace periods and the log limit's window run
 * on a virtual clock that moves only with advance. Callbacks put what they receive into the
 * inboxes of Events, and a test takes it from there with a timeout. Log lines are captured through
 * a mirror and compared word for word. The fixture swaps process-wide objects such as the log
 * mirror, defaults and language, and TearDown resets them.
 */
#include "secure/PeerConnection.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "RawPeer.h"
#include "secure/ConnectionLogLimit.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/net/TcpListener.h"
#include "platform/net/TcpParameters.h"
#include "platform/net/Loopback.h"
#include "settings/Defaults.h"
#include "settings/Loc.h"
#include "support/NetNamespaces.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"
#include "base/Log.h"
#include "system/SystemInfo.h"
#include "trust/Trust.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Logged when a frame's header was acceptable but its body does not open, which includes bodies
// shorter than a tag.
const std::string invalidPacketAuth = "Paket ungültig oder verändert – Verbindung wird getrennt";

// Logged when the header alone is refused, for its kind or its length; the length is the one the
// header announced.
std::string invalidPacket(int kind, std::uint64_t length) {
    return "Ungültiges Paket empfangen (Typ " + std::to_string(kind) + ", Länge " + std::to_string(length) +
           ") – Datenstrom beschädigt";
}

// Bytes that step by 31 and wrap at 256: pattern(3, 7) is 7, 38, 69. Different seeds give
// different content, so a frame mixed up with another does not compare equal.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
    return out;
}

// For conditions that nothing signals: polls every millisecond against the real clock, not the
// virtual one. The condition is tested before the deadline, so it is checked at least once even
// with a zero timeout.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Every log line, as the log's mirror sees it.
class LogLines {
public:
    // Called through the log's mirror, possibly on another thread than the test's; the mutex
    // guards lines_ for both.
    void put(std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        changed_.notify_all();
    }
    // Returns at once if the line is already there. Lines are kept for the whole test, so in a
    // loop over cases a line from an earlier case satisfies it as well; where that matters a test
    // also checks the total count.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return countLocked(line) > 0; });
    }
    std::size_t count(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return countLocked(line);
    }
    std::size_t countStartingWith(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        return std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.starts_with(prefix); });
    }

private:
    // The caller must hold mutex_. waitFor's predicate runs with the lock held, and locking again
    // there would deadlock.
    std::size_t countLocked(const std::string& line) const {
        return std::count(lines_.begin(), lines_.end(), line);
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// What one connection reported, in order, from its queue.
struct Events {
    // The value is only a token; tests look at whether, and how often, it arrived.
    Inbox<int> ready;
    Inbox<Control> controls;
    Inbox<Bytes> videos;  // payloads up to 1 MiB; larger ones are only measured
    Inbox<std::size_t> videoSizes;
    Inbox<Bytes> audios;
    Inbox<std::error_code> closes;
};

// One side of a connection as the tests hold it. The events are shared with the callbacks, so they
// stay valid whichever goes first, and tcp is kept for the endpoint that appears in log lines.
struct Peer {
    std::shared_ptr<PeerConnection> connection;
    std::shared_ptr<Events> events;
    std::shared_ptr<TcpConnection> tcp;

    // The exact line logged at the end of this connection; "normal" stands there when it ended
    // without an error.
    std::string closedLine(const std::string& reason = "normal") const {
        return "Verbindung geschlossen (" + tcp->endpoint().text() + "): " + reason;
    }
};

// Sets every callback before the caller starts the connection, so no early event is missed. The
// callbacks capture the events and not the Peer: holding the connection from its own callbacks
// would keep it alive forever, which the test of a dropped connection would notice.
Peer wrap(std::shared_ptr<TcpConnection> tcp, std::string label, bool initiator, std::shared_ptr<Trust> trust) {
    Peer p{PeerConnection::make(tcp, std::move(label), initiator, trust->identity()), std::make_shared<Events>(), tcp};
    auto e = p.events;
    p.connection->onReady = [e] { e->ready.put(1); };
    p.connection->onControl = [e](const Control& c) { e->controls.put(c); };
    p.connection->onVideo = [e](Bytes b) {
        // The size is recorded for every frame, before the payload is moved away. Exactly 1 MiB is
        // still kept.
        e->videoSizes.put(b.size());
        if (b.size() <= (1u << 20)) e->videos.put(std::move(b));
    };
    p.connection->onAudio = [e](Bytes b) { e->audios.put(std::move(b)); };
    p.connection->onClose = [e](std::error_code error) { e->closes.put(error); };
    return p;
}

class PeerConnectionTest : public VirtualClockTest {
protected:
    // The shared objects are replaced before the listener starts, so that connections meet the
    // test's versions from the beginning.
    void SetUp() override {
        VirtualClockTest::SetUp();
        ::setenv("HOME", home.path().c_str(), 1);
        Log::Testing::reset();
        // The mirror holds its own reference to the lines, so a late log call does not depend on
        // the fixture's member.
        Log::Testing::setMirror([log = log](std::string_view line) { log->put(line); });
        // The lines of every connection count here; one test limits them.
        ConnectionLogLimit::useShared(std::make_shared<ConnectionLogLimit>(1 << 20, 1 << 20));
        Defaults::useStandard(std::make_shared<Defaults>(home / "defaults.json"));
        // German is the only system language offered. A test that wants another applies it itself.
        Loc::useShared(std::make_shared<Loc>(Defaults::standard(), std::nullopt,
                                             [] { return std::vector<std::string>{"de-DE"}; }));
        SystemSources sources;
        sources.root = home.path();
        // The name that shows up in the refusal sent to an unencrypted peer.
        sources.hostName = [] { return std::string("Prüfrechner"); };
        SystemInfo::useSources(sources);

        listener = TcpListener::make(TcpParameters::interactive());
        listener->start(queue, nullptr, inbound.putter());
        // The port is assigned once the listener is up, and connecting needs it.
        ASSERT_TRUE(eventually([&] { return listener->port() != 0; }));
    }
    // The order matters: first no new connections, then the queue and the log run empty while the
    // mirror is still in place, and only then are the shared objects reset. Reset earlier, work
    // still queued would run against missing ones.
    void TearDown() override {
        listener.reset();
        queue->drain();
        Log::Testing::drain();
        Log::Testing::setMirror(nullptr);
        ConnectionLogLimit::useShared(nullptr);
        SystemInfo::useSources({});
        Loc::useShared(nullptr);
        Defaults::useStandard(nullptr);
        VirtualClockTest::TearDown();
    }

    // The next connection the listener took, as the accepting side.
    Peer accepted() {
        // Connections come out in the order in which the listener took them, so tests open one at
        // a time and take it before opening the next.
        auto tcp = inbound.take();
        EXPECT_TRUE(tcp) << "no inbound connection";
        Peer p = wrap(*tcp, "in", false, trustB);
        p.connection->start();
        return p;
    }
    // The connecting side is the Noise initiator and uses trustA's identity; accepted() is the
    // responder with trustB's.
    Peer connecting(std::uint16_t port) {
        Peer p = wrap(TcpConnection::make({"127.0.0.1", port}, TcpParameters::interactive()), "out", true, trustA);
        p.connection->start();
        return p;
    }
    // Both sides of one connection, handshake done.
    std::pair<Peer, Peer> connectedPair() {
        // The client must be started first, since accepted() waits for its connection. Waiting for
        // ready comes last because the handshake needs both sides running.
        Peer client = connecting(listener->port());
        Peer server = accepted();
        EXPECT_TRUE(client.events->ready.take()) << "initiator never ready";
        EXPECT_TRUE(server.events->ready.take()) << "responder never ready";
        return {client, server};
    }
    // A raw initiator and the accepting connection it talks to.
    std::pair<RawPeer, Peer> rawInitiator() {
        // Nothing has been sent yet: the server is waiting for the first handshake message.
        RawPeer raw(RawSocket::connectTo(listener->port()));
        Peer server = accepted();
        return {std::move(raw), server};
    }
    std::pair<RawPeer, Peer> rawInitiatorAfterHandshake(bool authorize = false) {
        auto [raw, server] = rawInitiator();
        EXPECT_TRUE(raw.handshakeAsInitiator());
        EXPECT_TRUE(server.events->ready.take());
        // Set only after ready, since authorization is the step that follows a completed
        // handshake.
        if (authorize) server.connection->setAuthorized(true);
        return {std::move(raw), server};
    }

    // A connecting side talking to a raw responder, handshake done.
    std::pair<Peer, RawPeer> rawResponderAfterHandshake() {
        // This client connects to the raw listener, not to the fixture's own one, so the test
        // plays the accepting side by hand.
        Peer client = connecting(rawListener.port());
        RawPeer raw(rawListener.accept());
        EXPECT_TRUE(raw.handshakeAsResponder());
        EXPECT_TRUE(client.events->ready.take());
        return {client, std::move(raw)};
    }

    // Expects the connection to end normally, exactly once.
    static void expectEndedNormally(const Peer& p) {
        auto error = p.events->closes.take();
        ASSERT_TRUE(error) << "onClose never called";
        // An empty error code converts to false, which is how a normal end is reported.
        EXPECT_FALSE(*error) << error->message();
        // A second call could only be seen by waiting, so this costs 50 ms of real time per use.
        EXPECT_FALSE(p.events->closes.take(50ms)) << "onClose called twice";
    }
    // The same, with the peer's socket closed.
    static void expectEndedNormally(const Peer& p, RawPeer& raw) {
        EXPECT_TRUE(raw.socket.endsWithin());
        expectEndedNormally(p);
    }

    // Declared before the trusts, which are created in directories below it, and therefore also
    // removed after them.
    TempDir home;
    std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
    std::shared_ptr<Trust> trustA = std::make_shared<Trust>(home / "a");
    std::shared_ptr<Trust> trustB = std::make_shared<Trust>(home / "b");
    std::shared_ptr<SerialQueue> queue = SerialQueue::make("quorvel.test");
    std::shared_ptr<TcpListener> listener;
    Inbox<std::shared_ptr<TcpConnection>> inbound;
    RawListener rawListener;
};

// Copied into Bytes so that it can be compared with what remoteKey() returns.
Bytes publicKeyOf(const Trust& trust) {
    const auto& key = trust.identity()->publicKey();
    return Bytes(key.begin(), key.end());
}

}  // namespace

TEST_F(PeerConnectionTest, twoConnectionsHandshakeAgreeOnTheBindingAndCarryEveryKindOfFrame) {
    // Wrapped but not started, unlike with connecting(), so that the state before any handshake
    // can be looked at.
    Peer client = wrap(TcpConnection::make({"127.0.0.1", listener->port()}, TcpParameters::interactive()), "out",
                       true, trustA);
    EXPECT_EQ(client.connection->queue()->label(), "quorvel.out");
    EXPECT_EQ(client.connection->linkInfo(), LinkInfo{});
    // Before the handshake nothing leaves and nothing waits: a leaked frame
    // would be a plain header at the responder, which refuses it.
    client.connection->send(Control::Ping{1});
    // If this ping were queued instead of dropped, it would arrive ahead of the 2.5 expected
    // further down.
    bool completed = false;
    client.connection->sendVideo(pattern(100, 1), [&] { completed = true; });
    // Checked without waiting: for a dropped frame the completion has run by the time sendVideo
    // returns, so a sender that paces itself by completions does not stall.
    EXPECT_TRUE(completed);
    EXPECT_EQ(client.connection->inflightVideo(), 0);

    client.connection->start();
    Peer server = accepted();
    ASSERT_TRUE(client.events->ready.take());
    ASSERT_TRUE(server.events->ready.take());

    EXPECT_EQ(client.connection->binding().size(), 32u);
    EXPECT_EQ(client.connection->binding(), server.connection->binding());
    EXPECT_EQ(client.connection->remoteKey(), publicKeyOf(*trustB));
    EXPECT_EQ(server.connection->remoteKey(), publicKeyOf(*trustA));

    // Control frames pass in both directions before anyone is authorized; audio and video have to
    // wait for setAuthorized below.
    client.connection->send(Control::Ping{2.5});
    EXPECT_EQ(server.events->controls.take(), Control(Control::Ping{2.5}));
    server.connection->send(Control::Pong{2.5});
    EXPECT_EQ(client.events->controls.take(), Control(Control::Pong{2.5}));

    client.connection->setAuthorized(true);
    server.connection->setAuthorized(true);
    const Bytes video = pattern(64 * 1024, 7);
    Inbox<int> sent;
    client.connection->sendVideo(video, [&] { sent.put(1); });
    EXPECT_EQ(server.events->videos.take(), video);
    EXPECT_TRUE(sent.take());
    EXPECT_EQ(client.connection->inflightVideo(), 0);
    const Bytes audio = pattern(3840, 9);
    client.connection->sendAudio(audio);
    // An empty payload still makes a frame, whose body is just the tag, and must arrive as empty
    // audio rather than be lost.
    client.connection->sendAudio({});
    EXPECT_EQ(server.events->audios.take(), audio);
    EXPECT_EQ(server.events->audios.take(), Bytes{});
    // 1 MiB is the largest payload wrap() keeps, so the content can still be compared here.
    server.connection->sendVideo(pattern(1 << 20, 3));
    EXPECT_EQ(client.events->videos.take(), pattern(1 << 20, 3));

    const LinkInfo link = server.connection->linkInfo();
    EXPECT_EQ(link.interfaceName, "lo");
    EXPECT_EQ(link.kind, LinkKind::other);
    EXPECT_EQ(link.localAddress, "127.0.0.1");
    EXPECT_EQ(link.remoteAddress, "127.0.0.1");

    // Counted at the end, after all the traffic, so that a repeated ready would have had time to
    // show.
    EXPECT_EQ(client.events->ready.all().size(), 1u);
    EXPECT_EQ(server.events->ready.all().size(), 1u);
    EXPECT_EQ(log->countStartingWith("Ungültiges Paket"), 0u);
    EXPECT_EQ(log->count(invalidPacketAuth), 0u);
}

TEST_F(PeerConnectionTest, closeEndsBothSidesOnceAndTheByeIsNotPassedOn) {
    auto [client, server] = connectedPair();
    client.connection->close();
    // Both ends come without any virtual time passing: the bye makes the server end, and its
    // closing socket ends the client before the client's own grace is over.
    expectEndedNormally(server);
    expectEndedNormally(client);
    // Lets the grace timer of the first close run out after the connection has already ended; it
    // must not report a second end.
    advance(PeerConnection::byeGrace);
    client.connection->close();  // after the end: nothing
    advance(1);
    EXPECT_FALSE(client.events->closes.take(50ms));
    EXPECT_FALSE(server.events->closes.take(50ms));
    EXPECT_TRUE(server.events->controls.all().empty());
    EXPECT_EQ(log->count(client.closedLine()), 1u);
    EXPECT_EQ(log->count(server.closedLine()), 1u);
}

TEST_F(PeerConnectionTest, closeSendsByeAndCancelsTheSocketOnlyAGraceLater) {
    auto [client, peer] = rawResponderAfterHandshake();
    // Two closes within the grace: each may send its bye; the end comes once.
    client.connection->close();
    // The raw peer keeps its socket open and does not answer the bye, so only the grace timer can
    // end this connection.
    client.connection->close();
    EXPECT_EQ(peer.readControl(), Control(Control::Bye{}));
    EXPECT_EQ(peer.readControl(), Control(Control::Bye{}));
    EXPECT_TRUE(peer.socket.quietFor(100ms)) << "the bye must get its grace before the cancel";
    EXPECT_FALSE(client.events->closes.take(10ms));

    // Moves the virtual clock to the moment of the cancel. Until then the socket had to stay open
    // and quiet.
    advance(PeerConnection::byeGrace);
    expectEndedNormally(client, peer);
}

TEST_F(PeerConnectionTest, withoutAHandshakeCloseAndDropEndAtOnceWithNothingSent) {
    // No virtual time passes: there is no channel a bye could use, and the
    // descriptor is wanted now. drop ends a handshaken connection the same way.
    struct Case {
        const char* label;
        bool handshaken, viaDrop;
    };
    for (const auto& c : {Case{"close, silent peer", false, false}, Case{"drop, silent peer", false, true},
                          Case{"close, first handshake message only", false, false},
                          Case{"drop, handshaken", true, true}}) {
        SCOPED_TRACE(c.label);
        auto [raw, server] = c.handshaken ? rawInitiatorAfterHandshake() : rawInitiator();
        // The label selects this step: a case whose label contains "first" sends message 1 and
        // reads the reply, so the server is stopped while it waits for message 3. Rewording a
        // label can therefore change what its case tests.
        if (std::string(c.label).find("first") != std::string::npos) {
            raw.writeFrame(4, Bytes(32, 9));
            ASSERT_TRUE(raw.readFrame()) << "no second handshake message";
        }
        if (c.viaDrop) {
            server.connection->drop();
        } else {
            server.connection->close();
        }
        // Not quiet means that the socket became readable, through data or through its end. The
        // recv below tells them apart: 0 is the end, a negative value an error, and a positive one
        // would be a byte sent on the way out.
        ASSERT_FALSE(raw.socket.quietFor(2s)) << "still open";
        std::uint8_t byte;
        EXPECT_LE(::recv(raw.socket.fd(), &byte, 1, MSG_DONTWAIT), 0) << "sent something on the way out";
        expectEndedNormally(server);
    }
}

TEST_F(PeerConnectionTest, droppedConnectionIsReleasedWhileItsReceiveIsPending) {
    auto [client, server] = connectedPair();
    std::weak_ptr<PeerConnection> weak = client.connection;
    // Gives up the test's references to the connection, its events and its socket. The pending
    // receive may then hold the connection only weakly, or it would not expire.
    client = Peer{};
    EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "a callback holds the connection strongly";
    expectEndedNormally(server);
}

TEST_F(PeerConnectionTest, tenThreadsSendingAtOnceLeaveFramesWhoseNoncesRiseInWireOrder) {
    auto [client, peer] = rawResponderAfterHandshake();

    constexpr int threads = 10, each = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            // The value carries both thread and position: thread 3's ping 17 is 3017, taken apart
            // below as 3 and 17. That works while each stays at or below 1000.
            for (int i = 0; i < each; ++i) client.connection->send(Control::Ping{t * 1000.0 + i});
        });
    }
    // The peer opens with a counter that rises by one per frame: a frame out
    // of nonce order would not open.
    std::vector<int> next(threads, 0);
    for (int n = 0; n < threads * each; ++n) {
        auto c = peer.readControl();
        ASSERT_TRUE(c) << "frame " << n << " did not open";
        const auto* ping = c->as<Control::Ping>();
        ASSERT_TRUE(ping);
        const int t = static_cast<int>(ping->value) / 1000;
        // The order is checked per thread. How the threads interleave is open, but one thread's
        // pings must arrive in the order it sent them.
        EXPECT_EQ(static_cast<int>(ping->value) % 1000, next[t]++) << "thread " << t;
    }
    for (auto& s : senders) s.join();
}

TEST_F(PeerConnectionTest, sendBeforeReadyIsDroppedAndOneAfterItGoesOutEncrypted) {
    Peer client = connecting(rawListener.port());
    RawPeer peer(rawListener.accept());
    // Sent from a thread other than the connection's queue, as callers may do. The join makes sure
    // the call has returned before the handshake starts.
    std::thread([&] { client.connection->send(Control::Ping{1}); }).join();
    ASSERT_TRUE(peer.handshakeAsResponder());
    ASSERT_TRUE(client.events->ready.take());
    EXPECT_EQ(client.connection->remoteKey(), Bytes(peer.identity.publicKey().begin(), peer.identity.publicKey().end()));
    // Both sides derive the binding from the same handshake, so the raw peer's own value must
    // equal it.
    EXPECT_EQ(client.connection->binding(), peer.binding);

    std::thread([&] { client.connection->send(Control::Ping{2}); }).join();
    // The first sealed frame opens with counter 0 and is the second ping.
    EXPECT_EQ(peer.readControl(), Control(Control::Ping{2}));
    EXPECT_EQ(client.events->ready.all().size(), 1u);
}

TEST_F(PeerConnectionTest, aRelayRunningTwoHandshakesLeavesTheTwoSidesWithDifferentBindings) {
    RawListener relayPort;
    Peer client = connecting(relayPort.port());
    RawPeer front(relayPort.accept());
    RawPeer back(RawSocket::connectTo(listener->port()));
    Peer server = accepted();
    bool frontDone = false;
    // Two independent handshakes run at the same time, one per side of the relay; the front one
    // has a thread because each call blocks until its handshake is over.
    std::thread frontSide([&] { frontDone = front.handshakeAsResponder(); });
    ASSERT_TRUE(back.handshakeAsInitiator());
    frontSide.join();
    ASSERT_TRUE(frontDone);
    ASSERT_TRUE(client.events->ready.take());
    ASSERT_TRUE(server.events->ready.take());

    // The binding comes from the handshake itself, and these were two handshakes with different
    // keys. Comparing bindings therefore reveals the relay, although both connections look
    // complete to their owners.
    EXPECT_NE(client.connection->binding(), server.connection->binding());
    EXPECT_EQ(client.connection->binding(), front.binding);
    EXPECT_EQ(server.connection->binding(), back.binding);
    // Each side sees the relay's key, never the other's.
    EXPECT_NE(client.connection->remoteKey(), publicKeyOf(*trustB));
    EXPECT_NE(server.connection->remoteKey(), publicKeyOf(*trustA));
}

TEST_F(PeerConnectionTest, eachStateReadsOnlyItsFrameKindsUpToItsLimit) {
    // complete means that the handshake is done but setAuthorized has not been called. Control
    // frames are then limited to 16384 bytes, and audio and video are refused.
    enum class Stage { handshaking, complete, authorized };
    // The length is that of the body as the header announces it, tag included. A control frame at
    // 16384 therefore carries 16384 - 16 = 16368 bytes of text, and 134217728 is 128 MiB.
    struct Case {
        Stage stage;
        std::uint8_t kind;
        std::uint64_t length;
        bool accepted;
    };
    const Case cases[] = {
        {Stage::handshaking, 4, 256, true},
        {Stage::handshaking, 4, 257, false},
        {Stage::handshaking, 2, 0, false},
        {Stage::handshaking, 2, 100, false},
        {Stage::handshaking, 3, 16, false},
        {Stage::handshaking, 0, 0, false},
        {Stage::handshaking, 5, 10, false},
        {Stage::handshaking, 255, 10, false},
        {Stage::complete, 1, 16384, true},
        {Stage::complete, 1, 16385, false},
        {Stage::complete, 3, 16, false},
        {Stage::complete, 2, 16, false},
        {Stage::complete, 4, 64, false},
        {Stage::complete, 0, 16, false},
        {Stage::complete, 5, 16, false},
        {Stage::authorized, 1, 20000, true},
        {Stage::authorized, 3, 1000, true},
        {Stage::authorized, 2, 134217728, true},
        {Stage::authorized, 2, 134217729, false},
        {Stage::authorized, 1, 134217729, false},
        {Stage::authorized, 3, 0xFFFFFFFF, false},
        {Stage::authorized, 4, 64, false},
        {Stage::authorized, 0, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("stage " + std::to_string(static_cast<int>(c.stage)) + ", kind " + std::to_string(c.kind) +
                     ", length " + std::to_string(c.length));
        // Every case gets a connection of its own, since a refused header ends it.
        auto [raw, server] = c.stage == Stage::handshaking ? rawInitiator()
                                                             : rawInitiatorAfterHandshake(c.stage == Stage::authorized);
        const auto length = static_cast<std::uint32_t>(c.length);
        if (!c.accepted) {
            // Only the header: a connection that waited for the body would hang here.
            raw.socket.write(RawPeer::header(c.kind, length));
            EXPECT_TRUE(log->waitFor(invalidPacket(c.kind, c.length)));
            expectEndedNormally(server, raw);
            continue;
        }
        if (c.kind == 4) {
            // A message 1 with plain payload after the key: read, and answered.
            Bytes body = pattern(length, 5);
            // The first 32 bytes must be a usable public key for the server to answer. Of the 256
            // bytes, the other 224 are payload.
            const auto e = X25519Key::generate()->publicKey();
            std::copy(e.begin(), e.end(), body.begin());
            raw.writeFrame(4, body);
            auto reply = raw.readFrame();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->kind, 4);
            EXPECT_EQ(reply->body.size(), 96u);
        } else if (c.kind == 1) {
            std::string text = R"({"ping":{"_0":7}})";
            // Padded with spaces, which JSON allows after a value, so that the text still decodes
            // while the frame has exactly the length under test.
            text.resize(length - NoiseCipher::overhead, ' ');
            raw.socket.write(raw.sealed(1, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
            EXPECT_EQ(server.events->controls.take(), Control(Control::Ping{7}));
        } else {
            raw.socket.write(raw.sealed(c.kind, Bytes(length - NoiseCipher::overhead)));
            if (c.kind == 2) {
                // Only the size is compared: the 128 MiB payload is above what wrap() keeps. It
                // also gets a longer timeout.
                EXPECT_EQ(server.events->videoSizes.take(30s), length - NoiseCipher::overhead);
            } else {
                auto audio = server.events->audios.take();
                ASSERT_TRUE(audio);
                EXPECT_EQ(audio->size(), length - NoiseCipher::overhead);
            }
        }
        // A refusal could come just after the frame was handed on, hence the short wait.
        EXPECT_FALSE(server.events->closes.take(20ms)) << "an accepted frame ended the connection";
    }
}

TEST_F(PeerConnectionTest, tamperedShortOrReplayedFramesEndTheConnection) {
    struct Case {
        const char* name;
        std::function<Bytes(RawPeer&)> bytes;
    };
    const Case cases[] = {
        {"flipped body byte",
         [](RawPeer& p) {
             Bytes f = p.sealed(Control::Ping{1});
             // The header takes five bytes, one for the kind and four for the length, so index 8
             // is the fourth byte of the sealed body.
             f[8] ^= 0x01;
             return f;
         }},
        {"flipped tag byte",
         [](RawPeer& p) {
             Bytes f = p.sealed(Control::Ping{1});
             f.back() ^= 0x80;
             return f;
         }},
        {"kind byte changed to another accepted kind",
         [](RawPeer& p) {
             Bytes f = p.sealed(Control::Ping{1});
             // Video is allowed on an authorized connection, so the header passes. The frame fails
             // because the header is authenticated along with the body.
             f[0] = 2;
             return f;
         }},
        {"replayed frame",
         [](RawPeer& p) {
             Bytes f = p.sealed(Control::Ping{1});
             // The first copy opens and moves the receiver's counter on by one; the second was
             // sealed under the old counter and no longer opens.
             Bytes twice = f;
             twice.insert(twice.end(), f.begin(), f.end());
             return twice;
         }},
        {"body shorter than a tag", [](RawPeer&) { return RawPeer::frame(1, pattern(15, 2)); }},
        {"empty body", [](RawPeer&) { return RawPeer::header(3, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Authorized, so that the audio and video kinds used above get past the check of the
        // header and the body is what fails.
        auto [raw, server] = rawInitiatorAfterHandshake(true);
        raw.socket.write(c.bytes(raw));
        EXPECT_TRUE(log->waitFor(invalidPacketAuth));
        expectEndedNormally(server, raw);
        // Only the untouched first copy of a replay gets through.
        EXPECT_LE(server.events->controls.all().size(), 1u);
    }
    // The total catches what waitFor cannot: after the first case the line is already in the log,
    // so a later case that logged nothing shows up only here.
    EXPECT_EQ(log->count(invalidPacketAuth), std::size(cases));
}

TEST_F(PeerConnectionTest, undecodableControlIsSkippedAndByeEndsTheConnectionWithoutBeingPassedOn) {
    auto [raw, server] = rawInitiatorAfterHandshake();
    for (std::string_view junk : {R"({"nope":{}})", "not json", R"({"ping":{"_0":"text"}})", "", "\xff\xfe"}) {
        // The junk is sealed properly, so each frame opens and the counters stay in step; only
        // decoding the text fails. The empty entry is a body with nothing but its tag.
        raw.socket.write(raw.sealed(1, std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size())));
    }
    // Arrives only if all five undecodable frames were skipped without ending the connection.
    raw.writeSealed(Control::Ping{2});
    raw.writeSealed(Control::Bye{});
    expectEndedNormally(server, raw);
    EXPECT_EQ(server.events->controls.all(), std::vector<Control>{Control(Control::Ping{2})});
    EXPECT_EQ(log->countStartingWith("Ungültiges Paket"), 0u);
    EXPECT_EQ(log->count(invalidPacketAuth), 0u);
}

TEST_F(PeerConnectionTest, streamEndingMidFrameEndsTheConnectionNormally) {
    struct Case {
        const char* name;
        bool handshake;
        Bytes bytes;
    };
    // Each entry stops at another point: before a header, inside one, and inside a body. The third
    // announces 32 bytes and brings 3, the fourth announces 100 and brings 5.
    const Case cases[] = {
        {"nothing at all", false, {}},
        {"three header bytes", false, {4, 0, 0}},
        {"half a message 1", false, Bytes{4, 0, 0, 0, 32, 1, 2, 3}},
        {"half a sealed body", true, Bytes{1, 0, 0, 0, 100, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [raw, server] = c.handshake ? rawInitiatorAfterHandshake() : rawInitiator();
        // After this only the writing half is shut, so the raw side can still see the server close
        // its own end.
        if (!c.bytes.empty()) raw.socket.write(c.bytes);
        ::shutdown(raw.socket.fd(), SHUT_WR);
        expectEndedNormally(server, raw);
    }
    EXPECT_EQ(log->countStartingWith("Ungültiges Paket"), 0u);
    EXPECT_EQ(log->countStartingWith("Verschlüsselter Aufbau"), 0u);
}

// A reset socket may report both a failure and its cancellation. The first decides the error, and
// the second must not lead to another onClose.
TEST_F(PeerConnectionTest, resetSocketEndsWithItsErrorAndOnCloseRunsOnceThoughFailedAndCancelledBothArrive) {
    auto [raw, server] = rawInitiatorAfterHandshake();
    raw.socket.reset();
    auto error = server.events->closes.take();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, std::error_code(ECONNRESET, std::system_category())) << error->message();
    EXPECT_FALSE(server.events->closes.take(200ms));
    EXPECT_EQ(log->count(server.closedLine(error->message())), 1u);
    // Counts the closing lines whatever their reason, which would also find a second one that said
    // "normal".
    EXPECT_EQ(log->countStartingWith("Verbindung geschlossen ("), 1u);
}

TEST_F(PeerConnectionTest, failedHandshakesEndTheConnectionWithTheirReasonAndLeaveNoResults) {
    struct Case {
        const char* name;
        std::function<void(RawPeer&)> act;
        std::string reason;
    };
    const Case cases[] = {
        {"message 1 too short", [](RawPeer& p) { p.writeFrame(4, pattern(31, 1)); }, "badMessage"},
        {"all-zero ephemeral key", [](RawPeer& p) { p.writeFrame(4, Bytes(32)); }, "invalidKey"},
        {"empty handshake frame", [](RawPeer& p) { p.writeFrame(4, {}); }, "badMessage"},
        {"message 3 altered",
         [](RawPeer& p) {
             // Runs the handshake by hand instead of through handshakeAsInitiator, because a
             // single message has to be changed on its way out.
             NoiseXX noise(true, p.identity, RawPeer::prologueBytes());
             p.writeFrame(4, noise.write().value());
             auto m2 = p.readFrame();
             ASSERT_TRUE(m2 && noise.read(m2->body));
             Bytes m3 = noise.write().value();
             // Byte 3 lies in the sealed static key, the first 48 bytes of message 3.
             m3[3] ^= 0x10;
             p.writeFrame(4, m3);
         },
         "authenticationFailure"},
        {"message 3 too short",
         [](RawPeer& p) {
             NoiseXX noise(true, p.identity, RawPeer::prologueBytes());
             p.writeFrame(4, noise.write().value());
             // The reply is taken off the socket but not processed, since what follows is filler
             // of 40 bytes, shorter than the 48 a sealed static key needs.
             ASSERT_TRUE(p.readFrame());
             p.writeFrame(4, pattern(40, 3));
         },
         "badMessage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [raw, server] = rawInitiator();
        c.act(raw);
        EXPECT_TRUE(log->waitFor("Verschlüsselter Aufbau fehlgeschlagen: " + c.reason));
        expectEndedNormally(server, raw);
        // Neither key, binding nor ready may remain from a handshake that failed, even one that
        // got as far as message 3.
        EXPECT_FALSE(server.connection->remoteKey());
        EXPECT_TRUE(server.connection->binding().empty());
        EXPECT_TRUE(server.events->ready.all().empty());
    }
}

TEST_F(PeerConnectionTest, plainControlAtTheResponderGetsOneTranslatedPlainRejectAndTheEndAGraceLater) {
    // English here shows that the refusal is translated for the user, while the log line expected
    // below stays German.
    Loc::shared()->apply(AppLanguage::en);
    auto [raw, server] = rawInitiator();
    const std::string hello = R"({"hello":{"known":false}})";
    raw.writeFrame(1, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));

    auto reply = raw.readFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, 1);
    // Decoded straight from the body: the refusal is not sealed, as the peer has shown that it
    // speaks no encryption.
    auto decoded = Control::decode(std::span<const std::uint8_t>(reply->body));
    ASSERT_TRUE(std::holds_alternative<Control>(decoded)) << std::string(reply->body.begin(), reply->body.end());
    EXPECT_EQ(std::get<Control>(decoded),
              Control(Control::Reject{"Quorvel on Prüfrechner is newer. Please update Quorvel on this Mac so that the "
                                      "connection is encrypted."}));

    EXPECT_TRUE(log->waitFor("Verbindung ohne Verschlüsselung abgelehnt (" + server.tcp->endpoint().text() + ")"));
    EXPECT_EQ(log->countStartingWith("Ungültiges Paket"), 0u);

    // The refusal stays open for its grace, then the connection ends.
    ASSERT_TRUE(eventually([&] { return time->pendingTimers() > 0; }));
    EXPECT_TRUE(raw.socket.quietFor(100ms));
    EXPECT_FALSE(server.events->closes.take(10ms));
    advance(PeerConnection::refusalGrace);
    expectEndedNormally(server);
    // The read finds the end of the stream, so the refusal was the only frame sent.
    EXPECT_FALSE(raw.socket.read(1)) << "a second frame followed the reject";
}

TEST_F(PeerConnectionTest, plainControlAtTheInitiatorEndsTheConnectionAtOnce) {
    Peer client = connecting(rawListener.port());
    RawPeer peer(rawListener.accept());
    // Taken off first, so that any byte the read further down finds could only be an answer to the
    // plain frame.
    auto message1 = peer.readFrame();
    ASSERT_TRUE(message1);
    EXPECT_EQ(message1->kind, 4);
    EXPECT_EQ(message1->body.size(), 32u);
    const std::string hello = R"({"hello":{"known":false}})";
    peer.writeFrame(1, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));

    // The same frame that earns a refusal from a responder is just an invalid packet here: the
    // initiator spoke encrypted first, so it does not fall back to plain text or explain itself.
    EXPECT_TRUE(log->waitFor(invalidPacket(1, hello.size())));
    expectEndedNormally(client);
    EXPECT_FALSE(peer.socket.read(1)) << "the initiator answered instead of closing";
    EXPECT_EQ(log->countStartingWith("Verbindung ohne Verschlüsselung"), 0u);
}

TEST_F(PeerConnectionTest, anEndBeforeTheHandOverReachesTheNewOwnerWithItsError) {
    struct Case {
        const char* name;
        bool reset;  // the peer's socket broken off instead of a bye
    };
    for (const Case c : {Case{"bye", false}, Case{"reset", true}}) {
        SCOPED_TRACE(c.name);
        auto [raw, server] = rawInitiatorAfterHandshake();
        if (c.reset) {
            raw.socket.reset();
        } else {
            raw.writeSealed(Control::Bye{});
        }
        // Waiting for the first owner's onClose makes sure that the end came before the hand-over,
        // which is the order under test.
        const auto first = server.events->closes.take();
        ASSERT_TRUE(first);
        Inbox<std::error_code> closes;
        std::thread([&] { server.connection->handOver({.onClose = closes.putter()}); }).join();
        // The new owner gets the same error as the first: none after a bye, the reset's error
        // after a reset.
        EXPECT_EQ(closes.take(), *first);
        EXPECT_FALSE(closes.take(50ms)) << "the new owner heard of the end twice";
        EXPECT_FALSE(server.events->closes.take(10ms));
    }
}

TEST_F(PeerConnectionTest, aHandOverDuringTrafficLosesNoFrameAndOnlyTheNewOwnerHearsTheEnd) {
    auto [client, server] = connectedPair();
    // Needed for the audio frames; pings alone would pass without it.
    server.connection->setAuthorized(true);
    constexpr int frames = 2000;
    std::thread sender([&] {
        for (int i = 0; i < frames; ++i) {
            client.connection->send(Control::Ping{double(i)});
            // Audio goes with i = 0, 3, ... 1998, which is 667 frames; (2000 + 2) / 3 below gives
            // the same number.
            if (i % 3 == 0) client.connection->sendAudio(pattern(8, std::uint8_t(i)));
        }
        client.connection->close();
    });
    auto next = std::make_shared<Events>();
    // Gives the old owner a chance to receive part of the traffic. Where the change falls is left
    // open, and the checks hold for any split.
    std::this_thread::sleep_for(1ms);
    server.connection->handOver({.onControl = next->controls.putter(),
                                 .onVideo = next->videos.putter(),
                                 .onAudio = next->audios.putter(),
                                 .onClose = next->closes.putter()});
    sender.join();
    // The sender closes after its last frame and frames arrive in order, so once this end is
    // reported all pings and audio have been delivered.
    ASSERT_TRUE(next->closes.take());
    // Every ping reached one of the two owners, the old ones first, in order.
    auto pings = server.events->controls.all();
    const auto later = next->controls.all();
    // Joined old before new, the sequence must run from 0 without a gap. A ping lost, doubled or
    // delivered to the new owner too early would break it.
    pings.insert(pings.end(), later.begin(), later.end());
    ASSERT_EQ(pings.size(), std::size_t{frames});
    for (int i = 0; i < frames; ++i) EXPECT_EQ(pings[i], Control(Control::Ping{double(i)}));
    EXPECT_EQ(server.events->audios.all().size() + next->audios.all().size(), std::size_t{(frames + 2) / 3});
    EXPECT_FALSE(server.events->closes.take(10ms)) << "the previous owner heard the end";
}

TEST_F(PeerConnectionTest, aCutNetworkEndsAConnectionThatAlwaysHasDataOutWithinTheKeepAliveBound) {
    // The receiver in one namespace, the sender in another, one veth between.
    NetNamespaces net;
    if (net.skipReason) GTEST_SKIP() << *net.skipReason;
    auto farListener = TcpListener::make(TcpParameters::interactive());
    Inbox<std::shared_ptr<TcpConnection>> far;
    // Started inside namespace A, since a socket belongs to the namespace in which it was created.
    // The same holds for the client's socket, created in B below.
    ASSERT_TRUE(net.inA([&] { farListener->start(queue, nullptr, far.putter()); }));
    ASSERT_TRUE(eventually([&] { return farListener->port() != 0; }));
    RawSocket socket;
    ASSERT_TRUE(net.inB([&] {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(farListener->port());
        ::inet_pton(AF_INET, NetNamespaces::addressA, &address.sin_addr);
        RawSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Moved out only if the connect succeeded; otherwise socket stays invalid and the
        // assertion after the block stops the test.
        if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) socket = std::move(s);
    }));
    ASSERT_TRUE(socket.valid()) << "no connection across the veth";
    RawPeer sender(std::move(socket));
    auto tcp = far.take();
    ASSERT_TRUE(tcp);
    Peer receiver = wrap(*tcp, "in", false, trustB);
    receiver.connection->start();
    ASSERT_TRUE(sender.handshakeAsInitiator());
    ASSERT_TRUE(receiver.events->ready.take());

    // Statistics go out all the time, so keep-alive never finds the
    // connection idle; the sender stops acknowledging once the link is cut.
    std::atomic<bool> stop{false};
    std::thread stats([&] {
        while (!stop) {
            // One report every 250 ms keeps unacknowledged data under way after the cut.
            receiver.connection->send(Control::ReceiverStats{30});
            std::this_thread::sleep_for(250ms);
        }
    });
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(net.cutLink());
    const auto cut = std::chrono::steady_clock::now();
    // Waits twice as long as the bound checked below, so that a late end is reported with the time
    // it took and not as a connection still open.
    auto error = receiver.events->closes.take(20s);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - cut;
    stop = true;
    stats.join();
    ASSERT_TRUE(error) << "still open 20 s after the network was cut";
    // Timed out, or, when the link's neighbour could no longer be found, the
    // reason the kernel last had for it.
    EXPECT_TRUE(*error == std::errc::timed_out || *error == std::errc::host_unreachable) << error->message();
    EXPECT_LE(took.count(), 10.0);
    EXPECT_TRUE(log->waitFor(receiver.closedLine(error->message())));
}

TEST_F(PeerConnectionTest, aPeerThatStopsReadingIsClosedOnceItOwesTooMuchAndAReadingOneIsNot) {
    // Diagnostics replies, as a sender that keeps asking for them gets them.
    const Control reply = Control::Diagnostics{std::string(300 << 10, 'x'), {}};
    // The size of one reply on the wire: encoded text, tag and header. The encoded text is a
    // little longer than its 300 KiB of content.
    const std::size_t frameSize = reply.encode()->size() + NoiseCipher::overhead + PeerConnection::headerLength;
    // Where the second part gives up: a connection that has accepted 128 MiB for a peer that reads
    // nothing has no working bound.
    constexpr std::size_t giveUp = 128 << 20;

    {
        SCOPED_TRACE("reading");
        auto [raw, server] = rawInitiatorAfterHandshake(true);
        std::atomic<std::size_t> read{0};
        std::thread reader([&raw = raw, &read] {
            std::uint8_t sink[1 << 16];
            // Ends when recv returns 0, that is when the server closes its socket. The join below
            // therefore has to come after the grace has been advanced.
            for (ssize_t n; (n = ::recv(raw.socket.fd(), sink, sizeof sink, 0)) > 0;) read += n;
        });
        // At 300 KiB each this is close to 59 MiB, far more than may pile up unread, so the
        // connection survives only because the peer keeps reading.
        constexpr int replies = 200;  // several times the bound
        for (int i = 0; i < replies; ++i) server.connection->send(reply);
        EXPECT_TRUE(eventually([&] { return read >= replies * frameSize; })) << read << " bytes read";
        EXPECT_FALSE(server.events->closes.take(50ms)) << "a reading peer was closed";
        server.connection->close();
        advance(PeerConnection::byeGrace);
        reader.join();
    }
    {
        SCOPED_TRACE("not reading");
        auto [raw, server] = rawInitiatorAfterHandshake(true);
        std::size_t handed = 0;
        std::optional<std::error_code> closed;
        while (!closed && handed < giveUp) {
            server.connection->send(reply);
            handed += frameSize;
            // A zero timeout only looks whether the end has been reported, so sending goes on at
            // full speed.
            closed = server.events->closes.take(0ms);
        }
        ASSERT_TRUE(closed) << "still open after " << (handed >> 20) << " MiB handed over";
        EXPECT_EQ(*closed, std::errc::no_buffer_space) << closed->message();
        EXPECT_EQ(log->countStartingWith("Gegenstelle nimmt keine Daten mehr ab (" + server.tcp->endpoint().text() +
                                         ", "),
                  1u);
        EXPECT_TRUE(raw.socket.endsWithin());
    }
}

TEST_F(PeerConnectionTest, linesAboutConnectionsThatNeverAuthenticatedAreLimitedPerNetwork) {
    // Replaces the very high limit from SetUp by one with the default numbers, which are what is
    // tested here.
    ConnectionLogLimit::useShared(std::make_shared<ConnectionLogLimit>());
    const std::string bad = invalidPacket(9, 4);
    // A client from `from` whose first header is no frame at all.
    auto refused = [&](const char* from) {
        // Connecting from a chosen loopback address decides which network the connection counts
        // for.
        RawPeer raw(RawSocket::connectTo(listener->port(), from));
        Peer server = accepted();
        raw.writeFrame(9, Bytes(4));
        EXPECT_TRUE(raw.socket.endsWithin());
        EXPECT_TRUE(server.events->closes.take());
        return server;
    };
    std::vector<Peer> flood, other;
    for (int i = 0; i < 16; ++i) flood.push_back(refused("127.0.0.2"));
    for (int i = 0; i < 3; ++i) other.push_back(refused("127.0.1.3"));
    constexpr std::size_t inFull = ConnectionLogLimit::defaultInFull;
    EXPECT_EQ(log->count(bad), inFull + other.size());
    for (std::size_t i = 0; i < flood.size(); ++i)
        EXPECT_EQ(log->count(flood[i].closedLine()), i < inFull ? 1u : 0u) << "connection " << i;
    for (const auto& p : other) EXPECT_EQ(log->count(p.closedLine()), 1u);

    // A peer from the same address that was authorized logs as it always did.
    RawPeer trusted(RawSocket::connectTo(listener->port(), "127.0.0.2"));
    // Comes from the network that is already over its limit, so a line that still appears is due
    // to the authorization.
    Peer server = accepted();
    ASSERT_TRUE(trusted.handshakeAsInitiator());
    ASSERT_TRUE(server.events->ready.take());
    server.connection->setAuthorized(true);
    trusted.writeFrame(9, Bytes(4));
    EXPECT_TRUE(server.events->closes.take());
    EXPECT_EQ(log->count(server.closedLine()), 1u);
    EXPECT_EQ(log->count(bad), inFull + other.size() + 1);

    // Once the minute is over, one line counts what was held back, and the
    // address starts afresh.
    EXPECT_EQ(log->countStartingWith("Weitere "), 0u);
    advance(ConnectionLogLimit::window);
    // Of the 16 connections the first 5 were logged in full, which leaves 11. The authorized one
    // is not counted, and the other network held nothing back and gets no line.
    EXPECT_EQ(log->count("Weitere 11 Verbindungen von 127.0.0.0/24 abgewiesen"), 1u);
    EXPECT_EQ(log->countStartingWith("Weitere "), 1u);
    Peer again = refused("127.0.0.2");
    EXPECT_EQ(log->count(again.closedLine()), 1u);
}

// Each connection from a network of its own, as from many IPv6 source
// addresses: the log takes the lines of the budget's connections, not of all.
TEST_F(PeerConnectionTest, connectionsFromManyNetworksShareOneBudgetOfLines) {
    ConnectionLogLimit::useShared(std::make_shared<ConnectionLogLimit>());
    const std::string bad = invalidPacket(9, 4);
    // Thirty more than the budget, so that exactly thirty connections are left without lines.
    constexpr int networks = ConnectionLogLimit::defaultBudget + 30;
    std::vector<Peer> refused;
    for (int i = 0; i < networks; ++i) {
        // The third number gives each connection a /24 of its own. It starts at 10 and must not
        // pass 255, so the budget can be at most 216 for this scheme to work.
        const std::string from = "127.0." + std::to_string(10 + i) + ".1";
        RawPeer raw(RawSocket::connectTo(listener->port(), from.c_str()));
        refused.push_back(accepted());
        raw.writeFrame(9, Bytes(4));
        EXPECT_TRUE(raw.socket.endsWithin());
        EXPECT_TRUE(refused.back().events->closes.take());
    }
    Log::Testing::drain();
    // Each network is far below its own allowance with one connection, so only the shared budget
    // can be what holds lines back.
    EXPECT_EQ(log->count(bad), std::size_t(ConnectionLogLimit::defaultBudget));
    EXPECT_EQ(log->countStartingWith("Verbindung geschlossen ("), std::size_t(ConnectionLogLimit::defaultBudget));
    // A minute later the rest is told, within the next minute's budget.
    advance(ConnectionLogLimit::window);
    Log::Testing::drain();
    // Each of the thirty networks held back a single connection, so there is one line for each of
    // them.
    EXPECT_EQ(log->countStartingWith("Weitere 1 Verbindungen von 127.0."), std::size_t(networks) -
                                                                              ConnectionLogLimit::defaultBudget);
}

namespace {

// The process's resident memory (VmRSS) and its peak since the last reset
// (VmHWM), in bytes.
long long statusBytes(const char* field) {
    // The value follows the field's name as blanks, a number and "kB"; stoll skips the blanks and
    // stops after the number, and 1024 turns it into bytes. A missing field gives 0.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return std::stoll(line.substr(std::strlen(field))) * 1024;
    return 0;
}
// On Linux, writing 5 to this file resets the recorded peak. The flush makes the write happen
// before the stream's state is read, so a refusal is seen.
bool resetPeak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

// A child process that ends with the test, however the test ends.
struct Child {
    pid_t pid = -1;
    ~Child() {
        // kill with -1 or 0 would reach other processes than the child, so nothing is done after a
        // failed fork.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace

TEST_F(PeerConnectionTest, theLargestFrameCostsItsSizeOnceWhileItArrivesAndWhileItIsOpened) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory is in every figure";
#endif
    auto [raw, server] = rawInitiatorAfterHandshake(true);
    // The tag is part of the frame's length, so this payload makes a frame of exactly the largest
    // allowed size.
    const long long payload = PeerConnection::maxFrameLength - NoiseCipher::overhead;
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    if (!resetPeak()) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
    // Read before the fork and before any byte of the frame arrives; all later figures are
    // differences from it.
    const long long before = statusBytes("VmRSS:");
    // The sender's copy of the frame lives in a process of its own, so that
    // only the receiver's cost is measured here.
    Child child{::fork()};
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        ::close(go[1]);
        const Bytes frame = raw.sealed(2, Bytes(static_cast<std::size_t>(payload), 0x5a));
        // Without its last byte the frame cannot be opened, so the receiver has to hold the rest,
        // which is the state measured first.
        raw.socket.write(std::span(frame).first(frame.size() - 1));
        char byte;
        // The parent's byte is the signal to finish the frame. If the parent closes the pipe
        // without writing, read returns 0 and the child just exits.
        if (::read(go[0], &byte, 1) == 1) raw.socket.write(std::span(frame).last(1));
        ::_exit(0);
    }
    ::close(go[0]);
    // All but the last byte have arrived.
    const bool arrived = eventually([&] { return statusBytes("VmRSS:") - before > payload * 9 / 10; }, 30s);
    // Lets the rest of the frame arrive, as the condition above is already met at nine tenths.
    std::this_thread::sleep_for(200ms);
    const long long waiting = statusBytes("VmRSS:") - before;
    EXPECT_TRUE(server.events->videoSizes.all().empty());
    // The result is kept and checked only after the pipe is closed, so the child does not go on
    // waiting if an assertion ends the test.
    const bool sent = ::write(go[1], "x", 1) == 1;
    ::close(go[1]);
    ASSERT_TRUE(arrived && sent);
    EXPECT_EQ(server.events->videoSizes.take(30s), static_cast<std::size_t>(payload));
    // The highest figure since the reset, so a second copy that existed only briefly while the
    // frame was opened is included.
    const long long peak = statusBytes("VmHWM:") - before;
    RecordProperty("waitingPerFrame", std::to_string(double(waiting) / payload));
    RecordProperty("peakPerFrame", std::to_string(double(peak) / payload));
    // The bound of one and a quarter payloads leaves room for buffers; a second full copy would
    // bring the figure close to two.
    EXPECT_LT(waiting, payload * 5 / 4) << "held back by its last byte";
    EXPECT_LT(peak, payload * 5 / 4) << "opened";
}
