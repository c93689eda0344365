#pragma once
// Replays a saved action to its model: one round per saved user message, each round's tool
// calls run through the built-in dispatcher's action path, and one execution record lists
// what every round produced. A recorded run (actions screen, scheduler) keeps a running
// record at the head of the action's history and adds one statistics record; a temporary run
// (delegation, group chat) leaves nothing in the state and only hands back the record.
//
// Completion contract: exactly once, on the main thread. The two refusals before a run starts
// (no model, a recorded run of an action that is gone) arrive before executeAction returns;
// everything else later. A temporary run that fails inside its rounds completes as a success
// whose record is failed and empty; a recorded one completes with the error text.

#include "state/memory_records.h"
#include "model_client/api_response.h"
#include "platform/clock.h"
#include "state/action_records.h"
#include "state/model_records.h"
#include "tools/dispatch/tool_call_report.h"
#include "tools/dispatch/tool_round.h"
#include "tools/executors/action_execution_interface.h"

#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>

namespace tegu {

class AIService;
class AppState;

class ActionExecutionService final : public QObject, public ActionExecutionInterface {
    Q_OBJECT
public:
    static inline const QString kModelNotFound = QStringLiteral("未找到配置的 AI 模型");
    static inline const QString kActionNotFound = QStringLiteral("未找到指定的动作");
    static inline const QString kLastMessageNotUser = QStringLiteral("Last message is not a user message");
    // The answer to a call that waits for an approval nobody can give during a run.
    static inline const QString kNeedsApproval = QStringLiteral("该命令需要用户确认，动作执行中无法运行。");
    static constexpr double kTemperature = 0.7;
    static QString stopNotice(qint64 depth);

    using Progress = std::function<void(const ActionExecution::MessageResult&)>;
    // One tool call on the action path; the completion runs once per call (later reports are
    // ignored), on the main thread.
    using ToolCallRunner = std::function<void(const APIResponse::ToolCall&, AppState&, const QUuid& actionId,
                                              const QStringList& offeredToolIds, ToolCallCompletion)>;

    struct Dependencies {
        AIService* ai = nullptr;             // nullptr: AIService::shared()
        std::shared_ptr<Clock> clock;        // empty: the system clock
        ToolCallRunner runToolCall;          // empty: the built-in dispatcher's action path
        ToolRound::BuiltInDefinitions builtInDefinitions; // empty: the built-in catalogue
    };

    // The application's service (main thread).
    static ActionExecutionService& shared();
    ActionExecutionService();
    explicit ActionExecutionService(Dependencies dependencies, QObject* parent = nullptr);
    ~ActionExecutionService() override;

    void executeAction(const Action& action, AppState& state, bool isTemporary, Completion completion) override;
    void executeAction(const Action& action, AppState& state, bool isTemporary, Progress onProgress,
                       Completion completion);

    // The tools list offered to the model for these selected ids.
    // The memory libraries' search; done runs on the main thread unless context is gone.
    static void searchMemories(const QList<double>& query, const QSet<QUuid>& libraryIds, double threshold,
                               qint64 maximum, QObject* context,
                               std::function<void(QList<std::pair<Memory, double>>)> done);

    ToolDefinitions buildTools(const QStringList& selectedToolIds, const AppState& state) const;

    // Records left "running" by an earlier process become failed, ending now; the state is
    // saved once when any changed. Returns how many.
    static int failInterruptedRuns(AppState& state, const QDateTime& now);

    // Runs under way (for tests and the quit path).
    int runningCount() const { return m_running; }

    struct Run;

private:
    friend struct Run;
    void startRound(const std::shared_ptr<Run>& run);
    using ScoredMemories = QList<std::pair<Memory, double>>;
    void sendRound(const std::shared_ptr<Run>& run, const QList<Message>& context, const ScoredMemories& hits);
    void callModel(const std::shared_ptr<Run>& run);
    void handleAnswer(const std::shared_ptr<Run>& run, const ModelResult& result);
    void executeToolCalls(const std::shared_ptr<Run>& run, const QList<APIResponse::ToolCall>& calls);
    void afterBatch(const std::shared_ptr<Run>& run);
    void finishRound(const std::shared_ptr<Run>& run);
    void finishExecution(const std::shared_ptr<Run>& run, std::optional<QString> error);
    void recordSuccess(const std::shared_ptr<Run>& run, const ActionExecution& execution);

    Dependencies m_deps;
    int m_running = 0;
};

} // namespace tegu
