#pragma once
// Usage statistics: one event per chat created, message exchanged, action run or tool call.
// AppState forwards these operations here; the lists stay AppState's, changed through it.

#include "state/app_state.h"

namespace tegu {

class StatisticsManager {
public:
    explicit StatisticsManager(AppState& state)
        : m_state(state)
    {
    }

    void recordStatistics(StatisticsRecord::RecordType type, std::optional<QUuid> modelId,
                          std::optional<QString> modelName, std::optional<qint64> inputTokens,
                          std::optional<qint64> outputTokens, std::optional<qint64> memoryCount,
                          std::optional<qint64> toolCallCount, std::optional<QString> toolName);
    static bool isStatisticsRecordInRange(const StatisticsRecord& record, const QDateTime& start, const QDateTime& end);

private:
    AppState& m_state;
};

} // namespace tegu
