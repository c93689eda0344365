#pragma once
// Desktop notifications over D-Bus (org.freedesktop.Notifications on the session bus).
// Linux asks no permission to notify: whether the user allowed the application to notify
// is the application's own flag, kept in the user defaults store and set when the user
// grants it from the application's settings.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace tegu {

class UserDefaults;

class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    enum class AuthorizationStatus { notDetermined, denied, authorized };

    // The store key of the user's decision (true: allowed, false: refused).
    static inline const QString kAuthorizedKey = QStringLiteral("desktopNotificationsAuthorized");
    static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
    // A server that does not answer within this time counts as failed.
    static constexpr int kCallTimeoutMs = 5000;

    // On the standard store and the desktop's session bus; main thread, created on first use.
    static DesktopNotifications& shared();
    DesktopNotifications(UserDefaults& store, const QDBusConnection& bus, QObject* parent = nullptr);

    AuthorizationStatus authorizationStatus() const;

    // The user asked to allow notifications: granted when a notification server answers on
    // the bus, and then remembered. error is the bus's description when none answered (the
    // flag is left as it was). Runs on the main thread after this returns.
    using AuthorizationCompletion = std::function<void(bool granted, std::optional<QString> error)>;
    void requestAuthorization(AuthorizationCompletion completion);
    // The user refused (or withdrew) the permission.
    void deny();

    struct Notification {
        QString title;
        QString body;
        // A sound-theme name played by servers that play sounds; empty: none asked for.
        QString soundName = QStringLiteral("message-new-instant");
    };
    // Posts at once, whatever the flag (callers check it). completion gets nothing on success,
    // else the error's description; on the main thread after this returns.
    using PostCompletion = std::function<void(std::optional<QString> error)>;
    void post(const Notification& notification, PostCompletion completion);

private:
    UserDefaults& m_store;
    QDBusConnection m_bus;
};

} // namespace tegu
