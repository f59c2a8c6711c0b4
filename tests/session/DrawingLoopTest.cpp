// When the view draws, with a drawing that records what it was given and
// can be held, as a swap is held until the display's next refresh or a
// conversion takes its time.

#include "session/DrawingLoop.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/CapturedLog.h"
#include "support/OffscreenApplication.h"

using namespace quorvel;

namespace {

// A picture told apart by its width.
VideoFrame picture(int id) {
    static const std::uint8_t pixels[4] = {};
    VideoFrame f;
    f.width = id;
    f.height = 1;
    f.planes[0] = {pixels, 4};
    return f;
}

Overlay overlayOfWidth(int width) {
    Overlay o;
    o.size = QSize(width, 1);
    return o;
}

struct Record {
    std::mutex lock;
    std::condition_variable opened;
    bool held = false;
    bool drawing = false;  // inside the step that holds, held or not
    std::optional<std::string> failWith;
    std::vector<int> taken;      // picture ids, in order
    std::vector<int> overlays;   // overlay widths, one per drawing
    std::vector<std::thread::id> threads, prepareThreads, begun;
    std::string order;  // b, p, d for begin, prepare, draw
    std::size_t prepared = 0;
    std::thread::id destroyedOn;

    void hold() {
        std::lock_guard g(lock);
        held = true;
    }
    void release() {
        {
            std::lock_guard g(lock);
            held = false;
        }
        opened.notify_all();
    }
    bool isDrawing() {
        std::lock_guard g(lock);
        return drawing;
    }
    std::size_t drawings() {
        std::lock_guard g(lock);
        return overlays.size();
    }
    // Inside whichever step holds.
    void holdHere(std::unique_lock<std::mutex>& g) {
        drawing = true;
        opened.wait(g, [&] { return !held; });
        drawing = false;
    }
};

// Held in draw, or in prepare where that is the part on the loop's own
// thread while the main thread draws.
class RecordingDrawing final : public PictureDrawing {
public:
    RecordingDrawing(std::shared_ptr<Record> record, bool holdInPrepare)
        : record_(std::move(record)), holdInPrepare_(holdInPrepare) {}
    ~RecordingDrawing() override { record_->destroyedOn = std::this_thread::get_id(); }

    bool take(const VideoFrame& frame) override {
        std::lock_guard g(record_->lock);
        record_->taken.push_back(frame.width);
        return true;
    }
    void begin(const Overlay&) override {
        std::lock_guard g(record_->lock);
        record_->begun.push_back(std::this_thread::get_id());
        record_->order += 'b';
    }
    void prepare(const Overlay&) override {
        std::unique_lock g(record_->lock);
        if (holdInPrepare_) record_->holdHere(g);
        ++record_->prepared;
        record_->order += 'p';
        record_->prepareThreads.push_back(std::this_thread::get_id());
    }
    std::optional<std::string> draw(const Overlay& overlay) override {
        std::unique_lock g(record_->lock);
        if (!holdInPrepare_) record_->holdHere(g);
        record_->order += 'd';
        record_->overlays.push_back(overlay.size.width());
        record_->threads.push_back(std::this_thread::get_id());
        return record_->failWith;
    }

private:
    std::shared_ptr<Record> record_;
    const bool holdInPrepare_;
};

using Where = DrawingLoop::Where;

class DrawingLoopTest : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override { quorvel::testing::ensureOffscreenApplication(); }

    std::unique_ptr<DrawingLoop> makeLoop(Where where) {
        return std::make_unique<DrawingLoop>(
            std::make_unique<RecordingDrawing>(record, where == Where::ownThreadThenMain), frames, where);
    }
    std::unique_ptr<DrawingLoop> makeLoop() { return makeLoop(GetParam()); }
    bool waitForDrawings(std::size_t n) {
        return QTest::qWaitFor([&] { return record->drawings() >= n; }, 5000);
    }

    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::shared_ptr<FrameSlot> frames = std::make_shared<FrameSlot>();
};

TEST_P(DrawingLoopTest, whatArrivesBetweenTwoDrawingsGivesOneDrawingOfTheNewest) {
    auto loop = makeLoop();
    frames->put(picture(1));
    QTest::qWait(20);
    EXPECT_EQ(record->drawings(), 0u) << "nothing is drawn before the window is shown";

    loop->show(overlayOfWidth(100));
    ASSERT_TRUE(waitForDrawings(1));
    // The next drawing waits in the swap (or its conversion); meanwhile
    // pictures and a change of the overlay arrive.
    record->hold();
    frames->put(picture(2));
    if (GetParam() != Where::mainThread) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return record->isDrawing(); }, 5000));
        // The main thread goes on meanwhile.
        for (int id : {3, 4, 5}) frames->put(picture(id));
        loop->show(overlayOfWidth(200));
        record->release();
    } else {
        record->release();
        for (int id : {3, 4, 5}) frames->put(picture(id));
        loop->show(overlayOfWidth(200));
    }
    ASSERT_TRUE(waitForDrawings(GetParam() == Where::mainThread ? 2 : 3));
    QTest::qWait(50);

    std::lock_guard g(record->lock);
    const auto main = std::this_thread::get_id();
    switch (GetParam()) {
        case Where::ownThread:
            EXPECT_EQ(record->taken, (std::vector<int>{1, 2, 5}));
            EXPECT_EQ(record->overlays, (std::vector<int>{100, 100, 200}));
            for (auto id : record->threads) EXPECT_NE(id, main);
            break;
        case Where::ownThreadThenMain:
            EXPECT_EQ(record->taken, (std::vector<int>{1, 2, 5}));
            // The overlay that changed while picture 2 was prepared goes
            // to the screen with it.
            EXPECT_EQ(record->overlays, (std::vector<int>{100, 200, 200}));
            for (auto id : record->prepareThreads) EXPECT_NE(id, main);
            for (auto id : record->begun) EXPECT_EQ(id, main);
            for (auto id : record->threads) EXPECT_EQ(id, main);
            break;
        case Where::mainThread:
            // Nothing is drawn until the main thread's turn: 2 to 5 and the
            // new overlay come together.
            EXPECT_EQ(record->taken, (std::vector<int>{1, 5}));
            EXPECT_EQ(record->overlays, (std::vector<int>{100, 200}));
            for (auto id : record->threads) EXPECT_EQ(id, main);
            break;
    }
    EXPECT_EQ(record->prepared, record->overlays.size());
    EXPECT_EQ(record->begun.size(), record->overlays.size());
    EXPECT_EQ(loop->pictures(), record->taken.size());
    EXPECT_EQ(loop->drawings(), record->overlays.size());
}

TEST_P(DrawingLoopTest, aPausedLoopDrawsNothingUntilShownAgainThenTheNewest) {
    auto loop = makeLoop();
    loop->show(overlayOfWidth(100));
    ASSERT_TRUE(waitForDrawings(1));
    loop->pause();
    frames->put(picture(1));
    frames->put(picture(2));
    QTest::qWait(30);
    EXPECT_EQ(record->drawings(), 1u);
    loop->show(overlayOfWidth(100));
    ASSERT_TRUE(waitForDrawings(2));
    QTest::qWait(30);
    std::lock_guard g(record->lock);
    EXPECT_EQ(record->taken, (std::vector<int>{2}));
    EXPECT_EQ(record->overlays.size(), 2u);
}

TEST_P(DrawingLoopTest, aFailureIsReportedOnceOnTheMainThreadWithItsPictureAndEndsTheDrawing) {
    auto loop = makeLoop();
    std::vector<std::pair<std::string, int>> reports;
    std::thread::id reportedOn;
    loop->onFailure = [&](const std::string& why, std::optional<VideoFrame> p) {
        reports.emplace_back(why, p ? p->width : -1);
        reportedOn = std::this_thread::get_id();
    };
    record->failWith = "kaputt";
    loop->show(overlayOfWidth(100));
    frames->put(picture(7));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reports.empty(); }, 5000));
    for (int id : {8, 9}) frames->put(picture(id));
    loop->show(overlayOfWidth(100));
    QTest::qWait(50);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, "kaputt");
    // The picture the failed drawing took, or none when the overlay's
    // drawing came first and failed before it.
    EXPECT_TRUE(reports[0].second == 7 || reports[0].second == -1) << reports[0].second;
    EXPECT_EQ(reportedOn, std::this_thread::get_id());
    EXPECT_EQ(record->drawings(), 1u);
    EXPECT_EQ(loop->drawings(), 0u);
}

TEST_P(DrawingLoopTest, withoutAFailureHandlerTheFirstFailureIsLoggedAndDrawingGoesOn) {
    quorvel::testing::CapturedLog log;
    auto loop = makeLoop();
    record->failWith = "kaputt";
    loop->show(overlayOfWidth(100));
    ASSERT_TRUE(waitForDrawings(1));
    frames->put(picture(1));
    ASSERT_TRUE(waitForDrawings(2));
    EXPECT_EQ(log.startingWith("Bild: Zeichnen fehlgeschlagen: kaputt").size(), 1u);
}

TEST_P(DrawingLoopTest, goesWhilePicturesKeepArrivingAndItsDrawingGoesOnTheThreadItDrewOn) {
    auto loop = makeLoop();
    loop->show(overlayOfWidth(100));
    std::atomic<bool> stop = false;
    std::thread decoder([&] {
        for (int id = 1; !stop; ++id) {
            frames->put(picture(id));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    ASSERT_TRUE(waitForDrawings(5));
    loop.reset();
    const std::size_t drawn = record->drawings();
    QTest::qWait(30);  // steps already queued find no loop
    stop = true;
    decoder.join();
    EXPECT_EQ(record->drawings(), drawn);
    std::lock_guard g(record->lock);
    if (GetParam() == Where::ownThread)
        EXPECT_EQ(record->destroyedOn, record->threads.back());
    else
        EXPECT_EQ(record->destroyedOn, std::this_thread::get_id());
}

// The software drawing's conversion: begun on the main thread, prepared on
// the loop's own thread while the main thread goes on with its events, and
// drawn at the main thread's next turn.
TEST(DrawingLoopHandOverTest, aPictureIsBegunOnTheMainThreadPreparedOffItAndDrawnAtItsNextTurn) {
    quorvel::testing::ensureOffscreenApplication();
    auto record = std::make_shared<Record>();
    auto frames = std::make_shared<FrameSlot>();
    DrawingLoop loop(std::make_unique<RecordingDrawing>(record, true), frames, Where::ownThreadThenMain);
    loop.show(overlayOfWidth(100));
    ASSERT_TRUE(QTest::qWaitFor([&] { return record->drawings() == 1; }, 5000));

    record->hold();
    frames->put(picture(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return record->isDrawing(); }, 5000));
    // Held in prepare: the main thread's events still run.
    bool ran = false;
    QMetaObject::invokeMethod(qApp, [&] { ran = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ran; }, 5000));
    EXPECT_EQ(loop.pictures(), 0u);
    record->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return loop.pictures() == 1; }, 5000));

    std::lock_guard g(record->lock);
    const auto main = std::this_thread::get_id();
    EXPECT_EQ(record->taken, (std::vector<int>{1}));
    ASSERT_EQ(record->begun.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(record->begun[i], main);
        EXPECT_NE(record->prepareThreads[i], main);
        EXPECT_EQ(record->threads[i], main);
    }
    EXPECT_EQ(record->order, "bpdbpd");
}

INSTANTIATE_TEST_SUITE_P(EveryThread, DrawingLoopTest,
                         ::testing::Values(Where::ownThread, Where::mainThread, Where::ownThreadThenMain),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Where::ownThread: return "ownThread";
                                 case Where::mainThread: return "mainThread";
                                 case Where::ownThreadThenMain: return "ownThreadThenMain";
                             }
                             return "";
                         });

}  // namespace
