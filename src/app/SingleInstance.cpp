#include "app/SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

#include <cstdlib>

#include "base/Log.h"

namespace quorvel {

namespace {

constexpr int connectTimeoutMs = 1000;
// A receiver that has just taken the lock may not be listening yet.
constexpr int askAttempts = 10;
constexpr int askPauseMs = 100;

}  // namespace

QString SingleInstance::defaultDir() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return QString::fromLocal8Bit(runtime);
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

SingleInstance::SingleInstance(QString dir) : dir_(dir.isEmpty() ? defaultDir() : std::move(dir)) {}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
    if (server_) {
        server_->close();
        delete server_;
        server_ = nullptr;
    }
    lock_.reset();  // unlocks
}

SingleInstance::Outcome SingleInstance::claim(std::function<void(Request)> onRequest) {
    onRequest_ = std::move(onRequest);
    QDir().mkpath(dir_);
    lock_ = std::make_unique<QLockFile>(QDir(dir_).filePath(lockName));
    // Never stale by age: a receiver runs for days. A holder that died is
    // recognised by its process id and its lock taken over.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) {
        if (!listen()) Log::info("Einzelinstanz: kein lokaler Anschluss, weitere Starts öffnen kein Fenster");
        return Outcome::first;
    }
    lock_.reset();
    return askRunning(Request::show) ? Outcome::handedOver : Outcome::failed;
}

SingleInstance::Told SingleInstance::tell(Request request, int quitWaitMs) {
    QLockFile lock(QDir(dir_).filePath(lockName));
    lock.setStaleLockTime(0);
    // Free (or left by a receiver that died): nobody to tell.
    if (lock.tryLock(0)) return Told::notRunning;
    if (!askRunning(request)) return Told::failed;
    if (request != Request::quit) return Told::done;
    // The receiver ends its session (a shown sender gets its bye) before it
    // lets go of the lock.
    if (!lock.tryLock(quitWaitMs)) return Told::failed;
    return Told::done;
}

bool SingleInstance::listen() {
    const QString path = QDir(dir_).filePath(socketName);
    // Left behind by a receiver that died; the lock says it is ours now.
    QLocalServer::removeServer(path);
    server_ = new QLocalServer;
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) return false;
    QObject::connect(server_, &QLocalServer::newConnection, server_, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                while (socket->canReadLine()) {
                    const QByteArray line = socket->readLine().trimmed();
                    if (!onRequest_) continue;
                    if (line == "show") onRequest_(Request::show);
                    else if (line == "quit") onRequest_(Request::quit);
                }
            });
        }
    });
    return true;
}

bool SingleInstance::askRunning(Request request) const {
    const QString path = QDir(dir_).filePath(socketName);
    for (int attempt = 0; attempt < askAttempts; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (socket.waitForConnected(connectTimeoutMs)) {
            socket.write(request == Request::quit ? "quit\n" : "show\n");
            const bool sent = socket.waitForBytesWritten(connectTimeoutMs);
            socket.disconnectFromServer();
            if (sent) return true;
        }
        QThread::msleep(askPauseMs);
    }
    return false;
}

}  // namespace quorvel
