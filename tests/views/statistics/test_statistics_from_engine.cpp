// The chat page's figures over records the chat engine writes, with the real model client
// against a loopback endpoint: a question whose first answer asks for two tools (saying
// something first, or nothing at all) and whose second answer is final.
#include "common/loopback_server.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "conversation/engine_fixture.h"
#include "model_client/ai_service.h"
#include "views/statistics/statistics_page_model.h"

using namespace tegu;
using namespace tegu::test;

class TestStatisticsFromEngine : public QObject, EngineFixture {
    Q_OBJECT
private slots:
    void questionWithTwoToolCalls_data()
    {
        QTest::addColumn<QString>("before"); // what the first answer says before its calls
        QTest::newRow("answer that speaks first") << QStringLiteral("我先查一下");
        QTest::newRow("answer that only asks") << QString();
    }
    void questionWithTwoToolCalls()
    {
        QFETCH(QString, before);
        AppState& state = start();
        LoopbackServer server;
        QVERIFY(server.listen());
        AIService ai;
        useModelClient(ai, server.url());
        QList<QJsonObject> asking;
        if (!before.isEmpty())
            asking.append(ScriptedReply::chunk(QJsonObject{{QStringLiteral("content"), before}}));
        asking << ScriptedReply::toolCallChunk(0, QStringLiteral("c1"), QStringLiteral("web_search"), QStringLiteral("{}"))
               << ScriptedReply::toolCallChunk(1, QStringLiteral("c2"), QStringLiteral("fetch_web_content"), QStringLiteral("{}"))
               << ScriptedReply::usageChunk(11, 7);
        server.answerWith([&](const RecordedRequest&) {
            if (server.requestCount() == 1)
                return ScriptedReply::sse(asking);
            return ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk(QJsonObject{{QStringLiteral("content"), QStringLiteral("完成")}}),
                                                         ScriptedReply::usageChunk(13, 5)});
        });
        StatisticsPageModel page(state, StatisticsPageModel::Kind::Chat);
        const ChatStatisticsSummary start = page.chatSummary();

        send(QStringLiteral("查一查"));
        QVERIFY(waitUntil([&] { return fakes.tools->calls.size() == 2; }));
        fakes.tools->finish(0, QStringLiteral("一"));
        fakes.tools->finish(1, QStringLiteral("二"));
        QVERIFY(waitUntil([&] { return !lastMessage().isLoading && lastMessage().content == QStringLiteral("完成"); }));
        QCOMPARE(server.requestCount(), 2);

        // The answer that asked, one record per tool call, the final answer.
        const ChatStatisticsSummary after = page.chatSummary();
        QCOMPARE(after.roundCount - start.roundCount, 4);
        QCOMPARE(after.toolCallCount - start.toolCallCount, 2);
        // Both answers' tokens.
        QCOMPARE(after.inputTokens - start.inputTokens, 24);
        QCOMPARE(after.outputTokens - start.outputTokens, 12);
        QCOMPARE(after.modelStatistics, (QList<ModelStatistics>{{QStringLiteral("gpt-test"), 36, 24, 12}}));
    }
};

TEGU_TEST_MAIN(TestStatisticsFromEngine)
#include "test_statistics_from_engine.moc"
