#pragma once
// The actions a heavy user keeps: a few due every minute beside many that are not.
// Header-only: only tests and benchmarks that link the state library include it.

#include "state/action_records.h"
#include "state/app_state.h"

#include <QStringList>
#include <QUuid>

namespace tegu::test {

// The five triggers of the `index`-th action: the first of each of the first `everyMinute`
// actions is due at second 0 of every minute, the others on expressions that fit no minute of
// a run.
inline QList<ActionTrigger> fiveTriggers(int index, int everyMinute, const QDateTime& createdAt)
{
    static const QStringList never{"0 30 3 * * 1-5", "*/15 0,30 4 * *", "0 0 5 1 1", "0 5-10 6 * * 0", "0 0 0 29 2"};
    QList<ActionTrigger> triggers;
    for (int t = 0; t < never.size(); ++t) {
        ActionTrigger trigger;
        trigger.id = QUuid::createUuid();
        trigger.cronExpression = index < everyMinute && t == 0 ? QStringLiteral("0 * * * * *") : never.at(t);
        trigger.isEnabled = true;
        trigger.createdAt = createdAt;
        triggers << trigger;
    }
    return triggers;
}

// How many runs of all actions have ended.
inline int finishedRuns(const AppState& state)
{
    int n = 0;
    for (const Action& a : state.actions())
        for (const ActionExecution& e : a.executions)
            n += e.status != ActionExecution::ExecutionStatus::running && e.endTime ? 1 : 0;
    return n;
}

} // namespace tegu::test
