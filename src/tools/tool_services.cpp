#include "tools/tool_services.h"

#include "state/app_state.h"
#include "tools/catalogue/tool_definitions.h"
#include "tools/executors/command_executor.h"
#include "tools/tasks/task_management_service.h"

namespace tegu::ToolServices {

void install(AppState& state)
{
    CommandExecutor::markStaleRecordsStopped(state);
    // shared() runs inside the callback, so registering does not create the service.
    setTodosSummarySource([](const QUuid& sessionId) { return TaskManagementService::shared().todosSummary(sessionId); });
}

void uninstall()
{
    CommandExecutor::shared().endAll();
}

} // namespace tegu::ToolServices
