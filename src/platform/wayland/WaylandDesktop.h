#pragma once
// The desktop seam's part that only the Wayland compositor can fill: its own
// shortcuts, which it keeps from every window unless asked to pass them on.
// The rest (displays, the keyboard's description) comes from the X side.

#include "platform/Desktop.h"

namespace quorvel::WaylandDesktop {

// In a Wayland session: with Qt on Wayland, the compositor is asked through
// the keyboard-shortcuts-inhibit protocol; through Xwayland, which the
// compositors let no X client grab the keyboard from, the desktop keeps its
// shortcuts. Elsewhere nothing changes.
void complete(Desktop& desktop);

}  // namespace quorvel::WaylandDesktop
