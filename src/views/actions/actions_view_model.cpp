/*
 * Drives the actions screen from the shared application state. Commands write to that state or to
 * drafts kept here, and refresh() compares what the screen should show with the snapshot last
 * announced, emitting one signal per group that differs. Changes of the stored actions or models
 * made elsewhere lead to the same refresh(). The selection, the running action and the trigger
 * being edited are held as ids and looked up again when needed, since stored items can be replaced
 * or removed in between.
 */
#include "views/actions/actions_view_model.h"

#include "actions/action_execution_service.h"
#include "platform/desktop_notifications.h"
#include "platform/log.h"
#include "platform/text.h"
#include "state/app_state.h"
#include "state/save_policy.h"
#include "tools/dispatch/tool_round.h"


namespace tegu {

namespace {

const QString kTag = QStringLiteral("[ActionsView] ");
// Read in the constructor of a QML-made view model; setting it later doesn't move existing ones,
// whose m_state is a reference fixed at construction.
AppState* g_state = nullptr;

QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces); }

} // namespace

void ActionsViewModel::setAppState(AppState* state) { g_state = state; }

ActionsViewModel::ActionsViewModel(QObject* parent)
    : ActionsViewModel(g_state ? *g_state : AppState::shared(), nullptr, parent)
{
}

// The state is held by reference and has to outlive this object. A null executor is allowed:
// executeAction() then picks one at run time.
ActionsViewModel::ActionsViewModel(AppState& state, ActionExecutionInterface* executor, QObject* parent)
    : QObject(parent), m_state(state), m_executor(executor)
{
    connect(&m_state, &AppState::actionsChanged, this, &ActionsViewModel::refresh);
    connect(&m_state, &AppState::modelsChanged, this, &ActionsViewModel::refresh);
    connect(&m_state, &AppState::themeChanged, this, &ActionsViewModel::lookChanged);
    connect(&m_state, &AppState::uiModeChanged, this, &ActionsViewModel::lookChanged);
    selectFirstActionIfNeeded();
    refresh();
}

ActionsViewModel::~ActionsViewModel() = default;

// The pointer goes into the state's list, so copy what you need before changing the actions. Null
// can also mean a chosen id that is no longer stored: selectedActionId() still gives it while
// hasSelection() is false. A non-null result implies that m_selectedId holds a value, which
// callers rely on.
const Action* ActionsViewModel::selected() const
{
    if (!m_selectedId)
        return nullptr;
    for (const Action& a : m_state.actions())
        if (a.id == *m_selectedId)
            return &a;
    return nullptr;
}

// Searches the chosen action's triggers alone, so the id of another action's trigger gives null.
// Non-null implies that m_selectedId is set.
const ActionTrigger* ActionsViewModel::findTrigger(const QString& triggerId) const
{
    const Action* action = selected();
    if (!action)
        return nullptr;
    const QUuid id(triggerId);
    for (const ActionTrigger& t : action->triggers)
        if (t.id == id)
            return &t;
    return nullptr;
}

// After a rename, for example, the name differs and cardChanged() goes out, while triggers and
// history compare equal and stay silent; the list row is reported by the model's own sync.
void ActionsViewModel::refresh()
{
    const Action* action = selected();
    m_actionList.sync(m_state.actions(), m_selectedId);
    m_executions.setExecutions(action ? action->executions : QList<ActionExecution>());
    Shown now = shownNow();
    const bool list = now.hasActions != m_shown.hasActions || now.selectedActionId != m_shown.selectedActionId
        || now.hasSelection != m_shown.hasSelection;
    const bool card = now.name != m_shown.name || now.settingsRows != m_shown.settingsRows
        || now.rounds != m_shown.rounds || now.createdText != m_shown.createdText;
    const bool executing = now.isExecuting != m_shown.isExecuting;
    const bool triggers = now.triggers != m_shown.triggers || now.editingTriggerId != m_shown.editingTriggerId;
    const bool history = now.hasExecutions != m_shown.hasExecutions;
    // Stored before the signals, so a handler that leads back into refresh() compares against the
    // new snapshot and doesn't announce the same change again.
    m_shown = std::move(now);
    if (list)
        emit actionsChanged();
    if (card)
        emit cardChanged();
    if (executing)
        emit executingChanged();
    if (triggers)
        emit triggersChanged();
    if (history)
        emit historyChanged();
}

ActionsViewModel::Shown ActionsViewModel::shownNow() const
{
    // Filled by position: the order has to match the fields of Shown, and swapping two of the same
    // type would still compile.
    return Shown{hasActions(), selectedActionId(), hasSelection(), name(),       settingsRows(), rounds(),
                 createdText(), isExecuting(),      triggers(),     editingTriggerId(), hasExecutions()};
}

bool ActionsViewModel::hasActions() const { return !m_state.actions().isEmpty(); }

QString ActionsViewModel::selectedActionId() const { return m_selectedId ? idText(*m_selectedId) : QString(); }

void ActionsViewModel::select(const QString& actionId)
{
    // Text that isn't a UUID parses to a null id and clears the selection. An id that no action
    // has is kept as given.
    const QUuid id(actionId);
    m_selectedId = id.isNull() ? std::nullopt : std::optional<QUuid>(id);
    refresh();
}

void ActionsViewModel::selectFirstActionIfNeeded()
{
    if (!m_selectedId && !m_state.actions().isEmpty()) {
        m_selectedId = m_state.actions().first().id;
        refresh();
    }
}

QString ActionsViewModel::name() const
{
    const Action* a = selected();
    return a ? a->name : QString();
}

// The first test matters: with no run and no selection both optionals are empty and would compare
// equal. Choosing another action during a run gives false, going back to the running one gives
// true.
bool ActionsViewModel::isExecuting() const { return m_executingId && m_executingId == m_selectedId; }

QVariantList ActionsViewModel::settingsRows() const
{
    QVariantList rows;
    const Action* a = selected();
    if (!a)
        return rows;
    const auto row = [](const QString& icon, const QString& text) {
        return QVariantMap{{QStringLiteral("icon"), icon}, {QStringLiteral("text"), text}};
    };
    if (a->selectedModelId) {
        for (const AIModel& m : m_state.models()) {
            if (m.id == *a->selectedModelId) {
                rows.append(row(QStringLiteral("cpu"), QStringLiteral("模型: ") + m.name));
                break;
            }
        }
    }
    // counted as the chat counts them: only what a run can offer
    const bool notificationsAllowed =
        DesktopNotifications::shared().authorizationStatus() == DesktopNotifications::AuthorizationStatus::authorized;
    // A count of zero is false here, so the row is left out.
    if (const qsizetype tools = ToolRound::offeredToolCount(a->selectedToolIds,
                                                           ToolRound::availableToolIds(m_state, notificationsAllowed)))
        rows.append(row(QStringLiteral("wrench.and.screwdriver"), QStringLiteral("工具: %1个").arg(tools)));
    if (!a->selectedMemoryLibraryIds.isEmpty())
        rows.append(row(QStringLiteral("books.vertical"),
                        QStringLiteral("记忆库: %1个").arg(a->selectedMemoryLibraryIds.size())));
    return rows;
}

QVariantList ActionsViewModel::rounds() const
{
    QVariantList list;
    const Action* a = selected();
    if (!a)
        return list;
    // Counts user messages, not positions: user, assistant, user gives rounds 1 and 2.
    int number = 0;
    for (const Message& m : a->messages) {
        if (m.role != Message::MessageRole::user)
            continue;
        ++number;
        list.append(QVariantMap{{QStringLiteral("id"), idText(m.id)},
                                {QStringLiteral("title"), QStringLiteral("第 %1 轮对话").arg(number)},
                                {QStringLiteral("content"), m.content}});
    }
    return list;
}

QString ActionsViewModel::createdText() const
{
    const Action* a = selected();
    return a ? QStringLiteral("创建于 ") + text::formatDate(a->createdAt) : QString();
}

QVariantList ActionsViewModel::triggers() const
{
    QVariantList list;
    const Action* a = selected();
    if (!a)
        return list;
    // The editing mark is part of the row, so starting or ending an edit makes the lists differ
    // and refresh() emits triggersChanged().
    for (const ActionTrigger& t : a->triggers)
        list.append(QVariantMap{{QStringLiteral("id"), idText(t.id)},
                                {QStringLiteral("type"), ActionTrigger::rawValue(t.type)},
                                {QStringLiteral("cronExpression"), t.cronExpression},
                                {QStringLiteral("isEnabled"), t.isEnabled},
                                {QStringLiteral("editing"), m_editingTriggerId == t.id}});
    return list;
}

QString ActionsViewModel::editingTriggerId() const { return m_editingTriggerId ? idText(*m_editingTriggerId) : QString(); }

bool ActionsViewModel::hasExecutions() const
{
    const Action* a = selected();
    return a && !a->executions.isEmpty();
}

void ActionsViewModel::executeAction()
{
    const Action* a = selected();
    if (!a)
        return;
    // Looked up for this run: the one given to the constructor wins, then
    // ActionServices::executor, then the shared service.
    ActionExecutionInterface* executor =
        m_executor ? m_executor : (ActionServices::executor ? ActionServices::executor : &ActionExecutionService::shared());
    // Set before the executor is called, so a callback that comes back at once still clears it
    // instead of leaving the action marked as running.
    m_executingId = a->id;
    refresh();
    // The run can outlast the screen; the guarded pointer turns null when this object is
    // destroyed, and the callback then does nothing.
    QPointer<ActionsViewModel> self(this);
    logLine(kTag + QStringLiteral("Running '%1'").arg(a->name));
    executor->executeAction(*a, m_state, false, [self](Result<ActionExecution, QString>) {
        if (!self)
            return;
        self->m_executingId.reset();
        self->refresh();
    });
}

void ActionsViewModel::editActionName()
{
    const Action* a = selected();
    if (!a)
        return;
    m_editingActionName = a->name;
    m_showingEditName = true;
    emit sheetsChanged();
}

void ActionsViewModel::saveActionName()
{
    if (!selected())
        return;
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] {
        QList<Action> list = m_state.actions();
        for (Action& a : list)
            if (a.id == *m_selectedId)
                a.name = m_editingActionName; // as typed
        m_state.setActions(std::move(list));
    });
    m_showingEditName = false;
    emit sheetsChanged();
}

void ActionsViewModel::cancelEditName()
{
    m_showingEditName = false;
    emit sheetsChanged();
}

void ActionsViewModel::deleteAction()
{
    const Action* a = selected();
    if (!a)
        return;
    const QUuid id = a->id;
    QList<Action> list = m_state.actions();
    list.removeIf([&](const Action& x) { return x.id == id; });
    // Deleting B from A, B, C selects A; deleting the last action leaves none. Chosen before the
    // state changes, so a refresh set off by setActions() already finds the new selection.
    m_selectedId = list.isEmpty() ? std::nullopt : std::optional<QUuid>(list.first().id);
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] { m_state.setActions(std::move(list)); });
    refresh();
}

void ActionsViewModel::openAddTrigger()
{
    m_showingAddTrigger = true;
    emit sheetsChanged();
}

void ActionsViewModel::addTrigger()
{
    if (!selected() || !canAddTrigger())
        return;
    m_state.addActionTrigger(*m_selectedId, m_newCronExpression);
    m_newCronExpression.clear();
    m_showingAddTrigger = false;
    emit sheetsChanged();
}

void ActionsViewModel::cancelAddTrigger()
{
    m_newCronExpression.clear();
    m_showingAddTrigger = false;
    emit sheetsChanged();
}

void ActionsViewModel::startEditingTrigger(const QString& triggerId)
{
    const ActionTrigger* t = findTrigger(triggerId);
    if (!t)
        return;
    m_editingTriggerId = t->id;
    m_editingCronExpression = t->cronExpression;
    emit editingCronExpressionChanged();
    refresh();
}

void ActionsViewModel::updateTrigger(const QString& triggerId)
{
    const ActionTrigger* t = findTrigger(triggerId);
    if (!t)
        return;
    // Copied out because t may dangle once the state changes. The editing state is cleared before
    // the update, so a refresh set off by it already shows the row closed.
    const QUuid id = t->id;
    const bool enabled = t->isEnabled;
    m_editingTriggerId.reset();
    const QString cron = m_editingCronExpression;
    m_editingCronExpression.clear();
    emit editingCronExpressionChanged();
    m_state.updateActionTrigger(*m_selectedId, id, cron, enabled);
    // The editing id is kept here and not in the state, so the closed row has to be announced even
    // when the update changes nothing.
    refresh();
}

void ActionsViewModel::toggleTrigger(const QString& triggerId)
{
    const ActionTrigger* t = findTrigger(triggerId);
    if (!t)
        return;
    m_state.updateActionTrigger(*m_selectedId, t->id, t->cronExpression, !t->isEnabled);
}

void ActionsViewModel::deleteTrigger(const QString& triggerId)
{
    const ActionTrigger* t = findTrigger(triggerId);
    if (!t)
        return;
    m_state.deleteActionTrigger(*m_selectedId, t->id);
}

void ActionsViewModel::clearHistory()
{
    if (selected())
        m_state.deleteActionExecutions(*m_selectedId);
}

void ActionsViewModel::setNewCronExpression(const QString& text)
{
    // Stops a two-way bound field from answering its own change. The signal below also makes QML
    // read canAddTrigger again, so the button follows the typing.
    if (m_newCronExpression == text)
        return;
    m_newCronExpression = text;
    emit sheetsChanged();
}

bool ActionsViewModel::canAddTrigger() const { return isConfirmable(m_newCronExpression); }

void ActionsViewModel::setEditingActionName(const QString& text)
{
    if (m_editingActionName == text)
        return;
    m_editingActionName = text;
    emit sheetsChanged();
}

bool ActionsViewModel::canSaveName() const { return isConfirmable(m_editingActionName); }

// Trims for the test alone; the drafts keep their blanks, so a name typed with spaces around it
// passes and is stored with them.
bool ActionsViewModel::isConfirmable(const QString& text) { return !text::trimWhitespaceAndNewlines(text).isEmpty(); }

QColor ActionsViewModel::listBackground() const
{
    // Opaque dark grey for the dark theme; otherwise mid grey at 5% opacity, which lets the
    // backdrop show through.
    if (m_state.theme() == AppState::Theme::dark)
        return QColor(0x2A, 0x2A, 0x2A);
    return QColor::fromRgbF(0.5, 0.5, 0.5, 0.05);
}

bool ActionsViewModel::compact() const { return m_state.uiMode() == AppState::UIMode::compact; }

} // namespace tegu
