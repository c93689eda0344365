/*
 * Checks how observe and post work together: an observer is tied to a name and a context object,
 * and a post reaches it only once the main thread's event loop runs. The tests therefore wait
 * before they judge a result. Each test observes a name of its own.
 */
#include "common/test_main.h"
#include "platform/dispatch.h"
#include "platform/notification_hub.h"

#include <QThread>

using namespace tegu;

class TestNotificationHub : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void deliversByNameOnMainThreadAfterPostReturns()
    {
        QObject ctx;
        QList<QVariantMap> got;
        QThread* ranOn = nullptr;
        NotificationHub::instance().observe(QStringLiteral("A.b"), &ctx, [&](const QVariantMap& info) {
            got.append(info);
            ranOn = QThread::currentThread();
        });
        NotificationHub::instance().post(QStringLiteral("A.b"), {{QStringLiteral("k"), QStringLiteral("v")}});
        NotificationHub::instance().post(QStringLiteral("Other"), {});
        // Still empty because no event loop has run since the post; a direct call would fail here.
        QVERIFY(got.isEmpty());
        QTRY_COMPARE(got.size(), 1);
        QCOMPARE(got.first().value(QStringLiteral("k")).toString(), QStringLiteral("v"));
        QCOMPARE(ranOn, QThread::currentThread());
    }

    void postFromWorkerThread()
    {
        QObject ctx;
        int count = 0;
        NotificationHub::instance().observe(QStringLiteral("W"), &ctx, [&](const QVariantMap&) { ++count; });
        runInBackground([] { NotificationHub::instance().post(QStringLiteral("W")); });
        QTRY_COMPARE(count, 1);
    }

    void observerGoneWithContext()
    {
        int count = 0;
        {
            QObject ctx;
            NotificationHub::instance().observe(QStringLiteral("G"), &ctx, [&](const QVariantMap&) { ++count; });
        }
        NotificationHub::instance().post(QStringLiteral("G"));
        // Runs the event loop so that a wrongly kept observer would get its chance to count.
        QTest::qWait(50);
        QCOMPARE(count, 0);
    }
};

TEGU_TEST_MAIN(TestNotificationHub)
#include "test_notification_hub.moc"
