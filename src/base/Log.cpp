#include "base/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// $XDG_STATE_HOME/Quorvel, else ~/.local/state/Quorvel; empty without either.
// A relative XDG_STATE_HOME means nothing, as the base directory rules say.
fs::path stateFolder() {
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "Quorvel";
    const fs::path home = Home::directory();
    if (home.empty()) return {};
    return home / ".local" / "state" / "Quorvel";
}

// What cannot go into the file is said once on standard error and in the
// system log, not for every line.
void complain(const std::string& text) {
    // Touched only on the log queue, which may still run while static
    // objects go away at exit: never destroyed, like the log's state.
    static auto* last = new std::string;
    if (text == *last) return;
    *last = text;
    std::fprintf(stderr, "Quorvel: %s\n", text.c_str());
    ::syslog(LOG_USER | LOG_WARNING, "Quorvel: %s", text.c_str());
}

// At start, a log that has grown beyond trimAbove keeps only its newest
// trimTo bytes, from the first whole line on. Anything that is not a
// regular file is left alone; if the shorter copy cannot be written, the
// log stays as it was.
void trim(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    std::string tail;
    bool cut = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) > trimAbove;
    if (cut) {
        // One byte more than is kept: whether the kept part starts a line.
        tail.resize(trimTo + 1);
        ssize_t n = ::pread(fd, tail.data(), tail.size(), st.st_size - off_t(tail.size()));
        cut = n == ssize_t(tail.size());
    }
    ::close(fd);
    if (!cut) return;
    if (auto newline = tail.find('\n'); newline != std::string::npos) tail.erase(0, newline + 1);
    else tail.erase(0, 1);
    if (!Files::replaceAtomically(file, tail, 0600)) complain("Log-Datei nicht gekürzt: " + file.string());
}

// The folder itself, never what a link in its place points to: a link could
// lead the lines, and the chmod below, into someone else's folder. Opened
// without following links, so that what is checked is what is changed.
bool privateFolder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            complain("Log nur im Systemprotokoll: " + dir.string() + " ist ein Verweis");
        else
            complain("Log nur im Systemprotokoll: " + dir.string() + ": " + std::strerror(errno));
        return false;
    }
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    // Peer names and addresses are nobody else's business.
    if (ours && (st.st_mode & 077)) ::fchmod(fd, 0700);
    ::close(fd);
    if (!ours) complain("Log nur im Systemprotokoll: " + dir.string() + " gehört einem anderen Benutzer");
    return ours;
}

const fs::path& logFile() {
    auto& file = state().file;
    if (!file) {
        // Without a folder of our own the lines go to the system log only.
        file = fs::path();
        const fs::path dir = stateFolder();
        if (dir.empty()) return *file;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (!privateFolder(dir)) return *file;
        file = dir / "Quorvel.log";
        trim(*file);
    }
    return *file;
}

// "YYYY-MM-DDTHH:mm:ss.SSS" in local time. localtime_r keeps concurrent
// callers apart.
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
    char buf[64];  // room for any int the fields could hold
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
    return buf;
}

// Opened and closed for every line, so a file removed or moved away while the
// program runs is simply created again by the next line. Only a regular file
// takes lines: a folder, a device or a pipe in its place is reported once.
//
// A link in its place is not followed (it could name another user's file, or
// one of this user's that is no log), a terminal never becomes the
// program's controlling one, and a file with a second name (a hard link) or
// of another owner takes no lines either.
void writeLine(const std::string& line) {
    const fs::path& file = logFile();
    if (file.empty()) return;
    const char* why = nullptr;
    const int fd = Files::openOwnForAppend(file.c_str(), &why);
    if (fd < 0) {
        if (why) complain("Log-Datei " + std::string(why) + ": " + file.string());
        else complain("Log-Datei nicht beschreibbar: " + file.string() + ": " + std::strerror(errno));
        return;
    }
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
