#pragma once
// The one logging call. Each message goes to the system log at once ("Quorvel: "
// + message) and, stamped with the local date and time
// ("YYYY-MM-DDTHH:mm:ss.SSS"), to $XDG_STATE_HOME/Quorvel/Quorvel.log
// (~/.local/state/Quorvel/ by default) from the serial "quorvel.log" queue.
// The folder is the user's alone (0700), the file too (0600): it holds peer
// names and addresses. A link in the place of either is never followed, and a
// file of another owner or with a second name takes no lines. Never fails,
// never blocks on the file.
//
// Layer base, the ground floor: what every layer uses. It may use the dispatch
// queues and clocks beside it, the standard library, OpenSSL and nlohmann-json.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace quorvel::Log {

void info(std::string_view message);

// The log never grows without bound: when the program starts, a file
// beyond trimAbove bytes keeps only its newest trimTo bytes (whole lines).
inline constexpr std::size_t trimAbove = 10'000'000;
inline constexpr std::size_t trimTo = 1'000'000;

// Diagnostic lines that go to the system log only ("Quorvel: " + message),
// not into the file.
void system(std::string_view message);
// A system-log line written as it stands, for the parts that name
// themselves after the program ("Quorvel audio: …").
void systemLine(std::string_view line);

// The log file; its folder exists once this returns. Empty when there is
// no home folder or the folder belongs to someone else. Others that keep
// files beside the log (diagnostics, crash reports) start from here.
std::filesystem::path path();

// Hooks for tests: the file path is fixed (and an oversized file trimmed) at
// the first write, so a test that changes HOME or XDG_STATE_HOME resets it; drain waits for queued writes; the mirror replaces
// syslog(3) (nullptr restores it).
namespace Testing {
void reset();
void drain();
void setMirror(std::function<void(std::string_view)> mirror);
// Receives what Log::system writes (without the "Quorvel: " prefix) and what
// Log::systemLine writes (whole) instead of syslog(3); nullptr restores it.
void setSystemSink(std::function<void(std::string_view)> sink);
std::filesystem::path file();
}  // namespace Testing

}  // namespace quorvel::Log
