#pragma once
// Turns received InputEvents into local input events, so that a remote
// keyboard and mouse operate this computer: the counterpart of capture.
// Positions arrive in the unit square of one display and land on it;
// modifiers follow the flags of every key and flags event; buttons and keys
// it pressed are tracked so that releaseAll never leaves one stuck. What it
// posts is recorded, so that capture on the same desktop passes it by.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "protocol/Control.h"
#include "platform/InputPoster.h"
#include "session/VideoGeometry.h"

namespace quorvel {

class InputInjector {
public:
    // Pointer positions never reach the far edges of the display.
    static constexpr double maxUnit = 0.9999;
    // A scroll larger than this many wheel steps is cut to it.
    static constexpr int maxWheelSteps = 100;

    // Where the desktop posts (Desktop::poster).
    explicit InputInjector(std::unique_ptr<InputPoster> poster);
    ~InputInjector();

    void handle(const InputEvent& event);
    // Releases every button, key and modifier it holds.
    void releaseAll();

    std::uint32_t displayID = 0;

    const std::set<std::int64_t>& pressed() const { return pressed_; }
    std::optional<Point> lastPoint() const { return lastPoint_; }

private:
    Point point(double x, double y);
    Point centre();
    void key(const InputEvent::Key& k);
    void flags(const InputEvent::Flags& f);
    void syncModifiers(std::uint64_t flags);
    void scroll(const InputEvent::Scroll& s);
    void pressKey(std::uint32_t evdev, bool down);

    std::unique_ptr<InputPoster> poster_;
    std::set<std::int64_t> pressed_;
    std::set<std::uint32_t> heldKeys_;  // evdev codes, modifiers included
    std::optional<Point> lastPoint_;
    double scrollRestX_ = 0, scrollRestY_ = 0;  // points short of a whole wheel step
};

}  // namespace quorvel
