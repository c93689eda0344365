// Actions made from chat sessions: their triggers and their run history.

#include "state/action_manager.h"

#include <algorithm>

namespace tegu {

// Takes a snapshot of the session's messages and settings under a new id. An unknown session id
// adds nothing and saves nothing. Triggers and run history are not filled in, since a session has
// nothing to give them.
void ActionManager::saveSessionAsAction(const QString& name, const QUuid& sessionId)
{
    const ChatSession* session = m_state.findSession(sessionId);
    if (!session)
        return;
    Action action;
    // The id has to exist before the media is copied, because copyMessageMedia() is given it.
    action.id = QUuid::createUuid();
    action.name = name;
    // The action keeps its own copies of the media, so deleting the session loses nothing.
    action.messages = m_state.copyMessageMedia(session->messages, action.id);
    action.selectedModelId = session->selectedModelId;
    action.selectedToolIds = session->selectedToolIds;
    action.selectedMemoryLibraryIds = session->selectedMemoryLibraryIds;
    action.systemPrompt = session->systemPrompt;
    action.contextCount = session->contextCount;
    action.memorySimilarityThreshold = session->memorySimilarityThreshold;
    action.maxMemoryCount = session->maxMemoryCount;
    // Adding or updating a trigger later touches neither of these two fields, so isScheduled does
    // not tell whether an action has triggers.
    action.isScheduled = false;
    action.scheduleTime = std::nullopt;
    action.createdAt = QDateTime::currentDateTimeUtc();
    m_state.m_actions.append(std::move(action));
    m_state.listChangedAndSaved(AppState::ListKey::actions);
}

// The expression is stored as given, without being parsed. Adding the same one twice gives two
// triggers with separate ids.
void ActionManager::addActionTrigger(const QUuid& actionId, const QString& cronExpression)
{
    Action* action = AppState::findById(m_state.m_actions, actionId);
    if (!action)
        return;
    ActionTrigger trigger;
    trigger.id = QUuid::createUuid();
    trigger.type = ActionTrigger::TriggerType::cron;
    trigger.cronExpression = cronExpression;
    trigger.isEnabled = true;
    trigger.createdAt = QDateTime::currentDateTimeUtc();
    action->triggers.append(std::move(trigger));
    m_state.listChangedAndSaved(AppState::ListKey::actions);
}

// Both values are replaced together, so a caller that only switches a trigger on or off must pass
// its current expression as well.
void ActionManager::updateActionTrigger(const QUuid& actionId, const QUuid& triggerId, const QString& cronExpression,
                                        bool isEnabled)
{
    Action* action = AppState::findById(m_state.m_actions, actionId);
    if (!action)
        return;
    ActionTrigger* trigger = AppState::findById(action->triggers, triggerId);
    if (!trigger)
        return;
    trigger->cronExpression = cronExpression;
    trigger->isEnabled = isEnabled;
    m_state.listChangedAndSaved(AppState::ListKey::actions);
}

void ActionManager::deleteActionTrigger(const QUuid& actionId, const QUuid& triggerId)
{
    Action* action = AppState::findById(m_state.m_actions, actionId);
    if (!action)
        return;
    // An unknown trigger id removes nothing, yet the list is still announced and saved.
    action->triggers.removeIf([&](const ActionTrigger& t) { return t.id == triggerId; });
    m_state.listChangedAndSaved(AppState::ListKey::actions);
}

// Records a run as running and returns its id, which finishActionExecution() needs to find it
// again. Without the action there is no record and no id.
std::optional<QUuid> ActionManager::startActionExecution(const QUuid& actionId)
{
    Action* action = AppState::findById(m_state.m_actions, actionId);
    if (!action)
        return std::nullopt;
    ActionExecution run;
    run.id = QUuid::createUuid();
    run.actionId = action->id;
    run.startTime = QDateTime::currentDateTimeUtc();
    run.status = ActionExecution::ExecutionStatus::running;
    // Copied out first, because the run is moved into the history on the next line.
    const QUuid runId = run.id;
    action->executions.prepend(std::move(run)); // newest first
    m_state.listChangedAndSaved(AppState::ListKey::actions);
    return runId;
}

// Looks up the action and the run afresh by id. If either was deleted while the run was under way,
// the outcome is dropped and nothing is saved.
void ActionManager::finishActionExecution(const QUuid& actionId, const QUuid& executionId,
                                          ActionExecution::ExecutionStatus status,
                                          std::optional<QList<ActionExecution::MessageResult>> messageResults,
                                          std::optional<QDateTime> endTime)
{
    Action* action = AppState::findById(m_state.m_actions, actionId);
    if (!action)
        return;
    ActionExecution* run = AppState::findById(action->executions, executionId);
    if (!run)
        return;
    run->status = status;
    // No value keeps the results already recorded, while an empty list replaces them with nothing.
    if (messageResults)
        run->messageResults = std::move(*messageResults);
    if (endTime) {
        run->endTime = *endTime;
        // Milliseconds become seconds: an end 2500 ms after the start gives 2.5. Without an end
        // time, endTime and duration both stay as they were.
        run->duration = double(run->startTime.msecsTo(*endTime)) / 1000.0;
    }
    m_state.listChangedAndSaved(AppState::ListKey::actions);
}

void ActionManager::deleteActionExecutions(const QUuid& actionId)
{
    Action* action = AppState::findById(m_state.m_actions, actionId);
    if (!action)
        return;
    // Entries still running go too, and a later finishActionExecution() for one of them then finds
    // no run and returns.
    action->executions.clear();
    m_state.listChangedAndSaved(AppState::ListKey::actions);
}

// --- usage statistics ---------------------------------------------------------------------------

} // namespace tegu
