#include "system/Diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/Bundle.h"
#include "base/Files.h"
#include "system/CrashLogger.h"
#include "base/Log.h"

namespace quorvel::Diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// How many bytes at p one U+FFFD stands for: the longest start of a sequence
// that could still have become a character, at least one byte. A character
// cut by a byte limit thus turns into a single replacement, while stray
// continuation bytes each get their own.
std::size_t maximalSubpart(const unsigned char* p, std::size_t left) {
    unsigned char lead = p[0];
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the next byte
    if (lead >= 0xC2 && lead <= 0xDF) need = 1;
    else if (lead == 0xE0) need = 2, low = 0xA0;
    else if (lead == 0xED) need = 2, high = 0x9F;  // no surrogates
    else if (lead >= 0xE1 && lead <= 0xEF) need = 2;
    else if (lead == 0xF0) need = 3, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) need = 3;
    else if (lead == 0xF4) need = 3, high = 0x8F;  // nothing above U+10FFFF
    else return 1;
    std::size_t n = 1;
    while (n <= need && n < left && p[n] >= low && p[n] <= high) {
        low = 0x80;
        high = 0xBF;
        ++n;
    }
    return std::min(n, need);
}

// Opens a regular file for reading; anything else (a folder, a pipe that
// would block the connection's queue, a device) counts as unreadable, and so
// does a link: what goes to the peer is the log folder's own files, never
// one that a link in it names.
int openRegular(const fs::path& file, off_t& size) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = st.st_size;
    return fd;
}

// Up to `limit` bytes from `offset` on; none when the file cannot be read.
std::optional<std::string> readFrom(int fd, off_t offset, std::size_t limit) {
    std::string bytes(limit, '\0');
    std::size_t done = 0;
    while (done < limit) {
        ssize_t n = ::pread(fd, bytes.data() + done, limit - done, offset + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += std::size_t(n);
    }
    bytes.resize(done);
    return bytes;
}

// Only the tail is read: the answer holds no more, and a log that has grown
// for months need not pass through memory whole.
std::optional<std::string> readTail(const fs::path& file, std::size_t limit) {
    off_t size = 0;
    int fd = openRegular(file, size);
    if (fd < 0) return std::nullopt;
    off_t start = size > off_t(limit) ? size - off_t(limit) : 0;
    auto bytes = readFrom(fd, start, limit);
    ::close(fd);
    return bytes;
}

std::optional<std::string> readHead(const fs::path& file, std::size_t limit) {
    off_t size = 0;
    int fd = openRegular(file, size);
    if (fd < 0) return std::nullopt;
    auto bytes = readFrom(fd, 0, limit);
    ::close(fd);
    return bytes;
}

// The product name in any case. It is plain ASCII, so no locale changes how
// its letters fold.
bool namesThisProgram(std::string_view name) {
    constexpr std::string_view product = "quorvel";
    auto it = std::search(name.begin(), name.end(), product.begin(), product.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
    });
    return it != name.end();
}

struct Report {
    fs::path path;
    std::string name;
    fs::file_time_type modified;
};

// The matching reports, newest first; an unreadable date counts as the
// distant past, equal dates keep the listing's order. None when the folder
// cannot be listed.
std::vector<Report> matchingReports(const fs::path& folder) {
    std::vector<Report> reports;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!namesThisProgram(name)) continue;
        std::error_code timeError;
        auto modified = it->last_write_time(timeError);
        if (timeError) modified = fs::file_time_type::min();
        reports.push_back({it->path(), std::move(name), modified});
    }
    if (ec) return {};
    std::stable_sort(reports.begin(), reports.end(),
                     [](const Report& a, const Report& b) { return a.modified > b.modified; });
    return reports;
}

// User-perceived characters; a byte that is no UTF-8 counts as one.
std::size_t graphemeCount(std::string_view text) {
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    std::size_t count = 0;
    utf8proc_int32_t previous = -1, state = 0;
    while (left > 0) {
        utf8proc_int32_t scalar = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &scalar);
        if (n <= 0) {
            n = 1;
            scalar = 0xFFFD;
        }
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, scalar, &state)) ++count;
        previous = scalar;
        p += n;
        left -= n;
    }
    return count;
}

// The peer's name chooses a file name, so it must not leave the folder or
// cut the name short: "/" and NUL become "-", and a name of dots only (or
// none) is not used as it stands.
std::string fileStem(const std::string& peerName) {
    std::string stem = peerName;
    std::replace(stem.begin(), stem.end(), '/', '-');
    std::replace(stem.begin(), stem.end(), '\0', '-');
    if (stem.find_first_not_of('.') == std::string::npos) stem = "Gegenstelle" + stem;
    return stem;
}

}  // namespace

std::string decodeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        utf8proc_int32_t scalar = 0;
        auto n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &scalar);
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(p), std::size_t(n));
        } else {
            n = static_cast<utf8proc_ssize_t>(maximalSubpart(p, left));
            out += replacementCharacter;
        }
        p += n;
        left -= std::size_t(n);
    }
    return out;
}

DiagnosticsReport collect() {
    DiagnosticsReport report;
    fs::path logFile = Log::path();
    // Without a home folder there is nothing of ours to read, and a relative
    // path would read from wherever the process happens to run.
    if (logFile.empty()) return report;
    if (auto tail = readTail(logFile, logTailBytes)) report.log = decodeUtf8(*tail);

    auto reports = matchingReports(logFile.parent_path() / "DiagnosticReports");
    if (reports.size() > maxCrashReports) reports.resize(maxCrashReports);
    for (const auto& r : reports) {
        // An unreadable report is left out, not replaced by an older one.
        auto head = readHead(r.path, crashReportBytes);
        if (!head) continue;
        report.crashes.push_back("=== " + r.name + "\n" + decodeUtf8(*head));
    }
    return report;
}

void store(const std::string& peerName, const std::string& log, const std::vector<std::string>& crashes) {
    fs::path logFile = Log::path();
    if (logFile.empty()) {
        Log::info("Diagnose von " + peerName + " nicht gespeichert: kein Benutzerordner");
        return;
    }
    fs::path folder = logFile.parent_path() / "Quorvel-Remote";
    std::error_code ec;
    fs::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
    std::string stem = fileStem(peerName);
    // Each file is tried even when another failed; only what was written
    // may be called saved.
    std::vector<std::string> failed;
    auto save = [&](const std::string& name, const std::string& text) {
        if (!Files::replaceAtomically(folder / name, decodeUtf8(text), 0600)) failed.push_back(name);
    };
    save(stem + ".log", log);
    for (std::size_t i = 0; i < crashes.size(); ++i) save(stem + "-crash-" + std::to_string(i + 1) + ".txt", crashes[i]);
    if (!failed.empty()) {
        std::string names;
        for (const auto& name : failed) names += (names.empty() ? "" : ", ") + name;
        Log::info("Diagnose von " + peerName + " nicht gespeichert in " + folder.string() + ": " + names);
        return;
    }
    Log::info("Diagnose von " + peerName + " gespeichert: Log " + std::to_string(graphemeCount(log)) +
              " Zeichen, " + std::to_string(crashes.size()) + " Absturzberichte");
}

std::size_t pruneReports(const fs::path& folder) {
    auto reports = matchingReports(folder);
    std::size_t removed = 0;
    for (std::size_t i = keptCrashReports; i < reports.size(); ++i) {
        std::error_code ec;
        // Only files: whatever else carries the name is not ours to remove.
        if (fs::is_regular_file(fs::symlink_status(reports[i].path, ec)) && fs::remove(reports[i].path, ec)) ++removed;
    }
    return removed;
}

void installExceptionLogger() {
    fs::path logFile = Log::path();
    if (logFile.empty()) return;  // no place for a report
    fs::path folder = logFile.parent_path() / "DiagnosticReports";
    std::error_code ec;
    fs::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
    if (std::size_t removed = pruneReports(folder))
        Log::info("Alte Absturzberichte entfernt: " + std::to_string(removed));
    CrashLogger::install(logFile, folder, "Programm: Quorvel Empfänger " + Bundle::version() + "\n");
}

}  // namespace quorvel::Diagnostics
