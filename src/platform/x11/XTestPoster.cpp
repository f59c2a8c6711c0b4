#include "platform/x11/XTestPoster.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/dispatch/Time.h"
#include "platform/x11/X11ErrorTrap.h"
#include "platform/x11/X11Keyboard.h"

namespace quorvel {
namespace {

struct Record {
    XTestPoster::Posted kind;
    unsigned detail;
    bool down;
    double at;
};

std::mutex postedLock;
std::deque<Record> posted;

void note(XTestPoster::Posted kind, unsigned detail, bool down) {
    std::lock_guard lock(postedLock);
    const double now = Time::media();
    while (!posted.empty() && now - posted.front().at > XTestPoster::postedLifetime) posted.pop_front();
    posted.push_back({kind, detail, down, now});
}

unsigned xtestButtons(Display* display) {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    unsigned buttons = 0;
    for (int i = 0; i < count; ++i) {
        if (devices[i].use != XISlavePointer || !std::strstr(devices[i].name, "XTEST")) continue;
        for (int c = 0; c < devices[i].num_classes; ++c)
            if (devices[i].classes[c]->type == XIButtonClass)
                buttons = unsigned(reinterpret_cast<XIButtonClassInfo*>(devices[i].classes[c])->num_buttons);
    }
    if (devices) XIFreeDeviceInfo(devices);
    return buttons;
}

}  // namespace

XTestPoster::XTestPoster(PrimaryDisplayID primaryDisplayID, const char* display)
    : primaryDisplayID_(std::move(primaryDisplayID)) {
    X11ErrorTrap::installLogging();
    display_ = XOpenDisplay(display);
    if (!display_) return;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
        XCloseDisplay(display_);
        display_ = nullptr;
        return;
    }
    int opcode = 0;
    int xiMajor = 2, xiMinor = 0;
    if (XQueryExtension(display_, "XInputExtension", &opcode, &event, &error) &&
        XIQueryVersion(display_, &xiMajor, &xiMinor) == Success)
        buttons_ = xtestButtons(display_);
    // Servers without XInput2 still have the core pointer's buttons.
    if (buttons_ == 0) buttons_ = 5;
    outputs_ = X11Displays::list(display ? display : nullptr);
    keyboard_ = X11Keyboard::describe(display_);
}

KeyboardShape XTestPoster::keyboardShape() { return X11Keyboard::judge(keyboard_, X11Keyboard::isoKeySeen()); }

XTestPoster::~XTestPoster() {
    if (display_) XCloseDisplay(display_);
}

unsigned XTestPoster::xButton(std::int64_t button) {
    // X numbers left, middle, right 1, 2, 3 and keeps 4 to 7 for wheels.
    switch (button) {
        case 0: return 1;
        case 1: return 3;
        case 2: return 2;
        default: return button >= 3 && button <= 250 ? unsigned(button + 5) : 0;
    }
}

bool XTestPoster::key(std::uint32_t evdev, bool down) {
    const std::uint32_t keycode = evdev + 8;
    if (!display_ || keycode > 255) return false;
    note(Posted::key, keycode, down);
    XTestFakeKeyEvent(display_, keycode, down, CurrentTime);
    XFlush(display_);
    return true;
}

bool XTestPoster::click(unsigned xbutton, bool down) {
    if (!display_ || xbutton == 0 || xbutton > buttons_) return false;
    note(Posted::button, xbutton, down);
    XTestFakeButtonEvent(display_, xbutton, down, CurrentTime);
    return true;
}

bool XTestPoster::button(std::int64_t button, bool down, Point at) {
    const unsigned xbutton = xButton(button);
    if (!display_ || xbutton == 0 || xbutton > buttons_) return false;
    move(at);
    const bool ok = click(xbutton, down);
    XFlush(display_);
    return ok;
}

bool XTestPoster::move(Point at) {
    if (!display_ || !std::isfinite(at.x) || !std::isfinite(at.y)) return false;
    const int x = int(std::floor(at.x)), y = int(std::floor(at.y));
    // The server reports an absolute XTest move as raw motion whose
    // valuators are the position itself.
    note(Posted::motion, unsigned(x), true);
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
    return true;
}

bool XTestPoster::wheel(int vertical, int horizontal) {
    if (!display_) return false;
    auto steps = [&](int n, unsigned positive, unsigned negative) {
        const unsigned b = n > 0 ? positive : negative;
        for (int i = 0; i < std::abs(n); ++i) {
            click(b, true);
            click(b, false);
        }
    };
    steps(vertical, 4, 5);
    steps(horizontal, 6, 7);
    XFlush(display_);
    return true;
}

std::optional<Rect> XTestPoster::bounds(std::uint32_t display) {
    auto rect = [](const DisplayOutput& d) { return Rect{double(d.x), double(d.y), double(d.width), double(d.height)}; };
    for (const auto& d : outputs_)
        if (d.id == display) return rect(d);
    // Asked once: finding the primary display reads the kernel's connectors.
    if (!primary_) primary_ = primaryDisplayID_ ? primaryDisplayID_() : 0;
    for (const auto& d : outputs_)
        if (d.id == *primary_) return rect(d);
    if (auto p = primaryOf(outputs_)) return rect(*p);
    if (!display_) return std::nullopt;
    const int screen = DefaultScreen(display_);
    return Rect{0, 0, double(DisplayWidth(display_, screen)), double(DisplayHeight(display_, screen))};
}

bool XTestPoster::capsLocked() {
    if (!display_) return false;
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return false;
    return state.locked_mods & LockMask;
}

bool XTestPoster::claim(Posted kind, unsigned detail, bool down) {
    std::lock_guard lock(postedLock);
    const double now = Time::media();
    for (auto it = posted.begin(); it != posted.end(); ++it) {
        if (now - it->at > postedLifetime) continue;
        if (it->kind == kind && it->detail == detail && it->down == down) {
            posted.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace quorvel
