// The engine's dispatcher of the built-in tools: the definitions and prompt sections that go
// with a request, and a call that reaches the real executor under the model's call id.

#include "common/records.h"
#include "common/test_main.h"
#include "conversation/conversation_services.h"
#include "state/app_state_test_support.h"

#include <QSignalSpy>
#include <QTest>

using namespace tegu;
using namespace tegu::test;

// Checks the dispatcher from both ends on a state built afresh in each test. One test turns sets
// of tool ids into definitions and compares the function names found in them. The other sends a
// single call through and waits for its callback, which delivers the result entries and the call
// records together.
class TestBuiltInToolDispatcher : public QObject, private AppStateHarness {
    Q_OBJECT

private slots:
    void definitionsFollowTheSelection_data()
    {
        QTest::addColumn<QStringList>("toolIds");
        QTest::addColumn<QStringList>("functions");
        QTest::newRow("none") << QStringList{} << QStringList{};
        QTest::newRow("unknown only") << QStringList{"no-such-tool"} << QStringList{};
        QTest::newRow("search") << QStringList{"web-search"} << QStringList{"web_search"};
        QTest::newRow("command and tasks")
            << QStringList{"cmd-execute", "todo_write"} << QStringList{"cmd_execute", "todo_write"};
    }
    void definitionsFollowTheSelection()
    {
        QFETCH(QStringList, toolIds);
        QFETCH(QStringList, functions);
        AppState& state = stateWithSessions({session(QStringLiteral("s"))}, true);
        const auto tools = builtInToolDispatcher(state);
        const ToolDefinitions definitions = tools->buildToolDefinitions(QSet<QString>(toolIds.begin(), toolIds.end()));
        QStringList names;
        for (const QJsonObject& d : definitions.value_or(QList<QJsonObject>{}))
            names.append(d.value("function").toObject().value("name").toString());
        // The ids went in as a QSet, which has no fixed order, so both lists are sorted before
        // they are compared.
        names.sort();
        functions.sort();
        QCOMPARE(names, functions);
        // With nothing to offer, the result must be nullopt and not an empty list; value_or above
        // would hide that difference. "unknown only" expects no functions, so has_value() must be
        // false.
        QCOMPARE(definitions.has_value(), !functions.isEmpty());
    }

    void callReachesTheRealExecutor()
    {
        const ChatSession s = session(QStringLiteral("s"));
        AppState& state = stateWithSessions({s}, true);
        const auto tools = builtInToolDispatcher(state);
        QList<ToolResultEntry> entries;
        QList<Message::ToolCallInfo> records;
        int completions = 0;
        // The empty argument object lacks "query", so the call ends in an argument error whose
        // text is checked below.
        tools->executeToolCall(APIResponse::ToolCall{QStringLiteral("call_7"), QStringLiteral("web_search"),
                                                     QStringLiteral("{}")},
                               s.id, {QStringLiteral("web-search")}, false, {},
                               [&](QList<ToolResultEntry> e, QList<Message::ToolCallInfo> r) {
                                   ++completions;
                                   entries = e;
                                   records = r;
                               });
        QVERIFY(QTest::qWaitFor([&] { return completions > 0; }, 10000));
        // Keeps the event loop running a little longer, so that a second completion would be
        // counted before the check for exactly one.
        QTest::qWait(50);
        QCOMPARE(completions, 1);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().value("tool_call_id").toString(), QStringLiteral("call_7"));
        QCOMPARE(entries.first().value("content").toString(), QStringLiteral("参数无法解析: 缺少文本参数 \"query\""));
        QCOMPARE(records.size(), 1);
        QVERIFY(!records.first().isLoading);
    }
};

TEGU_TEST_MAIN(TestBuiltInToolDispatcher)
#include "test_builtin_tool_dispatcher.moc"
