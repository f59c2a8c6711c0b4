// The audio player's costs, each against a baseline of the same run:
// - enqueue of a 10 ms payload against a bare int16-to-float loop over the
//   same bytes into a buffer made once;
// - the latency added from a payload handed over to its first sample at the
//   sink's monitor on a private PulseAudio server, against the floor of the
//   player's leading silence plus the latency the server reports for the
//   stream.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/pulse/PulsePlayback.h"
#include "session/AudioPlayer.h"
#include "support/PulseServer.h"
#include "support/Ratio.h"
#include "support/RunUntil.h"

namespace {

using namespace std::chrono_literals;
using quorvel::AudioBuffer;
using quorvel::AudioOutput;
using quorvel::AudioPlayer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t payloadFrames = 480;  // 10 ms

std::vector<std::uint8_t> tonePayload() {
    std::vector<std::uint8_t> bytes(payloadFrames * AudioPlayer::frameBytes);
    for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(16384.0 * std::sin(0.13 * static_cast<double>(i / 2))));
        bytes[2 * i] = static_cast<std::uint8_t>(v & 0xff);
        bytes[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
    }
    return bytes;
}

// Keeps one buffer waiting, as a playing output does, so that the queue
// never runs dry and no silence is made.
class HoldingOutput final : public AudioOutput {
public:
    void start(Opened opened) override { opened(std::nullopt); }
    void stop() override {}
    void schedule(AudioBuffer buffer, Completion done) override {
        benchmark::DoNotOptimize(buffer.samples.get());
        if (previous_) previous_();
        previous_ = std::move(done);
    }
    void setOnConfigurationChange(std::function<void()>) override {}

private:
    Completion previous_;
};

// The benchmark's thread is the main thread; the player hears there that its
// output is open.
const std::shared_ptr<quorvel::ManualQueue> mainQueue = quorvel::ManualQueue::make();

bool startPlayer(AudioPlayer& player) {
    player.start();
    return quorvel::testing::runUntil(*mainQueue, [&] { return player.running(); }, 10s);
}

void enqueuePayload(benchmark::State& state) {
    auto player = AudioPlayer::make(std::make_shared<HoldingOutput>());
    if (!startPlayer(*player)) {
        state.SkipWithError("player did not start");
        return;
    }
    const auto payload = tonePayload();
    for (auto _ : state) player->enqueue(payload);
    player->stop();
}
BENCHMARK(enqueuePayload);

void bareConversion(benchmark::State& state) {
    const auto payload = tonePayload();
    std::vector<float> out(payloadFrames * 2);
    for (auto _ : state) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::int16_t v;
            std::memcpy(&v, payload.data() + 2 * i, 2);
            out[i] = static_cast<float>(v) / 32768.0f;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(bareConversion);

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Reads the monitor through parec with the time each chunk came in, and
// notes when a marker (a loud first frame after quiet) is heard.
class MarkerListener {
public:
    explicit MarkerListener(const std::string& server) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        parec_ = quorvel::testing::ChildProcess(quorvel::testing::Launch{
            .argv = {"parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=1",
                     "--device=test_sink.monitor"},
            .env = {"PULSE_SERVER=" + server},
            .out = fds[1]});
        ::close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] {
            std::int16_t chunk[256];
            bool wasLoud = false;
            for (;;) {
                const ssize_t n = ::read(fd_, chunk, sizeof chunk);
                if (n <= 0) return;
                const auto now = Clock::now();
                const std::size_t frames = static_cast<std::size_t>(n) / 4;
                for (std::size_t i = 0; i < frames; ++i) {
                    const bool loud = std::abs(chunk[2 * i]) > 8000;
                    if (loud && !wasLoud) {
                        // That frame reached the monitor before the frames after it.
                        const auto at = now - std::chrono::microseconds((frames - i) * 1000000 / 48000);
                        std::lock_guard guard(mutex_);
                        heard_.push_back(at);
                    }
                    wasLoud = loud;
                }
            }
        });
    }
    ~MarkerListener() {
        parec_.stop();
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::vector<Clock::time_point> heard() {
        std::lock_guard guard(mutex_);
        return heard_;
    }

private:
    quorvel::testing::ChildProcess parec_;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<Clock::time_point> heard_;
};

struct LatencyFigures {
    double medianMs = 0, p99Ms = 0, floorMs = 0, serverMs = 0;
    std::size_t markers = 0;
} figures;

// A steady stream paced in real time: silence, with a short loud click at
// the start of every 20th payload.
void addedLatency(benchmark::State& state) {
    quorvel::testing::PulseServer server;
    if (!server.running()) {
        state.SkipWithError("no PulseAudio server");
        return;
    }
    auto output = std::make_shared<quorvel::PulsePlayback>();
    auto player = AudioPlayer::make(output);
    for (auto _ : state) {
        if (!startPlayer(*player)) {
            state.SkipWithError("player did not start");
            return;
        }
        MarkerListener listener(server.address());
        std::this_thread::sleep_for(300ms);
        std::vector<std::uint8_t> quiet(payloadFrames * AudioPlayer::frameBytes, 0);
        std::vector<std::uint8_t> click = quiet;
        for (std::size_t i = 0; i < 48; ++i)  // 1 ms at about 0.9 of full scale
            for (int c = 0; c < 2; ++c) {
                click[4 * i + 2 * c] = 0x00;
                click[4 * i + 2 * c + 1] = 0x73;
            }
        std::vector<Clock::time_point> sent;
        std::vector<double> serverMs;
        auto next = Clock::now();
        for (int i = 0; i < 1000; ++i) {  // 10 s
            std::this_thread::sleep_until(next);
            next += 10ms;
            const bool marker = i % 20 == 10;
            if (marker) sent.push_back(Clock::now());
            player->enqueue(marker ? click : quiet);
            if (marker)
                if (auto l = output->serverLatency()) serverMs.push_back(static_cast<double>(l->count()) / 1000.0);
        }
        std::this_thread::sleep_for(300ms);
        const auto heard = listener.heard();
        std::vector<double> added;
        // Pair each click with the first one heard after it was handed over.
        std::size_t h = 0;
        for (const auto& s : sent) {
            while (h < heard.size() && heard[h] < s) ++h;
            if (h == heard.size()) break;
            added.push_back(std::chrono::duration<double, std::milli>(heard[h] - s).count());
            ++h;
        }
        figures.markers = added.size();
        figures.medianMs = percentile(added, 0.5);
        figures.p99Ms = percentile(added, 0.99);
        figures.serverMs = percentile(serverMs, 0.5);
        figures.floorMs = 1000.0 * static_cast<double>(AudioPlayer::prebuffer) / 48000.0 + figures.serverMs;
        player->stop();
    }
    state.counters["median_ms"] = figures.medianMs;
    state.counters["p99_ms"] = figures.p99Ms;
    state.counters["floor_ms"] = figures.floorMs;
}
BENCHMARK(addedLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    quorvel::MainQueue::use(mainQueue);
    const int rc = quorvel::bench::runWithRatios(argc, argv, {{"enqueue 10 ms vs bare int16->float loop",
                                                               "enqueuePayload", "bareConversion"}});
    if (figures.markers > 0) {
        std::printf("latency: %zu clicks, median %.1f ms, p99 %.1f ms; floor %.1f ms (silence 30.0 + server %.1f)\n",
                    figures.markers, figures.medianMs, figures.p99Ms, figures.floorMs, figures.serverMs);
        std::printf("ratio added latency median/floor: %.3f (%+.1f ms), p99/floor: %.3f (%+.1f ms)\n",
                    figures.medianMs / figures.floorMs, figures.medianMs - figures.floorMs,
                    figures.p99Ms / figures.floorMs, figures.p99Ms - figures.floorMs);
    }
    return rc;
}
