// Start of the receiver: the Qt application object, the main queue on its
// event loop, the controller with the program's own parts, and then the loop
// itself, which the process leaves only to quit.

#include <QApplication>
#include <QWidget>

#include "app/LegacyReceiver.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/QtMainQueue.h"
#include "settings/Loc.h"
#include "system/Diagnostics.h"
#include "system/SystemInfo.h"
#include "trust/PairingWindow.h"

using namespace quorvel;

int main(int argc, char** argv) {
    // First of all, so that a crash while starting leaves its report too.
    Diagnostics::installExceptionLogger();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quorvel");
    QApplication::setApplicationDisplayName(QString::fromStdString(L("Quorvel Empfänger")));
    // The receiver lives in the tray; closing its status window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    MainQueue::use(QtMainQueue::make());

    ReceiverParts parts;
    parts.makeWindow = [](const std::shared_ptr<Pairing>& pairing, bool incoming) -> std::shared_ptr<PairingPanel> {
        return PairingWindow::make(pairing, incoming);
    };
    LegacyReceiver::useShared(LegacyReceiver::make(SystemInfo::deviceInfo(SystemInfo::installID()), parts));
    auto rx = LegacyReceiver::shared();
    rx->start();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [rx] { rx->shutdown(); });

    int rc = QApplication::exec();
    LegacyReceiver::useShared(nullptr);
    MainQueue::use(nullptr);
    return rc;
}
