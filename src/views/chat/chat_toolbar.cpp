/*
 * Turns the current session and the app's model, tool and memory-library lists into the texts,
 * flags and rows the pills bind to. The getters keep no derived copy: they read the state afresh,
 * and the one changed signal, fed by the session watch and the state's own signals, makes QML read
 * them again. Choices go out through callbacks, each tested before the call because it may be
 * empty. The popover flags live here and are announced separately by popoversChanged.
 */
#include "views/chat/chat_toolbar.h"

#include "state/app_state.h"
#include "tools/dispatch/tool_round.h"
#include "views/chat/tool_picker.h"

namespace tegu {

ChatToolbar::ChatToolbar(AppState& state, Operations operations, QObject* parent)
    : QObject(parent), m_state(state), m_ops(std::move(operations)), m_watch(state), m_models(state)
{
    connect(&m_watch, &CurrentSessionWatch::changed, this, &ChatToolbar::changed);
    connect(&state, &AppState::modelsChanged, this, &ChatToolbar::changed);
    connect(&state, &AppState::toolsChanged, this, &ChatToolbar::changed);
    connect(&state, &AppState::memoryLibrariesChanged, this, &ChatToolbar::changed);
    connect(&state, &AppState::taskManagementEnabledChanged, this, &ChatToolbar::changed);
}

// Null without a session, without a selected model, or when the selected id is no longer in the
// model list. The pointer leads into the state's list, so use it at once and don't keep it.
const AIModel* ChatToolbar::currentModel() const
{
    const ChatSession* s = m_watch.current();
    if (!s || !s->selectedModelId)
        return nullptr;
    for (const AIModel& m : m_state.models())
        if (m.id == *s->selectedModelId)
            return &m;
    return nullptr;
}

QString ChatToolbar::currentModelId() const
{
    const AIModel* model = currentModel();
    return model ? model->id.toString(QUuid::WithoutBraces).toUpper() : QString();
}

QString ChatToolbar::modelPillText() const
{
    const ChatSession* s = m_watch.current();
    return ModelListModel::displayName(m_state, s ? s->selectedModelId : std::nullopt);
}

QString ChatToolbar::toolsPillText(qsizetype count) { return QStringLiteral("工具(%1)").arg(count); }

qsizetype ChatToolbar::selectedAvailableToolCount() const
{
    const ChatSession* s = m_watch.current();
    if (!s)
        return 0;
    // Without an availableTools callback the set is empty, so no selected tool counts as
    // available.
    return ToolRound::offeredToolCount(s->selectedToolIds, m_ops.availableTools ? m_ops.availableTools() : QSet<QString>());
}

// Also false when no model is found, so the pill is then drawn at half opacity and a click on it
// raises the alert.
bool ChatToolbar::currentModelCallsTools() const
{
    const AIModel* m = currentModel();
    return m && m->tool_call;
}

QString ChatToolbar::memoryPillText(qsizetype count)
{
    return count < 1 ? QStringLiteral("记忆") : QStringLiteral("记忆（%1）").arg(count);
}

QString ChatToolbar::memoryPillText() const
{
    const ChatSession* s = m_watch.current();
    return memoryPillText(s ? s->selectedMemoryLibraryIds.size() : 0);
}

bool ChatToolbar::memoryMenuShown() const
{
    const ChatSession* s = m_watch.current();
    return !m_state.memoryLibraries().isEmpty() && s && s->maxMemoryCount > 0;
}

QVariantList ChatToolbar::memoryRows() const
{
    const ChatSession* s = m_watch.current();
    QVariantList rows;
    for (const MemoryLibrary& lib : m_state.memoryLibraries()) {
        // This id string comes back through toggleMemoryLibrary, which parses it into a QUuid
        // again. Without a session every row is unchecked.
        rows << QVariantMap{{QStringLiteral("id"), lib.id.toString(QUuid::WithoutBraces).toUpper()},
                            {QStringLiteral("text"), QStringLiteral("%1（%2）").arg(lib.name).arg(lib.memoryIds.size())},
                            {QStringLiteral("checked"), s && s->selectedMemoryLibraryIds.contains(lib.id)}};
    }
    return rows;
}

// Takes one of the popover members by reference and signals only on a real change, so closing a
// closed popover is silent.
void ChatToolbar::setFlag(bool& flag, bool value)
{
    if (flag == value)
        return;
    flag = value;
    emit popoversChanged();
}

void ChatToolbar::toggleModelPicker() { setFlag(m_showModelPicker, !m_showModelPicker); }

void ChatToolbar::clearModel()
{
    if (m_ops.selectModel)
        m_ops.selectModel(std::nullopt);
    setFlag(m_showModelPicker, false);
}

void ChatToolbar::chooseModel(const QString& modelId)
{
    const QUuid id = QUuid::fromString(modelId);
    const AIModel* chosen = nullptr;
    // The id must still name a model in the list; for a stale or malformed one nothing is selected
    // and the picker stays as it was.
    for (const AIModel& m : m_state.models())
        if (m.id == id) {
            chosen = &m;
            break;
        }
    if (!chosen)
        return;
    if (ModelListModel::isAgentName(chosen->name) && m_state.contentRenderMode() != ContentRenderMode::debug) {
        // the alert answers the choice: the menu goes with it, so that one Escape leaves both
        setFlag(m_showModelPicker, false);
        setFlag(m_showAgentModelAlert, true);
        return;
    }
    if (m_ops.selectModel)
        m_ops.selectModel(id);
    setFlag(m_showModelPicker, false);
}

bool ChatToolbar::hasModels() const { return !m_state.models().isEmpty(); }

void ChatToolbar::openModelSettings()
{
    // the settings tab, opened at its models page
    constexpr qint64 kSettingsTab = 3;
    // The section goes first, so whatever reacts to the tab request already finds the page to
    // open.
    m_state.setRequestedSettingsSection(QStringLiteral("models"));
    m_state.setRequestedTabIndex(kSettingsTab);
    setFlag(m_showModelPicker, false);
}

void ChatToolbar::clickToolsPill()
{
    if (currentModelCallsTools())
        setFlag(m_showToolsPicker, !m_showToolsPicker);
    else
        setFlag(m_showToolUnsupportedAlert, true);
}

void ChatToolbar::toggleMemoryPicker() { setFlag(m_showMemoryPicker, !m_showMemoryPicker); }

void ChatToolbar::clearMemoryLibraries()
{
    if (m_ops.setMemoryLibraries)
        m_ops.setMemoryLibraries({});
    setFlag(m_showMemoryPicker, false);
}

// Leaves the picker open, unlike clearing, so several libraries can be ticked in one visit.
void ChatToolbar::toggleMemoryLibrary(const QString& libraryId)
{
    if (m_ops.toggleMemoryLibrary)
        m_ops.toggleMemoryLibrary(QUuid::fromString(libraryId));
}

} // namespace tegu
