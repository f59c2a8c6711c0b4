#pragma once
// Starting the receiver when the user logs in: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart) that starts the
// program binary that is running now.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::LoginItem {

bool enabled();
// Writes or removes the entry and logs the outcome.
void set(bool on);

// The entry's path; nullopt when neither $XDG_CONFIG_HOME nor $HOME is set.
std::optional<std::filesystem::path> entryPath();
// The entry for `program`; nullopt when the path cannot be written into one
// (a line break in it).
std::optional<std::string> entryFor(const std::filesystem::path& program);

}  // namespace quorvel::LoginItem
