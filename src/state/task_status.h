#pragma once
// State of one step of a task list, as shown under a tool call.

#include "state/enum_table.h"

#include <QList>
#include <QString>
#include <optional>

namespace tegu {

enum class TaskStatus { pending, completed, cancelled, inProgress };

TEGU_RAW_VALUES(TaskStatus, {pending, "pending"}, {completed, "completed"}, {cancelled, "cancelled"},
                {inProgress, "in_progress"});

inline QString rawValue(TaskStatus status) { return rawValueOf(status); }
inline QList<TaskStatus> allTaskStatuses() { return casesOf<TaskStatus>(); }
// Exact, case-sensitive match; any other text gives no value.
inline std::optional<TaskStatus> taskStatusFromRaw(const QString& raw) { return caseOfRaw<TaskStatus>(raw); }

} // namespace tegu
