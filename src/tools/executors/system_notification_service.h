#pragma once
// The notification service of the built-in tools: whether the user allowed notifications,
// asking for that permission, and posting one message as a desktop notification.
// Main thread; every answer arrives on the main thread after the call returned.

#include <QObject>
#include <QString>
#include <functional>

namespace tegu {

class DesktopNotifications;

class SystemNotificationService : public QObject {
public:
    // Created on first use, over DesktopNotifications::shared().
    static SystemNotificationService& shared();
    // Reports the permission the user gave (or did not give) so far.
    explicit SystemNotificationService(DesktopNotifications& notifications, QObject* parent = nullptr);

    // True when the user allowed notifications.
    void deliverAuthorizationStatus(std::function<void(bool)> completion);
    // The user asks to allow notifications (the settings page's button).
    void deliverPermissionResult(std::function<void(bool)> completion);
    // Posts the message when allowed; true when it was posted.
    void showNotification(const QString& message, std::function<void(bool)> completion);

    // The application's display name, else "Tegu".
    static QString notificationTitle();

private:
    DesktopNotifications& m_notifications;
};

} // namespace tegu
