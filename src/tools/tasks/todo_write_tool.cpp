#include "tools/tasks/todo_write_tool.h"

#include "platform/dispatch.h"
#include "state/tools_config.h"
#include "tools/executors/executor_support.h"
#include "tools/tasks/task_management_service.h"

#include <QJsonArray>

namespace tegu {

void executeTodoWriteTool(const ToolCallContext& context)
{
    executeTodoWriteTool(context, TaskManagementService::shared());
}

void executeTodoWriteTool(const ToolCallContext& context, TaskManagementService& service)
{
    const QJsonObject arguments = toolArguments(context);
    // The service is captured by reference, so it must outlive the queued work; context and
    // arguments are copied.
    runInBackground(BackgroundPool::files, [context, arguments, &service] {
        // Members of other kinds are not failures: merge counts as false, todos as empty.
        const bool merge = arguments.value(QStringLiteral("merge")).toBool(false);
        QList<QJsonObject> items;
        // Elements that are not objects are dropped: [{...}, "x"] yields one item.
        for (const QJsonValue& value : arguments.value(QStringLiteral("todos")).toArray()) {
            if (value.isObject())
                items.append(value.toObject());
        }
        const bool ok = service.updateTodos(context.sessionId, merge, items);
        const auto info = ToolsConfig::toolInfo(QStringLiteral("todo_write"));
        // Without a configuration entry the text is empty, and only the !ok flag passed below
        // still tells the outcome.
        const QString text = info ? (ok ? info->successPrompt : info->failPrompt) : QString();
        Message::ToolCallInfo record = toolResultRecord(context, QStringLiteral("todo_write"), context.call.arguments);
        reportToolResult(context, text, std::move(record), !ok);
    });
}

} // namespace tegu
