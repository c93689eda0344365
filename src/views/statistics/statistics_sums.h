#pragma once
// The figures of the statistics pages, summed over the records of one time range. The records
// are kept in the order they were appended, which is time order unless the clock was set back:
// a range is then found by binary search over their times, and by a full scan when they are
// out of order. Sums are cached per range until the records change.

#include "state/action_records.h"
#include "views/statistics/statistics_period.h"

#include <QHash>
#include <QList>
#include <QString>
#include <vector>

namespace tegu {

// One model's token totals on a page; keyed by modelName.
struct ModelStatistics {
    QString modelName;
    qint64 totalTokens = 0;
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    bool operator==(const ModelStatistics&) const = default;
};

// The sums both pages show under their two counts.
struct StatisticsTotals {
    qint64 totalTokens = 0; // inputTokens + outputTokens
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 memoryCount = 0;
    qint64 toolCallCount = 0;
    QList<ModelStatistics> modelStatistics; // largest total first
    bool operator==(const StatisticsTotals&) const = default;
};

// The chat page: every record of the range counts into the token, memory and tool-call sums;
// the per-model list comes from message exchanges.
struct ChatStatisticsSummary : StatisticsTotals {
    qint64 chatCount = 0;  // chatCreated records
    qint64 roundCount = 0; // messageExchange records
    bool operator==(const ChatStatisticsSummary&) const = default;
};

// The action page: actionExecuted records alone. A run is one record (older per-tool records
// count one each, as stored).
struct ActionStatisticsSummary : StatisticsTotals {
    qint64 actionCount = 0;
    qint64 roundCount = 0; // the same number as actionCount
    bool operator==(const ActionStatisticsSummary&) const = default;
};

// The name a record without one is listed under.
QString unknownModelName();

// Where the records of a range lie, over one version of the list.
class StatisticsRecordIndex {
public:
    // Indices [first, last) to visit; with filter, each one's time must still be checked.
    struct Span {
        qsizetype first = 0;
        qsizetype last = 0;
        bool filter = false;
    };

    void rebuild(const QList<StatisticsRecord>& records);
    bool isOrdered() const { return m_ordered; }
    qint64 timeAt(qsizetype i) const { return m_times[size_t(i)]; }
    Span span(const StatisticsRange& range) const;

private:
    std::vector<qint64> m_times; // ms since the epoch; an invalid stamp lies before everything
    bool m_ordered = true;
};

// The sums of one list of records, cached per range until invalidate().
class StatisticsCalculator {
public:
    explicit StatisticsCalculator(const QList<StatisticsRecord>* records = nullptr) : m_records(records) {}

    // The list to read; it must outlive the calculator or be replaced before it goes.
    void setRecords(const QList<StatisticsRecord>* records);
    // The records changed: the index and every cached sum are dropped.
    void invalidate();

    ChatStatisticsSummary chatStatistics(const StatisticsRange& range);
    ActionStatisticsSummary actionStatistics(const StatisticsRange& range);

    // Sums computed since construction (not served from the cache); for tests and benchmarks.
    qint64 computeCount() const { return m_computeCount; }
    bool usedScan() const { return m_index.isOrdered() == false; }

private:
    const StatisticsRecordIndex& index();

    using Key = std::pair<qint64, qint64>;
    const QList<StatisticsRecord>* m_records = nullptr;
    StatisticsRecordIndex m_index;
    bool m_indexValid = false;
    QHash<Key, ChatStatisticsSummary> m_chatCache;
    QHash<Key, ActionStatisticsSummary> m_actionCache;
    qint64 m_computeCount = 0;
};

// The sums over records[span] alone (no cache): the pure form of the two pages' figures.
ChatStatisticsSummary computeChatStatistics(const QList<StatisticsRecord>& records,
                                            const StatisticsRecordIndex& index, const StatisticsRange& range);
ActionStatisticsSummary computeActionStatistics(const QList<StatisticsRecord>& records,
                                                const StatisticsRecordIndex& index, const StatisticsRange& range);

// Removes every record in [start, end), whatever its type; the others keep their order.
// Returns how many went.
qsizetype removeStatisticsRecordsInRange(QList<StatisticsRecord>& records, const StatisticsRange& range);

} // namespace tegu
