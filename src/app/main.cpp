// Start of the receiver: the Qt application object, the main queue on its
// event loop, and then the loop itself, which the process leaves only to quit.

#include <QApplication>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/QtMainQueue.h"
#include "settings/Loc.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quorvel");
    QApplication::setApplicationDisplayName(QString::fromStdString(quorvel::L("Quorvel Empfänger")));
    // The receiver lives in the tray; closing its status window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    quorvel::MainQueue::use(quorvel::QtMainQueue::make());

    int rc = QApplication::exec();
    quorvel::MainQueue::use(nullptr);
    return rc;
}
