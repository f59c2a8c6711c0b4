#pragma once
// The last words of a dying process. Handlers for an uncaught exception and
// for the fatal signals SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT append
// "ABSTURZ: " + what happened + a backtrace to the log file and write the
// same as a crash report ("Quorvel-YYYY-MM-DD-HHMMSS.crash"), then let the
// process die by the default action, so that a core dump or the parent's
// wait status still tell the truth.

#include <filesystem>
#include <string_view>

namespace quorvel::CrashLogger {

// Everything a handler needs is prepared here: in a signal handler no memory
// may be allocated and no lock taken, so the paths, the report's header and
// the unwinder are fixed now. Calling it again replaces the paths.
void install(const std::filesystem::path& logFile, const std::filesystem::path& reportFolder,
             std::string_view header);

}  // namespace quorvel::CrashLogger
