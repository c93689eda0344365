// The built-in tools behind the engine's ToolDispatcher: the tools folder's definitions,
// prompt sections and dispatcher, and the command executor's live table.

#include "conversation/conversation_services.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "tools/catalogue/tool_definitions.h"
#include "tools/dispatch/tool_dispatcher.h"
#include "tools/dispatch/tool_round.h"
#include "tools/executors/command_executor.h"

namespace tegu {

namespace {

// Passes the engine's calls on to the tool functions and the shared command executor. The state is
// held by reference and has to outlive the dispatcher.
class DispatcherTools final : public ToolDispatcher {
public:
    explicit DispatcherTools(AppState& state) : m_state(state) {}

    ToolDefinitions buildToolDefinitions(const QSet<QString>& toolIds) override
    {
        return ToolRound::builtInToolDefinitions(toolIds);
    }
    QString buildToolPromptSections(const QSet<QString>& toolIds, const QUuid& sessionId, const AIModel&) override
    {
        // The qualifier is needed: the plain name would find this method, which takes three
        // arguments, and hide the free function. The model plays no part in these sections.
        return tegu::buildToolPromptSections(toolIds, sessionId);
    }

    void executeToolCall(const APIResponse::ToolCall& call, const QUuid& sessionId, const QStringList& offeredToolIds,
                         bool confirmed, Progress progress, Completion completion) override
    {
        ToolUtils::executeToolCall(call, m_state, sessionId, offeredToolIds, confirmed,
                                   reportTo(std::move(completion)), progressTo(std::move(progress)));
    }
    void executeApprovedToolCall(const APIResponse::ToolCall& call, const QUuid& sessionId,
                                 const QStringList& offeredToolIds, const QUuid& prompt, Progress progress,
                                 Completion completion) override
    {
        // The base class would drop the prompt id and run the call as merely confirmed; this
        // override passes the id on, so the approval stays tied to the card the user answered.
        ToolUtils::executeApprovedToolCall(call, m_state, sessionId, offeredToolIds, prompt,
                                           reportTo(std::move(completion)), progressTo(std::move(progress)));
    }
    // Adapts the engine's completion to the single report the tools deliver. A report without a
    // message gives an empty entry list, but its record is still handed over as the one element of
    // the second list.
    static ToolCallCompletion reportTo(Completion completion)
    {
        return [completion = std::move(completion)](const ToolCallReport& report) {
            QList<ToolResultEntry> entries;
            if (report.message)
                entries.append(report.message->toMap());
            completion(entries, {report.info});
        };
    }
    static ToolCallProgress progressTo(Progress progress)
    {
        return [progress = std::move(progress)](const Message::ToolCallInfo& record) {
            // The engine may pass no progress callback, and calling an empty std::function throws.
            if (progress)
                progress(record);
        };
    }

    QList<qint64> runningCommands(const QUuid& sessionId) override
    {
        QList<qint64> ids;
        for (const CommandExecutor::RunningCommand& c : CommandExecutor::shared().runningCommands(sessionId))
            ids.append(c.processId);
        return ids;
    }

    QMap<qint64, QList<int>> listeningPorts(const QList<qint64>& processIds) override
    {
        // Without the qualifier this would call itself without end, as the signatures match.
        return tegu::listeningPorts(processIds);
    }

    void watchRunningCommands(QObject* context, std::function<void()> fn) override
    {
        // The connection ends with context, and fn runs on context's thread even when the executor
        // signals from another one.
        QObject::connect(&CommandExecutor::shared(), &CommandExecutor::runningCommandsChanged, context,
                         [fn = std::move(fn)]() { fn(); });
    }

    bool runInBackground(const QUuid& sessionId, const QString& callId) override
    {
        return CommandExecutor::shared().runInBackground(sessionId, callId);
    }

private:
    AppState& m_state;
};

} // namespace

std::shared_ptr<ToolDispatcher> builtInToolDispatcher(AppState& state)
{
    return std::make_shared<DispatcherTools>(state);
}

} // namespace tegu
