// Capture and injection on a real X server: events made by xdotool (another
// program's XTest events count as the user's) arrive with the sender's key
// codes on a German and a US layout; the hot key and the keyboard grab keep
// keys from a second X client; an edge push switches; what our own injector
// posts is not captured back and never stays pressed.

#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dispatch/MainQueue.h"
#include "platform/x11/X11Desktop.h"
#include "platform/dispatch/QtMainQueue.h"
#include "session/InputCapture.h"
#include "session/InputEventPrinting.h"
#include "session/InputInjector.h"
#include "session/KeyMap.h"
#include "session/VideoViewScreen.h"
#include "platform/x11/X11Keyboard.h"
#include "settings/AppSettings.h"
#include "settings/Defaults.h"
#include "support/CapturedLog.h"
#include "support/TempDir.h"
#include "system/SystemInfo.h"

// Last: Xlib's macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// A second X client with the keyboard focus that records the keys it gets.
class LocalClient {
public:
    LocalClient() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 100, 100, 200, 200, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | ExposureMask);
        XMapRaised(display_, window_);
        XSync(display_, False);
        focus();
    }
    ~LocalClient() {
        if (display_) XCloseDisplay(display_);
    }
    void focus() {
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    // Key syms of the presses seen so far.
    std::vector<KeySym> presses() {
        while (XPending(display_) > 0) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type == KeyPress) pressed_.push_back(XLookupKeysym(&e.xkey, 0));
        }
        return pressed_;
    }
    bool got(KeySym sym) {
        for (KeySym s : presses())
            if (s == sym) return true;
        return false;
    }
    void clear() {
        presses();
        pressed_.clear();
    }
    Display* display() const { return display_; }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
    std::vector<KeySym> pressed_;
};

class InputX11Test : public ScreenTest {
protected:
    static void SetUpTestSuite() {
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_SESSION_TYPE");
        ScreenTest::SetUpTestSuite();
        static TempDir settingsDir;
        MainQueue::use(QtMainQueue::make());
        AppSettings::useShared(std::make_shared<AppSettings>(std::make_shared<Defaults>(settingsDir / "settings.json")));
    }
    static void TearDownTestSuite() {
        MainQueue::use(nullptr);
        AppSettings::useShared(nullptr);
        ScreenTest::TearDownTestSuite();
    }

    void SetUp() override {
        ScreenTest::SetUp();
        X11Keyboard::Testing::forgetKeys();
        AppSettings::shared()->setKeyboardType(KeyboardType::auto_);
        ASSERT_EQ(run("setxkbmap -option"), 0);
        ASSERT_EQ(run("setxkbmap -model pc104 us"), 0);
        AppSettings::shared()->setEdgeSwitch(true);
        AppSettings::shared()->setEdgeSide(EdgeSide::right);
        capture = InputCapture::make(X11Desktop::make(sessionKind()));
        capture->onEvent = [this](const InputEvent& e) { events.push_back(e); };
        capture->onToggle = [this] { ++toggles; };
        capture->onEdgeSwitch = [this](bool toSender, Point at) { switches.push_back({toSender, at}); };
        capture->start();
        ASSERT_TRUE(capture->usesEventTap());
    }
    void TearDown() override {
        if (capture) capture->stop();
        capture.reset();
        // Anything a test left pressed stays out of the next one.
        run("xdotool keyup a keyup shift keyup ctrl keyup alt keyup super");
    }

    // Runs a shell command while the event loop goes on, so that capture
    // reads the events as they come, not in one burst afterwards.
    static int run(const std::string& command) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start("sh", {"-c", QString::fromStdString(command + " >/dev/null")});
        if (!p.waitForStarted(5000)) return -1;
        if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 20000)) return -1;
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    // Presses and releases one key by its X key code through XTest.
    static void tapKeycode(unsigned keycode) {
        Display* d = XOpenDisplay(nullptr);
        ASSERT_TRUE(d);
        XTestFakeKeyEvent(d, keycode, True, CurrentTime);
        XTestFakeKeyEvent(d, keycode, False, CurrentTime);
        XSync(d, False);
        XCloseDisplay(d);
    }

    // The stream window, shown, with the keyboard grabbed for forwarding.
    void forwardWithWindow() {
        window = std::make_unique<QWindow>();
        window->setGeometry(0, 0, 400, 300);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        capture->setWindow(window.get());
        capture->setForwarding(true);
        QTest::qWait(50);
    }

    std::vector<InputEvent::Key> keys() const {
        std::vector<InputEvent::Key> out;
        for (const auto& e : events)
            if (auto* k = std::get_if<InputEvent::Key>(&e.event)) out.push_back(*k);
        return out;
    }
    // Waits until xdotool's events have been read (or a few seconds passed).
    void waitForEvents(std::size_t count) {
        (void)QTest::qWaitFor([&] { return events.size() >= count; }, 5000);
        QTest::qWait(30);
    }

    std::shared_ptr<InputCapture> capture;
    std::unique_ptr<QWindow> window;
    std::vector<InputEvent> events;
    int toggles = 0;
    std::vector<std::pair<bool, Point>> switches;
};

}  // namespace

TEST_F(InputX11Test, keysArriveAsTheSendersPhysicalKeysOnGermanAndUsLayouts) {
    forwardWithWindow();
    struct Case {
        const char* keyboard;  // setxkbmap's arguments
        const char* keysym;
        std::uint16_t code;
    };
    const Case cases[] = {
        {"-model pc104 us", "z", 0x06}, {"-model pc104 us", "y", 0x10},
        {"-model pc104 us", "semicolon", 0x29}, {"-model pc104 us", "Return", 0x24},
        {"-model pc105 de", "z", 0x10}, {"-model pc105 de", "y", 0x06},
        {"-model pc105 de", "odiaeresis", 0x29}, {"-model pc105 de", "ssharp", 0x1B},
        {"-model pc105 de", "numbersign", 0x2A},
        // The two keys an ISO keyboard has where the sender's ISO keyboards
        // have them, an ANSI keyboard where its ANSI ones do: the key left
        // of 1 ("^" on a German keyboard) and the one beside the left Shift.
        // pc105 is the default whatever the keyboard: the layout tells; a
        // model someone chose names the hardware.
        {"-model pc105 de", "TLDE", 0x0A}, {"-model pc104 us", "grave", 0x32},
        {"-model pc105 us", "grave", 0x32}, {"-model pc105 gb", "TLDE", 0x0A},
        {"-model pc104 de", "TLDE", 0x32}, {"-model pc105 jp", "TLDE", 0x32},
        // Last: once pressed, it makes the keyboard ISO.
        {"-model pc105 de", "less", 0x32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keyboard) + " " + c.keysym);
        ASSERT_EQ(run(std::string("setxkbmap ") + c.keyboard), 0);
        events.clear();
        if (std::string(c.keysym) == "TLDE") {
            // xdotool finds "^" on another key of the German layout first:
            // the key left of 1 is pressed by its key code, as another
            // program's XTest events.
            tapKeycode(41 + 8);
        } else {
            ASSERT_EQ(run(std::string("xdotool key ") + c.keysym), 0);
        }
        waitForEvents(2);
        const std::vector<InputEvent::Key> expected = {{c.code, true, 0}, {c.code, false, 0}};
        EXPECT_EQ(keys(), expected);
    }

    // Modifiers arrive as flag changes and on the keys they modify.
    events.clear();
    ASSERT_EQ(run("xdotool keydown shift key a keyup shift"), 0);
    waitForEvents(4);
    const std::uint64_t shift = SenderFlags::shift | SenderFlags::leftShift;
    const std::vector<InputEvent> expected = {InputEvent::Flags{0x38, shift}, InputEvent::Key{0x00, true, shift},
                                              InputEvent::Key{0x00, false, shift}, InputEvent::Flags{0x38, 0}};
    EXPECT_EQ(events, expected);

    // Buttons and the wheel, at the pointer on the primary display.
    ASSERT_EQ(run("xdotool mousemove 960 540"), 0);
    events.clear();
    ASSERT_EQ(run("xdotool click 3 click 4 click 5"), 0);
    waitForEvents(4);
    const std::vector<InputEvent> pointer = {
        InputEvent::MouseButton{1, true, 0.5, 0.5, 1}, InputEvent::MouseButton{1, false, 0.5, 0.5, 1},
        InputEvent::Scroll{0, wheelStepPoints, false, 0, 0}, InputEvent::Scroll{0, -wheelStepPoints, false, 0, 0}};
    EXPECT_EQ(events, pointer);
}

TEST_F(InputX11Test, theKeyBesideTheLeftShiftMakesTheKeyboardIsoAndTheUsersChoiceOutweighsAll) {
    forwardWithWindow();
    // The key left of 1, and the one beside the left Shift, by key code.
    auto tap = [this](std::uint32_t evdev) {
        events.clear();
        tapKeycode(evdev + 8);
        waitForEvents(2);
        const auto got = keys();
        return got.size() == 2 && got[0].down && !got[1].down && got[0].code == got[1].code ? int(got[0].code) : -1;
    };
    constexpr std::uint32_t leftOf1 = 41, besideShift = X11Keyboard::isoKey;
    ASSERT_EQ(run("setxkbmap -model pc105 us"), 0);
    EXPECT_EQ(tap(leftOf1), 0x32) << "a US layout on the default model is an ANSI keyboard";
    EXPECT_EQ(tap(besideShift), 0x32) << "the key only ISO keyboards have, as the sender's ISO keyboards report it";
    EXPECT_EQ(tap(leftOf1), 0x0A) << "ISO from then on";
    ASSERT_EQ(run("setxkbmap -model pc104 us"), 0);
    EXPECT_EQ(tap(leftOf1), 0x0A) << "whatever the keymap says";

    X11Keyboard::Testing::forgetKeys();
    struct Case {
        const char* keyboard;
        KeyboardType chosen;
        int code;  // of the key left of 1
    };
    const Case cases[] = {
        {"-model pc105 us", KeyboardType::iso, 0x0A},
        {"-model pc105 de", KeyboardType::ansi, 0x32},
        {"-model pc105 de", KeyboardType::jis, 0x32},
        {"-model pc104 us", KeyboardType::iso, 0x0A},
        {"-model pc105 de", KeyboardType::auto_, 0x0A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keyboard) + ", chosen " + std::string(rawValue(c.chosen)));
        ASSERT_EQ(run(std::string("setxkbmap ") + c.keyboard), 0);
        AppSettings::shared()->setKeyboardType(c.chosen);
        EXPECT_EQ(tap(leftOf1), c.code);
    }
    AppSettings::shared()->setKeyboardType(KeyboardType::auto_);
}

TEST_F(InputX11Test, hotKeyTogglesAndReachesNeitherTheSenderNorALocalClient) {
    LocalClient local;
    ASSERT_TRUE(local.display());
    ASSERT_EQ(run("xdotool key Return"), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return local.got(XK_Return); }, 5000)) << "the local client gets keys";

    for (bool forwarding : {false, true}) {
        SCOPED_TRACE(forwarding ? "forwarding" : "not forwarding");
        if (forwarding) {
            forwardWithWindow();
            local.focus();
        }
        local.clear();
        events.clear();
        toggles = 0;
        ASSERT_EQ(run("xdotool key ctrl+alt+super+Return"), 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return toggles == 1; }, 5000));
        QTest::qWait(50);
        EXPECT_EQ(toggles, 1);
        EXPECT_FALSE(local.got(XK_Return));
        for (const auto& k : keys()) EXPECT_NE(k.code, 0x24) << "Return reached the sender";
    }
    // A lock does not disable it.
    ASSERT_EQ(run("xdotool key Num_Lock"), 0);
    toggles = 0;
    ASSERT_EQ(run("xdotool key ctrl+alt+super+Return"), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return toggles == 1; }, 5000));
    EXPECT_FALSE(local.got(XK_Return));
    run("xdotool key Num_Lock");
}

TEST_F(InputX11Test, aPlainReturnQueuedBeforeTheHotKeyLeavesItOneToggle) {
    LocalClient local;
    ASSERT_TRUE(local.display());
    forwardWithWindow();
    struct Round {
        bool forwarding;
        bool returnFirst;  // up before the modifiers, as fingers leave it
    };
    // Each round begins with a plain Return: after the round before it,
    // nothing may count as held, so it comes without flags and goes up.
    const Round rounds[] = {{false, true}, {true, true}, {false, false}, {true, false}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(std::string(round.forwarding ? "forwarding" : "not forwarding") +
                     (round.returnFirst ? ", Return up first" : ", modifiers up first"));
        capture->setForwarding(round.forwarding);
        local.focus();
        local.clear();
        events.clear();
        toggles = 0;
        // Return, then the hot key, all sent while the main thread is busy
        // (this one, here): capture finds both waiting when it reads, their
        // presses within the same millisecond. While the hot key's grab
        // holds the keyboard, the server reports keys as core events only.
        Display* d = XOpenDisplay(nullptr);
        ASSERT_TRUE(d);
        auto press = [d](KeySym sym, bool down) { XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down, CurrentTime); };
        press(XK_Return, true);
        press(XK_Return, false);
        for (KeySym m : {XK_Control_L, XK_Alt_L, XK_Super_L}) press(m, true);
        press(XK_Return, true);
        if (round.returnFirst) press(XK_Return, false);
        for (KeySym m : {XK_Super_L, XK_Alt_L, XK_Control_L}) press(m, false);
        if (!round.returnFirst) press(XK_Return, false);
        XSync(d, False);
        XCloseDisplay(d);
        EXPECT_TRUE(QTest::qWaitFor([&] { return toggles >= 1; }, 5000));
        QTest::qWait(200);
        EXPECT_EQ(toggles, 1);
        if (round.forwarding) {
            // The plain Return is the sender's; the hot key's is nobody's.
            const std::vector<InputEvent::Key> returns = {{0x24, true, 0}, {0x24, false, 0}};
            std::vector<InputEvent::Key> got;
            for (const auto& k : keys())
                if (k.code == 0x24) got.push_back(k);
            EXPECT_EQ(got, returns) << ::testing::PrintToString(events);
            EXPECT_TRUE(local.presses().empty());
        } else {
            const auto presses = local.presses();
            EXPECT_EQ(std::count(presses.begin(), presses.end(), XK_Return), 1) << "the plain Return is the desktop's";
        }
    }
    // Nothing is left held: a key while forwarding comes without flags.
    capture->setForwarding(true);
    events.clear();
    ASSERT_EQ(run("xdotool key a"), 0);
    waitForEvents(2);
    EXPECT_EQ(keys(), (std::vector<InputEvent::Key>{{0x00, true, 0}, {0x00, false, 0}}));
}

TEST_F(InputX11Test, theHotKeyTogglesWhereKeyboardOptionsMakeOtherKeysItsModifiers) {
    LocalClient local;
    ASSERT_TRUE(local.display());
    struct Case {
        const char* option;
        const char* control;  // the key that is a Control under the option
    };
    const Case cases[] = {{"caps:ctrl_modifier", "Caps_Lock"}, {"ctrl:swapcaps", "Control_L"}};
    for (bool forwarding : {false, true}) {
        if (forwarding) forwardWithWindow();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.option) + (forwarding ? ", forwarding" : ""));
            ASSERT_EQ(run("setxkbmap -option"), 0);
            ASSERT_EQ(run(std::string("setxkbmap -option ") + c.option), 0);
            local.focus();
            local.clear();
            events.clear();
            toggles = 0;
            ASSERT_EQ(run(std::string("xdotool keydown ") + c.control +
                          " keydown alt keydown super key Return keyup super keyup alt keyup " + c.control),
                      0);
            EXPECT_TRUE(QTest::qWaitFor([&] { return toggles == 1; }, 5000));
            QTest::qWait(50);
            EXPECT_EQ(toggles, 1);
            EXPECT_FALSE(local.got(XK_Return));
            for (const auto& k : keys()) EXPECT_NE(k.code, 0x24) << "Return reached the sender";
        }
    }
    ASSERT_EQ(run("setxkbmap -option"), 0);
}

TEST_F(InputX11Test, aHotKeyAnotherProgramHoldsIsLoggedOnceAndStillToggles) {
    capture->stop();
    LocalClient other;
    ASSERT_TRUE(other.display());
    XGrabKey(other.display(), 28 + 8, ControlMask | Mod1Mask | Mod4Mask, DefaultRootWindow(other.display()), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other.display(), False);
    CapturedLog log;
    capture->start();
    capture->start();
    ASSERT_TRUE(capture->usesEventTap());
    EXPECT_EQ(log.startingWith("Strg-Alt-Super-Eingabe ist von einem anderen Programm belegt").size(), 1u);
    ASSERT_EQ(run("xdotool key ctrl+alt+super+Return"), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return toggles == 1; }, 5000));
}

TEST_F(InputX11Test, whileForwardingALocalClientGetsNoKeysAndRepeatsReachTheSender) {
    LocalClient local;
    ASSERT_TRUE(local.display());
    forwardWithWindow();
    local.focus();
    ASSERT_EQ(run("xdotool keydown a"), 0);
    // The server's auto-repeat starts after 660 ms.
    EXPECT_TRUE(QTest::qWaitFor([&] { return keys().size() >= 3; }, 5000));
    ASSERT_EQ(run("xdotool keyup a"), 0);
    QTest::qWait(100);
    const auto got = keys();
    ASSERT_GE(got.size(), 3u);
    for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], (InputEvent::Key{0x00, true, 0}));
    EXPECT_EQ(got.back(), (InputEvent::Key{0x00, false, 0}));
    EXPECT_TRUE(local.presses().empty());

    // Forwarding off releases the grab: keys are the desktop's again.
    capture->setForwarding(false);
    events.clear();
    ASSERT_EQ(run("xdotool key b"), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return local.got(XK_b); }, 5000));
    EXPECT_TRUE(keys().empty());
}

TEST_F(InputX11Test, releaseHeldKeysSendsOneKeyUpPerHeldKeyThenTheFlagsReset) {
    forwardWithWindow();
    ASSERT_EQ(run("xdotool keydown a keydown b"), 0);
    waitForEvents(2);
    events.clear();
    capture->releaseHeldKeys();
    capture->setForwarding(false);
    const std::vector<InputEvent> expected = {InputEvent::Key{0x00, false, 0}, InputEvent::Key{0x0B, false, 0},
                                              InputEvent::Flags{0x37, 0}};
    EXPECT_EQ(events, expected);
    run("xdotool keyup a keyup b");
}

TEST_F(InputX11Test, forwardingResumesWithTheModifiersTheKeyboardHoldsNotThoseCaptureLastSaw) {
    // Control goes down where capture sees it and up where it does not;
    // Option the other way round.
    ASSERT_EQ(run("xdotool keydown ctrl"), 0);
    QTest::qWait(100);
    capture->stop();
    ASSERT_EQ(run("xdotool keyup ctrl keydown alt"), 0);
    capture->start();
    forwardWithWindow();
    events.clear();
    ASSERT_EQ(run("xdotool key c"), 0);
    waitForEvents(2);
    ASSERT_FALSE(keys().empty());
    EXPECT_EQ(keys()[0], (InputEvent::Key{0x08, true, SenderFlags::option | SenderFlags::leftOption}));
    run("xdotool keyup alt");
}

TEST_F(InputX11Test, anEdgePushOf61PointsSwitchesAndFortyPauseThirtyDoesNot) {
    auto push = [](int n) {
        std::string command = "xdotool";
        for (int i = 0; i < n; ++i) command += " mousemove_relative 1 0";
        return run(command);
    };
    // The sender on the right: pushing against the right edge hands over.
    ASSERT_EQ(run("xdotool mousemove 1919 400"), 0);
    ASSERT_EQ(push(40), 0);
    ASSERT_EQ(run("sleep 1.5"), 0);
    ASSERT_EQ(push(30), 0);
    QTest::qWait(300);
    EXPECT_TRUE(switches.empty());

    ASSERT_EQ(push(61), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !switches.empty(); }, 5000));
    EXPECT_TRUE(switches[0].first);
    EXPECT_EQ(switches[0].second, (Point{3, 400}));

    X11Desktop::make(sessionKind())->warpPointer(switches[0].second);
    QTest::qWait(50);
    Window root, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
    XCloseDisplay(d);
    EXPECT_EQ(x, 3);
    EXPECT_EQ(y, 400);
}

TEST_F(InputX11Test, aScreenThatChangesSizeDuringTheSessionMapsAndSwitchesAtItsNewEdges) {
    forwardWithWindow();
    // Xvfb's one output takes a smaller mode; the server announces it.
    run("xrandr --newmode quorvel1280 0 1280 0 0 0 720 0 0 0; xrandr --addmode screen quorvel1280");
    ASSERT_EQ(run("xrandr --output screen --mode quorvel1280"), 0);
    struct Restore {
        ~Restore() { run("xrandr --output screen --mode 1920x1080"); }
    } restore;
    QTest::qWait(100);
    ASSERT_EQ(run("xdotool mousemove 640 360 mousemove_relative 1 0"), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !events.empty(); }, 5000));
    EXPECT_EQ(events.back(), InputEvent(InputEvent::MouseMove{641 / 1280.0, 0.5}));

    // Forwarding, the sender on the right: the left edge takes control back.
    ASSERT_EQ(run("xdotool mousemove 0 400"), 0);
    std::string command = "xdotool";
    for (int i = 0; i < 61; ++i) command += " mousemove_relative -- -1 0";
    ASSERT_EQ(run(command), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !switches.empty(); }, 5000));
    EXPECT_FALSE(switches[0].first);
    EXPECT_EQ(switches[0].second, (Point{1276, 400})) << "landing inside the new right edge";
}

TEST_F(InputX11Test, ourInjectorsEventsAreNotCapturedBackAndNothingStaysPressed) {
    LocalClient local;
    forwardWithWindow();
    InputInjector injector(X11Desktop::make(sessionKind())->poster());
    injector.displayID = SystemInfo::primaryDisplayID();
    const std::uint64_t shift = SenderFlags::shift | SenderFlags::leftShift;
    const InputEvent posted[] = {
        InputEvent::MouseMove{0.25, 0.5},
        InputEvent::MouseButton{0, true, 0.25, 0.5, 1},
        InputEvent::MouseMove{0.3, 0.5},
        InputEvent::Key{0x00, true, shift},
        InputEvent::Flags{0x38, shift},
        InputEvent::Scroll{0, 25, false, 0, 0},
        InputEvent::MouseButton{1000, true, 0.5, 0.5, 1},
        InputEvent::Key{0xFFFF, true, 0},
        InputEvent::Scroll{1e30, std::nan(""), false, 0, 0},
        InputEvent::Scroll{0, 1e30, false, 0, 0},
        InputEvent::MouseMove{-1, -1},
    };
    for (const auto& e : posted) injector.handle(e);
    EXPECT_EQ(injector.pressed(), std::set<std::int64_t>{0});
    injector.releaseAll();
    EXPECT_TRUE(injector.pressed().empty());
    QTest::qWait(300);
    EXPECT_TRUE(events.empty()) << ::testing::PrintToString(events) << " captured back";

    // Nothing stays down on the server.
    Display* d = local.display();
    char keymap[32];
    XQueryKeymap(d, keymap);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(keymap[i], 0) << "a key is still down near key code " << i * 8;
    Window root, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
    EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask), 0u);
    EXPECT_EQ(x, 576);
    EXPECT_EQ(y, 540);

    // Positions clamp inside the display.
    injector.handle(InputEvent::MouseMove{1.0, 7.0});
    QTest::qWait(50);
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
    EXPECT_EQ(x, 1919);
    EXPECT_EQ(y, 1079);

    // xdotool's events, also XTest, are still the user's.
    ASSERT_EQ(run("xdotool key a"), 0);
    waitForEvents(2);
    EXPECT_EQ(keys().size(), 2u);
}
