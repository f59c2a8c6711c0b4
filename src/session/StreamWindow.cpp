#include "session/StreamWindow.h"

#include <QGuiApplication>
#include <QScreen>

namespace quorvel {

StreamWindow::StreamWindow(VideoView* view, std::shared_ptr<const Desktop> desktop)
    : view_(view), desktop_(std::move(desktop)) {
    if (!view_) return;
    place();
    view_->onShownAgain = [this] { present(); };
    QObject::connect(view_, &QWindow::activeChanged, view_, [this] {
        if (dismissed_ && view_->isActive() && onBroughtBack) onBroughtBack();
    });
    // The token lives as long as this window: the call never outlives it.
    if (desktop_ && desktop_->changes) watch_ = desktop_->changes->watch([this] { place(); });
}

void StreamWindow::place() {
    if (!view_) return;
    QScreen* screen = pictureScreen();
    if (!screen) return;
    if (view_->screen() != screen) view_->setScreen(screen);
    if (view_->geometry() == screen->geometry()) return;
    view_->setGeometry(screen->geometry());
    // A full-screen window keeps the monitor it was made full screen on; a
    // dismissed one (minimized on Wayland) stays where the user put it.
    if (view_->isVisible() && !dismissed_) {
        view_->showNormal();
        view_->setGeometry(screen->geometry());
        view_->showFullScreen();
        if (desktop_ && desktop_->fillScreenOf) desktop_->fillScreenOf(*view_);
    }
}

StreamWindow::~StreamWindow() { delete view_.data(); }

void StreamWindow::present() {
    if (!view_) return;
    dismissed_ = false;
    if (QScreen* s = view_->screen()) view_->setGeometry(s->geometry());
    // The picture follows the user to whichever workspace they switch to.
    if (desktop_ && desktop_->stickToEveryWorkspace) desktop_->stickToEveryWorkspace(*view_);
    view_->showFullScreen();
    // Its own screen only, where the manager would span the X screen.
    if (desktop_ && desktop_->fillScreenOf) desktop_->fillScreenOf(*view_);
    view_->raise();
    view_->requestActivate();
}

void StreamWindow::dismiss() {
    if (!view_) return;
    dismissed_ = true;
    if (desktop_ && desktop_->kind == SessionKind::wayland)
        view_->showMinimized();
    else
        view_->hide();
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

QScreen* StreamWindow::pictureScreen() const {
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty()) return nullptr;

    if (auto d = desktop_ ? desktop_->picture() : std::nullopt) {
        std::vector<ScreenFacts> facts;
        for (const QScreen* s : screens) {
            const QRect g = s->geometry();
            facts.push_back({s->name().toStdString(), g.x(), g.y(), g.width(), g.height()});
        }
        if (auto i = screenShowing(*d, facts)) return screens[qsizetype(*i)];
    }
    if (QScreen* s = QGuiApplication::primaryScreen()) return s;
    return screens.front();
}

}  // namespace quorvel
