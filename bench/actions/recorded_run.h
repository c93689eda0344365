#pragma once
// One recorded run of an action as the history lists it: three results with token counts.

#include "state/action_records.h"

#include <QUuid>

namespace tegu::bench {

// The i-th run, `spacingSecs` after the one before; every seventh failed when `someFail`.
inline ActionExecution recordedRun(int i, qint64 spacingSecs = 60, bool someFail = false)
{
    ActionExecution e;
    e.id = QUuid::createUuid();
    e.startTime = QDateTime::fromSecsSinceEpoch(1700000000 + i * spacingSecs, Qt::UTC);
    e.endTime = e.startTime.addSecs(3);
    e.duration = 2.3;
    e.status = someFail && i % 7 == 0 ? ActionExecution::ExecutionStatus::failed : ActionExecution::ExecutionStatus::success;
    for (int r = 0; r < 3; ++r) {
        ActionExecution::MessageResult m;
        m.id = QUuid::createUuid();
        m.role = r % 2 ? Message::MessageRole::assistant : Message::MessageRole::user;
        m.content = QStringLiteral("result %1 of run %2").arg(r).arg(i);
        m.inputTokens = 100;
        m.outputTokens = 20;
        e.messageResults.append(m);
    }
    return e;
}

} // namespace tegu::bench
