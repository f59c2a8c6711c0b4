#pragma once
// Whether the computer runs on mains power and whether its lid is closed.

#include <functional>

namespace quorvel::PowerState {
bool onAC();        // true when unknown
bool lidClosed();   // false when unknown
}  // namespace quorvel::PowerState
