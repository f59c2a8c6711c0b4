#pragma once
// What the build tells the program about itself: version, build number and
// where the resources (translations, icons) are.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::Bundle {

// "0.1" style version and the build number, both from the build.
std::string version();
std::string buildNumber();

// The resources folder: $QUORVEL_RESOURCES when set, else a "resources" folder
// beside the executable or up to three levels above it (the build tree), else
// the installed "../share/quorvel". Absent when none exists.
std::optional<std::filesystem::path> resourceDir();

// A file inside the resources, e.g. resource("Localization/en.json").
std::optional<std::filesystem::path> resource(const std::filesystem::path& relative);

}  // namespace quorvel::Bundle
