// The session's screen on a display scaled to 200 % (QT_SCALE_FACTOR=2): the
// view measures logical pixels, the pointer physical ones, and the mapping
// brings them together. A process of its own: the factor holds for the whole
// application.

#include <gtest/gtest.h>

#include <cstdlib>

#include "session/SessionScreen.h"
#include "session/VideoGeometry.h"
#include "session/VideoSink.h"
#include "session/VideoViewScreen.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {
class ScaledScreenTest : public ScreenTest {
protected:
    static void SetUpTestSuite() {
        ::setenv("QT_SCALE_FACTOR", "2", 1);
        ScreenTest::SetUpTestSuite();
    }
};
}  // namespace

TEST_F(ScaledScreenTest, thePointerLandsWhereItIsOnThePictureOfTheRealView) {
    auto sink = VideoSink::make();
    auto screen = SessionScreen::streamWindow(sink);
    // 1280 × 1080 on the 1920 × 1080 screen: bars of 320 pixels left and right.
    screen->setStreamSize(1280, 1080);
    screen->present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen->window()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->boundsHeight() == 540; }, 5000)) << screen->boundsHeight();
    EXPECT_EQ(screen->pixelRatio(), 2);
    const Rect display{0, 0, 1920, 1080};
    auto map = [&](double x, double y) {
        return pictureUnitPoint({x, y}, display, screen->videoRect(), screen->boundsHeight(), screen->pixelRatio());
    };
    EXPECT_EQ(map(960, 540), (Point{0.5, 0.5}));
    EXPECT_EQ(map(640, 270), (Point{0.25, 0.25}));
    EXPECT_EQ(map(320, 0), (Point{0, 0}));
    EXPECT_EQ(map(1600, 1080), (Point{1, 1}));
    EXPECT_EQ(map(100, 540), (Point{0, 0.5})) << "on the bar";
}
