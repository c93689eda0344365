// The statistics pages' figures over a list of records: counting by type, token and tool sums,
// the per-model rows, the range found by binary search or by a scan when the records are out
// of time order, the cache, and clearing a range.
#include "common/test_main.h"

#include "views/statistics/statistics_sums.h"

#include <QRandomGenerator>

using namespace tegu;
using Type = StatisticsRecord::RecordType;

namespace {

// A fixed noon in UTC, so no figure depends on the day or zone the test runs in.
const QDateTime kBase = QDateTime(QDate(2025, 3, 10), QTime(12, 0), Qt::UTC);

// Negative minutes lie before the base: at(-5) is 11:55 the same day.
QDateTime at(qint64 minutes) { return kBase.addSecs(minutes * 60); }

// What is left out stays unset instead of becoming 0 or an empty name, which is how
// missingModelNameIsUnknownModel gets a record without a model.
StatisticsRecord record(Type type, qint64 minute, std::optional<QString> model = std::nullopt,
                        std::optional<qint64> in = std::nullopt, std::optional<qint64> out = std::nullopt)
{
    StatisticsRecord r;
    r.id = QUuid::createUuid();
    r.timestamp = at(minute);
    r.type = type;
    r.modelName = std::move(model);
    r.inputTokens = in;
    r.outputTokens = out;
    return r;
}

// A tool call is stored as a messageExchange record, not as Type::toolCall, so it adds a round as
// well as a call. It carries no token counts.
StatisticsRecord toolCall(qint64 minute, const QString& model, const QString& tool)
{
    StatisticsRecord r = record(Type::messageExchange, minute, model);
    r.toolCallCount = 1;
    r.toolCallsByName = QMap<QString, qint64>{{tool, 1}};
    return r;
}

// An action run as the executor now stores it: one record with the whole run.
StatisticsRecord actionRun(qint64 minute, const QString& model, qint64 in, qint64 out, QMap<QString, qint64> tools,
                           std::optional<qint64> memories = std::nullopt)
{
    StatisticsRecord r = record(Type::actionExecuted, minute, model, in, out);
    r.memoryCount = memories;
    // The total is summed from the map, so the two fields cannot disagree: {web_search 2, x 1}
    // gives 3.
    qint64 calls = 0;
    for (qint64 n : tools)
        calls += n;
    // A run without tools leaves both fields unset, not 0 and an empty map.
    if (calls > 0) {
        r.toolCallCount = calls;
        r.toolCallsByName = tools;
    }
    return r;
}

// A new calculator for each call, so nothing cached from an earlier call is seen.
// questionWithTwoToolCalls relies on this: it appends records between two calls and never
// invalidates.
ChatStatisticsSummary chatOver(const QList<StatisticsRecord>& records, const StatisticsRange& range)
{
    StatisticsCalculator calculator(&records);
    return calculator.chatStatistics(range);
}

ActionStatisticsSummary actionsOver(const QList<StatisticsRecord>& records, const StatisticsRange& range)
{
    StatisticsCalculator calculator(&records);
    return calculator.actionStatistics(range);
}

// About 69 days either side of the base, wide enough for the few minutes the tests using it cover.
const StatisticsRange kAll{at(-100000), at(100000)};

} // namespace

class TestStatisticsSums : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A question whose first answer asks for two tools and whose second answer is final.
    void questionWithTwoToolCalls()
    {
        // The list starts with the chat alone, so the differences below belong to the question and
        // not to creating the chat.
        QList<StatisticsRecord> records{record(Type::chatCreated, 0)};
        const ChatStatisticsSummary before = chatOver(records, kAll);
        StatisticsRecord asking = record(Type::messageExchange, 1, QStringLiteral("A"), 100, 20);
        asking.memoryCount = 2;
        records << asking << toolCall(2, QStringLiteral("A"), QStringLiteral("web_search"))
                << toolCall(2, QStringLiteral("A"), QStringLiteral("execute_command"))
                << record(Type::messageExchange, 3, QStringLiteral("A"), 150, 40);
        const ChatStatisticsSummary after = chatOver(records, kAll);
        // Four messageExchange records: the asking answer, two tool calls and the final answer.
        QCOMPARE(after.roundCount - before.roundCount, 4);
        QCOMPARE(after.toolCallCount - before.toolCallCount, 2);
        QCOMPARE(after.chatCount, 1);
        // 100 + 150 in and 20 + 40 out; the tool call records have no tokens and add nothing.
        QCOMPARE(after.inputTokens, 250);
        QCOMPARE(after.outputTokens, 60);
        QCOMPARE(after.totalTokens, 310);
        QCOMPARE(after.memoryCount, 2);
        // A row reads name, total, input, output. All four records name the same model and fold
        // into one row.
        QCOMPARE(after.modelStatistics, (QList<ModelStatistics>{{QStringLiteral("A"), 310, 250, 60}}));
    }

    void missingModelNameIsUnknownModel()
    {
        // The two records differ in type, so each page must build its row from its own one: the
        // chat page from the exchange, the action page from the run.
        const QList<StatisticsRecord> records{record(Type::messageExchange, 0, std::nullopt, 5, 5),
                                              record(Type::actionExecuted, 0, std::nullopt)};
        QCOMPARE(chatOver(records, kAll).modelStatistics,
                 (QList<ModelStatistics>{{QStringLiteral("未知模型"), 10, 5, 5}}));
        // Without token counts the model still gets its row, at zero.
        QCOMPARE(actionsOver(records, kAll).modelStatistics, (QList<ModelStatistics>{{QStringLiteral("未知模型"), 0, 0, 0}}));
    }

    void modelRowsByTotalDescending()
    {
        // First seen order is small, big, middle, which is not the expected order, so rows left in
        // order of appearance would fail.
        const QList<StatisticsRecord> records{
            record(Type::messageExchange, 0, QStringLiteral("small"), 1, 1),
            record(Type::messageExchange, 1, QStringLiteral("big"), 500, 0),
            record(Type::messageExchange, 2, QStringLiteral("middle"), 20, 30),
            record(Type::messageExchange, 3, QStringLiteral("small"), 2, 2),
            record(Type::messageExchange, 4, QStringLiteral("big"), 0, 1),
            // Action records count in the chat page's sums but not in its model rows.
            record(Type::actionExecuted, 5, QStringLiteral("action-model"), 10000, 10000),
        };
        const ChatStatisticsSummary s = chatOver(records, kAll);
        // The rows of one model are added up before sorting: small is 1 + 2 in and 1 + 2 out, 6 in
        // total, and big is 500 + 1.
        QCOMPARE(s.modelStatistics, (QList<ModelStatistics>{{QStringLiteral("big"), 501, 500, 1},
                                                            {QStringLiteral("middle"), 50, 20, 30},
                                                            {QStringLiteral("small"), 6, 3, 3}}));
        // 1 + 500 + 20 + 2 + 0 from the exchanges and 10000 from the action record, which has no
        // row above.
        QCOMPARE(s.inputTokens, 10523);
        QCOMPARE(s.roundCount, 5);
    }

    void actionPageCountsRunsOnly()
    {
        QList<StatisticsRecord> records{
            record(Type::chatCreated, 0),
            record(Type::messageExchange, 1, QStringLiteral("A"), 100, 100),
            actionRun(2, QStringLiteral("A"), 30, 10, {}),
            actionRun(3, QStringLiteral("B"), 50, 5, {{QStringLiteral("web_search"), 2}, {QStringLiteral("x"), 1}}, 4),
        };
        // A run stored by the older executor: one record per tool, each with the whole run's tokens.
        StatisticsRecord perToolA = actionRun(4, QStringLiteral("B"), 7, 3, {{QStringLiteral("web_search"), 1}});
        StatisticsRecord perToolB = actionRun(4, QStringLiteral("B"), 7, 3, {{QStringLiteral("memory"), 2}});
        records << perToolA << perToolB;
        const ActionStatisticsSummary s = actionsOver(records, kAll);
        // Records are counted, not runs as the user saw them: two new records and the two of the
        // older run make 4. Rounds on this page follow the same count.
        QCOMPARE(s.actionCount, 4);
        QCOMPARE(s.roundCount, 4);
        QCOMPARE(s.inputTokens, 30 + 50 + 7 + 7);
        QCOMPARE(s.outputTokens, 10 + 5 + 3 + 3);
        QCOMPARE(s.totalTokens, s.inputTokens + s.outputTokens);
        // 3 from the run at minute 3, then 1 and 2 from the two records of the older run; the run
        // at minute 2 has no count and adds nothing.
        QCOMPARE(s.toolCallCount, 3 + 1 + 2);
        QCOMPARE(s.memoryCount, 4);
        // B is 50 + 7 + 7 in and 5 + 3 + 3 out. A has only its run's 30 and 10, because the
        // exchange of 100 and 100 is no action.
        QCOMPARE(s.modelStatistics, (QList<ModelStatistics>{{QStringLiteral("B"), 75, 64, 11},
                                                            {QStringLiteral("A"), 40, 30, 10}}));
        // The chat page sums the same action records' tokens but counts no chat or round for them.
        const ChatStatisticsSummary chat = chatOver(records, kAll);
        QCOMPARE(chat.chatCount, 1);
        QCOMPARE(chat.roundCount, 1);
        // The exchange's 100 and the 94 of the action records, 30 + 50 + 7 + 7.
        QCOMPARE(chat.inputTokens, 100 + 94);
    }

    void rangeBoundaries_data()
    {
        QTest::addColumn<bool>("ordered");
        QTest::newRow("in time order") << true;
        QTest::newRow("clock set back") << false;
    }
    // start is in the range, end is not.
    void rangeBoundaries()
    {
        QFETCH(bool, ordered);
        // One record just before the range, one on its start, two inside and one on its end. For
        // 10 to 20 the stamps 10, 15 and 19 count, so 3.
        QList<StatisticsRecord> records{record(Type::chatCreated, 9), record(Type::chatCreated, 10),
                                        record(Type::chatCreated, 15), record(Type::chatCreated, 19),
                                        record(Type::chatCreated, 20)};
        // The order becomes 20, 10, 15, 19, 9. A binary search needs sorted stamps, so the
        // calculator must fall back to the scan and still find the same 3.
        if (!ordered)
            std::swap(records[0], records[4]);
        StatisticsCalculator calculator(&records);
        QCOMPARE(calculator.chatStatistics({at(10), at(20)}).chatCount, 3);
        // Asked after a query has run, so it tells which way the range was really found.
        QCOMPARE(calculator.usedScan(), !ordered);
        // The record at 20, left out as an end above, is taken as a start here, so neighbouring
        // ranges neither share nor lose a record.
        QCOMPARE(calculator.chatStatistics({at(20), at(21)}).chatCount, 1);
        // With start equal to end the range is empty, even with a record on that very stamp.
        QCOMPARE(calculator.chatStatistics({at(20), at(20)}).chatCount, 0);
    }

    // Binary search and scan agree with the plain definition over random histories and ranges.
    void searchAgreesWithDefinition_data()
    {
        QTest::addColumn<bool>("shuffled");
        QTest::newRow("ordered") << false;
        QTest::newRow("shuffled") << true;
    }
    // The expected sums come from a plain pass over the whole list, which needs no order, so the
    // same loop judges both the search and the scan.
    void searchAgreesWithDefinition()
    {
        QFETCH(bool, shuffled);
        // A fixed seed gives the same history and ranges on each run, so a failure can be
        // repeated.
        QRandomGenerator rng(42);
        QList<StatisticsRecord> records;
        qint64 minute = 0;
        for (int i = 0; i < 2000; ++i) {
            // Steps of 0, 1 or 2 minutes keep the list sorted but make runs of equal stamps, where
            // a search could stop in the middle instead of at the first one.
            minute += rng.bounded(3); // stamps repeat
            const Type type = Type(rng.bounded(3));
            StatisticsRecord r = record(type, minute, QStringLiteral("m%1").arg(rng.bounded(4)), rng.bounded(100),
                                        rng.bounded(100));
            // About half the records keep the count unset and the rest get 0 to 4, so unset and
            // zero both occur.
            if (rng.bounded(2))
                r.toolCallCount = rng.bounded(5);
            records.append(r);
        }
        if (shuffled)
            std::shuffle(records.begin(), records.end(), std::mt19937(7));
        // One calculator answers all 200 ranges, so sums cached for one range and returned for
        // another would show up here. The list no longer changes, so no invalidate() is needed.
        StatisticsCalculator calculator(&records);
        for (int k = 0; k < 200; ++k) {
            // The start runs from -10 to minute + 9, so some ranges begin before the first record
            // or after the last. The length is 0 to 399 minutes, and 0 gives an empty range.
            const qint64 a = qint64(rng.bounded(int(minute) + 20)) - 10;
            const StatisticsRange range{at(a), at(a + rng.bounded(400))};
            qint64 chats = 0, rounds = 0, input = 0, tools = 0, actions = 0, actionInput = 0;
            for (const StatisticsRecord& r : records) {
                // The definition itself: start counts, end does not.
                if (!(r.timestamp >= range.start && r.timestamp < range.end))
                    continue;
                chats += r.type == Type::chatCreated;
                rounds += r.type == Type::messageExchange;
                // Tokens and tool calls are added for records of every type, as the chat page
                // does; only actionInput is limited to action runs.
                input += r.inputTokens.value_or(0);
                tools += r.toolCallCount.value_or(0);
                if (r.type == Type::actionExecuted) {
                    ++actions;
                    actionInput += r.inputTokens.value_or(0);
                }
            }
            const ChatStatisticsSummary chat = calculator.chatStatistics(range);
            QCOMPARE(chat.chatCount, chats);
            QCOMPARE(chat.roundCount, rounds);
            QCOMPARE(chat.inputTokens, input);
            QCOMPARE(chat.toolCallCount, tools);
            const ActionStatisticsSummary action = calculator.actionStatistics(range);
            QCOMPARE(action.actionCount, actions);
            QCOMPARE(action.inputTokens, actionInput);
        }
    }

    void sumsAreCachedUntilRecordsChange()
    {
        QList<StatisticsRecord> records{record(Type::messageExchange, 0, QStringLiteral("A"), 1, 1)};
        StatisticsCalculator calculator(&records);
        const StatisticsRange range{at(-5), at(5)};
        QCOMPARE(calculator.chatStatistics(range).roundCount, 1);
        QCOMPARE(calculator.chatStatistics(range).roundCount, 1);
        // Two equal queries, one computation: the second was answered from the cache.
        QCOMPARE(calculator.computeCount(), 1);
        records.append(record(Type::messageExchange, 1, QStringLiteral("A"), 1, 1));
        // The calculator reads the list through a pointer and is not told of the append, so
        // whoever changes the records must call this before the next query.
        calculator.invalidate();
        QCOMPARE(calculator.chatStatistics(range).roundCount, 2);
        QCOMPARE(calculator.computeCount(), 2);
        // The other page's sums are cached apart.
        QCOMPARE(calculator.actionStatistics(range).actionCount, 0);
        // Two computations for the chat page and one for the action page; the same range on
        // another page is not a cache hit.
        QCOMPARE(calculator.computeCount(), 3);
    }

    void clearingRemovesEveryTypeInRange()
    {
        QList<StatisticsRecord> records{
            record(Type::chatCreated, 9),        record(Type::chatCreated, 10),
            record(Type::messageExchange, 12),   actionRun(13, QStringLiteral("A"), 1, 1, {}),
            record(Type::toolCall, 14),          record(Type::messageExchange, 20),
            record(Type::actionExecuted, 25),
        };
        // Taken before the removal, which shifts the positions in the list.
        const QList<QUuid> kept{records[0].id, records[5].id, records[6].id};
        // Removes in place and returns how many went: the stamps 10, 12, 13 and 14, one record of
        // each type. 9 lies before the start, and 20 is the end, which is not in the range.
        QCOMPARE(removeStatisticsRecordsInRange(records, {at(10), at(20)}), 4);
        QList<QUuid> ids;
        for (const StatisticsRecord& r : records)
            ids.append(r.id);
        // Comparing the lists also holds that the remaining records keep their order.
        QCOMPARE(ids, kept);
        const ChatStatisticsSummary s = chatOver(records, {at(10), at(20)});
        // A range without records gives a summary equal to a default one, so no empty model row is
        // left behind.
        QCOMPARE(s, ChatStatisticsSummary{});
    }
};

// The class has Q_OBJECT in a .cpp file, so the moc output must be included after it.
TEGU_TEST_MAIN(TestStatisticsSums)
#include "test_statistics_sums.moc"
