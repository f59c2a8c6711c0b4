#include "platform/x11/X11ErrorTrap.h"

#include <X11/Xlib.h>

#include <string>

#include "base/Log.h"

namespace quorvel {
namespace {

// The trap and the handler run on the main thread only, as every Xlib
// call of the input code does.
Display* trapped = nullptr;
int firstError = 0;

int handler(Display* display, XErrorEvent* error) {
    if (display == trapped) {
        if (firstError == 0) firstError = error->error_code;
        return 0;
    }
    Log::system("X11-Fehler " + std::to_string(int(error->error_code)) + " bei Anfrage " +
                std::to_string(int(error->request_code)) + "." + std::to_string(int(error->minor_code)));
    return 0;
}

}  // namespace

X11ErrorTrap::X11ErrorTrap(Display* display) {
    installLogging();
    XSync(display, False);
    trapped = display;
    firstError = 0;
}

X11ErrorTrap::~X11ErrorTrap() {
    if (trapped) XSync(trapped, False);
    trapped = nullptr;
}

int X11ErrorTrap::sync() {
    if (trapped) XSync(trapped, False);
    return firstError;
}

void X11ErrorTrap::installLogging() {
    static const bool installed = [] {
        XSetErrorHandler(handler);
        return true;
    }();
    (void)installed;
}

}  // namespace quorvel
