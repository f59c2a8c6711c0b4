#pragma once
// The display that shows the picture, as the session's parts need it at
// hand: its bounds for every forwarded pointer event and whether it is the
// built-in panel, whose backlight is then the brightness the sender sets.
// Read once and again whenever the desktop says the display may have
// changed (a monitor plugged or unplugged, a new layout, the user's
// choice), since asking means two X connections and a walk through the
// kernel's connectors.
//
// Made and told of changes on the main thread; bounds() there too;
// brightness() and setBrightness() on any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "base/Geometry.h"
#include "platform/DisplayOutput.h"

namespace quorvel {

struct Desktop;

// How the backlight is read and set; empty functions: the system's.
struct PictureBacklight {
    std::function<float()> level;
    std::function<void(float)> set;
    float fallback = 0.5f;
};

class PictureDisplay {
public:
    using Backlight = PictureBacklight;

    static std::shared_ptr<PictureDisplay> make(std::shared_ptr<const Desktop> desktop);
    static std::shared_ptr<PictureDisplay> make(std::shared_ptr<const Desktop> desktop, Backlight backlight);

    // The display in global pixels, origin top left; empty without one.
    Rect bounds() const { return bounds_; }
    // The backlight's level where the picture is on the built-in panel (or
    // no display says it is built in), else the fallback, which a set
    // leaves alone: an external monitor's own brightness is not ours.
    float brightness() const;
    void setBrightness(float level) const;
    // Asks the desktop again.
    void refresh();

    // Whether a change of display to `picture` among `all` keeps the
    // backlight: the built-in panel, or none known.
    static bool drivesBacklight(const std::optional<DisplayOutput>& picture, const std::vector<DisplayOutput>& all);

private:
    PictureDisplay(std::shared_ptr<const Desktop> desktop, Backlight backlight);

    const std::shared_ptr<const Desktop> desktop_;
    const Backlight backlight_;
    Rect bounds_;
    std::atomic<bool> backlit_{true};
    std::shared_ptr<void> watch_;
};

}  // namespace quorvel
