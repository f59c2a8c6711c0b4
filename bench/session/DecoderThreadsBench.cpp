// What frame threads buy the software decoder where slice threads cannot
// keep up: pictures a second of the display layer on two cores (the process
// pinned to two of its allowed cores, as on a small machine), 2160p H.264
// and HEVC, slice threads (the default, no added delay) against frame
// threads (one frame of delay for the second thread), each decoding the same
// packets with one decoder for all its passes as in a session. "ratio" is the
// slice threads' time over the frame threads' (above 1.0: frame threads show
// more pictures a second); the delay they add is one frame interval, 16.7 ms
// at 60 frames a second.
//
// The streams are encoded at start with libx264/libx265 as the development
// sender encodes ("ultrafast", zero latency: one slice a picture for HEVC,
// as hardware encoders often make them) and as slower software senders do
// ("veryfast").

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include <sched.h>

#include "session/FfmpegDisplayLayer.h"
#include "session/TestStreams.h"
#include "support/Ratio.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

constexpr int cores = 2;

const std::vector<VideoPacket>& stream(VideoCodec codec, const char* preset) {
    static std::map<std::string, std::vector<VideoPacket>> cache;
    const std::string key = toString(codec) + preset;
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, encodeStream({codec, 3840, 2160, 60, false, {0}, 60, preset})).first;
    return it->second;
}

void decode(benchmark::State& state, VideoCodec codec, const char* preset, int frameThreads) {
    const auto& packets = stream(codec, preset);
    FfmpegDisplayLayer::Options options{FfmpegDisplayLayer::Hardware::software, cores};
    options.frameThreads = frameThreads;
    FfmpegDisplayLayer layer(options);
    auto format = layer.makeFormat(codec, packets[0].parameterSets);
    std::int64_t pictures = 0;
    for (auto _ : state) {
        for (const auto& p : packets) {
            layer.enqueue(VideoSample{format, p.data, p.timestamp, p.keyframe});
            if (layer.slot()->take()) ++pictures;
        }
        layer.drainHeld();
        if (layer.slot()->take()) ++pictures;
    }
    if (pictures != std::int64_t(state.iterations() * packets.size()))
        state.SkipWithError("pictures missing");
    state.counters["fps"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsRate);
}

// The first `n` cores this process may use.
void pinTo(int n) {
    cpu_set_t allowed, chosen;
    CPU_ZERO(&chosen);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    sched_setaffinity(0, sizeof chosen, &chosen);
}

}  // namespace

int main(int argc, char** argv) {
    quietFfmpeg();
    pinTo(cores);
    std::vector<bench::Pair> pairs;
    for (const VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc})
        for (const char* preset : {"ultrafast", "veryfast"}) {
            const std::string name = toString(codec) + "/2160p/" + preset;
            for (const int frameThreads : {0, cores}) {
                benchmark::RegisterBenchmark(((frameThreads ? "frames/" : "slices/") + name).c_str(),
                                             [=](benchmark::State& s) { decode(s, codec, preset, frameThreads); })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime()
                    ->MinTime(2);
            }
            // Google Benchmark names a run with its settings.
            const std::string settings = "/min_time:2.000/real_time";
            pairs.push_back({name + " on two cores, frame threads against slice threads",
                             "frames/" + name + settings, "slices/" + name + settings});
        }
    return bench::runWithRatios(argc, argv, pairs);
}
