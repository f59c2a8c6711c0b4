#include "session/DisplaySession.h"

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Weak.h"
#include "platform/Desktop.h"
#include "secure/PeerConnection.h"
#include "session/AudioPlayer.h"
#include "session/InputCapture.h"
#include "session/PictureDisplay.h"
#include "session/SessionScreen.h"
#include "session/VideoSink.h"
#include "settings/Loc.h"
#include "system/Diagnostics.h"
#include "base/Log.h"
#include "system/PowerAssertion.h"
#include "system/SystemControl.h"


namespace quorvel {

namespace {

std::string text(bool value) { return value ? "true" : "false"; }


}  // namespace

DisplaySession::Parts DisplaySession::Parts::standard(const std::shared_ptr<const Desktop>& desktop) {
    Parts parts;
    parts.sink = VideoSink::make();
    parts.screen = [desktop](const std::shared_ptr<VideoSink>& sink) {
        return SessionScreen::streamWindow(sink, desktop);
    };
    parts.audio = AudioPlayer::make();
    parts.input = InputCapture::make(desktop);
    parts.warpPointer = desktop->warpPointer;
    parts.keepAwake = []() -> std::shared_ptr<void> {
        return std::shared_ptr<PowerAssertion>(
            PowerAssertion::preventSystemSleep("Quorvel zeigt einen anderen Mac an"));
    };
    // Asked once and on each change of the display: every forwarded pointer
    // event maps through it. The stream window follows the same changes.
    auto picture = PictureDisplay::make(desktop);
    parts.brightness = [picture] { return picture->brightness(); };
    parts.volume = [] { return SystemControl::volume(); };
    parts.setBrightness = [picture](float v) { picture->setBrightness(v); };
    parts.setVolume = [](float v) { SystemControl::setVolume(v); };
    parts.sleepDisplay = [] { SystemControl::sleepDisplayNow(); };
    parts.wakeDisplay = [] { SystemControl::wakeDisplay(); };
    parts.diagnostics = [] {
        DiagnosticsReport report = Diagnostics::collect();
        return Control::Diagnostics{std::move(report.log), std::move(report.crashes)};
    };
    parts.primaryDisplay = [picture] { return picture->bounds(); };
    return parts;
}

std::shared_ptr<DisplaySession> DisplaySession::make(std::shared_ptr<PeerConnection> conn, DeviceInfo peer,
                                                     Parts parts) {
    auto session =
        std::shared_ptr<DisplaySession>(new DisplaySession(std::move(conn), std::move(peer), std::move(parts)));
    session->connectSink();
    return session;
}

DisplaySession::DisplaySession(std::shared_ptr<PeerConnection> conn, DeviceInfo peer, Parts parts)
    : conn_(std::move(conn)),
      peer_(std::move(peer)),
      link_(conn_->linkInfo()),
      parts_(std::move(parts)),
      sink_(parts_.sink ? parts_.sink : VideoSink::make()),
      audio_(parts_.audio),
      input_(parts_.input) {}

DisplaySession::~DisplaySession() {
    statsTimer_.cancel();
    // Dropped without stop() or an end: what lives on the main thread goes
    // there, also when the last reference went on another queue.
    if (!screen_ && !keepAwake_) return;
    auto leftovers = std::make_shared<std::pair<std::unique_ptr<SessionScreen>, std::shared_ptr<void>>>(
        std::move(screen_), std::move(keepAwake_));
    auto input = input_;
    auto audio = audio_;
    MainQueue::get()->async([leftovers, input, audio] {
        stopPlayback(input, audio);
        leftovers->first.reset();
    });
}

void DisplaySession::stopPlayback(const std::shared_ptr<InputCapture>& input,
                                  const std::shared_ptr<AudioPlayer>& audio) {
    if (input) {
        input->stop();
        input->setWindow(nullptr);
    }
    if (audio) audio->stop();
}

void DisplaySession::onMain(std::function<void(DisplaySession&)> work) {
    MainQueue::get()->async(weakly(shared_from_this(), [work = std::move(work)](DisplaySession& s) {
        // What the sender asked for just before the end has nothing left to
        // act on, and the owner hears nothing more after it.
        if (!s.tornDown_) work(s);
    }));
}

void DisplaySession::installConnectionCallbacks() {
    auto self = shared_from_this();
    // The connection is already reading: its callbacks change on its own
    // queue, and a close that came first is reported at once.
    conn_->handOver({
        .onControl = weakly(self, [](DisplaySession& s, const Control& c) { s.handle(c); }),
        .onVideo = weakly(self, [](DisplaySession& s, Bytes payload) { s.sink_->handle(std::move(payload)); }),
        .onAudio = weakly(self, [](DisplaySession& s, Bytes payload) {
            if (s.audio_) s.audio_->enqueue(payload);
        }),
        .onClose = weakly(self, [](DisplaySession& s, std::error_code error) { s.ended(error); }),
    });
}

void DisplaySession::connectSink() {
    // The sink's queue reads these as soon as the first payload arrives,
    // which can be the moment the connection is handed over: they are in
    // place before anybody can hand it over.
    auto self = shared_from_this();
    sink_->onNeedKeyframe = weakly(self, [](DisplaySession& s) { s.send(Control::RequestKeyframe{}); });
    sink_->onShown = weakly(self, [](DisplaySession& s, double t) { s.frameShown(t); });
    sink_->onDecodeError = weakly(self, [](DisplaySession& s, std::string text) {
        s.onMain([text = std::move(text)](DisplaySession& s) {
            if (s.screen_) s.screen_->setStatus(text);
        });
    });
}

void DisplaySession::takeOver() {
    if (tookOver_) return;
    tookOver_ = true;
    installConnectionCallbacks();
}

void DisplaySession::start() {
    if (started_) return;
    started_ = true;
    auto self = shared_from_this();

    takeOver();

    if (parts_.screen) screen_ = parts_.screen(sink_);
    if (screen_) {
        screen_->setStatus(L("Verbinde mit %@ …", peer_.name));
        screen_->onBroughtBack = weakly(self, [](DisplaySession& s) {
            if (!s.forwarding_) s.setForwarding(true, true);
        });
    }

    if (audio_) audio_->start();

    if (input_) {
        std::weak_ptr<DisplaySession> weak = self;
        input_->mapPoint = [weak](double x, double y) {
            if (auto s = weak.lock()) return s->mapToVideo(x, y);
            return Point{0.5, 0.5};
        };
        input_->onEvent = weakly(self, [](DisplaySession& s, const InputEvent& e) { s.forwardEvent(e); });
        input_->onToggle = weakly(self, [](DisplaySession& s) { s.setForwarding(!s.forwarding_, true); });
        input_->onToggleStatistics = weakly(self, [](DisplaySession& s) { s.toggleStatistics(); });
        input_->onEdgeSwitch = weakly(self, [](DisplaySession& s, bool toSender, Point p) { s.edgeSwitch(toSender, p); });
        input_->setWindow(screen_ ? screen_->window() : nullptr);
        input_->start();
    }

    if (parts_.keepAwake) keepAwake_ = parts_.keepAwake();

    setForwarding(true, true);

    statisticsWindow_.emplace(Time::media());
    statsTimer_ = MainQueue::get()->every(statsInterval, weakly(self, [](DisplaySession& s) { s.tick(); }));
}

void DisplaySession::stop() {
    conn_->close();
    teardown();
}

void DisplaySession::send(const Control& message) { conn_->send(message); }

void DisplaySession::sendLevels() {
    send(Control::RemoteLevels{parts_.brightness ? parts_.brightness() : 0.5f,
                               parts_.volume ? parts_.volume() : 0.5f});
}

void DisplaySession::setForwarding(bool on, bool notifyPeer) {
    if (!on) {
        if (input_) input_->releaseHeldKeys();
        if (parts_.heldKeysReleased) parts_.heldKeysReleased();
    }
    forwarding_ = on;
    if (input_) input_->setForwarding(on);
    if (on) {
        if (screen_) screen_->present();
    } else if (screen_) {
        screen_->dismiss();
    }
    // Sent on every switch, also one the sender asked for: it pauses its
    // encoder while nobody looks.
    send(Control::PauseVideo{!on});
    if (notifyPeer) send(Control::ControlMode{on});
    if (onForwardingChanged) onForwardingChanged(on);
}

void DisplaySession::forwardEvent(const InputEvent& event) {
    send(Control::Input{event});
    double x = 0, y = 0;
    if (auto m = event.as<InputEvent::MouseMove>()) {
        x = m->x, y = m->y;
    } else if (auto b = event.as<InputEvent::MouseButton>()) {
        x = b->x, y = b->y;
    } else {
        return;
    }
    lastLocalMouse_ = Time::media();
    if (screen_) screen_->moveCursor(x, y, true);
}

void DisplaySession::edgeSwitch(bool toSender, Point global) {
    if (toSender == forwarding_) return;
    Log::info("Empfänger: Wechsel am Bildschirmrand → " + (toSender ? peer_.name : std::string("dieser Mac")));
    setForwarding(toSender, true);
    // X keeps pointer and cursor together, so the warp is all it takes.
    if (parts_.warpPointer) parts_.warpPointer(global);
    if (!toSender) return;
    Point m = mapToVideo(global.x, global.y);
    send(Control::Input{InputEvent::MouseMove{m.x, m.y}});
    lastLocalMouse_ = Time::media();
    if (screen_) screen_->moveCursor(m.x, m.y, true);
}

Point DisplaySession::mapToVideo(double x, double y) const {
    if (!screen_) return {0.5, 0.5};
    // Pointer and display in physical pixels, the view in logical ones.
    return pictureUnitPoint({x, y}, primaryDisplay(), screen_->videoRect(), screen_->boundsHeight(),
                            screen_->pixelRatio());
}

Rect DisplaySession::primaryDisplay() const {
    // The capture's source follows the X server's layout changes as they
    // are announced; the picture's display otherwise, for a capture without.
    if (input_)
        if (auto bounds = input_->primaryBounds()) return *bounds;
    return parts_.primaryDisplay ? parts_.primaryDisplay() : Rect{};
}

void DisplaySession::handle(const Control& message) {
    if (auto m = message.as<Control::StreamConfig>()) {
        const StreamConfig& c = m->value;
        Log::info("Empfänger: Stream " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                  " 10bit=" + text(c.tenBit) + " fps=" + std::to_string(c.fps));
        sink_->setFrameRate(c.fps);
        sink_->reset();
        onMain([c](DisplaySession& s) {
            s.streamWidth_ = c.width;
            s.streamHeight_ = c.height;
            if (s.onConfig) s.onConfig(c.width, c.height);
            if (s.screen_) s.screen_->setStreamSize(c.width, c.height);
        });
    } else if (auto m = message.as<Control::Ping>()) {
        send(Control::Pong{m->value});
    } else if (auto m = message.as<Control::SetBrightness>()) {
        if (parts_.setBrightness) parts_.setBrightness(m->value);
        sendLevels();
    } else if (auto m = message.as<Control::SetVolume>()) {
        if (parts_.setVolume) parts_.setVolume(m->value);
        sendLevels();
    } else if (auto m = message.as<Control::ControlMode>()) {
        // A sender flipping the mode faster than the main thread turns gets
        // its latest wish applied once per turn, not the window shown and
        // hidden for every message in between.
        if (pendingMode_.exchange(m->forwarding ? 1 : 0) == noPendingMode) {
            onMain([](DisplaySession& s) {
                const int wanted = s.pendingMode_.exchange(noPendingMode);
                if (wanted != noPendingMode) s.setForwarding(wanted == 1, false);
            });
        }
    } else if (auto m = message.as<Control::CursorPos>()) {
        onMain([c = *m](DisplaySession& s) {
            if (Time::media() - s.lastLocalMouse_ <= localMouseWins) return;
            if (s.screen_) s.screen_->moveCursor(c.x, c.y, c.visible);
        });
    } else if (auto m = message.as<Control::Cursor>()) {
        onMain([c = *m](DisplaySession& s) {
            if (s.screen_) s.screen_->setRemoteCursor(c.png, c.hotX, c.hotY, c.width, c.height, c.displayWidth);
        });
    } else if (message.is<Control::SleepDisplay>()) {
        onMain([](DisplaySession& s) {
            s.sleptBecauseOfPeer_ = true;
            if (s.parts_.sleepDisplay) s.parts_.sleepDisplay();
        });
    } else if (message.is<Control::WakeDisplay>()) {
        onMain([](DisplaySession& s) {
            s.sleptBecauseOfPeer_ = false;
            if (s.parts_.wakeDisplay) s.parts_.wakeDisplay();
        });
    } else if (message.is<Control::RequestDiagnostics>()) {
        send(parts_.diagnostics ? parts_.diagnostics() : Control::Diagnostics{});
    } else if (message.is<Control::UserStop>()) {
        onMain([](DisplaySession& s) { s.peerUserStopped_ = true; });
    }
    // Everything else makes no sense on a receiver and is ignored.
}

void DisplaySession::frameShown(double timestamp) {
    std::int64_t count = 0;
    bool first = false;
    {
        std::lock_guard lock(counterLock_);
        ++framesThisSecond_;
        count = ++frameCounter_;
        first = !gotFirstFrame_;
        gotFirstFrame_ = true;
    }
    if (first) onMain([](DisplaySession& s) {
        if (s.screen_) s.screen_->setStatus(std::nullopt);
    });
    if (count % framesPerAcknowledgement == 0) send(Control::FrameShown{timestamp});
}

void DisplaySession::tick() {
    std::int64_t n = 0;
    {
        std::lock_guard lock(counterLock_);
        n = std::exchange(framesThisSecond_, 0);
    }
    fps_ = double(n);
    // What reached the screen, where a slow screen shows fewer pictures than
    // were decoded; the decoded rate where the screen counts nothing.
    std::int64_t drawn = n, replaced = 0;
    if (auto counts = screen_ ? screen_->pictureCounts() : std::nullopt) {
        drawn = std::int64_t(counts->drawn - shownCounts_.drawn);
        replaced = std::int64_t(counts->replaced - shownCounts_.replaced);
        shownCounts_ = *counts;
    }
    const auto wallSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(Time::wall().time_since_epoch()).count();
    if (n == 0 || wallSeconds % statsLogPeriod == 0) {
        std::string line = "Empfänger: " + std::to_string(n) + " Bilder/s, weitergeleitet=" + text(forwarding_);
        if (drawn != n)
            line += ", gezeichnet " + std::to_string(drawn) + "/s, verworfen " + std::to_string(replaced) + "/s";
        // Counted since the line before, so that lines written only every
        // 30 s still account for every frame lost in between.
        const std::int64_t undecoded = sink_->droppedFrames();
        if (undecoded != undecodedLogged_)
            line += ", nicht dekodiert " + std::to_string(undecoded - undecodedLogged_);
        undecodedLogged_ = undecoded;
        const std::int64_t late = sink_->lateSkips();
        if (late != lateSkipsLogged_)
            line += ", zu spät für den Decoder " + std::to_string(late - lateSkipsLogged_) + "×";
        lateSkipsLogged_ = late;
        if (const int held = sink_->decodingDelayFrames(); held > 0)
            line += ", Frame-Threads +" + std::to_string(held) + (held == 1 ? " Bild" : " Bilder") + " Verzögerung";
        Log::info(line);
    }
    gatherStatistics();
    if (statisticsShown_) {
        Log::info("Empfänger: Statistik " + statistics_.logLine());
        showStatistics();
    }
    // The sender paces by what was decoded; the user sees what was drawn.
    send(Control::ReceiverStats{fps_});
    if (onStats) onStats(double(drawn));
}

void DisplaySession::gatherStatistics() {
    const auto& slot = sink_->frames();
    StatisticsWindow::Totals totals;
    totals.received = std::uint64_t(sink_->received());
    totals.receivedBytes = std::uint64_t(sink_->receivedBytes());
    totals.decoded = slot->arrived();
    // Without a screen that counts, what was decoded is what could be seen.
    totals.drawn = totals.decoded;
    if (auto counts = screen_ ? screen_->pictureCounts() : std::nullopt) {
        totals.drawn = counts->drawn;
        totals.replaced = counts->replaced;
    }
    const Seconds now = Time::media();
    if (!statisticsWindow_) statisticsWindow_.emplace(now);
    const StatisticsWindow::Rates rates = statisticsWindow_->gather(now, totals);

    StreamStatistics s;
    s.width = streamWidth_;
    s.height = streamHeight_;
    if (auto decoder = sink_->layer()->decoder()) {
        s.codec = decoder->codec;
        s.hardware = decoder->hardware;
    }
    s.received = rates.received;
    s.bitsPerSecond = rates.bitsPerSecond;
    s.decoded = rates.decoded;
    s.drawn = rates.drawn;
    s.replaced = rates.replaced;
    s.undecoded = sink_->droppedFrames();
    s.keyframeRequests = sink_->keyframeRequests();
    s.roundTrip = conn_->roundTripTime();
    s.decode = slot->decodeTimes().summary(now);
    s.wait = slot->waitTimes().summary(now);
    if (audio_ && audio_->running()) s.audioBuffered = double(audio_->queued()) / AudioOutput::sampleRate;
    statistics_ = s;
}

void DisplaySession::showStatistics() {
    if (screen_) screen_->setStatistics(statisticsShown_ ? statistics_.overlayLines() : std::vector<std::string>{});
}

void DisplaySession::toggleStatistics() {
    statisticsShown_ = !statisticsShown_;
    Log::info(std::string("Empfänger: Statistik ") + (statisticsShown_ ? "eingeblendet" : "ausgeblendet"));
    showStatistics();
}

void DisplaySession::ended(std::error_code error) {
    // Also after stop()'s teardown: the owner is told of the end once.
    MainQueue::get()->async(weakly(shared_from_this(), [error](DisplaySession& s) {
        s.teardown();
        auto ended = std::exchange(s.onEnded, nullptr);
        if (ended) ended(error ? std::optional<std::string>(error.message()) : std::nullopt);
    }));
}

void DisplaySession::teardown() {
    tornDown_ = true;
    statsTimer_.cancel();
    stopPlayback(input_, audio_);
    if (screen_) screen_->dismiss();
    screen_.reset();
    keepAwake_.reset();
    // An idle receiver between sessions should be as small as before the
    // first: the decoder's pools go, and what the session freed (pools,
    // window, graphics, sound) goes back to the system instead of staying
    // in the allocator's free lists.
    sink_->release([] { ::malloc_trim(0); });
    // The local pointer is blank only over the view, so it is back with the window gone.
}

}  // namespace quorvel
