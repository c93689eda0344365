/*
 * Relays logind's D-Bus signals as Qt signals. Each constructor ends in the one taking a session
 * id, which subscribes to sleep and then asks the manager for the session's object path. Lock and
 * Unlock can be subscribed only once that reply has come. Without a bus connection neither step
 * runs and sessionResolved is never emitted.
 */
#include "platform/session_events.h"

#include "platform/log.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[SessionEvents] ");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
} // namespace

namespace {
QString ownSessionId()
{
    const QString id = qEnvironmentVariable("XDG_SESSION_ID");
    return id.isEmpty() ? QStringLiteral("auto") : id;
}
} // namespace

SessionEvents::SessionEvents(QObject* parent) : SessionEvents(QDBusConnection::systemBus(), parent) {}

SessionEvents::SessionEvents(const QDBusConnection& bus, QObject* parent) : SessionEvents(bus, ownSessionId(), parent)
{
}

SessionEvents::SessionEvents(const QDBusConnection& bus, const QString& sessionId, QObject* parent)
    : QObject(parent), m_bus(bus)
{
    if (!m_bus.isConnected()) {
        logLine(kTag + QStringLiteral("No system bus: sleep and lock are not followed"));
        return;
    }
    // isConnected() reports this subscription alone, not the lock ones. The slot is found by its
    // text, so its name and signature must match the declaration.
    m_connected = m_bus.connect(kService, kManagerPath, kManager, QStringLiteral("PrepareForSleep"), this,
                                SLOT(onPrepareForSleep(bool)));
    // The reply comes through the event loop, so a caller can still connect to sessionResolved
    // after construction.
    followSession(sessionId);
}

// Asked without blocking: start-up does not wait on the system bus.
void SessionEvents::followSession(const QString& sessionId)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetSession"));
    call << sessionId;
    // As a child of this object the watcher dies with it, and a late reply then calls nothing.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            logLine(kTag + QStringLiteral("Own session not found, screen lock is not followed: ") +
                    reply.error().name());
            emit sessionResolved(QString());
            return;
        }
        const QString path = reply.value().path();
        const bool lock = m_bus.connect(kService, path, kSession, QStringLiteral("Lock"), this, SLOT(onLock()));
        const bool unlock = m_bus.connect(kService, path, kSession, QStringLiteral("Unlock"), this, SLOT(onUnlock()));
        // The path is kept only when both subscriptions succeed; otherwise listeners get an empty
        // one, as after an error reply.
        m_sessionPath = (lock && unlock) ? path : QString();
        emit sessionResolved(m_sessionPath);
    });
}

void SessionEvents::onPrepareForSleep(bool start) { emit sleepChanged(start); }
void SessionEvents::onLock() { emit lockChanged(true); }
void SessionEvents::onUnlock() { emit lockChanged(false); }

} // namespace tegu
