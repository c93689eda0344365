#pragma once
// The executor of "todo_write": applies the model's task list to the session's todos.json on a
// worker thread and answers with the tool's success or failure text (never the list itself:
// the model reads it in the summary of its next prompt).

#include "tools/dispatch/tool_executor.h"

namespace tegu {

class TaskManagementService;

void executeTodoWriteTool(const ToolCallContext& context);
void executeTodoWriteTool(const ToolCallContext& context, TaskManagementService& service);

} // namespace tegu
