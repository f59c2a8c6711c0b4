// What the receive-to-shown pipeline (VideoSink: parse, gate, sample, decode,
// hand-off to the view's slot) costs against a bare libavcodec decode loop of
// the same packets with the same decoder settings and threads, in the same
// run, on 1080p60 and 2160p60 streams of H.264 and HEVC:
// - throughput/…: bare loop and pipeline in alternating passes over the whole
//   stream, each with one decoder for all its passes as in a session; "ratio"
//   is the bare loop's time over the pipeline's, each at its fastest pass
//   (goal 0.95 or better), and pipeline_fps the frame rate the software path
//   sustains on this machine.
// - latency/…: the time from handing a payload to the sink until its picture
//   is in the slot, minus the bare decode time of the same frame, median and
//   99th percentile over the frames, in microseconds.
// - memory/hevc/2160p: peak resident memory of a process showing a 2160p
//   HEVC stream, and what showing it adds to that process.
//
// Both sides decode in software, so that the comparison holds on machines
// with VAAPI too. The streams are encoded at start with libx264/libx265
// ("veryfast": CABAC, deblocking, 8x8 transforms, as real senders use them).

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session/FfmpegDisplayLayer.h"
#include "session/TestStreams.h"
#include "session/VideoSink.h"
#include "support/Ratio.h"

using namespace quorvel;
using namespace quorvel::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Resolution {
    const char* name;
    int width, height, frames;
};
constexpr Resolution resolutions[] = {{"1080p", 1920, 1080, 180}, {"2160p", 3840, 2160, 90}};
constexpr VideoCodec codecs[] = {VideoCodec::h264, VideoCodec::hevc};
constexpr int threads = 0;  // FFmpeg's choice, one per core, on both sides

struct Stream {
    std::vector<VideoPacket> packets;
    std::vector<Bytes> payloads;
};

// Encoded on first use, so that a filtered run encodes only what it needs.
const Stream& stream(VideoCodec codec, const Resolution& r) {
    static std::map<std::string, Stream> cache;
    std::string key = toString(codec) + r.name;
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    auto started = Clock::now();
    Stream s;
    s.packets = encodeStream({codec, r.width, r.height, r.frames, false, {0}, 60, "veryfast"});
    std::size_t bytes = 0;
    for (const auto& p : s.packets) {
        s.payloads.push_back(payload(p));
        bytes += p.data.size();
    }
    std::fprintf(stderr, "encoded %s %s: %d frames, %.1f Mbit/s at 60 fps, in %.1f s\n",
                 toString(codec).c_str(), r.name, r.frames, bytes * 8.0 * 60 / r.frames / 1e6,
                 std::chrono::duration<double>(Clock::now() - started).count());
    return cache.emplace(key, std::move(s)).first->second;
}

// --- the bare loop ----------------------------------------------------------

struct BareDecoder {
    explicit BareDecoder(const VideoPacket& key) {
        auto format = VideoFormat::fromParameterSets(key.codec, key.parameterSets).value();
        const AVCodec* codec =
            avcodec_find_decoder(key.codec == VideoCodec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        ctx = avcodec_alloc_context3(codec);
        ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(format.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, format.extradata.data(), format.extradata.size());
        ctx->extradata_size = static_cast<int>(format.extradata.size());
        FfmpegDisplayLayer::applyLowDelaySettings(ctx, threads);
        avcodec_open2(ctx, codec, nullptr);
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
    }
    ~BareDecoder() {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
    // One packet in, its picture out.
    bool decode(const Bytes& data) {
        av_new_packet(pkt, static_cast<int>(data.size()));
        std::memcpy(pkt->data, data.data(), data.size());
        int r = avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        bool got = false;
        while (r >= 0 && avcodec_receive_frame(ctx, frame) == 0) {
            got = true;
            av_frame_unref(frame);
        }
        return got;
    }

    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
};

// --- the pipeline -----------------------------------------------------------

// Counts shown frames and lets the benchmark thread wait for them; records
// when each picture reached the slot. It wakes the waiting thread only once
// the count it waits for is reached: a wake-up per frame would cost the
// decoding thread a system call and a context switch per picture that the
// bare loop does not pay, and that is the harness's, not the sink's.
struct Watcher {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t shown = 0;
    std::size_t awaited = 0;  // what a waiting thread waits for; 0 when none
    Clock::time_point lastPut;

    void put() {
        std::lock_guard lock(mutex);
        lastPut = Clock::now();
    }
    void count() {
        bool reached = false;
        {
            std::lock_guard lock(mutex);
            reached = ++shown == awaited;
        }
        if (reached) changed.notify_one();
    }
    std::size_t shownSoFar() {
        std::lock_guard lock(mutex);
        return shown;
    }
    void waitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        awaited = n;
        changed.wait(lock, [&] { return shown >= n; });
        awaited = 0;
    }
};

// Hands a payload over as soon as the sink has room for it: the sink drops
// what arrives beyond its bound, and a benchmark must count every frame.
// `handed` counts what this sink was given so far; a payload is taken up
// before its frame counts as shown, so fewer than the bound handed and not
// shown means room. At the bound the sender sleeps until half of it is
// decoded, as a connection's thread sleeps in its read: one that spun or
// polled here would take cores from the decoder's slice threads, which the
// bare loop has to itself.
void handOver(VideoSink& sink, Watcher& watcher, std::size_t& handed, Bytes payload) {
    constexpr auto bound = static_cast<std::size_t>(VideoSink::maxWaitingPayloads);
    if (handed - watcher.shownSoFar() >= bound) watcher.waitFor(handed - bound / 2);
    sink.handle(std::move(payload));
    ++handed;
}

std::shared_ptr<VideoSink> makeSink(Watcher& watcher) {
    auto sink = VideoSink::make(std::make_shared<FfmpegDisplayLayer>(
        FfmpegDisplayLayer::Options{FfmpegDisplayLayer::Hardware::software, threads}));
    sink->onShown = [&watcher](double) { watcher.count(); };
    sink->frames()->setOnFrame([&watcher] { watcher.put(); });
    return sink;
}

// One sink for a whole benchmark, as one lives for a whole session: its
// decoder is made once and then decodes pass after pass (each pass starts at
// the stream's keyframe, whose sets are the same every time).
struct Pipeline {
    Watcher watcher;
    std::shared_ptr<VideoSink> sink = makeSink(watcher);
    std::size_t handed = 0;

    // The payloads arrive as fast as the sink takes them, as a burst from
    // the network would; the pipeline has to keep up. Seconds for the stream.
    double pass(const Stream& s) {
        std::vector<Bytes> payloads = s.payloads;  // the connection's own buffers
        auto t0 = Clock::now();
        for (auto& p : payloads) handOver(*sink, watcher, handed, std::move(p));
        watcher.waitFor(handed);
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }
};

double barePass(BareDecoder& decoder, const Stream& s) {
    auto t0 = Clock::now();
    std::size_t pictures = 0;
    for (const auto& p : s.packets) pictures += decoder.decode(p.data);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return pictures == s.packets.size() ? seconds : 0;
}

std::map<std::string, std::string> ratioLines;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// Bare loop and pipeline take turns, pass by pass and in alternating order,
// so that whatever else the machine does weighs on both alike; each side's
// fastest pass is its cost with the least disturbance. A first pass of each,
// not counted, makes their decoders and fills their buffer pools.
void throughput(benchmark::State& state, VideoCodec codec, Resolution r) {
    const Stream& s = stream(codec, r);
    BareDecoder decoder(s.packets.front());
    Pipeline pipeline;
    barePass(decoder, s);
    pipeline.pass(s);
    std::vector<double> bare, piped;
    for (auto _ : state) {
        bool bareFirst = bare.size() % 2 == 0;
        if (!bareFirst) piped.push_back(pipeline.pass(s));
        bare.push_back(barePass(decoder, s));
        if (bareFirst) piped.push_back(pipeline.pass(s));
        if (bare.back() == 0) {
            state.SkipWithError("the bare loop lost pictures");
            return;
        }
    }
    double frames = static_cast<double>(s.packets.size());
    double bareBest = *std::min_element(bare.begin(), bare.end());
    double pipedBest = *std::min_element(piped.begin(), piped.end());
    state.counters["bare_fps"] = frames / bareBest;
    state.counters["pipeline_fps"] = frames / pipedBest;
    state.counters["ratio"] = bareBest / pipedBest;
    state.counters["ratio_of_medians"] = percentile(bare, 0.5) / percentile(piped, 0.5);
    char line[160];
    std::snprintf(line, sizeof line, "ratio pipeline vs bare decode/%s/%s: %.3f (baseline time / subject time)",
                  toString(codec).c_str(), r.name, bareBest / pipedBest);
    ratioLines[toString(codec) + r.name] = line;
}

// One payload at a time, after a pause as between real frames (decoder and
// queue threads asleep): the time from handing it over until its picture is
// in the slot, against the bare decode of the same frame after the same
// pause. Frame by frame the two alternate; per frame the median over the
// passes counts. A first pass, not counted, warms both decoders up.
void latency(benchmark::State& state, VideoCodec codec, Resolution r) {
    constexpr auto pause = std::chrono::milliseconds(2);
    const Stream& s = stream(codec, r);
    const std::size_t n = s.packets.size();
    BareDecoder decoder(s.packets.front());
    Pipeline pipeline;
    barePass(decoder, s);
    pipeline.pass(s);
    std::vector<std::vector<double>> piped(n), bare(n);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i) {
            std::this_thread::sleep_for(pause);
            auto t0 = Clock::now();
            decoder.decode(s.packets[i].data);
            bare[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());

            Bytes payload = s.payloads[i];
            pipeline.sink->frames()->take();  // the view drew the last one
            std::this_thread::sleep_for(pause);
            t0 = Clock::now();
            pipeline.sink->handle(std::move(payload));
            pipeline.watcher.waitFor(++pipeline.handed);
            std::lock_guard lock(pipeline.watcher.mutex);
            piped[i].push_back(std::chrono::duration<double, std::micro>(pipeline.watcher.lastPut - t0).count());
        }
    }
    std::vector<double> added(n), decode(n);
    for (std::size_t i = 0; i < n; ++i) {
        decode[i] = percentile(bare[i], 0.5);
        added[i] = percentile(piped[i], 0.5) - decode[i];
    }
    state.counters["added_median_us"] = percentile(added, 0.5);
    state.counters["added_p99_us"] = percentile(added, 0.99);
    state.counters["decode_median_us"] = percentile(decode, 0.5);
}

std::size_t statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field)));
    return 0;
}

// The child's side of the memory figure: a fresh process that reads the
// stream's payloads from `input`, shows them with a view that keeps the
// picture it last took until the next one arrives, and writes its resident
// memory before showing and its peak to `output` (KiB).
int showStream(const char* input, const char* output) {
    std::vector<Bytes> payloads;
    std::ifstream in(input, std::ios::binary);
    std::uint32_t size = 0;
    while (in.read(reinterpret_cast<char*>(&size), sizeof size)) {
        Bytes p(size);
        in.read(reinterpret_cast<char*>(p.data()), size);
        payloads.push_back(std::move(p));
    }
    std::size_t before = statusKiB("VmRSS:");
    {
        Watcher watcher;
        auto sink = makeSink(watcher);
        std::optional<VideoFrame> onScreen;
        std::size_t handed = 0;
        for (Bytes& p : payloads) handOver(*sink, watcher, handed, std::move(p));
        for (std::size_t i = 1; i <= payloads.size(); ++i) {
            watcher.waitFor(i);
            if (auto f = sink->frames()->take()) onScreen = std::move(f);
        }
    }
    std::ofstream(output) << before << " " << statusKiB("VmHWM:") << "\n";
    return 0;
}

// Peak resident memory of a process showing the 2160p HEVC stream, measured
// in a child so that the encoders and the other benchmarks leave no trace.
void memory(benchmark::State& state) {
    const Stream& s = stream(VideoCodec::hevc, resolutions[1]);
    std::string input = "/tmp/quorvel-videosink-bench-" + std::to_string(::getpid());
    std::string output = input + ".result";
    {
        std::ofstream out(input, std::ios::binary);
        for (const Bytes& p : s.payloads) {
            auto size = static_cast<std::uint32_t>(p.size());
            out.write(reinterpret_cast<const char*>(&size), sizeof size);
            out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
        }
    }
    std::size_t before = 0, peak = 0;
    for (auto _ : state) {
        std::string self = std::filesystem::read_symlink("/proc/self/exe");
        char* args[] = {self.data(), const_cast<char*>("--show-stream"), input.data(), output.data(), nullptr};
        pid_t child = 0;
        int status = 0;
        if (posix_spawn(&child, self.c_str(), nullptr, nullptr, args, environ) != 0 ||
            waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the child did not run");
            break;
        }
        std::ifstream(output) >> before >> peak;
    }
    std::filesystem::remove(input);
    std::filesystem::remove(output);
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024;
    state.counters["added_by_showing_MiB"] = static_cast<double>(peak - std::min(peak, before)) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    quietFfmpeg();
    if (argc == 4 && std::string(argv[1]) == "--show-stream") return showStream(argv[2], argv[3]);
    for (const Resolution& r : resolutions) {
        for (VideoCodec codec : codecs) {
            std::string suffix = "/" + toString(codec) + "/" + r.name;
            benchmark::RegisterBenchmark(("throughput" + suffix).c_str(), throughput, codec, r)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(8)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("latency" + suffix).c_str(), latency, codec, r)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(5)
                ->UseRealTime();
        }
    }
    benchmark::RegisterBenchmark("memory/hevc/2160p", memory)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
    int rc = bench::runWithRatios(argc, argv, {});
    for (const auto& [name, line] : ratioLines) std::printf("%s\n", line.c_str());
    return rc;
}
