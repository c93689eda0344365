// Actions made from chat sessions: their triggers and their run history; usage statistics.

#include "state/app_state.h"

#include <algorithm>

namespace tegu {

namespace {

// Edits the actions held in m_actions, with their triggers and runs, and appends usage records to
// m_statisticsRecords. A change to an existing action starts with this lookup by id and works
// through the returned pointer, which points into the list and is good only until the list next
// changes size. On a null result the caller returns with nothing changed or saved. After a change
// the order is markListChanged, the signal, then saveData, so the save sees the finished change. A
// run takes two calls: startActionExecution returns the id that finishActionExecution needs.
Action* findAction(QList<Action>& actions, const QUuid& id)
{
    const auto it = std::find_if(actions.begin(), actions.end(), [&](const Action& a) { return a.id == id; });
    return it == actions.end() ? nullptr : &*it;
}

} // namespace

void AppState::saveSessionAsAction(const QString& name, const QUuid& sessionId)
{
    const ChatSession* session = findSession(sessionId);
    if (!session)
        return;
    Action action;
    // The id has to exist before the messages are set, because copyMessageMedia takes it together
    // with the session's messages.
    action.id = QUuid::createUuid();
    action.name = name;
    // The action keeps its own copies of the media, so deleting the session loses nothing.
    action.messages = copyMessageMedia(session->messages, action.id);
    action.selectedModelId = session->selectedModelId;
    action.selectedToolIds = session->selectedToolIds;
    action.selectedMemoryLibraryIds = session->selectedMemoryLibraryIds;
    action.systemPrompt = session->systemPrompt;
    action.contextCount = session->contextCount;
    action.memorySimilarityThreshold = session->memorySimilarityThreshold;
    action.maxMemoryCount = session->maxMemoryCount;
    action.isScheduled = false;
    action.scheduleTime = std::nullopt;
    action.createdAt = QDateTime::currentDateTimeUtc();
    m_actions.append(std::move(action));
    markListChanged(ListKey::actions);
    emit actionsChanged();
    saveData();
}

void AppState::addActionTrigger(const QUuid& actionId, const QString& cronExpression)
{
    Action* action = findAction(m_actions, actionId);
    if (!action)
        return;
    ActionTrigger trigger;
    trigger.id = QUuid::createUuid();
    trigger.type = ActionTrigger::TriggerType::cron;
    trigger.cronExpression = cronExpression;
    trigger.isEnabled = true;
    trigger.createdAt = QDateTime::currentDateTimeUtc();
    action->triggers.append(std::move(trigger));
    markListChanged(ListKey::actions);
    emit actionsChanged();
    saveData();
}

void AppState::updateActionTrigger(const QUuid& actionId, const QUuid& triggerId, const QString& cronExpression,
                                   bool isEnabled)
{
    Action* action = findAction(m_actions, actionId);
    if (!action)
        return;
    // The reference lets the trigger be changed in place. The first match ends the search; an id
    // that is not found falls out of the loop with no signal and no save.
    for (ActionTrigger& trigger : action->triggers) {
        if (trigger.id != triggerId)
            continue;
        trigger.cronExpression = cronExpression;
        trigger.isEnabled = isEnabled;
        markListChanged(ListKey::actions);
        emit actionsChanged();
        saveData();
        return;
    }
}

void AppState::deleteActionTrigger(const QUuid& actionId, const QUuid& triggerId)
{
    Action* action = findAction(m_actions, actionId);
    if (!action)
        return;
    // Does nothing when no trigger has this id; the signal and the save below still follow in that
    // case.
    action->triggers.removeIf([&](const ActionTrigger& t) { return t.id == triggerId; });
    markListChanged(ListKey::actions);
    emit actionsChanged();
    saveData();
}

// Records the run as running and saves at once, so it is in the history before it has finished. No
// value is returned when the action was not found, and then no run was recorded.
std::optional<QUuid> AppState::startActionExecution(const QUuid& actionId)
{
    Action* action = findAction(m_actions, actionId);
    if (!action)
        return std::nullopt;
    ActionExecution run;
    run.id = QUuid::createUuid();
    run.actionId = action->id;
    run.startTime = QDateTime::currentDateTimeUtc();
    run.status = ActionExecution::ExecutionStatus::running;
    // Copied before the run is moved into the list, so that run is not read after the move.
    const QUuid runId = run.id;
    action->executions.prepend(std::move(run)); // newest first
    markListChanged(ListKey::actions);
    emit actionsChanged();
    saveData();
    return runId;
}

// Completes a run recorded by startActionExecution. The two optional arguments change their fields
// only when given, so a call with just a status keeps the results and times the run already has.
void AppState::finishActionExecution(const QUuid& actionId, const QUuid& executionId,
                                     ActionExecution::ExecutionStatus status,
                                     std::optional<QList<ActionExecution::MessageResult>> messageResults,
                                     std::optional<QDateTime> endTime)
{
    Action* action = findAction(m_actions, actionId);
    if (!action)
        return;
    for (ActionExecution& run : action->executions) {
        if (run.id != executionId)
            continue;
        run.status = status;
        if (messageResults)
            run.messageResults = std::move(*messageResults);
        if (endTime) {
            run.endTime = *endTime;
            // Milliseconds become seconds: a start at 10:00:00.000 and an end at 10:00:02.500 give
            // 2500 / 1000.0 = 2.5.
            run.duration = double(run.startTime.msecsTo(*endTime)) / 1000.0;
        }
        markListChanged(ListKey::actions);
        emit actionsChanged();
        saveData();
        return;
    }
}

void AppState::deleteActionExecutions(const QUuid& actionId)
{
    Action* action = findAction(m_actions, actionId);
    if (!action)
        return;
    action->executions.clear();
    markListChanged(ListKey::actions);
    emit actionsChanged();
    saveData();
}

// --- usage statistics ---------------------------------------------------------------------------

void AppState::recordStatistics(StatisticsRecord::RecordType type, std::optional<QUuid> modelId,
                                std::optional<QString> modelName, std::optional<qint64> inputTokens,
                                std::optional<qint64> outputTokens, std::optional<qint64> memoryCount,
                                std::optional<qint64> toolCallCount, std::optional<QString> toolName)
{
    StatisticsRecord record;
    record.id = QUuid::createUuid();
    record.timestamp = QDateTime::currentDateTimeUtc();
    record.type = type;
    record.modelId = modelId;
    record.modelName = std::move(modelName);
    record.inputTokens = inputTokens;
    record.outputTokens = outputTokens;
    record.memoryCount = memoryCount;
    record.toolCallCount = toolCallCount;
    // The count by name needs both values: the name "search" with a count of 3 gives {"search":
    // 3}. With either one absent the record keeps its default here.
    if (toolName && toolCallCount)
        record.toolCallsByName = QMap<QString, qint64>{{*toolName, *toolCallCount}};
    m_statisticsRecords.append(std::move(record));
    markListChanged(ListKey::statisticsRecords);
    emit statisticsRecordsChanged();
    saveData();
}

bool AppState::isStatisticsRecordInRange(const StatisticsRecord& record, const QDateTime& start, const QDateTime& end)
{
    // The range is half open: start belongs to it and end does not. Of two ranges that meet at
    // midnight, a record stamped exactly midnight falls in the later one only.
    return record.timestamp >= start && record.timestamp < end;
}

} // namespace tegu
