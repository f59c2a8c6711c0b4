#pragma once
// Where input capture gets its events: session-wide from the X server, or
// from the stream window alone. Capture decides; a source only reports what
// happened and carries out the decisions it can (withholding keys from the
// local desktop). Unit tests drive capture through a fake source.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/Geometry.h"

class QWindow;

namespace quorvel {

// One step of a mouse wheel in the sender's scroll points, both ways.
inline constexpr double wheelStepPoints = 10;

// The sender's phases of a scroll gesture.
namespace ScrollPhase {
inline constexpr std::int64_t began = 1, changed = 2, ended = 4;
}

// Whether the local keyboard has the key beside the left Shift (ISO, 102
// keys and more) or not (ANSI), or is a Japanese one (JIS). The sender's
// own ISO keyboards report the key left of "1" under another code than its
// ANSI and JIS ones, so the map of the keys there depends on it.
enum class KeyboardShape { ansi, iso, jis };

// What a source that sees no keyboard of its own learns of it from the
// desktop: its shape as of now, and each press of the user's (the ISO key
// tells the shape). Empty functions: ANSI, nothing learnt.
struct KeyboardWatch {
    std::function<KeyboardShape()> shape;
    std::function<void(std::uint32_t evdev)> pressed;
};

// The modifiers as one event reports them itself.
struct ModifierState {
    bool shift = false, control = false, alt = false, super = false, capsLock = false;
    bool operator==(const ModifierState&) const = default;
};

// One local input event in the terms capture works in: evdev key codes,
// the sender's button numbers, global pixels with the origin at the top
// left of the desktop, and scroll amounts in points (dy > 0 scrolls up, dx
// > 0 scrolls left, as a wheel turned away from the user).
struct LocalInput {
    // focusLost: the keyboard went to another window, where keys held now
    // are released unseen.
    enum class Kind { key, button, motion, scroll, focusLost };
    Kind kind = Kind::motion;
    std::uint32_t key = 0;     // evdev code
    bool down = false;         // key, button
    bool repeat = false;       // a key-down that the keyboard's auto-repeat made
    std::int64_t button = 0;   // 0 left, 1 right, 2 middle, 3 and up the extra buttons
    Point position;            // where the pointer is
    double dx = 0, dy = 0;     // motion: the pointer's travel; scroll: points
    bool continuous = false;   // scroll from a device that scrolls by pixels (touchpad)
    std::int64_t phase = -1;   // scroll: the toolkit's gesture phase in the sender's values; -1 unknown
    bool injected = false;     // posted by this program itself
    // Keys: the modifiers in effect as the event itself reports them, with
    // the event's own key already pressed or released. Absent where capture
    // follows the modifier keys itself (it sees them all session-wide).
    std::optional<ModifierState> modifiers;
    // A press of a chord's key (KeyChords): whether the source saw the
    // chord's grab take it.
    // Absent where the source cannot tell, and capture judges by the
    // modifier keys it saw go down.
    std::optional<bool> hotKey;
};

class InputSource {
public:
    // Returns true when the event is swallowed (the source keeps it from
    // the local desktop where it can).
    using Sink = std::function<bool(const LocalInput&)>;

    virtual ~InputSource() = default;
    // True for a source that sees the whole session (edge checks need it).
    virtual bool sessionWide() const = 0;
    // Begins reporting to `sink` on the main thread; false when the source
    // cannot work here.
    virtual bool start(Sink sink) = 0;
    virtual void stop() = 0;
    virtual void setWindow(QWindow* window) = 0;
    // While on, keys are withheld from the local desktop.
    virtual void setForwarding(bool on) = 0;
    // The union of all monitors, and the primary one, in global pixels.
    virtual std::optional<Rect> desktop() const = 0;
    virtual std::optional<Rect> primaryBounds() const = 0;
    // Whether Caps Lock is engaged right now.
    virtual bool capsLocked() const = 0;
    // The modifiers held and the lock engaged on the keyboard right now, as
    // the desktop knows them; none where the source cannot ask (its events
    // then report them one by one).
    virtual std::optional<ModifierState> modifiersNow() const { return std::nullopt; }
    // The local keyboard's, as of its last change; ANSI where nothing tells.
    virtual KeyboardShape keyboardShape() const { return KeyboardShape::ansi; }
};

}  // namespace quorvel
