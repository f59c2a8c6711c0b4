#include "app/StatusNotifierItem.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMetaClassInfo>

namespace quorvel {

bool StatusNotifierItem::watcherRuns() {
    auto* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(QLatin1String(watcherName)).value();
}

bool StatusNotifierItem::complete(const QString& iconThemePath) {
    // The toolkit serves each tray icon on a connection of its own, named
    // "org.kde.StatusNotifierItem-PID-N" with N counting every icon it made,
    // the ones it makes only to ask whether a tray exists included.
    const QString prefix = QStringLiteral("%1-%2-").arg(QLatin1String(interfaceName)).arg(QCoreApplication::applicationPid());
    bool completed = false;
    for (int n = 1; n <= maxIconsMade; ++n) {
        const QDBusConnection bus(prefix + QString::number(n));
        if (!bus.isConnected()) continue;
        QObject* item = bus.objectRegisteredAt(QLatin1String(objectPath));
        if (!item) continue;
        for (auto* adaptor : item->findChildren<QDBusAbstractAdaptor*>(Qt::FindDirectChildrenOnly)) {
            const QMetaObject* meta = adaptor->metaObject();
            const int info = meta->indexOfClassInfo("D-Bus Interface");
            if (info < 0 || qstrcmp(meta->classInfo(info).value(), interfaceName) != 0) continue;
            // The bus reads an adaptor's properties by name, dynamic ones
            // included; one the toolkit declares itself stays its own.
            if (meta->indexOfProperty("IconThemePath") < 0) adaptor->setProperty("IconThemePath", iconThemePath);
            completed = true;
        }
    }
    return completed;
}

}  // namespace quorvel
