// The chat page's figures over records the chat engine writes: a question whose first answer
// says something and asks for two tools, and whose second answer is final.
#include "common/test_main.h"
#include "common/wait.h"
#include "conversation/engine_fixture.h"
#include "views/statistics/statistics_page_model.h"

using namespace tegu;
using namespace tegu::test;

class TestStatisticsFromEngine : public QObject, EngineFixture {
    Q_OBJECT
private slots:
    void questionWithTwoToolCalls()
    {
        AppState& state = start();
        StatisticsPageModel page(state, StatisticsPageModel::Kind::Chat);
        const ChatStatisticsSummary before = page.chatSummary();

        send(QStringLiteral("查一查"));
        fakes.model->answer(0, toolReply({{QStringLiteral("c1"), QStringLiteral("web_search"), QStringLiteral("{}")},
                                          {QStringLiteral("c2"), QStringLiteral("fetch_web_content"), QStringLiteral("{}")}},
                                         QStringLiteral("我先查一下")));
        fakes.tools->finish(0, QStringLiteral("一"));
        fakes.tools->finish(1, QStringLiteral("二"));
        QVERIFY(waitUntil([&] { return fakes.model->requests.size() == 2; }));
        fakes.model->answer(1, textReply(QStringLiteral("完成")));

        // The answer that asked, one record per tool call, the final answer.
        const ChatStatisticsSummary after = page.chatSummary();
        QCOMPARE(after.roundCount - before.roundCount, 4);
        QCOMPARE(after.toolCallCount - before.toolCallCount, 2);
        // Both answers' tokens (11 in, 7 out each).
        QCOMPARE(after.inputTokens - before.inputTokens, 22);
        QCOMPARE(after.outputTokens - before.outputTokens, 14);
        QCOMPARE(after.modelStatistics,
                 (QList<ModelStatistics>{{QStringLiteral("gpt-test"), 36, 22, 14}}));
    }
};

TEGU_TEST_MAIN(TestStatisticsFromEngine)
#include "test_statistics_from_engine.moc"
