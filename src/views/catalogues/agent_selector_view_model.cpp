/*
 * Feeds the agent picker from two sources, the custom agents in the cache and the catalogue
 * service, merged into one group list by prependCustomAgents. The rows are not stored: groupRows
 * and agentRows derive them from that list, the group index, the search text and the chosen agent
 * on each read. Each change of state is followed by the one signal changed, on which the view
 * reads again. Confirming or cancelling only asks for dismissal; the owner closes the picker.
 */
#include "views/catalogues/agent_selector_view_model.h"

#include "catalogues/agent_service.h"
#include "platform/dispatch.h"
#include "state/cache_manager.h"

#include <QPointer>
#include <QVariantMap>

namespace tegu {

AgentSelectorViewModel::AgentSelectorViewModel(AgentService& service, CacheManager& cache, OnSelectAgent onSelectAgent,
                                               QObject* parent)
    : QObject(parent), m_service(service), m_cache(cache), m_onSelectAgent(std::move(onSelectAgent))
{
}

void AgentSelectorViewModel::loadAgents()
{
    // The user's own agents need no network: they show before any catalogue arrives.
    m_pending = true;
    // m_pending is set before this call because it emits changed, and the view then already reads
    // that the catalogue is on its way.
    prependCustomAgents({});
    QPointer<AgentSelectorViewModel> self(this);
    m_service.fetchAgents(
        [self](const QList<AgentGroup>& groups) {
            // also the cached answer given inside fetchAgents is applied on a later turn
            postToMain([self, groups] {
                if (!self)
                    return;
                self->m_received = true;
                // A cached list can arrive while the fresh one is still being fetched; the pending
                // mark then stays until a later answer or the failure call.
                if (!self->m_service.isLoading())
                    self->m_pending = false;
                self->prependCustomAgents(groups);
            });
        },
        [self] {
            if (!self)
                return;
            self->m_pending = false;
            // The note appears only if no catalogue list was applied; after a cached one, a failed
            // refresh just ends the pending mark.
            if (!self->m_received)
                self->m_note = kFailureNote;
            emit self->changed();
        });
}

void AgentSelectorViewModel::prependCustomAgents(const QList<AgentGroup>& groups)
{
    QList<AgentGroup> next;
    // No stored custom agents counts as an empty list, and then no custom group is added, so the
    // first catalogue group stands at index 0.
    const QList<Agent> custom = m_cache.loadCustomAgents().value_or(QList<Agent>{});
    if (!custom.isEmpty())
        next.append(AgentGroup{kCustomGroupName, custom});
    next.append(groups);
    m_agents = std::move(next);
    emit changed();
}

QVariantList AgentSelectorViewModel::groupRows() const
{
    QVariantList rows;
    for (int i = 0; i < m_agents.size(); ++i)
        rows.append(QVariantMap{
            {QStringLiteral("label"), m_agents[i].groupName + QStringLiteral("(%1)").arg(m_agents[i].list.size())},
            {QStringLiteral("selected"), i == m_selectedGroupIndex}});
    return rows;
}

QList<Agent> AgentSelectorViewModel::filteredAgents() const
{
    // The index starts at 0 even with no groups, so it must be checked before at().
    if (!hasSelectedGroup())
        return {};
    const QList<Agent>& list = m_agents.at(m_selectedGroupIndex).list;
    if (m_searchText.isEmpty())
        return list;
    QList<Agent> out;
    for (const Agent& a : list)
        if (a.title.contains(m_searchText, Qt::CaseInsensitive) || a.prompt.contains(m_searchText, Qt::CaseInsensitive))
            out.append(a);
    return out;
}

QVariantList AgentSelectorViewModel::agentRows() const
{
    QVariantList rows;
    // Selection is matched by value, so the mark survives a reload that brings an equal agent.
    for (const Agent& a : filteredAgents())
        rows.append(QVariantMap{{QStringLiteral("title"), a.title},
                                {QStringLiteral("prompt"), a.prompt},
                                {QStringLiteral("selected"), m_selectedAgent && *m_selectedAgent == a}});
    return rows;
}

void AgentSelectorViewModel::setSearchText(const QString& text)
{
    if (text == m_searchText)
        return;
    m_searchText = text;
    emit changed();
}

// With custom agents listed this is false even while the catalogue is pending; catalogueLoading
// covers that case.
bool AgentSelectorViewModel::isLoading() const { return m_agents.isEmpty() && !m_received && m_pending; }

void AgentSelectorViewModel::selectGroup(int index)
{
    if (index < 0 || index >= m_agents.size() || index == m_selectedGroupIndex)
        return;
    m_selectedGroupIndex = index;
    emit changed();
}

void AgentSelectorViewModel::selectAgent(int row)
{
    // The row counts within the filtered list, so the same filter is applied again: row 0 is the
    // first match, not the group's first agent. The choice is stored as a copy and outlives a
    // change of group or search.
    const QList<Agent> shown = filteredAgents();
    if (row < 0 || row >= shown.size())
        return;
    m_selectedAgent = shown.at(row);
    emit changed();
}

void AgentSelectorViewModel::confirmSelection()
{
    if (!m_selectedAgent)
        return;
    // A copy, so the handler's argument stays valid even if the selection changes during the call.
    const Agent agent = *m_selectedAgent;
    if (m_onSelectAgent)
        m_onSelectAgent(agent);
    emit dismissRequested();
}

} // namespace tegu
