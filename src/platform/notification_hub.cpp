/*
 * Relays named notifications through one signal that all observers share; each connection compares
 * the name and ignores the others. post() queues the emission to the hub's thread.
 */
#include "platform/notification_hub.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tegu {

// The first caller may be on any thread, hence the move. Without an application object the hub
// stays on the thread that created it.
NotificationHub::NotificationHub()
{
    if (auto* app = QCoreApplication::instance())
        moveToThread(app->thread());
}

NotificationHub& NotificationHub::instance()
{
    static NotificationHub* hub = new NotificationHub; // lives for the process
    return *hub;
}

void NotificationHub::post(const QString& name, const QVariantMap& userInfo)
{
    // Always queued: an observer never runs inside the poster's call.
    QMetaObject::invokeMethod(
        this, [this, name, userInfo] { Q_EMIT posted(name, userInfo); }, Qt::QueuedConnection);
}

QMetaObject::Connection NotificationHub::observe(const QString& name, QObject* context,
                                                 std::function<void(const QVariantMap&)> fn)
{
    // Passing context makes Qt drop the connection when it is destroyed.
    return connect(this, &NotificationHub::posted, context,
                   [name, fn = std::move(fn)](const QString& posted, const QVariantMap& info) {
                       if (posted == name)
                           fn(info);
                   });
}

} // namespace tegu
