#pragma once
// One InputEvent as a line of text with the sender's key names, for the
// development sender's output and for test failures.

#include <ostream>
#include <string>

#include "protocol/Control.h"

namespace quorvel {

std::string describe(const InputEvent& event);
// Modifier flags as names ("Shift+Command"), "-" for none.
std::string describeFlags(std::uint64_t flags);

}  // namespace quorvel
