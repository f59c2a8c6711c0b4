// The incoming gate with real senders over loopback: each sender is a real
// initiating peer connection, and where it pairs, a real initiator Pairing.
// The panel is a stand-in that records what the gate does with it; the user's
// answers go to its pairing as the real panel's buttons would send them.

#include "trust/Incoming.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "PairingFixture.h"
#include "secure/RawPeer.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

const std::string unexpected = "Kopplung: unerwartete Nachricht";

struct FakePanel final : PairingPanel {
    FakePanel(std::shared_ptr<Pairing> p, bool in) : pairing(std::move(p)), incoming(in) {}
    void close() override { ++closes; }
    std::shared_ptr<Pairing> pairing;
    bool incoming;
    int closes = 0;
};

struct Admitted {
    std::shared_ptr<PeerConnection> pc;
    DeviceInfo info;
    Intent intent;
    bool authorized;  // when it was handed on
};

class IncomingTest : public LoopbackPairingTest {
protected:
    void SetUp() override {
        LoopbackPairingTest::SetUp();
        makeGate();
    }
    void TearDown() override {
        LoopbackPairingTest::TearDown();
        gate.reset();
    }

    // A fresh gate, wired as the receiver's controller wires it; with few
    // places where a test fills them.
    void makeGate(std::optional<std::size_t> places = std::nullopt) {
        gate = Incoming::make([] { return busyText(); }, places, 1);
        gate->refuse = [this](const DeviceInfo& info, Intent intent) {
            refuseAsked.push_back({info, intent});
            return refusal;
        };
        gate->onHello = [this](const std::shared_ptr<PeerConnection>& pc, const DeviceInfo& info, Intent intent) {
            admitted.push_back({pc, info, intent, pc->authorized()});
        };
        gate->makeWindow = [this](const std::shared_ptr<Pairing>& pairing, bool incoming) {
            auto panel = std::make_shared<FakePanel>(pairing, incoming);
            panels.push_back(panel);
            return panel;
        };
    }

    static std::string busyText() { return L("%@ zeigt gerade einen anderen Mac an.", computerName); }
    static std::string declinedText() { return computerName + " declined the pairing."; }

    void inbound(std::shared_ptr<TcpConnection> connection) override { gate->accept(std::move(connection)); }

    // A sender whose handshake is done and whose hello is on its way.
    std::shared_ptr<End> hello(const DeviceInfo& info, bool known, std::shared_ptr<Trust> trust = nullptr,
                               Intent intent = Intent::push, std::uint16_t port = 0) {
        auto sender = connect(trust ? trust : senderTrust, port);
        EXPECT_TRUE(runUntil(*main, [&] { return sender->ready; })) << "no handshake";
        sender->pc->send(Control::Hello{info, intent, known});
        return sender;
    }
    // The sender pairs as well, as a real sender would.
    std::shared_ptr<Pairing> pairAsSender(End& sender, Outcome& outcome) {
        sender.pairing = Pairing::make(sender.pc, device("receiver-id", computerName), true, senderTrust,
                                       outcome.done());
        return sender.pairing;
    }

    // A sender on a raw socket from `from` (127.0.0.1 when absent), its
    // handshake done on both sides; none when the receiver did not answer it.
    std::unique_ptr<RawPeer> handshaken(const char* from = nullptr) {
        auto peer = std::make_unique<RawPeer>(RawSocket::connectTo(listener->port(), from));
        auto done = std::async(std::launch::async, [&] { return peer->handshakeAsInitiator(); });
        EXPECT_TRUE(runUntil(*main, [&] { return done.wait_for(0s) == std::future_status::ready; }));
        if (!done.get()) return nullptr;
        // The receiver is through its side as well.
        EXPECT_TRUE(runUntil(*main, [&] { return gate->handshaking() == 0; }));
        return peer;
    }

    // The next control message on a raw sender, while the main queue runs.
    std::optional<Control> nextOn(RawPeer& peer) {
        auto message = std::async(std::launch::async, [&] { return peer.readControl(); });
        EXPECT_TRUE(runUntil(*main, [&] { return message.wait_for(0s) == std::future_status::ready; }));
        return message.get();
    }

    std::shared_ptr<FakePanel> waitForPanel(std::size_t count = 1) {
        EXPECT_TRUE(runUntil(*main, [&] { return panels.size() >= count; })) << "no panel";
        return panels.size() >= count ? panels[count - 1] : nullptr;
    }

    // The sender's connection ends, and the last it heard was a refusal
    // with `reason`.
    void expectRefused(End& sender, const std::string& reason) {
        ASSERT_TRUE(waitClosed(sender)) << "the refused connection stays open";
        ASSERT_FALSE(sender.controls.empty()) << "closed without a reject";
        EXPECT_EQ(sender.controls.back(), Control(Control::Reject{reason}));
    }

    const DeviceInfo anna = device("anna-id", "Annas Mac");
    std::shared_ptr<Incoming> gate;
    std::optional<std::string> refusal;
    std::vector<std::pair<DeviceInfo, Intent>> refuseAsked;
    std::vector<Admitted> admitted;
    std::vector<std::shared_ptr<FakePanel>> panels;
};

}  // namespace

TEST_F(IncomingTest, helloDecidesBetweenAdmissionAndPairingByTheKnownFlagTheIdAndTheKey) {
    const Bytes annaKey = publicKeyOf(*senderTrust);
    DeviceInfo shown = anna;
    shown.name = "Annas\nMac";  // what the panel, the log and the owner see is cleaned
    struct Case {
        const char* label;
        std::optional<std::pair<std::string, Bytes>> listed;  // the receiver's entry
        bool known;
        bool admitted;
        bool keyChanged;
    };
    const Case cases[] = {
        {"trusted, and says so", std::pair{"anna-id", annaKey}, true, true, false},
        {"trusted, but does not say so", std::pair{"anna-id", annaKey}, false, false, false},
        {"listed id with a new key", std::pair{"anna-id", Bytes(32, 7)}, true, false, true},
        {"its key under another id", std::pair{"bob-id", annaKey}, true, false, false},
        {"unknown", std::nullopt, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        makeGate();
        admitted.clear();
        panels.clear();
        refuseAsked.clear();
        for (const auto& p : receiverTrust->peers()) receiverTrust->remove(p.id);
        if (c.listed) receiverTrust->add(c.listed->second, device(c.listed->first, "Listed"));

        auto sender = hello(shown, c.known);
        if (c.admitted) {
            ASSERT_TRUE(runUntil(*main, [&] { return !admitted.empty(); }));
            EXPECT_TRUE(admitted[0].authorized);
            EXPECT_EQ(admitted[0].info, shown.cleaned());
            EXPECT_EQ(admitted[0].intent, Intent::push);
            // Admitted at once: no pairing message, no refusal rule.
            EXPECT_TRUE(drainUpToMarker(*admitted[0].pc, *sender).empty());
            EXPECT_TRUE(panels.empty());
            EXPECT_TRUE(refuseAsked.empty());
        } else {
            ASSERT_TRUE(nextAs<Control::PairStart>(*sender));
            auto panel = waitForPanel();
            ASSERT_TRUE(panel);
            EXPECT_TRUE(panel->incoming);
            EXPECT_EQ(panel->pairing, gate->pairing());
            EXPECT_EQ(panel->pairing->peer(), shown.cleaned());
            EXPECT_EQ(panel->pairing->keyChanged(), c.keyChanged);
            EXPECT_EQ(refuseAsked.size(), 1u);
            EXPECT_TRUE(admitted.empty());
            EXPECT_FALSE(panel->pairing->connection()->authorized());
        }
        EXPECT_EQ(gate->waiting(), 0);
        sender->pc->close();
        advance(PeerConnection::byeGrace);
        ASSERT_TRUE(waitClosed(*sender));
    }
    EXPECT_EQ(logCount("Kopplung angefragt von " + shown.cleaned().name), 4u);
}

TEST_F(IncomingTest, refusalRuleAnswersOnlySendersThatWouldHaveToPair) {
    receiverTrust->add(publicKeyOf(*senderTrust), device("trusted-id", "Trusted"));
    refusal = "Not as a display.";
    auto trusted = hello(device("trusted-id", "Trusted"), true, nullptr, Intent::pull);
    ASSERT_TRUE(runUntil(*main, [&] { return !admitted.empty(); }));
    EXPECT_EQ(admitted[0].intent, Intent::pull);  // the owner's own checks decide there
    EXPECT_TRUE(refuseAsked.empty());

    auto stranger = hello(anna, false, std::make_shared<Trust>(home / "stranger"), Intent::pull);
    expectRefused(*stranger, "Not as a display.");
    ASSERT_EQ(refuseAsked.size(), 1u);
    EXPECT_EQ(refuseAsked[0].first, anna);
    EXPECT_EQ(refuseAsked[0].second, Intent::pull);
    EXPECT_TRUE(panels.empty());
    EXPECT_FALSE(gate->pairing());

    // A refusal by the rule is no failed pairing: no quiet period follows.
    refusal.reset();
    auto next = hello(anna, false, std::make_shared<Trust>(home / "stranger2"));
    EXPECT_TRUE(nextAs<Control::PairStart>(*next));
    EXPECT_TRUE(waitForPanel());
}

TEST_F(IncomingTest, successfulPairingStoresTheKeyAuthorizesAndHandsTheSenderOn) {
    auto sender = hello(anna, false);
    Outcome senderOutcome;
    auto senderPairing = pairAsSender(*sender, senderOutcome);
    auto panel = waitForPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(runUntil(*main, [&] { return senderPairing->code() && panel->pairing->code(); }));
    EXPECT_EQ(senderPairing->code(), panel->pairing->code());

    panel->pairing->confirm();
    EXPECT_TRUE(admitted.empty()) << "admitted before the sender confirmed";
    EXPECT_EQ(panel->closes, 0);
    senderPairing->confirm();
    ASSERT_TRUE(runUntil(*main, [&] { return !admitted.empty(); }));
    EXPECT_EQ(admitted[0].pc, panel->pairing->connection());
    EXPECT_TRUE(admitted[0].authorized);
    EXPECT_EQ(admitted[0].info, anna);
    EXPECT_EQ(panel->closes, 1);
    EXPECT_FALSE(gate->pairing());
    EXPECT_TRUE(receiverTrust->isTrusted(publicKeyOf(*senderTrust), "anna-id"));
    ASSERT_TRUE(runUntil(*main, [&] { return !senderOutcome.results.empty(); }));
    EXPECT_EQ(senderOutcome.results, std::vector<bool>{true});
    // No refusal follows a success, and the connection stays open.
    EXPECT_EQ(drainUpToMarker(*admitted[0].pc, *sender).size(), 3u);  // pairStart, pairReveal, pairConfirm
    EXPECT_FALSE(sender->closed);

    // From now on it is admitted at once.
    auto again = hello(anna, true);
    ASSERT_TRUE(runUntil(*main, [&] { return admitted.size() == 2; }));
    EXPECT_EQ(panels.size(), 1u);
    EXPECT_EQ(logCount("Kopplung angefragt von Annas Mac"), 1u);
    EXPECT_EQ(logCount("Gekoppelt mit Annas Mac"), 1u);
}

TEST_F(IncomingTest, refusesSecondPairingWhilePanelOpenButStillAdmitsTrustedSenders) {
    auto first = hello(anna, false);
    auto panel = waitForPanel();
    ASSERT_TRUE(panel);

    auto second = hello(device("bob-id", "Bobs Mac"), false, std::make_shared<Trust>(home / "bob"));
    expectRefused(*second, busyText());
    EXPECT_EQ(busyText(), computerName + " is already showing another Mac.");
    EXPECT_EQ(panels.size(), 1u);
    EXPECT_FALSE(panel->pairing->finished());
    EXPECT_EQ(panel->closes, 0);

    auto carolTrust = std::make_shared<Trust>(home / "carol");
    receiverTrust->add(publicKeyOf(*carolTrust), device("carol-id", "Carols Mac"));
    auto trusted = hello(device("carol-id", "Carols Mac"), true, carolTrust);
    ASSERT_TRUE(runUntil(*main, [&] { return !admitted.empty(); }));
    EXPECT_EQ(admitted[0].info.id, "carol-id");
    EXPECT_EQ(gate->pairing(), panel->pairing);
}

TEST_F(IncomingTest, declinedPairingIsRefusedAndNoPairingStartsForFifteenSeconds) {
    auto first = hello(anna, false);
    auto panel = waitForPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(nextAs<Control::PairStart>(*first));
    panel->pairing->cancel();  // "Ablehnen"
    EXPECT_EQ(panel->closes, 1);
    EXPECT_FALSE(gate->pairing());
    expectRefused(*first, declinedText());

    advance(Incoming::quietPeriod - 0.1);
    auto during = hello(device("bob-id", "Bobs Mac"), false, std::make_shared<Trust>(home / "bob"));
    expectRefused(*during, busyText());
    EXPECT_EQ(panels.size(), 1u);

    advance(0.2);
    auto after = hello(device("carol-id", "Carols Mac"), false, std::make_shared<Trust>(home / "carol"));
    EXPECT_TRUE(nextAs<Control::PairStart>(*after));
    EXPECT_TRUE(waitForPanel(2));
}

TEST_F(IncomingTest, connectionClosingWhilePanelOpenClosesThePanelAndStartsTheQuietPeriod) {
    auto first = hello(anna, false);
    auto panel = waitForPanel();
    ASSERT_TRUE(panel);
    first->pc->close();
    advance(PeerConnection::byeGrace);
    ASSERT_TRUE(runUntil(*main, [&] { return panel->pairing->finished(); }));
    EXPECT_EQ(panel->closes, 1);
    EXPECT_FALSE(gate->pairing());

    auto next = hello(device("bob-id", "Bobs Mac"), false, std::make_shared<Trust>(home / "bob"));
    expectRefused(*next, busyText());
    advance(Incoming::quietPeriod + 0.1);
    auto later = hello(device("carol-id", "Carols Mac"), false, std::make_shared<Trust>(home / "carol"));
    EXPECT_TRUE(nextAs<Control::PairStart>(*later));
}

TEST_F(IncomingTest, aSecondHelloFailsAPairingInProgressAndIsIgnoredAfterAdmission) {
    auto first = hello(anna, false);
    auto panel = waitForPanel();
    ASSERT_TRUE(panel);
    first->pc->send(Control::Hello{anna, Intent::push, false});
    expectRefused(*first, declinedText());
    EXPECT_TRUE(panel->pairing->finished());
    EXPECT_EQ(logCount(unexpected), 1u);

    advance(Incoming::quietPeriod + 0.1);
    auto carolTrust = std::make_shared<Trust>(home / "carol");
    receiverTrust->add(publicKeyOf(*carolTrust), device("carol-id", "Carols Mac"));
    auto trusted = hello(device("carol-id", "Carols Mac"), true, carolTrust);
    trusted->pc->send(Control::Hello{device("carol-id", "Carols Mac"), Intent::push, true});
    ASSERT_TRUE(runUntil(*main, [&] { return !admitted.empty(); }));
    runFor(*main, 50ms);
    EXPECT_EQ(admitted.size(), 1u);
    EXPECT_FALSE(trusted->closed);
}

TEST_F(IncomingTest, senderThatNeverSaysHelloIsClosedAfterSixSecondsAndStopsCounting) {
    auto silent = connect(senderTrust);
    ASSERT_TRUE(runUntil(*main, [&] { return silent->ready; }));
    EXPECT_EQ(gate->waiting(), 1);

    advance(3.0);
    // Anything but a hello is ignored and does not restart the timer.
    silent->pc->send(Control::Ping{1});
    silent->pc->send(Control::PairNonce{Bytes(32, 1)});
    advance(Incoming::helloTimeout - 3.0 - 0.1);
    runFor(*main, 50ms);
    EXPECT_FALSE(silent->closed);
    EXPECT_TRUE(panels.empty());

    advance(0.1);
    ASSERT_TRUE(waitClosed(*silent));
    advance(PeerConnection::byeGrace);
    EXPECT_TRUE(runUntil(*main, [&] { return gate->waiting() == 0; }));

    // A sender that says hello in time is not closed by the timer.
    auto talking = hello(anna, false);
    ASSERT_TRUE(waitForPanel());
    advance(Incoming::helloTimeout + 1);
    runFor(*main, 50ms);
    EXPECT_FALSE(talking->closed);
}

TEST_F(IncomingTest, aFullRoomDropsAtOnceFromTheAddressHoldingTheMostAndNeverOneThatSaidHello) {
    makeGate(8);
    // Six places from one address, one each from two others.
    std::vector<std::unique_ptr<RawPeer>> flood, alone;
    for (int i = 0; i < 6; ++i) {
        flood.push_back(handshaken("127.0.0.2"));
        ASSERT_TRUE(flood.back());
    }
    for (const char* from : {"127.0.0.3", "127.0.0.4"}) {
        alone.push_back(handshaken(from));
        ASSERT_TRUE(alone.back());
    }
    EXPECT_EQ(gate->waiting(), 8);
    // Dropped at once, without a bye and without the bye's grace: no
    // virtual time passes here.
    auto endedAmong = [](std::vector<std::unique_ptr<RawPeer>>& peers) {
        int ended = 0;
        for (auto& p : peers) {
            if (p && !p->socket.quietFor(0ms)) {
                std::uint8_t byte;
                EXPECT_EQ(::recv(p->socket.fd(), &byte, 1, MSG_DONTWAIT), 0) << "a dropped connection was told something";
                p.reset();
                ++ended;
            }
        }
        return ended;
    };
    auto newcomer = handshaken("127.0.0.5");
    ASSERT_TRUE(newcomer) << "the newcomer was cut off";
    EXPECT_EQ(gate->waiting(), 8);
    ASSERT_TRUE(runUntil(*main, [&] {
        return std::any_of(flood.begin(), flood.end(), [](auto& p) { return !p->socket.quietFor(0ms); });
    })) << "nobody was dropped";
    EXPECT_EQ(endedAmong(flood), 1);
    EXPECT_TRUE(alone[0]->socket.quietFor(20ms) && alone[1]->socket.quietFor(20ms) && newcomer->socket.quietFor(20ms));

    // A hello frees its place at once, and the next newcomer takes it
    // without anybody going.
    alone[0]->writeSealed(Control::Hello{anna, Intent::push, false});
    ASSERT_TRUE(waitForPanel());
    EXPECT_EQ(gate->waiting(), 7);
    auto another = handshaken("127.0.0.6");
    ASSERT_TRUE(another);
    EXPECT_EQ(gate->waiting(), 8);
    runFor(*main, 20ms);
    EXPECT_EQ(endedAmong(flood), 0) << "a place was taken although one was free";

    // Newcomers from the flood's address displace only its own; the one
    // that said hello stays, however many come.
    std::vector<std::unique_ptr<RawPeer>> more;
    for (int i = 0; i < 12; ++i) {
        more.push_back(handshaken("127.0.0.2"));
        runFor(*main, 5ms);
    }
    EXPECT_EQ(gate->waiting(), 8);
    EXPECT_TRUE(alone[1]->socket.quietFor(20ms) && newcomer->socket.quietFor(20ms) && another->socket.quietFor(20ms));
    // A newcomer picked itself is never started.
    int dropped = static_cast<int>(std::count(more.begin(), more.end(), nullptr));
    EXPECT_TRUE(runUntil(*main, [&] {
        dropped += endedAmong(flood) + endedAmong(more);
        return dropped >= 12;
    }));
    EXPECT_EQ(dropped, 12);
    auto start = alone[0]->readControl();
    EXPECT_TRUE(start && start->is<Control::PairStart>());
    EXPECT_TRUE(alone[0]->socket.quietFor(50ms)) << "the speaker was closed";

    // The time limit closes those still silent, and they stop counting.
    advance(Incoming::helloTimeout);
    advance(PeerConnection::byeGrace);
    ASSERT_TRUE(runUntil(*main, [&] { return gate->waiting() == 0; }));
    EXPECT_TRUE(alone[1]->socket.endsWithin());
    EXPECT_TRUE(newcomer->socket.endsWithin());
}

TEST_F(IncomingTest, connectionsWithoutAHelloHoldNoThreadAndAnAdmittedOneReadsOnItsOwn) {
    auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
    };
    const auto before = threads();
    // Half silent, half stopping after the first handshake message.
    std::vector<RawSocket> strangers;
    for (int i = 0; i < 300; ++i) {
        strangers.push_back(RawSocket::connectTo(listener->port(), ("127.0.1." + std::to_string(2 + i % 50)).c_str()));
        if (i % 2) strangers.back().write(RawPeer::frame(4, Bytes(32, static_cast<std::uint8_t>(i))));
    }
    ASSERT_TRUE(runUntil(*main, [&] { return gate->waiting() == 300; }));
    runFor(*main, 50ms);
    EXPECT_LT(threads() - before, 20) << "a thread per stranger";

    receiverTrust->add(publicKeyOf(*senderTrust), anna);
    auto sender = hello(anna, true);
    ASSERT_TRUE(runUntil(*main, [&] { return !admitted.empty(); }));
    // Its next frame moves it onto a reading thread of its own; what it sends
    // arrives either way.
    sender->pc->send(Control::Ping{7});
    std::vector<Control> got;
    PeerCallbacks callbacks;
    callbacks.onControl = [&](const Control& c) { MainQueue::get()->async([&got, c] { got.push_back(c); }); };
    admitted[0].pc->handOver(std::move(callbacks));
    sender->pc->send(Control::Ping{8});
    ASSERT_TRUE(runUntil(*main, [&] { return !got.empty() && got.back() == Control(Control::Ping{8}); }));
    strangers.clear();
}

TEST_F(IncomingTest, placesFollowTheDescriptorsTheProcessMayOpen) {
    struct Case {
        std::size_t descriptors, places;
    };
    for (const auto& c : {Case{0, Incoming::minPlaces}, Case{140, Incoming::minPlaces}, Case{1024, 448},
                          Case{8192, 4032}, Case{1 << 20, Incoming::maxPlaces}}) {
        EXPECT_EQ(Incoming::placesFor(c.descriptors), c.places) << c.descriptors;
    }
}

TEST_F(IncomingTest, silentHandshakenPeersComingBackAtOnceCannotLockATrustedSenderOut) {
    // Peers with keys nobody trusts finish their handshake, say nothing, and
    // connect again as soon as they are closed. A trusted sender that tries
    // again every 2 s still gets in within 5 s, nearly every time. Virtual
    // time runs with real time here, so that the attackers come back as
    // quickly as they would.
    receiverTrust->add(publicKeyOf(*senderTrust), anna);
    struct Case {
        const char* label;
        std::vector<std::string> from;
    };
    const Case cases[] = {
        {"three computers, three each",
         {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4",
          "127.0.0.4"}},
        {"eight from the sender's own address", std::vector<std::string>(8, "127.0.0.1")},
    };
    constexpr int attempts = 10;
    constexpr Seconds retryEvery = 2.0, inTime = 5.0;
#if defined(__SANITIZE_ADDRESS__)
    // Unoptimized and checking every access, the gate's side of the race
    // runs many times slower here than the kernel's: what is left to show
    // is that the sender is never locked out.
    constexpr int admittedNeeded = 1;
#else
    constexpr int admittedNeeded = 9;
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        makeGate(8);
        admitted.clear();
        std::atomic<bool> stop{false};
        std::atomic<int> handshakes{0}, running{0};
        std::vector<std::thread> attackers;
        for (const auto& from : c.from) {
            ++running;
            attackers.emplace_back([&, from] {
                while (!stop) {
                    RawPeer peer(RawSocket::connectTo(listener->port(), from.c_str()));
                    if (peer.handshakeAsInitiator()) ++handshakes;
                    while (!stop && !peer.socket.endsWithin(20ms)) {
                    }
                }
                --running;
            });
        }
        auto last = std::chrono::steady_clock::now();
        auto pump = [&] {
            main->runUntilIdle();
            std::this_thread::sleep_for(500us);
            const auto now = std::chrono::steady_clock::now();
            advance(std::chrono::duration<double>(now - last).count());
            last = now;
        };
        const int held = std::min(static_cast<int>(c.from.size()), static_cast<int>(gate->places()));
        ASSERT_TRUE(runUntil(*main, [&] { return handshakes >= held && gate->waiting() == held; }));

        int admittedInTime = 0, failed = 0;
        for (int attempt = 0; attempt < attempts && failed <= attempts - admittedNeeded; ++attempt) {
            const std::size_t before = admitted.size();
            const Seconds begun = Time::media();
            Seconds tried = -retryEvery;
            std::shared_ptr<End> sender;
            bool helloSent = false;
            while (admitted.size() == before && Time::media() - begun <= inTime) {
                if (Time::media() - tried >= retryEvery) {
                    if (sender) sender->pc->close();
                    sender = connect(senderTrust);
                    helloSent = false;
                    tried = Time::media();
                }
                // As a real sender does: its hello at once after the handshake.
                if (sender->ready && !helloSent) {
                    sender->pc->send(Control::Hello{anna, Intent::push, true});
                    helloSent = true;
                }
                pump();
            }
            if (admitted.size() > before) {
                ++admittedInTime;
            } else {
                ++failed;
            }
            if (sender) sender->pc->close();
        }
        EXPECT_GE(admittedInTime, admittedNeeded) << "of " << attempts << " attempts";
        EXPECT_GT(handshakes, held) << "the attackers were never closed";

        // Everything the attackers hold is closed by the time limit.
        stop = true;
        ASSERT_TRUE(runUntil(*main, [&] {
            advance(Incoming::helloTimeout);
            return running == 0;
        }));
        for (auto& t : attackers) t.join();
        advance(PeerConnection::byeGrace);
    }
}

TEST_F(IncomingTest, silentSocketsKeptOpenAndReopenedCannotLockASenderOut) {
    // Someone keeps eight sockets open that never send a byte and opens a new
    // one whenever the receiver closes one: from eight computers, or all from
    // one. A real sender still pairs and is admitted meanwhile.
    struct Case {
        const char* label;
        bool oneComputer;
        int held;  // places the silent sockets hold
    };
    const Case cases[] = {
        {"eight computers", false, 8},
        {"one computer", true, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        makeGate(8);
        admitted.clear();
        panels.clear();
        std::vector<std::string> from;
        std::vector<RawSocket> silent;
        for (int i = 0; i < 8; ++i) {
            from.push_back(c.oneComputer ? "127.0.0.2" : "127.0.0." + std::to_string(2 + i));
            silent.push_back(RawSocket::connectTo(listener->port(), from.back().c_str()));
        }
        int reopened = 0;
        auto keepUp = [&] {
            for (std::size_t i = 0; i < silent.size(); ++i) {
                std::uint8_t byte;
                const auto n = ::recv(silent[i].fd(), &byte, 1, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    silent[i] = RawSocket::connectTo(listener->port(), from[i].c_str());
                    ++reopened;
                }
            }
        };
        // What the receiver closed is closed once the close's grace is over.
        auto churn = [&] {
            advance(PeerConnection::byeGrace);
            runFor(*main, 20ms);
            keepUp();
        };
        ASSERT_TRUE(runUntil(*main, [&] { return gate->waiting() == c.held && gate->handshaking() == c.held; }));
        churn();
        churn();

        auto sender = connect(senderTrust);
        ASSERT_TRUE(runUntil(*main, [&] { return sender->ready || sender->closed; }));
        ASSERT_TRUE(sender->ready) << "the sender was cut off";
        sender->pc->send(Control::Hello{anna, Intent::push, false});
        Outcome senderOutcome;
        auto senderPairing = pairAsSender(*sender, senderOutcome);
        auto panel = waitForPanel();
        ASSERT_TRUE(panel);
        churn();
        ASSERT_TRUE(runUntil(*main, [&] { return senderPairing->code() && panel->pairing->code(); }));
        panel->pairing->confirm();
        churn();
        senderPairing->confirm();
        ASSERT_TRUE(runUntil(*main, [&] { return !admitted.empty(); }));
        churn();
        EXPECT_TRUE(admitted[0].authorized);
        EXPECT_EQ(admitted[0].info, anna);
        EXPECT_FALSE(sender->closed);
        EXPECT_GT(reopened, 0) << "the receiver never closed a silent socket";
        ASSERT_TRUE(runUntil(*main, [&] { return gate->waiting() == c.held; }));

        sender->pc->close();
        advance(PeerConnection::byeGrace);
        ASSERT_TRUE(waitClosed(*sender));
        silent.clear();
        advance(PeerConnection::byeGrace);
        ASSERT_TRUE(runUntil(*main, [&] { return gate->waiting() == 0; }));
    }
}

TEST_F(IncomingTest, aHelloArrivingWhileTheTimeLimitClosesTheConnectionIsNotActedUpon) {
    auto late = handshaken();
    ASSERT_TRUE(late);
    advance(Incoming::helloTimeout);
    auto bye = late->readControl();
    ASSERT_TRUE(bye && bye->is<Control::Bye>()) << "the time limit did not close the connection";
    // Within the bye's grace: a hello, then a frame that ends the connection
    // at once, so that the hello has been worked on when the end is seen.
    late->writeSealed(Control::Hello{anna, Intent::push, false});
    late->writeFrame(9, Bytes(4));
    ASSERT_TRUE(late->socket.endsWithin());
    ASSERT_TRUE(runUntil(*main, [&] { return gate->waiting() == 0; }));
    EXPECT_TRUE(panels.empty());
    EXPECT_FALSE(gate->pairing());
    EXPECT_EQ(logCount("Kopplung angefragt von Annas Mac"), 0u);

    // No pairing started and failed, so no quiet period keeps the next one out.
    auto next = hello(device("bob-id", "Bobs Mac"), false, std::make_shared<Trust>(home / "bob"));
    EXPECT_TRUE(nextAs<Control::PairStart>(*next));
    EXPECT_TRUE(waitForPanel());
}

TEST_F(IncomingTest, aSenderThatNeverConfirmsGetsNoFrameAboveTheSmallControlLimitRead) {
    auto raw = handshaken();
    ASSERT_TRUE(raw);
    raw->writeSealed(Control::Hello{anna, Intent::push, false});
    auto start = nextOn(*raw);
    ASSERT_TRUE(start && start->is<Control::PairStart>());
    raw->writeSealed(Control::PairNonce{Bytes(32, 5)});
    auto reveal = nextOn(*raw);
    ASSERT_TRUE(reveal && reveal->is<Control::PairReveal>());
    auto panel = waitForPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(runUntil(*main, [&] { return panel->pairing->code().has_value(); }));

    // This side's user confirms; the sender never does.
    panel->pairing->confirm();
    auto confirm = nextOn(*raw);
    ASSERT_TRUE(confirm && confirm->is<Control::PairConfirm>());
    EXPECT_FALSE(panel->pairing->connection()->authorized());

    const Bytes video(PeerConnection::maxUnauthorizedControlLength + 4000, 0x42);
    raw->socket.write(raw->sealed(2, video));
    EXPECT_TRUE(raw->socket.endsWithin()) << "the large frame was read";
    const std::string refused = "Ungültiges Paket empfangen (Typ 2, Länge " +
                                std::to_string(video.size() + NoiseCipher::overhead) + ") – Datenstrom beschädigt";
    EXPECT_TRUE(runUntil(*main, [&] { return logCount(refused) == 1; }));
    EXPECT_TRUE(runUntil(*main, [&] { return panel->pairing->finished(); }));
    EXPECT_TRUE(admitted.empty());
}

TEST_F(IncomingTest, aRelayRunningTwoHandshakesLeavesTheTwoUsersDifferentCodes) {
    // The relay: a listener of its own that the sender takes for the receiver,
    // and a connection of its own to the receiver. Toward each side it runs a
    // correct pairing of its own.
    auto relayTrust = std::make_shared<Trust>(home / "relay");
    std::shared_ptr<End> relayIn;
    auto relayListener = TcpListener::make(TcpParameters::interactive());
    relayListener->start(main, nullptr, [&](std::shared_ptr<TcpConnection> c) {
        relayIn = attach(PeerConnection::make(std::move(c), "in", false, relayTrust->identity()), main);
        relayIn->pc->start();
        ends.push_back(relayIn);
    });

    auto sender = hello(anna, false, senderTrust, Intent::push, relayListener->port());
    Outcome senderOutcome, relayInOutcome, relayOutOutcome;
    auto senderPairing = pairAsSender(*sender, senderOutcome);
    ASSERT_TRUE(runUntil(*main, [&] { return relayIn && !relayIn->controls.empty(); }));
    ASSERT_TRUE(relayIn->controls.front().is<Control::Hello>());
    relayIn->pairing = Pairing::make(relayIn->pc, anna, false, relayTrust, relayInOutcome.done());

    auto relayOut = hello(anna, false, relayTrust);
    relayOut->pairing = Pairing::make(relayOut->pc, device("receiver-id", computerName), true, relayTrust,
                                      relayOutOutcome.done());
    auto panel = waitForPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(runUntil(*main, [&] {
        return senderPairing->code() && panel->pairing->code() && relayIn->pairing->code() &&
               relayOut->pairing->code();
    }));
    EXPECT_NE(sender->pc->binding(), panel->pairing->connection()->binding());
    EXPECT_EQ(senderPairing->code(), relayIn->pairing->code());
    EXPECT_EQ(panel->pairing->code(), relayOut->pairing->code());
    EXPECT_NE(senderPairing->code(), panel->pairing->code()) << "the users would see the same code";

    // The receiver's user sees the difference and declines.
    panel->pairing->cancel();
    expectRefused(*relayOut, declinedText());
    EXPECT_TRUE(admitted.empty());
    EXPECT_FALSE(receiverTrust->knows("anna-id"));
    relayListener.reset();
}
