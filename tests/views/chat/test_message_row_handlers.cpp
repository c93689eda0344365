/*
 * Drives MessageRowHandlers against an AppState set up by each test and checks two results side by
 * side: what changed in the session, and what was asked of the engine. The tests put copies of
 * their own messages into a session, pass a message or call id to a handler, then read the state
 * back. The engine is a set of callbacks that only record their arguments, so no command, skill or
 * send is carried out. Both sides matter because a decision can change a call's state and still
 * run nothing.
 */
#include "common/records.h"
#include "common/test_main.h"
#include "state/app_state_test_support.h"
#include "views/chat/message_row_handlers.h"

using namespace tegu;
using Role = Message::MessageRole;
using State = Message::ToolCallInfo::ConfirmationState;

namespace {
// Builds a call still waiting for a decision. The fresh id is what the tests later hand to the
// handlers to name this call, so two calls with the same tool and query stay distinct.
Message::ToolCallInfo call(const QString& toolName, const QString& query)
{
    Message::ToolCallInfo c;
    c.id = QUuid::createUuid();
    c.toolName = toolName;
    c.query = query;
    c.confirmationState = State::pending;
    return c;
}

Message asking(QList<Message::ToolCallInfo> calls)
{
    Message m = test::message(Role::assistant, "正在调用工具...");
    m.toolCalls = std::move(calls);
    return m;
}
} // namespace

class TestMessageRowHandlers : public QObject, tegu::test::AppStateHarness {
    Q_OBJECT

    // What reached the engine.
    struct Calls {
        // Skill and command runs share one list, told apart by prefix: a command with the query
        // "ls -la" is recorded as "cmd:ls -la".
        QStringList runs;
        // Text and images stay optional here, so a send without arguments can be told from one
        // with an empty text or an empty image list.
        QList<std::pair<std::optional<QString>, std::optional<QStringList>>> sends;
        QString input;
        QStringList background;
        // The callbacks are matched by position, and the first two have the same signature:
        // swapping them would still compile, and only the recorded prefix would show it. They
        // capture this, so a Calls must outlive the handlers that use it; each test declares it
        // first.
        MessageRowHandlers::Engine engine()
        {
            return {[this](const QUuid&, const QUuid&, const QString& name) { runs << "skill:" + name; },
                    [this](const QUuid&, const QUuid&, const QString& cmd) { runs << "cmd:" + cmd; },
                    [this](std::optional<QUuid> s, const Message&, const QString& id) {
                        background << (s ? "session" : "none") + QStringLiteral(":") + id;
                    },
                    [this](std::optional<QString> t, std::optional<QStringList> i) { sends.append({t, i}); },
                    [this](const QString& t) { input = t; }};
        }
    };

    // Reads the call from the live session, not from the test's own copy, which the handlers don't
    // update. It needs a current session and a message that has tool calls, as neither is checked.
    const Message::ToolCallInfo& callIn(AppState& s, qsizetype message, qsizetype index)
    {
        return s.currentSession()->messages.at(message).toolCalls->at(index);
    }

private slots:
    void decisionsOnTheLastMessage_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<bool>("approved");
        QTest::addColumn<QStringList>("runs");
        QTest::newRow("command approved") << "命令执行" << true << QStringList{"cmd:ls -la"};
        QTest::newRow("skill approved") << "load_skill" << true << QStringList{"skill:ls -la"};
        QTest::newRow("rejected runs nothing") << "命令执行" << false << QStringList{};
        // Approval is recorded for this tool too, with the call marked as loading, but neither run
        // callback is used.
        QTest::newRow("other tool runs nothing") << "网页截图" << true << QStringList{};
    }
    void decisionsOnTheLastMessage()
    {
        QFETCH(QString, tool);
        QFETCH(bool, approved);
        QFETCH(QStringList, runs);
        const auto c = call(tool, "ls -la");
        const Message m = asking({c});
        auto session = test::session("s", {test::message(Role::user, "q"), m});
        AppState& s = stateWithSessions({session}, true);
        Calls calls;
        MessageRowHandlers h(s, calls.engine());
        const qint64 saves = s.saveCount();
        h.handleToolConfirmation(session.id, m, c.id, approved);
        QCOMPARE(callIn(s, 1, 0).confirmationState, approved ? State::approved : State::rejected);
        // Only an approved call starts loading; a rejected one is finished at once.
        QCOMPARE(callIn(s, 1, 0).isLoading, approved);
        QCOMPARE(calls.runs, runs);
        QCOMPARE(s.saveCount(), saves); // left to the next save
    }

    // The same tool runs when its message is the last one. Here a later answer follows, so the
    // call is marked approved and loading but no command reaches the engine.
    void approvingAnOlderMessageRunsNothing()
    {
        const auto c = call("命令执行", "rm x");
        const Message old = asking({c});
        auto session = test::session("s", {old, test::message(Role::assistant, "later")});
        AppState& s = stateWithSessions({session}, true);
        Calls calls;
        MessageRowHandlers h(s, calls.engine());
        h.handleToolConfirmation(session.id, old, c.id, true);
        QCOMPARE(callIn(s, 0, 0).confirmationState, State::approved);
        QVERIFY(callIn(s, 0, 0).isLoading);
        QVERIFY(calls.runs.isEmpty());
    }

    void failedLookupsChangeNothing()
    {
        const auto c = call("命令执行", "ls");
        const Message m = asking({c});
        auto session = test::session("s", {m});
        AppState& s = stateWithSessions({session}, true);
        Calls calls;
        MessageRowHandlers h(s, calls.engine());
        // A copy by value, so it keeps the state from before the calls below.
        const ChatSession before = *s.currentSession();
        // Each call breaks one step of the lookup: no session id, an unknown session, a message
        // the session lacks, then an unknown call id. The last step is tried through
        // alwaysApproveTool as well.
        h.handleToolConfirmation(std::nullopt, m, c.id, true);
        h.handleToolConfirmation(QUuid::createUuid(), m, c.id, true);
        h.handleToolConfirmation(session.id, test::message(Role::assistant, "other"), c.id, true);
        h.handleToolConfirmation(session.id, m, QUuid::createUuid(), true);
        h.alwaysApproveTool(session.id, m, QUuid::createUuid());
        QCOMPARE(*s.currentSession(), before);
        QVERIFY(calls.runs.isEmpty());
    }

    void alwaysApproveAuthorisesTheSession_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("authorised");
        QTest::addColumn<QStringList>("runs");
        QTest::newRow("command") << "命令执行" << QStringList{"cmd-execute"} << QStringList{"cmd:q"};
        QTest::newRow("skill") << "load_skill" << QStringList{"skills"} << QStringList{"skill:q"};
        QTest::newRow("other: nothing") << "网络搜索" << QStringList{} << QStringList{};
    }
    void alwaysApproveAuthorisesTheSession()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, authorised);
        QFETCH(QStringList, runs);
        const auto c = call(tool, "q");
        const Message m = asking({c});
        auto session = test::session("s", {m});
        auto other = test::session("other");
        AppState& s = stateWithSessions({session, other}, true);
        Calls calls;
        MessageRowHandlers h(s, calls.engine());
        h.alwaysApproveTool(session.id, m, c.id);
        QCOMPARE(s.findSession(session.id)->authorizedToolTypes, authorised);
        // The authorisation belongs to the one session; others in the same state don't gain it.
        QVERIFY(s.findSession(other.id)->authorizedToolTypes.isEmpty());
        QCOMPARE(calls.runs, runs);
        // A tool with no type to authorise isn't approved for this one time either: its call stays
        // pending.
        if (!authorised.isEmpty())
            QCOMPARE(callIn(s, 0, 0).confirmationState, State::approved);
        else
            QCOMPARE(callIn(s, 0, 0).confirmationState, State::pending);
    }

    void screenshotDecisions()
    {
        auto c = call("网页截图", "https://x");
        c.screenshotPath = "/tmp/x.png";
        const Message m = asking({c});
        auto session = test::session("s", {m});
        AppState& s = stateWithSessions({session}, true);
        Calls calls;
        MessageRowHandlers h(s, calls.engine());
        // without a waiting continuation only the state changes
        h.handleScreenshotConfirmation(session.id, m, c.id, false);
        QCOMPARE(callIn(s, 0, 0).confirmationState, State::rejected);
        QList<bool> answers;
        // The continuation is kept under the call's id. The first decision passes it true and
        // drops it, so the second, false, finds nothing to call and the list stays at one entry.
        // That the call was already rejected above doesn't stop the answer.
        h.registerScreenshotConfirmation(c.id, [&](bool ok) { answers << ok; });
        h.handleScreenshotConfirmation(session.id, m, c.id, true);
        h.handleScreenshotConfirmation(session.id, m, c.id, false);
        QCOMPARE(answers, QList<bool>{true}); // used once
        QCOMPARE(h.pendingScreenshotConfirmations(), 0);
    }

    void regenerate()
    {
        AIModel model = test::model("m");
        Message q1 = test::message(Role::user, "first");
        q1.images = QStringList{"data:image/png;base64,AAAA"};
        const Message a1 = test::message(Role::assistant, "answer");
        const Message tool = test::message(Role::tool, "t");
        const Message a2 = test::message(Role::assistant, "more");
        auto session = test::session("s", {q1, a1, tool, a2});
        // The session must point at a model that is also in the state's list, set below; otherwise
        // the resend ends in a hint instead, as regenerateEdges shows.
        session.selectedModelId = model.id;
        AppState& s = stateWithSessions({session}, true);
        s.setModels({model});
        Calls calls;
        MessageRowHandlers h(s, calls.engine());
        // an assistant answer resends the user message before it, which goes with all after it
        const qint64 saves = s.saveCount();
        // From index 3 the search goes back past the tool message and the first answer to the
        // question at index 0. Removing from there on empties the session.
        h.regenerateFromMessage(a2);
        QVERIFY(s.currentSession()->messages.isEmpty());
        QVERIFY(s.saveCount() > saves);
        QCOMPARE(calls.sends.size(), 1);
        QCOMPARE(calls.sends.first().first, std::optional<QString>("first"));
        // The question's images are sent again along with its text.
        QCOMPARE(calls.sends.first().second, q1.images);
    }

    void regenerateEdges()
    {
        const Message lone = test::message(Role::assistant, "no question");
        const Message q = test::message(Role::user, "q");
        auto session = test::session("s", {lone, q});
        session.selectedModelId = QUuid::createUuid(); // a model that no longer exists
        AppState& s = stateWithSessions({session}, true);
        Calls calls;
        MessageRowHandlers h(s, calls.engine());
        // No user message comes before this answer, so there is nothing to resend and both
        // messages stay.
        h.regenerateFromMessage(lone);
        QCOMPARE(s.currentSession()->messages.size(), 2);
        // no usable model: removed, saved, and the hint at once
        h.regenerateFromMessage(q);
        // The count alone proves little: the question is removed (2 to 1) and the hint added (back
        // to 2). The content and role checks below tell the two cases apart.
        QCOMPARE(s.currentSession()->messages.size(), 2);
        QCOMPARE(s.currentSession()->messages.last().content, QStringLiteral("请先在左下角选择 AI 模型后再开始对话。"));
        QCOMPARE(s.currentSession()->messages.last().role, Role::assistant);
        QVERIFY(calls.sends.isEmpty());
    }

    void editAndResend()
    {
        Message q = test::message(Role::user, "old");
        q.images = QStringList{"data:image/png;base64,AAAA"};
        auto session = test::session("s", {test::message(Role::user, "keep"), q, test::message(Role::assistant, "a")});
        AppState& s = stateWithSessions({session}, true);
        Calls calls;
        MessageRowHandlers h(s, calls.engine());
        h.editAndResend(q, "new text");
        // The edited question at index 1 goes together with the answer after it; only the message
        // before it remains.
        QCOMPARE(s.currentSession()->messages.size(), 1);
        // The new text travels through the input callback, and the send that follows carries no
        // arguments of its own.
        QCOMPARE(calls.input, QStringLiteral("new text"));
        QCOMPARE(calls.sends.size(), 1);
        // the input goes as it stands: the edited message's images stay behind
        QVERIFY(!calls.sends.first().first && !calls.sends.first().second);
        // A message the session doesn't hold causes no second send.
        h.editAndResend(test::message(Role::user, "gone"), "x");
        QCOMPARE(calls.sends.size(), 1);
    }

    void backgroundExecutionWithoutASession()
    {
        AppState& s = startState();
        s.setCurrentSessionId(std::nullopt);
        Calls calls;
        MessageRowHandlers h(s, calls.engine());
        h.handleBackgroundExecution("CALL", "call_1", test::message(Role::assistant, ""));
        // A missing session doesn't stop the request: the callback is still reached, with an empty
        // session id.
        QCOMPARE(calls.background, QStringList{"none:call_1"});
    }
};

TEGU_TEST_MAIN(TestMessageRowHandlers)
#include "test_message_row_handlers.moc"
