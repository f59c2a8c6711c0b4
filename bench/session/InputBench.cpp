// What input capture adds between the X server and the message to the
// sender: a key press and a pointer move posted through XTest (as another
// program's, so they count as the user's) reach a bare XInput2 client that
// selected raw events on the root window, and reach InputCapture's onEvent,
// on a private Xvfb in the same run. Event by event the two alternate, so
// that whatever else the machine does weighs on both alike.
// Counters: median and 99th percentile of each side in microseconds, and
// what capture adds at the median (goal: under 200 µs); "ratio" is the bare
// median over capture's.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/MainQueue.h"
#include "platform/x11/X11Desktop.h"
#include "platform/dispatch/QtMainQueue.h"
#include "session/InputCapture.h"
#include "settings/AppSettings.h"
#include "settings/Defaults.h"
#include "support/Ratio.h"
#include "support/TempDir.h"
#include "support/Xvfb.h"

// Last: Xlib's macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int eventsPerPass = 200;
constexpr unsigned keycodeA = 38;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

double micros(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// A bare client: raw key presses and raw motion on the root window.
class BareClient {
public:
    BareClient() {
        display_ = XOpenDisplay(nullptr);
        int event = 0, error = 0, major = 2, minor = 2;
        XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error);
        XIQueryVersion(display_, &major, &minor);
        unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask, XI_RawKeyPress);
        XISetMask(mask, XI_RawMotion);
        XIEventMask em{XIAllMasterDevices, int(sizeof mask), mask};
        XISelectEvents(display_, DefaultRootWindow(display_), &em, 1);
        XSync(display_, False);
    }
    ~BareClient() { XCloseDisplay(display_); }
    // Blocks until a raw event of `type` arrives; the time it was read.
    Clock::time_point waitFor(int type) {
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent e;
                XNextEvent(display_, &e);
                if (e.type != GenericEvent || e.xcookie.extension != opcode_) continue;
                const bool match = e.xcookie.evtype == type;
                if (match) {
                    XGetEventData(display_, &e.xcookie);
                    const auto now = Clock::now();
                    XFreeEventData(display_, &e.xcookie);
                    return now;
                }
            }
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&p, 1, 1000);
        }
    }
    void drain() {
        XSync(display_, False);
        while (XPending(display_) > 0) {
            XEvent e;
            XNextEvent(display_, &e);
        }
    }

private:
    Display* display_ = nullptr;
    int opcode_ = -1;
};

struct Setup {
    quorvel::testing::Xvfb xvfb;
    quorvel::testing::TempDir home;
    std::unique_ptr<QCoreApplication> app;
    Display* poster = nullptr;
    std::unique_ptr<BareClient> bare;
    std::shared_ptr<InputCapture> capture;
    Clock::time_point captured{};
    bool seen = false;

    Setup() : xvfb("1920x1080x24") {
        if (!xvfb.running()) return;
        ::setenv("DISPLAY", xvfb.name().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_SESSION_TYPE");
        static int argc = 1;
        static char arg0[] = "input_bench";
        static char* argv[] = {arg0, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
        MainQueue::use(QtMainQueue::make());
        auto settings = std::make_shared<AppSettings>(std::make_shared<Defaults>(home / "settings.json"));
        settings->setEdgeSwitch(true);
        AppSettings::useShared(settings);
        poster = XOpenDisplay(nullptr);
        bare = std::make_unique<BareClient>();
        capture = InputCapture::make(X11Desktop::make(sessionKind()));
        capture->onEvent = [this](const InputEvent&) {
            if (seen) return;
            captured = Clock::now();
            seen = true;
        };
        capture->start();
        capture->setForwarding(true);
        XTestFakeMotionEvent(poster, -1, 960, 540, CurrentTime);
        XSync(poster, False);
        settle();
    }
    ~Setup() {
        if (capture) capture->stop();
        capture.reset();
        bare.reset();
        if (poster) XCloseDisplay(poster);
        MainQueue::use(nullptr);
        AppSettings::useShared(nullptr);
    }
    void settle() {
        bare->drain();
        for (int i = 0; i < 20; ++i) app->processEvents();
        seen = false;
    }
    Clock::time_point waitForCapture() {
        while (!seen) app->processEvents(QEventLoop::WaitForMoreEvents);
        return captured;
    }
    bool ready() const { return capture && capture->usesEventTap(); }
};

Setup& setup() {
    static Setup s;
    return s;
}

enum class Kind { key, move };

void latency(benchmark::State& state, Kind kind) {
    Setup& s = setup();
    if (!s.ready()) {
        state.SkipWithError("no Xvfb with XInput2 and XTest");
        return;
    }
    std::vector<double> bare, captured;
    int step = 1;
    auto post = [&] {
        const auto t0 = Clock::now();
        if (kind == Kind::key) {
            XTestFakeKeyEvent(s.poster, keycodeA, True, CurrentTime);
        } else {
            XTestFakeRelativeMotionEvent(s.poster, step, 0, CurrentTime);
            step = -step;
        }
        XFlush(s.poster);
        return t0;
    };
    auto release = [&] {
        if (kind == Kind::key) XTestFakeKeyEvent(s.poster, keycodeA, False, CurrentTime);
        XSync(s.poster, False);
        s.settle();
    };
    const int rawType = kind == Kind::key ? XI_RawKeyPress : XI_RawMotion;
    for (auto _ : state) {
        for (int i = 0; i < eventsPerPass; ++i) {
            auto t0 = post();
            bare.push_back(micros(t0, s.bare->waitFor(rawType)));
            release();
            t0 = post();
            captured.push_back(micros(t0, s.waitForCapture()));
            release();
        }
    }
    const double bareMedian = percentile(bare, 0.5), captureMedian = percentile(captured, 0.5);
    state.counters["bare_median_us"] = bareMedian;
    state.counters["bare_p99_us"] = percentile(bare, 0.99);
    state.counters["capture_median_us"] = captureMedian;
    state.counters["capture_p99_us"] = percentile(captured, 0.99);
    state.counters["added_median_us"] = captureMedian - bareMedian;
    state.counters["ratio"] = bareMedian / captureMedian;
    std::printf("ratio capture vs bare XInput2 client/%s: %.3f (baseline time / subject time)\n",
                kind == Kind::key ? "key" : "move", bareMedian / captureMedian);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("latency/key", latency, Kind::key)->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark("latency/move", latency, Kind::move)->Iterations(3)->UseRealTime();
    return bench::runWithRatios(argc, argv, {});
}
