/*
 * Drives a run as a chain of callbacks instead of one blocking function. startRound picks the
 * context and may wait for a memory search, sendRound prepares the request, and then callModel and
 * handleAnswer alternate with executeToolCalls and afterBatch until an answer without tool calls
 * or the depth limit ends the round. finishRound leads back to startRound, and finishExecution
 * closes the run. Progress lives in one shared Run that the callbacks capture, so the service
 * itself holds just its dependencies and a count of open runs. Callbacks from the model, the tools
 * and the memory search check a QPointer first and drop the run if the service is gone.
 */
#include "actions/action_execution_service.h"

#include "model_client/ai_service.h"
#include "model_client/context_helpers.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/app_state.h"
#include "tools/dispatch/tool_dispatcher.h"

#include <QJsonArray>
#include <QPointer>

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[ActionExecution] ");

using Result_ = ActionExecution::MessageResult;

// Used for the library ids in the log line; the search itself receives the QUuid values.
QString upperId(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Gives each result a fresh id. Tokens, duration, memories and tool calls keep their defaults
// here; handleAnswer fills them for a round's final answer.
Result_ makeResult(Message::MessageRole role, const QString& content)
{
    Result_ r;
    r.id = QUuid::createUuid();
    r.role = role;
    r.content = content;
    return r;
}

} // namespace

// Everything one run carries from its start to its end; runs share nothing.
struct ActionExecutionService::Run {
    Action action;
    // A copy, so later edits to the state's model list do not reach a run under way.
    AIModel model;
    // Not owned. The state must outlive the run, including the completion posted at its end.
    AppState* state = nullptr;
    bool temporary = false;
    Progress onProgress;
    Completion completion;
    // For a recorded run this is the id startActionExecution returned, and the same id is handed
    // back when the record is closed; a temporary run makes its own.
    QUuid executionId;
    QDateTime startTime;

    // The saved messages with the user role, one per round; saved messages of other roles are not
    // replayed.
    QList<Message> userMessages;
    // Index into userMessages, from 0; reaching its size means the run is done.
    qsizetype round = 0;
    QList<Result_> results;
    // The history across rounds. It holds the user messages as saved, without the memory text that
    // sendRound puts in front of the copy it sends.
    QList<Message> conversation;

    // The current round.
    QList<Message> sent;      // the next request's messages
    QList<Message> carried;   // what the round adds to the conversation for later rounds
    // Held back until finishRound, so a round that fails midway reports none of these to
    // onProgress.
    QList<Result_> roundResults;
    // Found once per round and attached to the round's final answer.
    std::optional<QList<Message::UsedMemory>> usedMemories;
    ToolDefinitions tools;
    // Handed to the tool runner with every call, next to the call itself.
    QStringList offered;
    qint64 depth = 0; // the tool batch within the round, from 1
    QDateTime callStart;
    // Set for the length of one model call and cleared when its answer arrives.
    RequestHandle request;

    // The current batch: one slot per call, filled once, in the order the calls finish.
    struct Batch {
        QList<APIResponse::ToolCall> calls;
        // Flips to true at the first report for that call, which is how a repeated report is
        // recognised.
        QList<bool> reported;
        // Calls still without a report; reaching 0 starts afterBatch.
        int open = 0;
        QList<ToolMessage> messages;
        QList<Message::ToolCallInfo> infos;
    };
    Batch batch;
    QList<Message::ToolCallInfo> lastInfos; // of the batch before the current model call
};

// Tells the model, in Chinese, that the call depth is used up and asks for a final result from
// what it has gathered. The round ends without another model call, so the model can first see this
// text in a later round's context.
QString ActionExecutionService::stopNotice(qint64 depth)
{
    return QStringLiteral("已达到最大调用深度（%1），无法继续调用工具。请根据当前获取到的信息直接给出最终结果。").arg(depth);
}

// Created on first use and deliberately not deleted: a heap object behind a static pointer has no
// destructor run at exit, when objects it depends on may already be gone.
ActionExecutionService& ActionExecutionService::shared()
{
    static ActionExecutionService* service = new ActionExecutionService();
    return *service;
}

// Fills every empty dependency with the real one, so the other methods use them without null
// checks and a caller can replace one while leaving the rest.
ActionExecutionService::ActionExecutionService(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_deps(std::move(dependencies))
{
    if (!m_deps.ai)
        m_deps.ai = &AIService::shared();
    if (!m_deps.clock)
        m_deps.clock = systemClock();
    if (!m_deps.runToolCall)
        m_deps.runToolCall = [](const APIResponse::ToolCall& call, AppState& state, const QUuid& actionId,
                                const QStringList& offered, ToolCallCompletion completion) {
            ToolUtils::executeActionToolCall(call, state, actionId, offered, std::move(completion));
        };
    if (!m_deps.builtInDefinitions)
        m_deps.builtInDefinitions = ToolRound::builtInToolDefinitions;
}

ActionExecutionService::ActionExecutionService() : ActionExecutionService(Dependencies()) {}

ActionExecutionService::~ActionExecutionService() = default;

// Starts from the same offeredToolIds expansion that startRound stores in the run, so the
// definitions shown to the model and the ids given to the tool runner have one source.
ToolDefinitions ActionExecutionService::buildTools(const QStringList& selectedToolIds, const AppState& state) const
{
    return ToolRound::buildToolList(ToolRound::offeredToolIds(selectedToolIds), state.mcpServices(),
                                    m_deps.builtInDefinitions);
}

// Treats every running record as left over, so call it before this process starts recorded runs; a
// live one would be marked failed too. It edits a copy of the list and writes it back only when
// something changed.
int ActionExecutionService::failInterruptedRuns(AppState& state, const QDateTime& now)
{
    QList<Action> actions = state.actions();
    int count = 0;
    for (Action& action : actions) {
        for (ActionExecution& run : action.executions) {
            if (run.status != ActionExecution::ExecutionStatus::running)
                continue;
            run.status = ActionExecution::ExecutionStatus::failed;
            run.endTime = now;
            // A clock set back between start and now would give a negative time: a start 5 seconds
            // after now yields -5000 ms and is stored as 0.0, while 2500 ms becomes 2.5.
            run.duration = std::max(0.0, double(run.startTime.msecsTo(now)) / 1000.0);
            ++count;
        }
    }
    if (count > 0) {
        state.setActions(std::move(actions));
        state.saveData();
        logLine(kTag + QStringLiteral("Marked %1 interrupted executions as failed").arg(count));
    }
    return count;
}

void ActionExecutionService::executeAction(const Action& action, AppState& state, bool isTemporary,
                                           Completion completion)
{
    executeAction(action, state, isTemporary, [](const Result_&) {}, std::move(completion));
}

// Both refusals come before m_running is raised, so neither has to undo it. The model is checked
// first, so a missing one leaves no execution record in the state.
void ActionExecutionService::executeAction(const Action& action, AppState& state, bool isTemporary,
                                           Progress onProgress, Completion completion)
{
    // the model, looked up now
    const AIModel* model = nullptr;
    // An action with no model id ends in the same refusal as one whose id matches no model.
    if (action.selectedModelId) {
        for (const AIModel& m : state.models()) {
            if (m.id == *action.selectedModelId) {
                model = &m;
                break;
            }
        }
    }
    if (!model) {
        completion(Err<QString>{kModelNotFound});
        return;
    }

    auto run = std::make_shared<Run>();
    run->action = action;
    run->model = *model;
    run->state = &state;
    run->temporary = isTemporary;
    // Calling an empty std::function throws, so a missing callback becomes one that does nothing
    // and later code can call it unconditionally.
    run->onProgress = onProgress ? std::move(onProgress) : Progress([](const Result_&) {});
    run->completion = std::move(completion);
    if (isTemporary) {
        run->executionId = QUuid::createUuid();
    } else {
        const std::optional<QUuid> id = state.startActionExecution(action.id);
        if (!id) {
            run->completion(Err<QString>{kActionNotFound});
            return;
        }
        run->executionId = *id;
    }
    // From here on only the run's copy: recording the start replaced the state's list of
    // actions, where `action` may have pointed.
    run->startTime = m_deps.clock->now();
    // With no user messages the list stays empty, and the first startRound finishes the run at
    // once as a success without results.
    for (const Message& m : run->action.messages)
        if (m.role == Message::MessageRole::user)
            run->userMessages.append(m);
    // Balanced by the decrement in finishExecution, which every started run must reach for the
    // count to return to 0.
    ++m_running;
    logLine(kTag + QStringLiteral("Starting '%1' (%2 rounds, %3)")
                       .arg(run->action.name)
                       .arg(run->userMessages.size())
                       .arg(isTemporary ? QStringLiteral("temporary") : QStringLiteral("recorded")));
    // Posted rather than called, so the caller has control back before the first progress report
    // or the completion, even for a run with no rounds.
    postToMain(this, [this, run] { startRound(run); });
}

// Entry to each round and also the normal way out of the run. With two user messages, rounds 0 and
// 1 run and the call with round 2 finishes successfully.
void ActionExecutionService::startRound(const std::shared_ptr<Run>& run)
{
    if (run->round >= run->userMessages.size()) {
        finishExecution(run, std::nullopt);
        return;
    }
    const Message& user = run->userMessages.at(run->round);
    const Result_ userResult = makeResult(Message::MessageRole::user, user.content);
    // Goes straight into results instead of roundResults, so the user message stands before its
    // answers and is reported as the round starts.
    run->results.append(userResult);
    run->conversation.append(user);
    postToMain(this, [run, userResult] { run->onProgress(userResult); });

    // The context: the latest contextCount user turns, always ending with this round's message.
    const int contextCount = int(std::clamp<qint64>(run->action.contextCount, 0, std::numeric_limits<int>::max()));
    const QList<Message> context = ToolRound::pairToolMessages(recentMessages(run->conversation, contextCount));
    if (ToolRound::takesTools(run->model)) {
        run->offered = ToolRound::offeredToolIds(run->action.selectedToolIds);
        run->tools = buildTools(run->action.selectedToolIds, *run->state);
    } else {
        // nothing offered, so a call the model makes anyway is refused as not offered
        run->offered.clear();
        run->tools.reset();
    }

    AppState& state = *run->state;
    const std::optional<EmbeddingModel> embedding = state.embeddingModel();
    const bool hasUser = std::any_of(context.begin(), context.end(),
                                     [](const Message& m) { return m.role == Message::MessageRole::user; });
    // Without an embedding model, a positive memory limit or a user message to search with, the
    // round goes out directly with no hits. A maxMemoryCount of 0 therefore turns the search off.
    if (!embedding || run->action.maxMemoryCount < 1 || !hasUser) {
        logLine(kTag + QStringLiteral("Skipping memory search - embeddingModel: %1, maxMemoryCount: %2, hasUserMessage: %3")
                           .arg(embedding ? QStringLiteral("true") : QStringLiteral("false"))
                           .arg(run->action.maxMemoryCount)
                           .arg(hasUser ? QStringLiteral("true") : QStringLiteral("false")));
        sendRound(run, context, {});
        return;
    }
    QStringList libraryIds;
    for (const QUuid& id : run->action.selectedMemoryLibraryIds)
        libraryIds.append(upperId(id));
    logLine(kTag + QStringLiteral("Generating embedding for memory search - maxMemoryCount: %1, libraryIds: %2")
                       .arg(run->action.maxMemoryCount)
                       .arg(libraryIds.join(QLatin1Char(','))));
    QString text;
    // The search text is the newest user message in the context. hasUser was checked above, so the
    // loop finds one.
    for (qsizetype i = context.size() - 1; i >= 0; --i) {
        if (context.at(i).role == Message::MessageRole::user) {
            text = context.at(i).content;
            break;
        }
    }
    // The embedding and the search can finish after the service is destroyed; the pointer is then
    // null and the callbacks stop there.
    QPointer<ActionExecutionService> self(this);
    auto onEmbedding = [self, run, context](EmbeddingResult result) {
        if (!self)
            return;
        // A failed embedding costs the round its memories, not the run: the request is sent
        // without them.
        if (!result) {
            logLine(kTag + QStringLiteral("Memory embedding generation failed: ") + escapedForLog(result.error().localizedDescription()));
            self->sendRound(run, context, {});
            return;
        }
        const QSet<QUuid> libraries(run->action.selectedMemoryLibraryIds.begin(),
                                    run->action.selectedMemoryLibraryIds.end());
        searchMemories(
            result.value(), libraries, run->action.memorySimilarityThreshold, run->action.maxMemoryCount, self,
            [self, run, context](ScoredMemories hits) {
                logLine(kTag + QStringLiteral("Found %1 relevant memories").arg(hits.size()));
                if (self)
                    self->sendRound(run, context, hits);
            });
    };
    if (embedding->type == EmbeddingModel::ModelType::custom)
        m_deps.ai->generateCustomEmbedding(text, *embedding, std::move(onEmbedding));
    else
        m_deps.ai->generateEmbedding(text, *embedding, std::move(onEmbedding));
}

// Builds the round's first request and resets the per-round fields before calling the model. The
// memory text goes into sent alone, not into the conversation, so memories found for one round are
// not repeated in the next.
void ActionExecutionService::sendRound(const std::shared_ptr<Run>& run, const QList<Message>& context,
                                       const ScoredMemories& hits)
{
    const MemoryContext memory = buildMemoryContext(hits, m_deps.clock->now().toLocalTime());
    QList<Message> messages;
    // A lone message is rebuilt only when there is memory text to put in front; otherwise it goes
    // out exactly as saved. An empty context is passed on empty.
    if (context.size() < 2) {
        messages = context;
        if (!memory.text.isEmpty() && !messages.isEmpty() && messages.last().role == Message::MessageRole::user) {
            const Message& last = messages.last();
            // The new Message is fully built before the assignment, so reading through last, which
            // refers to the element being replaced, is fine.
            messages.last() = Message(last.id, last.role, memory.text + last.content, std::nullopt, last.timestamp);
        }
    } else {
        if (context.last().role != Message::MessageRole::user) {
            finishExecution(run, kLastMessageNotUser);
            return;
        }
        messages = context.mid(0, context.size() - 1);
        const Message& last = context.last();
        // The round's message goes as plain text, its memories in front.
        messages.append(Message(last.id, last.role, memory.text + last.content, std::nullopt, last.timestamp));
    }
    run->sent = std::move(messages);
    run->carried.clear();
    run->roundResults.clear();
    run->lastInfos.clear();
    run->usedMemories = memory.usedMemories;
    // Each round starts with the full tool depth, whatever earlier rounds used.
    run->depth = 0;
    callModel(run);
}

// Called by sendRound for a round's first request and by afterBatch for each one after a tool
// batch, with sent grown in between. callStart is set anew each time, so the answer's duration
// covers its own call and not the tools before it.
void ActionExecutionService::callModel(const std::shared_ptr<Run>& run)
{
    run->callStart = m_deps.clock->now();
    // An empty system prompt is passed as no prompt, not as an empty string.
    const std::optional<QString> prompt =
        run->action.systemPrompt.isEmpty() ? std::nullopt : std::optional<QString>(run->action.systemPrompt);
    QPointer<ActionExecutionService> self(this);
    // Non-streaming: the model client bounds the whole call by its total deadline.
    run->request = m_deps.ai->sendRequest(run->sent, prompt, run->model, kTemperature, run->tools, std::nullopt, {},
                                          [self, run](ModelResult result) {
                                              // Must come before handleAnswer: that may lead to
                                              // the next callModel, whose new handle would be
                                              // wiped by clearing afterwards.
                                              run->request = {};
                                              if (self)
                                                  self->handleAnswer(run, result);
                                          });
}

// Decides what follows a model call: an error ends the whole run, an answer without tool calls
// ends the round, and one with calls starts a batch.
void ActionExecutionService::handleAnswer(const std::shared_ptr<Run>& run, const ModelResult& result)
{
    if (!result) {
        finishExecution(run, result.error().localizedDescription());
        return;
    }
    const APIResponse& answer = result.value();
    const QDateTime now = m_deps.clock->now();
    if (!answer.toolCalls || answer.toolCalls->isEmpty()) {
        Result_ r = makeResult(Message::MessageRole::assistant, answer.content);
        r.inputTokens = answer.inputTokens;
        r.outputTokens = answer.outputTokens;
        r.duration = double(run->callStart.msecsTo(now)) / 1000.0;
        r.usedMemories = run->usedMemories;
        // Leaves toolCalls unset, rather than an empty list, in a round that used no tools.
        if (run->depth > 0)
            r.toolCalls = run->lastInfos;
        run->roundResults.append(r);
        run->carried.append(Message(QUuid::createUuid(), Message::MessageRole::assistant, answer.content, std::nullopt, now));
        finishRound(run);
        return;
    }
    // The calls stay with their answers in the conversation, so strict peers accept it.
    Message asking(QUuid::createUuid(), Message::MessageRole::assistant, answer.content, std::nullopt, now);
    QList<Message::OriginToolCall> calls;
    for (const APIResponse::ToolCall& c : *answer.toolCalls)
        calls.append({c.id, c.name, c.arguments});
    asking.originToolCalls = calls;
    // Needed in both lists: sent feeds the next call of this round, carried the later rounds. Text
    // the model writes alongside tool calls does not become a result of its own.
    run->sent.append(asking);
    run->carried.append(asking);
    // Raised before the batch starts, because each report callback captures this value to
    // recognise its own batch.
    ++run->depth;
    executeToolCalls(run, *answer.toolCalls);
}

// Starts all calls without waiting for one another and collects a report for each. The last report
// to arrive moves the run on, so a call that does not report keeps the run open.
void ActionExecutionService::executeToolCalls(const std::shared_ptr<Run>& run, const QList<APIResponse::ToolCall>& calls)
{
    run->batch = Run::Batch();
    run->batch.calls = calls;
    run->batch.reported = QList<bool>(calls.size(), false);
    // Set to the full count before the loop, since a runner may report before it returns. With
    // three calls, an immediate first report leaves 2 open instead of closing the batch early.
    run->batch.open = int(calls.size());
    const qint64 depth = run->depth;
    QPointer<ActionExecutionService> self(this);
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const APIResponse::ToolCall call = calls.at(i);
        m_deps.runToolCall(call, *run->state, run->action.id, run->offered,
                           [self, run, i, depth, call](const ToolCallReport& report) {
                               if (!self)
                                   return;
                               Run::Batch& batch = run->batch;
                               // Also catches reports from an earlier batch: one from depth 1 that
                               // arrives at depth 2 is dropped. An index beyond the current batch
                               // reads as already reported, because value() falls back to true.
                               if (run->depth != depth || batch.reported.value(i, true)) {
                                   logLine(kTag + QStringLiteral("Ignoring a second report for tool call %1").arg(call.id));
                                   return;
                               }
                               batch.reported[i] = true;
                               ToolMessage message;
                               Message::ToolCallInfo info = report.info;
                               // A report without a message is a call waiting for approval. It
                               // gets a fixed answer, so the model still receives a reply for that
                               // call and the batch can close.
                               if (report.message) {
                                   message = *report.message;
                               } else {
                                   // nobody can approve during a run
                                   message = ToolMessage{call.id, call.name, kNeedsApproval};
                                   info.isLoading = false;
                                   info.error = kNeedsApproval;
                               }
                               // Overwrites whatever id the report carried, so the answer matches
                               // the call the model made.
                               message.toolCallId = call.id;
                               batch.messages.append(message);
                               batch.infos.append(info);
                               // Has to stay the last step: afterBatch may lead to another
                               // executeToolCalls, which replaces the contents of run->batch that
                               // batch refers to.
                               if (--batch.open == 0)
                                   self->afterBatch(run);
                           });
    }
}

// Adds the tool answers in the order the calls finished, each linked to its call by tool_call_id
// and not by position, then either asks the model again or ends the round at the depth limit.
void ActionExecutionService::afterBatch(const std::shared_ptr<Run>& run)
{
    const qint64 d = run->depth;
    // Read after every batch, so a changed limit applies to a run already under way.
    const qint64 m = run->state->maxCallDepth();
    const QDateTime now = m_deps.clock->now();
    for (const ToolMessage& t : run->batch.messages) {
        Message toolMessage(QUuid::createUuid(), Message::MessageRole::tool, t.content, std::nullopt, now);
        toolMessage.tool_call_id = t.toolCallId;
        run->sent.append(toolMessage);
        run->carried.append(toolMessage);
        run->roundResults.append(makeResult(Message::MessageRole::tool, t.content));
    }
    // Saved now because the next batch starts from an empty Batch.
    run->lastInfos = run->batch.infos;
    if (!ToolRound::depthReached(d, m)) {
        if (ToolRound::actionReminderDue(d, m)) {
            logLine(kTag + QStringLiteral("Approaching max tool call depth (%1/%2), adding frequency reminder.").arg(d).arg(m));
            // Added to sent alone: the model sees the reminder for the rest of this round, but it
            // reaches neither later rounds nor the results.
            run->sent.append(Message(QUuid::createUuid(), Message::MessageRole::user, ToolRound::repetitionReminder(),
                                     std::nullopt, now));
        }
        callModel(run);
        return;
    }
    logLine(kTag + QStringLiteral("Reached max tool call depth (%1), stopping further tool calls.").arg(d));
    const QString notice = stopNotice(d);
    // The limit does not fail the run. The notice closes the round in place of a final answer, and
    // the next user message follows as usual.
    run->roundResults.append(makeResult(Message::MessageRole::user, notice));
    run->carried.append(Message(QUuid::createUuid(), Message::MessageRole::user, notice, std::nullopt, now));
    finishRound(run);
}

// Publishes the round's results in order, extends the conversation and only then moves to the next
// round, whose context must already include this round's answers.
void ActionExecutionService::finishRound(const std::shared_ptr<Run>& run)
{
    for (const Result_& r : run->roundResults) {
        run->results.append(r);
        postToMain(this, [run, r] { run->onProgress(r); });
    }
    run->conversation.append(run->carried);
    run->carried.clear();
    run->roundResults.clear();
    ++run->round;
    startRound(run);
}

// Single exit for started runs: no error means success. The count drops here, ahead of the posted
// completion, so runningCount() can already be 0 while the caller is still waiting for its result.
void ActionExecutionService::finishExecution(const std::shared_ptr<Run>& run, std::optional<QString> error)
{
    --m_running;
    ActionExecution execution;
    execution.id = run->executionId;
    execution.actionId = run->action.id;
    execution.startTime = run->startTime;
    execution.endTime = m_deps.clock->now();
    execution.duration = double(run->startTime.msecsTo(*execution.endTime)) / 1000.0;
    if (error) {
        // Rounds count from 0 inside and from 1 in the log, so a failure with round 0 reads as
        // round 1.
        logLine(kTag + QStringLiteral("'%1' failed in round %2").arg(run->action.name).arg(run->round + 1));
        execution.status = ActionExecution::ExecutionStatus::failed;
        const QString text = *error;
        postToMain(this, [run, execution, text] {
            if (run->temporary) {
                run->completion(execution);
                return;
            }
            // The record is closed before the completion runs, so a caller that looks at the state
            // then finds the run ended. Results gathered before the failure are not passed on.
            run->state->finishActionExecution(run->action.id, run->executionId, ActionExecution::ExecutionStatus::failed,
                                              QList<Result_>(), execution.endTime);
            run->completion(Err<QString>{text});
        });
        return;
    }
    execution.status = ActionExecution::ExecutionStatus::success;
    execution.messageResults = run->results;
    logLine(kTag + QStringLiteral("'%1' completed: %2 results").arg(run->action.name).arg(run->results.size()));
    postToMain(this, [this, run, execution] {
        if (run->temporary)
            run->completion(execution);
        else
            recordSuccess(run, execution);
    });
}

// Closes the record, adds the statistics and saves before calling the completion, so the caller
// finds both already in the state. Temporary runs do not come here.
void ActionExecutionService::recordSuccess(const std::shared_ptr<Run>& run, const ActionExecution& execution)
{
    AppState& state = *run->state;
    state.finishActionExecution(run->action.id, run->executionId, ActionExecution::ExecutionStatus::success,
                                execution.messageResults, execution.endTime);

    // one record per run: its tokens once and every tool it called
    qint64 input = 0, output = 0, memories = 0, toolCalls = 0;
    QMap<QString, qint64> byName;
    for (const Result_& r : execution.messageResults) {
        // Results without a token count, such as user messages and tool answers, add 0.
        input += r.inputTokens.value_or(0);
        output += r.outputTokens.value_or(0);
        if (r.usedMemories)
            memories += r.usedMemories->size();
        if (r.toolCalls) {
            for (const Message::ToolCallInfo& info : *r.toolCalls) {
                ++byName[info.toolName];
                ++toolCalls;
            }
        }
    }
    StatisticsRecord record;
    record.id = QUuid::createUuid();
    record.timestamp = m_deps.clock->now();
    record.type = StatisticsRecord::RecordType::actionExecuted;
    record.modelId = run->model.id;
    record.modelName = run->model.name;
    record.inputTokens = input;
    record.outputTokens = output;
    // The memory and tool fields stay unset when nothing was counted, instead of storing 0.
    if (memories > 0)
        record.memoryCount = memories;
    if (toolCalls > 0) {
        record.toolCallCount = toolCalls;
        record.toolCallsByName = byName;
    }
    QList<StatisticsRecord> records = state.statisticsRecords();
    records.append(record);
    state.setStatisticsRecords(std::move(records));
    state.saveData();
    run->completion(execution);
}

} // namespace tegu
