#include "tools/tool_services.h"

#include "state/app_state.h"
#include "tools/executors/command_executor.h"

namespace tegu::ToolServices {

void install(AppState& state)
{
    CommandExecutor::markStaleRecordsStopped(state);
}

void uninstall()
{
    CommandExecutor::shared().endAll();
}

} // namespace tegu::ToolServices
