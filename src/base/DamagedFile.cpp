/*
 * Renames an unusable file to a timestamped name in its own folder, counting upwards while names
 * are taken, and logs the outcome either way.
 */
#include "base/DamagedFile.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/dispatch/Time.h"
#include "base/Log.h"

namespace quorvel::DamagedFile {

namespace {

std::string stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(Time::wall());
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}

}  // namespace

std::optional<std::filesystem::path> setAside(const std::filesystem::path& file, const std::string& problem) {
    // Built once, so all attempts share one time: a.json becomes a.json.damaged-20250102-030405,
    // then the same with -2, and so on up to -100.
    const std::string base = file.filename().string() + ".damaged-" + stamp();
    int error = 0;
    for (int n = 1; n <= 100; ++n) {
        const auto aside = file.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
        // Never over an earlier damaged file: that one may be the only copy.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            Log::info("Beschädigte Datei " + file.string() + " (" + problem + ") beiseitegelegt als " +
                      aside.filename().string());
            return aside;
        }
        error = errno;
        // Only a taken name leads to another number. Anything else, such as a missing source, ends
        // the loop with its errno kept for the log line.
        if (error != EEXIST) break;
    }
    Log::info("Beschädigte Datei " + file.string() + " (" + problem +
              ") konnte nicht beiseitegelegt werden: " + std::strerror(error));
    return std::nullopt;
}

}  // namespace quorvel::DamagedFile
