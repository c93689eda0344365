/*
 * Runs a task the model hands to a named sub-agent and turns the outcome into the tool call's
 * answer. executeDelegateTool looks the agent up by title, builds a one-off Action from its prompt
 * and the calling session's settings, and gives it to the executor with a completion. That
 * completion leads to handleDelegationResult, which posts two steps to the main thread in order:
 * attach the run to the session's last message, then report the answer or a failure. An executor
 * error, or no executor, skips the attaching.
 */
#include "tools/executors/delegate_tool.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/text.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "tools/executors/action_execution_interface.h"
#include "tools/executors/executor_support.h"

#include <QDateTime>
#include <QPointer>

namespace tegu {

namespace {

const QString kToolName = QStringLiteral("任务委托");
const QString kExecutorMissing = QStringLiteral("动作执行服务不可用");

QString statusName(ActionExecution::ExecutionStatus status)
{
    switch (status) {
    case ActionExecution::ExecutionStatus::running: return QStringLiteral("running");
    case ActionExecution::ExecutionStatus::success: return QStringLiteral("success");
    case ActionExecution::ExecutionStatus::failed: return QStringLiteral("failed");
    }
    // Reached only by a value outside the three enumerators; the log then shows an empty status.
    return {};
}

// Roles and lengths only: the texts may hold anything the user or a page wrote.
QString messageListing(const ActionExecution& execution)
{
    QStringList parts;
    for (const ActionExecution::MessageResult& result : execution.messageResults)
        parts.append(Message::rawValue(result.role) + QLatin1Char(' ')
                     + QString::number(text::graphemeCount(result.content)) + QStringLiteral(" 字"));
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

Message userMessage(const QString& content)
{
    return Message(QUuid::createUuid(), Message::MessageRole::user, content);
}

void handleDelegationResult(const ToolCallContext& context, const Result<ActionExecution, QString>& outcome,
                            const QString& agentName, const QString& task)
{
    const QString query = agentName + QStringLiteral(": ") + task;
    // Captures copies, because the posted closures below call it after this function has returned.
    auto fail = [context, query](const QString& text) {
        reportToolResult(context, text, toolResultRecord(context, kToolName, query), true);
    };
    if (!outcome.isOk()) {
        // The sub-agent's own error stays out of the model's answer.
        logLine(QStringLiteral("子代理 ") + agentName + QStringLiteral(" 执行失败: ") + escapedForLog(outcome.error()));
        fail(QStringLiteral("子代理失败"));
        return;
    }
    const ActionExecution& run = outcome.value();
    logLine(QStringLiteral("子代理 ") + agentName + QStringLiteral(" 执行完成，状态：") + statusName(run.status));
    logLine(QStringLiteral("子代理消息详情 ") + messageListing(run));

    // Attached before the answer is delivered, so the conversation holds the run first.
    QPointer<AppState> state(context.state);
    const QUuid sessionId = context.sessionId;
    postToMain([state, sessionId, run] {
        if (state)
            delegation::attachSubAgentExecution(*state, sessionId, run);
    });

    // Tested after the attach step is posted, so an unsuccessful run still shows in the
    // conversation. A run still marked running counts as failed here too.
    if (run.status != ActionExecution::ExecutionStatus::success) {
        postToMain([fail] { fail(QStringLiteral("子代理执行失败")); });
        return;
    }
    std::optional<QString> answer;
    // Searches from the end, so a run with assistant replies A and then B answers B. An assistant
    // message with empty text still counts as an answer, since the optional then holds a value.
    for (auto it = run.messageResults.crbegin(); it != run.messageResults.crend(); ++it) {
        if (it->role == Message::MessageRole::assistant) {
            answer = it->content;
            break;
        }
    }
    // A successful run without any answer still ends the call, as a failed one.
    if (!answer) {
        postToMain([fail] { fail(QStringLiteral("子代理执行失败")); });
        return;
    }
    Message::ToolCallInfo record = toolResultRecord(context, kToolName, query);
    record.results = QList<Message::SearchResult>{resultItem(
        QStringLiteral("任务委托成功"), QStringLiteral("已委托给 ") + agentName + QStringLiteral(" 子代理执行"))};
    // mutable lets the closure move its own copy of the record into the report.
    postToMain([context, text = *answer, record]() mutable { reportToolResult(context, text, std::move(record), false); });
}

} // namespace

namespace delegation {

// An absent list gives the same empty result as an empty one; the order of the agents is kept.
QList<Agent> subAgents(const std::optional<QList<Agent>>& customAgents)
{
    QList<Agent> agents;
    for (const Agent& agent : customAgents.value_or(QList<Agent>{})) {
        if (agent.isSubAgent())
            agents.append(agent);
    }
    return agents;
}

// Dereferences subAgent.subAgentConfig unconditionally, so the agent passed in must have one.
Action temporaryAction(const AppState& state, const QUuid& sessionId, const Agent& subAgent, const QString& agentName,
                       const QString& task)
{
    Action action;
    action.id = QUuid::createUuid();
    action.name = QStringLiteral("临时任务委托 - ") + agentName;
    action.messages = {userMessage(task), userMessage(kSummaryRequest)};
    action.systemPrompt = subAgent.prompt;
    // These three values hold only when the session is not found; otherwise its own settings
    // replace them below.
    action.contextCount = 10;
    action.memorySimilarityThreshold = 0.8;
    action.maxMemoryCount = 5;
    action.isScheduled = false;
    action.createdAt = QDateTime::currentDateTimeUtc();
    if (const ChatSession* session = state.findSession(sessionId)) {
        action.selectedModelId = session->selectedModelId;
        action.selectedToolIds = session->selectedToolIds;
        action.selectedMemoryLibraryIds = session->selectedMemoryLibraryIds;
        action.contextCount = session->contextCount;
        action.memorySimilarityThreshold = session->memorySimilarityThreshold;
        action.maxMemoryCount = session->maxMemoryCount;
    }
    // Covers both a missing session and one with no model chosen. With no models at all the id
    // stays unset.
    if (!action.selectedModelId && !state.models().isEmpty())
        action.selectedModelId = state.models().first().id;
    // A sub-agent never gets the delegation tool itself.
    for (const QString& disabled : subAgent.subAgentConfig->disabledTools)
        action.selectedToolIds.removeAll(disabled);
    // Must follow the copy of the session's tool ids, which could bring the id back. Otherwise a
    // sub-agent could delegate in turn, nesting without limit.
    action.selectedToolIds.removeAll(kToolId);
    return action;
}

// Does nothing when the session is gone or has no messages, since last() needs a non-empty list.
void attachSubAgentExecution(AppState& state, const QUuid& sessionId, const ActionExecution& execution)
{
    const ChatSession* session = state.findSession(sessionId);
    if (!session || session->messages.isEmpty())
        return;
    state.modifySession(sessionId, AppState::SessionChange::tail, [&](ChatSession& s) {
        Message& last = s.messages.last();
        // The list is created for the first run only; later delegations under the same message are
        // appended to it.
        if (!last.actions)
            last.actions = QList<ActionExecution>{};
        last.actions->append(execution);
    });
}

} // namespace delegation

// While this is null, delegation calls end through the missing-executor branch below.
ActionExecutionInterface* ActionServices::executor = nullptr;

void executeDelegateTool(const ToolCallContext& context) { executeDelegateTool(context, ActionServices::executor); }

void executeDelegateTool(const ToolCallContext& context, ActionExecutionInterface* executor)
{
    const QJsonObject arguments = toolArguments(context);
    const auto agentName = requireTextArgument(context, arguments, QStringLiteral("agentName"));
    if (!agentName)
        return;
    const auto task = requireTextArgument(context, arguments, QStringLiteral("task"));
    if (!task)
        return;

    const QList<Agent> agents = delegation::subAgents(CacheManager::shared().loadCustomAgents());
    // Titles must match exactly, including case; among duplicates the first wins. The result
    // points into agents, so that list has to stay alive until the action is built.
    const auto agent = std::find_if(agents.cbegin(), agents.cend(), [&](const Agent& a) { return a.title == *agentName; });
    if (agent == agents.cend()) {
        reportToolResult(context,
                         QStringLiteral("未找到名为 \"") + *agentName + QStringLiteral("\" 的子代理"),
                         toolResultRecord(context, kToolName, *agentName + QStringLiteral(": ") + *task), true);
        return;
    }

    const Action action = delegation::temporaryAction(*context.state, context.sessionId, *agent, *agentName, *task);
    auto completion = [context, agentName = *agentName, task = *task](Result<ActionExecution, QString> outcome) {
        handleDelegationResult(context, outcome, agentName, task);
    };
    // Uses the same completion as a real run, so kExecutorMissing goes to the log and the model
    // sees just the general failure text.
    if (!executor) {
        completion(Err<QString>{kExecutorMissing});
        return;
    }
    executor->executeAction(action, *context.state, true, std::move(completion));
}

} // namespace tegu
