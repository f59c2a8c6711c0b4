#include "platform/x11/Displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>
#include <string>

namespace quorvel {

namespace X11Displays {
namespace {

// Monitors someone defined on the server (xrandr --setmonitor: one output
// split in two, a video wall's tiles) are where desktops put their panels
// and windows, so they are the displays; the server's automatic monitor that
// merely covers them goes. Without any, the outputs as they are.
std::vector<DisplayOutput> withUsersMonitors(::Display* dpy, Window root, std::vector<DisplayOutput> outputs) {
    int count = 0;
    std::unique_ptr<XRRMonitorInfo, void (*)(XRRMonitorInfo*)> monitors(XRRGetMonitors(dpy, root, False, &count),
                                                                        XRRFreeMonitors);
    if (!monitors || count == 0) return outputs;
    auto named = [&](Atom name) {
        char* text = XGetAtomName(dpy, name);
        std::string s = text ? text : "";
        if (text) XFree(text);
        return s;
    };
    std::vector<DisplayOutput> defined;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors.get()[i];
        if (m.automatic) continue;
        DisplayOutput d;
        // Monitors have no output id of their own; their name's atom is as
        // stable for as long as the server runs.
        d.id = static_cast<std::uint32_t>(m.name);
        d.connector = named(m.name);
        d.primary = m.primary;
        d.x = m.x;
        d.y = m.y;
        d.width = m.width;
        d.height = m.height;
        d.widthMM = m.mwidth;
        d.heightMM = m.mheight;
        d.modes.push_back({m.width, m.height});
        d.preferredModes = 1;
        defined.push_back(std::move(d));
    }
    if (defined.empty()) return outputs;
    const auto covers = [](const DisplayOutput& o, const DisplayOutput& d) {
        return o.x <= d.x && o.y <= d.y && o.x + o.width >= d.x + d.width && o.y + o.height >= d.y + d.height;
    };
    for (DisplayOutput& o : outputs) {
        const bool coversOne =
            std::any_of(defined.begin(), defined.end(), [&](const DisplayOutput& d) { return covers(o, d); });
        if (!coversOne) defined.push_back(std::move(o));
    }
    return defined;
}

}  // namespace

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
    return withUsersMonitors(dpy.get(), root, std::move(out));
}

}  // namespace X11Displays
}  // namespace quorvel
