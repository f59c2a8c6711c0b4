#pragma once
// The one logging call. Each message goes to the system log at once ("Quorvel: "
// + message) and, stamped "HH:mm:ss.SSS", to ~/Library/Logs/Quorvel.log from the
// serial "quorvel.log" queue. Never fails, never blocks on the file.
//
// Layer base, the ground floor: what every layer uses. It may use the dispatch
// queues and clocks beside it, the standard library, OpenSSL and nlohmann-json.

#include <filesystem>
#include <functional>
#include <string_view>

namespace quorvel::Log {

void info(std::string_view message);

// Diagnostic lines that go to the system log only ("Quorvel: " + message),
// not into the file.
void system(std::string_view message);
// A system-log line written as it stands, for the parts that name
// themselves after the program ("Quorvel audio: …").
void systemLine(std::string_view line);

// The log file ("Library/Logs/Quorvel.log" under the home folder); its
// folder exists once this returns. Empty when there is no home folder.
// Others that keep files beside the log (diagnostics, crash reports) start
// from here.
std::filesystem::path path();

// Hooks for tests: the file path is fixed at the first write, so a test that
// changes HOME resets it; drain waits for queued writes; the mirror replaces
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
