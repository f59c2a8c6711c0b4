#include "platform/x11/Displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

namespace quorvel {

namespace X11Displays {

std::vector<DisplayOutput> list(const char* name) {
    std::unique_ptr<::Display, int (*)(::Display*)> dpy(XOpenDisplay(name), XCloseDisplay);
    if (!dpy) return {};
    int eventBase = 0, errorBase = 0;
    if (!XRRQueryExtension(dpy.get(), &eventBase, &errorBase)) return {};

    Window root = DefaultRootWindow(dpy.get());
    std::unique_ptr<XRRScreenResources, void (*)(XRRScreenResources*)> res(
        XRRGetScreenResourcesCurrent(dpy.get(), root), XRRFreeScreenResources);
    if (!res) return {};
    RROutput primary = XRRGetOutputPrimary(dpy.get(), root);

    auto modeSize = [&](RRMode id) {
        for (int m = 0; m < res->nmode; ++m) {
            if (res->modes[m].id == id)
                return DisplayMode{int(res->modes[m].width), int(res->modes[m].height)};
        }
        return DisplayMode{};
    };

    std::vector<DisplayOutput> out;
    for (int i = 0; i < res->noutput; ++i) {
        std::unique_ptr<XRROutputInfo, void (*)(XRROutputInfo*)> info(
            XRRGetOutputInfo(dpy.get(), res.get(), res->outputs[i]), XRRFreeOutputInfo);
        // A connected output without a CRTC shows nothing (a closed laptop lid,
        // a monitor switched off in the settings): it is no place for a picture.
        if (!info || info->connection != RR_Connected || info->crtc == 0) continue;
        std::unique_ptr<XRRCrtcInfo, void (*)(XRRCrtcInfo*)> crtc(
            XRRGetCrtcInfo(dpy.get(), res.get(), info->crtc), XRRFreeCrtcInfo);
        if (!crtc) continue;

        DisplayOutput d;
        d.id = static_cast<std::uint32_t>(res->outputs[i]);
        d.connector.assign(info->name, info->nameLen);
        d.primary = res->outputs[i] == primary;
        for (int m = 0; m < info->nmode; ++m) d.modes.push_back(modeSize(info->modes[m]));
        d.preferredModes = info->npreferred;
        d.x = crtc->x;
        d.y = crtc->y;
        d.width = int(crtc->width);
        d.height = int(crtc->height);
        d.widthMM = int(info->mm_width);
        d.heightMM = int(info->mm_height);
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace X11Displays
}  // namespace quorvel
