#pragma once
// Real peer connections over loopback for the pairing and gate tests, with a
// manual main queue and virtual time: the sockets and the connections' queues
// run for real, everything of pairing and the gate runs when the test drives
// the main queue, and the 6, 15 and 120 second limits pass when the test
// advances virtual time.
//
// Each end of a connection reports to the main queue, as the gate's own
// connections do, into an End the test reads there.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/TcpConnection.h"
#include "platform/net/TcpListener.h"
#include "platform/net/TcpParameters.h"
#include "secure/ConnectionLogLimit.h"
#include "secure/PeerConnection.h"
#include "settings/Defaults.h"
#include "settings/Loc.h"
#include "support/RunUntil.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"
#include "base/Log.h"
#include "system/SystemInfo.h"
#include "trust/Pairing.h"
#include "trust/Trust.h"

namespace quorvel::testing {

using namespace std::chrono_literals;

// This computer's name in the texts sent to senders.
inline const std::string computerName = "Prüfrechner";

// Sent by tests to learn that everything before it has arrived; an End never
// hands it to its pairing.
inline const Control marker = Control::Ping{424242};

// One end of a connection, as seen on the main queue.
struct End {
    std::shared_ptr<PeerConnection> pc;
    bool ready = false;
    std::optional<std::error_code> closed;
    std::deque<Control> controls;  // not taken yet, oldest first
    // Gets every control message as well, once set.
    std::shared_ptr<Pairing> pairing;
};

inline std::shared_ptr<End> attach(std::shared_ptr<PeerConnection> pc, const std::shared_ptr<ManualQueue>& main) {
    auto end = std::make_shared<End>();
    end->pc = pc;
    auto post = [weakEnd = std::weak_ptr<End>(end), weakMain = std::weak_ptr<ManualQueue>(main)](auto fn) {
        if (auto m = weakMain.lock())
            m->async([weakEnd, fn] {
                if (auto e = weakEnd.lock()) fn(*e);
            });
    };
    pc->onReady = [post] { post([](End& e) { e.ready = true; }); };
    pc->onControl = [post](const Control& c) {
        post([c](End& e) {
            e.controls.push_back(c);
            if (e.pairing && c != marker) e.pairing->handle(c);
        });
    };
    pc->onClose = [post](std::error_code error) { post([error](End& e) { e.closed = error; }); };
    return end;
}

// The outcome of one pairing as its done callback reported it.
struct Outcome {
    std::vector<bool> results;
    Pairing::Done done() {
        return [this](bool success) { results.push_back(success); };
    }
};

inline DeviceInfo device(const std::string& id, const std::string& name) {
    DeviceInfo d;
    d.id = id;
    d.name = name;
    d.model = "Mac14,2";
    d.modelName = "MacBook Air";
    d.appVersion = "2.0";
    return d;
}

inline Bytes publicKeyOf(const Trust& trust) {
    const auto& key = trust.identity()->publicKey();
    return Bytes(key.begin(), key.end());
}

class LoopbackPairingTest : public VirtualClockTest {
protected:
    void SetUp() override {
        VirtualClockTest::SetUp();
        ::setenv("HOME", home.path().c_str(), 1);
        Log::Testing::reset();
        // Each test counts from a fresh limit on the lines of strangers.
        ConnectionLogLimit::useShared(nullptr);
        Log::Testing::setMirror([this](std::string_view line) {
            std::lock_guard lock(logMutex_);
            logLines_.emplace_back(line);
        });
        Defaults::useStandard(std::make_shared<Defaults>(home / "defaults.json"));
        Loc::useShared(std::make_shared<Loc>(Defaults::standard(), std::nullopt,
                                             [] { return std::vector<std::string>{language()}; }));
        SystemSources sources;
        sources.root = home.path();
        sources.hostName = [] { return computerName; };
        sources.defaults = Defaults::standard();
        SystemInfo::useSources(sources);
        Trust::useShared(receiverTrust);

        listener = TcpListener::make(TcpParameters::interactive());
        listener->start(main, nullptr, [this](std::shared_ptr<TcpConnection> c) { inbound(std::move(c)); });
        ASSERT_NE(listener->port(), 0);
    }

    void TearDown() override {
        listener.reset();
        // Every connection of the test ends, so that nothing of it is left
        // running into the next one.
        for (auto& e : ends) e->pc->close();
        advance(PeerConnection::byeGrace);
        runUntil(*main, [&] {
            for (auto& e : ends)
                if (!e->closed) return false;
            return true;
        }, 2s);
        ends.clear();
        accepted.clear();
        runFor(*main, 20ms);
        Log::Testing::drain();
        Log::Testing::setMirror(nullptr);
        Trust::useShared(nullptr);
        SystemInfo::useSources({});
        Loc::useShared(nullptr);
        Defaults::useStandard(nullptr);
        VirtualClockTest::TearDown();
    }

    // The language of the translated texts.
    static std::string language() { return "en-US"; }

    // Called on the main queue for each connection the listener takes. By
    // default it becomes the responder end of accepted.
    virtual void inbound(std::shared_ptr<TcpConnection> connection) {
        auto end = attach(PeerConnection::make(std::move(connection), "in", false, receiverTrust->identity()), main);
        end->pc->start();
        accepted.push_back(end);
        ends.push_back(end);
    }

    // A new connection to `port` (the listener's by default), as the side
    // that opens it.
    std::shared_ptr<End> connect(std::shared_ptr<Trust> trust, std::uint16_t port = 0) {
        auto tcp = TcpConnection::make({"127.0.0.1", port ? port : listener->port()}, TcpParameters::interactive());
        auto end = attach(PeerConnection::make(tcp, "out", true, trust->identity()), main);
        end->pc->start();
        ends.push_back(end);
        return end;
    }

    // Both ends of one connection, handshake done.
    std::pair<std::shared_ptr<End>, std::shared_ptr<End>> connectedPair() {
        auto client = connect(senderTrust);
        const std::size_t before = accepted.size();
        EXPECT_TRUE(runUntil(*main, [&] { return accepted.size() > before; })) << "nothing accepted";
        if (accepted.size() <= before) return {client, client};
        auto server = accepted.back();
        EXPECT_TRUE(runUntil(*main, [&] { return client->ready && server->ready; })) << "no handshake";
        return {client, server};
    }

    // The next control message that reaches `end`.
    std::optional<Control> next(End& end) {
        if (!runUntil(*main, [&] { return !end.controls.empty() || end.closed; })) return std::nullopt;
        if (end.controls.empty()) return std::nullopt;
        Control c = end.controls.front();
        end.controls.pop_front();
        return c;
    }
    template <class Case>
    std::optional<Case> nextAs(End& end) {
        auto c = next(end);
        if (!c || !c->is<Case>()) {
            ADD_FAILURE() << "expected another message";
            return std::nullopt;
        }
        return *c->as<Case>();
    }

    bool waitClosed(End& end) {
        return runUntil(*main, [&] { return end.closed.has_value(); });
    }

    // Everything `from` sent before this call has reached `to` once the
    // marker has: frames of one connection arrive in order.
    std::vector<Control> drainUpToMarker(PeerConnection& from, End& to) {
        from.send(marker);
        std::vector<Control> before;
        while (auto c = next(to)) {
            if (*c == marker) return before;
            before.push_back(*c);
        }
        ADD_FAILURE() << "the marker never arrived";
        return before;
    }

    std::size_t logCount(const std::string& line) const {
        std::lock_guard lock(logMutex_);
        return std::count(logLines_.begin(), logLines_.end(), line);
    }

    TempDir home;
    std::shared_ptr<Trust> receiverTrust = std::make_shared<Trust>(home / "receiver");
    std::shared_ptr<Trust> senderTrust = std::make_shared<Trust>(home / "sender");
    std::shared_ptr<TcpListener> listener;
    std::vector<std::shared_ptr<End>> accepted;
    std::vector<std::shared_ptr<End>> ends;

private:
    mutable std::mutex logMutex_;
    std::vector<std::string> logLines_;
};

}  // namespace quorvel::testing
