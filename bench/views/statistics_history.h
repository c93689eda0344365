#pragma once
// A year of usage for the statistics benchmarks: n records evenly over the year up to `now`,
// of every type, over five models.

#include "state/action_records.h"

#include <QList>
#include <QStringList>
#include <algorithm>
#include <random>

namespace tegu::bench {

inline QList<StatisticsRecord> statisticsHistory(qsizetype n, const QDateTime& now, bool shuffled = false)
{
    QList<StatisticsRecord> records;
    records.reserve(n);
    const qint64 span = 365ll * 24 * 3600 * 1000;
    const QStringList models{"DeepSeek-V3", "GLM-4-Plus", "Qwen-Max", "Kimi", "Doubao"};
    for (qsizetype i = 0; i < n; ++i) {
        StatisticsRecord r;
        r.id = QUuid::createUuid();
        r.timestamp = now.addMSecs(-span + span * i / n);
        r.type = StatisticsRecord::RecordType(i % 3);
        if (r.type != StatisticsRecord::RecordType::chatCreated) {
            r.modelName = models[i % models.size()];
            r.inputTokens = 1000 + i % 97;
            r.outputTokens = 200 + i % 31;
            if (i % 4 == 0)
                r.toolCallCount = 1;
        }
        records.append(std::move(r));
    }
    if (shuffled)
        std::shuffle(records.begin(), records.end(), std::mt19937(1));
    return records;
}

} // namespace tegu::bench
