/*
 * Routes one tool call from the model to the code that runs it, and hands the outcome to the
 * caller's completion. The three public entry points differ only in the arguments they pass to
 * dispatch(). That function checks that the tool was offered, that its arguments can be read and
 * that it may run, in this order, and then picks an override, an MCP service, a command executor
 * or an entry of the executor table. Calls stopped by a check are answered through post(); calls
 * that run answer through the ToolReporter in their context.
 */
#include "tools/dispatch/tool_dispatcher.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "protocols/mcp_tool_executor.h"
#include "state/app_state.h"
#include "state/tools_config.h"
#include "tools/catalogue/tool_definitions.h"
#include "tools/executors/command_executor.h"
#include "tools/executors/delegate_tool.h"
#include "tools/executors/memory_update_tool.h"
#include "tools/executors/notification_tool.h"
#include "tools/executors/web_tools.h"
#include "tools/skills/load_skill_tool.h"
#include "tools/tasks/todo_write_tool.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace tegu::ToolUtils {

namespace {
const QString kTag = QStringLiteral("[ToolUtils] ");
const QString kCommandFunction = QStringLiteral("cmd_execute");
const QString kSkillFunction = QStringLiteral("load_skill");

// The executor of each built-in function; cmd_execute reports through its own path.
const QHash<QString, ToolExecutor>& builtInExecutors()
{
    // Each cast names the exact signature, which settles the choice where an executor function has
    // several overloads.
    static const QHash<QString, ToolExecutor> executors = {
        {QStringLiteral("web_search"), static_cast<void (*)(const ToolCallContext&)>(executeWebSearchTool)},
        {QStringLiteral("fetch_web_content"), static_cast<void (*)(const ToolCallContext&)>(executeWebContentTool)},
        {QStringLiteral("web_screenshot"), static_cast<void (*)(const ToolCallContext&)>(executeScreenshotTool)},
        {QStringLiteral("show_notification"), static_cast<void (*)(const ToolCallContext&)>(executeNotificationTool)},
        {QStringLiteral("load_skill"), static_cast<void (*)(const ToolCallContext&)>(executeLoadSkillTool)},
        {QStringLiteral("todo_write"), static_cast<void (*)(const ToolCallContext&)>(executeTodoWriteTool)},
        {QStringLiteral("memory_update"), static_cast<void (*)(const ToolCallContext&)>(executeMemoryUpdateTool)},
        {QStringLiteral("delegate_to_subagent"), static_cast<void (*)(const ToolCallContext&)>(executeDelegateTool)},
    };
    return executors;
}

// One table for the whole process, filled and emptied by ScopedExecutorOverride and read by
// dispatch(). It has no lock, so both belong on the same thread.
QHash<QString, ToolExecutor>& overrides()
{
    static QHash<QString, ToolExecutor> table;
    return table;
}

// The first offered tool of a connected MCP service with this name.
const MCPTool* findOfferedMCPTool(const AppState& state, const QString& name, const QStringList& offeredToolIds)
{
    for (const MCPService& service : state.mcpServices()) {
        if (!service.isConnected)
            continue;
        for (const MCPTool& tool : service.tools) {
            // Name and id must both match. If two connected services have a tool named "search"
            // and only the second one's id was offered, the search passes over the first and
            // returns the second.
            if (tool.name == name && offeredToolIds.contains(tool.id))
                return &tool;
        }
    }
    return nullptr;
}

void runMCPTool(const ToolCallContext& context, const QStringList& offeredToolIds)
{
    // A tool without parameters is often called with no arguments at all.
    QString arguments = context.call.arguments;
    if (arguments.trimmed().isEmpty())
        arguments = QStringLiteral("{}");
    // The reporter and the original text are copied for the callback because the context is a
    // local of dispatch() and may be gone when the service answers.
    const ToolReporter reporter = context.reporter;
    const QString sentArguments = context.call.arguments;
    executeMCPTool(context.call.id, context.functionName, arguments, *context.state, offeredToolIds,
                   [reporter, sentArguments](MCPToolCallOutcome outcome) {
                       outcome.info.query = sentArguments; // the record shows what the model sent
                       const QMap<QString, QString>& m = outcome.toolMessage;
                       reporter.report(ToolMessage{m.value(QStringLiteral("tool_call_id")),
                                                   m.value(QStringLiteral("name")),
                                                   m.value(QStringLiteral("content"))},
                                       outcome.info);
                   });
}

// Queues the completion instead of calling it, which keeps the promise that it runs after the
// starting call has returned. A direct call would re-enter the caller while it is still in
// executeToolCall. The report moves into the queued function, so nothing refers to this stack
// frame.
void post(const ToolCallCompletion& completion, ToolCallReport report)
{
    postToMain([completion, report = std::move(report)]() { completion(report); });
}

// The model gets an ordinary tool message under the call's id, so an unknown name is answered like
// any other call. The name is reported as it was sent, before trimming.
void reportUnknownTool(const APIResponse::ToolCall& call, const ToolCallCompletion& completion)
{
    logLine(QStringLiteral("Warning: Unknown tool call name: ") + escapedForLog(call.name));
    const QString content = unknownToolText(call.name);
    Message::ToolCallInfo info;
    info.id = QUuid::createUuid();
    info.toolName = call.name;
    info.query = boundedToolRecordText(call.arguments);
    info.isLoading = false;
    info.error = content;
    post(completion, {ToolMessage{call.id, call.name, content}, info});
}

// Sends no message, which is what makes isAwaitingConfirmation() true. Nothing is kept for
// resuming: running the call after approval takes a new dispatch with approved set and its own
// completion.
void reportAwaitingConfirmation(Message::ToolCallInfo start, const QString& question,
                                const ToolCallCompletion& completion)
{
    start.confirmationState = Message::ToolCallInfo::ConfirmationState::pending;
    start.confirmationMessage = question;
    post(completion, {std::nullopt, std::move(start)});
}

bool skillsRequireConfirmation(const AppState& state)
{
    for (const Tool& tool : state.tools()) {
        if (tool.id == QLatin1String("skills"))
            return tool.requireConfirmation;
    }
    // Without a "skills" row in the state, loading a skill needs no confirmation.
    return false;
}

void dispatch(const APIResponse::ToolCall& call, AppState& state, const QUuid& sessionId,
              const QStringList& offeredToolIds, bool approved, const QUuid& prompt, bool actionPath,
              ToolCallCompletion completion, ToolCallProgress progress)
{
    // Matching uses the trimmed name, so " cmd_execute " meets the same checks as "cmd_execute".
    const QString name = call.name.trimmed();
    const Message::ToolCallInfo start = makeToolCallInfo(call);

    // Only functions offered with the request run; built-in names never reach MCP tools.
    const QString builtInId = toolIdOfFunction(name);
    const bool offered = !builtInId.isEmpty() ? offeredToolIds.contains(builtInId)
                                              : findOfferedMCPTool(state, name, offeredToolIds) != nullptr;
    // Checked before approval is considered, so even an approved call is refused when its tool is
    // not in the offered list.
    if (!offered) {
        reportUnknownTool(call, completion);
        return;
    }

    // Comes before the confirmation, so the user is not asked to approve a call whose arguments
    // cannot be read.
    if (const std::optional<QString> problem = toolArgumentsProblem(call.arguments)) {
        logLine(kTag + escapedForLog(QStringLiteral("工具 %1 (%2) 的参数无法解析").arg(name, call.id)));
        Message::ToolCallInfo info = start;
        info.id = QUuid::createUuid();
        info.isLoading = false;
        // The starting record has its duration unset, so a final record has to set one; zero
        // because nothing ran.
        info.duration = 0.0;
        const QString text = QStringLiteral("参数无法解析: ") + *problem;
        info.error = text;
        post(completion, {ToolMessage{call.id, name, text}, info});
        return;
    }

    // Matters only for the two functions tested below. A command that may not run yet is held for
    // confirmation in any case, a skill only when its tool row asks for it.
    const bool mayRun = approved || isToolAuthorized(name, state, sessionId);
    if (name == kCommandFunction && !mayRun) {
        reportAwaitingConfirmation(start, kCommandConfirmation, completion);
        return;
    }
    if (name == kSkillFunction && !mayRun && skillsRequireConfirmation(state)) {
        reportAwaitingConfirmation(start, kSkillConfirmation, completion);
        return;
    }

    ToolCallContext context;
    context.call = call;
    context.functionName = name;
    context.sessionId = sessionId;
    context.state = &state;
    context.approved = approved;
    // The prompt id is passed on only with an approval; otherwise the executor gets a null id,
    // even if the caller supplied one.
    context.approvedPrompt = approved ? prompt : QUuid();
    context.actionPath = actionPath;
    context.reporter = ToolReporter::create(call, [completion](ToolCallReport report) { completion(report); });

    // Looked up after all checks and before any routing: an override can replace a built-in or an
    // MCP tool, but it does not bypass the offer, argument or confirmation checks.
    if (const auto it = overrides().constFind(name); it != overrides().constEnd()) {
        it.value()(context);
        return;
    }
    // The call passed the offer check, so an empty built-in id means that a connected MCP service
    // has the tool.
    if (builtInId.isEmpty()) {
        runMCPTool(context, offeredToolIds);
        return;
    }
    if (name == kCommandFunction) {
        if (actionPath)
            executeActionCommandTool(context);
        else
            executeCommandTool(context, std::move(progress));
        return;
    }
    // The name is one of the eight built-in functions other than cmd_execute. A function added to
    // builtInFunctions() needs an entry in this table too, or the lookup returns an empty
    // executor.
    builtInExecutors().value(name)(context);
}
} // namespace

void executeToolCall(const APIResponse::ToolCall& call, AppState& state, const QUuid& sessionId,
                     const QStringList& offeredToolIds, bool approved, ToolCallCompletion completion,
                     ToolCallProgress progress)
{
    dispatch(call, state, sessionId, offeredToolIds, approved, QUuid(), false, std::move(completion), std::move(progress));
}

void executeApprovedToolCall(const APIResponse::ToolCall& call, AppState& state, const QUuid& sessionId,
                             const QStringList& offeredToolIds, const QUuid& prompt, ToolCallCompletion completion,
                             ToolCallProgress progress)
{
    dispatch(call, state, sessionId, offeredToolIds, true, prompt, false, std::move(completion), std::move(progress));
}

// The action's id takes the place of the session id, so it is also the id under which
// isToolAuthorized() looks for a stored permission. No progress callback is passed on.
void executeActionToolCall(const APIResponse::ToolCall& call, AppState& state, const QUuid& actionId,
                           const QStringList& offeredToolIds, ToolCallCompletion completion)
{
    dispatch(call, state, actionId, offeredToolIds, false, QUuid(), true, std::move(completion), {});
}

// Sessions store permissions by tool id, so "cmd_execute" is looked up as "cmd-execute". False
// means that no permission is stored, not that the call is forbidden: dispatch() runs the other
// functions without asking. An unknown session has no permissions.
bool isToolAuthorized(const QString& functionName, const AppState& state, const QUuid& sessionId)
{
    QString toolId;
    if (functionName == kCommandFunction)
        toolId = QStringLiteral("cmd-execute");
    else if (functionName == kSkillFunction)
        toolId = QStringLiteral("skills");
    else
        return false;
    const ChatSession* session = state.findSession(sessionId);
    return session && session->authorizedToolTypes.contains(toolId);
}

// Starts from the final record, so both kinds fill the common fields alike, then undoes what marks
// it as finished. The infos map is replaced as a whole and holds only the call's id.
Message::ToolCallInfo makeToolCallInfo(const APIResponse::ToolCall& call)
{
    Message::ToolCallInfo info = makeFinalToolCallInfo(call, 0);
    info.duration.reset();
    info.isLoading = true;
    info.infos = QMap<QString, QString>{{QStringLiteral("messageid"), call.id}};
    return info;
}

QString unknownToolText(const QString& name)
{
    return QLatin1Char('"') + name + QStringLiteral("\" 工具不存在");
}

// The name must be the trimmed function name, as dispatch() looks it up. Two overrides of one name
// must not overlap: the later one replaces the earlier, and whichever is destroyed first removes
// the entry.
ScopedExecutorOverride::ScopedExecutorOverride(const QString& functionName, ToolExecutor executor)
    : m_name(functionName)
{
    overrides().insert(functionName, std::move(executor));
}

ScopedExecutorOverride::~ScopedExecutorOverride()
{
    overrides().remove(m_name);
}

} // namespace tegu::ToolUtils
