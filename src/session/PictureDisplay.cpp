/*
 * Keeps the picture's display bounds and a flag saying whether brightness goes to the backlight.
 * refresh() works both out from the desktop, once in make() and again on each change notice. The
 * brightness calls read only the atomic flag and the fixed backlight functions, so they never ask
 * the desktop themselves.
 */
#include "session/PictureDisplay.h"

#include <algorithm>

#include "platform/Desktop.h"
#include "system/SystemControl.h"

namespace quorvel {

std::shared_ptr<PictureDisplay> PictureDisplay::make(std::shared_ptr<const Desktop> desktop) {
    return make(std::move(desktop), {.fallback = SystemControl::fallbackLevel});
}

std::shared_ptr<PictureDisplay> PictureDisplay::make(std::shared_ptr<const Desktop> desktop, Backlight backlight) {
    if (!backlight.level) backlight.level = [] { return SystemControl::brightness(); };
    if (!backlight.set) backlight.set = [](float v) { SystemControl::setBrightness(v); };
    auto display = std::shared_ptr<PictureDisplay>(new PictureDisplay(std::move(desktop), std::move(backlight)));
    display->refresh();
    if (display->desktop_ && display->desktop_->changes) {
        // The watcher holds a weak reference: the display owns the watch, and a strong one could
        // keep the display alive through its own callback.
        display->watch_ = display->desktop_->changes->watch([weak = std::weak_ptr<PictureDisplay>(display)] {
            if (auto d = weak.lock()) d->refresh();
        });
    }
    return display;
}

PictureDisplay::PictureDisplay(std::shared_ptr<const Desktop> desktop, Backlight backlight)
    : desktop_(std::move(desktop)), backlight_(std::move(backlight)) {}

bool PictureDisplay::drivesBacklight(const std::optional<DisplayOutput>& picture,
                                     const std::vector<DisplayOutput>& all) {
    if (picture && picture->builtIn()) return true;
    // Also true for an empty list, so with no display known the backlight is still driven. An
    // external picture beside a built-in panel gives false.
    return std::none_of(all.begin(), all.end(), [](const DisplayOutput& d) { return d.builtIn(); });
}

void PictureDisplay::refresh() {
    // Without a way to list displays, the bounds stay empty and the flag keeps its initial true.
    if (!desktop_ || !desktop_->displays) return;
    const std::vector<DisplayOutput> all = desktop_->displays();
    const std::optional<DisplayOutput> picture = desktop_->picture();
    bounds_ = picture ? Rect{double(picture->x), double(picture->y), double(picture->width), double(picture->height)}
                      : Rect{};
    backlit_ = drivesBacklight(picture, all);
}

float PictureDisplay::brightness() const { return backlit_ ? backlight_.level() : backlight_.fallback; }

void PictureDisplay::setBrightness(float level) const {
    if (backlit_) backlight_.set(level);
}

}  // namespace quorvel
