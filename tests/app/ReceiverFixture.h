/*
 * Builds a receiver for each test from injected parts that write into the fixture: sessions,
 * journal, pairings and the change count. Tests act as senders through hello(), or through shown()
 * when the session has to exist, and then read those records or fire the session's callbacks. The
 * settings object is shared between test and receiver, so a change made on either side is seen by
 * the other.
 */
#pragma once
// The receiver controller with real senders over loopback: each sender
// connects to the port its discovery listens on and passes the real gate, the
// advertisement goes to a fake DNS-SD service, and the session is a stand-in
// that records what the controller asks of it.

#include <gtest/gtest.h>

#include "app/LegacyReceiver.h"
#include "discovery/Discovery.h"
#include "discovery/FakeDnsSd.h"
#include "discovery/TxtRecord.h"
#include "settings/AppSettings.h"
#include "trust/Incoming.h"
#include "trust/PairingFixture.h"

namespace quorvel::testing {

// Calls whose order matters across sessions go into the fixture's journal, and the rest is kept
// per session. The journal is held by reference, so a session must not outlive the fixture.
struct FakeSession final : ShownSession {
    FakeSession(std::shared_ptr<PeerConnection> c, DeviceInfo p, std::vector<std::string>& journal)
        : pc(std::move(c)), info(std::move(p)), journal(journal) {}
    void takeOver() override { journal.push_back("take over " + info.name); }
    // As the display session does: a sender's picture starts shown, with
    // keyboard and mouse going to it.
    void start() override {
        journal.push_back("start " + info.name);
        forwarding_ = true;
    }
    void stop() override {
        // Counted as well as journalled, because two sessions of the same peer write identical
        // journal lines.
        ++stops;
        journal.push_back("stop " + info.name);
    }
    // Recorded and also really sent, so a test can check both the controller's request and what
    // arrives at the sender.
    void send(const Control& message) override {
        sent.push_back(message);
        pc->send(message);
    }
    void sendLevels() override { journal.push_back("levels " + info.name); }
    void setForwarding(bool on, bool notifyPeer) override {
        forwardingCalls.push_back({on, notifyPeer});
        forwarding_ = on;
    }
    bool forwarding() const override { return forwarding_; }
    // A test sets the flag before it calls onEnded, since the controller asks for it while
    // choosing the status.
    bool peerUserStopped() const override { return userStopped; }
    const DeviceInfo& peer() const override { return info; }

    std::shared_ptr<PeerConnection> pc;
    DeviceInfo info;
    std::vector<std::string>& journal;
    std::vector<Control> sent;
    std::vector<std::pair<bool, bool>> forwardingCalls;
    bool forwarding_ = false;
    bool userStopped = false;
    int stops = 0;
};

// Shows nothing. Tests confirm through the pairing objects collected in pairings.
struct QuietPanel final : PairingPanel {
    void close() override {}
};

class ReceiverTest : public LoopbackPairingTest {
protected:
    void SetUp() override {
        LoopbackPairingTest::SetUp();
        settings = std::make_shared<AppSettings>(Defaults::standard());
        // Installed before the receiver is made and taken back in TearDown, so that no later test
        // finds these settings.
        AppSettings::useShared(settings);
        me = device("me-id", computerName);
        me.model = "MacBookPro11,1";
        me.modelName = "MacBook Pro";
        me.panelWidth = 2560;
        me.panelHeight = 1600;
        me.appVersion = "1.4";
        me.decoders = std::vector<std::string>{"hevc", "h264"};
        makeReceiver();
    }
    void TearDown() override {
        // The receiver goes first because its parts capture this fixture, then the sessions with
        // their connections, and the base fixture last.
        receiver.reset();
        sessions.clear();
        LoopbackPairingTest::TearDown();
        AppSettings::useShared(nullptr);
    }

    // Can be called again within a test: the new receiver replaces the old one and uses the same
    // fake DNS-SD service.
    void makeReceiver() {
        ReceiverParts parts;
        parts.discovery = Discovery::make(dnsSd);
        parts.brightness = [] { return 0.25f; };
        parts.volume = [] { return 0.75f; };
        // Answers at once, inside the call, with whatever soundUp holds at that moment.
        parts.checkSound = [this](std::function<void(bool)> done) { done(soundUp); };
        parts.makeSession = [this](std::shared_ptr<PeerConnection> pc, const DeviceInfo& info) {
            journal.push_back("make " + info.name);
            auto s = std::make_shared<FakeSession>(std::move(pc), info, journal);
            // Kept here too, so a test can still reach a session the receiver has dropped.
            sessions.push_back(s);
            return s;
        };
        parts.makeWindow = [this](const std::shared_ptr<Pairing>& pairing, bool) {
            pairings.push_back(pairing);
            return std::make_shared<QuietPanel>();
        };
        receiver = LegacyReceiver::make(me, parts);
        // Set before start() so that changes during the start are counted as well.
        receiver->onChange = [this] { ++changes; };
        receiver->start();
        // Senders connect to this port, so without one the tests could not go on.
        ASSERT_NE(receiver->discovery()->port(), 0);
    }

    // A sender the receiver trusts, with its own identity.
    std::shared_ptr<Trust> trustedSender(const std::string& id, const std::string& dir) {
        auto trust = std::make_shared<Trust>(home / dir);
        // The stored name, such as "Paired anna-id", differs on purpose from the one in the hello.
        // A status naming "Annas Mac" therefore took it from the hello.
        receiverTrust->add(publicKeyOf(*trust), device(id, "Paired " + id));
        return trust;
    }

    // A sender whose handshake is done and whose hello is on its way.
    std::shared_ptr<End> hello(const DeviceInfo& info, std::shared_ptr<Trust> trust, Intent intent = Intent::push,
                               bool known = true) {
        auto sender = connect(std::move(trust), receiver->discovery()->port());
        // The hello may go out only after the handshake is done.
        EXPECT_TRUE(runUntil(*main, [&] { return sender->ready; })) << "no handshake";
        sender->pc->send(Control::Hello{info, intent, known});
        return sender;
    }

    // A sender that is shown: its accept has arrived and its session exists.
    std::shared_ptr<End> shown(const DeviceInfo& info, std::shared_ptr<Trust> trust) {
        // Compared with the earlier count, not with zero, so this also works when sessions already
        // exist.
        const auto before = sessions.size();
        auto sender = hello(info, std::move(trust));
        EXPECT_TRUE(nextAs<Control::Accept>(*sender));
        EXPECT_TRUE(runUntil(*main, [&] { return sessions.size() > before; }));
        return sender;
    }

    void expectRefused(End& sender, const std::string& reason) {
        // Waits for the close first, so the last message seen is really the final one.
        ASSERT_TRUE(waitClosed(sender)) << "the refused connection stays open";
        ASSERT_FALSE(sender.controls.empty()) << "closed without a reject";
        EXPECT_EQ(sender.controls.back(), Control(Control::Reject{reason}));
    }

    // The newest advertisement, which belongs to the current receiver after makeReceiver() has run
    // twice.
    FakeDnsSd::Advertisement& advertisement() { return *dnsSd->advertisements.back(); }
    TxtMap advertised() { return TxtRecord::map(advertisement().current().txt); }
    // Grows by one with each renewed advertisement, so tests compare it with an earlier value.
    std::size_t advertisings() { return advertisement().services.size(); }

    std::string busy() const { return L("%@ zeigt gerade einen anderen Mac an.", computerName); }
    std::string hidden() const { return L("%@ ist nicht als Display freigegeben.", computerName); }
    std::string pull() const {
        return L("%@ kann nur Bildschirme anzeigen, aber selbst keinen senden (ältere macOS-Version).",
                 computerName);
    }

    std::shared_ptr<FakeDnsSd> dnsSd = std::make_shared<FakeDnsSd>();
    bool soundUp = true;  // what the sound check finds
    std::shared_ptr<AppSettings> settings;
    DeviceInfo me;
    std::shared_ptr<LegacyReceiver> receiver;
    // In order of creation. Ended sessions stay in the list until TearDown.
    std::vector<std::shared_ptr<FakeSession>> sessions;
    std::vector<std::string> journal;
    std::vector<std::shared_ptr<Pairing>> pairings;  // one per panel shown
    // Runs on from SetUp without a reset, so tests take a snapshot and check the difference.
    int changes = 0;
    const DeviceInfo anna = device("anna-id", "Annas Mac");
    const DeviceInfo bert = device("bert-id", "Berts iMac");
};

}  // namespace quorvel::testing
