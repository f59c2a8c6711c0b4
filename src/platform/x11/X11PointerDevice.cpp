#include "platform/x11/X11PointerDevice.h"

#include <cstring>

#include <X11/extensions/XInput2.h>

namespace quorvel {

X11PointerDevice X11PointerDevice::describe(const XIDeviceInfo& info, bool touchpad) {
    X11PointerDevice d;
    d.xtest = info.name && std::strstr(info.name, "XTEST") != nullptr;
    d.smooth = touchpad;
    for (int c = 0; c < info.num_classes; ++c) {
        const XIAnyClassInfo* any = info.classes[c];
        if (any->type == XIValuatorClass) {
            const auto* v = reinterpret_cast<const XIValuatorClassInfo*>(any);
            if (v->number < 2 && v->mode == XIModeAbsolute) d.absolute = true;
        } else if (any->type == XIScrollClass) {
            const auto* s = reinterpret_cast<const XIScrollClassInfo*>(any);
            d.scroll.push_back({s->number, s->scroll_type == XIScrollTypeVertical, s->increment});
        } else if (any->type == XITouchClass) {
            // Touches that move the pointer instead of the touched point
            // are a touchpad's.
            if (reinterpret_cast<const XITouchClassInfo*>(any)->mode == XIDependentTouch) d.smooth = true;
        }
    }
    return d;
}

std::optional<LocalInput> X11PointerDevice::scrollOf(const XIRawEvent& raw) {
    const bool emulated = raw.flags & XIPointerEmulated;
    if (emulated && scrolledItself) return std::nullopt;
    double dx = 0, dy = 0;
    bool scrolled = false;
    const double* value = raw.valuators.values;
    for (int i = 0; i < raw.valuators.mask_len * 8; ++i) {
        if (!XIMaskIsSet(raw.valuators.mask, i)) continue;
        const double v = *value++;
        for (const auto& s : scroll) {
            if (s.number != i || s.increment == 0) continue;
            // One increment is one notch, down and right positive.
            (s.vertical ? dy : dx) -= v / s.increment * wheelStepPoints;
            scrolled = true;
        }
    }
    if (!scrolled || (dx == 0 && dy == 0)) return std::nullopt;
    if (!emulated) scrolledItself = true;
    LocalInput in;
    in.kind = LocalInput::Kind::scroll;
    in.dx = dx;
    in.dy = dy;
    in.continuous = smooth;
    in.phase = smooth ? -1 : 0;
    return in;
}

bool X11PointerDevice::copiesValuatorScroll(const X11PointerDevice* device, const XIRawEvent& raw) {
    return (raw.flags & XIPointerEmulated) && device && !device->scroll.empty();
}

}  // namespace quorvel
