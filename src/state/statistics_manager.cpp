// Usage statistics: one event per chat created, message exchanged, action run or tool call.

#include "state/statistics_manager.h"

namespace tegu {

// Builds one record from the arguments and appends it to the state's list. The optional values are
// stored as given, so an absent count stays absent and is not turned into zero.
void StatisticsManager::recordStatistics(StatisticsRecord::RecordType type, std::optional<QUuid> modelId,
                                         std::optional<QString> modelName, std::optional<qint64> inputTokens,
                                         std::optional<qint64> outputTokens, std::optional<qint64> memoryCount,
                                         std::optional<qint64> toolCallCount, std::optional<QString> toolName)
{
    StatisticsRecord record;
    record.id = QUuid::createUuid();
    record.timestamp = QDateTime::currentDateTimeUtc();
    record.type = type;
    record.modelId = modelId;
    record.modelName = std::move(modelName);
    record.inputTokens = inputTokens;
    record.outputTokens = outputTokens;
    record.memoryCount = memoryCount;
    record.toolCallCount = toolCallCount;
    // The per-name map needs both values: "skills" with a count of 3 gives {skills: 3}. With one
    // of them missing the map is left alone, though toolCallCount above still keeps its count.
    if (toolName && toolCallCount)
        record.toolCallsByName = QMap<QString, qint64>{{*toolName, *toolCallCount}};
    // Append first, so that the change reported next already covers the new record.
    m_state.m_statisticsRecords.append(std::move(record));
    m_state.listChangedAndSaved(AppState::ListKey::statisticsRecords);
}

// Half-open range: a record stamped exactly at start counts and one at end does not, so adjoining
// ranges never share a record.
bool StatisticsManager::isStatisticsRecordInRange(const StatisticsRecord& record, const QDateTime& start,
                                                  const QDateTime& end)
{
    return record.timestamp >= start && record.timestamp < end;
}

} // namespace tegu
