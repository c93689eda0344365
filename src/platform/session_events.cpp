#include "platform/session_events.h"

#include "platform/log.h"

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[SessionEvents] ");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
} // namespace

SessionEvents::SessionEvents(QObject* parent) : SessionEvents(QDBusConnection::systemBus(), parent) {}

SessionEvents::SessionEvents(const QDBusConnection& bus, QObject* parent) : QObject(parent)
{
    QDBusConnection connection(bus);
    if (!connection.isConnected()) {
        logLine(kTag + QStringLiteral("No system bus: sleep and lock are not followed"));
        return;
    }
    const bool sleep = connection.connect(kService, kManagerPath, kManager, QStringLiteral("PrepareForSleep"), this,
                                          SLOT(onPrepareForSleep(bool)));
    // any session object of logind: a desktop runs one graphical session per user
    const bool lock = connection.connect(kService, QString(), kSession, QStringLiteral("Lock"), this, SLOT(onLock()));
    const bool unlock =
        connection.connect(kService, QString(), kSession, QStringLiteral("Unlock"), this, SLOT(onUnlock()));
    m_connected = sleep && lock && unlock;
}

void SessionEvents::onPrepareForSleep(bool start) { emit sleepChanged(start); }
void SessionEvents::onLock() { emit lockChanged(true); }
void SessionEvents::onUnlock() { emit lockChanged(false); }

} // namespace tegu
