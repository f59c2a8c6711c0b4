#include "platform/x11/X11Desktop.h"

#include <string>

#include "platform/x11/Displays.h"
#include "platform/x11/FullscreenMonitors.h"
#include "platform/x11/WorkspaceHint.h"
#include "platform/x11/X11InputSource.h"
#include "platform/x11/X11Keyboard.h"
#include "platform/x11/X11Session.h"
#include "platform/x11/XTestPoster.h"

namespace quorvel::X11Desktop {

std::shared_ptr<Desktop> make(SessionKind kind, const char* display) {
    auto desktop = std::make_shared<Desktop>();
    const std::string name = display ? display : "";
    auto displayName = [name] { return name.empty() ? nullptr : name.c_str(); };
    desktop->kind = kind;
    desktop->displays = [displayName] { return X11Displays::list(displayName()); };
    desktop->pictureDisplay = [displayName]() -> std::uint32_t {
        auto d = primaryOf(X11Displays::list(displayName()));
        return d ? d->id : 0;
    };
    // The adapters ask the seam each time: whoever installs other displays
    // or another choice of the picture's display is heard by them too.
    std::weak_ptr<Desktop> weak = desktop;
    const PrimaryDisplayID picture = [weak]() -> std::uint32_t {
        auto d = weak.lock();
        return d && d->pictureDisplay ? d->pictureDisplay() : 0;
    };
    const bool x11 = kind == SessionKind::x11;
    desktop->globalInput = [x11] { return x11 && X11Session::hasGlobalInput(); };
    if (x11) {
        desktop->sessionInput = [weak, picture, name]() -> std::unique_ptr<InputSource> {
            auto d = weak.lock();
            if (!d) return nullptr;
            auto source = std::make_unique<X11InputSource>(picture, name.empty() ? nullptr : name.c_str());
            source->follow(d->changes);
            return source;
        };
        desktop->warpPointer = [](Point global) { X11InputSource::warp(global); };
    } else {
        desktop->warpPointer = [](Point) {};
    }
    desktop->windowKeyboard = [kind, name] {
        // The X server describes its keyboard; XWayland's description is its
        // own default, not the compositor's, which starts from the system's
        // configured names.
        const X11Keyboard::Description keyboard =
            kind == SessionKind::wayland ? X11Keyboard::describe(nullptr)
                                         : X11Keyboard::describeDisplay(name.empty() ? nullptr : name.c_str());
        return KeyboardWatch{
            .shape = [keyboard] { return X11Keyboard::judge(keyboard, X11Keyboard::isoKeySeen()); },
            .pressed = [](std::uint32_t evdev) { X11Keyboard::keyPressed(evdev); },
        };
    };
    desktop->poster = [picture, name]() -> std::unique_ptr<InputPoster> {
        return std::make_unique<XTestPoster>(picture, name.empty() ? nullptr : name.c_str());
    };
    desktop->stickToEveryWorkspace = [](QWindow& window) { WorkspaceHint::stickToEveryWorkspace(window); };
    desktop->fillScreenOf = [](QWindow& window) { FullscreenMonitors::fillScreenOf(window); };
    return desktop;
}

}  // namespace quorvel::X11Desktop
