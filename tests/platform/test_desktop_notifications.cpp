// Desktop notifications against a real session bus and the notification server mock of
// python3-dbusmock: what a posted notification carries, failures of the bus and the
// server, and the application's own authorisation flag.

#include "common/session_bus.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "platform/desktop_notifications.h"
#include "platform/user_defaults.h"

#include <QDBusMetaType>
#include <QTemporaryDir>

using namespace tegu;
using namespace tegu::test;

// All tests share one private bus and one notification mock, so recorded calls are read from the
// end of the list or counted against an earlier size. Stores and connection names differ per test,
// which keeps a flag saved by one test out of the next.
class TestDesktopNotifications : public QObject {
    Q_OBJECT

    PrivateSessionBus m_bus;
    QTemporaryDir m_dir;
    // Numbers the store files s1.sqlite3, s2.sqlite3 and so on, so each newStore() call opens a
    // file no earlier call has used.
    int m_stores = 0;

    std::unique_ptr<UserDefaults> newStore()
    {
        return std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_stores)));
    }

    // An empty error means success, so done is needed to tell a successful answer from no answer
    // at all.
    struct Posted {
        bool done = false;
        std::optional<QString> error;
    };
    // Turns the asynchronous post() into a plain return value by waiting up to 10 seconds for the
    // callback. When nothing arrives, done stays false, which is why callers check it before they
    // look at the error.
    Posted post(DesktopNotifications& notifications, const DesktopNotifications::Notification& n)
    {
        auto result = std::make_shared<Posted>();
        bool returned = false;
        bool answeredBeforeReturn = false;
        notifications.post(n, [result, &returned, &answeredBeforeReturn](std::optional<QString> error) {
            // returned is still false while post() is on the stack, so a callback made from inside
            // the call is caught here and reported as an error below, even if the notification
            // itself succeeded.
            answeredBeforeReturn = !returned;
            result->done = true;
            result->error = error;
        });
        returned = true;
        waitUntil([&] { return result->done; }, 10000);
        if (answeredBeforeReturn)
            result->error = QStringLiteral("answered before post() returned");
        return *result;
    }

private slots:
    void initTestCase()
    {
        // Qt Test runs none of the test functions when initTestCase() fails, so they can rely on
        // the bus and the mock being up.
        QVERIFY2(!m_bus.start().isEmpty(), "dbus-daemon did not start");
        QVERIFY2(m_bus.startNotificationMock(), "the notification mock did not start");
    }

    void postedNotificationCarriesTitleBodyAndSound()
    {
        auto store = newStore();
        DesktopNotifications notifications(*store, m_bus.connect("post"));
        const int before = m_bus.notifyCalls().size();
        // The body mixes Chinese text and markup to show that both reach the server unchanged.
        const Posted posted = post(notifications, {QStringLiteral("TEGU"), QStringLiteral("构建完成 <b>ok</b>")});
        QVERIFY(posted.done);
        QVERIFY2(!posted.error, qPrintable(posted.error.value_or(QString())));

        const QList<QVariantList> calls = m_bus.notifyCalls();
        QCOMPARE(calls.size(), before + 1);
        // These are the eight arguments of the Notify method in the order of the desktop
        // notification specification; the icon at index 2 is not checked.
        const QVariantList& args = calls.last();
        QCOMPARE(args.size(), 8);
        QCOMPARE(args.at(0).toString(), QString("TEGU"));     // app_name
        QCOMPARE(args.at(1).toUInt(), 0u);                    // a new notification
        QCOMPARE(args.at(3).toString(), QString("TEGU"));     // summary
        QCOMPARE(args.at(4).toString(), QString("构建完成 <b>ok</b>"));
        QVERIFY(args.at(5).toStringList().isEmpty());         // no actions
        // The hints are a D-Bus map nested in the argument list, which Qt hands over still
        // marshalled, so they are unpacked before a key can be looked up.
        const QVariantMap hints = qdbus_cast<QVariantMap>(args.at(6).value<QDBusArgument>());
        QCOMPARE(hints.value("sound-name").toString(), QString("message-new-instant"));
        QCOMPARE(args.at(7).toInt(), -1);                     // the server's own time-out
    }

    void emptyBodyIsPosted()
    {
        auto store = newStore();
        DesktopNotifications notifications(*store, m_bus.connect("empty"));
        const Posted posted = post(notifications, {QStringLiteral("T"), QString()});
        QVERIFY(posted.done && !posted.error);
        QCOMPARE(m_bus.notifyCalls().last().at(4).toString(), QString());
    }

    void authorisationIsTheApplicationsFlag()
    {
        auto store = newStore();
        {
            // The inner scope ends this instance before the next one is made, so the status read
            // later can only come from the store.
            DesktopNotifications notifications(*store, m_bus.connect("auth"));
            QCOMPARE(notifications.authorizationStatus(), DesktopNotifications::AuthorizationStatus::notDetermined);
            bool done = false;
            bool granted = false;
            std::optional<QString> error;
            notifications.requestAuthorization([&](bool g, std::optional<QString> e) {
                done = true;
                granted = g;
                error = e;
            });
            QVERIFY(!done); // never before the call returned
            QVERIFY(waitUntil([&] { return done; }));
            QVERIFY(granted);
            QVERIFY(!error);
            QCOMPARE(notifications.authorizationStatus(), DesktopNotifications::AuthorizationStatus::authorized);
        }
        // Kept in the store: a new instance (a new launch) knows it.
        DesktopNotifications again(*store, m_bus.connect("auth2"));
        QCOMPARE(again.authorizationStatus(), DesktopNotifications::AuthorizationStatus::authorized);
        // The store tells three states apart: no value is notDetermined, true is authorized and
        // false is denied. Denying must therefore write false rather than remove the key.
        again.deny();
        QCOMPARE(again.authorizationStatus(), DesktopNotifications::AuthorizationStatus::denied);
        QCOMPARE(store->boolean(DesktopNotifications::kAuthorizedKey), std::optional<bool>(false));
    }

    // No server on the bus, or no bus at all: posting and asking fail with the bus's reason,
    // and a refused request leaves the flag as it was.
    void failures_data()
    {
        QTest::addColumn<bool>("withBus");
        QTest::newRow("bus without a notification server") << true;
        QTest::newRow("no bus") << false;
    }
    void failures()
    {
        QFETCH(bool, withBus);
        m_bus.stopNotificationMock();
        auto store = newStore();
        // Gives "fail-1" and "fail-0". QtDBus finds connections by name, so the two rows must not
        // share one.
        const QString name = QStringLiteral("fail-%1").arg(withBus);
        DesktopNotifications notifications(*store, withBus ? m_bus.connect(name)
                                                           : QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), name));
        const Posted posted = post(notifications, {QStringLiteral("T"), QStringLiteral("body")});
        QVERIFY(posted.done);
        QVERIFY(posted.error);
        // "before post" is part of the text the post() helper puts in when the callback comes too
        // early; finding it would mean the error is not the bus's own.
        QVERIFY2(!posted.error->isEmpty() && !posted.error->contains("before post"), qPrintable(*posted.error));
        if (withBus)
            QVERIFY2(posted.error->contains("org.freedesktop.DBus.Error.ServiceUnknown"), qPrintable(*posted.error));

        // Stores a refusal first, so that denied at the end proves the flag was left alone;
        // without a stored value the status would be notDetermined. For the same reason granted
        // starts as true and has to be cleared by the callback.
        store->setBool(DesktopNotifications::kAuthorizedKey, false);
        bool done = false;
        bool granted = true;
        std::optional<QString> error;
        notifications.requestAuthorization([&](bool g, std::optional<QString> e) {
            done = true;
            granted = g;
            error = e;
        });
        QVERIFY(waitUntil([&] { return done; }));
        QVERIFY(!granted);
        QVERIFY(error && !error->isEmpty());
        QCOMPARE(notifications.authorizationStatus(), DesktopNotifications::AuthorizationStatus::denied);
        // The mock was stopped for this row only; tests that run afterwards on the same bus need
        // it again.
        QVERIFY(m_bus.startNotificationMock());
    }
};

TEGU_TEST_MAIN(TestDesktopNotifications)
#include "test_desktop_notifications.moc"
