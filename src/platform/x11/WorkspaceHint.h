#pragma once
// Puts a window on every workspace of the desktop, as a window that follows
// the user wherever they are must be (the pairing panel, the picture of the
// sender). Only X11 knows workspaces a client may name: on Wayland the
// compositor alone places windows, and the offscreen platform has none, so
// there it does nothing.

class QWidget;
class QWindow;

namespace quorvel::WorkspaceHint {

// Set before the window is mapped, which is when the window manager reads it;
// managers drop it again when a window is hidden, so set it before each show.
// Qt adds its own states (above, full screen) to what it finds.
void stickToEveryWorkspace(QWidget& window);
void stickToEveryWorkspace(QWindow& window);

}  // namespace quorvel::WorkspaceHint
