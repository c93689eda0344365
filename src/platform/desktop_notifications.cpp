/*
 * Talks to the desktop's notification server over D-Bus without blocking, and keeps the user's
 * permission as a stored yes or no. Asking for permission and posting both go through one helper,
 * which turns the reply into an optional error text for the caller's completion. Permission is
 * granted once the server answers a harmless query; a failed query leaves the stored value as it
 * was.
 */
#include "platform/desktop_notifications.h"

#include "platform/dispatch.h"
#include "platform/session_bus.h"
#include "platform/user_defaults.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace tegu {

namespace {

const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QString describe(const QDBusError& error)
{
    if (!error.isValid())
        return QStringLiteral("unknown D-Bus error");
    return error.message().isEmpty() ? error.name() : error.name() + QStringLiteral(": ") + error.message();
}

// Sends the call and hands its error (or nothing) to done on the main thread, after the
// caller has returned.
void callAsync(QDBusConnection& bus, const QDBusMessage& call, QObject* context,
               std::function<void(std::optional<QString>)> done)
{
    if (!bus.isConnected()) {
        const QString why = QStringLiteral("no session bus: ") + describe(bus.lastError());
        // Posted rather than called here, so that done runs after the caller has returned on this
        // path too.
        postToMain(context, [done = std::move(done), why] { done(why); });
        return;
    }
    // The context is both the watcher's parent and the receiver of its signal: if it is destroyed
    // first, done is not called.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, DesktopNotifications::kCallTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         const QDBusMessage reply = w->reply();
                         // A call that runs into the timeout also ends here, as an error reply.
                         if (reply.type() == QDBusMessage::ErrorMessage)
                             done(describe(QDBusError(reply)));
                         else
                             done(std::nullopt);
                     });
}

} // namespace

DesktopNotifications& DesktopNotifications::shared()
{
    static DesktopNotifications* const instance =
        new DesktopNotifications(UserDefaults::standard(), desktopSessionBus());
    return *instance;
}

DesktopNotifications::DesktopNotifications(UserDefaults& store, const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_bus(bus)
{
}

DesktopNotifications::AuthorizationStatus DesktopNotifications::authorizationStatus() const
{
    // No stored value means the question is still open, which differs from a stored false.
    const auto allowed = m_store.boolean(kAuthorizedKey);
    if (!allowed)
        return AuthorizationStatus::notDetermined;
    return *allowed ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
}

void DesktopNotifications::requestAuthorization(AuthorizationCompletion completion)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                             QStringLiteral("GetServerInformation"));
    callAsync(m_bus, call, this, [this, completion = std::move(completion)](std::optional<QString> error) {
        if (error) {
            completion(false, error);
            return;
        }
        // Stored before the completion runs, so the completion already finds the new value in
        // place.
        m_store.setBool(kAuthorizedKey, true);
        completion(true, std::nullopt);
    });
}

void DesktopNotifications::deny() { m_store.setBool(kAuthorizedKey, false); }

// Does not consult authorizationStatus(). An empty error in the completion means that the server
// accepted the call, not that the user saw the notification.
void DesktopNotifications::post(const Notification& notification, PostCompletion completion)
{
    QVariantMap hints;
    if (!notification.soundName.isEmpty())
        hints.insert(QStringLiteral("sound-name"), notification.soundName);
    // The argument types form the D-Bus signature, hence the explicit uint(0): a plain 0 would go
    // out as a signed integer and no longer match Notify.
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // app_name, replaces_id (0: a new one), app_icon, summary, body, actions, hints, expire_timeout (-1: server's)
    call << notification.title << uint(0) << QString() << notification.title << notification.body << QStringList()
         << hints << int(-1);
    callAsync(m_bus, call, this, std::move(completion));
}

} // namespace tegu
