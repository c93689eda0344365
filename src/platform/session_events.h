#pragma once
// Sleep and screen lock of the desktop session, from logind on the system bus: the manager's
// PrepareForSleep(true/false) and the session objects' Lock and Unlock signals. Only signals
// sent by the owner of org.freedesktop.login1 are taken.

#include <QDBusConnection>
#include <QObject>

namespace tegu {

class SessionEvents : public QObject {
    Q_OBJECT
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.login1");

    // Listens on the system bus.
    explicit SessionEvents(QObject* parent = nullptr);
    // Listens on the given bus (tests run logind's mock on a private one).
    explicit SessionEvents(const QDBusConnection& bus, QObject* parent = nullptr);

    bool isConnected() const { return m_connected; }

signals:
    void sleepChanged(bool asleep);
    void lockChanged(bool locked);

private slots:
    void onPrepareForSleep(bool start);
    void onLock();
    void onUnlock();

private:
    bool m_connected = false;
};

} // namespace tegu
