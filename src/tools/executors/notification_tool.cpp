/*
 * Posts the "message" argument through the notification service and answers the tool call from the
 * service's callback, with a record that holds either the posted message or the error.
 */
#include "tools/executors/notification_tool.h"

#include "tools/executors/executor_support.h"
#include "tools/executors/system_notification_service.h"

namespace tegu {

void executeNotificationTool(const ToolCallContext& context)
{
    executeNotificationTool(context, SystemNotificationService::shared());
}

void executeNotificationTool(const ToolCallContext& context, SystemNotificationService& service)
{
    const QJsonObject arguments = toolArguments(context);
    const auto message = requireTextArgument(context, arguments, QStringLiteral("message"));
    if (!message)
        return;
    // Context and text are captured by value, since this function has already returned when the
    // answer arrives.
    service.showNotification(*message, [context, message = *message](bool shown) {
        Message::ToolCallInfo record = toolResultRecord(context, QStringLiteral("系统消息提示"), message);
        if (!shown) {
            // An empty list rather than an absent one: the call ran but has nothing to show.
            record.results = QList<Message::SearchResult>{};
            reportToolResult(context, QStringLiteral("通知显示失败，可能是未授予通知权限"), std::move(record), true);
            return;
        }
        record.results = QList<Message::SearchResult>{resultItem(QStringLiteral("通知已显示"), message)};
        reportToolResult(context, QStringLiteral("通知已成功显示"), std::move(record), false);
    });
}

} // namespace tegu
