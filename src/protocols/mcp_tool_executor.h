#pragma once
// Runs a model's call of an MCP tool: finds the tool among the connected services whose
// tools were offered to the model, calls it over its service's transport and builds the
// tool message and the record of the call.

#include "state/app_state.h"
#include "state/message.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>

namespace tegu {

struct MCPToolCallOutcome {
    // "tool_call_id", "role" ("tool"), "name" (the function name), "content".
    QMap<QString, QString> toolMessage;
    Message::ToolCallInfo info;
};

// offeredToolIds: the ids of the tool rows sent to the model with this request. completion
// runs once on the main thread, after this returns; a call that cannot be made (no such
// tool, or arguments that are not a JSON object) is answered with a failure too.
void executeMCPTool(const QString& callId, const QString& functionName, const QString& argumentsText,
                    const AppState& state, const QStringList& offeredToolIds,
                    std::function<void(MCPToolCallOutcome)> completion);

// The outcome of a finished call (success text or failure text).
MCPToolCallOutcome makeMCPToolCallOutcome(const QString& callId, const QString& functionName,
                                          const QString& toolName, const QString& argumentsText, bool success,
                                          const QString& text, double durationSeconds);

} // namespace tegu
