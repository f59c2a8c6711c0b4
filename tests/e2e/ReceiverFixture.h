#pragma once
// The receiving side of the whole-program tests, made of the receiver's own
// pieces in the test process: the incoming gate on a loopback listener, a
// stand-in for the controller that accepts every admitted sender, and for each
// accepted sender a session that feeds its video to a real video sink.
//
// The pairing panel is a stand-in too: the test reads the code from the
// pairing and confirms or declines as the user would.

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "protocol/VideoPacket.h"
#include "session/VideoSink.h"
#include "trust/Incoming.h"
#include "trust/PairingFixture.h"

namespace quorvel::testing {

struct Panel final : PairingPanel {
    void close() override { closed = true; }
    bool closed = false;
};

// One accepted sender as the display session would see it.
struct Session {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<VideoSink> sink;
    std::atomic<int> shown{0};
    std::atomic<bool> closed{false};
    std::atomic<int> audioPayloads{0};
    std::atomic<int> oddAudioPayloads{0};  // not 10 ms of stereo 16-bit sound

    std::mutex mutex;
    std::vector<Control> controls;           // after the accept
    std::vector<VideoPacket> packets;        // in arrival order
    std::vector<std::size_t> controlsBefore;  // controls.size() when each packet arrived

    std::vector<Control> controlsSeen() {
        std::lock_guard lock(mutex);
        return controls;
    }
    std::vector<VideoPacket> packetsSeen() {
        std::lock_guard lock(mutex);
        return packets;
    }
};

class ReceiverTest : public LoopbackPairingTest {
protected:
    void SetUp() override {
        LoopbackPairingTest::SetUp();
        gate = Incoming::make([] { return L("%@ zeigt gerade einen anderen Mac an.", computerName); });
        gate->refuse = [this](const DeviceInfo&, Intent intent) -> std::optional<std::string> {
            if (intent != Intent::push) return pullRefusal;
            return std::nullopt;
        };
        gate->onHello = [this](const std::shared_ptr<PeerConnection>& pc, const DeviceInfo& info, Intent) {
            admitted.push_back(info);
            // A session takes the connection over before the accept goes
            // out: nothing of the stream may reach the gate's callbacks.
            auto session = std::make_shared<Session>();
            session->pc = pc;
            session->sink = VideoSink::make();
            std::weak_ptr<Session> weak = session;
            session->sink->onShown = [weak](double) {
                if (auto s = weak.lock()) ++s->shown;
            };
            session->sink->onNeedKeyframe = [weak] {
                if (auto s = weak.lock()) s->pc->send(Control::RequestKeyframe{});
            };
            PeerCallbacks callbacks;
            callbacks.onControl = [weak](const Control& c) {
                if (auto s = weak.lock()) {
                    std::lock_guard lock(s->mutex);
                    s->controls.push_back(c);
                }
            };
            callbacks.onVideo = [weak](Bytes payload) {
                auto s = weak.lock();
                if (!s) return;
                if (auto packet = VideoPacket::parse(payload)) {
                    std::lock_guard lock(s->mutex);
                    s->packets.push_back(*packet);
                    s->controlsBefore.push_back(s->controls.size());
                }
                s->sink->handle(std::move(payload));
            };
            callbacks.onAudio = [weak](Bytes payload) {
                auto s = weak.lock();
                if (!s) return;
                ++s->audioPayloads;
                if (payload.size() != 480 * 4) ++s->oddAudioPayloads;
            };
            callbacks.onClose = [weak](std::error_code) {
                if (auto s = weak.lock()) s->closed = true;
            };
            pc->handOver(std::move(callbacks));
            sessions.push_back(session);
            pc->send(Control::Accept{receiverInfo, 0.5f, 0.25f});
        };
        gate->makeWindow = [this](const std::shared_ptr<Pairing>& pairing, bool) {
            pairings.push_back(pairing);
            auto panel = std::make_shared<Panel>();
            panels.push_back(panel);
            return panel;
        };
    }

    void TearDown() override {
        for (auto& s : sessions) s->pc->close();
        advance(PeerConnection::byeGrace);
        runUntil(*main, [&] {
            for (auto& s : sessions)
                if (!s->closed) return false;
            return true;
        }, 2s);
        for (auto& s : sessions) s->sink->queue()->drain();
        sessions.clear();
        pairings.clear();
        gate.reset();
        LoopbackPairingTest::TearDown();
    }

    void inbound(std::shared_ptr<TcpConnection> connection) override { gate->accept(std::move(connection)); }

    // The ids of a trusted.json on disk, with their keys.
    static std::vector<std::pair<std::string, std::string>> trustedFile(const std::filesystem::path& dir) {
        std::ifstream in(dir / Trust::listFileName);
        auto list = nlohmann::json::parse(in, nullptr, false);
        std::vector<std::pair<std::string, std::string>> out;
        if (!list.is_array()) return out;
        for (const auto& entry : list) out.emplace_back(entry.value("id", ""), entry.value("key", ""));
        return out;
    }

    const DeviceInfo receiverInfo = device("receiver-id", computerName);
    const std::string pullRefusal = "Zeigt nur an, sendet nicht.";
    std::shared_ptr<Incoming> gate;
    std::vector<DeviceInfo> admitted;
    std::vector<std::shared_ptr<Pairing>> pairings;
    std::vector<std::shared_ptr<Panel>> panels;
    std::vector<std::shared_ptr<Session>> sessions;
};

}  // namespace quorvel::testing
