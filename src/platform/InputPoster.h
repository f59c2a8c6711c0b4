#pragma once
// Where the input injector posts to: XTest on X11, a recording fake in
// tests. Keys are evdev codes, buttons the sender's numbers (0 left, 1
// right, 2 middle, 3 and up the extra buttons), positions global pixels.

#include <cstdint>
#include <optional>

#include "base/Geometry.h"
#include "platform/InputSource.h"

namespace quorvel {

class InputPoster {
public:
    virtual ~InputPoster() = default;
    // Each returns false when nothing could be posted (a key or button the
    // local system does not have, no connection).
    virtual bool key(std::uint32_t evdev, bool down) = 0;
    virtual bool button(std::int64_t button, bool down, Point at) = 0;
    virtual bool move(Point at) = 0;
    // Wheel steps: vertical > 0 scrolls up, horizontal > 0 scrolls left.
    virtual bool wheel(int vertical, int horizontal) = 0;
    // The bounds of `display`, the primary display's when there is none of
    // that id; absent when no display can be asked.
    virtual std::optional<Rect> bounds(std::uint32_t display) = 0;
    virtual bool capsLocked() = 0;
    // The local keyboard's, which decides where two of the sender's keys go.
    virtual KeyboardShape keyboardShape() { return KeyboardShape::ansi; }
};

}  // namespace quorvel
