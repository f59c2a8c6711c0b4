#pragma once
// One XInput2 device as input capture needs to know it: whether it is one
// of XTest's, whether its pointer axes report positions, and how it
// scrolls. A wheel turns in notches, each a whole increment of its scroll
// valuator; a touchpad scrolls smoothly by finger travel. The server reports
// both as scroll valuators and copies either into wheel-button presses
// marked as emulated, so the device decides what a scroll means.
//
// Brings Xlib's macros along: include it after other headers.

#include <optional>
#include <vector>

#include "platform/InputSource.h"

#include <X11/extensions/XInput2.h>

namespace quorvel {

struct X11PointerDevice {
    struct ScrollAxis {
        int number = 0;
        bool vertical = true;
        double increment = 1;  // valuator travel of one wheel notch, signed
    };

    bool xtest = false;
    bool absolute = false;  // the pointer axes report positions, not travel
    bool smooth = false;    // scrolls by finger travel (a touchpad), not in notches
    std::vector<ScrollAxis> scroll;

    // `touchpad`: the server's or the driver's word that the device is one
    // (its type, or a touchpad driver's properties); a device with
    // dependent touches is one in any case.
    static X11PointerDevice describe(const XIDeviceInfo& info, bool touchpad);

    // The scroll that a raw motion event of this device carries; none when
    // it moves no scroll valuator. A wheel's is discrete (a notch is one
    // wheelStepPoints, phase 0), a touchpad's continuous with its phases
    // left to capture. The position is not filled in.
    //
    // Where the driver posts wheel buttons, the server turns them into
    // motion of the scroll valuators marked as emulated (and that into
    // emulated buttons again, which copiesValuatorScroll drops): the only
    // scroll there is. Once the device has moved its scroll valuators
    // itself, emulated motion would count its scrolling twice.
    std::optional<LocalInput> scrollOf(const XIRawEvent& raw);

    bool scrolledItself = false;  // real scroll valuator motion has come

    // Whether a raw button event of `device` (null: unknown) is only the
    // server's copy of scrolling that its scroll valuators report already.
    static bool copiesValuatorScroll(const X11PointerDevice* device, const XIRawEvent& raw);
};

}  // namespace quorvel
