#include "views/chat/tool_picker.h"

#include "protocols/mcp_service_manager.h"
#include "state/app_state.h"

#include <QSet>

namespace tegu {

ToolPicker::ToolPicker(AppState& state, std::function<QStringList()> selected,
                       std::function<qsizetype()> availableCount, std::function<void(const QStringList&)> update,
                       QObject* parent)
    : QObject(parent), m_state(state), m_selected(std::move(selected)), m_availableCount(std::move(availableCount)),
      m_update(std::move(update))
{
    connect(&state, &AppState::toolsChanged, this, &ToolPicker::changed);
    connect(&state, &AppState::mcpServicesChanged, this, &ToolPicker::changed);
}

QVariantList ToolPicker::groups() const
{
    const QStringList selectedList = m_selected();
    const QSet<QString> selected(selectedList.begin(), selectedList.end());
    QVariantList groups;
    for (const ToolGroup& g : MCPServiceManager::toolGroups(m_state)) {
        QVariantList tools;
        bool all = true;
        for (const Tool& t : g.tools) {
            const bool on = selected.contains(t.id);
            all = all && on;
            tools << QVariantMap{{QStringLiteral("id"), t.id},
                                 {QStringLiteral("name"), t.name},
                                 {QStringLiteral("description"), t.description},
                                 {QStringLiteral("selected"), on}};
        }
        groups << QVariantMap{{QStringLiteral("source"), g.source},
                              {QStringLiteral("allSelected"), all},
                              {QStringLiteral("tools"), tools}};
    }
    return groups;
}

QStringList ToolPicker::toggledGroup(const QStringList& selected, const QList<Tool>& groupTools)
{
    bool all = true;
    for (const Tool& t : groupTools)
        all = all && selected.contains(t.id);
    QStringList result = selected;
    for (const Tool& t : groupTools) {
        if (all)
            result.removeAll(t.id);
        else if (!result.contains(t.id))
            result << t.id;
    }
    return result;
}

QStringList ToolPicker::toggledTool(const QStringList& selected, const QString& toolId)
{
    QStringList result = selected;
    if (result.contains(toolId))
        result.removeAll(toolId);
    else
        result << toolId;
    return result;
}

void ToolPicker::toggleGroup(int groupIndex)
{
    const QList<ToolGroup> all = MCPServiceManager::toolGroups(m_state);
    if (groupIndex < 0 || groupIndex >= all.size())
        return;
    m_update(toggledGroup(m_selected(), all.at(groupIndex).tools));
}

void ToolPicker::toggleTool(const QString& toolId) { m_update(toggledTool(m_selected(), toolId)); }

} // namespace tegu
