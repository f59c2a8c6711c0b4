// The software drawing on a real X server: a picture converted on several
// threads exactly as on one, a cursor move or a new status text that
// converts nothing and puts only their old and new places on the screen
// (and leaves exactly what a whole drawing shows), and the conversion done
// on another thread than the one that opens and closes the window's image.

#include "session/SoftwareDrawing.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <chrono>
#include <thread>

#include "session/DrawingLoop.h"
#include "session/VideoViewPictures.h"
#include "session/VideoViewScreen.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

constexpr int screenWidth = 1920, screenHeight = 1080;

QImage square(QColor colour, int size) {
    QImage image(size, size, QImage::Format_RGBA8888_Premultiplied);
    image.fill(colour);
    return image;
}

class SoftwareDrawingTest : public ScreenTest {
  protected:
    void SetUp() override {
        ScreenTest::SetUp();
        window.setSurfaceType(QSurface::RasterSurface);
        window.setFlags(Qt::Window | Qt::FramelessWindowHint);
        window.setGeometry(0, 0, screenWidth, screenHeight);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        overlay.size = window.size();
        overlay.pixelRatio = window.devicePixelRatio();
    }

    // One drawing as the loop makes it, and the screen once it shows it.
    QImage drawn(SoftwareDrawing& drawing) {
        compose();
        drawing.begin(overlay);
        drawing.prepare(overlay);
        EXPECT_EQ(drawing.draw(overlay), std::nullopt);
        QTest::qWait(20);
        return screenshot();
    }
    void cursorAt(double x, double y, const QImage& image) {
        cursor = QRectF(x, y, image.width(), image.height());
        cursorImage = image;
    }
    // The overlay's layers as the view makes them: the cursor, then the status text.
    void compose() {
        overlay.layers.clear();
        if (cursor) overlay.layers.push_back({*cursor, cursorImage});
        if (status) overlay.layers.push_back({*status, statusImage});
    }

    QWindow window;
    Overlay overlay;
    std::optional<QRectF> cursor, status;
    QImage cursorImage, statusImage;
};

}  // namespace

TEST_F(SoftwareDrawingTest, convertsOnSeveralThreadsExactlyAsOnOne) {
    struct Case {
        const char* label;
        int width, height;
        AVPixelFormat format;
        Colour colour;
    };
    using M = VideoFrame::Matrix;
    const Case cases[] = {
        {"4:3 scaled up", 1280, 960, AV_PIX_FMT_YUV420P, {M::bt709, false}},
        {"2160p scaled down, full range", 3840, 2160, AV_PIX_FMT_YUV420P, {M::bt601, true}},
        {"pixel for pixel", 1920, 1080, AV_PIX_FMT_YUV420P, {M::bt709, false}},
        {"10-bit BT.2020", 1920, 1080, AV_PIX_FMT_YUV420P10LE, {M::bt2020, false}},
        {"NV12, odd height", 1280, 721, AV_PIX_FMT_NV12, {M::bt709, true}},
        {"P010", 2560, 1440, AV_PIX_FMT_P010LE, {M::bt709, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AvFrame still = stillPicture(c.width, c.height, c.format, c.colour);
        ASSERT_TRUE(still);
        QImage shots[2];
        for (int threads : {1, 4}) {
            SoftwareDrawing drawing(&window, threads);
            ASSERT_TRUE(drawing.take(videoFrameOf(still)));
            shots[threads == 1 ? 0 : 1] = drawn(drawing);
            EXPECT_EQ(drawing.conversions(), 1u);
        }
        EXPECT_GT(brightestOutside(shots[0], shots[0].rect(), QRect()), 200)
            << "a picture, not black";
        EXPECT_TRUE(shots[0] == shots[1]);
    }
}

TEST_F(SoftwareDrawingTest,
       aCursorMoveOrStatusTextConvertsNothingAndRedrawsOnlyTheirOldAndNewPlaces) {
    SoftwareDrawing drawing(&window);
    AvFrame still = stillPicture(1280, 960, AV_PIX_FMT_YUV420P, {});
    ASSERT_TRUE(drawing.take(videoFrameOf(still)));
    const QImage magenta = square(QColor(255, 0, 255), 16), cyan = square(QColor(0, 255, 255), 24);
    cursorAt(400.5, 300.25, magenta);
    drawn(drawing);
    EXPECT_EQ(drawing.conversions(), 1u);
    EXPECT_EQ(drawing.lastDrawn(), QRegion(window.geometry()));

    // Each place a pixel wider on every side, for the filtered edges.
    const auto place = [](const QRectF& r) { return r.toAlignedRect().adjusted(-1, -1, 1, 1); };
    struct Step {
        const char* label;
        std::function<void()> change;
    };
    std::optional<QRectF> before;
    QImage statusImage(200, 30, QImage::Format_RGBA8888_Premultiplied);
    statusImage.fill(QColor(153, 153, 153, 153));
    const Step steps[] = {
        {"a move far away", [&] { cursorAt(1500, 900, magenta); }},
        {"a move onto its own old place", [&] { cursorAt(1506.5, 905, magenta); }},
        {"a move half off the screen", [&] { cursorAt(1912, -6, magenta); }},
        {"another picture at the same place", [&] { cursorAt(1912, -6, cyan); }},
        {"onto the picture's edge at the bar", [&] { cursorAt(232, 500, cyan); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        before = cursor;
        step.change();
        drawn(drawing);
        EXPECT_EQ(drawing.conversions(), 1u);
        const QRegion expected =
            (QRegion(place(*before)) + place(*cursor)) & window.geometry();
        EXPECT_EQ(drawing.lastDrawn(), expected);
        EXPECT_LE(drawing.lastDrawn().rectCount(), 3);
    }

    // The status text comes, with the cursor hidden in the same drawing, and goes.
    before = cursor;
    cursor.reset();
    status = QRectF(860, 525, 200, 30);
    this->statusImage = statusImage;
    drawn(drawing);
    EXPECT_EQ(drawing.lastDrawn(),
              (QRegion(place(*before)) + place(*status)) & window.geometry());
    status.reset();
    const QImage partly = drawn(drawing);
    EXPECT_EQ(drawing.lastDrawn(), QRegion(place(QRectF(860, 525, 200, 30))));
    // Nothing changed: nothing drawn.
    drawn(drawing);
    EXPECT_TRUE(drawing.lastDrawn().isEmpty());
    EXPECT_EQ(drawing.conversions(), 1u);

    cursorAt(700, 400, magenta);
    const QImage afterMoves = drawn(drawing);
    // A window that wants all of its pixels again gets them without a conversion.
    ++overlay.exposure;
    EXPECT_TRUE(drawn(drawing) == afterMoves);
    EXPECT_EQ(drawing.lastDrawn(), QRegion(window.geometry()));
    EXPECT_EQ(drawing.conversions(), 1u);
    // What a drawing of the picture anew shows, to the pixel.
    ASSERT_TRUE(drawing.take(videoFrameOf(still)));
    EXPECT_TRUE(drawn(drawing) == afterMoves);
    EXPECT_EQ(drawing.conversions(), 2u);
    cursor.reset();
    EXPECT_TRUE(drawn(drawing) == partly) << "no trace of any cursor or the status text";
}

// As the loop splits it: the window's image opened and closed on the main
// thread, the conversion on another in between.
TEST_F(SoftwareDrawingTest, convertsOnAnotherThreadBetweenTheMainThreadsTurns) {
    SoftwareDrawing drawing(&window);
    AvFrame still = stillPicture(3840, 2160, AV_PIX_FMT_YUV420P, {});
    std::thread([&] { ASSERT_TRUE(drawing.take(videoFrameOf(still))); }).join();
    drawing.begin(overlay);
    EXPECT_EQ(drawing.conversions(), 0u);
    std::thread([&] { drawing.prepare(overlay); }).join();
    EXPECT_EQ(drawing.conversions(), 1u);
    EXPECT_EQ(drawing.draw(overlay), std::nullopt);
    EXPECT_EQ(drawing.conversions(), 1u);
    QTest::qWait(20);
    EXPECT_GT(psnr(screenshot(), window.geometry(), ffmpegRgb(still, screenWidth, screenHeight)),
              35);
}

TEST_F(SoftwareDrawingTest, inTheDrawingLoopEveryPictureIsConvertedOnceOffTheMainThread) {
    auto frames = std::make_shared<FrameSlot>();
    auto owned = std::make_unique<SoftwareDrawing>(&window);
    SoftwareDrawing* drawing = owned.get();
    DrawingLoop loop(std::move(owned), frames, DrawingLoop::Where::ownThreadThenMain);
    loop.show(overlay);
    ASSERT_TRUE(QTest::qWaitFor([&] { return loop.drawings() == 1; }, 5000));
    EXPECT_EQ(brightestOutside(screenshot(), window.geometry(), QRect()), 0);

    AvFrame still = stillPicture(3840, 2160, AV_PIX_FMT_YUV420P, {});
    for (int i = 1; i <= 3; ++i) {
        frames->put(videoFrameOf(still));
        ASSERT_TRUE(QTest::qWaitFor([&] { return loop.pictures() == std::uint64_t(i); }, 5000));
        EXPECT_EQ(drawing->conversions(), std::uint64_t(i));
    }
    // A cursor that comes and goes converts nothing.
    Overlay withCursor = overlay;
    withCursor.layers.push_back({QRectF(100, 100, 16, 16), square(QColor(255, 0, 255), 16)});
    for (const Overlay& o : {withCursor, overlay}) {
        const auto before = loop.drawings();
        loop.show(o);
        ASSERT_TRUE(QTest::qWaitFor([&] { return loop.drawings() > before; }, 5000));
    }
    EXPECT_EQ(drawing->conversions(), 3u);
    QTest::qWait(20);
    EXPECT_GT(psnr(screenshot(), window.geometry(), ffmpegRgb(still, screenWidth, screenHeight)),
              35);
}
