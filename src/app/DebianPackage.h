#pragma once
// What a downloaded Debian package says of itself: its name and version from
// its control data. The signature vouches for the bytes only; which version
// they are is written inside them, not in the feed that names them. Read by
// dpkg-deb as a child process (no shell, a fixed path, bounded output and
// time), only ever on a package whose signature has been checked.

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

namespace quorvel::DebianPackage {

struct Control {
    std::string package;
    std::string version;
};

inline constexpr const char* dpkgDeb = "/usr/bin/dpkg-deb";
// A control file's two fields are a few dozen bytes; dpkg-deb gets this long.
inline constexpr std::size_t maxOutput = 4096;
inline constexpr std::chrono::seconds timeLimit{30};

// The package's own Package and Version fields, or why they cannot be had
// (a German phrase for the log and the dialog).
std::variant<Control, std::string> readControl(const std::filesystem::path& deb);

}  // namespace quorvel::DebianPackage
