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
// and always on Wayland, only the stream window's own events are seen: no
// edge switching, and the hot key only while the window has the focus.
//
// Everything runs on the main thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "platform/dispatch/Queue.h"
#include "protocol/Control.h"
#include "platform/InputSource.h"
#include "platform/KeyChords.h"
#include "session/VideoGeometry.h"

class QWindow;

namespace quorvel {

class AppSettings;
struct Desktop;

class InputCapture : public std::enable_shared_from_this<InputCapture> {
public:
    // A pointer must push this far against an edge within edgeWindow…
    static constexpr double edgeDistance = 60;  // points: pixels times the screen's pixel ratio
    static constexpr Seconds edgeWindow = 0.5;
    // …and no second switch follows within edgeCooldown.
    static constexpr Seconds edgeCooldown = 0.8;
    // A pixel-scrolling gesture without phases from the platform ends after
    // this long without a scroll.
    static constexpr Seconds scrollQuiet = 0.1;
    // Successive presses count as one multi-click only this close together.
    static constexpr double clickSlop = 4;  // pixels

    // What capture needs from the desktop; tests pass fakes.
    struct Platform {
        // A session-wide source when `sessionWide`, else the window's own.
        std::function<std::unique_ptr<InputSource>(bool sessionWide)> makeSource;
        // Whether the session allows session-wide capture.
        std::function<bool()> sessionWideAllowed;
        Seconds multiClickInterval = 0.4;
        // Physical pixels per point on the picture's screen; 1 when absent.
        std::function<double()> pixelRatio;
        std::shared_ptr<AppSettings> settings;  // the shared settings when null
    };

    // The desktop's own sources: session-wide where it allows, else the window's.
    static std::shared_ptr<InputCapture> make(const std::shared_ptr<const Desktop>& desktop);
    static std::shared_ptr<InputCapture> make(Platform platform);
    ~InputCapture();

    void setForwarding(bool on);
    bool forwarding() const { return forwarding_; }

    // Receives forwarded events, synchronously while the event is handled.
    std::function<void(const InputEvent&)> onEvent;
    // The hot key was pressed; called from the main queue.
    std::function<void()> onToggle;
    // The statistics chord was pressed; called from the main queue.
    std::function<void()> onToggleStatistics;
    // An edge push was detected: the forwarding state wanted (true: to the
    // sender) and where to put the pointer, in global pixels; main queue.
    std::function<void(bool toSender, Point global)> onEdgeSwitch;
    // Global pixels to the unit square of the picture; absent: the primary
    // display's bounds.
    std::function<Point(double x, double y)> mapPoint;

    // The window that holds the keyboard grab while forwarding and whose
    // own events feed the in-window mode; nullptr detaches (before the
    // window goes).
    void setWindow(QWindow* streamWindow);

    // (Re)installs capture; start always stops first, so starts never stack.
    void start();
    // Removes capture and releases held keys.
    void stop();
    // A key-up for every key whose key-down went to the sender, a release
    // of every modifier key it was told is down, then one modifier reset.
    void releaseHeldKeys();
    // True while session-wide capture is installed.
    bool usesEventTap() const { return usesEventTap_; }
    // The local keyboard's shape: the user's choice, else what the source
    // sees of it.
    KeyboardShape keyboardShape() const;
    // The primary display's bounds as the source knows them now; none
    // without a source or where it cannot tell.
    std::optional<Rect> primaryBounds() const;

private:
    explicit InputCapture(Platform platform);

    // One event from the source; true when it is swallowed.
    bool handle(const LocalInput& in);

    bool handleKey(const LocalInput& in);
    // What one of the receiver's own key chords does.
    void chord(ChordAction action);
    // Takes the modifier keys down and the lock from an event that reports
    // them, except for the class of `code`, which its own event decides.
    void adoptModifiers(const ModifierState& state, std::optional<std::uint16_t> code);
    // Takes the modifiers from the keyboard as it is now, where the source
    // can tell.
    void adoptKeyboardState();
    bool handleButton(const LocalInput& in);
    bool handleScroll(const LocalInput& in);
    // Tells the sender that an open scroll gesture ended.
    void endScrollGesture();
    void edgeCheck(const LocalInput& in);
    std::uint64_t modifierFlags() const;
    Point unitPoint(Point global) const;
    void send(const InputEvent& e);
    template <class Fn>
    void later(Fn fn);

    Platform platform_;
    std::unique_ptr<InputSource> source_;
    QWindow* window_ = nullptr;
    bool forwarding_ = false;
    bool usesEventTap_ = false;

    std::set<std::uint16_t> heldKeys_;       // sender codes whose key-down was forwarded
    std::set<std::uint16_t> heldModifiers_;  // sender codes of modifier keys down locally
    bool capsLocked_ = false;
    std::set<std::uint32_t> chordKeysDown_;  // evdev keys of chords pressed: their key-up is swallowed as well
    bool modifiersSent_ = false;             // the sender may hold a modifier
    std::set<std::uint16_t> sentModifiers_;  // sender codes of modifier keys the sender was last told are down

    double edgePush_ = 0;
    Seconds edgePushStart_ = 0;
    Seconds edgeCooldownUntil_ = 0;

    struct Click {
        std::int64_t button = -1;
        Seconds at = 0;
        Point where;
        std::int64_t count = 0;
    } lastClick_;
    std::map<std::int64_t, std::int64_t> pressClicks_;  // buttons held -> clicks of their press

    bool scrolling_ = false;     // a gesture this capture made up the phases of
    bool gestureOpen_ = false;   // the sender was told a gesture began and not yet that it ended
    Timer scrollEnd_;
};

}  // namespace quorvel
