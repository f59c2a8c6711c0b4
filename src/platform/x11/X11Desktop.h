#pragma once
// The desktop seam filled from the X server: its outputs, XInput2 and XTest
// for session-wide input in an X11 session, the warp, and the window
// manager's workspace hint. In a Wayland session the same server is
// XWayland: it still lists the displays and describes nothing of the
// keyboard the compositor uses, and it sees no input but its own clients',
// so there is no session-wide input and no warp.

#include <memory>

#include "platform/Desktop.h"

namespace quorvel::X11Desktop {

// `display` null means $DISPLAY.
std::shared_ptr<Desktop> make(SessionKind kind, const char* display = nullptr);

}  // namespace quorvel::X11Desktop
