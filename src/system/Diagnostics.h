#pragma once
// What a sender gets when it asks why something went wrong here: the tail of
// our own log and the newest crash reports of this program. Also the
// handlers that write such a report when the process dies, and the place
// where diagnostics received from a peer are kept. Nothing here fails.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct DiagnosticsReport {
    std::string log;                   // the log's tail, valid UTF-8
    std::vector<std::string> crashes;  // "=== " + file name + "\n" + the report's start, newest first
};

namespace Diagnostics {

// Byte limits that bound the answer before it is encoded.
inline constexpr std::size_t logTailBytes = 300'000;
inline constexpr std::size_t crashReportBytes = 150'000;
inline constexpr std::size_t maxCrashReports = 3;
// Crash reports of this program kept on disk; older ones go at start.
inline constexpr std::size_t keptCrashReports = 20;

// Reads files under the home folder; called on the connection's queue.
DiagnosticsReport collect();

// Keeps diagnostics that a peer sent in "Quorvel-Remote" beside the log.
void store(const std::string& peerName, const std::string& log, const std::vector<std::string>& crashes);

// Process-wide handlers for an uncaught exception and fatal signals: each
// appends an "ABSTURZ: " report with a backtrace to the log file, writes it
// as a crash report in "DiagnosticReports" beside it as well, and lets the
// process die as it would have. Reports beyond the newest keptCrashReports
// are removed first. Call once, early, on the main thread.
void installExceptionLogger();

// Removes this program's crash reports in `folder` beyond the newest
// keptCrashReports; returns how many went.
std::size_t pruneReports(const std::filesystem::path& folder);

// UTF-8 decoding that never fails: every invalid or cut-off sequence becomes
// one U+FFFD.
std::string decodeUtf8(std::string_view bytes);

}  // namespace Diagnostics
}  // namespace quorvel
