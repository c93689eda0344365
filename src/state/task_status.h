#pragma once
// State of one step of a task list, as shown under a tool call.

#include <QList>
#include <QString>
#include <optional>

namespace tegu {

enum class TaskStatus { pending, completed, cancelled, inProgress };

// "pending", "completed", "cancelled", "in_progress"
inline QString rawValue(TaskStatus status)
{
    switch (status) {
    case TaskStatus::pending:
        return QStringLiteral("pending");
    case TaskStatus::completed:
        return QStringLiteral("completed");
    case TaskStatus::cancelled:
        return QStringLiteral("cancelled");
    case TaskStatus::inProgress:
        return QStringLiteral("in_progress");
    }
    return {};
}

inline QList<TaskStatus> allTaskStatuses()
{
    return {TaskStatus::pending, TaskStatus::completed, TaskStatus::cancelled, TaskStatus::inProgress};
}

// Exact, case-sensitive match; any other text gives no value.
inline std::optional<TaskStatus> taskStatusFromRaw(const QString& raw)
{
    for (TaskStatus s : allTaskStatuses())
        if (rawValue(s) == raw)
            return s;
    return std::nullopt;
}

} // namespace tegu
