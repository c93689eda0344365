/*
 * Turns the tool groups, the session's selection and the set of tools that can be offered into
 * rows for the popover, and turns clicks into a new selection. The picker stores no selection: it
 * asks its callbacks at each read and passes each result to m_update. Its own signal follows the
 * state's tool and service changes; a change in what the callbacks return has to be announced
 * through refresh().
 */
#include "views/chat/tool_picker.h"

#include "protocols/mcp_service_manager.h"
#include "state/app_state.h"

#include <QSet>

namespace tegu {

ToolPicker::ToolPicker(AppState& state, std::function<QStringList()> selected,
                       std::function<QSet<QString>()> available, std::function<void(const QStringList&)> update,
                       QObject* parent)
    : QObject(parent), m_state(state), m_selected(std::move(selected)), m_available(std::move(available)),
      m_update(std::move(update))
{
    connect(&state, &AppState::toolsChanged, this, &ToolPicker::changed);
    connect(&state, &AppState::mcpServicesChanged, this, &ToolPicker::changed);
}

// Does not check availability itself; groups() asks only for tools that can't be offered. Ids
// without a case of their own get the general text at the end.
QString ToolPicker::unavailableReason(const QString& toolId)
{
    if (toolId == QLatin1String("system-notification"))
        return QStringLiteral("未获得系统通知权限");
    if (toolId == QLatin1String("delegate-to-subagent"))
        return QStringLiteral("没有可用的子代理");
    if (toolId.startsWith(QLatin1String("task-")))
        return QStringLiteral("任务管理未开启");
    return QStringLiteral("当前不可用");
}

qsizetype ToolPicker::selectedAvailableCount() const
{
    // Kept in a variable because begin() and end() must come from the same list; two calls of
    // m_selected() would return two.
    const QStringList selectedList = m_selected();
    QSet<QString> selected(selectedList.begin(), selectedList.end());
    // The set drops duplicates and the intersection drops what can't be offered: a, b, b, x with a
    // and b available counts 2.
    return selected.intersect(m_available()).size();
}

QVariantList ToolPicker::groups() const
{
    const QStringList selectedList = m_selected();
    const QSet<QString> selected(selectedList.begin(), selectedList.end());
    const QSet<QString> available = m_available();
    QVariantList groups;
    for (const ToolGroup& g : MCPServiceManager::toolGroups(m_state)) {
        QVariantList tools;
        // Tools that can't be offered don't spoil "all", so a group with two ticked tools and one
        // unavailable counts as fully selected. anyOfferable keeps an empty or wholly unavailable
        // group from counting as selected too.
        bool all = true;
        bool anyOfferable = false;
        for (const Tool& t : g.tools) {
            const bool offerable = available.contains(t.id);
            // ticked: what the next request offers
            const bool on = offerable && selected.contains(t.id);
            all = all && (on || !offerable);
            anyOfferable = anyOfferable || offerable;
            tools << QVariantMap{{QStringLiteral("id"), t.id},
                                 {QStringLiteral("name"), t.name},
                                 {QStringLiteral("description"), t.description},
                                 {QStringLiteral("selected"), on},
                                 {QStringLiteral("available"), offerable},
                                 {QStringLiteral("reason"), offerable ? QString() : unavailableReason(t.id)}};
        }
        groups << QVariantMap{{QStringLiteral("source"), g.source},
                              {QStringLiteral("allSelected"), all && anyOfferable},
                              {QStringLiteral("tools"), tools}};
    }
    return groups;
}

QVariantList ToolPicker::rows() const
{
    QVariantList out;
    const QVariantList all = groups();
    for (qsizetype g = 0; g < all.size(); ++g) {
        QVariantMap group = all.at(g).toMap();
        // Taken out rather than read, so the group's row doesn't carry its tools a second time.
        const QVariantList tools = group.take(QStringLiteral("tools")).toList();
        // The prefixes keep the keys of the two kinds apart. A tool's key rests on its id, so it
        // stays the same when its group moves.
        group.insert(QStringLiteral("key"), QStringLiteral("group:%1").arg(g));
        group.insert(QStringLiteral("kind"), QStringLiteral("group"));
        // The index toggleGroup() takes; it counts through the same toolGroups() list.
        group.insert(QStringLiteral("group"), int(g));
        group.insert(QStringLiteral("first"), g == 0);
        out << group;
        for (const QVariant& tool : tools) {
            QVariantMap row = tool.toMap();
            row.insert(QStringLiteral("key"), QStringLiteral("tool:") + row.value(QStringLiteral("id")).toString());
            row.insert(QStringLiteral("kind"), QStringLiteral("tool"));
            out << row;
        }
    }
    return out;
}

QStringList ToolPicker::toggledGroup(const QStringList& selected, const QList<Tool>& groupTools)
{
    bool all = true;
    for (const Tool& t : groupTools)
        all = all && selected.contains(t.id);
    // Entries outside the group keep their place: a, x with the group a, b becomes a, x, b, and
    // toggling again leaves x.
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
    // The groups are read afresh, so an index from rows drawn earlier may be past the end by now.
    const QList<ToolGroup> all = MCPServiceManager::toolGroups(m_state);
    if (groupIndex < 0 || groupIndex >= all.size())
        return;
    // only what can be offered is ticked or cleared
    const QSet<QString> available = m_available();
    // Selected ids that can't be offered now stay in the selection: with a and b selected and only
    // a available, clearing the group leaves b.
    QList<Tool> offerable;
    for (const Tool& t : all.at(groupIndex).tools)
        if (available.contains(t.id))
            offerable.append(t);
    // With nothing to offer, the selection is not handed over at all.
    if (!offerable.isEmpty())
        m_update(toggledGroup(m_selected(), offerable));
}

void ToolPicker::toggleTool(const QString& toolId)
{
    // A click on an unavailable tool changes nothing, even if its id is in the selection.
    if (m_available().contains(toolId))
        m_update(toggledTool(m_selected(), toolId));
}

} // namespace tegu
