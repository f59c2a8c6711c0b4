// Start of the receiver: the Qt application object, the main queue on its
// event loop, and then the loop itself, which the process leaves only to quit.

#include <QApplication>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/QtMainQueue.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quorvel");
    QApplication::setQuitOnLastWindowClosed(false);
    quorvel::MainQueue::use(quorvel::QtMainQueue::make());

    int rc = QApplication::exec();
    quorvel::MainQueue::use(nullptr);
    return rc;
}
