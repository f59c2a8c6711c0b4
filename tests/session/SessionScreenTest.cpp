// The session's screen as the program makes it: a video view in the
// full-screen stream window, on a real X server.

#include "session/SessionScreen.h"
#include "platform/x11/X11Desktop.h"

#include <gtest/gtest.h>

#include <QPointer>

#include "session/VideoSink.h"
#include "session/VideoView.h"
#include "session/VideoViewScreen.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {
class SessionScreenTest : public ScreenTest {};
}  // namespace

TEST_F(SessionScreenTest, aViewInTheStreamWindowThatGoesWithTheScreen) {
    auto sink = VideoSink::make();
    auto screen = SessionScreen::streamWindow(sink, X11Desktop::make(sessionKind()));
    QPointer<QWindow> window = screen->window();
    ASSERT_TRUE(window);
    auto* view = dynamic_cast<VideoView*>(window.data());
    ASSERT_TRUE(view) << "the view is the window";
    EXPECT_FALSE(window->isVisible());

    screen->setStatus("Verbinde mit Annas MacBook …");
    screen->setStreamSize(1280, 1080);
    screen->present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    EXPECT_TRUE(window->windowStates() & Qt::WindowFullScreen);
    EXPECT_EQ(view->statusText(), "Verbinde mit Annas MacBook …");
    // Narrower than the screen: black bars left and right.
    EXPECT_EQ(screen->boundsHeight(), 1080);
    EXPECT_EQ(screen->videoRect(), (Rect{320, 0, 1280, 1080}));

    screen->setStatus(std::nullopt);
    EXPECT_FALSE(view->statusText());
    screen->dismiss();
    EXPECT_FALSE(window->isVisible());
    screen->present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    screen.reset();
    EXPECT_FALSE(window) << "window and view go with the screen";
}
