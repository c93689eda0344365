// The application's wiring of group chat: a message sent through the chat engine that
// TeguApp builds reaches the group-chat service, whose member answers through the shared
// action executor against a loopback model and lands in the session under the member's name;
// the chain ends on the next, silent round, whose empty list the engine reports. The model has
// its tool calls switched off, so none of its requests offers the session's tools.

#include "common/qt_warnings.h"
#include "common/records.h"
#include "common/strict_chat_server.h"
#include "common/test_main.h"
#include "state/app_state_test_support.h"

#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "platform/log.h"
#include "state/service_registry.h"

using namespace tegu;
using namespace tegu::test;

class TestGroupChatWiring : public QObject, AppStateHarness {
    Q_OBJECT

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void memberAnswersAUserMessage()
    {
        StrictChatServer server;
        QVERIFY(server.listen());
        server.answerWith([](const QJsonObject&, int index) {
            return StrictChatServer::Turn::text(index == 0 ? QStringLiteral("我是小明") : QStringLiteral("null"));
        });
        AIModel m = model(QStringLiteral("group-model"));
        m.address = server.url();
        m.token = QStringLiteral("sk-test");
        m.tool_call = false;
        ChatSession s = session(QStringLiteral("群聊"));
        s.isGroupChat = true;
        s.selectedModelId = m.id;
        s.selectedToolIds = {QStringLiteral("web-search")};
        ChatMember user;
        user.id = QUuid::createUuid();
        user.name = QStringLiteral("用户");
        ChatMember xiaoming;
        xiaoming.id = QUuid::createUuid();
        xiaoming.name = QStringLiteral("小明");
        xiaoming.systemPrompt = QStringLiteral("学生");
        s.members = {user, xiaoming};
        AppState& state = stateWithSessions({s}, true);
        state.setModels({m});

        LogCapture log;
        {
            TeguApp app(state);
            QVERIFY(ServiceRegistry::groupChat);
            app.chatEngine().sendMessage(QStringLiteral("大家好"), std::nullopt);
            QTRY_VERIFY_WITH_TIMEOUT(
                log.contains(QStringLiteral("Group chat check after user message, 0 members need to reply")),
                30000);
            const ChatSession& after = *state.findSession(s.id);
            QCOMPARE(after.messages.size(), 2);
            QCOMPARE(after.messages[1].content, QStringLiteral("我是小明"));
            QCOMPARE(after.messages[1].name, std::optional<QString>(QStringLiteral("小明")));
            QCOMPARE(after.toolDepth, std::optional<qint64>(1));
            QCOMPARE(server.requestCount(), 2); // the member's reply, then the silent re-check
            QVERIFY(server.violations().isEmpty());
            for (const QJsonObject& body : server.bodies())
                QVERIFY(!body.contains(QStringLiteral("tools")));
        }
        QVERIFY(!ServiceRegistry::groupChat);
        closeState();
    }
};

TEGU_TEST_GUI_MAIN(TestGroupChatWiring)
#include "test_group_chat_wiring.moc"
