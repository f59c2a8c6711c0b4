// The display session on a real encrypted connection, its screen and the
// machine replaced by recorders, in virtual time.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/AudioOutput.h"
#include "platform/x11/X11Desktop.h"
#include "session/AudioPlayer.h"
#include "session/SessionFixture.h"
#include "session/TestStreams.h"
#include "settings/AppSettings.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

// An output that keeps what it is given and never plays it.
class KeepingOutput final : public AudioOutput {
public:
    // Calls `opened` before returning, so whoever starts this output goes on within the same call
    // and no test has to wait for a device.
    void start(Opened opened) override {
        started = true;
        opened(std::nullopt);
    }
    void stop() override { started = false; }
    // The completion is dropped, so no buffer is ever reported as played. `frames` therefore only
    // grows, and a test can compare it with the exact number of frames scheduled.
    void schedule(AudioBuffer buffer, Completion) override { frames += buffer.frames; }
    void setOnConfigurationChange(std::function<void()>) override {}

    // Atomic because a test reads these while it polls, and the writes may come from another
    // thread.
    std::atomic<bool> started{false};
    std::atomic<std::int64_t> frames{0};
};

// Tests in this class read the sender's side as one ordered stream through `atSender`. A message
// that a test does not consume is the next one it reads, so the two messages of the start have to
// be taken first, and each later expectation depends on those before it.
class DisplaySessionTest : public SessionFixture {
protected:
    // Sends `messages` as the sender, then waits until the session has
    // handled them and run what they put on the main queue.
    void fromSender(const std::vector<Control>& messages) {
        // The ping works as a barrier: messages are handled in order, so its pong proves that all
        // of `messages` were handled before it. The pong must also be the very next message at the
        // sender. A reply left unread, or one sent directly by a handler, fails the check, while
        // replies that the main queue sends come after the pong and are left for the test to read.
        for (const auto& m : messages) sender->send(m);
        sender->send(Control::Ping{-1});
        auto pong = nextAtSender();
        ASSERT_TRUE(pong);
        ASSERT_EQ(*pong, Control(Control::Pong{-1}));
        // Runs the effects on the test's own thread, so a test can check the recorders right after
        // this call without waiting.
        main->runUntilIdle();
    }
    // A started session first asks for video and then announces that it has control. Skipping this
    // leaves both messages in the stream, and `fromSender` would then find them in place of its
    // pong.
    void skipStart() {
        ASSERT_EQ(nextAtSender(), Control(Control::PauseVideo{false}));
        ASSERT_EQ(nextAtSender(), Control(Control::ControlMode{true}));
    }
    // The statistics tick's log lines so far.
    std::vector<std::string> tickLines() {
        // Other log lines, such as those about the stream's size or an edge switch, share the
        // prefix. The unit in the text tells the tick's lines from them.
        std::vector<std::string> out;
        for (auto& l : log.startingWith("Empfänger: "))
            if (l.find("Bilder/s") != std::string::npos) out.push_back(l);
        return out;
    }
    // The frame rates of the first `n` statistics the sender received.
    std::vector<double> reportedRates(std::size_t n) {
        // Messages of other kinds are taken and dropped on the way. If the stream runs dry, the
        // list comes back shorter than `n`, so the caller's comparison fails instead of the loop
        // running on.
        std::vector<double> reported;
        while (reported.size() < n) {
            auto c = atSender.take();
            if (!c) break;
            if (auto s = c->as<Control::ReceiverStats>()) reported.push_back(s->fps);
        }
        return reported;
    }
};

}  // namespace

TEST_F(DisplaySessionTest, startShowsTheWindowTellsTheSenderAndKeepsTheMachineAwakeUntilStop) {
    startSession();
    // The status history holds one entry per change: a text is shown, and an empty optional means
    // the text was cleared.
    EXPECT_EQ(screen->statuses, (std::vector<std::optional<std::string>>{"Verbinde mit Annas MacBook …"}));
    EXPECT_EQ(screen->calls, std::vector<std::string>{"present"});
    EXPECT_EQ(assertions, 1);
    EXPECT_EQ(forwardingChanges, std::vector<bool>{true});
    EXPECT_TRUE(session->forwarding());
    skipStart();
    session->sendLevels();
    EXPECT_EQ(nextAtSender(), Control(Control::RemoteLevels{0.25f, 0.75f}));

    session->stop();
    EXPECT_FALSE(screen->alive);
    EXPECT_EQ(assertions, 0);
    // Nothing has run the main queue or moved the virtual clock since stop(), so an end seen here
    // could only have been reported from inside the call.
    EXPECT_TRUE(ends.empty()) << "stop() itself does not report the end";
    // The connection's own close comes later, and the owner hears of it.
    time->advance(PeerConnection::byeGrace + 0.1);
    // Virtual time alone is not enough: the close still has to travel to the main queue, which
    // this runs until the owner's callback has fired.
    ASSERT_TRUE(runUntil(*main, [&] { return !ends.empty(); }));
    EXPECT_EQ(ends, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(DisplaySessionTest, answersOnTheConnectionsQueue) {
    startSession();
    skipStart();
    // The order of the cases matters, because the levels are remembered. Brightness 0.6 is
    // answered with the volume still at 0.75, and volume 0.1 is then answered with the brightness
    // still at 0.6.
    const std::vector<std::pair<Control, Control>> cases = {
        {Control::Ping{12.5}, Control::Pong{12.5}},
        {Control::SetBrightness{0.6f}, Control::RemoteLevels{0.6f, 0.75f}},
        {Control::SetVolume{0.1f}, Control::RemoteLevels{0.6f, 0.1f}},
        {Control::RequestDiagnostics{}, Control::Diagnostics{"log", {"crash"}}},
    };
    // The main queue is not run between question and answer, so an answer that had to pass through
    // it would not arrive here.
    for (const auto& [question, answer] : cases) {
        sender->send(question);
        EXPECT_EQ(nextAtSender(), answer);
    }
}

TEST_F(DisplaySessionTest, ignoresWhatMakesNoSenseOnAReceiver) {
    startSession();
    skipStart();
    // `fromSender` also proves the silence: had one of these been answered directly, that answer
    // would stand where the pong is expected.
    fromSender({Control::Hello{}, Control::PairStart{}, Control::PairNonce{}, Control::PairReveal{},
                Control::PairConfirm{}, Control::Accept{}, Control::Reject{"x"}, Control::RequestKeyframe{},
                Control::PauseVideo{true}, Control::Pong{1}, Control::FrameShown{1}, Control::ReceiverStats{1},
                Control::RemoteLevels{1, 1}, Control::Input{InputEvent::Key{1, true, 0}},
                Control::Diagnostics{"a", {}}});
    EXPECT_EQ(screen->calls, std::vector<std::string>{"present"});
    EXPECT_TRUE(session->forwarding());
    EXPECT_EQ(forwardingChanges.size(), 1u);
}

TEST_F(DisplaySessionTest, appliesTheSendersRequestsOnTheMainQueue) {
    startSession();
    skipStart();
    // One batch checks four independent effects. They are only visible after the main queue has
    // run, which `fromSender` takes care of.
    fromSender({Control::StreamConfig{{1920, 1080, true, 60}}, Control::Cursor{{1, 2, 3}, 1, 1, 24, 24, 1440},
                Control::SleepDisplay{}, Control::UserStop{}});
    EXPECT_EQ(log.startingWith("Empfänger: Stream"),
              (std::vector<std::string>{"Empfänger: Stream 1920x1080 10bit=true fps=60"}));
    EXPECT_EQ(configs, (std::vector<Size>{Size{1920, 1080}}));
    EXPECT_EQ(session->streamWidth(), 1920);
    EXPECT_EQ(screen->calls, (std::vector<std::string>{"present", "size 1920x1080", "cursor"}));
    EXPECT_TRUE(session->sleptBecauseOfPeer());
    EXPECT_TRUE(session->peerUserStopped());
    EXPECT_EQ(machine.take(0ms), "sleep");

    // Sizes no picture has reach the view, which keeps its ratio defined.
    fromSender({Control::WakeDisplay{}, Control::StreamConfig{{0, 0, false, 0}},
                Control::StreamConfig{{100000, 1, false, 60}}});
    // Waking takes back the flag that the sleep request set. The mark of the user's stop below is
    // not taken back by any of these messages.
    EXPECT_FALSE(session->sleptBecauseOfPeer());
    EXPECT_EQ(machine.take(0ms), "wake");
    // The owner hears each size as it was sent, 0 × 0 and 100000 × 1 included. Code that divides
    // by the stream's size must guard itself.
    EXPECT_EQ(configs, (std::vector<Size>{{1920, 1080}, {0, 0}, {100000, 1}}));
    EXPECT_TRUE(session->peerUserStopped()) << "the session goes on until the connection closes";
}

TEST_F(DisplaySessionTest, acknowledgesEveryFourthFrameAndTheFirstClearsTheStatus) {
    startSession();
    skipStart();
    // Nine frames give two acknowledgements, for the fourth and the eighth. The ninth begins a new
    // group of four and stays unanswered.
    for (int i = 1; i <= 9; ++i) session->frameShown(i / 60.0);
    main->runUntilIdle();
    EXPECT_EQ(nextAtSender(), Control(Control::FrameShown{4 / 60.0}));
    EXPECT_EQ(nextAtSender(), Control(Control::FrameShown{8 / 60.0}));
    // Nine frames add a single cleared entry, so the status is cleared by the first frame and not
    // again by each one after it.
    EXPECT_EQ(screen->statuses,
              (std::vector<std::optional<std::string>>{"Verbinde mit Annas MacBook …", std::nullopt}));
}

// Two rules meet here. A running stream is logged only on a multiple of 30 s of wall time, so the
// first tick with 3 frames writes nothing and the second with 2 does. A tick without frames is
// logged whatever the time, which gives the third tick its line.
TEST_F(DisplaySessionTest, ticksEverySecondAndLogsAStalledStreamEverySecondARunningOneEveryThirty) {
    // Wall time is 1.5 s before a multiple of 30 s: the second tick falls on it.
    startSession();
    skipStart();
    for (int i = 0; i < 3; ++i) session->frameShown(i);
    advance(1.0);
    EXPECT_TRUE(tickLines().empty());
    for (int i = 0; i < 2; ++i) session->frameShown(i);
    advance(1.0);
    advance(1.0);
    EXPECT_EQ(tickLines(), (std::vector<std::string>{"Empfänger: 2 Bilder/s, weitergeleitet=true",
                                                     "Empfänger: 0 Bilder/s, weitergeleitet=true"}));
    // The owner and the sender get a figure with every tick, also for the first one, which left no
    // line in the log.
    EXPECT_EQ(stats, (std::vector<double>{3, 2, 0}));
    EXPECT_EQ(session->fps(), 0);
    EXPECT_EQ(reportedRates(3), (std::vector<double>{3, 2, 0}));

    // Frames the sink could not decode are counted on the next line written.
    VideoPacket delta;
    delta.data = {0, 0, 0, 1, 0x02};
    // These packets come with no decodable picture before them, so each adds to the count of
    // frames not decoded.
    for (int i = 0; i < 3; ++i) session->sink()->handle(payload(delta));
    // The sink works on its own queue. Without draining it, the tick could fire before all three
    // packets were counted and the first line would show fewer than 3.
    session->sink()->queue()->drain();
    advance(1.0);
    advance(1.0);
    const auto lines = tickLines();
    ASSERT_EQ(lines.size(), 4u);
    // Writing the count resets it: the next line, a second later, leaves the part out instead of
    // repeating 3.
    EXPECT_EQ(lines[2], "Empfänger: 0 Bilder/s, weitergeleitet=true, nicht dekodiert 3");
    EXPECT_EQ(lines[3], "Empfänger: 0 Bilder/s, weitergeleitet=true");
}

TEST_F(DisplaySessionTest, theOwnerHearsWhatReachedTheScreenAndTheLogShowsItBesideTheDecodedRate) {
    // The counts exist before the session starts, and the figure the owner hears is then the
    // pictures drawn. In the test above, which sets no counts, the owner hears the decoded rate.
    screen->counts = SessionScreen::PictureCounts{};
    startSession();
    skipStart();
    for (int i = 0; i < 3; ++i) session->frameShown(i);
    screen->counts = SessionScreen::PictureCounts{1, 2};
    advance(1.0);
    // On a multiple of 30 s: a slow screen shows in the log.
    for (int i = 0; i < 60; ++i) session->frameShown(i);
    // The counts are running totals and the tick reports the difference. From {1, 2} to {21, 42}
    // makes 20 drawn and 40 discarded in that second, which together are the 60 frames decoded.
    screen->counts = SessionScreen::PictureCounts{21, 42};
    advance(1.0);
    // Stalled, and nothing drawn either: the plain line.
    advance(1.0);
    EXPECT_EQ(tickLines(),
              (std::vector<std::string>{"Empfänger: 60 Bilder/s, weitergeleitet=true, gezeichnet 20/s, verworfen 40/s",
                                        "Empfänger: 0 Bilder/s, weitergeleitet=true"}));
    EXPECT_EQ(stats, (std::vector<double>{1, 20, 0}));
    EXPECT_EQ(session->fps(), 0);
    EXPECT_EQ(reportedRates(3), (std::vector<double>{3, 60, 0})) << "the sender hears the decoded rate";
}

TEST_F(DisplaySessionTest, localMouseMovementOutranksTheSendersCursorForAShortWhile) {
    startSession();
    skipStart();
    // A local move goes two ways: to the sender as input, and straight to the own view, so the
    // pointer does not wait for the sender's reply. The key below reaches the sender only.
    session->forwardEvent(InputEvent::MouseMove{0.1, 0.2});
    EXPECT_EQ(nextAtSender(), Control(Control::Input{InputEvent::MouseMove{0.1, 0.2}}));
    session->forwardEvent(InputEvent::Key{12, true, 0});
    EXPECT_EQ(nextAtSender(), Control(Control::Input{InputEvent::Key{12, true, 0}}));
    EXPECT_EQ(screen->moves, (std::vector<Point>{Point{0.1, 0.2}}));

    // The two steps bracket the time a local move has priority: 0.2 s after it the sender's
    // position is dropped, 0.4 s after it the position is taken. A dropped position is not made up
    // for later.
    advance(0.2);
    fromSender({Control::CursorPos{0.9, 0.9, true}});
    EXPECT_EQ(screen->moves.size(), 1u) << "0.2 s after a local move";
    advance(0.2);
    fromSender({Control::CursorPos{0.8, 0.7, false}});
    EXPECT_EQ(screen->moves, (std::vector<Point>{{0.1, 0.2}, {0.8, 0.7}}));
    // The last field of the cursor position says whether the cursor is visible. A hidden cursor is
    // still moved.
    EXPECT_EQ(screen->calls.back(), "move hidden");
}

TEST_F(DisplaySessionTest, turningForwardingOffReleasesHeldKeysBeforeTellingTheSender) {
    auto p = parts();
    // The release shows up at the sender as a ping, in wire order.
    p.heldKeysReleased = [this] { receiver->send(Control::Ping{99}); };
    startSession(std::move(p));
    skipStart();

    // The second argument decides whether the sender is told of the change. With it, a ControlMode
    // follows the PauseVideo; a switch that came from the sender, further down, sends the
    // PauseVideo alone.
    session->setForwarding(false, true);
    // The release has to come first on the wire. A key release sent after the change of mode would
    // reach a sender that no longer expects input from here.
    EXPECT_EQ(nextAtSender(), Control(Control::Ping{99}));
    EXPECT_EQ(nextAtSender(), Control(Control::PauseVideo{true}));
    EXPECT_EQ(nextAtSender(), Control(Control::ControlMode{false}));
    EXPECT_EQ(screen->calls.back(), "dismiss");

    // Switched by the sender: paused or resumed, but not told back.
    fromSender({Control::ControlMode{true}});
    EXPECT_EQ(nextAtSender(), Control(Control::PauseVideo{false}));
    EXPECT_EQ(screen->calls.back(), "present");
    EXPECT_EQ(forwardingChanges, (std::vector<bool>{true, false, true}));
    // Waits for a ControlMode that must not come: repeating the sender's own request would tell it
    // nothing new.
    EXPECT_FALSE(atSender.take(100ms));
}

TEST_F(DisplaySessionTest, aControlModeStormEndsInTheLastStateWithoutFlickering) {
    startSession();
    skipStart();
    std::vector<Control> storm;
    // The requests alternate, beginning with false and ending with true at i = 999, and the extra
    // false after the loop settles the state.
    for (int i = 0; i < 1000; ++i) storm.push_back(Control::ControlMode{i % 2 == 1});
    storm.push_back(Control::ControlMode{false});
    fromSender(storm);
    EXPECT_FALSE(session->forwarding());
    // All 1001 requests are handled before the main queue runs, and only the last state is
    // applied. The owner hears one change and the sender one PauseVideo, instead of a window that
    // opens and closes hundreds of times.
    EXPECT_EQ(forwardingChanges, (std::vector<bool>{true, false}));
    EXPECT_EQ(nextAtSender(), Control(Control::PauseVideo{true}));
    EXPECT_FALSE(atSender.take(100ms));
}

TEST_F(DisplaySessionTest, anEdgeSwitchChangesSidesOnceAndPutsThePointerWhereItLeft) {
    startSession();
    skipStart();
    const std::string prefix = "Empfänger: Wechsel am Bildschirmrand";

    // Asking for the side that is already active must leave no trace: no log line, no pointer
    // moved.
    session->edgeSwitch(true, {5, 5});
    EXPECT_TRUE(log.startingWith(prefix).empty()) << "already forwarding";
    EXPECT_TRUE(warps.empty());

    session->edgeSwitch(false, {100, 200});
    EXPECT_FALSE(session->forwarding());
    EXPECT_EQ(warps, (std::vector<Point>{Point{100, 200}}));
    EXPECT_EQ(nextAtSender(), Control(Control::PauseVideo{true}));
    EXPECT_EQ(nextAtSender(), Control(Control::ControlMode{false}));

    // The pointer arrives at the left edge at height 800. The picture begins at 80 and is 1440
    // high, so (800 - 80) / 1440 puts it at 0.5 in the picture.
    session->edgeSwitch(true, {0, 800});
    EXPECT_TRUE(session->forwarding());
    EXPECT_EQ(nextAtSender(), Control(Control::PauseVideo{false}));
    EXPECT_EQ(nextAtSender(), Control(Control::ControlMode{true}));
    // The position follows the change of mode, so the sender already accepts input when the
    // pointer is placed.
    EXPECT_EQ(nextAtSender(), Control(Control::Input{InputEvent::MouseMove{0, 0.5}}));
    EXPECT_EQ(screen->moves, (std::vector<Point>{Point{0, 0.5}}));
    EXPECT_EQ(log.startingWith(prefix), (std::vector<std::string>{prefix + " → dieser Mac",
                                                                  prefix + " → Annas MacBook"}));
}

TEST_F(DisplaySessionTest, mapsGlobalPointsIntoThePictureClamped) {
    auto p = parts();
    Rect display{0, 0, 2560, 1600};
    // Captured by reference, so each case below can move the display while the session is running.
    p.primaryDisplay = [&] { return display; };
    // A session that was never started has no view to map through and answers with the middle of
    // the picture. `p` is copied here because it is needed again for the real start.
    EXPECT_EQ(DisplaySession::make(receiver, {}, p)->mapToVideo(10, 10), (Point{0.5, 0.5})) << "no view";
    startSession(p);
    // Picture 2560 × 1440 letterboxed in a 2560 × 1600 view (80 above and below).
    struct Case {
        Rect display;
        double x, y;
        Point expected;
    };
    // Points in the bars or outside the display end at the nearest edge. Height 40 gives (40 - 80)
    // / 1440, below 0, and becomes 0; width 3000 of 2560 becomes 1. The display's origin is taken
    // off first, so 1380 on a display starting at 100 is 1280, the middle. NaN becomes 0 and
    // leaves the other axis alone.
    const Case cases[] = {
        {{0, 0, 2560, 1600}, 1280, 800, {0.5, 0.5}},
        {{0, 0, 2560, 1600}, -50, 800, {0, 0.5}},
        {{0, 0, 2560, 1600}, 3000, 800, {1, 0.5}},
        {{0, 0, 2560, 1600}, 1280, 40, {0.5, 0}},
        {{0, 0, 2560, 1600}, 1280, 1520, {0.5, 1}},
        {{100, 50, 2560, 1600}, 1380, 850, {0.5, 0.5}},
        {{0, 0, 2560, 1600}, NAN, 800, {0, 0.5}},
    };
    for (const Case& c : cases) {
        display = c.display;
        EXPECT_EQ(session->mapToVideo(c.x, c.y), c.expected) << c.x << "," << c.y;
    }
    // A screen scaled to 200 %: the view measures 1280 × 800 logical
    // pixels, the pointer and the display physical ones.
    screen->videoRect = {0, 40, 1280, 720};
    screen->boundsHeight = 800;
    screen->pixelRatio = 2;
    display = {0, 0, 2560, 1600};
    const std::pair<Point, Point> scaled[] = {
        {{1280, 800}, {0.5, 0.5}}, {{0, 80}, {0, 0}}, {{2559, 1519}, {2559 / 2560.0, 1439 / 1440.0}},
        {{640, 440}, {0.25, 0.25}},
    };
    for (const auto& [global, expected] : scaled)
        EXPECT_EQ(session->mapToVideo(global.x, global.y), expected) << global.x << "," << global.y << " scaled";
    screen->pixelRatio = 1;
    screen->boundsHeight = 1600;

    screen->videoRect = {0, 0, 0.5, 0.5};  // a picture too small to divide by
    // A side shorter than one pixel counts as one: 0.25 maps to 0.25, where dividing by the real
    // width of 0.5 would give 0.5.
    EXPECT_EQ(session->mapToVideo(0.25, 1600), (Point{0.25, 0.5}));
    session->stop();
    EXPECT_EQ(session->mapToVideo(1, 1), (Point{0.5, 0.5})) << "after teardown";
}

TEST_F(DisplaySessionTest, aConnectionThatClosesEndsTheSessionOnce) {
    startSession();
    skipStart();
    sender->close();
    time->advance(PeerConnection::byeGrace + 0.1);
    ASSERT_TRUE(runUntil(*main, [&] { return !ends.empty(); }));
    EXPECT_EQ(ends, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_FALSE(screen->alive);
    EXPECT_EQ(assertions, 0);
    // The statistics timer went with it.
    stats.clear();
    advance(3);
    EXPECT_TRUE(stats.empty());
    // Stopping a session that has already ended must not report a second end. The wait gives a
    // late report the time to show up.
    session->stop();
    runFor(*main, 50ms);
    EXPECT_EQ(ends.size(), 1u);
}

TEST_F(DisplaySessionTest, requestsStillQueuedAtTheEndChangeNothing) {
    startSession();
    skipStart();
    // Handled on the connection's queue, their effects wait on the main queue.
    sender->send(Control::ControlMode{false});
    sender->send(Control::StreamConfig{{640, 480, false, 30}});
    sender->send(Control::SleepDisplay{});
    // The pong proves that the three requests were handled. `fromSender` cannot be used here, as
    // it would also run the main queue and so apply them before the stop.
    sender->send(Control::Ping{7});
    ASSERT_EQ(nextAtSender(), Control(Control::Pong{7}));
    session->stop();
    main->runUntilIdle();
    EXPECT_EQ(forwardingChanges, std::vector<bool>{true});
    EXPECT_TRUE(configs.empty());
    EXPECT_FALSE(session->sleptBecauseOfPeer());
    // The sleep request must not reach the machine either, since nobody would be left to wake the
    // display again.
    EXPECT_FALSE(machine.take(std::chrono::milliseconds(0)));
    // The connection's own end is still reported.
    time->advance(PeerConnection::byeGrace + 0.1);
    ASSERT_TRUE(runUntil(*main, [&] { return !ends.empty(); }));
}

TEST_F(DisplaySessionTest, aConnectionThatClosedBeforeTheSessionTookItOverEndsItAtOnce) {
    sender->close();
    time->advance(PeerConnection::byeGrace + 0.1);
    // Makes sure the close was already reported before the session exists. The session cannot
    // count on hearing of it later and has to notice the closed connection when it takes over.
    ASSERT_TRUE(receiverClosed.take());
    startSession();
    ASSERT_TRUE(runUntil(*main, [&] { return !ends.empty(); }));
    EXPECT_EQ(ends, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_FALSE(screen->alive);
    EXPECT_EQ(assertions, 0);
}

TEST_F(DisplaySessionTest, theInputCaptureDrivesForwardingAndMapsThroughTheSession) {
    auto p = parts();
    auto input = InputCapture::make(X11Desktop::make(sessionKind()));
    p.input = input;
    startSession(std::move(p));
    skipStart();
    EXPECT_TRUE(input->forwarding());
    // The session installs this function on the capture. The check ends the test here, as calling
    // an empty std::function would throw.
    ASSERT_TRUE(input->mapPoint);
    EXPECT_EQ(input->mapPoint(1280, 800), (Point{0.5, 0.5}));

    input->onToggle();
    EXPECT_FALSE(session->forwarding());
    EXPECT_FALSE(input->forwarding());
    EXPECT_EQ(nextAtSender(), Control(Control::PauseVideo{true}));
    EXPECT_EQ(nextAtSender(), Control(Control::ControlMode{false}));

    // The right edge at height 800 maps to {1, 0.5}. That position is sent before the click below,
    // so the sender has the pointer in place when the button goes down.
    input->onEdgeSwitch(true, {2560, 800});
    EXPECT_TRUE(session->forwarding());
    input->onEvent(InputEvent::MouseButton{0, true, 0.3, 0.4, 1});
    EXPECT_EQ(nextAtSender(), Control(Control::PauseVideo{false}));
    EXPECT_EQ(nextAtSender(), Control(Control::ControlMode{true}));
    EXPECT_EQ(nextAtSender(), Control(Control::Input{InputEvent::MouseMove{1, 0.5}}));
    EXPECT_EQ(nextAtSender(), Control(Control::Input{InputEvent::MouseButton{0, true, 0.3, 0.4, 1}}));

    // The capture outlives the session here. Its mapping must still be callable and falls back to
    // the middle of the picture.
    session.reset();
    main->runUntilIdle();
    EXPECT_EQ(input->mapPoint(1, 1), (Point{0.5, 0.5})) << "the session is gone";
}

TEST_F(DisplaySessionTest, aDroppedSessionDoesNothingMore) {
    startSession();
    skipStart();
    // Watches the session without keeping it alive. It expires only if no timer, callback or
    // queued task still owns it.
    std::weak_ptr<DisplaySession> weak = session;
    session.reset();
    main->runUntilIdle();
    EXPECT_TRUE(weak.expired());
    // stop() was not called, so dropping the last owner has to close the screen and release the
    // hold on the machine by itself.
    EXPECT_FALSE(screen->alive);
    EXPECT_EQ(assertions, 0);
    sender->send(Control::ControlMode{false});
    sender->send(Control::StreamConfig{{1, 1, false, 1}});
    sender->send(Control::Ping{1});
    runFor(*main, 100ms);
    advance(2);
    EXPECT_FALSE(atSender.take(0ms)) << "nobody answers";
    EXPECT_TRUE(configs.empty());
    EXPECT_TRUE(stats.empty());
    EXPECT_TRUE(ends.empty());
}

TEST_F(DisplaySessionTest, videoAndAudioFromTheSenderArePlayedAndEveryFourthPictureAcknowledged) {
    quietFfmpeg();
    auto packets = encodeStream({VideoCodec::h264, 320, 180, 8});
    auto output = std::make_shared<KeepingOutput>();
    auto p = parts();
    p.audio = AudioPlayer::make(output);
    startSession(std::move(p));
    skipStart();
    EXPECT_TRUE(output->started);

    for (const auto& packet : packets) sender->sendVideo(payload(packet));
    // Packets are counted from 0, so the fourth picture is packets[3] and the eighth packets[7].
    // The acknowledgement carries the timestamp the sender gave the packet.
    EXPECT_EQ(nextAtSender(), Control(Control::FrameShown{packets[3].timestamp}));
    EXPECT_EQ(nextAtSender(), Control(Control::FrameShown{packets[7].timestamp}));
    ASSERT_TRUE(runUntil(*main, [&] { return screen->statuses.size() == 2; }));
    EXPECT_EQ(screen->statuses.back(), std::nullopt) << "the first picture clears the connecting text";
    auto picture = session->sink()->frames()->take();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 320);

    // 480 frames of stereo 16-bit sound, after the player's lead of silence.
    sender->sendAudio(Bytes(480 * 4, 0));
    ASSERT_TRUE(runUntil(*main, [&] { return output->frames == AudioPlayer::prebuffer + 480; }));

    // What the sink asks for and tells reaches the sender and the view.
    session->sink()->onNeedKeyframe();
    EXPECT_EQ(nextAtSender(), Control(Control::RequestKeyframe{}));
    session->sink()->onDecodeError("Das Bild kann nicht dekodiert werden");
    main->runUntilIdle();
    EXPECT_EQ(screen->statuses.back(), "Das Bild kann nicht dekodiert werden");

    // The end gives back what decoding held, the picture not yet drawn too.
    session->sink()->frames()->put(*picture);
    session->stop();
    EXPECT_FALSE(output->started);
    // Clearing up may still be waiting on the sink's queue, so it is drained before looking for a
    // leftover picture.
    session->sink()->queue()->drain();
    EXPECT_FALSE(session->sink()->frames()->take());
}

TEST_F(DisplaySessionTest, theSinkReportsToTheSessionFromTheMomentItExists) {
    // A sender that streams before it was accepted: the first payloads reach
    // the sink's queue while the owner is still handing the connection over.
    quietFfmpeg();
    // Made but not yet taken over. The sink's callbacks must already be connected, or the keyframe
    // request below would be lost and the stream could not begin.
    session = DisplaySession::make(receiver, peerInfo(), parts());
    VideoPacket delta;
    delta.data = {0, 0, 0, 1, 0x02};
    session->sink()->handle(payload(delta));
    EXPECT_EQ(nextAtSender(), Control(Control::RequestKeyframe{}));

    auto packets = encodeStream({VideoCodec::h264, 320, 180, 4});
    session->takeOver();
    for (const auto& packet : packets) sender->sendVideo(payload(packet));
    EXPECT_EQ(nextAtSender(), Control(Control::FrameShown{packets[3].timestamp}));
}

TEST_F(DisplaySessionTest, mapsByTheDisplayAsTheCapturesSourceKnowsItNow) {
    // The X server's layout changed during the session: the source re-read
    // it, and the mapping follows without asking per event.
    struct Source : InputSource {
        // Shared with the test, because the source itself belongs to the capture once it is made
        // and the test still has to change the layout.
        std::shared_ptr<Rect> primary;
        bool sessionWide() const override { return true; }
        bool start(Sink) override { return true; }
        void stop() override {}
        void setWindow(QWindow*) override {}
        void setForwarding(bool) override {}
        std::optional<Rect> desktop() const override { return *primary; }
        std::optional<Rect> primaryBounds() const override { return *primary; }
        bool capsLocked() const override { return false; }
    };
    auto primary = std::make_shared<Rect>(Rect{0, 0, 2560, 1600});
    InputCapture::Platform platform;
    platform.makeSource = [primary](bool) {
        auto s = std::make_unique<Source>();
        s->primary = primary;
        return s;
    };
    platform.sessionWideAllowed = [] { return true; };
    platform.settings = std::make_shared<AppSettings>(std::make_shared<Defaults>(log.home / "capture.json"));
    auto p = parts();
    p.input = InputCapture::make(std::move(platform));
    p.primaryDisplay = [] { return Rect{0, 0, 2560, 1600}; };  // read at the start, before the change
    startSession(std::move(p));
    EXPECT_EQ(session->mapToVideo(1280, 800), (Point{0.5, 0.5}));
    // A monitor plugged in left of it: the primary display now starts at 1920.
    *primary = Rect{1920, 0, 2560, 1600};
    // 3200 - 1920 = 1280 is the middle of 2560. With the display as read at the start, the same
    // point would lie beyond the right edge and be clamped to 1, and the point below would give
    // 0.75 instead of 0.
    EXPECT_EQ(session->mapToVideo(1920 + 1280, 800), (Point{0.5, 0.5}));
    EXPECT_EQ(session->mapToVideo(1920, 800), (Point{0, 0.5}));
}

TEST_F(DisplaySessionTest, theStatisticsOverlayShowsEachSecondWhatArrivedWasDecodedAndDrawn) {
    quietFfmpeg();
    auto packets = encodeStream({VideoCodec::h264, 320, 180, 8});
    auto output = std::make_shared<KeepingOutput>();
    auto p = parts();
    p.audio = AudioPlayer::make(output);
    screen->counts = SessionScreen::PictureCounts{};
    startSession(std::move(p));
    skipStart();
    fromSender({Control::StreamConfig{{320, 180, false, 8}}});

    // Shown at once, with the figures of the last tick; each tick then
    // logs and shows what was measured since the one before.
    session->toggleStatistics();
    ASSERT_EQ(screen->statistics.size(), 1u);
    EXPECT_EQ(screen->statistics.back().size(), 7u);
    std::size_t bytes = 0;
    for (const auto& packet : packets) {
        Bytes video = payload(packet);
        // The size has to be read before the move on the next line, which may leave `video` empty.
        bytes += video.size();
        sender->sendVideo(std::move(video));
    }
    sender->sendAudio(Bytes(480 * 4, 0));
    // Everything must have arrived before the clock moves, since the tick measures what came in
    // since the one before. A late packet would lower the rates and the kbit figure.
    ASSERT_TRUE(runUntil(*main, [&] { return session->sink()->frames()->arrived() == packets.size(); }));
    ASSERT_TRUE(runUntil(*main, [&] { return output->frames == AudioPlayer::prebuffer + 480; }));
    // The 8 decoded pictures are split into 6 drawn and 2 replaced, so the three rates in the line
    // differ and cannot be mixed up unnoticed.
    screen->counts = SessionScreen::PictureCounts{6, 2};
    advance(1.0);

    const auto lines = log.startingWith("Empfänger: Statistik bild=");
    ASSERT_EQ(lines.size(), 1u);
    char kbit[32];
    // The interval is exactly one second, so the bytes sent times 8 / 1000 are the kilobits per
    // second the line must show.
    std::snprintf(kbit, sizeof kbit, "%.1f", double(bytes) * 8 / 1000);
    EXPECT_NE(lines[0].find("bild=320x180 codec=h264 decoder=software empfangen=8.0 dekodiert=8.0 gezeichnet=6.0 "
                            "ersetzt=2.0 nicht_dekodiert=0 keyframe_anfragen=0 kbit=" + std::string(kbit) + " "),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("rtt_ms=-"), std::string::npos) << "loopback TCP has a round-trip time";
    // Nothing plays the sound the output keeps, so all of it is buffered.
    EXPECT_NE(lines[0].find("audiopuffer_ms=40"), std::string::npos) << lines[0];
    EXPECT_EQ(session->statistics().decode->count, packets.size());
    // The overlay and the session's own figures come from the same measurement, so they must agree
    // line for line.
    EXPECT_EQ(screen->statistics.back(), session->statistics().overlayLines());
    EXPECT_EQ(screen->statistics.back()[0], "Bild 320 × 180, H.264, Decoder: Software");

    session->toggleStatistics();
    // Hiding hands the screen an empty list. The tick that follows must neither fill it again nor
    // write another line to the log.
    EXPECT_TRUE(screen->statistics.back().empty()) << "hidden";
    advance(1.0);
    EXPECT_EQ(log.startingWith("Empfänger: Statistik bild=").size(), 1u) << "logged only while shown";
    EXPECT_TRUE(screen->statistics.back().empty());
}
