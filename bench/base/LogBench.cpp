// What Log::info costs the caller (stamp, line, system-log mirror, hand-over
// to the log queue) against formatting the same line with snprintf.

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "support/Ratio.h"
#include "base/Log.h"

namespace {

constexpr int iterations = 200000;
const char* message = "Video 2560×1440 @ 60 fps, HEVC, 34.2 Mbit/s";

void logInfo(benchmark::State& state) {
    for (auto _ : state) quorvel::Log::info(message);
    quorvel::Log::Testing::drain();
}
BENCHMARK(logInfo)->Iterations(iterations);

// The same without the system-log call, to show how the cost splits.
void logInfoWithoutMirror(benchmark::State& state) {
    quorvel::Log::Testing::setMirror([](std::string_view) {});
    for (auto _ : state) quorvel::Log::info(message);
    quorvel::Log::Testing::drain();
    quorvel::Log::Testing::setMirror(nullptr);
}
BENCHMARK(logInfoWithoutMirror)->Iterations(iterations);

void snprintfLine(benchmark::State& state) {
    char buf[256];
    for (auto _ : state) {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d %s\n", tm.tm_hour, tm.tm_min,
                              tm.tm_sec, 0, message);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(snprintfLine)->Iterations(iterations);

}  // namespace

int main(int argc, char** argv) {
    // Keep the benchmark's lines out of the real log.
    auto home = std::filesystem::temp_directory_path() / "quorvel-log-bench";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    int rc = quorvel::bench::runWithRatios(argc, argv, {
        {"Log.info vs snprintf", "logInfo/iterations:200000", "snprintfLine/iterations:200000"},
        {"Log.info without syslog vs snprintf", "logInfoWithoutMirror/iterations:200000",
         "snprintfLine/iterations:200000"}});
    std::filesystem::remove_all(home);
    return rc;
}
