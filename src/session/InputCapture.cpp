#include "session/InputCapture.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QGuiApplication>
#include <QScreen>
#include <QStyleHints>
#include <QWindow>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Weak.h"
#include "platform/Desktop.h"
#include "platform/KeyChords.h"
#include "session/KeyMap.h"
#include "session/WindowInputSource.h"
#include "settings/AppSettings.h"

namespace quorvel {
namespace {

// The chord modifiers the sender's flags hold.
unsigned chordModifiers(std::uint64_t flags) {
    unsigned held = 0;
    if (flags & SenderFlags::control) held |= ChordModifier::control;
    if (flags & SenderFlags::option) held |= ChordModifier::alt;
    if (flags & SenderFlags::command) held |= ChordModifier::super;
    return held;
}

double unitClamp(double v) { return v > 0 ? (v > 1 ? 1 : v) : 0; }

}  // namespace

std::shared_ptr<InputCapture> InputCapture::make(const std::shared_ptr<const Desktop>& desktop) {
    Platform p;
    p.makeSource = [desktop](bool sessionWide) -> std::unique_ptr<InputSource> {
        if (sessionWide) return desktop->sessionInput ? desktop->sessionInput() : nullptr;
        return std::make_unique<WindowInputSource>(
            desktop->windowKeyboard ? desktop->windowKeyboard() : KeyboardWatch{}, desktop->passShortcuts);
    };
    p.sessionWideAllowed = [desktop] { return desktop->globalInput && desktop->globalInput(); };
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        p.multiClickInterval = app->styleHints()->mouseDoubleClickInterval() / 1000.0;
    auto capture = make(std::move(p));
    // The stream window is on the picture's display; before it, Qt's primary screen.
    capture->platform_.pixelRatio = [weak = std::weak_ptr<InputCapture>(capture)] {
        auto self = weak.lock();
        const QScreen* screen = self && self->window_ ? self->window_->screen() : nullptr;
        if (!screen && qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            screen = QGuiApplication::primaryScreen();
        return screen ? screen->devicePixelRatio() : 1.0;
    };
    return capture;
}

std::shared_ptr<InputCapture> InputCapture::make(Platform platform) {
    return std::shared_ptr<InputCapture>(new InputCapture(std::move(platform)));
}

InputCapture::InputCapture(Platform platform) : platform_(std::move(platform)) {
    if (!platform_.settings) platform_.settings = AppSettings::shared();
}

InputCapture::~InputCapture() {
    if (source_) source_->stop();
    scrollEnd_.cancel();
}

void InputCapture::setForwarding(bool on) {
    // The sender would keep a gesture running that nobody ends.
    if (!on && forwarding_) endScrollGesture();
    // What capture remembers of the modifiers may be stale: their releases
    // can come while a grab of the hot key or of another program holds the
    // keyboard, and the hot key's own are let go in any order around its
    // toggle.
    if (on && !forwarding_) adoptKeyboardState();
    forwarding_ = on;
    if (source_) source_->setForwarding(on);
}

void InputCapture::setWindow(QWindow* streamWindow) {
    window_ = streamWindow;
    if (source_) source_->setWindow(streamWindow);
}

void InputCapture::start() {
    stop();
    auto sink = [weak = weak_from_this()](const LocalInput& in) {
        auto self = weak.lock();
        return self && self->handle(in);
    };
    auto install = [&](bool sessionWide) {
        if (!platform_.makeSource) return false;
        auto source = platform_.makeSource(sessionWide);
        if (!source) return false;
        source->setWindow(window_);
        source->setForwarding(forwarding_);
        if (!source->start(sink)) return false;
        source_ = std::move(source);
        capsLocked_ = source_->capsLocked();
        return true;
    };
    const bool allowed = platform_.sessionWideAllowed && platform_.sessionWideAllowed();
    usesEventTap_ = allowed && install(true);
    if (!usesEventTap_) install(false);
}

void InputCapture::stop() {
    if (source_) {
        source_->stop();
        source_.reset();
    }
    usesEventTap_ = false;
    endScrollGesture();
    // A release that comes while capture is down is never seen: a button
    // left pressed here would keep the edge check off for good.
    pressClicks_.clear();
    edgePush_ = 0;
    releaseHeldKeys();
}

void InputCapture::releaseHeldKeys() {
    const bool any = !heldKeys_.empty() || modifiersSent_ || !sentModifiers_.empty();
    for (std::uint16_t code : heldKeys_) send(InputEvent::Key{code, false, 0});
    heldKeys_.clear();
    // The sender keeps a record per modifier key: a reset of the flags alone
    // leaves the keys it saw go down (the hot key's own among them) pressed
    // there. Each goes up by itself, the left Command last, as the reset.
    std::set<std::uint16_t> still = std::exchange(sentModifiers_, {});
    still.erase(SenderKey::command);
    while (!still.empty()) {
        const std::uint16_t code = *still.begin();
        still.erase(still.begin());
        std::uint64_t flags = 0;
        for (std::uint16_t other : still)
            if (auto bits = KeyMap::modifier(other)) flags |= bits->mask | bits->device;
        send(InputEvent::Flags{code, flags});
    }
    // Modifiers alone hold nothing in the key set, yet the sender must not
    // keep them pressed either.
    if (any) send(InputEvent::Flags{SenderKey::command, 0});
    modifiersSent_ = false;
}

bool InputCapture::handle(const LocalInput& in) {
    // What this program posted itself is never captured back.
    if (in.injected) return false;
    // Outside the session-wide mode the window's events are this program's
    // own: while forwarding, none of them is for the local desktop.
    const bool swallowPointer = forwarding_ && !usesEventTap_;
    switch (in.kind) {
        case LocalInput::Kind::key:
            return handleKey(in);
        case LocalInput::Kind::motion:
            // A drag against the edge moves something there; it hands
            // nothing over.
            if (usesEventTap_ && pressClicks_.empty()) edgeCheck(in);
            if (!forwarding_) return false;
            {
                const Point p = unitPoint(in.position);
                send(InputEvent::MouseMove{p.x, p.y});
            }
            return swallowPointer;
        case LocalInput::Kind::button:
            return handleButton(in) && swallowPointer;
        case LocalInput::Kind::scroll:
            return handleScroll(in) && swallowPointer;
        case LocalInput::Kind::focusLost:
            // Whatever is held now is released where capture cannot see it,
            // as when the hot key hands control back.
            releaseHeldKeys();
            heldModifiers_.clear();
            chordKeysDown_.clear();
            return false;
    }
    return false;
}

KeyboardShape InputCapture::keyboardShape() const {
    if (auto chosen = chosenShape(platform_.settings->keyboardType())) return *chosen;
    return source_ ? source_->keyboardShape() : KeyboardShape::ansi;
}

std::uint64_t InputCapture::modifierFlags() const {
    std::uint64_t flags = capsLocked_ ? SenderFlags::capsLock : 0;
    for (std::uint16_t code : heldModifiers_)
        if (auto bits = KeyMap::modifier(code)) flags |= bits->mask | bits->device;
    return flags;
}

bool InputCapture::handleKey(const LocalInput& in) {
    const auto code = KeyMap::toSender(in.key, keyboardShape());
    // A key the sender has no counterpart for goes nowhere while forwarding.
    if (!code) return forwarding_;
    if (in.modifiers) adoptModifiers(*in.modifiers, *code);

    if (auto bits = KeyMap::modifier(*code)) {
        if (in.repeat) return forwarding_;
        if (*code == SenderKey::capsLock) {
            // The lock changes on the press; the release changes nothing.
            if (!in.down) return forwarding_;
            capsLocked_ = !capsLocked_;
        } else if (in.down ? !heldModifiers_.insert(*code).second : heldModifiers_.erase(*code) == 0) {
            // Some clients release a modifier twice: the flags did not change.
            return forwarding_;
        }
        if (!forwarding_) return false;
        const std::uint64_t flags = modifierFlags();
        modifiersSent_ = modifiersSent_ || flags != 0;
        sentModifiers_ = heldModifiers_;
        send(InputEvent::Flags{*code, flags});
        return true;
    }

    const std::uint64_t flags = modifierFlags() | KeyMap::keyFlags(*code);
    if (in.down && isChordKey(in.key)) {
        // Where the source saw its grab take the press, that decides; else
        // the modifiers capture saw go down.
        std::optional<KeyChord> chord = chordOf(in.key, chordModifiers(flags));
        if (in.hotKey && !*in.hotKey) chord.reset();
        if (in.hotKey && *in.hotKey && !chord) chord = chordOf(in.key, ~0u);
        if (chord) {
            // Held down, a chord repeats: one press does it once.
            if (!in.repeat) later([action = chord->action](InputCapture& c) { c.chord(action); });
            chordKeysDown_.insert(in.key);
            return true;
        }
    }
    if (!in.down && chordKeysDown_.erase(in.key)) return true;
    if (!forwarding_) return false;
    if (in.down) {
        heldKeys_.insert(*code);
    } else {
        heldKeys_.erase(*code);
    }
    // The flags of a key tell the sender of modifiers it may not have seen go down.
    sentModifiers_.insert(heldModifiers_.begin(), heldModifiers_.end());
    send(InputEvent::Key{*code, in.down, flags});
    return true;
}

void InputCapture::adoptModifiers(const ModifierState& state, std::optional<std::uint16_t> code) {
    struct Class {
        std::uint64_t mask;
        bool down;
        std::uint16_t left;  // taken for one held that capture did not see go down
    };
    const Class classes[] = {
        {SenderFlags::shift, state.shift, 0x38},
        {SenderFlags::control, state.control, 0x3B},
        {SenderFlags::option, state.alt, 0x3A},
        {SenderFlags::command, state.super, 0x37},
    };
    const auto own = code ? KeyMap::modifier(*code) : std::nullopt;
    for (const Class& c : classes) {
        // A modifier key's own event says before its press what its state
        // says only after it.
        if (own && own->mask == c.mask) continue;
        bool held = false;
        for (auto it = heldModifiers_.begin(); it != heldModifiers_.end();) {
            if (KeyMap::modifier(*it)->mask != c.mask) {
                ++it;
            } else if (!c.down) {
                it = heldModifiers_.erase(it);
            } else {
                held = true;
                ++it;
            }
        }
        if (c.down && !held) heldModifiers_.insert(c.left);
    }
    if (code != SenderKey::capsLock) capsLocked_ = state.capsLock;
}

void InputCapture::adoptKeyboardState() {
    const auto now = source_ ? source_->modifiersNow() : std::nullopt;
    // No key is the event's own here: every class follows the keyboard.
    if (now) adoptModifiers(*now, std::nullopt);
}

bool InputCapture::handleButton(const LocalInput& in) {
    const Seconds now = Time::media();
    std::int64_t clicks = 1;
    if (in.down) {
        const bool again = lastClick_.button == in.button && now - lastClick_.at <= platform_.multiClickInterval &&
                           std::abs(in.position.x - lastClick_.where.x) <= clickSlop &&
                           std::abs(in.position.y - lastClick_.where.y) <= clickSlop;
        clicks = again ? lastClick_.count + 1 : 1;
        lastClick_ = {in.button, now, in.position, clicks};
        pressClicks_[in.button] = clicks;
    } else if (auto it = pressClicks_.find(in.button); it != pressClicks_.end()) {
        clicks = it->second;
        pressClicks_.erase(it);
    }
    if (!forwarding_) return false;
    const Point p = unitPoint(in.position);
    send(InputEvent::MouseButton{in.button, in.down, p.x, p.y, clicks});
    return true;
}

bool InputCapture::handleScroll(const LocalInput& in) {
    if (!forwarding_) return false;
    std::int64_t phase = in.phase >= 0 ? in.phase : 0;
    if (in.continuous && in.phase < 0) {
        // Pixel-scrolling devices report no gestures here; the sender's
        // applications expect a gesture to begin, change and end.
        phase = scrolling_ ? ScrollPhase::changed : ScrollPhase::began;
        scrolling_ = true;
        scrollEnd_.cancel();
        scrollEnd_ = MainQueue::get()->after(scrollQuiet, weakly(shared_from_this(), [](InputCapture& c) {
            c.endScrollGesture();
        }));
    }
    if (phase == ScrollPhase::began || phase == ScrollPhase::changed) gestureOpen_ = true;
    if (phase == ScrollPhase::ended) gestureOpen_ = false;
    send(InputEvent::Scroll{in.dx, in.dy, in.continuous, phase, 0});
    return true;
}

void InputCapture::endScrollGesture() {
    scrollEnd_.cancel();
    scrolling_ = false;
    if (!std::exchange(gestureOpen_, false)) return;
    send(InputEvent::Scroll{0, 0, true, ScrollPhase::ended, 0});
}

void InputCapture::edgeCheck(const LocalInput& in) {
    const Seconds now = Time::media();
    if (!platform_.settings->edgeSwitch() || now <= edgeCooldownUntil_) return;
    const auto desktop = source_ ? source_->desktop() : std::nullopt;
    if (!desktop || !(desktop->width > 0)) return;

    // The sender lies on the edgeSide: towards it hands control over, the
    // opposite edge takes it back.
    const bool sideRight = platform_.settings->edgeSide() == EdgeSide::right;
    const bool watchLeft = sideRight == forwarding_;
    const double x = in.position.x;
    const bool atEdge = watchLeft ? x <= desktop->minX() + 1 : x >= desktop->maxX() - 2;
    const bool pushing = watchLeft ? in.dx < 0 : in.dx > 0;
    if (!atEdge) {
        edgePush_ = 0;
        return;
    }
    if (!pushing) return;
    if (now - edgePushStart_ > edgeWindow) {
        edgePushStart_ = now;
        edgePush_ = 0;
    }
    edgePush_ += std::abs(in.dx);
    const double ratio = platform_.pixelRatio ? platform_.pixelRatio() : 1;
    if (!(edgePush_ > edgeDistance * (ratio > 0 ? ratio : 1))) return;

    edgePush_ = 0;
    edgeCooldownUntil_ = now + edgeCooldown;
    Point landing;
    landing.x = watchLeft ? desktop->maxX() - 4 : desktop->minX() + 3;
    landing.y = std::clamp(in.position.y, desktop->minY(), desktop->maxY() - 1);
    const bool toSender = !forwarding_;
    later([toSender, landing](InputCapture& c) {
        if (c.onEdgeSwitch) c.onEdgeSwitch(toSender, landing);
    });
}

std::optional<Rect> InputCapture::primaryBounds() const {
    return source_ ? source_->primaryBounds() : std::nullopt;
}

Point InputCapture::unitPoint(Point global) const {
    Point p;
    if (mapPoint) {
        p = mapPoint(global.x, global.y);
    } else if (auto bounds = source_ ? source_->primaryBounds() : std::nullopt; bounds && bounds->width > 0 &&
                                                                                  bounds->height > 0) {
        p = {(global.x - bounds->minX()) / bounds->width, (global.y - bounds->minY()) / bounds->height};
    }
    return {unitClamp(p.x), unitClamp(p.y)};
}

void InputCapture::send(const InputEvent& e) {
    if (onEvent) onEvent(e);
}

void InputCapture::chord(ChordAction action) {
    switch (action) {
        case ChordAction::toggleForwarding:
            if (onToggle) onToggle();
            break;
        case ChordAction::toggleStatistics:
            if (onToggleStatistics) onToggleStatistics();
            break;
    }
}

template <class Fn>
void InputCapture::later(Fn fn) {
    MainQueue::get()->async(weakly(shared_from_this(), std::move(fn)));
}

}  // namespace quorvel
