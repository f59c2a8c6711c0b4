// The in-window mode on the toolkit's own events (offscreen, no X server):
// what the stream window receives becomes input for capture, and events of
// other windows are not seen.

#include "session/WindowInputSource.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QWheelEvent>

#include <filesystem>
#include <vector>

#include "session/InputCapture.h"
#include "session/InputEventPrinting.h"
#include "session/KeyMap.h"
#include "settings/AppSettings.h"
#include "settings/Defaults.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

constexpr quint32 lockBit = 0x2;  // Caps Lock in the X state

class WindowInputTest : public VirtualClockTest {
protected:
    static void SetUpTestSuite() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static TempDir runtime;
        std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        static int argc = 1;
        static char arg0[] = "windowinput_test";
        static char* argv[] = {arg0, nullptr};
        if (!qApp) new QApplication(argc, argv);
    }
    void SetUp() override {
        VirtualClockTest::SetUp();
        window.setGeometry(0, 0, 400, 300);
        window.show();
        InputCapture::Platform p;
        p.makeSource = [](bool) { return std::make_unique<WindowInputSource>(); };
        p.sessionWideAllowed = [] { return false; };
        p.settings = std::make_shared<AppSettings>(std::make_shared<Defaults>(dir / "defaults.json"));
        capture = InputCapture::make(std::move(p));
        capture->onEvent = [this](const InputEvent& e) { events.push_back(e); };
        capture->onToggle = [this] { ++toggles; };
        capture->setWindow(&window);
        capture->start();
    }
    void TearDown() override {
        capture->stop();
        VirtualClockTest::TearDown();
    }
    // A key event as the toolkit delivers it on X11 and Wayland: the XKB
    // key code, which is the evdev code plus 8, and the modifiers as they
    // were before the event (the toolkit adds a modifier key's own change
    // itself); `native` holds the X state's lock bit.
    bool key(QObject* to, std::uint32_t evdev, bool down, Qt::KeyboardModifiers before = Qt::NoModifier,
             int qtKey = 0, quint32 native = 0) {
        QKeyEvent e(down ? QEvent::KeyPress : QEvent::KeyRelease, qtKey, before, evdev + 8, 0, native);
        return QApplication::sendEvent(to, &e);
    }
    // Where the toolkit delivers input first.
    QWindow* native() { return &window; }

    TempDir dir;
    QWindow window;
    std::shared_ptr<InputCapture> capture;
    std::vector<InputEvent> events;
    int toggles = 0;
};

}  // namespace

TEST_F(WindowInputTest, theWindowsOwnEventsBecomeInputAndOnlyThose) {
    EXPECT_FALSE(capture->usesEventTap());
    // The hot key, by key codes, while the window gets the keys.
    ASSERT_TRUE(native());
    const auto ctrl = Qt::ControlModifier, alt = Qt::AltModifier, meta = Qt::MetaModifier;
    key(native(), 29, true, {}, Qt::Key_Control);
    key(native(), 56, true, ctrl, Qt::Key_Alt);
    key(native(), 125, true, ctrl | alt, Qt::Key_Super_L);
    key(native(), 28, true, ctrl | alt | meta, Qt::Key_Return);
    key(native(), 28, false, ctrl | alt | meta, Qt::Key_Return);
    key(native(), 125, false, ctrl | alt | meta, Qt::Key_Super_L);
    key(native(), 56, false, ctrl | alt, Qt::Key_Alt);
    key(native(), 29, false, ctrl, Qt::Key_Control);
    advance(0);
    EXPECT_EQ(toggles, 1);
    EXPECT_TRUE(events.empty());

    key(native(), 58, true, {}, Qt::Key_CapsLock);
    key(native(), 58, false, {}, Qt::Key_CapsLock, lockBit);

    capture->setForwarding(true);
    EXPECT_TRUE(key(native(), 30, true, {}, Qt::Key_A, lockBit));
    QWindow other;
    other.show();
    key(&other, 31, true);  // another window's key is not ours
    const QRect screen = window.screen()->geometry();
    const QPointF middle(screen.width() / 2.0, screen.height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), middle, Qt::RightButton, Qt::RightButton,
                      Qt::NoModifier);
    QApplication::sendEvent(native(), &press);
    QWheelEvent wheel(QPointF(1, 1), middle, QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(native(), &wheel);
    QWheelEvent pixels(QPointF(1, 1), middle, QPoint(3, 4), QPoint(24, 32), Qt::NoButton, Qt::NoModifier,
                       Qt::ScrollUpdate, false);
    QApplication::sendEvent(native(), &pixels);

    const std::vector<InputEvent> expected = {
        InputEvent::Key{0x00, true, SenderFlags::capsLock},
        InputEvent::MouseButton{1, true, 0.5, 0.5, 1},
        InputEvent::Scroll{0, -wheelStepPoints, false, 0, 0},
        InputEvent::Scroll{3, 4, true, ScrollPhase::changed, 0},
    };
    EXPECT_EQ(events, expected);
}

TEST_F(WindowInputTest, modifiersComeFromEachKeyEventAndLosingTheKeyboardReleasesWhatIsHeld) {
    capture->setForwarding(true);
    const std::uint64_t option = SenderFlags::option | SenderFlags::leftOption;
    key(native(), 56, true, {}, Qt::Key_Alt);
    key(native(), 30, true, Qt::AltModifier, Qt::Key_A);
    // Alt-Tab: the window loses the keyboard, Alt and A go up elsewhere.
    QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(native(), &out);
    key(native(), 30, true, {}, Qt::Key_A);
    key(native(), 30, false, {}, Qt::Key_A);
    // Shift went down and Caps Lock on before the window had the keyboard.
    key(native(), 48, true, Qt::ShiftModifier, Qt::Key_B);
    key(native(), 46, true, {}, Qt::Key_C, lockBit);
    const std::vector<InputEvent> expected = {
        InputEvent::Flags{0x3A, option},
        InputEvent::Key{0x00, true, option},
        InputEvent::Key{0x00, false, 0},
        InputEvent::Flags{0x3A, 0},
        InputEvent::Flags{0x37, 0},
        InputEvent::Key{0x00, true, 0},
        InputEvent::Key{0x00, false, 0},
        InputEvent::Key{0x0B, true, SenderFlags::shift | SenderFlags::leftShift},
        InputEvent::Key{0x08, true, SenderFlags::capsLock},
    };
    EXPECT_EQ(events, expected);
}
