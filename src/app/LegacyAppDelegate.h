#pragma once
// The receiver's face on the desktop: the tray icon with its menu, the
// status window, and the wiring of both to the receiver controller.
//
// At launch it builds the tray icon and the window's shortcuts (Ctrl+H hides,
// Ctrl+Q quits), points the controller's onChange at a queued refresh, starts
// the controller and the update checker, opens the status window and
// refreshes it every two seconds. The tray menu follows the current state:
// it is made anew whenever what it shows changed, checked each time it opens
// and on every change, for panels that read it before they open it; its
// items stay as they are while nothing changed, since a panel that shows the
// menu itself closes it when they are replaced as it opens.
//
//   ┌──────────── Quorvel Empfänger ────────────┐
//   │ Name (20, semibold)                       │
//   │ Model · 2560×1600          (secondary)    │
//   │ Video: HEVC + H.264        (secondary)    │
//   │ Status: … · 60 fps (14, medium)           │
//   │ How to use it, wrapped at 410 (secondary) │
//   │ [x] visible as a display                  │
//   │ [x] start at login  Keyboard: [Auto… ▾]   │
//   │ ⚠︎ what input can reach the sender (280)   │
//   │ Paired computers                          │
//   │   Annas Mac             [Remove pairing]  │
//   │ [Show the picture again] (while set aside)│
//   │ [Disconnect]                              │
//   │ [Update to version …]                     │
//   │ Version 1.4 (27)           (secondary)    │
//   └───────────────────────────────────────────┘
//
// Everything the tray menu offers is in the window too. Where the desktop has
// no tray, the window is the way in: closing it minimizes it, Ctrl+H does
// nothing, and Ctrl+Q (or its quit button) still ends the program. The window
// keeps the size of its content: it is neither resizable nor maximizable.
//
// Main thread only.

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <vector>

#include "platform/dispatch/Queue.h"

class QAction;
class QCheckBox;
class QComboBox;
class QIcon;
class QLabel;
class QMenu;
class QObject;
class QPushButton;
class QSystemTrayIcon;
class QWidget;

namespace quorvel {

class LegacyReceiver;
struct ReceiverNotice;

// The update checker and the system's permission services as the delegate
// uses them; main points them at the real ones, tests at stand-ins. Empty
// members mean: no update checker, global input is possible.
struct DelegateParts {
    std::function<bool()> updatesConfigured;
    std::function<std::optional<std::string>()> availableVersion;
    std::function<void()> startUpdates;
    std::function<void()> checkUpdates;
    std::function<bool()> hasAccessibility;
    // A Wayland session: input reaches the sender only from the picture window.
    std::function<bool()> waylandSession;
    // The desktop keeps its own shortcuts (Super, Alt+Tab) from the picture window.
    std::function<bool()> desktopKeepsShortcuts;
    // Whether the desktop shows tray icons; the toolkit's answer by default.
    std::function<bool()> trayAvailable;
    // A desktop notification (summary, body); none where this is empty.
    std::function<void(const std::string&, const std::string&)> notify;
    // Starting at login; without them the window offers no such switch.
    std::function<bool()> loginItemEnabled;
    std::function<void(bool)> setLoginItem;
    // The displays the picture may go to, the built-in panel first, and the
    // choice of one (by its connector); with fewer than two nothing is offered.
    struct Display {
        std::string connector;
        int width = 0, height = 0;
        bool chosen = false;  // the picture is on it now
    };
    std::function<std::vector<Display>()> displays;
    std::function<void(const std::string& connector)> chooseDisplay;
};

class LegacyAppDelegate : public std::enable_shared_from_this<LegacyAppDelegate> {
public:
    static constexpr int windowWidth = 460;
    static constexpr int windowHeight = 300;
    static constexpr Seconds refreshInterval = 2.0;
    // The square sizes the tray icon is drawn at.
    static constexpr int iconSizes[] = {16, 22, 24, 32, 48, 64};
    // The installed application icon's name in the icon theme.
    static constexpr const char* applicationIconName = "app.quorvel.Empfaenger";
    // The hot key that hands keyboard and mouse over, as Linux desktops
    // write it; input capture watches for it.
    static std::string hotKeyText();
    // The statistics chord, as the status window names it.
    static std::string statisticsKeyText();

    static std::shared_ptr<LegacyAppDelegate> make(std::shared_ptr<LegacyReceiver> rx, DelegateParts parts = {});
    ~LegacyAppDelegate();
    LegacyAppDelegate(const LegacyAppDelegate&) = delete;
    LegacyAppDelegate& operator=(const LegacyAppDelegate&) = delete;

    // Once the application object exists and its loop is about to run.
    void launch();
    // As the application ends: the running session stops.
    void terminate();
    // Another launch asked for this one: a picture set aside comes back,
    // else the window does.
    void reopen();

    void showWindow();
    void refresh();

    // The tray icon's picture: the "⧉" glyph at every size of iconSizes,
    // outlined so that it reads on light and dark panels.
    static QIcon trayIcon();
    // Fills `menu` from the current state, as it is each time it opens.
    void buildMenu(QMenu& menu);

    // For tests.
    QSystemTrayIcon* tray() const { return tray_; }
    QMenu* menu() const;
    QWidget* window() const { return window_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QLabel* permLabel() const { return permLabel_; }
    QCheckBox* visibleBox() const { return visibleBox_; }
    QCheckBox* loginBox() const { return loginBox_; }
    // The local keyboard's type, one item per KeyboardType in its order.
    QComboBox* keyboardBox() const { return keyboardBox_; }
    // The displays to choose from, as displayTitle names them; hidden with fewer than two.
    QComboBox* displayBox() const { return displayBox_; }
    static std::string displayTitle(const DelegateParts::Display& display);
    // The paired computers' rows: a label with the name and its removal.
    QWidget* pairedList() const { return pairedList_; }
    QPushButton* updateButton() const { return updateButton_; }
    QPushButton* disconnectButton() const { return disconnectButton_; }
    QPushButton* showPictureButton() const { return showPictureButton_; }
    QPushButton* quitButton() const { return quitButton_; }
    QAction* hideAction() const { return hideAction_; }
    QAction* quitAction() const { return quitAction_; }

    // Actions of the menu and the window.
    void toggleControl();
    void disconnect();
    void toggleVisible();
    void toggleLoginItem();
    // Stores the keyboard type the box shows.
    void chooseKeyboard();
    // Puts the picture on the display the box shows.
    void chooseDisplay();
    void unpair(const std::string& id);
    void checkUpdates();
    void quit();

private:
    LegacyAppDelegate(std::shared_ptr<LegacyReceiver> rx, DelegateParts parts);
    void buildControls();
    void hideWindow();
    // A slot that runs `action` while the delegate exists.
    std::function<void()> slot(void (LegacyAppDelegate::*action)());
    void buildWindow();
    void refreshPaired();
    void refreshMenu();
    void explainClosedWithoutTray();
    void refreshDisplays();
    bool trayAvailable() const;
    // Tells the user of a pairing request or a failed session while the
    // status window, where the status line would say so, is not shown.
    void noticed(const ReceiverNotice& notice);

    const std::shared_ptr<LegacyReceiver> rx_;
    DelegateParts parts_;
    // Owns the connections of the controls and the tray; each slot holds
    // the delegate weakly as well.
    QObject* context_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* menu_ = nullptr;
    QPointer<QWidget> window_;
    QLabel* statusLabel_ = nullptr;
    QLabel* permLabel_ = nullptr;
    QCheckBox* visibleBox_ = nullptr;
    QCheckBox* loginBox_ = nullptr;
    QWidget* keyboardRow_ = nullptr;
    QComboBox* keyboardBox_ = nullptr;
    QWidget* displayRow_ = nullptr;
    QComboBox* displayBox_ = nullptr;
    std::vector<DelegateParts::Display> displaysShown_;  // as the box lists them
    QWidget* pairedList_ = nullptr;
    std::vector<std::pair<std::string, std::string>> pairedShown_;  // id, name as the rows show them
    std::string menuShown_;  // what the tray menu was last filled from
    QPushButton* updateButton_ = nullptr;
    QPushButton* disconnectButton_ = nullptr;
    QPushButton* showPictureButton_ = nullptr;
    QPushButton* quitButton_ = nullptr;
    QAction* hideAction_ = nullptr;
    QAction* quitAction_ = nullptr;
    Timer refreshTimer_;
    bool launched_ = false;
    bool closeExplained_ = false;
};

}  // namespace quorvel
