#include "platform/x11/X11InputSource.h"

#include <QSocketNotifier>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/x11/Displays.h"
#include "platform/x11/X11ErrorTrap.h"
#include "platform/x11/X11PointerDevice.h"
#include "platform/x11/XTestPoster.h"
#include "base/Log.h"

// Last: Xlib's macros clash with Qt's names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace quorvel {
namespace {

// X key codes are evdev codes moved by 8; a chord is made of the key by
// its position, the same key on every layout.
constexpr unsigned evdevOffset = 8;
bool isChordKeycode(unsigned keycode) { return keycode >= evdevOffset && isChordKey(keycode - evdevOffset); }

bool hasXInput22(Display* d, int* opcode) {
    int event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", opcode, &event, &error)) return false;
    int major = 2, minor = 2;
    return XIQueryVersion(d, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
}

// The modifier bit that `sym` is bound to, `fallback` when none is.
unsigned modifierOf(Display* d, KeySym sym, unsigned fallback) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map || code == 0) {
        if (map) XFreeModifiermap(map);
        return fallback;
    }
    unsigned found = 0;
    for (int mod = 0; mod < 8 && !found; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[mod * map->max_keypermod + k] == code) found = 1u << mod;
    XFreeModifiermap(map);
    return found ? found : fallback;
}

std::int64_t senderButton(unsigned logical) {
    switch (logical) {
        case 1: return 0;
        case 2: return 2;
        case 3: return 1;
        default: return std::int64_t(logical) - 5;  // 8 and up, past the wheel's 4 to 7
    }
}

}  // namespace

X11InputSource::X11InputSource(PrimaryDisplayID primaryDisplayID, const char* display)
    : displayName_(display ? display : ""), primaryDisplayID_(std::move(primaryDisplayID)) {}

X11InputSource::~X11InputSource() { stop(); }

void X11InputSource::warp(Point global) {
    if (!std::isfinite(global.x) || !std::isfinite(global.y)) return;
    // One connection for the life of the process, used on the main thread.
    static Display* d = [] {
        X11ErrorTrap::installLogging();
        return XOpenDisplay(nullptr);
    }();
    if (!d) return;
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, int(std::lround(global.x)), int(std::lround(global.y)));
    XFlush(d);
}

bool X11InputSource::start(Sink sink) {
    stop();
    X11ErrorTrap::installLogging();
    display_ = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (!display_) return false;
    if (!hasXInput22(display_, &xiOpcode_)) {
        stop();
        return false;
    }
    int randrError = 0;
    if (XRRQueryExtension(display_, &randrEvent_, &randrError)) {
        XRRSelectInput(display_, DefaultRootWindow(display_), RRScreenChangeNotifyMask);
    } else {
        randrEvent_ = -1;
    }

    unsigned char raw[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion})
        XISetMask(raw, type);
    unsigned char changes[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(changes, XI_HierarchyChanged);
    XISetMask(changes, XI_DeviceChanged);
    XIEventMask masks[] = {{XIAllMasterDevices, int(sizeof raw), raw}, {XIAllDevices, int(sizeof changes), changes}};
    XISelectEvents(display_, DefaultRootWindow(display_), masks, 2);

    refreshDevices();
    refreshDisplays();
    refreshButtonMap();
    keyboard_ = X11Keyboard::describe(display_);
    grabHotKey();

    sink_ = std::move(sink);
    notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readEvents(); });
    started_ = true;
    if (forwarding_) grabKeyboard();
    readSoon();
    return true;
}

void X11InputSource::stop() {
    notifier_.reset();
    sink_ = nullptr;
    started_ = false;
    if (display_) {
        ungrabKeyboard();
        ungrabHotKey();
        XCloseDisplay(display_);
        display_ = nullptr;
    }
    keysDown_.clear();
    corePresses_.clear();
    hotKeyGrabActive_ = false;
    lastPosition_.reset();
}

void X11InputSource::setWindow(QWindow* window) {
    if (window_ == window) return;
    ungrabKeyboard();
    window_ = window;
    if (forwarding_) grabKeyboard();
}

void X11InputSource::setForwarding(bool on) {
    forwarding_ = on;
    if (on) {
        grabKeyboard();
    } else {
        ungrabKeyboard();
    }
}

KeyboardShape X11InputSource::keyboardShape() const {
    return X11Keyboard::judge(keyboard_, X11Keyboard::isoKeySeen());
}

bool X11InputSource::capsLocked() const {
    if (!display_) return false;
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return false;
    return state.locked_mods & LockMask;
}

std::optional<ModifierState> X11InputSource::modifiersNow() const {
    if (!display_) return std::nullopt;
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return std::nullopt;
    // The base modifiers are those of the keys held down; latched and
    // locked ones are not held.
    const unsigned held = state.base_mods;
    const unsigned alt = modifierOf(display_, XK_Alt_L, Mod1Mask) | modifierOf(display_, XK_ISO_Level3_Shift, Mod5Mask);
    return ModifierState{
        .shift = (held & ShiftMask) != 0,
        .control = (held & ControlMask) != 0,
        .alt = (held & alt) != 0,
        .super = (held & modifierOf(display_, XK_Super_L, Mod4Mask)) != 0,
        .capsLock = (state.locked_mods & LockMask) != 0,
    };
}

void X11InputSource::grabHotKey() {
    const unsigned control = ControlMask;
    const unsigned alt = modifierOf(display_, XK_Alt_L, Mod1Mask);
    const unsigned altGr = modifierOf(display_, XK_ISO_Level3_Shift, Mod5Mask);
    const unsigned super = modifierOf(display_, XK_Super_L, Mod4Mask);
    const unsigned numLock = modifierOf(display_, XK_Num_Lock, Mod2Mask);
    // A passive grab matches its modifiers exactly: one for every state of
    // the locks, with Alt or AltGr, with or without Shift.
    hotKeyGrabs_.clear();
    for (const KeyChord& chord : receiverChords) {
        const unsigned base = (chord.modifiers & ChordModifier::control ? control : 0u) |
                              (chord.modifiers & ChordModifier::super ? super : 0u);
        const bool withAlt = chord.modifiers & ChordModifier::alt;
        for (unsigned option : withAlt ? std::vector<unsigned>{alt, altGr} : std::vector<unsigned>{0u})
            for (unsigned shift : {0u, unsigned(ShiftMask)})
                for (unsigned locks : {0u, unsigned(LockMask), numLock, unsigned(LockMask) | numLock})
                    hotKeyGrabs_.push_back({chord.evdev + evdevOffset, base | option | shift | locks});
    }

    X11ErrorTrap trap(display_);
    for (const auto& [keycode, mask] : hotKeyGrabs_)
        XGrabKey(display_, keycode, mask, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
    hotKeyGrabbed_ = trap.sync() == 0;
    if (!hotKeyGrabbed_) {
        static bool logged = false;
        if (!logged) {
            Log::info(std::string(receiverChords[0].name) +
                      " ist von einem anderen Programm belegt; das Tastenkürzel wirkt nur im Fenster des Bildes");
            logged = true;
        }
    }
}

void X11InputSource::ungrabHotKey() {
    X11ErrorTrap trap(display_);
    for (const auto& [keycode, mask] : hotKeyGrabs_) XUngrabKey(display_, keycode, mask, DefaultRootWindow(display_));
    hotKeyGrabs_.clear();
    hotKeyGrabbed_ = false;
}

void X11InputSource::grabKeyboard() {
    if (!display_ || keyboardGrabbed_ || !window_) return;
    if (!window_->isVisible()) return;
    // The grab belongs to the stream window: it ends when the window goes,
    // and with this connection when the program ends.
    const int result =
        XGrabKeyboard(display_, Window(window_->winId()), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    keyboardGrabbed_ = result == GrabSuccess;
    readSoon();
}

void X11InputSource::ungrabKeyboard() {
    if (!display_ || !keyboardGrabbed_) return;
    XUngrabKeyboard(display_, CurrentTime);
    XFlush(display_);
    keyboardGrabbed_ = false;
}

void X11InputSource::readSoon() {
    // Round trips may have moved events into Xlib's queue without the
    // socket becoming readable again.
    if (notifier_) QMetaObject::invokeMethod(notifier_.get(), [this] { readEvents(); }, Qt::QueuedConnection);
}

void X11InputSource::readEvents() {
    while (display_ && XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == GenericEvent && e.xcookie.extension == xiOpcode_) {
            if (!XGetEventData(display_, &e.xcookie)) continue;
            const int type = e.xcookie.evtype;
            if (type == XI_HierarchyChanged || type == XI_DeviceChanged) {
                refreshDevices();
            } else {
                rawEvent(e.xcookie.data);
            }
            if (display_) XFreeEventData(display_, &e.xcookie);
        } else if (randrEvent_ >= 0 && e.type == randrEvent_ + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&e);
            refreshDisplays();
        } else if (e.type == MappingNotify) {
            if (e.xmapping.request == MappingPointer) refreshButtonMap();
            // A new keyboard or keymap (setxkbmap) may be of another shape.
            if (e.xmapping.request == MappingKeyboard) keyboard_ = X11Keyboard::describe(display_);
            XRefreshKeyboardMapping(&e.xmapping);
        } else if (e.type == KeyPress) {
            coreKeyPress(e.xkey.keycode);
        } else if (e.type == KeyRelease && hotKeyGrabActive_) {
            deliver(keyInput(e.xkey.keycode, false, false));
            if (isChordKeycode(e.xkey.keycode)) hotKeyGrabActive_ = false;
        }
    }
    // Forwarding began before the window could be grabbed (not yet shown).
    if (forwarding_ && !keyboardGrabbed_) grabKeyboard();
}

std::optional<bool> X11InputSource::grabTookHotKey(unsigned keycode, unsigned long time) {
    // Options such as caps:ctrl_modifier or ctrl:swapcaps let other keys
    // than the modifier keys make the state that the grab matches: judge by
    // the grab, not by the keys. The server delivers a key's core event
    // right after its raw one, so after a round trip it is queued if it
    // came at all: with the raw press's time, and before the next key's raw
    // press. A busy main thread leaves later presses queued behind it; the
    // hot key's core event further on is not this press's.
    if (!hotKeyGrabbed_ && !keyboardGrabbed_) return std::nullopt;
    XSync(display_, False);
    struct Search {
        unsigned keycode = 0;
        unsigned long time = 0;
        int xiOpcode = -1;
        bool done = false;
        bool seen = false;
        unsigned state = 0;
    } search{keycode, time, xiOpcode_};
    XEvent ignored;
    // The predicate only looks: it takes nothing out of the queue.
    XCheckIfEvent(
        display_, &ignored,
        [](Display*, XEvent* e, XPointer arg) -> Bool {
            auto* s = reinterpret_cast<Search*>(arg);
            if (s->done) return False;
            if (e->type == GenericEvent && e->xcookie.extension == s->xiOpcode &&
                e->xcookie.evtype == XI_RawKeyPress) {
                s->done = true;
            } else if (e->type == KeyPress && e->xkey.keycode == s->keycode && e->xkey.time == s->time) {
                s->done = s->seen = true;
                s->state = e->xkey.state;
            }
            return False;
        },
        reinterpret_cast<XPointer>(&search));
    if (!search.seen) return false;
    // Without the keyboard grab only the hot key's passive grab brings key
    // presses here; with it every key comes, and its state decides as the
    // passive grab's masks would.
    if (!keyboardGrabbed_) return true;
    const unsigned modifiers = search.state & 0xFF;
    return std::find(hotKeyGrabs_.begin(), hotKeyGrabs_.end(), std::pair{keycode, modifiers}) != hotKeyGrabs_.end();
}

void X11InputSource::coreKeyPress(unsigned keycode) {
    // Key presses reach us through our grabs only; the first after the raw
    // press is that press itself, every further one is the keyboard's
    // auto-repeat, which raw events do not report.
    if (!keysDown_.contains(keycode)) {
        // A key pressed while the hot key's grab holds the keyboard.
        if (hotKeyGrabActive_) {
            deliver(keyInput(keycode, true, false));
            corePresses_[keycode] = 1;
        }
        return;
    }
    if (++corePresses_[keycode] < 2) return;
    LocalInput in;
    in.kind = LocalInput::Kind::key;
    in.key = keycode - 8;
    in.down = true;
    in.repeat = true;
    in.position = lastPosition_.value_or(Point{});
    deliver(in);
}

LocalInput X11InputSource::keyInput(unsigned keycode, bool down, bool injected) {
    LocalInput in;
    in.kind = LocalInput::Kind::key;
    in.down = down;
    in.key = keycode - 8;
    in.injected = injected;
    if (!injected) {
        if (down) {
            X11Keyboard::keyPressed(in.key);
            keysDown_.insert(keycode);
            corePresses_[keycode] = 0;
        } else {
            keysDown_.erase(keycode);
            corePresses_.erase(keycode);
        }
    }
    in.position = lastPosition_.value_or(Point{});
    return in;
}

void X11InputSource::rawEvent(void* data) {
    const auto* r = static_cast<const XIRawEvent*>(data);
    X11PointerDevice* device = nullptr;
    if (auto it = devices_.find(r->sourceid); it != devices_.end()) device = it->second.get();
    const bool xtest = device && device->xtest;

    LocalInput in;
    switch (r->evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease: {
            // Raw key events come again: no grab of ours on the root window
            // holds the keyboard (any more).
            hotKeyGrabActive_ = false;
            const unsigned keycode = unsigned(r->detail);
            const bool down = r->evtype == XI_RawKeyPress;
            in = keyInput(keycode, down, xtest && XTestPoster::claim(XTestPoster::Posted::key, keycode, down));
            if (down && !in.injected && isChordKeycode(keycode)) {
                in.hotKey = grabTookHotKey(keycode, r->time);
                // Until Return is released, the server counts the raw key
                // events of the grabbing client as delivered through its
                // grab on the root window, and sends only the core ones.
                hotKeyGrabActive_ = in.hotKey.value_or(false) && !keyboardGrabbed_;
            }
            break;
        }
        case XI_RawButtonPress:
        case XI_RawButtonRelease: {
            // Wheel presses that stand in for scrolling the device's scroll
            // valuators report come as valuator motion as well.
            if (X11PointerDevice::copiesValuatorScroll(device, *r)) return;
            const unsigned physical = unsigned(r->detail);
            const bool down = r->evtype == XI_RawButtonPress;
            in.injected = xtest && XTestPoster::claim(XTestPoster::Posted::button, physical, down);
            const unsigned logical =
                physical >= 1 && physical <= buttonMap_.size() ? buttonMap_[physical - 1] : physical;
            if (logical == 0) return;
            in.position = pointer();
            if (logical >= 4 && logical <= 7) {
                if (!down) return;
                in.kind = LocalInput::Kind::scroll;
                const double step = logical == 4 || logical == 6 ? wheelStepPoints : -wheelStepPoints;
                (logical <= 5 ? in.dy : in.dx) = step;
            } else {
                in.kind = LocalInput::Kind::button;
                in.down = down;
                in.button = senderButton(logical);
            }
            break;
        }
        case XI_RawMotion: {
            const double* value = r->valuators.values;
            double axis[2] = {0, 0};
            for (int i = 0; i < r->valuators.mask_len * 8; ++i) {
                if (!XIMaskIsSet(r->valuators.mask, i)) continue;
                const double v = *value++;
                if (i < 2) axis[i] = v;
            }
            in.position = pointer();
            if (xtest && XTestPoster::claim(XTestPoster::Posted::motion, unsigned(std::lround(axis[0])), true)) {
                lastPosition_ = in.position;
                return;
            }
            if (auto scroll = device ? device->scrollOf(*r) : std::nullopt) {
                scroll->position = in.position;
                deliver(*scroll);
            }
            in.kind = LocalInput::Kind::motion;
            // XTest moves of other programs report either the travel or,
            // for an absolute move, the new position itself.
            const bool xtestAbsolute = xtest && axis[0] == in.position.x && axis[1] == in.position.y;
            if ((device && device->absolute) || xtestAbsolute) {
                const Point last = lastPosition_.value_or(in.position);
                in.dx = in.position.x - last.x;
                in.dy = in.position.y - last.y;
            } else {
                in.dx = axis[0];
                in.dy = axis[1];
            }
            lastPosition_ = in.position;
            if (in.dx == 0 && in.dy == 0) return;
            break;
        }
        default:
            return;
    }
    deliver(in);
}

void X11InputSource::deliver(const LocalInput& in) {
    if (sink_) sink_(in);
}

Point X11InputSource::pointer() {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (display_ && XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask))
        lastPosition_ = Point{double(x), double(y)};
    return lastPosition_.value_or(Point{});
}

void X11InputSource::refreshDevices() {
    devices_.clear();
    // XInput 1 still names each device's type; XI2 does not.
    std::map<int, bool> touchpads;
    const Atom touchpadType = XInternAtom(display_, XI_TOUCHPAD, True);
    int listed = 0;
    if (XDeviceInfo* list = XListInputDevices(display_, &listed)) {
        for (int i = 0; i < listed; ++i) touchpads[int(list[i].id)] = touchpadType != None && list[i].type == touchpadType;
        XFreeDeviceList(list);
    }
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        const int id = info[i].deviceid;
        devices_[id] = std::make_unique<X11PointerDevice>(
            X11PointerDevice::describe(info[i], touchpads[id] || hasTouchpadDriver(id)));
    }
    if (info) XIFreeDeviceInfo(info);
}

bool X11InputSource::hasTouchpadDriver(int device) {
    // The touchpad drivers' own settings: libinput offers tapping only on
    // touchpads, synaptics drives nothing else.
    const Atom tapping = XInternAtom(display_, "libinput Tapping Enabled", True);
    const Atom synaptics = XInternAtom(display_, "Synaptics Off", True);
    if (tapping == None && synaptics == None) return false;
    int count = 0;
    Atom* properties = XIListProperties(display_, device, &count);
    bool found = false;
    for (int i = 0; i < count && !found; ++i)
        found = properties[i] != None && (properties[i] == tapping || properties[i] == synaptics);
    if (properties) XFree(properties);
    return found;
}

void X11InputSource::follow(const std::shared_ptr<PictureChanges>& changes) {
    // The token lives as long as this source: the call never outlives it.
    if (changes) follow_ = changes->watch([this] { refreshDisplays(); });
}

void X11InputSource::refreshDisplays() {
    const auto outputs = X11Displays::list(displayName_.empty() ? nullptr : displayName_.c_str());
    auto rect = [](const DisplayOutput& d) { return Rect{double(d.x), double(d.y), double(d.width), double(d.height)}; };
    desktop_.reset();
    for (const auto& d : outputs) {
        const Rect r = rect(d);
        if (!desktop_) {
            desktop_ = r;
            continue;
        }
        const double minX = std::min(desktop_->minX(), r.minX()), minY = std::min(desktop_->minY(), r.minY());
        const double maxX = std::max(desktop_->maxX(), r.maxX()), maxY = std::max(desktop_->maxY(), r.maxY());
        desktop_ = Rect{minX, minY, maxX - minX, maxY - minY};
    }
    // The display the stream window takes, by the same rule.
    primary_.reset();
    const std::uint32_t primary = primaryDisplayID_ ? primaryDisplayID_() : 0;
    for (const auto& d : outputs)
        if (d.id == primary) primary_ = rect(d);
    if (!primary_)
        if (auto p = primaryOf(outputs)) primary_ = rect(*p);
}

void X11InputSource::refreshButtonMap() {
    unsigned char map[256];
    const int n = XGetPointerMapping(display_, map, sizeof map);
    buttonMap_.assign(map, map + (n > 0 ? n : 0));
}

}  // namespace quorvel
