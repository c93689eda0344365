// The tool-call round rules shared by the chat engine and the action executor: the offered
// tools and their cut, the tools list, and pairing, checked against the strict server's rules.

#include "common/strict_chat_server.h"
#include "common/test_main.h"
#include "model_client/chat_request.h"
#include "tools/dispatch/tool_round.h"

#include <QSignalSpy>
#include <QTest>

using namespace tegu;
using namespace tegu::test;

namespace {

// Builds small chat histories and tool sets by hand and runs the round rules on them as plain
// function calls, with no network and no application state. The message helpers feed a request
// body made by the real OpenAI conversion, so the strict server judges what would be sent and not
// the internal list. The pairing cases are judged twice, before and after pairing. The slots share
// no fields, so they can run in any order or alone.
Message user() { return Message(QUuid::createUuid(), Message::MessageRole::user, "u"); }

// Only the ids differ between calls; name and arguments are fixed because the pairing cases turn
// on ids alone. The ids keep the given order.
Message asking(const QStringList& ids)
{
    Message m(QUuid::createUuid(), Message::MessageRole::assistant, "");
    QList<Message::OriginToolCall> calls;
    for (const QString& id : ids)
        calls.append({id, "web_search", "{}"});
    m.originToolCalls = calls;
    return m;
}

// Passing std::nullopt builds a tool message that names no call at all, which is a different case
// from naming an unknown one.
Message tool(const std::optional<QString>& id)
{
    Message m(QUuid::createUuid(), Message::MessageRole::tool, "r");
    m.tool_call_id = id;
    return m;
}

// The tool entries carry nothing but their type, so they serve for counting only. With the default
// of 0 the body still has a "tools" key, holding an empty array.
QJsonObject body(const QList<Message>& messages, int toolCount = 0)
{
    QJsonArray tools;
    for (int i = 0; i < toolCount; ++i)
        tools.append(QJsonObject{{"type", "function"}});
    return QJsonObject{{"messages", chat_request::convertMessagesToOpenAI(messages, std::nullopt)}, {"tools", tools}};
}

MCPService service(QList<MCPTool> tools)
{
    MCPService s;
    s.tools = std::move(tools);
    return s;
}

// A schema of std::nullopt leaves the tool without an input schema, the case for which the tools
// list has to supply one.
MCPTool mcpTool(const QString& id, const QString& name, std::optional<QJsonObject> schema)
{
    MCPTool t;
    t.id = id;
    t.name = name;
    t.description = name + " tool";
    t.inputSchema = schema;
    return t;
}

} // namespace

class TestToolRound : public QObject {
    Q_OBJECT

private slots:
    void offeredToolsAreCutTheSameWayWhateverTheOrder()
    {
        QStringList ids;
        // The zero padding makes text order equal number order: "tool-02" sorts before "tool-10",
        // where "tool-2" would not.
        for (int i = 0; i < 25; ++i)
            ids.append(QStringLiteral("tool-%1").arg(i, 2, 10, QLatin1Char('0')));
        QStringList reversed = ids;
        std::reverse(reversed.begin(), reversed.end());
        const QStringList offered = ToolRound::offeredToolIds(reversed);
        QCOMPARE(offered.size(), ToolRound::kMaxOfferedTools);
        // The input was reversed, so cutting before sorting would keep tool-24 down to tool-05.
        // Expecting tool-00 to tool-19 pins both the sorting and the limit of 20.
        QCOMPARE(offered, ids.mid(0, 20));
        QCOMPARE(ToolRound::offeredToolIds(ids), offered);
    }

    void toolListPutsBuiltInToolsFirstAndGivesSchemalessMCPToolsAnEmptyObject()
    {
        const QList<MCPService> services{
            service({mcpTool("m1", "lookup", QJsonObject{{"type", "object"}, {"required", QJsonArray{"q"}}}),
                     mcpTool("m2", "bare", std::nullopt)})};
        QSet<QString> askedBuiltIn;
        // The ids list m2 before m1, the reverse of the service's order, and "ghost" belongs to no
        // service.
        const ToolDefinitions list = ToolRound::buildToolList(
            QStringList{"m2", "m1", "skills", "ghost"}, services, [&](const QSet<QString>& ids) -> ToolDefinitions {
                askedBuiltIn = ids;
                return QList<QJsonObject>{QJsonObject{{"type", "function"},
                                                      {"function", QJsonObject{{"name", "load_skill"}}}}};
            });
        QVERIFY(list);
        // Ids that no MCP service owns go to the built-in lookup, unknown ones included; m1 and m2
        // must not reach it.
        QCOMPARE(askedBuiltIn, (QSet<QString>{"skills", "ghost"}));
        QCOMPARE(list->size(), 3);
        QCOMPARE(list->at(0)["function"].toObject()["name"].toString(), "load_skill");
        // "bare" comes before "lookup" although the service holds them the other way round, so the
        // service's order does not decide.
        QCOMPARE(list->at(1)["function"].toObject()["name"].toString(), "bare");
        QCOMPARE(list->at(1)["function"].toObject()["parameters"].toObject(),
                 (QJsonObject{{"type", "object"}, {"properties", QJsonObject()}}));
        QCOMPARE(list->at(2)["function"].toObject()["parameters"].toObject()["required"].toArray().size(), 1);
        // No ids and an empty callback: the result must hold no value, and it must come without a
        // built-in lookup.
        QVERIFY(!ToolRound::buildToolList({}, services, {}));
        // An id that neither source knows also gives no value, rather than a list with nothing in
        // it.
        QVERIFY(!ToolRound::buildToolList({"nothing"}, {}, [](const QSet<QString>&) { return ToolDefinitions(); }));
    }

    void depthArithmetic_data()
    {
        QTest::addColumn<qint64>("maxDepth");
        QTest::addColumn<QList<qint64>>("remindedAfter"); // batches whose next request has the reminder
        QTest::addColumn<qint64>("stopsAt");
        QTest::newRow("10") << qint64(10) << QList<qint64>{7, 8, 9} << qint64(10);
        QTest::newRow("3") << qint64(3) << QList<qint64>{} << qint64(3);
        QTest::newRow("1") << qint64(1) << QList<qint64>{} << qint64(1);
        // A maximum of 0 behaves like 1: depth counts from 1, so the first batch is already at the
        // limit.
        QTest::newRow("0") << qint64(0) << QList<qint64>{} << qint64(1);
    }
    void depthArithmetic()
    {
        QFETCH(qint64, maxDepth);
        QFETCH(QList<qint64>, remindedAfter);
        QFETCH(qint64, stopsAt);
        QList<qint64> reminded;
        qint64 depth = 1;
        // The loop has no bound of its own and ends only once depthReached says so. The stop is
        // tested before the reminder, so the last depth is never recorded: with a maximum of 10,
        // depths 7, 8 and 9 are collected and 10 breaks out.
        for (;; ++depth) {
            if (ToolRound::depthReached(depth, maxDepth))
                break;
            if (ToolRound::actionReminderDue(depth, maxDepth))
                reminded.append(depth);
        }
        QCOMPARE(reminded, remindedAfter);
        QCOMPARE(depth, stopsAt);
    }

    // Pairing turns every ordering the strict server refuses into one it accepts, and leaves
    // accepted ones as they are.
    void pairingSatisfiesStrictServers_data()
    {
        QTest::addColumn<QList<Message>>("messages");
        QTest::addColumn<bool>("acceptedAsIs");
        QTest::newRow("complete") << QList<Message>{user(), asking({"a"}), tool("a"), user()} << true;
        QTest::newRow("orphan tool message") << QList<Message>{user(), tool("x"), user()} << false;
        // The call "a" is properly answered here, so the refusal comes from the extra message
        // without an id.
        QTest::newRow("tool message without id") << QList<Message>{user(), asking({"a"}), tool("a"), tool(std::nullopt)}
                                                 << false;
        // One answer out of two is not enough: "b" is answered, "a" stays open when the user
        // speaks.
        QTest::newRow("unanswered call") << QList<Message>{user(), asking({"a", "b"}), tool("b"), user()} << false;
        QTest::newRow("unanswered at the end") << QList<Message>{user(), asking({"a"})} << false;
        // The answer exists but a user message stands between it and its call, so a matching id
        // alone does not satisfy the server.
        QTest::newRow("answer after the user") << QList<Message>{user(), asking({"a"}), user(), tool("a")} << false;
        // Answers may come in any order as long as they directly follow the message that asked.
        QTest::newRow("answers in another order") << QList<Message>{user(), asking({"a", "b"}), tool("b"), tool("a")}
                                                  << true;
    }
    void pairingSatisfiesStrictServers()
    {
        QFETCH(QList<Message>, messages);
        QFETCH(bool, acceptedAsIs);
        // Judging the raw order first proves that a row marked false really is refused; otherwise
        // the check after pairing could pass without pairing having done anything.
        QCOMPARE(StrictChatServer::orderingProblem(body(messages)).isEmpty(), acceptedAsIs);
        const QString problem = StrictChatServer::orderingProblem(body(ToolRound::pairToolMessages(messages)));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void strictServerRefusesMoreThanTwentyTools()
    {
        // A single user message has no ordering to get wrong, so the step from 20 to 21 tools is
        // the only thing that can change the verdict. The 20 matches the cut expected of
        // offeredToolIds.
        QVERIFY(StrictChatServer::orderingProblem(body({user()}, 20)).isEmpty());
        QVERIFY(!StrictChatServer::orderingProblem(body({user()}, 21)).isEmpty());
    }
};

TEGU_TEST_MAIN(TestToolRound)
#include "test_tool_round.moc"
