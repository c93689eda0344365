#pragma once
// What a request tells the model about the built-in tools: the function definitions of its
// `tools` field and the sections appended to the system prompt.

#include "state/agent_records.h"

#include <QJsonArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

namespace tegu {

// The nine built-in tools in catalogue order: tool id and the function name the model calls.
struct BuiltInFunction {
    QString toolId;
    QString functionName;
};
const QList<BuiltInFunction>& builtInFunctions();
// "cmd-execute" -> "cmd_execute"; empty for an id that is no built-in tool.
QString functionNameOfTool(const QString& toolId);
// "cmd_execute" -> "cmd-execute"; empty for a name that is no built-in function.
QString toolIdOfFunction(const QString& functionName);

// The custom agents that are sub-agents, in stored order; none when the file is missing or
// unreadable. Read afresh on every call.
QList<Agent> loadSubAgents();

// One definition per built-in tool in the set, in catalogue order ("delegate-to-subagent"
// only while a sub-agent exists); nothing when none results. Ids of MCP tools are ignored.
std::optional<QJsonArray> buildToolDefinitions(const QSet<QString>& toolIds);

// The prompt sections of the tools in the set, in catalogue order, joined by a blank line:
// "### <name> tool details\n<system prompt>", the sub-agent list filled into the delegation
// section, and the session's task list after the task-list section.
QString buildToolPromptSections(const QSet<QString>& toolIds, const QUuid& sessionId);

// Where the task-list summary of a session comes from (the task list service, wired at
// start-up); without one no summary section is added.
void setTodosSummarySource(std::function<QString(const QUuid&)> source);

} // namespace tegu
