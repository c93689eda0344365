// The application's own wiring of the notification permission: the chat engine that TeguApp
// builds offers the notification tool when a notification server answers on the session bus
// (python3-dbusmock on a private bus), and not when none does.

#include "common/qt_warnings.h"
#include "common/records.h"
#include "common/session_bus.h"
#include "common/test_main.h"
#include "state/app_state_test_support.h"

#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "platform/desktop_notifications.h"
#include "platform/log.h"
#include "platform/user_defaults.h"

using namespace tegu;
using namespace tegu::test;

class TestNotificationWiring : public QObject, AppStateHarness {
    Q_OBJECT

    PrivateSessionBus m_bus;

private slots:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        // Before anything of this process opens the session bus.
        QVERIFY2(!m_bus.start().isEmpty(), "dbus-daemon did not start");
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.address().toUtf8());
    }

    void toolOfferedWhenAServerAnswers_data()
    {
        QTest::addColumn<bool>("server");
        QTest::newRow("a server answers") << true;
        QTest::newRow("no server (after one answered)") << false;
    }
    void toolOfferedWhenAServerAnswers()
    {
        QFETCH(bool, server);
        if (server)
            QVERIFY2(m_bus.startNotificationMock(), "the notification mock did not start");
        else
            m_bus.stopNotificationMock();
        LogCapture log;
        AppState& state = stateWithSessions({session(QStringLiteral("s"))}, true);
        {
            // the application goes before the state and the store it reads
            TeguApp app(state);
            ConversationEngine& engine = app.chatEngine();
            QVERIFY(!engine.isToolAvailable(QStringLiteral("system-notification")));
            engine.handleAppear();
            if (server) {
                QTRY_VERIFY_WITH_TIMEOUT(engine.isToolAvailable(QStringLiteral("system-notification")), 15000);
                QCOMPARE(DesktopNotifications::shared().authorizationStatus(),
                         DesktopNotifications::AuthorizationStatus::authorized);
            } else {
                QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("[SystemNotification] No notification server: ")), 15000);
                QTest::qWait(0); // the answer reaches the screen's state in a queued call
                QVERIFY(!engine.isToolAvailable(QStringLiteral("system-notification")));
            }
        }
        closeState();
    }
};

TEGU_TEST_GUI_MAIN(TestNotificationWiring)
#include "test_notification_wiring.moc"
