#pragma once
// The user's home folder: $HOME when it names one, else the password
// database's entry for this user. A fixed stand-in (/tmp, /) would be a
// folder that another local user can create first.

#include <filesystem>

namespace quorvel::Home {

// Absolute, or empty when neither source knows one.
std::filesystem::path directory();

}  // namespace quorvel::Home
