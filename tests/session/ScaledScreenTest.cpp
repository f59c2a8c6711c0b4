// The session's screen on a display scaled to 200 % (QT_SCALE_FACTOR=2): the
// view measures logical pixels, the pointer physical ones, and the mapping
// brings them together; the software drawing redraws a moved cursor's
// places in physical pixels. A process of its own: the factor holds for the
// whole application.

#include <gtest/gtest.h>

#include <cstdlib>

#include "session/SessionScreen.h"
#include "platform/x11/X11Desktop.h"
#include "session/SoftwareDrawing.h"
#include "session/VideoGeometry.h"
#include "session/VideoSink.h"
#include "session/VideoViewPictures.h"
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
    auto screen = SessionScreen::streamWindow(sink, X11Desktop::make(sessionKind()));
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

TEST_F(ScaledScreenTest, cursorMovesInTheSoftwareDrawingLeaveExactlyWhatADrawingAnewShows) {
    QWindow window;
    window.setSurfaceType(QSurface::RasterSurface);
    window.setFlags(Qt::Window | Qt::FramelessWindowHint);
    window.setGeometry(0, 0, 960, 540);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_EQ(window.devicePixelRatio(), 2);
    SoftwareDrawing drawing(&window);
    Overlay overlay;
    overlay.size = window.size();
    overlay.pixelRatio = window.devicePixelRatio();
    QImage cursor(24, 24, QImage::Format_RGBA8888_Premultiplied);
    cursor.fill(QColor(255, 0, 255, 180));
    overlay.layers.push_back({QRectF(), cursor});
    const auto drawn = [&] {
        drawing.begin(overlay);
        drawing.prepare(overlay);
        EXPECT_EQ(drawing.draw(overlay), std::nullopt);
        QTest::qWait(20);
        return screenshot();
    };
    AvFrame still = stillPicture(1280, 720, AV_PIX_FMT_YUV420P, {});
    ASSERT_TRUE(drawing.take(videoFrameOf(still)));
    // Logical places a fraction of a pixel off the physical grid.
    for (const QPointF& at : {QPointF(100.25, 80.5), QPointF(110.75, 85.25), QPointF(500.5, 300.5),
                              QPointF(950.3, 530.7)}) {
        overlay.layers[0].rect = QRectF(at, QSizeF(12, 12));
        drawn();
    }
    EXPECT_EQ(drawing.conversions(), 1u);
    const QImage afterMoves = screenshot();
    ASSERT_TRUE(drawing.take(videoFrameOf(still)));
    EXPECT_TRUE(drawn() == afterMoves);
    EXPECT_EQ(drawing.conversions(), 2u);
}
