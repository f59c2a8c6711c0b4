#include "app/LegacyAppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QIcon>
#include <QIconEngine>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "app/LegacyReceiver.h"
#include "app/StatusNotifierItem.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Weak.h"
#include "settings/AppSettings.h"
#include "settings/Loc.h"
#include "system/SystemInfo.h"
#include "trust/Trust.h"

namespace quorvel {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

const QString glyph = QStringLiteral("\u29C9");  // two joined squares

QFont sized(QFont font, int pixels, QFont::Weight weight) {
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

void setTextColour(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, colour);
    widget.setPalette(palette);
}

// The toolkit has no "secondary label" colour: the text colour, faded.
QColor secondary(const QWidget& widget) {
    QColor c = widget.palette().color(QPalette::WindowText);
    c.setAlphaF(0.6f);
    return c;
}

// Plain text, never markup: the window shows senders' names.
QLabel* label(const QString& text) {
    auto* l = new QLabel;
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    return l;
}

// A menu item's or button's title as it stands: an "&" in a sender's name would
// otherwise vanish and make the next letter a shortcut.
QString titleAsIs(const std::string& text) { return q(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

// The glyph's outline, filling a square of `size` with a margin; drawn by hand
// where no installed font has it.
QPainterPath glyphPath(int size) {
    QPainterPath path;
    QFont font;
    font.setPixelSize(size);
    if (QFontMetricsF(font).inFont(glyph.at(0))) {
        path.addText(0, 0, font, glyph);
    } else {
        const qreal s = size * 0.55;
        path.addRect(0, 0, s, s);
        path.addRect(size * 0.35, size * 0.35, s, s);
    }
    const QRectF box = path.boundingRect();
    const qreal margin = std::max<qreal>(1.0, size / 12.0);
    const qreal scale = std::min((size - 2 * margin) / box.width(), (size - 2 * margin) / box.height());
    QTransform t;
    t.translate(size / 2.0, size / 2.0);
    t.scale(scale, scale);
    t.translate(-box.center().x(), -box.center().y());
    return t.map(path);
}

}  // namespace

// The window that minimizes instead of closing where it is the only way back
// to the program.
class StatusWindow final : public QWidget {
public:
    StatusWindow(std::function<bool()> trayAvailable, std::function<void()> minimizedForClose)
        : trayAvailable_(std::move(trayAvailable)), minimizedForClose_(std::move(minimizedForClose)) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        if (trayAvailable_()) {
            QWidget::closeEvent(event);
            return;
        }
        event->ignore();
        showMinimized();
        minimizedForClose_();
    }

private:
    std::function<bool()> trayAvailable_;
    std::function<void()> minimizedForClose_;
};

std::shared_ptr<LegacyAppDelegate> LegacyAppDelegate::make(std::shared_ptr<LegacyReceiver> rx, DelegateParts parts) {
    std::shared_ptr<LegacyAppDelegate> self(new LegacyAppDelegate(std::move(rx), std::move(parts)));
    // Once the delegate is shared: the controls' slots hold it weakly.
    self->buildControls();
    return self;
}

LegacyAppDelegate::LegacyAppDelegate(std::shared_ptr<LegacyReceiver> rx, DelegateParts parts)
    : rx_(std::move(rx)), parts_(std::move(parts)), context_(new QObject) {}

std::function<void()> LegacyAppDelegate::slot(void (LegacyAppDelegate::*action)()) {
    return [weak = weak_from_this(), action] {
        if (auto self = weak.lock()) ((*self).*action)();
    };
}

// Without a tray nothing would bring a hidden window back.
void LegacyAppDelegate::hideWindow() {
    if (window_ && trayAvailable()) window_->hide();
}

LegacyAppDelegate::~LegacyAppDelegate() {
    refreshTimer_.cancel();
    if (rx_) {
        rx_->onChange = nullptr;
        rx_->onNotice = nullptr;
    }
    delete context_;
    delete tray_;
    delete menu_;
    if (window_) {
        delete window_.data();
    } else {
        // Never shown: the controls still belong to nobody.
        delete statusLabel_;
        delete permLabel_;
        delete visibleBox_;
        delete loginBox_;
        delete keyboardRow_;
        delete displayRow_;
        delete pairedList_;
        delete updateButton_;
        delete disconnectButton_;
        delete showPictureButton_;
        delete quitButton_;
    }
    // A window that lists an action does not own it.
    delete hideAction_;
    delete quitAction_;
}

bool LegacyAppDelegate::trayAvailable() const {
    if (parts_.trayAvailable) return parts_.trayAvailable();
    return StatusNotifierItem::watcherRuns() || QSystemTrayIcon::isSystemTrayAvailable();
}

void LegacyAppDelegate::buildControls() {
    statusLabel_ = label({});
    statusLabel_->setFont(sized(statusLabel_->font(), 14, QFont::Medium));
    permLabel_ = label({});
    permLabel_->setWordWrap(true);
    // A wrapping label takes the width it is given, not the one its text
    // would like, so the wrapping widths are fixed.
    permLabel_->setFixedWidth(280);
    setTextColour(*permLabel_, QColor(255, 149, 0));  // the system's orange
    visibleBox_ = new QCheckBox(q(L("Als Display für Macs sichtbar")));
    loginBox_ = new QCheckBox(q(L("Beim Anmelden starten")));
    // Where nothing shows the keyboard's shape for sure (a US keyboard
    // under a German layout, say), the user says it.
    keyboardRow_ = new QWidget;
    auto* keyboardLine = new QHBoxLayout(keyboardRow_);
    keyboardLine->setContentsMargins(0, 0, 0, 0);
    keyboardLine->addWidget(label(q(L("Tastatur:"))));
    keyboardBox_ = new QComboBox;
    for (KeyboardType type : allCases<KeyboardType>()) keyboardBox_->addItem(q(title(type)));
    keyboardLine->addWidget(keyboardBox_);
    keyboardLine->addStretch();
    displayRow_ = new QWidget;
    auto* displayLine = new QHBoxLayout(displayRow_);
    displayLine->setContentsMargins(0, 0, 0, 0);
    displayLine->addWidget(label(q(L("Bildschirm:"))));
    displayBox_ = new QComboBox;
    displayLine->addWidget(displayBox_);
    displayLine->addStretch();
    displayRow_->setHidden(true);
    // Reached by Tab, never left holding the keyboard by a click.
    for (QWidget* control : {static_cast<QWidget*>(visibleBox_), static_cast<QWidget*>(loginBox_),
                             static_cast<QWidget*>(keyboardBox_), static_cast<QWidget*>(displayBox_)})
        control->setFocusPolicy(Qt::TabFocus);
    pairedList_ = new QWidget;
    auto* paired = new QVBoxLayout(pairedList_);
    paired->setContentsMargins(0, 0, 0, 0);
    paired->setSpacing(4);
    updateButton_ = new QPushButton;
    disconnectButton_ = new QPushButton(q(L("Trennen")));
    showPictureButton_ = new QPushButton(q(L("Bild wieder zeigen")));
    quitButton_ = new QPushButton(q(L("Beenden")));

    QObject::connect(visibleBox_, &QCheckBox::clicked, context_, slot(&LegacyAppDelegate::toggleVisible));
    QObject::connect(loginBox_, &QCheckBox::clicked, context_, slot(&LegacyAppDelegate::toggleLoginItem));
    // Only the user's choices, not the refresh's.
    QObject::connect(keyboardBox_, &QComboBox::activated, context_, slot(&LegacyAppDelegate::chooseKeyboard));
    QObject::connect(displayBox_, &QComboBox::activated, context_, slot(&LegacyAppDelegate::chooseDisplay));
    QObject::connect(disconnectButton_, &QPushButton::clicked, context_, slot(&LegacyAppDelegate::disconnect));
    QObject::connect(showPictureButton_, &QPushButton::clicked, context_, slot(&LegacyAppDelegate::toggleControl));
    QObject::connect(updateButton_, &QPushButton::clicked, context_, slot(&LegacyAppDelegate::checkUpdates));
    QObject::connect(quitButton_, &QPushButton::clicked, context_, slot(&LegacyAppDelegate::quit));

    const QString app = q(L("Quorvel Empfänger"));
    hideAction_ = new QAction(q(L("%@ ausblenden", app.toStdString())));
    hideAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    hideAction_->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(hideAction_, &QAction::triggered, context_, slot(&LegacyAppDelegate::hideWindow));
    quitAction_ = new QAction(q(L("%@ beenden", app.toStdString())));
    quitAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quitAction_->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(quitAction_, &QAction::triggered, context_, slot(&LegacyAppDelegate::quit));
}

namespace {

// The drawn glyph under the installed application icon's theme name. Panels
// that speak StatusNotifierItem show the themed icon by its name; the others
// draw the pixmaps. The name is given only where the icon is installed:
// lxqt-panel shows no pixmaps for a name it cannot find, but nothing.
class NamedIconEngine final : public QIconEngine {
public:
    NamedIconEngine(QIcon pixmaps, QString name) : pixmaps_(std::move(pixmaps)), name_(std::move(name)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        pixmaps_.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return pixmaps_.pixmap(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return pixmaps_.availableSizes(mode, state);
    }
    QIconEngine* clone() const override { return new NamedIconEngine(pixmaps_, name_); }
    QString iconName() override { return name_; }
    QString key() const override { return QStringLiteral("QuorvelNamedIcon"); }

private:
    const QIcon pixmaps_;
    const QString name_;
};

}  // namespace

QIcon LegacyAppDelegate::trayIcon() {
    QIcon icon;
    for (int size : iconSizes) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const QPainterPath path = glyphPath(size);
        // A light rim around a dark glyph: readable on light and dark panels.
        p.setPen(QPen(QColor(255, 255, 255, 220), std::max(2.5, size / 8.0), Qt::SolidLine, Qt::RoundCap,
                      Qt::RoundJoin));
        p.drawPath(path);
        p.fillPath(path, QColor(32, 32, 32));
        p.end();
        icon.addPixmap(pixmap);
    }
    const QString name = QString::fromLatin1(applicationIconName);
    return QIcon(new NamedIconEngine(icon, QIcon::hasThemeIcon(name) ? name : QString()));
}

void LegacyAppDelegate::launch() {
    if (launched_) return;
    launched_ = true;

    menu_ = new QMenu;
    // Made anew only where something changed: a panel that shows the menu
    // itself (lxqt-panel) asks for it to be brought up to date as it opens
    // it, and closes it again when its items are all replaced meanwhile.
    QObject::connect(menu_, &QMenu::aboutToShow, context_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->refreshMenu();
    });
    tray_ = new QSystemTrayIcon(trayIcon());
    tray_->setToolTip(q(L("Quorvel Empfänger")));
    tray_->setContextMenu(menu_);
    // A left click opens the window, as the menu's "open" would.
    QObject::connect(tray_, &QSystemTrayIcon::activated, context_,
                     [open = slot(&LegacyAppDelegate::showWindow)](QSystemTrayIcon::ActivationReason r) {
                         if (r == QSystemTrayIcon::Trigger) open();
                     });
    tray_->show();
    StatusNotifierItem::complete({});
    refreshMenu();

    // The refresh runs after the controller's operation has returned, never
    // inside it.
    rx_->onChange = [weak = weak_from_this()] {
        MainQueue::get()->async([weak] {
            if (auto self = weak.lock()) self->refresh();
        });
    };
    rx_->onNotice = weakly(shared_from_this(), [](LegacyAppDelegate& self, const ReceiverNotice& notice) {
        self.noticed(notice);
    });
    rx_->start();
    if (parts_.startUpdates) parts_.startUpdates();
    showWindow();
    refreshTimer_ = MainQueue::get()->every(refreshInterval, weakly(shared_from_this(), [](LegacyAppDelegate& d) {
        d.refresh();
    }));
}

void LegacyAppDelegate::noticed(const ReceiverNotice& notice) {
    if (!parts_.notify || (window_ && window_->isVisible())) return;
    switch (notice.kind) {
        case ReceiverNotice::Kind::pairingRequest:
            parts_.notify(L("%@ möchte sich koppeln", notice.peerName),
                          L("Vergleiche den Code im Kopplungsfenster mit dem auf %@.", notice.peerName));
            break;
        case ReceiverNotice::Kind::sessionFailed:
            parts_.notify(L("Verbindung zu %@ beendet", notice.peerName), notice.text);
            break;
    }
}

// A desktop without a tray (GNOME as installed) hides a minimized window
// well: the user hears once how to get it back.
void LegacyAppDelegate::explainClosedWithoutTray() {
    if (closeExplained_ || !parts_.notify) return;
    closeExplained_ = true;
    parts_.notify(L("Quorvel Empfänger läuft weiter"),
                  L("Starte Quorvel Empfänger noch einmal, um das Fenster wieder zu öffnen."));
}

void LegacyAppDelegate::terminate() { rx_->shutdown(); }

std::string LegacyAppDelegate::hotKeyText() { return L("Strg+Alt+Super+Eingabe"); }

std::string LegacyAppDelegate::statisticsKeyText() { return L("Strg+Alt+Super+S"); }

QMenu* LegacyAppDelegate::menu() const { return menu_; }

// Panels that show the menu themselves (StatusNotifierItem hosts such as
// xfce4-panel's and lxqt-panel's) read the exported items before they open
// it, and show their own menu, or none, where it is still empty: it is kept
// filled, and made anew only when what it shows changed, never while open.
void LegacyAppDelegate::refreshMenu() {
    if (!menu_ || menu_->isVisible()) return;
    std::string shown = rx_->status() + '\n' + (AppSettings::shared()->visibleAsDisplay() ? "1" : "0");
    if (const auto& session = rx_->display()) shown += session->forwarding() ? "\nto sender" : "\nhere";
    for (const auto& peer : Trust::shared()->peers()) shown += '\n' + peer.id + '\t' + peer.name;
    if (parts_.displays)
        for (const auto& display : parts_.displays()) shown += "\n" + displayTitle(display) + (display.chosen ? "*" : "");
    if (parts_.updatesConfigured && parts_.updatesConfigured()) {
        shown += "\nupdates";
        if (parts_.availableVersion) shown += parts_.availableVersion().value_or("");
    }
    if (shown == menuShown_) return;
    menuShown_ = shown;
    buildMenu(*menu_);
}

void LegacyAppDelegate::buildMenu(QMenu& menu) {
    menu.clear();
    // Submenus made last time go with the menu's own children.
    for (auto* old : menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) old->deleteLater();

    auto* status = menu.addAction(titleAsIs(rx_->status()));
    status->setEnabled(false);

    if (const auto& session = rx_->display()) {
        const std::string title = session->forwarding() ? L("Zu diesem Computer wechseln")
                                                         : L("Zum %@ wechseln", session->peer().shortType());
        // Only the hint, after the tab where a menu shows shortcuts: the hot
        // key itself is taken by input capture, and the toolkit would name
        // Super "Meta" and leave the words untranslated.
        menu.addAction(q(title + "\t" + hotKeyText()), context_, slot(&LegacyAppDelegate::toggleControl));
        menu.addAction(q(L("Trennen")), context_, slot(&LegacyAppDelegate::disconnect));
    }
    menu.addSeparator();

    if (const auto displays = parts_.displays ? parts_.displays() : std::vector<DelegateParts::Display>{};
        displays.size() >= 2) {
        auto* which = new QMenu(q(L("Bildschirm:")), &menu);
        for (const auto& display : displays) {
            auto* one = which->addAction(titleAsIs(displayTitle(display)), context_,
                                         [weak = weak_from_this(), connector = display.connector] {
                                             auto self = weak.lock();
                                             if (self && self->parts_.chooseDisplay) self->parts_.chooseDisplay(connector);
                                         });
            one->setCheckable(true);
            one->setChecked(display.chosen);
            one->setData(q(display.connector));
        }
        menu.addMenu(which);
    }

    auto* visible = menu.addAction(q(L("Als Display sichtbar")), context_, slot(&LegacyAppDelegate::toggleVisible));
    visible->setCheckable(true);
    visible->setChecked(AppSettings::shared()->visibleAsDisplay());

    const auto peers = Trust::shared()->peers();
    if (!peers.empty()) {
        auto* paired = new QMenu(q(L("Gekoppelte Macs")), &menu);
        for (const auto& peer : peers) {
            auto* one = new QMenu(titleAsIs(peer.name), paired);
            auto* remove = one->addAction(q(L("Kopplung entfernen")), context_, [weak = weak_from_this(), id = peer.id] {
                if (auto self = weak.lock()) self->unpair(id);
            });
            remove->setData(q(peer.id));
            paired->addMenu(one);
        }
        menu.addMenu(paired);
    }

    if (parts_.updatesConfigured && parts_.updatesConfigured()) {
        const auto version = parts_.availableVersion ? parts_.availableVersion() : std::nullopt;
        const std::string title = version ? L("Auf Version %@ aktualisieren …", *version) : L("Nach Updates suchen …");
        menu.addAction(titleAsIs(title), context_, slot(&LegacyAppDelegate::checkUpdates));
    }
    menu.addAction(q(L("Fenster öffnen")), context_, slot(&LegacyAppDelegate::showWindow));
    menu.addAction(q(L("Beenden")), context_, slot(&LegacyAppDelegate::quit));
}

void LegacyAppDelegate::buildWindow() {
    auto* window = new StatusWindow(
        [weak = weak_from_this()] {
            auto self = weak.lock();
            return !self || self->trayAvailable();
        },
        slot(&LegacyAppDelegate::explainClosedWithoutTray));
    window->setWindowTitle(q(L("Quorvel Empfänger")));
    // No maximize button: the window is as large as what it shows.
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    window->resize(windowWidth, windowHeight);
    // The window itself holds the keyboard, not its first control: a Return
    // or Space meant for another window (a code confirmed, the hot key's
    // second press) would otherwise switch a setting, Return where the
    // toolkit follows GTK's ways.
    window->setFocusPolicy(Qt::StrongFocus);
    window->setFocus();
    window->addAction(hideAction_);
    window->addAction(quitAction_);

    const auto& me = rx_->me();
    auto* name = label(q(me.name));
    name->setFont(sized(name->font(), 20, QFont::DemiBold));
    const std::string modelName = me.modelName == SystemInfo::unnamedModel ? L("Computer") : me.modelName;
    auto* model = label(q(modelName + " · " + std::to_string(me.panelWidth) + "×" + std::to_string(me.panelHeight)));
    const bool hevc = me.decoders && std::ranges::find(*me.decoders, "hevc") != me.decoders->end();
    auto* video =
        label(q(L("Video: %@", hevc ? std::string("HEVC + H.264") : L("H.264 (Software-Dekodierung – bis 4K)"))));
    auto* help = label(q(L("Öffne Quorvel auf deinem neueren Mac und wähle „%@“, um diesen Computer als Bildschirm "
                           "zu nutzen. %@ wechselt zwischen diesem Computer und dem Mac.",
                           me.name, hotKeyText()) +
                         " " + L("%@ blendet über dem Bild die Statistik ein und aus.", statisticsKeyText())));
    help->setWordWrap(true);
    help->setFixedWidth(410);
    auto* version = label(q(L("Version %@", me.appVersion)));
    for (auto* l : {model, video, help, version}) setTextColour(*l, secondary(*window));

    auto* permRow = new QHBoxLayout;
    permRow->setSpacing(10);
    permRow->addWidget(permLabel_);
    permRow->addStretch();

    auto* stack = new QVBoxLayout(window);
    stack->setSpacing(10);
    stack->setContentsMargins(24, 20, 24, 20);
    for (QWidget* w : {static_cast<QWidget*>(name), static_cast<QWidget*>(model), static_cast<QWidget*>(video),
                       static_cast<QWidget*>(statusLabel_), static_cast<QWidget*>(help),
                       static_cast<QWidget*>(visibleBox_)})
        stack->addWidget(w, 0, Qt::AlignLeft);
    // The keyboard's type beside the login switch: the window keeps its height.
    auto* loginRow = new QHBoxLayout;
    loginRow->setSpacing(24);
    loginRow->addWidget(loginBox_);
    loginRow->addWidget(keyboardRow_);
    loginRow->addStretch();
    stack->addLayout(loginRow);
    stack->addWidget(displayRow_, 0, Qt::AlignLeft);
    stack->addLayout(permRow);
    stack->addWidget(pairedList_);
    for (QWidget* w : {showPictureButton_, disconnectButton_, updateButton_, quitButton_})
        stack->addWidget(w, 0, Qt::AlignLeft);
    stack->addWidget(version, 0, Qt::AlignLeft);
    // Pinned to the top: spare height stays below the last control.
    stack->addStretch();

    if (auto* screen = window->screen()) {
        const QRect area = screen->availableGeometry();
        window->move(area.center() - QPoint(windowWidth / 2, windowHeight / 2));
    }
    window_ = window;
}

void LegacyAppDelegate::showWindow() {
    if (!window_) buildWindow();
    refresh();
    if (window_->isMinimized()) window_->showNormal();
    window_->setFocus();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

// Where the desktop has no global hot key (Wayland), a picture set aside has
// no other way back but this window, the tray menu and a second launch.
void LegacyAppDelegate::reopen() {
    if (const auto& session = rx_->display(); session && !session->forwarding()) {
        rx_->toggleControl();
        return;
    }
    showWindow();
}

void LegacyAppDelegate::refresh() {
    std::string status = rx_->status();
    if (rx_->display() && rx_->fps() > 0) status += formatText(" · %.0f fps", std::array<LocArgument, 1>{rx_->fps()});
    statusLabel_->setText(q(L("Status: %@", status)));
    // The tray's tooltip tells the same, so that a look at the panel suffices.
    if (tray_) tray_->setToolTip(q(L("Quorvel Empfänger") + "\n" + rx_->status()));
    refreshMenu();
    visibleBox_->setChecked(AppSettings::shared()->visibleAsDisplay());
    loginBox_->setHidden(!parts_.loginItemEnabled);
    if (parts_.loginItemEnabled) loginBox_->setChecked(parts_.loginItemEnabled());
    keyboardBox_->setCurrentIndex(int(AppSettings::shared()->keyboardType()));
    refreshDisplays();
    refreshPaired();
    disconnectButton_->setHidden(!rx_->display());
    showPictureButton_->setHidden(!rx_->display() || rx_->display()->forwarding());

    const auto version = parts_.availableVersion ? parts_.availableVersion() : std::nullopt;
    updateButton_->setHidden(!version);
    if (version) updateButton_->setText(titleAsIs(L("Auf Version %@ aktualisieren …", *version)));

    // Nothing here can grant global input, so the row only says what works.
    const bool permitted = !parts_.hasAccessibility || parts_.hasAccessibility();
    if (permitted) {
        permLabel_->setText({});
    } else if (parts_.waylandSession && parts_.waylandSession()) {
        std::string text =
            "\u26A0\uFE0E " + L("Tastatur und Maus werden nur im Bildfenster weitergegeben (Wayland-Sitzung)");
        if (parts_.desktopKeepsShortcuts && parts_.desktopKeepsShortcuts())
            text += "\n" + L("Super, Alt+Tab und die anderen Tastenkürzel des Desktops erreichen den Sender nicht: "
                             "der Desktop gibt sie nicht frei");
        permLabel_->setText(q(text));
    } else {
        permLabel_->setText(q("\u26A0\uFE0E " + L("Tastatur und Maus werden nur im Bildfenster weitergegeben "
                                                    "(X-Server ohne XInput2 oder XTest)")));
    }
    permLabel_->setHidden(permitted);
    quitButton_->setHidden(trayAvailable());
    // The user cannot resize it: its size is the one it was drawn for, or
    // what its content needs when that is more (a long list of pairings).
    if (window_) window_->setFixedSize(window_->sizeHint().expandedTo(QSize(windowWidth, windowHeight)));
}

void LegacyAppDelegate::toggleControl() { rx_->toggleControl(); }
void LegacyAppDelegate::disconnect() { rx_->disconnect(); }
void LegacyAppDelegate::toggleVisible() { rx_->setVisible(!rx_->visible()); }

void LegacyAppDelegate::toggleLoginItem() {
    if (!parts_.setLoginItem || !parts_.loginItemEnabled) return;
    parts_.setLoginItem(!parts_.loginItemEnabled());
    refresh();
}

std::string LegacyAppDelegate::displayTitle(const DelegateParts::Display& display) {
    return display.connector + " · " + std::to_string(display.width) + "×" + std::to_string(display.height);
}

void LegacyAppDelegate::refreshDisplays() {
    auto displays = parts_.displays ? parts_.displays() : std::vector<DelegateParts::Display>{};
    if (displays.size() < 2) displays.clear();
    displayRow_->setHidden(displays.empty());
    // Made anew only when the list changed: an open box is not emptied under the pointer.
    const auto same = [](const DelegateParts::Display& a, const DelegateParts::Display& b) {
        return a.connector == b.connector && a.width == b.width && a.height == b.height;
    };
    if (!std::equal(displays.begin(), displays.end(), displaysShown_.begin(), displaysShown_.end(), same)) {
        displayBox_->clear();
        for (const auto& display : displays) displayBox_->addItem(q(displayTitle(display)));
    }
    displaysShown_ = displays;
    for (std::size_t i = 0; i < displays.size(); ++i)
        if (displays[i].chosen) displayBox_->setCurrentIndex(int(i));
}

void LegacyAppDelegate::chooseDisplay() {
    const int index = displayBox_->currentIndex();
    if (index < 0 || std::size_t(index) >= displaysShown_.size() || !parts_.chooseDisplay) return;
    parts_.chooseDisplay(displaysShown_[std::size_t(index)].connector);
    refresh();
}

void LegacyAppDelegate::chooseKeyboard() {
    const auto cases = allCases<KeyboardType>();
    const int index = keyboardBox_->currentIndex();
    if (index >= 0 && std::size_t(index) < cases.size()) AppSettings::shared()->setKeyboardType(cases[index]);
}

// The rows are made anew only when the list changed, so that a button is not
// replaced under the pointer every two seconds.
void LegacyAppDelegate::refreshPaired() {
    std::vector<std::pair<std::string, std::string>> now;
    for (const auto& peer : Trust::shared()->peers()) now.emplace_back(peer.id, peer.name);
    if (now == pairedShown_ && !pairedList_->layout()->isEmpty()) return;
    pairedShown_ = now;
    auto* layout = pairedList_->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
    }
    pairedList_->setHidden(now.empty());
    if (now.empty()) return;
    layout->addWidget(label(q(L("Gekoppelte Macs"))));
    for (const auto& [id, name] : now) {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 0, 0, 0);
        line->addWidget(label(q(name)));
        line->addStretch();
        auto* remove = new QPushButton(q(L("Kopplung entfernen")));
        remove->setProperty("peerID", q(id));
        QObject::connect(remove, &QPushButton::clicked, context_, [weak = weak_from_this(), id = id] {
            if (auto self = weak.lock()) {
                self->unpair(id);
                self->refresh();
            }
        });
        line->addWidget(remove);
        layout->addWidget(row);
    }
}
void LegacyAppDelegate::unpair(const std::string& id) { rx_->unpair(id); }

void LegacyAppDelegate::checkUpdates() {
    if (parts_.checkUpdates) parts_.checkUpdates();
}

// Not quit(): that first asks the windows to close, and the status window
// refuses where it is the only way back.
void LegacyAppDelegate::quit() { QCoreApplication::exit(0); }

}  // namespace quorvel
