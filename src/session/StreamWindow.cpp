#include "session/StreamWindow.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include "session/VideoView.h"
#include "system/SystemInfo.h"

struct _XDisplay;

namespace quorvel {

// Defined below the other functions, where Xlib is included.
static void activateOnX(_XDisplay* display, WId window);

StreamWindow::StreamWindow(VideoView* view) : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), view_(view) {
    setWindowTitle(QStringLiteral("Quorvel"));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view);

    if (QScreen* screen = primaryScreen()) {
        setScreen(screen);
        setGeometry(screen->geometry());
    }
    winId();  // the native window exists from here on, so its exposure can be watched
    windowHandle()->installEventFilter(this);
}

void StreamWindow::present() {
    if (QScreen* s = screen()) setGeometry(s->geometry());
    showFullScreen();
    raise();
    activateWindow();
    if (view_) {
        view_->setMouseTracking(true);
        view_->setFocus(Qt::ActiveWindowFocusReason);
    }
    presenting_ = true;
    if (windowHandle()->isExposed()) takeKeyboard();
}

void StreamWindow::dismiss() {
    presenting_ = false;
    hide();
}

bool StreamWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Expose) fprintf(stderr, "DEBUG expose %d %d\n", presenting_, windowHandle()->isExposed());
    if (event->type() == QEvent::Expose && presenting_ && windowHandle()->isExposed()) takeKeyboard();
    return QWidget::eventFilter(watched, event);
}

std::optional<std::size_t> StreamWindow::screenShowing(const DisplayOutput& display,
                                                       const std::vector<ScreenFacts>& screens) {
    for (std::size_t i = 0; i < screens.size(); ++i)
        if (!display.connector.empty() && screens[i].name == display.connector) return i;
    // Toolkits that name screens otherwise still agree on where they are.
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const auto& s = screens[i];
        if (s.x == display.x && s.y == display.y && s.width == display.width && s.height == display.height)
            return i;
    }
    return std::nullopt;
}

QScreen* StreamWindow::primaryScreen() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty()) return nullptr;

    const std::uint32_t primary = SystemInfo::primaryDisplayID();
    for (const DisplayOutput& d : X11Displays::list()) {
        if (d.id != primary) continue;
        std::vector<ScreenFacts> facts;
        for (const QScreen* s : screens) {
            const QRect g = s->geometry();
            facts.push_back({s->name().toStdString(), g.x(), g.y(), g.width(), g.height()});
        }
        if (auto i = screenShowing(d, facts)) return screens[qsizetype(*i)];
    }
    if (QScreen* s = QGuiApplication::primaryScreen()) return s;
    return screens.front();
}

// The window takes the keyboard whatever else is active, and at once: the
// user's hot key or push against the screen edge that asks for it reached
// the input capture, not this window, so the toolkit's own activation, which
// the window manager and the X server judge by the time of this window's
// last event, may be refused as stale. Only a window that is on screen can
// be given the input focus.
void StreamWindow::takeKeyboard() {
    presenting_ = false;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    fprintf(stderr, "DEBUG takeKeyboard x11 %p\n", (void*)(x11 ? x11->display() : nullptr));
    if (x11 && x11->display()) activateOnX(x11->display(), winId());
    // Not on X: the toolkit's activation is all there is.
}

}  // namespace quorvel

// Last in the file: Xlib's macros (Expose, None, Bool…) clash with Qt's names.
#include <X11/Xlib.h>

namespace quorvel {

static void activateOnX(::Display* display, WId id) {
    const ::Window window = ::Window(id);

    // A request "from a pager", which window managers carry out without
    // their focus-stealing checks.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    // Without a window manager nobody else hands out the focus.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XFlush(display);
}

}  // namespace quorvel
