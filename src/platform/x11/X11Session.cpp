#include "platform/x11/X11Session.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/dpms.h>

#include <memory>

namespace quorvel::X11Session {
namespace {

struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayHandle = std::unique_ptr<Display, CloseDisplay>;

DisplayHandle open() { return DisplayHandle(XOpenDisplay(nullptr)); }

}  // namespace

bool wakeDisplay() {
    auto display = open();
    if (!display) return false;
    Display* d = display.get();
    int event = 0, error = 0;
    // Forcing a level while DPMS is disabled is a protocol error, which
    // would end the process through Xlib's default handler; a disabled DPMS
    // cannot have turned the monitor off anyway.
    if (DPMSQueryExtension(d, &event, &error) && DPMSCapable(d)) {
        CARD16 level = 0;
        BOOL enabled = False;
        if (DPMSInfo(d, &level, &enabled) && enabled) DPMSForceLevel(d, DPMSModeOn);
    }
    XResetScreenSaver(d);
    XSync(d, False);
    return true;
}

std::optional<bool> dpmsEnabled() {
    auto display = open();
    if (!display) return std::nullopt;
    Display* d = display.get();
    int event = 0, error = 0;
    if (!DPMSQueryExtension(d, &event, &error)) return std::nullopt;
    CARD16 level = 0;
    BOOL enabled = False;
    if (!DPMSInfo(d, &level, &enabled)) return std::nullopt;
    return enabled == True;
}

bool setDpmsEnabled(bool on) {
    auto display = open();
    if (!display) return false;
    Display* d = display.get();
    int event = 0, error = 0;
    if (!DPMSQueryExtension(d, &event, &error) || !DPMSCapable(d)) return false;
    // Disabling also turns a monitor that DPMS put off back on.
    const bool done = on ? DPMSEnable(d) : DPMSDisable(d);
    XSync(d, False);
    return done;
}

bool capturesWithXInput(int major, int minor) { return major > 2 || (major == 2 && minor >= 2); }

bool hasGlobalInput() {
    auto display = open();
    if (!display) return false;
    Display* d = display.get();
    int opcode = 0, event = 0, error = 0;
    // Asking for the XInput version of a server without the extension is a
    // protocol error; ask whether it exists first.
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return false;
    // Capture needs XInput 2.2: raw events whoever holds a grab, and the
    // scroll valuators. Asking for less would hear 2.0 from any server.
    int major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success || !capturesWithXInput(major, minor)) return false;
    int tmajor = 0, tminor = 0;
    return XTestQueryExtension(d, &event, &error, &tmajor, &tminor);
}

}  // namespace quorvel::X11Session
