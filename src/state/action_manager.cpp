// Actions made from chat sessions: their triggers and their run history.

#include "state/action_manager.h"

#include <algorithm>

namespace tegu {

namespace {

Action* findAction(QList<Action>& actions, const QUuid& id)
{
    const auto it = std::find_if(actions.begin(), actions.end(), [&](const Action& a) { return a.id == id; });
    return it == actions.end() ? nullptr : &*it;
}

} // namespace

void ActionManager::saveSessionAsAction(const QString& name, const QUuid& sessionId)
{
    const ChatSession* session = m_state.findSession(sessionId);
    if (!session)
        return;
    Action action;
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
    action.isScheduled = false;
    action.scheduleTime = std::nullopt;
    action.createdAt = QDateTime::currentDateTimeUtc();
    m_state.m_actions.append(std::move(action));
    m_state.listChanged(AppState::ListKey::actions);
    m_state.saveData();
}

void ActionManager::addActionTrigger(const QUuid& actionId, const QString& cronExpression)
{
    Action* action = findAction(m_state.m_actions, actionId);
    if (!action)
        return;
    ActionTrigger trigger;
    trigger.id = QUuid::createUuid();
    trigger.type = ActionTrigger::TriggerType::cron;
    trigger.cronExpression = cronExpression;
    trigger.isEnabled = true;
    trigger.createdAt = QDateTime::currentDateTimeUtc();
    action->triggers.append(std::move(trigger));
    m_state.listChanged(AppState::ListKey::actions);
    m_state.saveData();
}

void ActionManager::updateActionTrigger(const QUuid& actionId, const QUuid& triggerId, const QString& cronExpression,
                                        bool isEnabled)
{
    Action* action = findAction(m_state.m_actions, actionId);
    if (!action)
        return;
    for (ActionTrigger& trigger : action->triggers) {
        if (trigger.id != triggerId)
            continue;
        trigger.cronExpression = cronExpression;
        trigger.isEnabled = isEnabled;
        m_state.listChanged(AppState::ListKey::actions);
        m_state.saveData();
        return;
    }
}

void ActionManager::deleteActionTrigger(const QUuid& actionId, const QUuid& triggerId)
{
    Action* action = findAction(m_state.m_actions, actionId);
    if (!action)
        return;
    action->triggers.removeIf([&](const ActionTrigger& t) { return t.id == triggerId; });
    m_state.listChanged(AppState::ListKey::actions);
    m_state.saveData();
}

std::optional<QUuid> ActionManager::startActionExecution(const QUuid& actionId)
{
    Action* action = findAction(m_state.m_actions, actionId);
    if (!action)
        return std::nullopt;
    ActionExecution run;
    run.id = QUuid::createUuid();
    run.actionId = action->id;
    run.startTime = QDateTime::currentDateTimeUtc();
    run.status = ActionExecution::ExecutionStatus::running;
    const QUuid runId = run.id;
    action->executions.prepend(std::move(run)); // newest first
    m_state.listChanged(AppState::ListKey::actions);
    m_state.saveData();
    return runId;
}

void ActionManager::finishActionExecution(const QUuid& actionId, const QUuid& executionId,
                                          ActionExecution::ExecutionStatus status,
                                          std::optional<QList<ActionExecution::MessageResult>> messageResults,
                                          std::optional<QDateTime> endTime)
{
    Action* action = findAction(m_state.m_actions, actionId);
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
            run.duration = double(run.startTime.msecsTo(*endTime)) / 1000.0;
        }
        m_state.listChanged(AppState::ListKey::actions);
        m_state.saveData();
        return;
    }
}

void ActionManager::deleteActionExecutions(const QUuid& actionId)
{
    Action* action = findAction(m_state.m_actions, actionId);
    if (!action)
        return;
    action->executions.clear();
    m_state.listChanged(AppState::ListKey::actions);
    m_state.saveData();
}

// --- usage statistics ---------------------------------------------------------------------------

} // namespace tegu
