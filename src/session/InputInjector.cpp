#include "session/InputInjector.h"

#include <cmath>

#include "platform/InputSource.h"
#include "session/KeyMap.h"

namespace quorvel {
namespace {

double unitClamp(double v) { return v > 0 ? (v > InputInjector::maxUnit ? InputInjector::maxUnit : v) : 0; }

// The pairs of modifier keys whose state the flags carry.
struct ModifierPair {
    std::uint64_t mask, leftBit, rightBit;
    std::uint16_t left, right;
};
constexpr ModifierPair pairs[] = {
    {SenderFlags::shift, SenderFlags::leftShift, SenderFlags::rightShift, 0x38, 0x3C},
    {SenderFlags::control, SenderFlags::leftControl, SenderFlags::rightControl, 0x3B, 0x3E},
    {SenderFlags::option, SenderFlags::leftOption, SenderFlags::rightOption, 0x3A, 0x3D},
    {SenderFlags::command, SenderFlags::leftCommand, SenderFlags::rightCommand, 0x37, 0x36},
};

// Wheel steps in `rest` points, which keeps what is short of a whole step.
int wheelSteps(double& rest) {
    const double steps = std::trunc(rest / wheelStepPoints);
    if (std::abs(steps) > InputInjector::maxWheelSteps) {
        rest = 0;
        return steps > 0 ? InputInjector::maxWheelSteps : -InputInjector::maxWheelSteps;
    }
    rest -= steps * wheelStepPoints;
    return int(steps);
}

}  // namespace

InputInjector::InputInjector(std::unique_ptr<InputPoster> poster) : poster_(std::move(poster)) {}

InputInjector::~InputInjector() = default;

void InputInjector::handle(const InputEvent& event) {
    std::visit(
        [this](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, InputEvent::Key>) {
                key(e);
            } else if constexpr (std::is_same_v<T, InputEvent::Flags>) {
                flags(e);
            } else if constexpr (std::is_same_v<T, InputEvent::MouseMove>) {
                const Point p = point(e.x, e.y);
                if (poster_->move(p)) lastPoint_ = p;
            } else if constexpr (std::is_same_v<T, InputEvent::MouseButton>) {
                if (e.button < 0) return;
                const Point p = point(e.x, e.y);
                if (e.down) {
                    if (!poster_->button(e.button, true, p)) return;
                    pressed_.insert(e.button);
                } else {
                    if (!pressed_.erase(e.button)) return;
                    poster_->button(e.button, false, p);
                }
                lastPoint_ = p;
            } else {
                scroll(e);
            }
        },
        event.event);
}

void InputInjector::releaseAll() {
    const Point at = lastPoint_ ? *lastPoint_ : centre();
    for (std::int64_t b : pressed_) poster_->button(b, false, at);
    if (!pressed_.empty()) lastPoint_ = at;
    pressed_.clear();
    for (std::uint32_t k : heldKeys_) poster_->key(k, false);
    heldKeys_.clear();
}

Point InputInjector::point(double x, double y) {
    const auto bounds = poster_->bounds(displayID);
    // A negative coordinate stands for an event without a position.
    if (!(x >= 0 && y >= 0)) return lastPoint_ ? *lastPoint_ : centre();
    if (!bounds) return lastPoint_ ? *lastPoint_ : Point{};
    return {bounds->minX() + bounds->width * unitClamp(x), bounds->minY() + bounds->height * unitClamp(y)};
}

Point InputInjector::centre() {
    const auto b = poster_->bounds(displayID);
    return b ? Point{b->minX() + b->width / 2, b->minY() + b->height / 2} : Point{};
}

void InputInjector::pressKey(std::uint32_t evdev, bool down) {
    if (!poster_->key(evdev, down)) return;
    if (down) {
        heldKeys_.insert(evdev);
    } else {
        heldKeys_.erase(evdev);
    }
}

void InputInjector::key(const InputEvent::Key& k) {
    const auto evdev = KeyMap::toEvdev(k.code, poster_->keyboardShape());
    if (!evdev) return;
    if (!KeyMap::modifier(k.code)) syncModifiers(k.flags);
    // A release of a key it never pressed would only confuse the desktop.
    if (!k.down && !heldKeys_.contains(*evdev)) return;
    pressKey(*evdev, k.down);
}

void InputInjector::flags(const InputEvent::Flags& f) {
    if (f.code == SenderKey::capsLock) {
        const bool wanted = (f.flags & SenderFlags::capsLock) != 0;
        if (auto evdev = KeyMap::toEvdev(SenderKey::capsLock); evdev && wanted != poster_->capsLocked()) {
            if (poster_->key(*evdev, true)) poster_->key(*evdev, false);
        }
    }
    syncModifiers(f.flags);
}

// Modifiers are keys here: press those the flags name, release those it
// pressed that the flags no longer name. A mask bit without either side's
// bit means the left key.
void InputInjector::syncModifiers(std::uint64_t flags) {
    for (const auto& p : pairs) {
        const bool on = flags & p.mask;
        const bool sided = flags & (p.leftBit | p.rightBit);
        const bool wantLeft = on && (!sided || (flags & p.leftBit));
        const bool wantRight = on && sided && (flags & p.rightBit);
        for (auto [code, want] : {std::pair{p.left, wantLeft}, std::pair{p.right, wantRight}}) {
            const auto evdev = KeyMap::toEvdev(code, poster_->keyboardShape());
            if (evdev && want != heldKeys_.contains(*evdev)) pressKey(*evdev, want);
        }
    }
}

void InputInjector::scroll(const InputEvent::Scroll& s) {
    if (!std::isfinite(s.dx) || !std::isfinite(s.dy)) return;
    scrollRestX_ += s.dx;
    scrollRestY_ += s.dy;
    const int vertical = wheelSteps(scrollRestY_);
    const int horizontal = wheelSteps(scrollRestX_);
    if (vertical != 0 || horizontal != 0) poster_->wheel(vertical, horizontal);
    // The rest of a gesture does not carry into the next one.
    if (s.phase == 4 || s.momentum == 3) scrollRestX_ = scrollRestY_ = 0;
}

}  // namespace quorvel
