#include "base/Log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "base/Files.h"
#include "base/Home.h"
#include "platform/dispatch/SerialQueue.h"

namespace quorvel::Log {

namespace fs = std::filesystem;

namespace {

// Never destroyed: threads of the pool may still log while static objects
// go away at exit.
struct State {
    std::shared_ptr<SerialQueue> queue = SerialQueue::make("quorvel.log");
    std::optional<fs::path> file;  // touched only on the log queue
    std::mutex mirrorMutex;
    std::function<void(std::string_view)> mirror;      // guarded by mirrorMutex
    std::function<void(std::string_view)> systemSink;  // guarded by mirrorMutex
};
State& state() {
    static auto* s = new State;
    return *s;
}
const std::shared_ptr<SerialQueue>& queue() { return state().queue; }

const fs::path& logFile() {
    auto& file = state().file;
    if (!file) {
        // Without a home folder the lines go to the system log only.
        const fs::path home = Home::directory();
        file = fs::path();
        if (!home.empty()) {
            fs::path dir = home / "Library" / "Logs";
            std::error_code ec;
            fs::create_directories(dir, ec);
            file = dir / "Quorvel.log";
        }
    }
    return *file;
}

// "HH:mm:ss.SSS" in local time. localtime_r keeps concurrent callers apart.
std::string stamp() {
    auto now = Time::wall();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    std::time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::seconds>(ms)));
    long milli = static_cast<long>(ms.count() % 1000);
    if (milli < 0) {
        milli += 1000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
    return buf;
}

// Opened and closed for every line, so a file removed or moved away while the
// program runs is simply created again by the next line.
void writeLine(const std::string& line) {
    const fs::path& file = logFile();
    if (file.empty()) return;
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    Files::writeAll(fd, line);
    ::close(fd);
}

// To syslog(3) behind `prefix`, unless a test has put `sink` in its place.
void toSystemLog(std::function<void(std::string_view)> State::*sink, std::string_view message,
                 const char* prefix = "Quorvel: ") {
    {
        std::lock_guard lock(state().mirrorMutex);
        if (auto& replacement = state().*sink) {
            replacement(message);
            return;
        }
    }
    ::syslog(LOG_USER | LOG_INFO, "%s%.*s", prefix, static_cast<int>(message.size()), message.data());
}

}  // namespace

void info(std::string_view message) {
    std::string line = stamp();
    line.reserve(line.size() + message.size() + 2);
    line += ' ';
    line += message;
    line += '\n';
    toSystemLog(&State::mirror, message);
    queue()->async([line = std::move(line)] { writeLine(line); });
}

void system(std::string_view message) { toSystemLog(&State::systemSink, message); }

void systemLine(std::string_view line) { toSystemLog(&State::systemSink, line, ""); }

fs::path path() {
    fs::path p;
    queue()->sync([&] { p = logFile(); });
    return p;
}

namespace Testing {
void reset() {
    queue()->sync([] { state().file.reset(); });
}
void drain() { queue()->drain(); }
void setMirror(std::function<void(std::string_view)> m) {
    std::lock_guard lock(state().mirrorMutex);
    state().mirror = std::move(m);
}
void setSystemSink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(state().mirrorMutex);
    state().systemSink = std::move(sink);
}
fs::path file() { return path(); }
}  // namespace Testing

}  // namespace quorvel::Log
