#pragma once
// The X server's displays as XRandR describes them: one entry per connected
// output that is showing a picture, in the server's output order; where
// someone defined monitors of their own on the server, those first, and the
// outputs they do not lie on.

#include <vector>

#include "platform/DisplayOutput.h"

namespace quorvel {

namespace X11Displays {
// Empty when no X display is reachable or it lacks RandR. `name` null means $DISPLAY.
std::vector<DisplayOutput> list(const char* name = nullptr);
}  // namespace X11Displays

}  // namespace quorvel
