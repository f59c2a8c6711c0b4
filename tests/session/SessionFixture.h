#pragma once
// A display session on a real, encrypted loopback connection whose other end
// plays the sender, with a recording screen in place of the window and
// recorders for what the session asks of the machine. Virtual time drives
// the statistics timer and the local-mouse window; the connection itself is
// real, so the test waits for what the sender receives.

#include <gtest/gtest.h>

#include <thread>

#include "session/DisplaySession.h"
#include "session/InputCapture.h"
#include "session/LoopbackPeers.h"
#include "session/SessionScreen.h"
#include "session/VideoSink.h"
#include "settings/Defaults.h"
#include "settings/Loc.h"
#include "support/CapturedLog.h"
#include "support/RunUntil.h"
#include "support/VirtualClock.h"
#include "trust/Trust.h"

namespace quorvel::testing {

// What the session did to its screen; outlives the screen itself.
struct ScreenRecord {
    std::vector<std::optional<std::string>> statuses;
    std::vector<std::string> calls;  // "present", "dismiss", "size WxH", "cursor", "move x,y,v"
    std::vector<Point> moves;
    Rect videoRect{0, 80, 2560, 1440};
    double boundsHeight = 1600;
    double pixelRatio = 1;
    bool alive = false;
    std::optional<SessionScreen::PictureCounts> counts;
    std::vector<std::vector<std::string>> statistics;  // each setStatistics, empty: hidden
};

class RecordingScreen final : public SessionScreen {
public:
    explicit RecordingScreen(std::shared_ptr<ScreenRecord> record) : r_(std::move(record)) { r_->alive = true; }
    ~RecordingScreen() override { r_->alive = false; }
    void setStatus(const std::optional<std::string>& text) override { r_->statuses.push_back(text); }
    void setStreamSize(std::int64_t w, std::int64_t h) override {
        r_->calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
    }
    Rect videoRect() const override { return r_->videoRect; }
    double boundsHeight() const override { return r_->boundsHeight; }
    double pixelRatio() const override { return r_->pixelRatio; }
    void moveCursor(double x, double y, bool visible) override {
        r_->moves.push_back({x, y});
        r_->calls.push_back(std::string("move") + (visible ? "" : " hidden"));
    }
    void setRemoteCursor(const Bytes&, double, double, double, double, double) override {
        r_->calls.push_back("cursor");
    }
    void setStatistics(const std::vector<std::string>& lines) override { r_->statistics.push_back(lines); }
    void present() override { r_->calls.push_back("present"); }
    void dismiss() override { r_->calls.push_back("dismiss"); }
    std::optional<PictureCounts> pictureCounts() const override { return r_->counts; }

private:
    std::shared_ptr<ScreenRecord> r_;
};

class SessionFixture : public VirtualClockTest {
protected:
    void SetUp() override {
        VirtualClockTest::SetUp();
        // 1.5 s before a whole multiple of 30 s of wall time, so that the
        // second statistics tick falls on one.
        time = std::make_shared<VirtualTime>(WallTime(std::chrono::seconds(1'800'000'000)) -
                                             std::chrono::milliseconds(1500));
        Time::use(time);
        Defaults::useStandard(std::make_shared<Defaults>(log.home / "defaults.json"));
        Loc::useShared(std::make_shared<Loc>(Defaults::standard(), std::nullopt,
                                             [] { return std::vector<std::string>{"de-DE"}; }));
        ASSERT_TRUE(peers.connect(
            [mail = mail](PeerConnection& sender) {
                sender.onControl = [mail](const Control& c) { mail->atSender.put(c); };
            },
            [mail = mail](PeerConnection& receiver) {
                receiver.onClose = [mail](std::error_code) { mail->receiverClosed.put(1); };
            }));
        sender = peers.sender;
        receiver = peers.receiver;
    }
    void TearDown() override {
        if (session) session->stop();
        // Gone before the recorders it calls are.
        std::weak_ptr<DisplaySession> gone = session;
        session.reset();
        EXPECT_TRUE(runUntil(*main, [&] { return gone.expired(); }));
        sender.reset();
        receiver.reset();
        peers.close();
        time->advance(1);
        Loc::useShared(nullptr);
        Defaults::useStandard(nullptr);
        VirtualClockTest::TearDown();
    }

    // The parts with recorders; `sink` null gives a real one.
    DisplaySession::Parts parts() {
        DisplaySession::Parts p;
        p.screen = [this](const std::shared_ptr<VideoSink>&) { return std::make_unique<RecordingScreen>(screen); };
        p.keepAwake = [this]() -> std::shared_ptr<void> {
            ++assertions;
            return std::shared_ptr<void>(nullptr, [this](void*) { --assertions; });
        };
        p.brightness = [this] { return brightness; };
        p.volume = [this] { return volume; };
        p.setBrightness = [this](float v) { brightness = v; };
        p.setVolume = [this](float v) { volume = v; };
        p.sleepDisplay = [this] { machine.put("sleep"); };
        p.wakeDisplay = [this] { machine.put("wake"); };
        p.diagnostics = [] { return Control::Diagnostics{"log", {"crash"}}; };
        p.warpPointer = [this](Point pt) { warps.push_back(pt); };
        p.primaryDisplay = [] { return Rect{0, 0, 2560, 1600}; };
        return p;
    }

    void startSession(DisplaySession::Parts p) {
        session = DisplaySession::make(receiver, peerInfo(), std::move(p));
        session->onEnded = [this](std::optional<std::string> why) { ends.push_back(why); };
        session->onForwardingChanged = [this](bool on) { forwardingChanges.push_back(on); };
        session->onStats = [this](double fps) { stats.push_back(fps); };
        session->onConfig = [this](std::int64_t w, std::int64_t h) { configs.push_back({double(w), double(h)}); };
        session->start();
    }
    void startSession() { startSession(parts()); }
    static DeviceInfo peerInfo() {
        DeviceInfo info;
        info.id = "A";
        info.name = "Annas MacBook";
        return info;
    }

    // The next message the sender receives, skipping the statistics.
    std::optional<Control> nextAtSender() {
        for (;;) {
            auto c = atSender.take(std::chrono::seconds(10));
            if (!c || !c->is<Control::ReceiverStats>()) return c;
        }
    }
    // Waits on the main queue until the sender has received `n` messages in all.
    bool senderGot(std::size_t n) {
        return runUntil(*main, [&] { return atSender.all().size() >= n; });
    }

    CapturedLog log;  // first: the stores below live in its home
    std::shared_ptr<Trust> trustA = std::make_shared<Trust>(log.home / "a");
    std::shared_ptr<Trust> trustB = std::make_shared<Trust>(log.home / "b");
    LoopbackPeers peers{trustA, trustB};
    // Filled from the connections' queues, which may still call back after
    // the test has ended (a close arrives late): it outlives the fixture.
    struct Mail {
        Inbox<int> receiverClosed;  // before a session took the connection over
        Inbox<Control> atSender;
    };
    std::shared_ptr<Mail> mail = std::make_shared<Mail>();
    Inbox<int>& receiverClosed = mail->receiverClosed;
    Inbox<Control>& atSender = mail->atSender;
    Inbox<std::string> machine;
    std::shared_ptr<PeerConnection> sender, receiver;

    std::shared_ptr<ScreenRecord> screen = std::make_shared<ScreenRecord>();
    int assertions = 0;
    float brightness = 0.25f, volume = 0.75f;
    std::vector<Point> warps;

    std::shared_ptr<DisplaySession> session;
    std::vector<std::optional<std::string>> ends;
    std::vector<bool> forwardingChanges;
    std::vector<double> stats;
    std::vector<Size> configs;
};

}  // namespace quorvel::testing
