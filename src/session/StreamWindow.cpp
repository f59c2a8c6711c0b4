#include "session/StreamWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/x11/WorkspaceHint.h"
#include "session/VideoView.h"
#include "system/SystemInfo.h"

namespace quorvel {

StreamWindow::StreamWindow(VideoView* view) : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), view_(view) {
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
}

void StreamWindow::present() {
    if (QScreen* s = screen()) setGeometry(s->geometry());
    // The picture follows the user to whichever workspace they switch to.
    WorkspaceHint::stickToEveryWorkspace(*this);
    showFullScreen();
    raise();
    activateWindow();
    // Shown again before the toolkit noticed that the window had lost the
    // focus: the toolkit then never tells the widgets that it is active again.
    if (QGuiApplication::focusWindow() == windowHandle() && !isActiveWindow()) QApplication::setActiveWindow(this);
    if (view_) {
        view_->setMouseTracking(true);
        view_->setFocus(Qt::ActiveWindowFocusReason);
    }
}

void StreamWindow::dismiss() { hide(); }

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

}  // namespace quorvel
