#pragma once
// Tells the window manager which monitor a full-screen window fills (the
// EWMH hint _NET_WM_FULLSCREEN_MONITORS), instead of leaving it to its own
// idea of the screen: with one X screen split into several RandR monitors
// some managers (xfwm4) stretch a full-screen window over all of them.
//
// Only X11 has the hint; on other platforms this does nothing.

class QWindow;

namespace quorvel::FullscreenMonitors {

// After the window was asked to go full screen: it fills exactly the RandR
// monitor that covers its screen's area, if one does.
void fillScreenOf(QWindow& window);

}  // namespace quorvel::FullscreenMonitors
