// The tray menu and the status window on the offscreen platform, over a real
// controller with senders on loopback and a stand-in session: what the menu
// holds in each state, what the window shows, and what their actions do.

#include "app/LegacyAppDelegate.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QTimer>

#include "support/OffscreenApplication.h"
#include "app/ReceiverFixture.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

class LegacyAppDelegateTest : public ReceiverTest {
protected:
    static void SetUpTestSuite() { quorvel::testing::ensureOffscreenApplication(); }
    void SetUp() override {
        ReceiverTest::SetUp();
        makeDelegate();
    }
    void TearDown() override {
        delegate.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ReceiverTest::TearDown();
    }

    void makeDelegate() {
        DelegateParts parts;
        parts.updatesConfigured = [this] { return updatesConfigured; };
        parts.availableVersion = [this] { return version; };
        parts.checkUpdates = [this] { ++checks; };
        parts.startUpdates = [this] { ++updaterStarts; };
        parts.hasAccessibility = [this] { return accessibility; };
        parts.waylandSession = [this] { return wayland; };
        parts.desktopKeepsShortcuts = [this] { return keepsShortcuts; };
        parts.trayAvailable = [this] { return tray; };
        parts.notify = [this](const std::string& summary, const std::string& body) {
            notifications.push_back({summary, body});
        };
        parts.loginItemEnabled = [this] { return atLogin; };
        parts.setLoginItem = [this](bool on) { atLogin = on; };
        parts.displays = [this] {
            std::vector<DelegateParts::Display> list;
            for (const auto& [connector, width] : displays)
                list.push_back({connector, width, 1080, connector == pictureOn});
            return list;
        };
        parts.chooseDisplay = [this](const std::string& connector) { pictureOn = connector; };
        delegate = LegacyAppDelegate::make(receiver, parts);
    }

    // The menu as it opens, one line per item: titles, "-" for a separator,
    // "[x] " for a checked item, " (disabled)" and "\t" + the shortcut hint.
    std::vector<std::string> menuLines(QMenu& menu) {
        delegate->buildMenu(menu);
        std::vector<std::string> lines;
        for (QAction* a : menu.actions()) {
            if (a->isSeparator()) {
                lines.push_back("-");
                continue;
            }
            std::string line = (a->isChecked() ? "[x] " : "") + a->text().toStdString();
            if (!a->isEnabled()) line += " (disabled)";
            if (a->menu()) line += " >";
            if (!a->shortcut().isEmpty()) line += "\t" + a->shortcut().toString().toStdString();
            lines.push_back(line);
        }
        return lines;
    }
    QAction* item(QMenu& menu, const std::string& title) {
        for (QAction* a : menu.actions())
            if (a->text().section(QLatin1Char('\t'), 0, 0).toStdString() == title) return a;
        ADD_FAILURE() << "no item " << title;
        return nullptr;
    }

    std::string shownStatus() { return delegate->statusLabel()->text().toStdString(); }

    std::shared_ptr<LegacyAppDelegate> delegate;
    bool updatesConfigured = false;
    std::optional<std::string> version;
    bool accessibility = true;
    bool wayland = false;
    bool keepsShortcuts = false;
    bool tray = true;
    bool atLogin = false;
    std::vector<std::pair<std::string, int>> displays{{"eDP-1", 1920}};  // connector, width
    std::string pictureOn = "eDP-1";
    int checks = 0, updaterStarts = 0;
    std::vector<std::pair<std::string, std::string>> notifications;  // summary, body
    const DeviceInfo imac = [] {
        auto d = device("bert-id", "Berts iMac");
        d.model = "iMac21,1";
        return d;
    }();
};

}  // namespace

TEST_F(LegacyAppDelegateTest, menuFollowsTheStateEachTimeItOpens) {
    QMenu menu;
    const std::string open = L("Fenster öffnen"), quit = L("Beenden"), visible = L("Als Display sichtbar");
    EXPECT_EQ(menuLines(menu), (std::vector<std::string>{L("Bereit") + " (disabled)", "-", "[x] " + visible, open,
                                                         quit}));

    settings->setVisibleAsDisplay(false);
    updatesConfigured = true;
    auto bertTrust = trustedSender("bert-id", "bert");
    EXPECT_EQ(menuLines(menu),
              (std::vector<std::string>{L("Nicht als Display sichtbar") + " (disabled)", "-", visible,
                                        L("Gekoppelte Macs") + " >",
                                        L("Nach Updates suchen …"), open, quit}));
    settings->setVisibleAsDisplay(true);

    version = "2.1";
    shown(imac, bertTrust);
    const std::string hotKey = L("Strg+Alt+Super+Eingabe");
    EXPECT_EQ(menuLines(menu),
              (std::vector<std::string>{L("Zeigt %@ an", "Berts iMac") + " (disabled)",
                                        L("Zu diesem Computer wechseln") + "\t" + hotKey, L("Trennen"), "-",
                                        "[x] " + visible, L("Gekoppelte Macs") + " >",
                                        L("Auf Version %@ aktualisieren …", "2.1"), open, quit}));
    receiver->toggleControl();
    EXPECT_EQ(menuLines(menu)[0], L("Bild von %@ ausgeblendet", "Berts iMac") + " (disabled)");
    EXPECT_EQ(menuLines(menu)[1], L("Zum %@ wechseln", "iMac") + "\t" + hotKey);

    // The paired computers, oldest first, each with its one removal.
    trustedSender("anna-id", "anna");
    menuLines(menu);
    QMenu* paired = item(menu, L("Gekoppelte Macs"))->menu();
    ASSERT_TRUE(paired);
    ASSERT_EQ(paired->actions().size(), 2);
    EXPECT_EQ(paired->actions()[0]->text().toStdString(), "Paired bert-id");
    EXPECT_EQ(paired->actions()[1]->text().toStdString(), "Paired anna-id");
    QMenu* anna = paired->actions()[1]->menu();
    ASSERT_TRUE(anna);
    ASSERT_EQ(anna->actions().size(), 1);
    EXPECT_EQ(anna->actions()[0]->text().toStdString(), L("Kopplung entfernen"));
    EXPECT_EQ(anna->actions()[0]->data().toString().toStdString(), "anna-id");
}

TEST_F(LegacyAppDelegateTest, menuActionsReachTheController) {
    QMenu menu;
    auto bertTrust = trustedSender("bert-id", "bert");
    auto sender = shown(imac, bertTrust);

    menuLines(menu);
    item(menu, L("Zu diesem Computer wechseln"))->trigger();
    EXPECT_EQ(sessions[0]->forwardingCalls, (std::vector<std::pair<bool, bool>>{{false, true}}));

    menuLines(menu);
    item(menu, L("Als Display sichtbar"))->trigger();
    EXPECT_FALSE(settings->visibleAsDisplay());
    EXPECT_EQ(advertised().at("disp"), "0");
    settings->setVisibleAsDisplay(true);

    updatesConfigured = true;
    menuLines(menu);
    item(menu, L("Nach Updates suchen …"))->trigger();
    EXPECT_EQ(checks, 1);

    // Removing the shown computer's pairing ends its session first.
    menuLines(menu);
    item(menu, L("Gekoppelte Macs"))->menu()->actions()[0]->menu()->actions()[0]->trigger();
    EXPECT_FALSE(receiver->display());
    EXPECT_EQ(receiver->status(), L("Getrennt"));
    EXPECT_FALSE(receiverTrust->knows("bert-id"));
    EXPECT_TRUE(nextAs<Control::UserStop>(*sender));

    menuLines(menu);
    item(menu, L("Fenster öffnen"))->trigger();
    ASSERT_TRUE(delegate->window());
    EXPECT_TRUE(delegate->window()->isVisible());
}

TEST_F(LegacyAppDelegateTest, launchStartsEverythingOpensTheWindowAndRefreshesAfterChangesAndEveryTwoSeconds) {
    receiver = nullptr;  // the delegate holds the one it was given
    delegate->launch();
    EXPECT_EQ(updaterStarts, 1);
    ASSERT_TRUE(delegate->window());
    EXPECT_TRUE(delegate->window()->isVisible());
    EXPECT_EQ(delegate->window()->size(), QSize(LegacyAppDelegate::windowWidth, LegacyAppDelegate::windowHeight));
    EXPECT_EQ(delegate->window()->windowTitle().toStdString(), L("Quorvel Empfänger"));
    ASSERT_TRUE(delegate->tray());
    // The tooltip tells the status too.
    EXPECT_EQ(delegate->tray()->toolTip().toStdString(), L("Quorvel Empfänger") + "\n" + L("Bereit"));
    EXPECT_EQ(delegate->tray()->contextMenu(), delegate->menu());
    EXPECT_EQ(shownStatus(), L("Status: %@", L("Bereit")));

    // A change is shown once the controller's operation has returned.
    delegate->disconnectButton()->click();  // hidden, but the action holds
    EXPECT_EQ(shownStatus(), L("Status: %@", L("Bereit")));
    main->runUntilIdle();
    EXPECT_EQ(shownStatus(), L("Status: %@", L("Getrennt")));
    EXPECT_EQ(delegate->tray()->toolTip().toStdString(), L("Quorvel Empfänger") + "\n" + L("Getrennt"));

    // What changes without telling (the permission) shows within two seconds.
    accessibility = false;
    advance(LegacyAppDelegate::refreshInterval);
    EXPECT_FALSE(delegate->permLabel()->isHidden());

    // The menu is the tray's, rebuilt as it opens.
    emit delegate->menu()->aboutToShow();
    EXPECT_EQ(delegate->menu()->actions()[0]->text().toStdString(), L("Getrennt"));
}

TEST_F(LegacyAppDelegateTest, windowShowsThisComputerAndTheStateOfEveryControl) {
    delegate->showWindow();
    QWidget* window = delegate->window();
    std::vector<std::string> texts;
    for (auto* l : window->findChildren<QLabel*>()) texts.push_back(l->text().toStdString());
    const std::string model = "MacBook Pro · 2560×1600";
    EXPECT_NE(std::ranges::find(texts, computerName), texts.end());
    EXPECT_NE(std::ranges::find(texts, model), texts.end());
    EXPECT_NE(std::ranges::find(texts, L("Video: %@", "HEVC + H.264")), texts.end());
    // This computer is no Mac, and its chords are written as its desktop writes keys.
    EXPECT_NE(std::ranges::find(texts, L("Öffne Quorvel auf deinem neueren Mac und wähle „%@“, um diesen Computer "
                                         "als Bildschirm zu nutzen. %@ wechselt zwischen diesem Computer und dem "
                                         "Mac.",
                                         computerName, L("Strg+Alt+Super+Eingabe")) +
                                           " " +
                                           L("%@ blendet über dem Bild die Statistik ein und aus.",
                                             L("Strg+Alt+Super+S"))),
              texts.end());
    EXPECT_TRUE(delegate->disconnectButton()->isHidden());
    EXPECT_TRUE(delegate->updateButton()->isHidden());
    EXPECT_TRUE(delegate->permLabel()->isHidden());
    EXPECT_TRUE(delegate->visibleBox()->isChecked());
    EXPECT_TRUE(delegate->quitButton()->isHidden());

    auto sender = shown(imac, trustedSender("bert-id", "bert"));
    sessions[0]->onStats(59.6);
    version = "2.1";
    accessibility = false;
    settings->setVisibleAsDisplay(false);
    delegate->refresh();
    EXPECT_EQ(shownStatus(), L("Status: %@", L("Zeigt %@ an", "Berts iMac") + " · 60 fps"));
    EXPECT_FALSE(delegate->disconnectButton()->isHidden());
    EXPECT_FALSE(delegate->updateButton()->isHidden());
    EXPECT_EQ(delegate->updateButton()->text().toStdString(), L("Auf Version %@ aktualisieren …", "2.1"));
    EXPECT_FALSE(delegate->visibleBox()->isChecked());
    EXPECT_FALSE(delegate->permLabel()->isHidden());
    EXPECT_EQ(delegate->permLabel()->text().toStdString(),
              "\u26A0\uFE0E " +
                  L("Tastatur und Maus werden nur im Bildfenster weitergegeben (X-Server ohne XInput2 oder XTest)"));
    wayland = true;
    delegate->refresh();
    EXPECT_EQ(delegate->permLabel()->text().toStdString(),
              "\u26A0\uFE0E " + L("Tastatur und Maus werden nur im Bildfenster weitergegeben (Wayland-Sitzung)"));
    // Where the compositor keeps its own shortcuts, the row says which.
    keepsShortcuts = true;
    delegate->refresh();
    EXPECT_EQ(delegate->permLabel()->text().toStdString(),
              "\u26A0\uFE0E " + L("Tastatur und Maus werden nur im Bildfenster weitergegeben (Wayland-Sitzung)") +
                  "\n" +
                  L("Super, Alt+Tab und die anderen Tastenkürzel des Desktops erreichen den Sender nicht: der Desktop "
                    "gibt sie nicht frei"));
    keepsShortcuts = false;

    // A rate of zero is not shown.
    sessions[0]->onStats(0);
    delegate->refresh();
    EXPECT_EQ(shownStatus(), L("Status: %@", L("Zeigt %@ an", "Berts iMac")));

    // Every control does what it says.
    delegate->visibleBox()->click();
    EXPECT_TRUE(settings->visibleAsDisplay());
    delegate->updateButton()->click();
    EXPECT_EQ(checks, 1);
    delegate->disconnectButton()->click();
    EXPECT_FALSE(receiver->display());
    delegate->refresh();
    EXPECT_EQ(shownStatus(), L("Status: %@", L("Getrennt")));
    EXPECT_TRUE(delegate->disconnectButton()->isHidden());

    // An H.264-only computer says so.
    me.decoders.reset();
    makeReceiver();
    makeDelegate();
    delegate->showWindow();
    texts.clear();
    for (auto* l : delegate->window()->findChildren<QLabel*>()) texts.push_back(l->text().toStdString());
    EXPECT_NE(std::ranges::find(texts, L("Video: %@", L("H.264 (Software-Dekodierung – bis 4K)"))), texts.end());
}

// Names come from the senders: the window, the menu and the tray show them
// as they are, never as markup or as a menu's shortcut letter.
TEST_F(LegacyAppDelegateTest, sendersNamesAreShownAsTheirOwnTextEverywhere) {
    const std::string forged = "<b>Eve</b><br><font size=7>Code 123 456</font> & Co";
    auto trust = std::make_shared<Trust>(home / "eve");
    receiverTrust->add(publicKeyOf(*trust), device("eve-id", forged));
    auto sender = shown(device("eve-id", forged), trust);
    delegate->launch();
    delegate->refresh();

    const std::string status = L("Zeigt %@ an", forged);
    EXPECT_EQ(shownStatus(), L("Status: %@", status));
    std::vector<std::string> texts;
    for (auto* l : delegate->window()->findChildren<QLabel*>()) {
        EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
        texts.push_back(l->text().toStdString());
    }
    EXPECT_NE(std::ranges::find(texts, forged), texts.end()) << "the paired list";

    // A menu would make "& C" an underlined shortcut letter; doubled, it shows one "&".
    QMenu menu;
    const auto lines = menuLines(menu);
    const auto doubled = [](std::string text) {
        for (std::size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 2))
            text.insert(at, 1, '&');
        return text;
    };
    EXPECT_EQ(lines.front(), doubled(status) + " (disabled)");
    QMenu* paired = item(menu, L("Gekoppelte Macs"))->menu();
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->actions().front()->text().toStdString(), doubled(forged));
    // The tray's tooltip starts with a plain line, which keeps the toolkit
    // from reading the rest as markup.
    ASSERT_TRUE(delegate->tray());
    EXPECT_FALSE(Qt::mightBeRichText(delegate->tray()->toolTip()));
}

// Panels that show the menu themselves read it before it opens: it is filled
// from launch on and follows each change without being opened.
TEST_F(LegacyAppDelegateTest, theTrayMenuIsFilledBeforeItOpensAndFollowsChanges) {
    delegate->launch();
    QMenu* menu = delegate->menu();
    ASSERT_TRUE(menu);
    auto visibleItem = [&]() -> QAction* {
        for (QAction* a : menu->actions())
            if (a->text().toStdString() == L("Als Display sichtbar")) return a;
        return nullptr;
    };
    ASSERT_TRUE(visibleItem());
    EXPECT_TRUE(visibleItem()->isCheckable());
    EXPECT_TRUE(visibleItem()->isChecked());

    // Opening it keeps the items a panel has read (lxqt-panel closes a menu
    // whose items are all replaced as it opens); a change replaces them.
    QPointer<QAction> before = visibleItem();
    emit menu->aboutToShow();
    ASSERT_TRUE(before);
    EXPECT_EQ(visibleItem(), before.data());

    receiver->setVisible(false);
    emit menu->aboutToShow();
    ASSERT_TRUE(visibleItem());
    EXPECT_FALSE(visibleItem()->isChecked());
    EXPECT_EQ(menu->actions()[0]->text().toStdString(), L("Nicht als Display sichtbar"));

    receiver->setVisible(true);
    delegate->refresh();
    EXPECT_TRUE(visibleItem()->isChecked());
}

// A picture set aside for this computer (the hot key, the menu) says so in
// the status, and comes back from the window's button or a second launch:
// on Wayland nothing else would bring it back.
TEST_F(LegacyAppDelegateTest, aHiddenPictureIsNamedAndComesBackFromTheWindowOrASecondLaunch) {
    auto sender = shown(imac, trustedSender("bert-id", "bert"));
    delegate->showWindow();
    EXPECT_TRUE(delegate->showPictureButton()->isHidden());
    EXPECT_EQ(shownStatus(), L("Status: %@", L("Zeigt %@ an", "Berts iMac")));

    receiver->toggleControl();
    delegate->refresh();
    EXPECT_EQ(shownStatus(), L("Status: %@", L("Bild von %@ ausgeblendet", "Berts iMac")));
    EXPECT_FALSE(delegate->showPictureButton()->isHidden());
    delegate->showPictureButton()->click();
    EXPECT_TRUE(sessions[0]->forwarding());
    delegate->refresh();
    EXPECT_TRUE(delegate->showPictureButton()->isHidden());

    receiver->toggleControl();
    delegate->window()->hide();
    delegate->reopen();
    EXPECT_TRUE(sessions[0]->forwarding());
    EXPECT_FALSE(delegate->window()->isVisible()) << "the window would only stand in front of the picture";
    delegate->reopen();
    EXPECT_TRUE(sessions[0]->forwarding()) << "a second launch never sets the picture aside";
    EXPECT_TRUE(delegate->window()->isVisible());
}

// Return and Space pressed while the window has the keyboard (a code being
// confirmed, the hot key's second press) reach no control: the window holds
// the focus itself when it opens, also after a click on the switch.
TEST_F(LegacyAppDelegateTest, returnAndSpaceInTheWindowSwitchNothing) {
    auto press = [](QWidget* to, int key) {
        for (auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QKeyEvent event(type, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
            QCoreApplication::sendEvent(to, &event);
        }
    };
    for (bool clickedFirst : {false, true}) {
        SCOPED_TRACE(clickedFirst ? "after a click on the switch" : "as the window opens");
        delegate->showWindow();
        if (clickedFirst) {
            delegate->visibleBox()->click();
            delegate->visibleBox()->click();
            delegate->window()->hide();
            delegate->showWindow();
        }
        QWidget* focus = delegate->window()->focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_EQ(focus, delegate->window());
        for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) press(focus, key);
        EXPECT_TRUE(settings->visibleAsDisplay());
    }
}

TEST_F(LegacyAppDelegateTest, closingTheWindowHidesItWithATrayAndMinimizesItWithout) {
    delegate->showWindow();
    delegate->window()->close();
    EXPECT_FALSE(delegate->window()->isVisible());
    delegate->reopen();
    EXPECT_TRUE(delegate->window()->isVisible());

    tray = false;
    delegate->refresh();
    EXPECT_FALSE(delegate->quitButton()->isHidden());
    QCloseEvent event;
    QApplication::sendEvent(delegate->window(), &event);
    EXPECT_FALSE(event.isAccepted());
    EXPECT_TRUE(delegate->window()->isVisible());
    // Said once how to get the window back, where no tray shows the way.
    const std::vector<std::pair<std::string, std::string>> told{
        {L("Quorvel Empfänger läuft weiter"), L("Starte Quorvel Empfänger noch einmal, um das Fenster wieder zu öffnen.")}};
    EXPECT_EQ(notifications, told);
    QCloseEvent again;
    QApplication::sendEvent(delegate->window(), &again);
    EXPECT_EQ(notifications, told);

    // The window's shortcuts: hide and quit. Without a tray, hiding would
    // leave no way back, so Ctrl+H does nothing there.
    EXPECT_EQ(delegate->hideAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_H));
    EXPECT_EQ(delegate->quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_TRUE(delegate->window()->actions().contains(delegate->quitAction()));
    delegate->hideAction()->trigger();
    EXPECT_TRUE(delegate->window()->isVisible());
    tray = true;
    delegate->hideAction()->trigger();
    EXPECT_FALSE(delegate->window()->isVisible());
    tray = false;

    // Quitting ends the loop although the window refuses to close.
    delegate->showWindow();
    QTimer::singleShot(0, delegate->quitAction(), &QAction::trigger);
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

TEST(LegacyAppDelegateIconTest, trayIconIsDrawnAtEverySizeDarkWithALightRim) {
    quorvel::testing::ensureOffscreenApplication();
    const QIcon icon = LegacyAppDelegate::trayIcon();
    for (int size : LegacyAppDelegate::iconSizes) {
        SCOPED_TRACE(size);
        const QImage image = icon.pixmap(size, size).toImage();
        ASSERT_EQ(image.size(), QSize(size, size));
        int dark = 0, light = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() < 128) continue;
                if (c.lightness() < 80) ++dark;
                if (c.lightness() > 200) ++light;
            }
        EXPECT_GT(dark, size / 2);
        EXPECT_GT(light, size / 2);
    }
}

TEST_F(LegacyAppDelegateTest, aPairingRequestOrAFailedSessionIsANotificationWhileTheWindowIsHidden) {
    delegate->launch();
    ASSERT_TRUE(delegate->window()->isVisible());
    // Shown, the window's status line tells; nothing else.
    shown(imac, trustedSender("bert-id", "bert"));
    sessions.back()->onEnded(std::nullopt);
    EXPECT_TRUE(notifications.empty());

    delegate->window()->hide();
    shown(imac, trustedSender("bert-id", "bert2"));
    sessions.back()->onEnded(std::nullopt);
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].first, L("Verbindung zu %@ beendet", "Berts iMac"));
    EXPECT_EQ(notifications[0].second, L("Verbindung zu %@ getrennt.", "Berts iMac"));
    // The sender's user ending it is no failure.
    shown(imac, trustedSender("bert-id", "bert3"));
    sessions.back()->userStopped = true;
    sessions.back()->onEnded(std::nullopt);
    EXPECT_EQ(notifications.size(), 1u);

    const auto before = pairings.size();
    auto stranger = hello(device("anna-id", "Annas Mac"), std::make_shared<Trust>(home / "anna"), Intent::push, false);
    ASSERT_TRUE(runUntil(*main, [&] { return pairings.size() > before; }));
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[1].first, L("%@ möchte sich koppeln", "Annas Mac"));
    EXPECT_EQ(notifications[1].second, L("Vergleiche den Code im Kopplungsfenster mit dem auf %@.", "Annas Mac"));
}

TEST_F(LegacyAppDelegateTest, theWindowOffersWhatOnlyTheTrayDidAndKeepsItsSize) {
    auto bert = trustedSender("bert-id", "bert");
    trustedSender("anna-id", "anna");
    delegate->showWindow();
    QWidget* window = delegate->window();
    std::vector<std::string> texts;
    for (auto* l : window->findChildren<QLabel*>()) texts.push_back(l->text().toStdString());
    EXPECT_NE(std::ranges::find(texts, L("Version %@", "1.4")), texts.end());

    // Starting at login, switched from the window.
    EXPECT_FALSE(delegate->loginBox()->isHidden());
    EXPECT_EQ(delegate->loginBox()->text().toStdString(), L("Beim Anmelden starten"));
    EXPECT_FALSE(delegate->loginBox()->isChecked());
    delegate->loginBox()->click();
    EXPECT_TRUE(atLogin);
    EXPECT_TRUE(delegate->loginBox()->isChecked());

    // The paired computers, each with its removal; removing the shown one
    // ends its session first.
    auto removals = [&] {
        std::vector<std::string> ids;
        for (auto* b : delegate->pairedList()->findChildren<QPushButton*>()) {
            const QString id = b->property("peerID").toString();
            if (!id.isEmpty()) ids.push_back(id.toStdString());
        }
        return ids;
    };
    EXPECT_EQ(removals(), (std::vector<std::string>{"bert-id", "anna-id"}));
    auto sender = shown(imac, bert);
    for (auto* b : delegate->pairedList()->findChildren<QPushButton*>())
        if (b->property("peerID").toString() == "bert-id") b->click();
    EXPECT_FALSE(receiver->display());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(removals(), (std::vector<std::string>{"anna-id"}));

    // Neither resizable nor maximizable.
    window->adjustSize();
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_GE(window->width(), LegacyAppDelegate::windowWidth);
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));

    // Without the login switch's parts there is no switch.
    auto plain = LegacyAppDelegate::make(receiver, DelegateParts{});
    plain->showWindow();
    EXPECT_TRUE(plain->loginBox()->isHidden());
}

TEST_F(LegacyAppDelegateTest, theKeyboardTypeIsChosenInTheWindowAndRemembered) {
    delegate->showWindow();
    QComboBox* box = delegate->keyboardBox();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisibleTo(delegate->window()));
    std::vector<std::string> items;
    for (int i = 0; i < box->count(); ++i) items.push_back(box->itemText(i).toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{L("Automatisch"), L("ANSI (z. B. US)"),
                                               L("ISO (z. B. deutsch, britisch)"),
                                               L("JIS (japanisch)")}));
    EXPECT_EQ(box->currentIndex(), 0);

    // As the user picks it from the list.
    box->setCurrentIndex(2);
    emit box->activated(2);
    EXPECT_EQ(settings->keyboardType(), KeyboardType::iso);
    EXPECT_EQ(Defaults::standard()->stringForKey("keyboardType"), "iso");
    delegate->refresh();
    EXPECT_EQ(box->currentIndex(), 2);

    // Changed elsewhere, the window shows it at its next refresh.
    settings->setKeyboardType(KeyboardType::jis);
    delegate->refresh();
    EXPECT_EQ(box->currentIndex(), 3);
}

TEST_F(LegacyAppDelegateTest, withTwoDisplaysTheWindowAndTheMenuChooseThePicturesByNameAndSize) {
    delegate->showWindow();
    QComboBox* box = delegate->displayBox();
    ASSERT_TRUE(box);
    EXPECT_FALSE(box->isVisibleTo(delegate->window())) << "one display: nothing to choose";
    QMenu menu;
    const std::string title = L("Bildschirm:") + " >";
    const auto offered = [&] {
        const auto lines = menuLines(menu);
        return std::ranges::find(lines, title) != lines.end();
    };
    EXPECT_FALSE(offered());

    displays.push_back({"HDMI-1", 2560});
    delegate->refresh();
    EXPECT_TRUE(box->isVisibleTo(delegate->window()));
    std::vector<std::string> items;
    for (int i = 0; i < box->count(); ++i) items.push_back(box->itemText(i).toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{"eDP-1 · 1920×1080", "HDMI-1 · 2560×1080"}));
    EXPECT_EQ(box->currentIndex(), 0);

    // As the user picks it from the list.
    box->setCurrentIndex(1);
    emit box->activated(1);
    EXPECT_EQ(pictureOn, "HDMI-1");
    EXPECT_EQ(box->currentIndex(), 1);

    // The tray menu lists the same, the picture's display checked, and chooses too.
    ASSERT_TRUE(offered());
    QMenu* which = item(menu, L("Bildschirm:"))->menu();
    ASSERT_TRUE(which);
    std::vector<std::string> lines;
    for (QAction* a : which->actions()) lines.push_back((a->isChecked() ? "[x] " : "") + a->text().toStdString());
    EXPECT_EQ(lines, (std::vector<std::string>{"eDP-1 · 1920×1080", "[x] HDMI-1 · 2560×1080"}));
    which->actions()[0]->trigger();
    EXPECT_EQ(pictureOn, "eDP-1");

    // Unplugged: the box goes with the choice.
    displays.pop_back();
    delegate->refresh();
    EXPECT_FALSE(box->isVisibleTo(delegate->window()));
}
