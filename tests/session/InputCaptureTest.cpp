// Input capture's decisions, driven through a fake event source in virtual
// time: the hot key, the event table, held keys, the edge push.

#include "session/InputCapture.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "session/InputEventPrinting.h"
#include "session/KeyMap.h"
#include "settings/AppSettings.h"
#include "settings/Defaults.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// evdev codes
constexpr std::uint32_t kA = 30, kReturn = 28, kLeftCtrl = 29, kLeftAlt = 56, kLeftSuper = 125, kRightAlt = 100,
                        kLeftShift = 42, kCapsLock = 58, kUp = 103, kNextSong = 163;

// Capture owns the source and the fixture keeps a bare pointer to it, so a test can change these
// fields between two events and call `sink` as a real source would. What the sink returns is
// whether the event was swallowed.
struct FakeSource : InputSource {
    bool wide = true;
    // False makes start() refuse before it takes the sink, so `sink` stays empty on a source that
    // did not start.
    bool startWorks = true;
    Sink sink;
    bool grabbing = false;
    // Where the edges lie; an empty value stands for a desktop whose bounds are not known, and
    // then no edge can be pushed.
    std::optional<Rect> desk = Rect{0, 0, 1920, 1080};
    std::optional<Rect> primary = Rect{0, 0, 1920, 1080};

    bool sessionWide() const override { return wide; }
    bool start(Sink s) override {
        if (!startWorks) return false;
        sink = std::move(s);
        return true;
    }
    // After this the sink is an empty function, and calling it would throw, so a test must start
    // capture again before it sends further input.
    void stop() override { sink = nullptr; }
    void setWindow(QWindow*) override {}
    void setForwarding(bool on) override { grabbing = on; }
    std::optional<Rect> desktop() const override { return desk; }
    std::optional<Rect> primaryBounds() const override { return primary; }
    bool capsLocked() const override { return false; }
    std::optional<ModifierState> modifiersNow() const override { return now; }
    KeyboardShape keyboardShape() const override { return shape; }
    KeyboardShape shape = KeyboardShape::ansi;
    // Empty unless a test sets it, which means that the source cannot tell; capture then has just
    // the key events it saw to go by.
    std::optional<ModifierState> now;  // the keyboard as the desktop knows it
};

// Runs one capture on a FakeSource in virtual time. Input goes in through key(), move(), button()
// and scroll(), which return the sink's answer, and what capture does with it collects in
// `events`, `toggles`, `statisticsToggles` and `switches`. Toggles and edge switches arrive
// through the main queue, so a test has to run that queue before it looks at them.
class InputCaptureTest : public VirtualClockTest {
protected:
    void SetUp() override {
        VirtualClockTest::SetUp();
        settings = std::make_shared<AppSettings>(std::make_shared<Defaults>(dir / "defaults.json"));
        // The edge tests build on this start: switching is on and the sender sits to the left, so
        // the left edge hands control over and the right edge takes it back.
        settings->setEdgeSwitch(true);
        settings->setEdgeSide(EdgeSide::left);
    }

    // Capture on a fake source; `sessionWide` false gives the in-window mode.
    void startCapture(bool sessionWide = true) {
        InputCapture::Platform p;
        // May be called more than once, as when the session-wide source fails to start; `source`
        // then points at the last one made, and pointers to earlier ones must not be used.
        p.makeSource = [this](bool wide) {
            auto s = std::make_unique<FakeSource>();
            s->wide = wide;
            source = s.get();
            return s;
        };
        p.sessionWideAllowed = [sessionWide] { return sessionWide; };
        // In seconds; the click test steps 0.2 and 0.6 to land on either side of it.
        p.multiClickInterval = 0.5;
        // Reads the member at each call, so a test chooses the scale by setting `ratio`.
        p.pixelRatio = [this] { return ratio; };
        p.settings = settings;
        capture = InputCapture::make(std::move(p));
        // The handlers are set before start(), so nothing capture reports from its first event on
        // is lost.
        capture->onEvent = [this](const InputEvent& e) { events.push_back(e); };
        capture->onToggle = [this] { ++toggles; };
        capture->onToggleStatistics = [this] { ++statisticsToggles; };
        capture->onEdgeSwitch = [this](bool toSender, Point at) { switches.push_back({toSender, at}); };
        capture->start();
    }

    // True means swallowed. The event carries no modifiers and no verdict on the hot key, so
    // capture has to judge chords by the modifier keys sent before.
    bool key(std::uint32_t code, bool down, bool repeat = false) {
        LocalInput in;
        in.kind = LocalInput::Kind::key;
        in.key = code;
        in.down = down;
        in.repeat = repeat;
        return source->sink(in);
    }
    // Position and movement are independent, as with a pointer stopped by the edge of the screen:
    // move(0, 700, -3) stays at x 0 and still pushes 3 to the left.
    bool move(double x, double y, double dx, double dy = 0) {
        LocalInput in;
        in.kind = LocalInput::Kind::motion;
        in.position = {x, y};
        in.dx = dx;
        in.dy = dy;
        return source->sink(in);
    }
    // Pressed in the middle of the 1920 by 1080 desktop unless told otherwise, far from any edge.
    bool button(std::int64_t b, bool down, double x = 960, double y = 540) {
        LocalInput in;
        in.kind = LocalInput::Kind::button;
        in.button = b;
        in.down = down;
        in.position = {x, y};
        return source->sink(in);
    }
    // A phase of -1 stands for a platform that gives none; for continuous scrolling capture then
    // makes up the phases itself.
    bool scroll(double dx, double dy, bool continuous, std::int64_t phase = -1) {
        LocalInput in;
        in.kind = LocalInput::Kind::scroll;
        in.dx = dx;
        in.dy = dy;
        in.continuous = continuous;
        in.phase = phase;
        return source->sink(in);
    }
    // Leaves no key held, but does not run the main queue: the toggle counts only after the caller
    // has called advance() or runUntilIdle().
    void hotKey() {
        key(kLeftCtrl, true);
        key(kLeftAlt, true);
        key(kLeftSuper, true);
        key(kReturn, true);
        key(kReturn, false);
        key(kLeftSuper, false);
        key(kLeftAlt, false);
        key(kLeftCtrl, false);
    }

    // Declared before the settings and the capture, so it is destroyed after them and the folder
    // outlasts whatever still uses the file in it.
    TempDir dir;
    std::shared_ptr<AppSettings> settings;
    std::shared_ptr<InputCapture> capture;
    // Not owned; valid while the capture holds the source it made last.
    FakeSource* source = nullptr;
    std::vector<InputEvent> events;
    int toggles = 0;
    int statisticsToggles = 0;
    // Whether control goes to the sender, and the point where the pointer is to land.
    std::vector<std::pair<bool, Point>> switches;
    double ratio = 1;  // the screen's physical pixels per point
};

constexpr std::uint64_t ctrlAltCmd = SenderFlags::control | SenderFlags::leftControl | SenderFlags::option |
                                     SenderFlags::leftOption | SenderFlags::command | SenderFlags::leftCommand;

}  // namespace

TEST_F(InputCaptureTest, hotKeyTogglesAndIsSwallowedInEveryStateNeverForwarded) {
    startCapture();
    EXPECT_TRUE(capture->usesEventTap());
    for (bool forwarding : {false, true}) {
        SCOPED_TRACE(forwarding ? "forwarding" : "not forwarding");
        capture->setForwarding(forwarding);
        // Switching forwarding may itself send events; they are not part of what the hot key is
        // judged by.
        events.clear();
        toggles = 0;
        key(kLeftCtrl, true);
        key(kLeftAlt, true);
        key(kLeftSuper, true);
        EXPECT_TRUE(key(kReturn, true));
        EXPECT_TRUE(key(kReturn, true, true)) << "auto-repeat";
        EXPECT_TRUE(key(kReturn, false));
        EXPECT_EQ(toggles, 0) << "the toggle runs from the main queue";
        // One press, one repeat and one release have gone in by now, and together they must make a
        // single toggle.
        main->runUntilIdle();
        EXPECT_EQ(toggles, 1);
        // The modifiers themselves may reach the sender as flags changes, so the check is just
        // that Return does not appear as a key.
        for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<InputEvent::Key>(e.event));
        // Let go so that the next round, and the AltGr part below, begin with no modifier held.
        key(kLeftSuper, false);
        key(kLeftAlt, false);
        key(kLeftCtrl, false);
    }

    // AltGr counts as Option; Command-Return alone is an ordinary key.
    key(kLeftCtrl, true);
    key(kRightAlt, true);
    key(kLeftSuper, true);
    key(kReturn, true);
    key(kReturn, false);
    main->runUntilIdle();
    // One from the loop's last round, where the count began again at 0, and one from AltGr.
    EXPECT_EQ(toggles, 2);
    // Control and AltGr go up while Super stays down, so the Return that follows comes with
    // Command alone.
    key(kLeftCtrl, false);
    key(kRightAlt, false);
    events.clear();
    // Swallowed because the loop ended with forwarding on, and the fixture's toggle handler counts
    // without changing that.
    EXPECT_TRUE(key(kReturn, true));
    main->runUntilIdle();
    EXPECT_EQ(toggles, 2);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], InputEvent(InputEvent::Key{0x24, true, SenderFlags::command | SenderFlags::leftCommand}));
}

TEST_F(InputCaptureTest, aSourceThatSeesTheHotKeysGrabDecidesOverTheModifierKeys) {
    // Caps Lock made a Control (caps:ctrl_modifier): the grab took Return,
    // though no Control key went down; and the other way round.
    startCapture();
    capture->setForwarding(true);
    // `hotKey` is the source's own verdict: true when its grab took the key, false when it did
    // not. It is given with the press alone; the release carries none.
    auto returnKey = [&](std::optional<bool> hotKey) {
        LocalInput in;
        in.kind = LocalInput::Kind::key;
        in.key = kReturn;
        in.down = true;
        in.hotKey = hotKey;
        const bool swallowed = source->sink(in);
        in.down = false;
        in.hotKey.reset();
        source->sink(in);
        main->runUntilIdle();
        return swallowed;
    };
    // Going by the keys, this is Caps Lock, Alt and Super with no Control, which would be no hot
    // key; the source's true must win.
    key(kCapsLock, true);
    key(kLeftAlt, true);
    key(kLeftSuper, true);
    events.clear();
    EXPECT_TRUE(returnKey(true));
    EXPECT_EQ(toggles, 1);
    for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<InputEvent::Key>(e.event)) << "swallowed";

    // Now Control, Alt and Super are all down and the keys alone would make the hot key; the
    // source's false must win.
    key(kLeftCtrl, true);
    events.clear();
    returnKey(false);
    EXPECT_EQ(toggles, 1) << "the grab did not take it";
    // Return's press and release both go to the sender as an ordinary key.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<InputEvent::Key>(events[0].event).code, 0x24);
}

TEST_F(InputCaptureTest, forwardsTheEventTableAndSwallowsOnlyKeys) {
    startCapture();
    settings->setEdgeSwitch(false);
    // Gives shares of a 1000 by 500 picture. A move to (2500, 250) maps to (2.5, 0.5) and is
    // clamped to (1, 0.5); a press at (500, -20) maps to (0.5, -0.04) and is clamped to (0.5, 0).
    capture->mapPoint = [](double x, double y) { return Point{x / 1000, y / 500}; };
    // Before forwarding nothing is forwarded and nothing swallowed.
    EXPECT_FALSE(key(kA, true));
    EXPECT_FALSE(key(kA, false));
    EXPECT_FALSE(move(10, 10, 1));
    EXPECT_TRUE(events.empty());

    capture->setForwarding(true);
    // Forwarding has to reach the source as well, since it is the source that takes hold of the
    // keyboard.
    EXPECT_TRUE(source->grabbing);
    struct Case {
        const char* label;
        std::function<bool()> act;
        bool swallowed;
        std::vector<InputEvent> expected;
    };
    const std::uint64_t shift = SenderFlags::shift | SenderFlags::leftShift;
    // The order matters, as all cases run on one capture and its state carries over: `a` has the
    // shift flags because Shift went down one case earlier, and the later `a` has the lock because
    // Caps Lock was engaged and its release left it so.
    const Case cases[] = {
        {"shift down is a flags change", [&] { return key(kLeftShift, true); }, true,
         {InputEvent::Flags{0x38, shift}}},
        {"a key carries the flags", [&] { return key(kA, true); }, true, {InputEvent::Key{0x00, true, shift}}},
        {"its release as well", [&] { return key(kA, false); }, true, {InputEvent::Key{0x00, false, shift}}},
        {"shift up", [&] { return key(kLeftShift, false); }, true, {InputEvent::Flags{0x38, 0}}},
        {"an arrow has the keypad and function bits", [&] { return key(kUp, true); }, true,
         {InputEvent::Key{0x7E, true, SenderFlags::fn | SenderFlags::numericPad}}},
        {"caps lock engages on the press", [&] { return key(kCapsLock, true); }, true,
         {InputEvent::Flags{0x39, SenderFlags::capsLock}}},
        {"and its release changes nothing", [&] { return key(kCapsLock, false); }, true, {}},
        {"keys then carry the lock", [&] { return key(kA, true); }, true,
         {InputEvent::Key{0x00, true, SenderFlags::capsLock}}},
        {"a key without counterpart goes nowhere", [&] { return key(kNextSong, true); }, true, {}},
        {"moves pass through, mapped and clamped", [&] { return move(2500, 250, 5); }, false,
         {InputEvent::MouseMove{1, 0.5}}},
        {"left button", [&] { return button(0, true, 500, -20); }, false,
         {InputEvent::MouseButton{0, true, 0.5, 0, 1}}},
        {"left up keeps its press's clicks", [&] { return button(0, false, 500, -20); }, false,
         {InputEvent::MouseButton{0, false, 0.5, 0, 1}}},
        {"right button", [&] { return button(1, true, 100, 100); }, false,
         {InputEvent::MouseButton{1, true, 0.1, 0.2, 1}}},
        {"an extra button keeps its number", [&] { return button(3, true, 100, 100); }, false,
         {InputEvent::MouseButton{3, true, 0.1, 0.2, 1}}},
        {"a wheel step", [&] { return scroll(0, 10, false); }, false, {InputEvent::Scroll{0, 10, false, 0, 0}}},
    };
    // Emptied before each act, so `expected` is exactly what that step sent. An empty list
    // together with `swallowed` true is a key that goes neither to the sender nor to the local
    // desktop.
    for (const auto& c : cases) {
        events.clear();
        EXPECT_EQ(c.act(), c.swallowed) << c.label;
        EXPECT_EQ(events, c.expected) << c.label;
    }
}

TEST_F(InputCaptureTest, theKeysLeftOf1AndBesideShiftFollowTheUsersChoiceElseTheSources) {
    startCapture();
    capture->setForwarding(true);
    // evdev codes of the two keys, whose meaning swaps between ISO keyboards and the others.
    constexpr std::uint32_t leftOf1 = 41, besideShift = 86;
    struct Case {
        KeyboardShape seen;  // by the source
        KeyboardType chosen;
        std::uint16_t leftOf1, besideShift;
    };
    // With auto_ the shape seen by the source decides: ISO gives 0x0A and 0x32, ANSI and JIS give
    // 0x32 and 0x0A. A chosen type overrides the source in both directions, as in the last three
    // rows.
    const Case cases[] = {
        {KeyboardShape::ansi, KeyboardType::auto_, 0x32, 0x0A},
        {KeyboardShape::iso, KeyboardType::auto_, 0x0A, 0x32},
        {KeyboardShape::jis, KeyboardType::auto_, 0x32, 0x0A},
        {KeyboardShape::iso, KeyboardType::ansi, 0x32, 0x0A},
        {KeyboardShape::iso, KeyboardType::jis, 0x32, 0x0A},
        {KeyboardShape::ansi, KeyboardType::iso, 0x0A, 0x32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("chosen ") + std::string(rawValue(c.chosen)));
        source->shape = c.seen;
        // Changed while capture runs and without a restart, so the shape and the choice must be
        // looked up afresh for the keys that follow.
        settings->setKeyboardType(c.chosen);
        events.clear();
        key(leftOf1, true);
        key(besideShift, true);
        const std::vector<InputEvent> expected = {InputEvent::Key{c.leftOf1, true, 0},
                                                  InputEvent::Key{c.besideShift, true, 0}};
        EXPECT_EQ(events, expected);
        // Both go up so that the next case presses them anew; the releases recorded here are
        // cleared there.
        key(leftOf1, false);
        key(besideShift, false);
    }
}

TEST_F(InputCaptureTest, clicksCountWithinTheMultiClickIntervalAndNearby) {
    startCapture();
    capture->setForwarding(true);
    // Returns the count carried by the release, which repeats that of its press.
    auto clicksOf = [&](std::int64_t b, double x) {
        events.clear();
        button(b, true, x, 100);
        button(b, false, x, 100);
        EXPECT_EQ(events.size(), 2u);
        return std::get<InputEvent::MouseButton>(events.back().event).clicks;
    };
    // The count runs 1, 2, 3 while presses are 0.2 s and a point or two apart. After 0.6 s, more
    // than the interval of 0.5, it starts again at 1. The press at 120 follows at once but 19
    // points away, and the right button's comes at the same place and time; each starts its own
    // count.
    EXPECT_EQ(clicksOf(0, 100), 1);
    advance(0.2);
    EXPECT_EQ(clicksOf(0, 102), 2);
    advance(0.2);
    EXPECT_EQ(clicksOf(0, 101), 3);
    advance(0.6);
    EXPECT_EQ(clicksOf(0, 101), 1) << "too late";
    EXPECT_EQ(clicksOf(0, 120), 1) << "too far";
    EXPECT_EQ(clicksOf(1, 120), 1) << "another button";
}

TEST_F(InputCaptureTest, releaseHeldKeysSendsOneKeyUpPerHeldKeyThenTheFlagsReset) {
    startCapture();
    capture->setForwarding(true);
    key(kA, true);
    key(kReturn, true);
    // An auto-repeat must not make A count as held twice: two keys are down, so two key-ups are
    // expected.
    key(kA, true, true);
    events.clear();
    capture->releaseHeldKeys();
    // The closing flags event with no bits set clears whatever modifiers the sender may still
    // believe in.
    const std::vector<InputEvent> expected = {InputEvent::Key{0x00, false, 0}, InputEvent::Key{0x24, false, 0},
                                              InputEvent::Flags{0x37, 0}};
    EXPECT_EQ(events, expected);

    // Released once: the local key-ups that follow are forwarded as they
    // come, a second release sends nothing.
    events.clear();
    capture->releaseHeldKeys();
    EXPECT_TRUE(events.empty());

    // A modifier alone held is released by itself, then reset.
    key(kLeftShift, true);
    events.clear();
    capture->releaseHeldKeys();
    // Shift's own code comes first, because the reset under 0x37 names another key and would not
    // by itself tell the sender that Shift is up.
    EXPECT_EQ(events, (std::vector<InputEvent>{InputEvent::Flags{0x38, 0}, InputEvent::Flags{0x37, 0}}));
    key(kLeftShift, false);

    // stop() releases too.
    key(kA, true);
    events.clear();
    capture->stop();
    // The key-up for A and the flags reset.
    EXPECT_EQ(events.size(), 2u);
    EXPECT_FALSE(capture->usesEventTap());
}

namespace {

// The modifier keys the sender holds, by its own record of each key: a
// flags event for a key says whether that key is down now.
std::set<std::uint16_t> heldBySender(const std::vector<InputEvent>& events) {
    std::set<std::uint16_t> held;
    for (const auto& e : events) {
        auto f = e.as<InputEvent::Flags>();
        if (!f) continue;
        const auto bits = KeyMap::modifier(f->code);
        // Looks at the bit of the very key the event names, so other modifiers in the same flags
        // do not count. Control down, 0x3B with its bits, inserts 0x3B; 0x3B with 0 takes it out.
        if (bits && f->flags & bits->device) {
            held.insert(f->code);
        } else {
            // Takes out just the key named. A closing reset, 0x37 with 0, therefore cannot hide a
            // Control that was left down: 0x3B would still be in the set.
            held.erase(f->code);
        }
    }
    return held;
}

}  // namespace

TEST_F(InputCaptureTest, eachSwitchOfForwardingLeavesTheSenderHoldingOnlyWhatTheKeyboardHolds) {
    // The hot key's modifiers let go before Return (as `xdotool key` does)
    // or after it; the toggle running at once or only after the whole hot
    // key (a busy main thread); releases that come while nothing of the
    // receiver's can see them (a grab changing hands holds the keyboard).
    struct Case {
        const char* name;
        bool modifiersFirst;
        // The main queue does not run until the whole hot key has gone by, so the toggle finds the
        // keys already up.
        bool busy;
        // Applies to the second hot key of a case, the one that takes control again; its modifier
        // releases change the desktop's record but do not reach capture.
        bool releasesUnseen;
    };
    const Case cases[] = {
        {"modifiers first", true, false, false},
        {"Return first", false, false, false},
        {"modifiers first, busy", true, true, false},
        {"Return first, busy", false, true, false},
        {"modifiers first, busy, releases unseen", true, true, true},
        {"Return first, busy, releases unseen", false, true, true},
    };
    constexpr std::uint32_t kC = 46;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startCapture();
        // From here on the source can say which modifiers are down. It has to be set before
        // press(), which writes into it.
        source->now = ModifierState{};
        // The session's answer to the hot key.
        capture->onToggle = [this] {
            ++toggles;
            // Released while forwarding is still on, so that the key-ups and the flags reset go to
            // the sender before control is handed back.
            if (capture->forwarding()) capture->releaseHeldKeys();
            capture->setForwarding(!capture->forwarding());
        };
        capture->setForwarding(true);
        events.clear();
        // The desktop's record changes before the event is delivered, so capture finds
        // modifiersNow() up to date when it handles the key. With `seen` false the record changes
        // and capture hears nothing.
        auto press = [&](std::uint32_t code, bool down, bool seen = true) {
            if (code == kLeftCtrl) source->now->control = down;
            if (code == kLeftAlt) source->now->alt = down;
            if (code == kLeftSuper) source->now->super = down;
            if (seen) key(code, down);
        };
        auto hotKey = [&](bool releasesSeen) {
            for (auto code : {kLeftCtrl, kLeftAlt, kLeftSuper}) press(code, true);
            press(kReturn, true);
            // When not busy, the toggle runs here, with Return and all three modifiers still down.
            if (!c.busy) main->runUntilIdle();
            if (!c.modifiersFirst) press(kReturn, false);
            for (auto code : {kLeftSuper, kLeftAlt, kLeftCtrl}) press(code, false, releasesSeen);
            if (c.modifiersFirst) press(kReturn, false);
            // For the busy cases this is the first chance for the toggle to run, after the last
            // release.
            main->runUntilIdle();
        };

        hotKey(true);
        ASSERT_FALSE(capture->forwarding());
        EXPECT_EQ(heldBySender(events), std::set<std::uint16_t>{}) << "control handed back";
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), InputEvent(InputEvent::Flags{0x37, 0}));

        // `events` is not cleared in between, so the check below covers what the sender was told
        // over both hot keys.
        hotKey(!c.releasesUnseen);
        ASSERT_TRUE(capture->forwarding());
        EXPECT_EQ(heldBySender(events), std::set<std::uint16_t>{}) << "control taken again";
        events.clear();
        // A modifier wrongly remembered from the hot key would show in this key's flags, which
        // must be 0; the tapped Control then shows that a real press still sets them and its
        // release clears them.
        key(kC, true);
        key(kC, false);
        press(kLeftCtrl, true);
        press(kLeftCtrl, false);
        key(kC, true);
        key(kC, false);
        const std::vector<InputEvent> expected = {
            InputEvent::Key{0x08, true, 0},
            InputEvent::Key{0x08, false, 0},
            InputEvent::Flags{0x3B, SenderFlags::control | SenderFlags::leftControl},
            InputEvent::Flags{0x3B, 0},
            InputEvent::Key{0x08, true, 0},
            InputEvent::Key{0x08, false, 0},
        };
        EXPECT_EQ(events, expected) << "plain c, and plain c after a tapped Control";
        EXPECT_EQ(toggles, 2);
        // The counter belongs to the fixture and not to the capture, so the next case would
        // otherwise start at 2.
        toggles = 0;
        capture->stop();
    }
}

TEST_F(InputCaptureTest, injectedEventsPassUntouchedEvenWhileForwarding) {
    startCapture();
    capture->setForwarding(true);
    for (auto kind : {LocalInput::Kind::key, LocalInput::Kind::button, LocalInput::Kind::motion,
                      LocalInput::Kind::scroll}) {
        LocalInput in;
        // One input filled for all four kinds: the key and `down` matter to some, the movement to
        // others.
        in.kind = kind;
        in.key = kA;
        in.down = true;
        in.dx = -5;
        in.injected = true;
        EXPECT_FALSE(source->sink(in));
    }
    EXPECT_TRUE(events.empty());
    // An injected press must not enter the record of held keys either, or this would send a key-up
    // for A and a flags reset.
    capture->releaseHeldKeys();
    EXPECT_TRUE(events.empty());
}

TEST_F(InputCaptureTest, edgePushOf61PointsWithinTheWindowSwitchesOnceThenCoolsDown) {
    startCapture();
    // Not forwarding, the sender on the left: the left edge hands over.
    for (int i = 0; i < 20; ++i) {
        // 20 moves of 3 points make 60, spread over 0.2 s.
        move(0, 700, -3);
        advance(0.01);
    }
    EXPECT_TRUE(switches.empty()) << "60 points are not enough";
    // The 61st point. It is made at x 1, which still counts as being at the edge.
    move(1, 700, -1);
    // Moves no time on but runs what is due, and with it the switch.
    advance(0);
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_TRUE(switches[0].first);
    // The pointer lands at the opposite side, 1916 being 4 short of the width of 1920, and keeps
    // its height of 700.
    EXPECT_EQ(switches[0].second, (Point{1916, 700}));

    // Further pushes within the cooldown do nothing.
    for (int i = 0; i < 30; ++i) {
        // 30 pushes of 5 make 150 points in 0.6 s, more than enough for a second switch if the
        // cooldown did not hold it back.
        move(0, 700, -5);
        advance(0.02);
    }
    EXPECT_EQ(switches.size(), 1u);

    // Forwarding with the sender on the left: the right edge takes control
    // back; the landing point is inside the left edge, y clamped.
    advance(1);
    capture->setForwarding(true);
    // 7 moves of 10 make 70 points at the right edge; the y of 5000 lies below the desktop and
    // comes back as 1079, its last row.
    for (int i = 0; i < 7; ++i) move(1918, 5000, 10);
    advance(0);
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_FALSE(switches[1].first);
    EXPECT_EQ(switches[1].second, (Point{3, 1079}));
}

TEST_F(InputCaptureTest, onAScaledScreenTheEdgePushIsMeasuredInPoints) {
    ratio = 2;
    startCapture();
    // 12 moves of 10 pixels are 120 pixels, at two pixels per point 60 points; the 2 pixels that
    // follow add the 61st.
    for (int i = 0; i < 12; ++i) move(0, 700, -10);
    advance(0);
    EXPECT_TRUE(switches.empty()) << "120 pixels are 60 points";
    move(0, 700, -2);
    advance(0);
    EXPECT_EQ(switches.size(), 1u);
}

TEST_F(InputCaptureTest, edgePushesThatPauseMoveAwayPullBackOrAreSwitchedOffDoNotSwitch) {
    startCapture();
    struct Case {
        const char* label;
        std::function<void()> act;
    };
    // Pushes one point to the left per move, at the left edge unless `x` says otherwise.
    auto push = [&](int points, double x = 0) {
        for (int i = 0; i < points; ++i) move(x, 500, -1);
    };
    // Each case would pass 60 points if its obstacle were ignored. 40 and 30 make 70 unless the
    // pause or the move away drops the first part; in the third, 40, 30 and 20 would make 90 if
    // the way back counted by its size. The drag lets its button go at the end, and the last two
    // put back what they changed, so that the following pushes are judged normally.
    const Case cases[] = {
        {"40, a pause of 0.6 s, 30", [&] { push(40); advance(0.6); push(30); }},
        {"40, away from the edge, 30", [&] { push(40); move(300, 500, 5); push(30); }},
        {"pulling back at the edge is no push", [&] { push(40); move(0, 500, 30); push(20); }},
        {"the other edge", [&] { push(70, 1919); }},
        {"a drag", [&] { button(0, true, 0, 500); push(70); button(0, false, 0, 500); }},
        {"switched off", [&] { settings->setEdgeSwitch(false); push(100); settings->setEdgeSwitch(true); }},
        {"no desktop", [&] { source->desk.reset(); push(100); source->desk = Rect{0, 0, 1920, 1080}; }},
    };
    for (const auto& c : cases) {
        c.act();
        // Runs a switch that may be waiting, and is longer than the pause of 0.6 s that drops a
        // push, so no case adds to the one before.
        advance(1);
        EXPECT_TRUE(switches.empty()) << c.label;
        switches.clear();
    }
    // The sender on the right: the right edge hands over.
    settings->setEdgeSide(EdgeSide::right);
    // The same 61 points, now to the right, with the landing point mirrored: 3 from the left edge.
    for (int i = 0; i < 61; ++i) move(1918, 500, 1);
    advance(0);
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].second, (Point{3, 500}));
}

TEST_F(InputCaptureTest, inWindowModeSwallowsEverythingWhileForwardingAndChecksNoEdge) {
    startCapture(false);
    EXPECT_FALSE(capture->usesEventTap());
    ASSERT_FALSE(source->wide);
    // 500 points of push, which would switch long before the end if edges were watched in this
    // mode.
    for (int i = 0; i < 100; ++i) move(0, 500, -5);
    advance(1);
    EXPECT_TRUE(switches.empty());
    // The hot key works as well, while the window sees it.
    hotKey();
    advance(0);
    EXPECT_EQ(toggles, 1);

    capture->setForwarding(true);
    events.clear();
    // Here the pointer's events are swallowed too, unlike with a session-wide source, where they
    // pass through.
    EXPECT_TRUE(move(960, 540, 1));
    EXPECT_TRUE(button(0, true));
    EXPECT_TRUE(scroll(0, 10, false));
    EXPECT_TRUE(key(kA, true));
    EXPECT_EQ(events.size(), 4u);
    // No mapPoint is set, so the position becomes a share of the screen: 960 of 1920 and 540 of
    // 1080.
    EXPECT_EQ(events[0], InputEvent(InputEvent::MouseMove{0.5, 0.5}));
}

TEST_F(InputCaptureTest, aSessionWideSourceThatFailsFallsBackToTheWindow) {
    InputCapture::Platform p;
    p.makeSource = [this](bool wide) {
        auto s = std::make_unique<FakeSource>();
        s->wide = wide;
        // The session-wide source refuses to start and the window's own accepts. It has to be
        // decided before start() is called, which is why startCapture() is not used here.
        s->startWorks = !wide;
        source = s.get();
        return s;
    };
    p.sessionWideAllowed = [] { return true; };
    p.settings = settings;
    capture = InputCapture::make(std::move(p));
    capture->start();
    EXPECT_FALSE(capture->usesEventTap());
    // `source` is the last one made, so a sink here shows that the window's source was made and
    // started after the refusal.
    ASSERT_TRUE(source->sink);
    capture->start();  // again: no second source stacks up
    EXPECT_FALSE(capture->usesEventTap());
}

TEST_F(InputCaptureTest, pixelScrollingWithoutPhasesBeginsChangesAndEndsAGesture) {
    startCapture();
    capture->setForwarding(true);
    // No phase given: the first scroll opens a gesture and the next, 0.05 s later, continues it.
    scroll(0, 3, true);
    advance(0.05);
    scroll(1, 4, true);
    advance(0.05);
    scroll(0, 2, true, ScrollPhase::changed);  // a phase from the platform is kept
    // No scroll for this long closes the gesture, with an event that has no movement and the phase
    // `ended`.
    advance(0.5);
    const std::vector<InputEvent> expected = {
        InputEvent::Scroll{0, 3, true, ScrollPhase::began, 0},
        InputEvent::Scroll{1, 4, true, ScrollPhase::changed, 0},
        InputEvent::Scroll{0, 2, true, ScrollPhase::changed, 0},
        InputEvent::Scroll{0, 0, true, ScrollPhase::ended, 0},
    };
    EXPECT_EQ(events, expected);
}

TEST_F(InputCaptureTest, aStopEndsTheOpenScrollGestureAndForgetsButtonsWhoseReleaseItCannotSee) {
    startCapture();
    capture->setForwarding(true);
    scroll(0, 3, true);  // a gesture whose phases capture makes up
    // Ends the open gesture at once. The wait after it shows that the end is not sent a second
    // time when the usual pause has gone by.
    capture->setForwarding(false);
    advance(0.5);
    capture->setForwarding(true);
    scroll(0, 2, true, ScrollPhase::began);  // one with the platform's phases
    // The platform will not get to report the end of its own gesture any more, so capture has to
    // send it.
    capture->stop();
    const std::vector<InputEvent> expected = {
        InputEvent::Scroll{0, 3, true, ScrollPhase::began, 0},
        InputEvent::Scroll{0, 0, true, ScrollPhase::ended, 0},
        InputEvent::Scroll{0, 2, true, ScrollPhase::began, 0},
        InputEvent::Scroll{0, 0, true, ScrollPhase::ended, 0},
    };
    EXPECT_EQ(events, expected);

    // A button pressed before a restart is released where capture cannot
    // see it; edge switching still works afterwards.
    capture->setForwarding(false);
    capture->start();
    button(0, true, 0, 500);
    capture->stop();
    capture->start();
    // Two pushes of 31 make 62 points. If the button pressed before the restart were still taken
    // as held, this would count as a drag and not switch.
    move(0, 500, -31);
    move(0, 500, -31);
    main->runUntilIdle();
    EXPECT_EQ(switches.size(), 1u);
}

// Every chord of the receiver's table is judged alike whatever the source:
// by the modifier keys seen going down (session-wide), by the modifiers the
// event itself reports (the window's own keys), and not at all without its
// modifiers, when the key is the sender's.
TEST_F(InputCaptureTest, everyChordOfTheTableIsJudgedAlikeFromHeldKeysAndFromTheEventsModifiers) {
    // The key that stands for each modifier bit when a chord is played key by key.
    const std::pair<unsigned, std::uint32_t> modifierKeys[] = {
        {ChordModifier::control, kLeftCtrl}, {ChordModifier::alt, kLeftAlt}, {ChordModifier::super, kLeftSuper}};
    for (bool sessionWide : {true, false}) {
        for (const KeyChord& chord : receiverChords) {
            SCOPED_TRACE(std::string(chord.name) + (sessionWide ? " session-wide" : " in the window"));
            startCapture(sessionWide);
            capture->setForwarding(true);
            toggles = statisticsToggles = 0;
            ModifierState reported;
            reported.control = chord.modifiers & ChordModifier::control;
            reported.alt = chord.modifiers & ChordModifier::alt;
            reported.super = chord.modifiers & ChordModifier::super;
            // Sends the chord's key down and up and returns whether the press was swallowed. No
            // value for `modifiers` means that the event does not report them, so the keys seen
            // earlier decide.
            auto press = [&](const std::optional<ModifierState>& modifiers) {
                LocalInput in;
                in.kind = LocalInput::Kind::key;
                in.key = chord.evdev;
                in.down = true;
                in.modifiers = modifiers;
                const bool swallowed = source->sink(in);
                in.down = false;
                source->sink(in);
                main->runUntilIdle();
                return swallowed;
            };
            if (sessionWide) {
                for (const auto& [bit, code] : modifierKeys)
                    if (chord.modifiers & bit) key(code, true);
                // Drops the flags events of the modifiers just pressed.
                events.clear();
                EXPECT_TRUE(press(std::nullopt));
            } else {
                events.clear();
                // No modifier key was sent in this mode, so the chord can be recognised by the
                // reported state alone.
                EXPECT_TRUE(press(reported));
            }
            // Checks both counters, so a chord that sets off the other action fails as well.
            EXPECT_EQ(toggles, chord.action == ChordAction::toggleForwarding ? 1 : 0);
            EXPECT_EQ(statisticsToggles, chord.action == ChordAction::toggleStatistics ? 1 : 0);
            for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<InputEvent::Key>(e.event));

            if (sessionWide)
                for (const auto& [bit, code] : modifierKeys)
                    if (chord.modifiers & bit) key(code, false);
            events.clear();
            // An empty ModifierState is not the same as none: it says that the event reports no
            // modifier down. The counters are not reset, so the unchanged figures below show that
            // the plain key added nothing.
            press(sessionWide ? std::nullopt : std::optional<ModifierState>(ModifierState{}));
            EXPECT_EQ(toggles, chord.action == ChordAction::toggleForwarding ? 1 : 0) << "the plain key";
            EXPECT_EQ(statisticsToggles, chord.action == ChordAction::toggleStatistics ? 1 : 0) << "the plain key";
            EXPECT_EQ(events.size(), 2u) << "the plain key goes to the sender, down and up";
            capture->stop();
        }
    }
}
