// The full-screen window: which screen it takes, and what presenting and
// dismissing do on a real X server.

#include "session/StreamWindow.h"

#include <gtest/gtest.h>

#include "session/VideoView.h"
#include "session/VideoViewScreen.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

DisplayOutput output(std::string connector, int x, int y, int width, int height) {
    DisplayOutput d;
    d.connector = std::move(connector);
    d.x = x, d.y = y, d.width = width, d.height = height;
    return d;
}

class StreamWindowTest : public ScreenTest {};

}  // namespace

TEST(StreamWindowScreenTest, takesTheScreenOfTheSameOutputElseTheSameArea) {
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
    const Case cases[] = {
        {"by name", output("eDP-1", 2560, 0, 1920, 1200), 1},
        {"the name wins over an area that another screen has", output("DP-2", 2560, 0, 1920, 1200), 2},
        {"by area when the toolkit names it otherwise", output("eDP1", 4480, 0, 1920, 1200), 2},
        {"a size alone is not enough", output("LVDS-1", 0, 0, 1920, 1200), std::nullopt},
        {"an unnamed output does not match an unnamed screen", output("", 10, 10, 5, 5), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(StreamWindow::screenShowing(c.display, screens), c.expected) << c.label;

    std::vector<ScreenFacts> unnamed = {{"", 10, 10, 5, 5}};
    EXPECT_EQ(StreamWindow::screenShowing(output("", 0, 0, 1, 1), unnamed), std::nullopt);
}

TEST_F(StreamWindowTest, presentFillsThePrimaryScreenAndTakesTheKeyboardDismissHides) {
    auto frames = std::make_shared<FrameSlot>();
    auto* view = new VideoView(frames);
    StreamWindow window(view);
    EXPECT_EQ(window.view(), view);
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(window.isVisible());
    QScreen* screen = QGuiApplication::primaryScreen();
    EXPECT_EQ(window.screen(), screen);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first" : "again");
        window.present();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        EXPECT_TRUE(window.isFullScreen());
        EXPECT_EQ(window.geometry(), screen->geometry());
        EXPECT_EQ(view->geometry(), QRect(QPoint(0, 0), screen->geometry().size()));
        EXPECT_TRUE(QTest::qWaitFor([&] { return view->hasFocus(); }, 2000));
        EXPECT_TRUE(view->hasMouseTracking());
        // The local pointer vanishes over the picture.
        EXPECT_EQ(view->cursor().shape(), Qt::BlankCursor);

        window.dismiss();
        EXPECT_FALSE(window.isVisible());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window.windowHandle()->isExposed(); }, 2000));
    }
}

TEST_F(StreamWindowTest, ownsItsViewYetLetsItGoFirst) {
    auto frames = std::make_shared<FrameSlot>();
    QPointer<VideoView> view = new VideoView(frames);
    {
        StreamWindow window(view);
        window.present();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    EXPECT_TRUE(view.isNull()) << "the window takes its view with it";

    view = new VideoView(frames);
    StreamWindow window(view);
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    delete view.data();
    EXPECT_EQ(window.view(), nullptr);
    window.present();
    window.dismiss();
}
