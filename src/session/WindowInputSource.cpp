/*
 * Turns the key, mouse, wheel and focus events of one window into LocalInput values and hands them
 * to a sink, whose answer decides whether the window still gets the event. A sink and a window may
 * arrive in either order; the event filter goes in once both are there. Sink, watched window,
 * forwarding and focus together decide whether the desktop's shortcuts are held, and
 * updateShortcuts takes or drops them as these change.
 */
#include "session/WindowInputSource.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QWheelEvent>

namespace quorvel {
namespace {

std::int64_t senderButton(Qt::MouseButton b) {
    switch (b) {
        case Qt::LeftButton: return 0;
        case Qt::RightButton: return 1;
        case Qt::MiddleButton: return 2;
        default: {
            // The extra buttons follow in the toolkit's bit order.
            std::int64_t n = 3;
            // BackButton (0x8) gives 3 at once, ForwardButton (0x10) gives 4 after one shift.
            // Testing the bit itself ends the loop for a value that matches no single bit, since
            // the shifts finally push the bit out and leave zero.
            for (unsigned bit = Qt::BackButton; bit && bit != unsigned(b); bit <<= 1) ++n;
            return n;
        }
    }
}

constexpr quint32 lockBit = 0x2;

std::int64_t senderPhase(Qt::ScrollPhase phase) {
    switch (phase) {
        case Qt::ScrollBegin: return ScrollPhase::began;
        case Qt::ScrollUpdate:
        case Qt::ScrollMomentum: return ScrollPhase::changed;
        case Qt::ScrollEnd: return ScrollPhase::ended;
        // Wheels that report no phase (Qt::NoScrollPhase) end here.
        default: return -1;
    }
}

}  // namespace

WindowInputSource::WindowInputSource(KeyboardWatch keyboard, ShortcutRequest passShortcuts)
    : keyboard_(std::move(keyboard)), passShortcuts_(std::move(passShortcuts)) {}

WindowInputSource::~WindowInputSource() { stop(); }

bool WindowInputSource::start(Sink sink) {
    // A second start begins afresh: the old filter and the shortcut token go before the new sink
    // is stored.
    stop();
    // Without an application object no sink is kept, so a later setWindow does not start watching
    // either.
    if (!qApp) return false;
    sink_ = std::move(sink);
    watch();
    return true;
}

void WindowInputSource::stop() {
    unwatch();
    sink_ = nullptr;
    updateShortcuts();
}

void WindowInputSource::setForwarding(bool on) {
    forwarding_ = on;
    updateShortcuts();
}

void WindowInputSource::updateShortcuts() {
    // All five must hold. While the token is held, another call with the same state changes
    // nothing, so callers need not compare old and new.
    if (!(passShortcuts_ && sink_ && watched_ && forwarding_ && focused_)) {
        shortcuts_.reset();
        return;
    }
    // Where the window has no surface yet, its next focus asks again.
    if (!shortcuts_) shortcuts_ = passShortcuts_(*watched_);
}

void WindowInputSource::setWindow(QWindow* window) {
    // Drops the token taken for the old window as well; were it still held, updateShortcuts would
    // not ask for the new window.
    unwatch();
    window_ = window;
    if (sink_) watch();
}

void WindowInputSource::watch() {
    if (!window_) return;
    watched_ = window_;
    watched_->installEventFilter(this);
    // A window that already has the focus sends no FocusIn now, so the state is read once here and
    // followed in eventFilter afterwards.
    focused_ = watched_->isActive();
    updateShortcuts();
}

void WindowInputSource::unwatch() {
    if (watched_) watched_->removeEventFilter(this);
    watched_ = nullptr;
    focused_ = false;
    updateShortcuts();
}

std::optional<Rect> WindowInputSource::primaryBounds() const {
    QScreen* screen = window_ ? window_->screen() : QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    const QRect g = screen->geometry();
    const double r = screen->devicePixelRatio();
    // Qt's geometry is in logical pixels: 1280 × 720 at a ratio of 1.5 gives 1920 × 1080.
    return Rect{g.x() * r, g.y() * r, g.width() * r, g.height() * r};
}

std::optional<LocalInput> WindowInputSource::translate(QEvent* event, double pixelRatio) {
    LocalInput in;
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            auto* k = static_cast<QKeyEvent*>(event);
            // X11 and Wayland both give the XKB key code: evdev + 8.
            if (k->nativeScanCode() < 8) return std::nullopt;
            // XKB code 38 becomes evdev code 30. The check above keeps the unsigned subtraction
            // from wrapping round.
            in.kind = LocalInput::Kind::key;
            in.key = k->nativeScanCode() - 8;
            in.down = event->type() == QEvent::KeyPress;
            in.repeat = k->isAutoRepeat() && in.down;
            // A modifier released while another window had the keyboard
            // (Alt-Tab) is never seen here; the event's own state knows.
            const Qt::KeyboardModifiers m = k->modifiers();
            in.modifiers = ModifierState{
                .shift = m.testFlag(Qt::ShiftModifier),
                .control = m.testFlag(Qt::ControlModifier),
                .alt = m.testFlag(Qt::AltModifier) || m.testFlag(Qt::GroupSwitchModifier),
                .super = m.testFlag(Qt::MetaModifier),
                // The lock bit of the X state (xcb) and of XKB's modifiers (Wayland).
                .capsLock = (k->nativeModifiers() & lockBit) != 0,
            };
            return in;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove: {
            auto* m = static_cast<QMouseEvent*>(event);
            in.position = {m->globalPosition().x() * pixelRatio, m->globalPosition().y() * pixelRatio};
            if (event->type() == QEvent::MouseMove) {
                in.kind = LocalInput::Kind::motion;
                return in;
            }
            in.kind = LocalInput::Kind::button;
            in.down = event->type() != QEvent::MouseButtonRelease;
            in.button = senderButton(m->button());
            return in;
        }
        case QEvent::Wheel: {
            auto* w = static_cast<QWheelEvent*>(event);
            in.kind = LocalInput::Kind::scroll;
            in.position = {w->globalPosition().x() * pixelRatio, w->globalPosition().y() * pixelRatio};
            // Pixel deltas win where the device gives them. Otherwise the angle counts: 60 is half
            // a step and gives 0.5 * wheelStepPoints. An event that only ends a scroll has no
            // pixel delta, so it takes the angle branch and carries its phase with zero movement.
            if (!w->pixelDelta().isNull()) {
                in.continuous = true;
                in.dx = w->pixelDelta().x();
                in.dy = w->pixelDelta().y();
            } else {
                // 120 is one wheel step; positive is away from the user and left.
                in.dx = w->angleDelta().x() / 120.0 * wheelStepPoints;
                in.dy = w->angleDelta().y() / 120.0 * wheelStepPoints;
            }
            in.phase = senderPhase(w->phase());
            return in;
        }
        case QEvent::FocusOut:
            in.kind = LocalInput::Kind::focusLost;
            return in;
        default:
            return std::nullopt;
    }
}

KeyboardShape WindowInputSource::keyboardShape() const {
    return keyboard_.shape ? keyboard_.shape() : KeyboardShape::ansi;
}

bool WindowInputSource::eventFilter(QObject* watched, QEvent* event) {
    if (!sink_ || !window_ || watched != watched_) return false;
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        // Settled before the sink is called: when focusLost reaches it, the shortcut token is
        // already dropped.
        focused_ = event->type() == QEvent::FocusIn;
        updateShortcuts();
    }
    auto in = translate(event, window_->devicePixelRatio());
    if (in && in->kind == LocalInput::Kind::key && in->down) if (keyboard_.pressed) keyboard_.pressed(in->key);
    // Returning true makes Qt stop the event here. FocusIn translates to nothing and so goes on to
    // the window.
    return in && sink_(*in);
}

}  // namespace quorvel
