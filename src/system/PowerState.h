#pragma once
// Whether the computer runs on mains power (from the kernel's power supplies
// under <root>/sys/class/power_supply) and whether its lid is closed (from
// logind).

#include <filesystem>

namespace quorvel::PowerState {

// True unless a battery is known to carry the load: true when unknown.
bool onAC();
bool onAC(const std::filesystem::path& root);
// False when unknown.
bool lidClosed();

}  // namespace quorvel::PowerState
