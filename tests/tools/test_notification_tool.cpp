// The notification tool and its service on a private session bus with the notification
// server mock: what is posted when the user allowed notifications, and the answers when
// they did not or when the server is gone.

#include "common/session_bus.h"
#include "common/wait.h"
#include "executor_test_support.h"
#include "platform/desktop_notifications.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "tools/executors/notification_tool.h"
#include "tools/executors/system_notification_service.h"

#include <QGuiApplication>

using namespace tegu;
using namespace tegu::test;

// Drives executeNotificationTool and SystemNotificationService end to end against a private
// session bus, so nothing reaches the desktop of the person running the tests. The bus and the
// notification server mock live for the whole class, while init builds a new settings store and
// DesktopNotifications before each test or data row. The service is left for the test body to
// create, because the permission decision has to be in the store first. From there a test either
// runs the tool through notify and checks the report, the log and the calls the mock received, or
// asks the service directly through a callback.
class TestNotificationTool : public QObject {
    Q_OBJECT

    PrivateSessionBus m_bus;
    // Declared before the store, so it is destroyed after it: the SQLite files are closed before
    // their folder is removed.
    QTemporaryDir m_dir;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<DesktopNotifications> m_notifications;
    // Empty after init. A test that calls notify has to create it first, since notify dereferences
    // it.
    std::unique_ptr<SystemNotificationService> m_service;
    // Counts init runs, data rows included, so that store files and connection names are not
    // reused: the first run gets "s1.sqlite3" and connection "1", the next "s2.sqlite3" and "2".
    int m_round = 0;

    // Runs the tool as a show_notification call with the given raw JSON. No app state is passed
    // (nullptr) and the session is a random id, so the results checked here depend on neither.
    ToolCallReport notify(const QString& arguments)
    {
        return runExecutor([this](const ToolCallContext& c) { executeNotificationTool(c, *m_service); },
                           toolCall("show_notification", arguments), nullptr, QUuid::createUuid());
    }

private slots:
    void initTestCase()
    {
        // The bus has to be up before the mock can join it. A failure in initTestCase makes Qt
        // Test skip the test functions, so a machine without dbus-daemon gives this one clear
        // message.
        QVERIFY2(!m_bus.start().isEmpty(), "dbus-daemon did not start");
        QVERIFY2(m_bus.startNotificationMock(), "the notification mock did not start");
        // This name is expected back as the title of the posted notification in
        // allowedMessageIsPosted.
        QGuiApplication::setApplicationDisplayName("TEGU");
    }
    void init()
    {
        ++m_round;
        // The old objects go in reverse order of their making: the service was built on the
        // notifications, and those on the store that is replaced next.
        m_service.reset();
        m_notifications.reset();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(m_round)));
        m_notifications = std::make_unique<DesktopNotifications>(*m_store, m_bus.connect(QString::number(m_round)));
    }

    void creationReportsThePermission_data()
    {
        QTest::addColumn<int>("decision"); // -1 none, 0 refused, 1 allowed
        QTest::addColumn<QString>("line");
        QTest::newRow("not asked yet") << -1 << "[SystemNotification] Notification permission denied";
        QTest::newRow("refused") << 0 << "[SystemNotification] Notification permission denied";
        QTest::newRow("allowed") << 1 << "[SystemNotification] Notification permission granted";
    }
    void creationReportsThePermission()
    {
        QFETCH(int, decision);
        QFETCH(QString, line);
        // The row with -1 writes nothing, so the key is absent, which is a different state from a
        // stored false.
        if (decision >= 0)
            m_store->setBool(DesktopNotifications::kAuthorizedKey, decision == 1);
        LogCapture log;
        m_service = std::make_unique<SystemNotificationService>(*m_notifications);
        // The capture starts before the service is built, and the whole list is compared:
        // construction has to log exactly this one line.
        QCOMPARE(log.lines(), QStringList{line});
        bool answered = false;
        bool allowed = false;
        m_service->deliverAuthorizationStatus([&](bool a) {
            answered = true;
            allowed = a;
        });
        // The answer must not arrive inside the call itself. Callers may rely on the callback
        // coming later, from the event loop, which waitUntil lets run.
        QVERIFY(!answered);
        QVERIFY(waitUntil([&] { return answered; }));
        // Both -1 and 0 expect false here: a question not yet asked counts as not allowed.
        QCOMPARE(allowed, decision == 1);
    }

    void allowedMessageIsPosted()
    {
        m_store->setBool(DesktopNotifications::kAuthorizedKey, true);
        m_service = std::make_unique<SystemNotificationService>(*m_notifications);
        // The mock is shared by the tests of this class, so its calls are counted as a difference
        // rather than from zero.
        const int before = m_bus.notifyCalls().size();
        LogCapture log;
        const ToolCallReport r = notify(R"({"message":"测试"})");
        QCOMPARE(contentOf(r), QString("通知已成功显示"));
        QCOMPARE(r.message->name, QString("show_notification"));
        QCOMPARE(r.info.toolName, QString("系统消息提示"));
        QCOMPARE(r.info.query, QString("测试"));
        QVERIFY(!r.info.error);
        QCOMPARE(r.info.results->size(), 1);
        QCOMPARE(r.info.results->first().title, QString("通知已显示"));
        QCOMPARE(r.info.results->first().description, QString("测试"));
        QCOMPARE(r.info.results->first().url, QString());
        QVERIFY(log.contains("[SystemNotification] Notification shown successfully"));

        const QList<QVariantList> calls = m_bus.notifyCalls();
        QCOMPARE(calls.size(), before + 1);
        // Arguments of the desktop Notify call count from 0: index 3 is the summary and index 4
        // the body. The app's display name is the title, and the message is the text below it.
        QCOMPARE(calls.last().at(3).toString(), QString("TEGU"));
        QCOMPARE(calls.last().at(4).toString(), QString("测试"));
    }

    void notAllowed_data()
    {
        QTest::addColumn<int>("decision");
        QTest::newRow("not asked yet") << -1;
        QTest::newRow("refused") << 0;
    }
    void notAllowed()
    {
        QFETCH(int, decision);
        // Reached for 0 alone, so false is the right value to store; for -1 the key stays absent.
        // Both rows expect the same answer.
        if (decision >= 0)
            m_store->setBool(DesktopNotifications::kAuthorizedKey, false);
        m_service = std::make_unique<SystemNotificationService>(*m_notifications);
        const int before = m_bus.notifyCalls().size();
        LogCapture log;
        const ToolCallReport r = notify(R"({"message":"hidden"})");
        const QString text = "通知显示失败，可能是未授予通知权限";
        QCOMPARE(contentOf(r), text);
        QCOMPARE(r.info.error, std::optional<QString>(text));
        // On failure the results are present but empty, which is not the same as an unset
        // optional.
        QCOMPARE(r.info.results, std::optional<QList<Message::SearchResult>>(QList<Message::SearchResult>{}));
        // The refusal happens before the bus is used: the server sees no call.
        QCOMPARE(m_bus.notifyCalls().size(), before);
        QVERIFY(log.contains("[SystemNotification] Notification permission not granted"));
    }

    void serverGone()
    {
        m_store->setBool(DesktopNotifications::kAuthorizedKey, true);
        m_service = std::make_unique<SystemNotificationService>(*m_notifications);
        // Permission is stored and the service is built before the server stops, so the failure
        // comes from the posting itself. The tool's text is still the one for a missing
        // permission; the log line tells the two cases apart.
        m_bus.stopNotificationMock();
        LogCapture log;
        const ToolCallReport r = notify(R"({"message":"x"})");
        QCOMPARE(contentOf(r), QString("通知显示失败，可能是未授予通知权限"));
        QVERIFY(log.contains("[SystemNotification] Failed to show notification: "));

        // Asking for the permission fails the same way and changes nothing.
        bool answered = false;
        // Starts as true, so the check below passes only if the callback really delivered false.
        bool granted = true;
        m_service->deliverPermissionResult([&](bool g) {
            answered = true;
            granted = g;
        });
        QVERIFY(waitUntil([&] { return answered; }));
        QVERIFY(!granted);
        QVERIFY(log.contains("[SystemNotification] Permission request error: "));
        // The mock is shared, and permissionRequestGrants, which runs next, needs a server that
        // answers.
        QVERIFY(m_bus.startNotificationMock());
    }

    void permissionRequestGrants()
    {
        // The store is new and holds no decision, so the grant can come only from the request
        // below.
        m_service = std::make_unique<SystemNotificationService>(*m_notifications);
        LogCapture log;
        bool answered = false;
        bool granted = false;
        m_service->deliverPermissionResult([&](bool g) {
            answered = true;
            granted = g;
        });
        QVERIFY(waitUntil([&] { return answered; }));
        QVERIFY(granted);
        QVERIFY(log.contains("[SystemNotification] Permission granted: true"));
        // The same service posts right after the grant, without being rebuilt and without the test
        // writing the key.
        QCOMPARE(contentOf(notify(R"({"message":"now allowed"})")), QString("通知已成功显示"));
    }

    void missingMessage()
    {
        // No permission is stored here, yet the answer is about the argument: a missing "message"
        // is reported ahead of a missing permission.
        m_service = std::make_unique<SystemNotificationService>(*m_notifications);
        const ToolCallReport r = notify(R"({"msg":"x"})");
        QCOMPARE(contentOf(r), QString("参数无法解析: 缺少文本参数 \"message\""));
    }
};

TEGU_TEST_MAIN(TestNotificationTool)
#include "test_notification_tool.moc"
