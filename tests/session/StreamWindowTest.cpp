// The full-screen window: which screen it takes, and what presenting and
// dismissing do on a real X server.

#include "session/StreamWindow.h"
#include "platform/x11/X11Desktop.h"

#include <gtest/gtest.h>

#include "session/VideoView.h"
#include "session/VideoViewScreen.h"

// Last: Xlib's macros clash with Qt's names.
#include <X11/Xlib.h>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Sets just the connector and the area; whatever else a DisplayOutput holds keeps its default.
DisplayOutput output(std::string connector, int x, int y, int width, int height) {
    DisplayOutput d;
    d.connector = std::move(connector);
    d.x = x, d.y = y, d.width = width, d.height = height;
    return d;
}

class StreamWindowTest : public ScreenTest {};

}  // namespace

TEST(StreamWindowScreenTest, takesTheScreenOfTheSameOutputElseTheSameArea) {
    // Side by side from left to right, so 2560 + 1920 = 4480 is where the third begins. The last
    // two share the size 1920x1200 and differ only in name and position.
    const std::vector<ScreenFacts> screens = {
        {"HDMI-1", 0, 0, 2560, 1440},
        {"eDP-1", 2560, 0, 1920, 1200},
        {"DP-2", 4480, 0, 1920, 1200},
    };
    struct Case {
        const char* label;
        DisplayOutput display;
        std::optional<std::size_t> expected;
    };
    // The expected value is an index into screens. "DP-2" is given with the area of eDP-1 and must
    // still yield 2, because a name that matches counts before any area.
    const Case cases[] = {
        {"by name", output("eDP-1", 2560, 0, 1920, 1200), 1},
        {"the name wins over an area that another screen has", output("DP-2", 2560, 0, 1920, 1200), 2},
        {"by area when the toolkit names it otherwise", output("eDP1", 4480, 0, 1920, 1200), 2},
        {"a size alone is not enough", output("LVDS-1", 0, 0, 1920, 1200), std::nullopt},
        {"an unnamed output does not match an unnamed screen", output("", 10, 10, 5, 5), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(StreamWindow::screenShowing(c.display, screens), c.expected) << c.label;

    // The areas differ here, so the two empty names are all that could match, and they must not
    // count as equal.
    std::vector<ScreenFacts> unnamed = {{"", 10, 10, 5, 5}};
    EXPECT_EQ(StreamWindow::screenShowing(output("", 0, 0, 1, 1), unnamed), std::nullopt);
}

TEST_F(StreamWindowTest, presentFillsThePrimaryScreenAndTakesTheKeyboardDismissHides) {
    auto frames = std::make_shared<FrameSlot>();
    // No delete follows: the StreamWindow built on this view destroys it.
    auto* view = new VideoView(frames);
    StreamWindow window(view, X11Desktop::make(sessionKind()));
    EXPECT_EQ(window.view(), view);
    EXPECT_TRUE(view->flags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(view->isVisible());
    QScreen* screen = QGuiApplication::primaryScreen();
    EXPECT_EQ(view->screen(), screen);

    // The second round shows that a dismissed window can be presented again with the same result.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first" : "again");
        window.present();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view));
        EXPECT_TRUE(view->windowStates() & Qt::WindowFullScreen);
        EXPECT_EQ(view->geometry(), screen->geometry());
        EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == view; }, 2000));
        // The local pointer vanishes over the picture.
        EXPECT_EQ(view->cursor().shape(), Qt::BlankCursor);

        window.dismiss();
        EXPECT_FALSE(view->isVisible());
        // Visibility is Qt's own state and is checked at once; exposure follows the window system,
        // so it is polled.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !view->isExposed(); }, 2000));
    }
}

TEST_F(StreamWindowTest, ownsItsViewYetLetsItGoFirst) {
    auto frames = std::make_shared<FrameSlot>();
    // A QPointer turns null when its object is destroyed, so it can still be checked after the
    // window's scope has ended.
    QPointer<VideoView> view = new VideoView(frames);
    {
        StreamWindow window(view, X11Desktop::make(sessionKind()));
        window.present();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    }
    EXPECT_TRUE(view.isNull()) << "the window takes its view with it";

    // Now the other order: the view dies while its window lives on. The window must then report no
    // view, get through present and dismiss without one, and not delete it a second time at the
    // end of the test.
    view = new VideoView(frames);
    StreamWindow window(view, X11Desktop::make(sessionKind()));
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    delete view.data();
    EXPECT_EQ(window.view(), nullptr);
    window.present();
    window.dismiss();
}

// Another program's window has the keyboard, taken after anything this
// process saw: presenting must win all the same.
TEST_F(StreamWindowTest, presentTakesTheKeyboardFromAnotherProgram) {
    auto* view = new VideoView(std::make_shared<FrameSlot>());
    StreamWindow window(view, X11Desktop::make(sessionKind()));
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view));
    window.dismiss();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isExposed(); }, 2000));

    // A connection of its own makes this a separate client to the X server, as another program
    // would be.
    std::unique_ptr<Display, int (*)(Display*)> other(XOpenDisplay(nullptr), XCloseDisplay);
    ASSERT_TRUE(other);
    const Window editor = XCreateSimpleWindow(other.get(), DefaultRootWindow(other.get()), 0, 0, 300, 200, 0, 0, 0);
    // The window is mapped before it is given the focus, since XSetInputFocus fails with BadMatch
    // on a window that is not viewable. XSync sends the requests and waits until the server has
    // handled them.
    XMapWindow(other.get(), editor);
    XSync(other.get(), False);
    XSetInputFocus(other.get(), editor, RevertToParent, CurrentTime);
    XSync(other.get(), False);
    QTest::qWait(600);  // the toolkit has noticed it lost the focus

    window.present();
    // Asks the X server who has the focus, over the other client's connection, so the answer does
    // not depend on what Qt believes. Qt's own view is checked separately afterwards.
    auto focusIsOurs = [&] {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(other.get(), &focus, &revert);
        return focus == Window(view->winId());
    };
    EXPECT_TRUE(QTest::qWaitFor(focusIsOurs, 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == view; }, 3000));
    XDestroyWindow(other.get(), editor);
}
