#pragma once
// Runs one tool call of a model answer: checks that the function was offered with the request,
// applies the confirmation rules of commands and skill loading, picks the executor (built-in by
// function name, else a tool of an MCP service) and ends with one final report.
//
// Every call ends with exactly one completion carrying one tool message and the final record,
// whatever happens: arguments that are not a JSON object ("参数无法解析: ..."), a name that was
// not offered or names no tool ("\"name\" 工具不存在"), a failing executor (its error text).
// The one exception is a call waiting for approval: its completion carries no message and the
// starting record with a pending confirmation; the caller runs the call again, naming that
// record (executeApprovedToolCall), once the user agreed.

#include "model_client/api_response.h"
#include "state/message.h"
#include "tools/dispatch/tool_call_report.h"
#include "tools/dispatch/tool_executor.h"

#include <QString>
#include <QStringList>
#include <QUuid>

namespace tegu {

class AppState;

namespace ToolUtils {

inline const QString kCommandConfirmation = QStringLiteral("是否允许执行命令？");
inline const QString kSkillConfirmation = QStringLiteral("是否允许加载技能？");

// Chat path. Main thread. offeredToolIds: the `Tool.id`s whose functions were sent with the
// request (built-in identifiers such as "cmd-execute", and the ids of MCP tools). approved:
// the user has just confirmed this call. progress receives the live record of a started
// command. The completion runs once, on the main thread, after this returns.
void executeToolCall(const APIResponse::ToolCall& call, AppState& state, const QUuid& sessionId,
                     const QStringList& offeredToolIds, bool approved, ToolCallCompletion completion,
                     ToolCallProgress progress = {});

// The same for a call the user approved on its card: `prompt` is the id of the record that
// asked (the card's), so that the run may reach what that prompt named and nothing another
// prompt of a call with the same id named.
void executeApprovedToolCall(const APIResponse::ToolCall& call, AppState& state, const QUuid& sessionId,
                             const QStringList& offeredToolIds, const QUuid& prompt, ToolCallCompletion completion,
                             ToolCallProgress progress = {});

// Action path: the same rules without anybody to approve (approval is never given, so a
// command runs only where a chat session with the action's id allows commands), no progress.
// completion: the action executor's collection of the result, called exactly once.
void executeActionToolCall(const APIResponse::ToolCall& call, AppState& state, const QUuid& actionId,
                           const QStringList& offeredToolIds, ToolCallCompletion completion);

// True when the session has allowed the tool for good: "cmd_execute" stands for "cmd-execute",
// "load_skill" for "skills"; every other name, and an unknown session, gives false.
bool isToolAuthorized(const QString& functionName, const AppState& state, const QUuid& sessionId);

// The starting record of a call: new id, display name, argument summary, args, loading,
// infos {"messageid": call id}.
Message::ToolCallInfo makeToolCallInfo(const APIResponse::ToolCall& call);

// The answer to a name that was not offered or names no tool.
QString unknownToolText(const QString& name);

// Test aid: while alive, calls of `functionName` go to `executor` instead of the built-in one.
class ScopedExecutorOverride {
public:
    ScopedExecutorOverride(const QString& functionName, ToolExecutor executor);
    ~ScopedExecutorOverride();
    ScopedExecutorOverride(const ScopedExecutorOverride&) = delete;
    ScopedExecutorOverride& operator=(const ScopedExecutorOverride&) = delete;

private:
    QString m_name;
};

} // namespace ToolUtils

} // namespace tegu
