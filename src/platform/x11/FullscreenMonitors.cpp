#include "platform/x11/FullscreenMonitors.h"

// Qt's headers first: Xlib's macros (Bool, Status) break them.
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace quorvel::FullscreenMonitors {

namespace {

// The monitor's index as the hint counts them: in the order RandR lists
// the active monitors, which is the order Xinerama gives them.
std::optional<int> monitorCovering(Display* display, const QRect& area) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    if (!monitors) return std::nullopt;
    std::optional<int> found;
    for (int i = 0; i < count && !found; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        if (m.x == area.x() && m.y == area.y() && m.width == area.width() && m.height == area.height()) found = i;
    }
    XRRFreeMonitors(monitors);
    return found;
}

}  // namespace

void fillScreenOf(QWindow& window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    QScreen* screen = window.screen();
    if (!x11 || !x11->display() || !x11->connection() || !screen) return;
    const qreal ratio = screen->devicePixelRatio();
    const QRect logical = screen->geometry();
    const QRect area(int(logical.x() * ratio), int(logical.y() * ratio), int(logical.width() * ratio),
                     int(logical.height() * ratio));
    const auto monitor = monitorCovering(x11->display(), area);
    if (!monitor) return;

    // Through the toolkit's own connection, so that the manager reads it
    // after the window's map and full-screen request.
    xcb_connection_t* c = x11->connection();
    const char* name = "_NET_WM_FULLSCREEN_MONITORS";
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!atom) return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window.winId());
    message.type = atom->atom;
    std::free(atom);
    // Top, bottom, left and right edge all on the one monitor; 1: a normal
    // application asks.
    const auto index = static_cast<std::uint32_t>(*monitor);
    message.data.data32[0] = message.data.data32[1] = message.data.data32[2] = message.data.data32[3] = index;
    message.data.data32[4] = 1;
    xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_send_event(c, 0, root->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
}

}  // namespace quorvel::FullscreenMonitors
