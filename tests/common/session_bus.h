#pragma once
// A private D-Bus session bus for one test process (dbus-daemon --session), and on it, when
// asked, the notification server mock of python3-dbusmock. Both are stopped with the object.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QVariantList>

namespace tegu::test {

class PrivateSessionBus {
public:
    static inline const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");

    ~PrivateSessionBus()
    {
        stopNotificationMock();
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.kill();
            m_daemon.waitForFinished(5000);
        }
    }

    // Starts the daemon; its address, or an empty text when it did not start.
    QString start()
    {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!m_daemon.waitForStarted(5000))
            return {};
        QElapsedTimer timer;
        timer.start();
        while (!m_daemon.canReadLine() && timer.elapsed() < 10000)
            m_daemon.waitForReadyRead(500);
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        return m_address;
    }
    QString address() const { return m_address; }

    // A connection of this process to the bus, under its own name.
    QDBusConnection connect(const QString& name) const { return QDBusConnection::connectToBus(m_address, name); }

    // The notification server mock; true once it owns its name on the bus.
    bool startNotificationMock()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        m_mock.setProcessEnvironment(env);
        m_mock.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The Debian interpreter, which has the packaged module, whatever python3 PATH finds.
        m_mock.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"),
                      QStringLiteral("notification_daemon")});
        if (!m_mock.waitForStarted(5000))
            return false;
        QDBusConnection bus = connect(QStringLiteral("tegu-test-bus-probe"));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 15000) {
            if (bus.interface() && bus.interface()->isServiceRegistered(kNotifications))
                return true;
            if (m_mock.state() == QProcess::NotRunning)
                return false;
            QThread::msleep(50);
        }
        return false;
    }

    void stopNotificationMock()
    {
        if (m_mock.state() == QProcess::NotRunning)
            return;
        m_mock.terminate();
        if (!m_mock.waitForFinished(5000)) {
            m_mock.kill();
            m_mock.waitForFinished(5000);
        }
    }

    // The arguments of every Notify call the mock received, oldest first.
    QList<QVariantList> notifyCalls() const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath,
                                                           QStringLiteral("org.freedesktop.DBus.Mock"),
                                                           QStringLiteral("GetMethodCalls"));
        call << QStringLiteral("Notify");
        const QDBusMessage reply = connect(QStringLiteral("tegu-test-bus-probe")).call(call, QDBus::Block, 5000);
        QList<QVariantList> calls;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return calls;
        const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            list.beginStructure();
            qulonglong stamp = 0;
            list >> stamp;
            QVariantList values;
            list.beginArray();
            while (!list.atEnd()) {
                QDBusVariant value;
                list >> value;
                values.append(value.variant());
            }
            list.endArray();
            list.endStructure();
            calls.append(values);
        }
        list.endArray();
        return calls;
    }

private:
    QProcess m_daemon;
    QProcess m_mock;
    QString m_address;
};

} // namespace tegu::test
