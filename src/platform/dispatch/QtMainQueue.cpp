/*
 * Tasks become queued calls on a QObject living in the application's thread, so that thread's
 * event loop runs them.
 */
#include "platform/dispatch/QtMainQueue.h"

#include <QCoreApplication>
#include <QThread>

namespace quorvel {

std::shared_ptr<QtMainQueue> QtMainQueue::make() {
    return std::shared_ptr<QtMainQueue>(new QtMainQueue());
}

QtMainQueue::QtMainQueue() { context_.moveToThread(QCoreApplication::instance()->thread()); }

void QtMainQueue::async(Task task) {
    // The queued connection posts even when the caller is on the main thread; nothing runs inside
    // async().
    QMetaObject::invokeMethod(&context_, std::move(task), Qt::QueuedConnection);
}

bool QtMainQueue::isCurrent() const {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

void QtMainQueue::drain() {
    if (isCurrent()) QCoreApplication::sendPostedEvents(&context_);
}

}  // namespace quorvel
