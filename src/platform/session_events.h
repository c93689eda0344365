#pragma once
// Sleep and screen lock of the desktop session, from logind on the system bus: the manager's
// PrepareForSleep(true/false) and the Lock and Unlock signals of this process's own session. Only
// signals sent by the owner of org.freedesktop.login1 are taken: another user's session locking
// says nothing about this one.

#include <QDBusConnection>
#include <QObject>

namespace tegu {

class SessionEvents : public QObject {
    Q_OBJECT
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.login1");

    // Listens on the system bus.
    explicit SessionEvents(QObject* parent = nullptr);
    // Listens on the given bus (tests run logind's mock on a private one). The session is the one
    // logind names by `sessionId`: XDG_SESSION_ID when set, else "auto" (the caller's session).
    explicit SessionEvents(const QDBusConnection& bus, QObject* parent = nullptr);
    SessionEvents(const QDBusConnection& bus, const QString& sessionId, QObject* parent = nullptr);

    bool isConnected() const { return m_connected; }
    // The object path of the session whose lock is followed; empty until logind has answered.
    QString sessionPath() const { return m_sessionPath; }

signals:
    void sleepChanged(bool asleep);
    void lockChanged(bool locked);
    // logind answered (or failed to answer) which session is this process's.
    void sessionResolved(const QString& path);

private slots:
    void onPrepareForSleep(bool start);
    void onLock();
    void onUnlock();

private:
    void followSession(const QString& sessionId);

    QDBusConnection m_bus;
    bool m_connected = false;
    QString m_sessionPath;
};

} // namespace tegu
