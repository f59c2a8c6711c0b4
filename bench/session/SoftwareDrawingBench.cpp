// What the software drawing costs per picture and per cursor move, against
// the single-threaded conversion every picture and every cursor move cost
// before, in the same run, on a 1920 × 1080 window of a private Xvfb:
// - convert/<case>/threads:N: one picture converted into the kept picture
//   on N threads (the drawing's own thread among them); the pairs give
//   the time on one thread over the time on N (above 1: faster).
// - handOver/<case>: what is left for the main thread per new picture
//   (opening the window's shared-memory image, which the conversion then
//   fills, and putting it on the screen), pictures 4 ms apart, against the
//   conversion alone on one thread, which the main thread did for every
//   picture before.
// - cursorMove/<case>: a drawing for a moved cursor without a new picture,
//   against the same single-threaded conversion, which each move cost
//   before.
// Cases: 2160p shown on 1080p (scaled down) and 1080p shown pixel for
// pixel, 8-bit 4:2:0 as software decoders hand them over.

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/SoftwareDrawing.h"
#include "session/VideoViewPictures.h"
#include "support/Ratio.h"
#include "support/TempDir.h"
#include "support/Xvfb.h"

using namespace quorvel;
using namespace quorvel::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
    const char* name;
    int width, height;
};
constexpr Case cases[] = {{"2160p_on_1080p", 3840, 2160}, {"1080p_on_1080p", 1920, 1080}};
constexpr int threadCounts[] = {1, 2, 4};

QWindow* window = nullptr;

Overlay overlayOf(const QWindow& w) {
    Overlay o;
    o.size = w.size();
    o.pixelRatio = w.devicePixelRatio();
    return o;
}

// Made on first use, so that a filtered run makes only what it needs.
const VideoFrame& picture(const Case& c) {
    static std::map<std::string, std::pair<AvFrame, VideoFrame>> made;
    auto& slot = made[c.name];
    if (!slot.first) {
        slot.first = stillPicture(c.width, c.height, AV_PIX_FMT_YUV420P, {});
        slot.second = videoFrameOf(slot.first);
    }
    return slot.second;
}

void convert(benchmark::State& state, const Case& c, int threads) {
    SoftwareDrawing drawing(window, threads);
    const Overlay overlay = overlayOf(*window);
    // The window's image stays open from one conversion to the next.
    for (auto _ : state) {
        drawing.take(picture(c));
        drawing.begin(overlay);
        drawing.prepare(overlay);
    }
    drawing.draw(overlay);
    if (drawing.conversions() != std::uint64_t(state.iterations()))
        state.SkipWithError("a conversion failed");
}

// Only the drawing's main-thread part is timed.
void handOver(benchmark::State& state, const Case& c) {
    SoftwareDrawing drawing(window);
    const Overlay overlay = overlayOf(*window);
    double begun = 0, drawn = 0;
    for (auto _ : state) {
        // Pictures a few milliseconds apart, as a stream brings them: the X
        // server has read the last image before the next is opened (back
        // to back, opening it waits for that).
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        drawing.take(picture(c));
        auto t0 = Clock::now();
        drawing.begin(overlay);
        const double opening = std::chrono::duration<double>(Clock::now() - t0).count();
        drawing.prepare(overlay);
        t0 = Clock::now();
        if (drawing.draw(overlay)) state.SkipWithError("drawing failed");
        const double closing = std::chrono::duration<double>(Clock::now() - t0).count();
        begun += opening;
        drawn += closing;
        state.SetIterationTime(opening + closing);
    }
    // Where the main thread's time goes: opening the image and the rest.
    state.counters["begin_ms"] = 1e3 * begun / double(state.iterations());
    state.counters["draw_ms"] = 1e3 * drawn / double(state.iterations());
}

void cursorMove(benchmark::State& state, const Case& c) {
    SoftwareDrawing drawing(window);
    Overlay overlay = overlayOf(*window);
    QImage cursor(32, 32, QImage::Format_RGBA8888_Premultiplied);
    cursor.fill(QColor(255, 0, 255, 200));
    overlay.layers.push_back({QRectF(100, 100, 32, 32), cursor});
    drawing.take(picture(c));
    drawing.draw(overlay);
    int step = 0;
    for (auto _ : state) {
        // A move a frame, as a sender's cursor crossing the screen.
        ++step;
        overlay.layers[0].rect = QRectF(100 + (step * 7) % 1700, 100 + (step * 3) % 900, 32, 32);
        drawing.begin(overlay);
        drawing.prepare(overlay);
        if (drawing.draw(overlay)) state.SkipWithError("drawing failed");
    }
    if (drawing.conversions() != 1) state.SkipWithError("a cursor move converted the picture");
}

}  // namespace

int main(int argc, char** argv) {
    static Xvfb xvfb("1920x1080x24");
    static TempDir runtime;
    if (!xvfb.running()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    ::setenv("DISPLAY", xvfb.name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    int qtArgc = 1;
    char arg0[] = "softwaredrawing_bench";
    char* qtArgv[] = {arg0, nullptr};
    QGuiApplication app(qtArgc, qtArgv);
    QWindow w;
    w.setSurfaceType(QSurface::RasterSurface);
    w.setFlags(Qt::Window | Qt::FramelessWindowHint);
    w.setGeometry(0, 0, 1920, 1080);
    w.show();
    while (!w.isExposed()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    window = &w;

    // Google Benchmark names a run by how it is timed.
    const auto real = [](const std::string& name) { return name + "/real_time"; };
    std::vector<bench::Pair> pairs;
    for (const Case& c : cases) {
        const std::string name = c.name, oneThread = real("convert/" + name + "/threads:1");
        std::vector<int> counts(std::begin(threadCounts), std::end(threadCounts));
        // What the drawing chooses on this machine, where that is none of the above.
        const int chosen = SoftwareDrawing::defaultThreads();
        if (std::find(counts.begin(), counts.end(), chosen) == counts.end())
            counts.push_back(chosen);
        for (int n : counts) {
            const std::string label = "convert/" + name + "/threads:" + std::to_string(n);
            benchmark::RegisterBenchmark(label.c_str(), convert, c, n)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            if (n > 1)
                pairs.push_back({"conversion on " + std::to_string(n) + " threads vs one/" + name,
                                 real(label), oneThread});
        }
        benchmark::RegisterBenchmark(("handOver/" + name).c_str(), handOver, c)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        pairs.push_back({"main thread per picture vs one-thread conversion/" + name,
                         "handOver/" + name + "/manual_time", oneThread});
        benchmark::RegisterBenchmark(("cursorMove/" + name).c_str(), cursorMove, c)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        pairs.push_back({"cursor move vs one-thread conversion/" + name, real("cursorMove/" + name),
                         oneThread});
    }
    return bench::runWithRatios(argc, argv, pairs);
}
