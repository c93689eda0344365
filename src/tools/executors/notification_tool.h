#pragma once
// The executor of "show_notification": posts the model's message as a desktop notification
// when the user allowed notifications.

#include "tools/dispatch/tool_executor.h"

namespace tegu {

class SystemNotificationService;

// Through SystemNotificationService::shared().
void executeNotificationTool(const ToolCallContext& context);
void executeNotificationTool(const ToolCallContext& context, SystemNotificationService& service);

} // namespace tegu
