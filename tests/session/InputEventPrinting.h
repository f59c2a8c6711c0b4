#pragma once
// Readable input events in test failures.

#include <ostream>

#include "session/InputEventText.h"

namespace quorvel {
inline void PrintTo(const InputEvent& e, std::ostream* os) { *os << describe(e); }
inline void PrintTo(const InputEvent::Key& k, std::ostream* os) { *os << describe(InputEvent(k)); }
}  // namespace quorvel
