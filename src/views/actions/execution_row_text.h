#pragma once
// The texts of an execution history row: status, start, summary line, and per result card
// the speaker, the token and duration lines and the tool-call badges.

#include "state/action_records.h"

#include <QString>
#include <QVariantMap>

namespace tegu::ExecutionRowText {

QString statusText(ActionExecution::ExecutionStatus status); // "执行中", "成功", "失败"
QString statusColor(ActionExecution::ExecutionStatus status); // "blue", "green", "red"
// "%.1fs"
QString durationText(double seconds);
// "成功 • 2.3s • 3个步骤": the duration only when known, the steps only when there are results.
QString summaryLine(const ActionExecution& execution);
// The start in the user's locale with year, abbreviated month, day and time to the second.
QString startText(const QDateTime& start);
// "123 tokens (100↑ 23↓)" when both counts are known, else empty.
QString tokenLine(const ActionExecution::MessageResult& result);
// A result card for the view: speaker, content, tokenLine, durationLine, memoryCount,
// memories [{position, content, similarity, divider}], tools [{id, toolName, durationText, label,
// title, queryLabel, query, hasResults, results [{title, description, url, divider}]}].
QVariantMap resultCard(const ActionExecution::MessageResult& result);

} // namespace tegu::ExecutionRowText
