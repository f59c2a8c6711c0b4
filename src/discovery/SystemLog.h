#pragma once
// Diagnostic lines that go to the system log only, not into the log file:
// syslog(3) as "Quorvel: " and the message, like the mirror of every Log line.

#include <functional>
#include <string_view>

namespace quorvel::SystemLog {

void write(std::string_view message);

namespace Testing {
// Receives every message (without the prefix) instead of syslog(3); nullptr
// restores it.
void setSink(std::function<void(std::string_view)> sink);
}  // namespace Testing

}  // namespace quorvel::SystemLog
