#include "system/PowerState.h"

namespace quorvel::PowerState {
bool onAC() { return true; }
bool lidClosed() { return false; }
}  // namespace quorvel::PowerState
