#pragma once
// A stored file that cannot be used (undecodable, oversized, not a regular
// file, unreadable) is moved out of the way before the program falls back
// and later writes a fresh one: renamed beside the original with "damaged"
// and the time appended, so that whatever it held can still be recovered,
// and said once in the log.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::DamagedFile {

// Renames `file` to "<name>.damaged-YYYYMMDD-HHMMSS" (a counter after it when
// that name is taken) and logs one line naming `problem`. The new path; none
// when the file could not be moved (the log line says so).
std::optional<std::filesystem::path> setAside(const std::filesystem::path& file, const std::string& problem);

}  // namespace quorvel::DamagedFile
