/*
 * Fills the desktop's shortcut hooks in a Wayland session; both callbacks share one adapter, which
 * therefore lives at least as long as either of them.
 */
#include "platform/wayland/WaylandDesktop.h"

#include "platform/wayland/WaylandShortcuts.h"

namespace quorvel::WaylandDesktop {

void complete(Desktop& desktop) {
    if (desktop.kind != SessionKind::wayland) return;
    auto shortcuts = WaylandShortcuts::connect();
    if (!shortcuts) {
        desktop.keepsShortcuts = [] { return true; };
        return;
    }
    desktop.passShortcuts = [shortcuts](QWindow& window) { return shortcuts->request(window); };
    // With the protocol available, this stays false until the compositor has answered kept.
    desktop.keepsShortcuts = [shortcuts] {
        return !shortcuts->available() || shortcuts->answer() == WaylandShortcuts::Answer::kept;
    };
}

}  // namespace quorvel::WaylandDesktop
