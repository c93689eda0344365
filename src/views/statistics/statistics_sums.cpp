/*
 * Adds up the records of one time range into the chat and action summaries, with token totals per
 * model. The calculator turns a range into a pair of millisecond stamps and looks it up in its
 * cache; on a miss it makes sure the index is built and runs the matching compute function, which
 * visits the records through forEachInRange. The index holds positions in the list, so both must
 * describe the same records: after a change of the list, invalidate() has to run before the next
 * sums are asked for.
 */
#include "views/statistics/statistics_sums.h"

#include "state/app_state.h"

#include <algorithm>
#include <limits>

namespace tegu {

namespace {

// Stands for an invalid time. A record with such a stamp sorts first and falls outside every range
// with a valid start.
constexpr qint64 kBeforeEverything = std::numeric_limits<qint64>::min();
// Applies to the chat cache and the action cache separately; a new range that finds 64 entries
// empties that cache as a whole.
constexpr qsizetype kCacheLimit = 64;

qint64 msecs(const QDateTime& t) { return t.isValid() ? t.toMSecsSinceEpoch() : kBeforeEverything; }

// Token sums per model name, in first-seen order until sorted.
class ModelTotals {
public:
    void add(const StatisticsRecord& r)
    {
        // Records without a name share one entry, also with a model that really bears that name.
        const QString name = r.modelName ? *r.modelName : unknownModelName();
        auto it = m_rows.constFind(name);
        if (it == m_rows.cend()) {
            // The size before the append is the position the new entry is about to get.
            it = m_rows.insert(name, m_entries.size());
            m_entries.append(ModelStatistics{name, 0, 0, 0});
        }
        ModelStatistics& e = m_entries[*it];
        e.inputTokens += r.inputTokens.value_or(0);
        e.outputTokens += r.outputTokens.value_or(0);
        // Derived again on each add, so the total matches its two parts at any time.
        e.totalTokens = e.inputTokens + e.outputTokens;
    }
    QList<ModelStatistics> sorted()
    {
        // Stable, so models with equal totals stay in first-seen order. Sorting moves entries away
        // from the positions in m_rows, so add() must not be called afterwards.
        std::stable_sort(m_entries.begin(), m_entries.end(),
                         [](const ModelStatistics& a, const ModelStatistics& b) { return a.totalTokens > b.totalTokens; });
        return m_entries;
    }

private:
    QHash<QString, qsizetype> m_rows;
    QList<ModelStatistics> m_entries;
};

// Calls visit(record) for each record of the range, in stored order.
template <typename Visit>
void forEachInRange(const QList<StatisticsRecord>& records, const StatisticsRecordIndex& index,
                    const StatisticsRange& range, Visit&& visit)
{
    // The index must have been built from these same records, since its positions are used
    // directly on the list.
    const StatisticsRecordIndex::Span span = index.span(range);
    const qint64 start = msecs(range.start);
    const qint64 end = msecs(range.end);
    for (qsizetype i = span.first; i < span.last; ++i) {
        // An ordered list gives a span that holds matches only; the time check is needed just for
        // the full scan.
        if (span.filter) {
            const qint64 t = index.timeAt(i);
            if (t < start || t >= end)
                continue;
        }
        visit(records[i]);
    }
}

// A missing count adds 0. totalTokens is not touched here; the callers set it once after their
// loop.
template <typename Summary>
void addCounts(Summary& s, const StatisticsRecord& r)
{
    s.inputTokens += r.inputTokens.value_or(0);
    s.outputTokens += r.outputTokens.value_or(0);
    s.memoryCount += r.memoryCount.value_or(0);
    s.toolCallCount += r.toolCallCount.value_or(0);
}

} // namespace

QString unknownModelName() { return QStringLiteral("未知模型"); }

void StatisticsRecordIndex::rebuild(const QList<StatisticsRecord>& records)
{
    m_times.resize(size_t(records.size()));
    m_ordered = true;
    qint64 previous = kBeforeEverything;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const qint64 t = msecs(records[i].timestamp);
        m_times[size_t(i)] = t;
        // One step back is enough: 100, 200, 150 counts as unordered, while equal times do not. An
        // invalid stamp after a valid one also clears the flag.
        if (t < previous)
            m_ordered = false;
        previous = t;
    }
}

StatisticsRecordIndex::Span StatisticsRecordIndex::span(const StatisticsRange& range) const
{
    const auto size = qsizetype(m_times.size());
    if (!m_ordered)
        return {0, size, true}; // a clock set back: only a scan finds every record
    const qint64 start = msecs(range.start);
    const qint64 end = msecs(range.end);
    // An empty or reversed range holds no record.
    if (end <= start)
        return {0, 0, false};
    // lower_bound at both ends gives [start, end): for times 10, 20, 20, 30 and the range 20 to
    // 30, first is 1 and last is 3, so both 20s are visited and 30 is not.
    const auto first = std::lower_bound(m_times.begin(), m_times.end(), start);
    const auto last = std::lower_bound(first, m_times.end(), end);
    return {qsizetype(first - m_times.begin()), qsizetype(last - m_times.begin()), false};
}

ChatStatisticsSummary computeChatStatistics(const QList<StatisticsRecord>& records,
                                            const StatisticsRecordIndex& index, const StatisticsRange& range)
{
    ChatStatisticsSummary s;
    ModelTotals models;
    forEachInRange(records, index, range, [&](const StatisticsRecord& r) {
        if (r.type == StatisticsRecord::RecordType::chatCreated)
            ++s.chatCount;
        if (r.type == StatisticsRecord::RecordType::messageExchange) {
            ++s.roundCount;
            models.add(r);
        }
        // Outside the type checks, so other record types add their tokens too, and the per-model
        // list can sum to less than totalTokens.
        addCounts(s, r);
    });
    s.totalTokens = s.inputTokens + s.outputTokens;
    s.modelStatistics = models.sorted();
    return s;
}

ActionStatisticsSummary computeActionStatistics(const QList<StatisticsRecord>& records,
                                                const StatisticsRecordIndex& index, const StatisticsRange& range)
{
    ActionStatisticsSummary s;
    ModelTotals models;
    forEachInRange(records, index, range, [&](const StatisticsRecord& r) {
        // Leaves before any sum is touched. Each record that passes goes into both the totals and
        // the model list, so here the two add up to the same tokens.
        if (r.type != StatisticsRecord::RecordType::actionExecuted)
            return;
        ++s.actionCount;
        addCounts(s, r);
        models.add(r);
    });
    s.roundCount = s.actionCount;
    s.totalTokens = s.inputTokens + s.outputTokens;
    s.modelStatistics = models.sorted();
    return s;
}

// Keeps the pointer without copying the list. The cache must go with it, since equal ranges over
// another list would find the old list's sums.
void StatisticsCalculator::setRecords(const QList<StatisticsRecord>* records)
{
    m_records = records;
    invalidate();
}

void StatisticsCalculator::invalidate()
{
    // The old index stays in place until index() next rebuilds it, so several changes in a row
    // cost one rebuild.
    m_indexValid = false;
    m_chatCache.clear();
    m_actionCache.clear();
}

const StatisticsRecordIndex& StatisticsCalculator::index()
{
    if (!m_indexValid) {
        // Without a list the index is built over an empty one. The temporary may end here because
        // rebuild() copies only the times.
        m_index.rebuild(m_records ? *m_records : QList<StatisticsRecord>{});
        m_indexValid = true;
    }
    return m_index;
}

ChatStatisticsSummary StatisticsCalculator::chatStatistics(const StatisticsRange& range)
{
    // Ranges that agree to the millisecond share one entry.
    const Key key{msecs(range.start), msecs(range.end)};
    if (const auto it = m_chatCache.constFind(key); it != m_chatCache.cend())
        return *it;
    if (m_chatCache.size() >= kCacheLimit)
        m_chatCache.clear(); // ranges at offset 0 move with now; old ones are not asked for again
    static const QList<StatisticsRecord> none;
    // Must come before the compute call, which would otherwise use positions from an earlier list.
    const auto& idx = index();
    ++m_computeCount;
    return *m_chatCache.insert(key, computeChatStatistics(m_records ? *m_records : none, idx, range));
}

// The same steps as chatStatistics on a cache of its own: one range gives the same key for both
// pages, but different sums.
ActionStatisticsSummary StatisticsCalculator::actionStatistics(const StatisticsRange& range)
{
    const Key key{msecs(range.start), msecs(range.end)};
    if (const auto it = m_actionCache.constFind(key); it != m_actionCache.cend())
        return *it;
    if (m_actionCache.size() >= kCacheLimit)
        m_actionCache.clear();
    static const QList<StatisticsRecord> none;
    const auto& idx = index();
    ++m_computeCount;
    return *m_actionCache.insert(key, computeActionStatistics(m_records ? *m_records : none, idx, range));
}

qsizetype removeStatisticsRecordsInRange(QList<StatisticsRecord>& records, const StatisticsRange& range)
{
    // Tests each record without the index, so the list need not be in time order. Positions shift
    // after a removal, so an index built over this list no longer fits it.
    return records.removeIf([&](const StatisticsRecord& r) {
        return AppState::isStatisticsRecordInRange(r, range.start, range.end);
    });
}

} // namespace tegu
