/*
 * Keeps the list of custom agents and the form that adds or edits one of them. Adding, editing and
 * deleting each build a changed copy of the list and hand it to save, which writes it through
 * CacheManager and replaces m_agents only if that worked. Agents are known by position, so the
 * editing and delete indexes are checked against the list before use. openAddForm or startEditing
 * fills the form, saveAgent reads it, and dismissForm discards it when the sheet closes.
 */
#include "views/settings/agents_settings_page.h"

#include "platform/dispatch.h"
#include "state/cache_manager.h"
#include "state/tools_config.h"

#include <QVariantMap>

namespace tegu {
const QStringList& AgentsSettingsPage::defaultDisabledTools()
{
    static const QStringList tools{QStringLiteral("memory-update"), QStringLiteral("todo_write"),
                                   QStringLiteral("system-notification"), QStringLiteral("delegate-to-subagent")};
    return tools;
}

AgentsSettingsPage::AgentsSettingsPage(QObject* parent) : AgentsSettingsPage(CacheManager::shared(), parent) {}

// A load that yields nothing starts the page with an empty list.
AgentsSettingsPage::AgentsSettingsPage(CacheManager& cache, QObject* parent)
    : QObject(parent), m_cache(cache), m_agents(cache.loadCustomAgents().value_or(QList<Agent>{}))
{
    refresh();
}

void AgentsSettingsPage::refresh()
{
    QStringList places;
    places.reserve(m_agents.size());
    // The row keys are the positions as text. After deleting the first of three agents the keys
    // are "0" and "1", and "0" now means the former second agent.
    for (qsizetype i = 0; i < m_agents.size(); ++i)
        places.append(QString::number(i));
    // The closure holds its own copy of the list, so its indexes stay valid when m_agents is
    // replaced.
    m_rows.setRows(std::move(places), [agents = m_agents](qsizetype i) {
        const Agent& a = agents[i];
        return QVariantMap{{QStringLiteral("title"), a.title},
                           {QStringLiteral("description"), a.description.value_or(QString())},
                           {QStringLiteral("prompt"), a.prompt},
                           {QStringLiteral("isSubAgent"), a.isSubAgent()}};
    });
}

void AgentsSettingsPage::setShowingAddAgent(bool on)
{
    if (on == m_showingAddAgent)
        return;
    // Set before dismissForm emits formChanged, so a listener reads the sheet as closed, and a
    // binding that writes the same value back returns early above.
    m_showingAddAgent = on;
    if (!on)
        dismissForm();
    emit formChanged();
}

QString AgentsSettingsPage::sheetTitle() const
{
    return m_isEditing ? QStringLiteral("编辑智能体") : QStringLiteral("添加智能体");
}

template <class T>
void AgentsSettingsPage::setField(T& field, const T& value)
{
    // Emitting only on a real change keeps a field bound in both directions from signalling in a
    // loop.
    if (field != value) {
        field = value;
        emit formChanged();
    }
}

void AgentsSettingsPage::setNewAgentTitle(const QString& text) { setField(m_title, text); }

void AgentsSettingsPage::setNewAgentDescription(const QString& text) { setField(m_description, text); }

void AgentsSettingsPage::setNewAgentPrompt(const QString& text) { setField(m_prompt, text); }

void AgentsSettingsPage::setNewAgentIsSubAgent(bool on) { setField(m_isSubAgent, on); }

QVariantList AgentsSettingsPage::toolItems() const
{
    QVariantList items;
    for (const QString& id : ToolsConfig::toolIds()) {
        const auto info = ToolsConfig::toolInfo(id);
        // A tool without info is listed under its id. "chosen" means chosen for disabling, not
        // enabled.
        items.append(QVariantMap{{QStringLiteral("id"), id},
                                 {QStringLiteral("name"), info ? info->name : id},
                                 {QStringLiteral("chosen"), m_disabledTools.contains(id)}});
    }
    return items;
}

QString AgentsSettingsPage::disabledToolsLabel() const
{
    if (m_disabledTools.isEmpty())
        return QStringLiteral("选择要禁用的工具（默认全部启用）");
    return QStringLiteral("已禁用 %1 个工具").arg(m_disabledTools.size());
}

// Trims as saveAgent does, so a title or prompt of blanks alone can't be saved.
bool AgentsSettingsPage::isSaveDisabled() const
{
    return m_title.trimmed().isEmpty() || m_prompt.trimmed().isEmpty();
}

// Writes the members directly rather than through the setters, so the whole form is announced by
// one formChanged.
void AgentsSettingsPage::openAddForm()
{
    clearSaveError();
    m_isEditing = false;
    m_editingIndex.reset();
    m_title.clear();
    m_description.clear();
    m_prompt.clear();
    m_isSubAgent = false;
    m_disabledTools = defaultDisabledTools();
    m_showingAddAgent = true;
    emit formChanged();
}

void AgentsSettingsPage::startEditing(int position)
{
    if (position < 0 || position >= m_agents.size())
        return;
    clearSaveError();
    const Agent& agent = m_agents.at(position);
    m_isEditing = true;
    m_editingIndex = position;
    m_title = agent.title;
    m_description = agent.description.value_or(QString());
    m_prompt = agent.prompt;
    m_isSubAgent = agent.isSubAgent();
    // An agent stored without a config opens with no tool disabled; the defaults are for new
    // agents.
    m_disabledTools = agent.subAgentConfig ? agent.subAgentConfig->disabledTools : QStringList{};
    emit formChanged();
    // the sheet opens on the next turn, over the filled form
    postToMain(this, [this] {
        // The form may have been dismissed, or the sheet opened, before this turn comes, so both
        // are checked again.
        if (m_isEditing && !m_showingAddAgent) {
            m_showingAddAgent = true;
            emit formChanged();
        }
    });
}

void AgentsSettingsPage::requestDelete(int position)
{
    // Stored unchecked: deleteAgent tests the range when the deletion is confirmed.
    m_pendingDeleteIndex = position;
    emit deleteChanged();
}

void AgentsSettingsPage::deleteAgent()
{
    if (!m_pendingDeleteIndex)
        return;
    const int at = *m_pendingDeleteIndex;
    // Reset before the write, so the confirmation closes whether or not the write succeeds; a
    // failure then shows through saveError.
    m_pendingDeleteIndex.reset();
    if (at >= 0 && at < m_agents.size()) {
        QList<Agent> next = m_agents;
        next.removeAt(at);
        save(std::move(next));
    }
    emit deleteChanged();
}

void AgentsSettingsPage::cancelDelete()
{
    m_pendingDeleteIndex.reset();
    emit deleteChanged();
}

void AgentsSettingsPage::resetForm()
{
    m_title.clear();
    m_description.clear();
    m_prompt.clear();
    m_isSubAgent = false;
    // Left empty here; openAddForm puts the default tools in for a new agent.
    m_disabledTools.clear();
    emit formChanged();
}

void AgentsSettingsPage::clearSaveError()
{
    if (m_saveError.isEmpty())
        return;
    m_saveError.clear();
    // saveError is announced by agentsChanged, not by formChanged.
    emit agentsChanged();
}

void AgentsSettingsPage::dismissForm()
{
    clearSaveError(); // it spoke of the form going away
    // Also calls off an opening that startEditing has posted but that has not run yet.
    m_isEditing = false;
    m_editingIndex.reset();
    resetForm();
}

void AgentsSettingsPage::cancelForm()
{
    // Lowered without the setter, since the formChanged from dismissForm announces the closed
    // sheet along with the emptied form.
    m_showingAddAgent = false;
    dismissForm();
}

void AgentsSettingsPage::saveAgent()
{
    if (isSaveDisabled())
        return;
    Agent agent;
    agent.title = m_title.trimmed();
    agent.prompt = m_prompt.trimmed();
    const QString description = m_description.trimmed();
    // A blank description stays absent instead of being stored as an empty text.
    if (!description.isEmpty())
        agent.description = description;
    // Stored for ordinary agents as well, so their disabled tools are kept too.
    agent.subAgentConfig = SubAgentConfig{m_isSubAgent, m_disabledTools, 10};

    QList<Agent> next = m_agents;
    // An editing index outside the list falls through to append, so what was typed is not lost.
    if (m_isEditing && m_editingIndex && *m_editingIndex >= 0 && *m_editingIndex < next.size())
        next[*m_editingIndex] = agent;
    else
        next.append(agent);
    if (!save(std::move(next)))
        return; // the form keeps what was typed; the page says why
    m_showingAddAgent = false;
    dismissForm();
}

void AgentsSettingsPage::toggleDisabledTool(const QString& toolId)
{
    if (m_disabledTools.contains(toolId))
        m_disabledTools.removeAll(toolId);
    else
        m_disabledTools.append(toolId);
    emit formChanged();
}

bool AgentsSettingsPage::save(QList<Agent> agents)
{
    // The list shown is what the file holds: a write that failed changes nothing, and says why.
    QString why;
    if (!m_cache.saveCustomAgents(agents, &why)) {
        m_saveError = QStringLiteral("保存失败：") + why;
        emit agentsChanged();
        return false;
    }
    m_saveError.clear();
    // Has to come before refresh, which builds the rows from m_agents. agentsChanged follows last,
    // when rows, hasAgents and saveError agree.
    m_agents = std::move(agents);
    refresh();
    emit agentsChanged();
    return true;
}

} // namespace tegu
