// Start of the receiver: the Qt application object, the main queue on its
// event loop, the controller with the program's own parts, the tray icon and
// status window, and then the loop itself, which the process leaves only to
// quit.

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QScreen>
#include <QSocketNotifier>
#include <QWidget>

#include <QtGlobal>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/CommandLine.h"
#include "app/LegacyAppDelegate.h"
#include "app/LegacyReceiver.h"
#include "app/ProgramRestart.h"
#include "app/SingleInstance.h"
#include "app/UpdatePrompt.h"
#include "app/Updater.h"
#include "base/Bundle.h"
#include "base/Log.h"
#include "platform/dbus/DesktopNotifications.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/QtMainQueue.h"
#include "platform/net/DescriptorLimit.h"
#include "platform/x11/X11Desktop.h"
#include "session/DisplaySession.h"
#include "session/PictureDisplay.h"
#include "session/RendererProbe.h"
#include "settings/AppSettings.h"
#include "settings/Loc.h"
#include "system/Diagnostics.h"
#include "system/LoginItem.h"
#include "system/SystemControl.h"
#include "system/SystemInfo.h"
#include "trust/PairingWindow.h"

using namespace quorvel;

namespace {
// The installed icon theme has it; a build tree has only its own copy.
QIcon applicationIcon() {
    QIcon fallback;
    if (auto png = Bundle::resource("desktop/icons/256x256/app.quorvel.Empfaenger.png"))
        fallback = QIcon(QString::fromStdString(png->string()));
    return QIcon::fromTheme(QStringLiteral("app.quorvel.Empfaenger"), fallback);
}

// An interrupt or a stop from the session manager ends the program the way
// its menu does, so that a running session still says bye. The handler only
// writes a byte; the loop reads it and quits.
int stopPipe[2] = {-1, -1};

void stopArrived(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(stopPipe[1], &byte, 1);
}

void quitOnStops(QObject* parent) {
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
        char buffer[16];
        while (::read(stopPipe[0], buffer, sizeof buffer) > 0) {
        }
        // Not quit(): that first asks the windows to close, and the status
        // window refuses where it is the only way back.
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = stopArrived;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int stop : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(stop, &action, nullptr);
}

// Qt follows the X server's layout: a monitor plugged, unplugged or moved
// tells the desktop's watchers, once for the burst of signals one change
// brings and after the toolkit has settled its screens.
constexpr Seconds screensSettle = 0.1;

void watchScreens(QGuiApplication& app, const std::shared_ptr<Desktop>& desktop) {
    auto pending = std::make_shared<bool>(false);
    auto changed = [weak = std::weak_ptr<Desktop>(desktop), pending] {
        if (std::exchange(*pending, true)) return;
        MainQueue::get()->after(screensSettle, [weak, pending] {
            *pending = false;
            if (auto d = weak.lock()) d->changes->notify();
        });
    };
    auto follow = [&app, changed](QScreen* screen) {
        QObject::connect(screen, &QScreen::geometryChanged, &app, changed);
    };
    for (QScreen* screen : QGuiApplication::screens()) follow(screen);
    QObject::connect(&app, &QGuiApplication::screenAdded, &app, [follow, changed](QScreen* screen) {
        follow(screen);
        changed();
    });
    QObject::connect(&app, &QGuiApplication::screenRemoved, &app, changed);
    QObject::connect(&app, &QGuiApplication::primaryScreenChanged, &app, changed);
}

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Without a display Qt gives up with abort(), which would leave a crash
// report and a core for what is only a session without graphics. A platform
// other than X11 or Wayland chosen on purpose (offscreen) needs none.
bool displayMissing() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string_view chosen = platform ? platform : "";
    const bool graphical = chosen.empty() || chosen.find("xcb") != std::string_view::npos ||
                           chosen.find("wayland") != std::string_view::npos;
    return graphical && !isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY");
}

// Whether Qt finds its Wayland platform (the package qt6-wayland) in any
// of the folders it loads platforms from.
bool waylandPluginPresent() {
    std::vector<std::filesystem::path> dirs;
    if (isSet("QT_QPA_PLATFORM_PLUGIN_PATH")) dirs.emplace_back(std::getenv("QT_QPA_PLATFORM_PLUGIN_PATH"));
    if (isSet("QT_PLUGIN_PATH")) {
        const std::string list = std::getenv("QT_PLUGIN_PATH");
        for (std::size_t at = 0; at <= list.size();) {
            const std::size_t end = std::min(list.find(':', at), list.size());
            if (end > at) dirs.push_back(std::filesystem::path(list.substr(at, end - at)) / "platforms");
            at = end + 1;
        }
    }
    dirs.push_back(std::filesystem::path(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()) / "platforms");
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) dirs.push_back(self.parent_path() / "platforms");
    for (const auto& dir : dirs) {
        for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("libqwayland-") && name.ends_with(".so")) return true;
        }
    }
    return false;
}

// Qt prefers Wayland where a Wayland display is set, and without its plugin
// gives up when Wayland is asked for by name, blaming the connection. A
// session that also runs Xwayland is then served through X11, and the log
// names the package that is missing.
void chooseQtPlatform() {
    if (!isSet("WAYLAND_DISPLAY")) return;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string_view chosen = platform ? platform : "";
    if (!chosen.empty() && chosen.find("wayland") == std::string_view::npos) return;
    if (waylandPluginPresent()) return;
    if (!isSet("DISPLAY")) {
        Log::info("Qt-Plattform „wayland“ fehlt (Paket qt6-wayland), und ohne DISPLAY gibt es kein X11 als Ersatz");
        return;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    Log::info(std::string("Qt-Plattform „wayland“ fehlt (Paket qt6-wayland): Start über X11 auf ") +
              std::getenv("DISPLAY"));
}

// While the application object connects to the display, Qt's messages are
// held back: when the connection fails they would be several lines about
// plugins before an abort, where one line says what is wrong.
struct HeldMessage {
    QtMsgType type;
    std::string category;
    QString text;
};
std::vector<HeldMessage> heldMessages;
std::string displayName;

void holdWhileConnecting(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        say(L("Keine Verbindung zur grafischen Sitzung (%@).", displayName));
        std::fflush(stderr);
        ::_exit(1);
    }
    heldMessages.push_back({type, context.category ? context.category : "", text});
}

void releaseHeldMessages(QtMessageHandler previous) {
    qInstallMessageHandler(previous);
    for (const auto& m : heldMessages) {
        const QMessageLogContext context(nullptr, 0, nullptr, m.category.c_str());
        if (previous) previous(m.type, context, m.text);
        else say(m.text.toStdString());
    }
    heldMessages.clear();
}

// --quit: passes the request on and waits until the receiver has ended.
int quitRunning(int& argc, char** argv) {
    QCoreApplication core(argc, argv);  // for the local socket
    switch (SingleInstance().tell(SingleInstance::Request::quit)) {
        case SingleInstance::Told::done: return 0;
        case SingleInstance::Told::notRunning: say(L("Quorvel Empfänger läuft nicht.")); return 1;
        case SingleInstance::Told::failed: break;
    }
    say(L("Quorvel Empfänger hat sich nicht beendet."));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Before the application object takes its own options out of argv, and
    // before an update can replace the program's file.
    const ProgramRestart restart = ProgramRestart::ofThisProgram(argc, argv);
    // What the shell asked for is answered before anything else is touched:
    // no file, no display, no other instance.
    const CommandLine command = CommandLine::parse(argc, argv);
    switch (command.action) {
        case CommandLine::Action::refuse:
            std::fputs(command.error.c_str(), stderr);
            return CommandLine::usageError;
        case CommandLine::Action::help:
            std::fputs(CommandLine::usage("quorvel-empfaenger").c_str(), stdout);
            return 0;
        case CommandLine::Action::version:
            std::printf("quorvel-empfaenger %s\n", SystemInfo::appVersion().c_str());
            return 0;
        case CommandLine::Action::quit: return quitRunning(argc, argv);
        case CommandLine::Action::probeRenderer: return RendererProbe::answer(argc, argv);
        case CommandLine::Action::run:
        case CommandLine::Action::show: break;  // a running one shows its window; else this one starts
    }
    if (displayMissing()) {
        say(L("Keine grafische Sitzung: weder DISPLAY noch WAYLAND_DISPLAY ist gesetzt."));
        return 1;
    }
    chooseQtPlatform();
    displayName = isSet("WAYLAND_DISPLAY") && !isSet("DISPLAY") ? std::getenv("WAYLAND_DISPLAY")
                  : isSet("DISPLAY")                            ? std::getenv("DISPLAY")
                                                                : "";

    // Every connection is a descriptor: with the usual soft limit of 1024 a
    // flood of strangers would use them up, and the gate's places follow
    // what may be opened.
    DescriptorLimit::raise();

    // Before the application object, so that a crash while starting leaves
    // its report too.
    Diagnostics::installExceptionLogger();
    QtMessageHandler previousHandler = qInstallMessageHandler(holdWhileConnecting);
    QApplication app(argc, argv);
    releaseHeldMessages(previousHandler);
    QApplication::setApplicationName("Quorvel");
    // The desktop entry's name: Wayland's app id and the task bar's icon follow it.
    QApplication::setDesktopFileName(QStringLiteral("app.quorvel.Empfaenger"));
    QApplication::setWindowIcon(applicationIcon());
    QApplication::setApplicationDisplayName(QString::fromStdString(L("Quorvel Empfänger")));
    // The receiver lives in the tray; closing its status window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    quitOnStops(&app);
    // The running image itself, also once an update has replaced its file.
    RendererProbe::answeredBy("/proc/self/exe");

    std::shared_ptr<LegacyAppDelegate> delegate;
    SingleInstance instance;
    switch (instance.claim([&delegate](SingleInstance::Request request) {
        if (!delegate) return;
        // As the menu's "quit" does: a shown sender still gets its bye.
        if (request == SingleInstance::Request::quit) delegate->quit();
        else delegate->reopen();
    })) {
        case SingleInstance::Outcome::first: break;
        case SingleInstance::Outcome::handedOver: return 0;
        case SingleInstance::Outcome::failed:
            std::fprintf(stderr, "%s\n", L("Quorvel Empfänger läuft bereits.").c_str());
            return 1;
    }
    MainQueue::use(QtMainQueue::make());

    // The desktop, chosen once for the whole program: the X server's
    // adapters, and the displays as the kernel's connectors complete them.
    const std::shared_ptr<Desktop> desktop = X11Desktop::make(sessionKind());
    desktop->displays = [] { return SystemInfo::displays(); };
    // The user's choice while that display is there, else the built-in panel, else the primary.
    desktop->pictureDisplay = [] {
        const auto d = pictureOf(SystemInfo::displays(), AppSettings::shared()->pictureDisplay());
        return d ? d->id : SystemInfo::noDisplay;
    };

    watchScreens(app, desktop);
    // The sender is told the brightness of the panel the picture is on.
    auto picture = PictureDisplay::make(desktop);

    ReceiverParts parts;
    parts.brightness = [picture] { return picture->brightness(); };
    parts.makeWindow = [](const std::shared_ptr<Pairing>& pairing, bool incoming) -> std::shared_ptr<PairingPanel> {
        return PairingWindow::make(pairing, incoming);
    };
    parts.makeSession = [desktop](std::shared_ptr<PeerConnection> pc,
                                  const DeviceInfo& info) -> std::shared_ptr<ShownSession> {
        return SessionOf<DisplaySession>::make(
            DisplaySession::make(std::move(pc), info, DisplaySession::Parts::standard(desktop)));
    };
    LegacyReceiver::useShared(
        LegacyReceiver::make(SystemInfo::deviceInfo(SystemInfo::installID(), desktop->pictureDisplay()), parts));
    // The advertised panel is the one the picture is on.
    std::shared_ptr<void> panelWatch = desktop->changes->watch([desktop] {
        DeviceInfo panel;
        SystemInfo::describePanel(panel, desktop->pictureDisplay());
        if (auto receiver = LegacyReceiver::shared()) receiver->setPanel(panel);
    });

    DesktopNotifications notifications(L("Quorvel Empfänger"), LegacyAppDelegate::applicationIconName);
    DelegateParts ui;
    ui.notify = [&notifications](const std::string& summary, const std::string& body) {
        notifications.show(summary, body);
    };
    ui.updatesConfigured = [] { return Updater::configured(); };
    ui.availableVersion = [] { return Updater::shared()->availableVersion(); };
    ui.startUpdates = [] { Updater::shared()->start(); };
    ui.checkUpdates = [] { Updater::shared()->check(); };
    ui.hasAccessibility = [desktop] { return desktop->globalInput(); };
    ui.loginItemEnabled = [] { return LoginItem::enabled(); };
    ui.setLoginItem = [](bool on) { LoginItem::set(on); };
    ui.waylandSession = [desktop] { return desktop->kind == SessionKind::wayland; };
    ui.displays = [desktop] {
        const auto picture = desktop->picture();
        std::vector<DelegateParts::Display> list;
        for (const DisplayOutput& d : inChoiceOrder(desktop->displays()))
            list.push_back({d.connector, d.width, d.height, picture && picture->id == d.id});
        return list;
    };
    // Remembered by connector: the same monitor plugged in again takes the picture back.
    ui.chooseDisplay = [desktop](const std::string& connector) {
        if (connector == AppSettings::shared()->pictureDisplay()) return;
        Log::info("Empfänger: Bild auf " + connector + " gewählt");
        AppSettings::shared()->setPictureDisplay(connector);
        desktop->changes->notify();
    };
    delegate = LegacyAppDelegate::make(LegacyReceiver::shared(), ui);
    Updater::shared()->onChange = [weak = std::weak_ptr<LegacyAppDelegate>(delegate)] {
        if (auto d = weak.lock()) d->refresh();
    };
    // Quits the way the menu does (a shown sender gets its bye), then starts anew.
    bool restartAfterQuit = false;
    UpdatePrompt updatePrompt({.install = [] { Updater::shared()->install(); },
                               .restart = [&restartAfterQuit] {
                                   restartAfterQuit = true;
                                   QCoreApplication::exit(0);
                               }});
    Updater::shared()->onAnswer = [&updatePrompt](const Updater::Answer& answer) { updatePrompt.show(answer); };
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&delegate] { delegate->terminate(); });
    MainQueue::get()->async([&delegate] { delegate->launch(); });

    const int rc = QApplication::exec();
    Updater::shared()->onAnswer = nullptr;
    delegate.reset();
    panelWatch.reset();
    LegacyReceiver::useShared(nullptr);
    MainQueue::use(nullptr);
    if (restartAfterQuit) {
        instance.release();
        // Returns only when the new program could not be started.
        const std::string why = restart.exec();
        Log::info("Neustart fehlgeschlagen: " + why);
        std::fprintf(stderr, "%s\n", L("Quorvel Empfänger konnte nicht neu gestartet werden.").c_str());
    }
    return rc;
}
