#pragma once
// Actions made from chat sessions: their triggers and their run history.
// AppState forwards these operations here; the lists stay AppState's, changed through it.

#include "state/app_state.h"

namespace tegu {

class ActionManager {
public:
    explicit ActionManager(AppState& state)
        : m_state(state)
    {
    }

    void saveSessionAsAction(const QString& name, const QUuid& sessionId);
    void addActionTrigger(const QUuid& actionId, const QString& cronExpression);
    void updateActionTrigger(const QUuid& actionId, const QUuid& triggerId, const QString& cronExpression,
                             bool isEnabled);
    void deleteActionTrigger(const QUuid& actionId, const QUuid& triggerId);
    std::optional<QUuid> startActionExecution(const QUuid& actionId);
    void finishActionExecution(const QUuid& actionId, const QUuid& executionId, ActionExecution::ExecutionStatus status,
                               std::optional<QList<ActionExecution::MessageResult>> messageResults,
                               std::optional<QDateTime> endTime);
    void deleteActionExecutions(const QUuid& actionId);

private:
    AppState& m_state;
};

} // namespace tegu
