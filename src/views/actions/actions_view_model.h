#pragma once
// The actions tab: the list of saved actions, the selected one's card, triggers and history,
// the add-trigger and rename sheets, and the runs started here. Every change goes through
// AppState; runs go through the action executor as recorded runs. Each group of what the
// screen shows is announced only when it changed: a list sent again becomes a new script copy
// of it, held until the script engine collects, and runs change the stored actions often.

#include "state/action_records.h"
#include "views/actions/action_list_model.h"
#include "views/actions/execution_list_model.h"

#include <QColor>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tegu {

class ActionExecutionInterface;
class AppState;

class ActionsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool hasActions READ hasActions NOTIFY actionsChanged)
    Q_PROPERTY(tegu::ActionListModel* actionList READ actionList CONSTANT)
    Q_PROPERTY(QString selectedActionId READ selectedActionId WRITE select NOTIFY actionsChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY actionsChanged)
    // the card
    Q_PROPERTY(QString name READ name NOTIFY cardChanged)
    Q_PROPERTY(bool isExecuting READ isExecuting NOTIFY executingChanged)
    Q_PROPERTY(QVariantList settingsRows READ settingsRows NOTIFY cardChanged)
    Q_PROPERTY(QVariantList rounds READ rounds NOTIFY cardChanged)
    Q_PROPERTY(QString createdText READ createdText NOTIFY cardChanged)
    // triggers
    Q_PROPERTY(QVariantList triggers READ triggers NOTIFY triggersChanged)
    Q_PROPERTY(QString editingTriggerId READ editingTriggerId NOTIFY triggersChanged)
    Q_PROPERTY(QString editingCronExpression MEMBER m_editingCronExpression NOTIFY editingCronExpressionChanged)
    // history
    Q_PROPERTY(tegu::ExecutionListModel* executions READ executions CONSTANT)
    Q_PROPERTY(bool hasExecutions READ hasExecutions NOTIFY historyChanged)
    // sheets
    Q_PROPERTY(bool showingAddTriggerModal READ showingAddTriggerModal NOTIFY sheetsChanged)
    Q_PROPERTY(QString newCronExpression READ newCronExpression WRITE setNewCronExpression NOTIFY sheetsChanged)
    Q_PROPERTY(bool canAddTrigger READ canAddTrigger NOTIFY sheetsChanged)
    Q_PROPERTY(bool showingEditActionName READ showingEditActionName NOTIFY sheetsChanged)
    Q_PROPERTY(QString editingActionName READ editingActionName WRITE setEditingActionName NOTIFY sheetsChanged)
    Q_PROPERTY(bool canSaveName READ canSaveName NOTIFY sheetsChanged)
    // look
    Q_PROPERTY(QColor listBackground READ listBackground NOTIFY lookChanged)
    Q_PROPERTY(bool compact READ compact NOTIFY lookChanged)

public:
    static inline const QString kCronPlaceholder = QStringLiteral("例如: 0 0 9 * * (每天9点)");

    explicit ActionsViewModel(QObject* parent = nullptr);
    ActionsViewModel(AppState& state, ActionExecutionInterface* executor, QObject* parent = nullptr);
    ~ActionsViewModel() override;
    // The state that screens made in QML use.
    static void setAppState(AppState* state);

    bool hasActions() const;
    ActionListModel* actionList() { return &m_actionList; }
    QString selectedActionId() const;
    bool hasSelection() const { return selected() != nullptr; }
    Q_INVOKABLE void select(const QString& actionId);
    // When nothing is selected, the first action.
    Q_INVOKABLE void selectFirstActionIfNeeded();

    QString name() const;
    bool isExecuting() const;
    // [{icon, text}]: model, tools, memory libraries, each when it applies.
    QVariantList settingsRows() const;
    // [{number, title, content}] for each user message.
    QVariantList rounds() const;
    QString createdText() const;
    QVariantList triggers() const;
    QString editingTriggerId() const;
    ExecutionListModel* executions() { return &m_executions; }
    bool hasExecutions() const;

    Q_INVOKABLE void executeAction();
    Q_INVOKABLE void editActionName();
    Q_INVOKABLE void saveActionName();
    Q_INVOKABLE void cancelEditName();
    Q_INVOKABLE void deleteAction();
    Q_INVOKABLE void openAddTrigger();
    Q_INVOKABLE void addTrigger();
    Q_INVOKABLE void cancelAddTrigger();
    Q_INVOKABLE void startEditingTrigger(const QString& triggerId);
    Q_INVOKABLE void updateTrigger(const QString& triggerId);
    Q_INVOKABLE void toggleTrigger(const QString& triggerId);
    Q_INVOKABLE void deleteTrigger(const QString& triggerId);
    Q_INVOKABLE void clearHistory();

    bool showingAddTriggerModal() const { return m_showingAddTrigger; }
    QString newCronExpression() const { return m_newCronExpression; }
    void setNewCronExpression(const QString& text);
    bool canAddTrigger() const;
    bool showingEditActionName() const { return m_showingEditName; }
    QString editingActionName() const { return m_editingActionName; }
    void setEditingActionName(const QString& text);
    bool canSaveName() const;

    QColor listBackground() const;
    bool compact() const;

    // The confirming buttons of the naming sheets: something besides blanks was typed.
    static bool isConfirmable(const QString& text);

signals:
    void actionsChanged(); // whether there are any, and which is chosen
    void cardChanged();
    void executingChanged();
    void triggersChanged();
    void historyChanged();
    void sheetsChanged();
    void lookChanged();
    void editingCronExpressionChanged();

private:
    // What the screen shows, as last announced.
    struct Shown {
        bool hasActions = false;
        QString selectedActionId;
        bool hasSelection = false;
        QString name;
        QVariantList settingsRows;
        QVariantList rounds;
        QString createdText;
        bool isExecuting = false;
        QVariantList triggers;
        QString editingTriggerId;
        bool hasExecutions = false;
    };

    const Action* selected() const;
    const ActionTrigger* findTrigger(const QString& triggerId) const;
    // Brings the rows and what the screen shows to the state, announcing what changed.
    void refresh();
    Shown shownNow() const;

    AppState& m_state;
    ActionExecutionInterface* m_executor = nullptr;
    ActionListModel m_actionList;
    ExecutionListModel m_executions;
    Shown m_shown;
    std::optional<QUuid> m_selectedId;
    std::optional<QUuid> m_executingId;
    std::optional<QUuid> m_editingTriggerId;
    QString m_editingCronExpression;
    bool m_showingAddTrigger = false;
    QString m_newCronExpression;
    bool m_showingEditName = false;
    QString m_editingActionName;
};

} // namespace tegu
