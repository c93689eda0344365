#pragma once
// The rules of a tool-call round that the chat engine and the action executor (actions,
// group members, delegation) all follow: whether a model is offered tools at all, which
// offered tools go with a request, how a conversation's tool messages are paired with the
// calls that asked for them, and the depth arithmetic of consecutive tool batches.
// A peer rejects a request whose tool messages break the pairing, so both callers build
// their requests through here.

#include "model_client/chat_request.h"
#include "state/message.h"
#include "state/model_records.h"
#include "state/tool_records.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

namespace tegu {
class AppState;
}

namespace tegu::ToolRound {

// Servers refuse requests offering more functions than this.
inline constexpr int kMaxOfferedTools = 20;
// The answer given for a call that the conversation never answered.
inline const QString kNotAnswered = QStringLiteral("工具调用未完成");
// The answer given for a call whose confirmation the user refused.
inline const QString kRejected = QStringLiteral("用户拒绝了该工具调用");

// A model whose tool calls are switched off is offered no tools, no tool prompt sections and
// no skills list: a strict server for such a model rejects a request that carries tools.
inline bool takesTools(const AIModel& model) { return model.tool_call; }

// Sent after a long run of tool batches without the user.
const QString& repetitionReminder();

// The ids offered with a request: sorted, so that the cut at kMaxOfferedTools is the same
// every time, then cut.
QStringList offeredToolIds(QStringList ids);

// Whether a session can offer a tool at all: the notification tool once notifications are
// allowed, the task tools while task management is on, delegation while there is a sub-agent.
bool isToolAvailable(const QString& toolId, const AppState& app, bool notificationAuthorized);
// The tool rows a session can offer now.
QSet<QString> availableToolIds(const AppState& app, bool notificationAuthorized);
// How many of these selected ids a request offers: those available, at most kMaxOfferedTools.
qsizetype offeredToolCount(const QStringList& selectedIds, const QSet<QString>& available);

// The built-in functions of a set of tool ids (absent when none results).
using BuiltInDefinitions = std::function<ToolDefinitions(const QSet<QString>&)>;

// The built-in catalogue's function definitions for these ids (absent when none results).
ToolDefinitions builtInToolDefinitions(const QSet<QString>& toolIds);

// The tools list of a request for the offered ids: the built-in tools' definitions first,
// then one function per MCP tool id in order ("skills" and "todo_write" are always built-in,
// as is any id that names no MCP tool). Absent when nothing results.
ToolDefinitions buildToolList(const QStringList& offered, const QList<MCPService>& services,
                              const BuiltInDefinitions& builtIn);

// The messages as sent: every tool call of an assistant message answered by exactly one tool
// message right after it (in the calls' order; a call without its answer gets kNotAnswered,
// or kRejected when its record carries a confirmation state), and no tool message without
// its call.
QList<Message> pairToolMessages(const QList<Message>& messages);

// Batch `depth` (from 1) has reached the limit: no further model call with tools.
inline bool depthReached(qint64 depth, qint64 maxCallDepth) { return depth >= maxCallDepth; }
// After batch `depth` of an action round, the next request carries the reminder.
inline bool actionReminderDue(qint64 depth, qint64 maxCallDepth) { return depth > (2 * maxCallDepth) / 3; }
// In a chat, the number of trailing non-user messages above which the reminder is added.
inline qint64 chatReminderThreshold(qint64 maxCallDepth) { return maxCallDepth < 8 ? 5 : (2 * maxCallDepth) / 3; }

} // namespace tegu::ToolRound
