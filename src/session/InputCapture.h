#pragma once
// Watches the local keyboard and mouse while a display session runs. While
// forwarding is on, every key, modifier, button, move and scroll becomes an
// InputEvent for the sender; keys are withheld from the local desktop,
// pointer events are not. At all times it watches for the hot key
// Control-Alt-Super-Return, which toggles forwarding, and, when the
// edge-switch setting is on, for a sustained push of the pointer against the
// left or right edge of the desktop, which switches control between this
// computer and the sender.
//
// Session-wide capture (XInput2 raw events on the root window, the hot key
// as a passive grab) needs an X11 session with XInput2 and XTest; otherwise,
// and always on Wayland, only the stream window's own events are seen.
//
// Everything runs on the main thread.

#include <functional>
#include <memory>

#include "protocol/Control.h"
#include "session/VideoGeometry.h"

class QWidget;

namespace quorvel {

class InputCapture : public std::enable_shared_from_this<InputCapture> {
public:
    static std::shared_ptr<InputCapture> make();
    ~InputCapture();

    void setForwarding(bool on);
    bool forwarding() const { return forwarding_; }

    // Receives forwarded events, synchronously while the event is handled.
    std::function<void(const InputEvent&)> onEvent;
    // The hot key was pressed; called from the main queue.
    std::function<void()> onToggle;
    // An edge push was detected: the forwarding state wanted (true: to the
    // sender) and where to put the pointer, in global pixels; main queue.
    std::function<void(bool toSender, Point global)> onEdgeSwitch;
    // Global pixels to the unit square of the picture; absent: the primary
    // display's bounds.
    std::function<Point(double x, double y)> mapPoint;

    // The window that holds the keyboard grab while forwarding and whose
    // own events feed the in-window mode; nullptr detaches.
    void setWindow(QWidget* streamWindow);

    // (Re)installs capture; start always stops first, so starts never stack.
    void start();
    // Removes capture and releases held keys.
    void stop();
    // A key-up for every key whose key-down went to the sender, then one
    // modifier reset.
    void releaseHeldKeys();
    // True while session-wide capture is installed.
    bool usesEventTap() const { return usesEventTap_; }

    // Moves the local pointer to a global position; nothing without X.
    static void warpPointer(Point global);

private:
    InputCapture() = default;

    bool forwarding_ = false;
    bool usesEventTap_ = false;
};

}  // namespace quorvel
