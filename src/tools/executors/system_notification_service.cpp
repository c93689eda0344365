/*
 * Stands between the tools and the desktop notifications: it reads or requests the permission and
 * posts messages, giving the caller one bool as the outcome. An answer that is known at once is
 * still sent through the main thread's queue, so the caller's completion does not run inside its
 * own call. The other answers come from the callbacks of DesktopNotifications, whose errors are
 * logged here and reach the caller as false.
 */
#include "tools/executors/system_notification_service.h"

#include "platform/desktop_notifications.h"
#include "platform/dispatch.h"
#include "platform/log.h"

#include <QGuiApplication>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[SystemNotification] ");
}

SystemNotificationService& SystemNotificationService::shared()
{
    // Created on first use and never deleted, so its destructor does not run during exit, when
    // other objects it relies on may already be gone.
    static SystemNotificationService* const instance = new SystemNotificationService(DesktopNotifications::shared());
    return *instance;
}

SystemNotificationService::SystemNotificationService(DesktopNotifications& notifications, QObject* parent)
    : QObject(parent)
    , m_notifications(notifications)
{
    // Linux shows no permission prompt of its own: the user's answer is the one given in the
    // application, and creating the service only reports it.
    if (m_notifications.authorizationStatus() == DesktopNotifications::AuthorizationStatus::authorized)
        logLine(kTag + QStringLiteral("Notification permission granted"));
    else
        logLine(kTag + QStringLiteral("Notification permission denied"));
}

QString SystemNotificationService::notificationTitle()
{
    const QString name = QGuiApplication::applicationDisplayName();
    return name.isEmpty() ? QStringLiteral("Tegu") : name;
}

void SystemNotificationService::deliverAuthorizationStatus(std::function<void(bool)> completion)
{
    // The status is read now and only its delivery is deferred; a change in between does not alter
    // this answer.
    const bool allowed =
        m_notifications.authorizationStatus() == DesktopNotifications::AuthorizationStatus::authorized;
    postToMain(this, [completion = std::move(completion), allowed] { completion(allowed); });
}

void SystemNotificationService::deliverPermissionResult(std::function<void(bool)> completion)
{
    m_notifications.requestAuthorization(
        [completion = std::move(completion)](bool granted, std::optional<QString> error) {
            // An error counts as a refusal, whatever granted says.
            if (error) {
                logLine(kTag + QStringLiteral("Permission request error: ") + escapedForLog(*error));
                completion(false);
                return;
            }
            logLine(kTag + QStringLiteral("Permission granted: ") + (granted ? QStringLiteral("true")
                                                                           : QStringLiteral("false")));
            completion(granted);
        });
}

void SystemNotificationService::showNotification(const QString& message, std::function<void(bool)> completion)
{
    // Read again for every message, so a permission given or withdrawn after the service was
    // created takes effect.
    if (m_notifications.authorizationStatus() != DesktopNotifications::AuthorizationStatus::authorized) {
        logLine(kTag + QStringLiteral("Notification permission not granted"));
        postToMain(this, [completion = std::move(completion)] { completion(false); });
        return;
    }
    DesktopNotifications::Notification notification;
    notification.title = notificationTitle();
    notification.body = message;
    m_notifications.post(notification, [completion = std::move(completion)](std::optional<QString> error) {
        if (error) {
            logLine(kTag + QStringLiteral("Failed to show notification: ") + escapedForLog(*error));
            completion(false);
            return;
        }
        logLine(kTag + QStringLiteral("Notification shown successfully"));
        completion(true);
    });
}

} // namespace tegu
