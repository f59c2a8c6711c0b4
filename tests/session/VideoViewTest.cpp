// The video view on a real X server, drawing with OpenGL and in software:
// screenshots of what it draws compared with FFmpeg's own rendering of the
// same pictures, the cursor found where its arithmetic puts it, the status
// text, and frames from another thread.

#include "session/VideoView.h"
#include "platform/x11/X11Desktop.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QPainter>

#include <atomic>
#include <functional>
#include <thread>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "session/GlDrawing.h"
#include "session/StreamWindow.h"
#include "session/VideoViewPictures.h"
#include "session/VideoViewScreen.h"
#include "support/CapturedLog.h"

using namespace quorvel;
using namespace quorvel::testing;

// Readable rectangles in failure messages.
void PrintTo(const QRect& r, std::ostream* os) {
    *os << r.width() << "x" << r.height() << " at (" << r.x() << ", " << r.y() << ")";
}

namespace {

constexpr int screenWidth = 1920, screenHeight = 1080;
constexpr double minimumPsnr = 35;  // dB

// The view's rectangles have their origin at the bottom left, the
// screenshot's pixels at the top left.
QRect onScreen(const Rect& r) {
    return QRect(int(std::lround(r.x)), int(std::lround(screenHeight - r.maxY())), int(std::lround(r.width)),
                 int(std::lround(r.height)));
}

Bytes pngOf(const QImage& image) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(data.begin(), data.end());
}

// A cursor picture whose left half is opaque `colour` and whose right half
// is fully transparent, so that the screenshot also shows the blending.
Bytes halfCursor(QColor colour, int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter(&image).fillRect(0, 0, size / 2, size, colour);
    return pngOf(image);
}

// The bounding box of the pixels close to `colour`; empty when there is none.
QRect findColour(const QImage& shot, QColor colour, int tolerance = 8) {
    QRect box;
    for (int y = 0; y < shot.height(); ++y) {
        const std::uint8_t* row = shot.constScanLine(y);
        for (int x = 0; x < shot.width(); ++x) {
            const std::uint8_t* p = row + x * 3;
            if (std::abs(p[0] - colour.red()) <= tolerance && std::abs(p[1] - colour.green()) <= tolerance &&
                std::abs(p[2] - colour.blue()) <= tolerance)
                box = box.united(QRect(x, y, 1, 1));
        }
    }
    return box;
}

// Edges may be a pixel off where a scaled picture blends into its surroundings.
void expectWithinPixel(const QRect& actual, const QRect& expected) {
    EXPECT_LE(std::abs(actual.left() - expected.left()), 1) << ::testing::PrintToString(actual);
    EXPECT_LE(std::abs(actual.top() - expected.top()), 1) << ::testing::PrintToString(actual);
    EXPECT_LE(std::abs(actual.right() - expected.right()), 1) << ::testing::PrintToString(actual);
    EXPECT_LE(std::abs(actual.bottom() - expected.bottom()), 1) << ::testing::PrintToString(actual);
}

// The drawing asked for through the environment, as a user would force it.
class Drawing {
public:
    explicit Drawing(const char* way) { ::setenv("QUORVEL_DRAWING", way, 1); }
    ~Drawing() { ::unsetenv("QUORVEL_DRAWING"); }
};

class VideoViewTest : public ScreenTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        {
            Drawing way(GetParam());
            view = new VideoView(frames);
        }
        ASSERT_EQ(view->drawingWay(), std::string(GetParam()) == "opengl" ? DrawingChoice::Way::openGL
                                                                          : DrawingChoice::Way::software);
        window = std::make_unique<StreamWindow>(view, X11Desktop::make(sessionKind()));
        window->present();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->drawings() > 0; }, 5000));
        ASSERT_EQ(view->size(), QSize(screenWidth, screenHeight));
    }

    // Puts `frame` into the slot as the decoder does and waits until the
    // view has drawn it.
    void show(VideoFrame frame) {
        const auto shown = view->picturesShown();
        frames->put(std::move(frame));
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->picturesShown() > shown; }, 5000));
    }

    // The screen once the view has put its latest drawing on it.
    QImage settledScreenshot() {
        const auto before = view->drawings();
        view->requestUpdate();
        EXPECT_TRUE(QTest::qWaitFor([&] { return view->drawings() > before; }, 5000));
        QTest::qWait(50);
        return screenshot();
    }

    std::shared_ptr<FrameSlot> frames = std::make_shared<FrameSlot>();
    VideoView* view = nullptr;
    std::unique_ptr<StreamWindow> window;
};

}  // namespace

TEST_P(VideoViewTest, showsStillStreamsAsFFmpegDecodesThemLetterboxedOnBlack) {
    struct Case {
        const char* label;
        int width, height;
        AVPixelFormat format;
        QRect picture;  // where it must land on the 1920 × 1080 screen
    };
    const Case cases[] = {
        {"4:3, bars left and right", 1280, 960, AV_PIX_FMT_YUV420P, {240, 0, 1440, 1080}},
        {"21:9, bars above and below", 1280, 540, AV_PIX_FMT_YUV420P, {0, 135, 1920, 810}},
        {"10-bit 16:9, filling the screen", 1280, 720, AV_PIX_FMT_YUV420P10LE, {0, 0, 1920, 1080}},
        // Shown pixel for pixel: each texel read from its own window pixel.
        {"4:3 pixel for pixel, bars left and right", 1440, 1080, AV_PIX_FMT_YUV420P, {240, 0, 1440, 1080}},
        {"pixel for pixel, bars above and below", 1920, 810, AV_PIX_FMT_YUV420P, {0, 135, 1920, 810}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AvFrame decoded = throughH264(stillPicture(c.width, c.height, c.format, {}), 3);
        ASSERT_TRUE(decoded) << "libx264 or the H.264 decoder is missing";
        ASSERT_EQ(decoded->format, c.format);

        view->setStreamSize(c.width, c.height);
        EXPECT_EQ(onScreen(view->videoRect()), c.picture);
        show(videoFrameOf(decoded));
        const QImage shot = settledScreenshot();

        const QImage reference = ffmpegRgb(decoded, c.picture.width(), c.picture.height());
        EXPECT_GT(psnr(shot, c.picture, reference), minimumPsnr);
        EXPECT_LE(brightestOutside(shot, shot.rect(), c.picture), 1);
    }
}

TEST_P(VideoViewTest, barsOnHalfPixelsLeaveNothingOfAnEarlierPicture) {
    struct Case {
        const char* label;
        int width, height;
        QRect picture;  // the whole pixels it covers, halves rounded up
    };
    const Case cases[] = {
        {"320.5 pixels left and right", 1279, 1080, {321, 0, 1279, 1080}},
        {"134.5 pixels above and below", 1920, 811, {0, 134, 1920, 811}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        view->setStreamSize(screenWidth, screenHeight);
        show(videoFrameOf(flatPicture(screenWidth, screenHeight, 235)));
        ASSERT_GT(brightestOutside(settledScreenshot(), QRect(0, 0, screenWidth, screenHeight), QRect()), 250);

        view->setStreamSize(c.width, c.height);
        show(videoFrameOf(flatPicture(c.width, c.height, 126)));
        const QImage shot = settledScreenshot();
        // Grey 128 inside, black outside: nothing of the white picture.
        EXPECT_EQ(brightestOutside(shot, shot.rect(), c.picture), 0);
        EXPECT_EQ(findColour(shot, QColor(128, 128, 128), 2), c.picture);
    }
}

// PSNR alone misses a wrong matrix (BT.2020 for BT.709 still gives 35.6 dB)
// or chroma half a pixel off: the bars' colours and the place of a sharp
// chroma step are checked on their own.
TEST_P(VideoViewTest, convertsEveryPixelFormatMatrixAndRangeAsFFmpegDoes) {
    constexpr double barTolerance = 2;      // codes, each channel's mean
    constexpr double stepTolerance = 0.25;  // luma pixels of the picture
    struct Geometry {
        const char* label;
        int width, height;
        QRect picture;  // on the 1920 × 1080 screen
    };
    const Geometry pixelForPixel{"pixel for pixel", 1440, 1080, {240, 0, 1440, 1080}};
    const Geometry scaled{"scaled by 1.125", 1280, 960, {240, 0, 1440, 1080}};
    struct Case {
        Geometry geometry;
        AVPixelFormat format;
        Colour colour;
    };
    using M = VideoFrame::Matrix;
    std::vector<Case> cases;
    for (const Geometry& g : {pixelForPixel, scaled})
        for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE})
            for (M matrix : {M::bt601, M::bt709, M::bt2020})
                for (bool fullRange : {false, true}) cases.push_back({g, format, {matrix, fullRange}});

    // Where libswscale leaves the chroma of a picture it only converts, in
    // luma pixels right and down: its unscaled path for 8-bit planar 4:2:0
    // repeats each sample over two columns, its general path puts chroma
    // rows on whole luma rows. Its exact conversion costs the software
    // drawing several times its time; scaled pictures it places exactly.
    auto shiftOf = [&](const Case& c) {
        if (std::string(GetParam()) != "software" || c.geometry.width != c.geometry.picture.width()) return QPointF();
        return c.format == AV_PIX_FMT_YUV420P ? QPointF(0.5, 0) : QPointF(0, 0.5);
    };

    for (const auto& c : cases) {
        const Geometry& g = c.geometry;
        SCOPED_TRACE(std::string(g.label) + ", " + av_get_pix_fmt_name(c.format) + ", matrix " +
                     std::to_string(int(c.colour.matrix)) + (c.colour.fullRange ? ", full" : ", limited"));
        AvFrame still = stillPicture(g.width, g.height, c.format, c.colour);
        ASSERT_TRUE(still);
        const ChromaEdges edges = paintChromaEdges(still);
        view->setStreamSize(g.width, g.height);
        show(videoFrameOf(still));
        const QImage shot = settledScreenshot();
        const QImage reference = ffmpegRgb(still, g.picture.width(), g.picture.height());
        EXPECT_GT(psnr(shot, g.picture, reference), minimumPsnr);
        EXPECT_LE(brightestOutside(shot, shot.rect(), g.picture), 1);

        for (int bar = 0; bar < barCount; ++bar) {
            // Inside, away from the edges that scaling blurs.
            const QRect inside = barOf(bar, g.picture.width(), g.picture.height()).adjusted(8, 8, -8, -8);
            const auto want = meanRgb(reference, inside);
            const auto got = meanRgb(shot, inside.translated(g.picture.topLeft()));
            for (std::size_t channel = 0; channel < 3; ++channel)
                EXPECT_NEAR(got[channel], want[channel], barTolerance) << "bar " << bar << " channel " << channel;
        }

        // Each step measured 20 screen pixels either side of where it
        // belongs, on 16 lines through the middle of its patch; positions
        // are pixel centres, in the picture's pixels and the screen's.
        const double scale = double(g.picture.width()) / g.width;
        auto toScreen = [&](double at, int origin) { return int(std::lround(origin + (at + 0.5) * scale - 0.5)); };
        auto inPicture = [&](double at, int origin) { return (at - origin + 0.5) / scale - 0.5; };
        const QPointF shift = shiftOf(c);
        const int x = toScreen(edges.across, g.picture.left());
        const int row = toScreen(edges.acrossPatch.center().y(), g.picture.top());
        const double across = stepPosition(shot, {x - 20, row}, {x + 20, row}, false, 16);
        EXPECT_NEAR(inPicture(across, g.picture.left()), edges.across + shift.x(), stepTolerance);
        const int y = toScreen(edges.down, g.picture.top());
        const int column = toScreen(edges.downPatch.center().x(), g.picture.left());
        const double down = stepPosition(shot, {column, y - 20}, {column, y + 20}, true, 16);
        EXPECT_NEAR(inPicture(down, g.picture.top()), edges.down + shift.y(), stepTolerance);
    }
}

TEST_P(VideoViewTest, drawsTheSendersCursorWhereItsGeometryPutsIt) {
    const QColor magenta(255, 0, 255);  // nowhere in the test picture
    constexpr int cursorPixels = 16;
    view->setStreamSize(1280, 960);  // picture 1440 × 1080 at x 240
    show(videoFrameOf(stillPicture(1280, 960, AV_PIX_FMT_YUV420P, {})));

    struct Case {
        const char* label;
        double x, y, hotX, hotY, senderPointWidth;
    };
    const Case cases[] = {
        {"inside, scale 1", 0.25, 0.5, 4, 4, 0},
        // 1440 points of picture for 720 of the sender's.
        {"inside, scale 2", 0.75, 0.25, 4, 4, 720},
        // Its top left 4 pixels left of and above the picture's, cut by the screen's top.
        {"picture's top left corner", 0, 0, 4, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        view->setRemoteCursor(halfCursor(magenta, cursorPixels), c.hotX, c.hotY, cursorPixels, cursorPixels,
                              c.senderPointWidth);
        view->moveCursor(c.x, c.y, true);
        const QImage shot = settledScreenshot();

        VideoGeometry g;
        g.setStreamSize(1280, 960);
        g.setCursorMetrics(c.hotX, c.hotY, cursorPixels, cursorPixels, c.senderPointWidth);
        g.moveCursor(c.x, c.y, true);
        g.hasCursorImage = true;
        const Rect frame = *g.cursorPlacement({screenWidth, screenHeight})->frame;
        EXPECT_EQ(*view->cursorLayer().frame, frame);
        // Only the opaque left half shows.
        QRect expected = onScreen(frame);
        expected.setWidth(expected.width() / 2);
        expected &= shot.rect();
        expectWithinPixel(findColour(shot, magenta), expected);
    }

    // Hidden by the sender: gone from the screen.
    view->moveCursor(0.5, 0.5, false);
    EXPECT_TRUE(view->cursorLayer().hidden);
    EXPECT_TRUE(findColour(settledScreenshot(), magenta).isEmpty());
}

TEST_P(VideoViewTest, cursorMovesAndStatusChangesLeaveExactlyWhatAWholeDrawingShows) {
    const QColor magenta(255, 0, 255);
    view->setStreamSize(1280, 960);
    show(videoFrameOf(stillPicture(1280, 960, AV_PIX_FMT_YUV420P, {})));
    view->setRemoteCursor(halfCursor(magenta, 32), 4, 4, 32, 32, 0);
    // Each change drawn as it comes, as the sender's moves come, without
    // asking the window for all of its pixels.
    const auto drawnAfter = [&](const std::function<void()>& change) {
        const auto before = view->drawings();
        change();
        EXPECT_TRUE(QTest::qWaitFor([&] { return view->drawings() > before; }, 5000));
    };
    for (double x : {0.3, 0.31, 0.6, 0.0, 0.999}) drawnAfter([&] { view->moveCursor(x, x, true); });
    drawnAfter([&] { view->setStatus(std::string("Verbinde mit Annas Mac …")); });
    drawnAfter([&] { view->moveCursor(0.5, 0.5, true); });  // across the text
    drawnAfter([&] { view->setStatus(std::nullopt); });
    drawnAfter([&] { view->moveCursor(0.25, 0.75, true); });
    QTest::qWait(50);
    const QImage afterChanges = screenshot();
    EXPECT_FALSE(findColour(afterChanges, magenta).isEmpty());
    EXPECT_TRUE(afterChanges == settledScreenshot());
}

TEST_P(VideoViewTest, implausibleCursorMetricsShowTheNewPictureOnlyAtTheNextMove) {
    const QColor magenta(255, 0, 255), cyan(0, 255, 255);
    view->setRemoteCursor(halfCursor(magenta, 16), 0, 0, 16, 16, 0);
    view->moveCursor(0.5, 0.5, true);
    const QRect before = findColour(settledScreenshot(), magenta);
    ASSERT_EQ(before.size(), QSize(8, 16));

    // 600 points wide is no cursor: the picture is taken, its metrics are not.
    view->setRemoteCursor(halfCursor(cyan, 32), 9, 9, 600, 600, 0);
    QImage shot = settledScreenshot();
    EXPECT_EQ(findColour(shot, magenta), before);
    EXPECT_TRUE(findColour(shot, cyan).isEmpty());

    view->moveCursor(0.5, 0.5, true);
    shot = settledScreenshot();
    EXPECT_TRUE(findColour(shot, magenta).isEmpty());
    EXPECT_EQ(findColour(shot, cyan), before) << "the new picture at the old size and hot spot";

    // Bytes that are no PNG change nothing.
    view->setRemoteCursor(Bytes{'n', 'o', 'p', 'e'}, 0, 0, 40, 40, 0);
    view->moveCursor(0.5, 0.5, true);
    EXPECT_EQ(findColour(settledScreenshot(), cyan), before);
}

TEST_P(VideoViewTest, cursorStaysHiddenUntilTheSenderSendsItsPicture) {
    view->moveCursor(0.5, 0.5, true);
    EXPECT_TRUE(view->cursorLayer().hidden);
    EXPECT_EQ(brightestOutside(settledScreenshot(), QRect(0, 0, screenWidth, screenHeight), QRect()), 0);
}

TEST_P(VideoViewTest, statusTextIsCentredInSoftWhiteAndGoesAwayWithoutText) {
    EXPECT_FALSE(view->statusText());

    view->setStatus(std::string("Verbinde mit Annas Mac …"));
    EXPECT_EQ(view->statusText(), "Verbinde mit Annas Mac …");
    const QRect area = view->statusArea();
    EXPECT_LE(std::abs(area.center().x() - screenWidth / 2), 1);
    EXPECT_LE(std::abs(area.center().y() - screenHeight / 2), 1);
    // White at 60 % over black: nothing brighter than 153 (give or take
    // rounding), but fully covered pixels reach it.
    const QImage shot = settledScreenshot();
    const int brightest = brightestOutside(shot, area, QRect());
    EXPECT_GE(brightest, 140);
    EXPECT_LE(brightest, 160);
    EXPECT_EQ(brightestOutside(shot, shot.rect(), area), 0);

    view->setStatus(std::nullopt);
    EXPECT_FALSE(view->statusText());
    EXPECT_EQ(brightestOutside(settledScreenshot(), area, QRect()), 0);
}

TEST_P(VideoViewTest, aBlankFrameLeavesBlackUntilTheNextPicture) {
    view->setStreamSize(1280, 960);
    AvFrame still = stillPicture(1280, 960, AV_PIX_FMT_YUV420P, {});
    const QRect picture(240, 0, 1440, 1080);
    show(videoFrameOf(still));
    EXPECT_GT(brightestOutside(settledScreenshot(), picture, QRect()), 200);

    // What the decoder puts into the slot when its stream is reset.
    show(VideoFrame{});
    EXPECT_EQ(brightestOutside(settledScreenshot(), QRect(0, 0, screenWidth, screenHeight), QRect()), 0);

    show(videoFrameOf(still));
    EXPECT_GT(brightestOutside(settledScreenshot(), picture, QRect()), 200);
}

TEST_P(VideoViewTest, framesFromTheDecodersThreadAreDrawnAndMayOutliveTheView) {
    AvFrame still = stillPicture(320, 240, AV_PIX_FMT_YUV420P, {});
    std::atomic<bool> stop = false;
    std::atomic<int> put = 0;
    std::thread decoder([&] {
        while (!stop) {
            frames->put(videoFrameOf(still));
            ++put;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->picturesShown() >= 10; }, 10000));
    // The view goes while the decoder keeps delivering.
    window.reset();
    const int afterView = put;
    EXPECT_TRUE(QTest::qWaitFor([&] { return put > afterView + 20; }, 5000));
    QTest::qWait(20);  // redraws already queued find no view
    stop = true;
    decoder.join();
}

namespace {
class VideoViewDrawingTest : public ScreenTest {};
}  // namespace

// Xvfb draws OpenGL with Mesa's llvmpipe: software by itself, OpenGL when asked.
TEST_F(VideoViewDrawingTest, drawsInSoftwareOnASoftwareRendererUnlessToldOtherwiseAndSaysSo) {
    CapturedLog log;
    auto frames = std::make_shared<FrameSlot>();
    {
        VideoView automatic(frames);
        EXPECT_EQ(automatic.drawingWay(), DrawingChoice::Way::software);
    }
    {
        Drawing way("opengl");
        VideoView forced(frames);
        EXPECT_EQ(forced.drawingWay(), DrawingChoice::Way::openGL);
        // Its swaps wait off the main thread.
        EXPECT_TRUE(forced.drawsOnItsOwnThread());
    }
    const auto lines = log.startingWith("Bild: ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Bild: Software (OpenGL nur in Software: llvmpipe", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("Bild: OpenGL (llvmpipe", 0), 0u) << lines[1];
}

TEST_F(VideoViewDrawingTest, aWindowWhoseOpenGLFailsGoesOnInSoftwareFullScreen) {
    CapturedLog log;
    auto frames = std::make_shared<FrameSlot>();
    VideoView* view = nullptr;
    {
        Drawing way("opengl");
        view = new VideoView(frames);
    }
    // A driver that breaks while the program runs.
    GlDrawing::failForTesting("der Treiber ist weg");
    StreamWindow window(view, X11Desktop::make(sessionKind()));
    window.present();
    view->setStreamSize(320, 240);
    frames->put(videoFrameOf(stillPicture(320, 240, AV_PIX_FMT_YUV420P, {})));

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return view->drawingWay() == DrawingChoice::Way::software && view->picturesShown() > 0; }, 5000));
    GlDrawing::failForTesting(std::nullopt);
    EXPECT_EQ(log.startingWith("Bild: Software (OpenGL fehlgeschlagen: der Treiber ist weg)").size(), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isExposed() && view->drawings() > 0; }, 5000));
    EXPECT_TRUE(view->windowStates() & Qt::WindowFullScreen);
    QTest::qWait(50);
    // 4:3 on the 16:9 screen: the picture where it belongs.
    EXPECT_GT(brightestOutside(screenshot(), QRect(240, 0, 1440, 1080), QRect()), 200);
}

INSTANTIATE_TEST_SUITE_P(BothDrawings, VideoViewTest, ::testing::Values("opengl", "software"));
