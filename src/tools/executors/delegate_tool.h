#pragma once
// The executor of "delegate_to_subagent": runs one subtask as a temporary action whose system
// prompt is a sub-agent's (one of the user's custom agents marked as a sub-agent), through the
// action executor, and answers with the sub-agent's last answer. The finished run is also
// attached to the session's last message, where it shows as a sub-agent card.

#include "state/action_records.h"
#include "state/agent_records.h"
#include "tools/dispatch/tool_executor.h"

namespace tegu {

class ActionExecutionInterface;
class AppState;

// Through ActionServices::executor; when none is wired the run fails as an action that cannot start.
void executeDelegateTool(const ToolCallContext& context);
// Through the given action executor (nullptr: none).
void executeDelegateTool(const ToolCallContext& context, ActionExecutionInterface* executor);

namespace delegation {
inline const QString kToolId = QStringLiteral("delegate-to-subagent");
inline const QString kSummaryRequest =
    QStringLiteral("最后帮我总结一下之前所有消息的结果，不要再调用任何工具，直接告诉我总结的结果内容");

// The custom agents that may be delegated to, in list order.
QList<Agent> subAgents(const std::optional<QList<Agent>>& customAgents);
// The temporary action for a task given to a sub-agent from a session (absent: not found).
Action temporaryAction(const AppState& state, const QUuid& sessionId, const Agent& subAgent,
                       const QString& agentName, const QString& task);
// Appends the run to the actions of the session's last message; no save of its own.
void attachSubAgentExecution(AppState& state, const QUuid& sessionId, const ActionExecution& execution);
} // namespace delegation

} // namespace tegu
