#pragma once
// The chat screen's agent picker: the user's own agents as the first group, shown at once,
// then the groups of the agent catalogue (its cached copy, then the fresh one); a search
// over the current group's titles and prompts; "开始聊天" hands the chosen agent over.

#include "state/agent_records.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

class AgentService;
class CacheManager;

class AgentSelectorViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screen that opens the picker")
    Q_PROPERTY(QVariantList groupRows READ groupRows NOTIFY changed)
    Q_PROPERTY(int selectedGroupIndex READ selectedGroupIndex NOTIFY changed)
    Q_PROPERTY(bool hasSelectedGroup READ hasSelectedGroup NOTIFY changed)
    Q_PROPERTY(QVariantList agentRows READ agentRows NOTIFY changed)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(bool catalogueLoading READ catalogueLoading NOTIFY changed)
    Q_PROPERTY(QString catalogueNote READ catalogueNote NOTIFY changed)
    Q_PROPERTY(bool canConfirm READ canConfirm NOTIFY changed)

public:
    static inline const QString kCustomGroupName = QStringLiteral("自定义");
    static inline const QString kFailureNote = QStringLiteral("智能体目录加载失败，请检查网络连接后重新打开");

    using OnSelectAgent = std::function<void(const Agent&)>;
    AgentSelectorViewModel(AgentService& service, CacheManager& cache, OnSelectAgent onSelectAgent,
                           QObject* parent = nullptr);

    // Once, when the sheet shows.
    Q_INVOKABLE void loadAgents();

    const QList<AgentGroup>& agents() const { return m_agents; }
    // "groupName(count)" and whether it is the current tab.
    QVariantList groupRows() const;
    int selectedGroupIndex() const { return m_selectedGroupIndex; }
    bool hasSelectedGroup() const { return m_selectedGroupIndex < m_agents.size(); }
    // The current group's agents that the search keeps.
    QList<Agent> filteredAgents() const;
    // "title", "prompt", "selected" per filtered agent.
    QVariantList agentRows() const;
    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    // Nothing to show yet and the catalogue still on its way.
    bool isLoading() const;
    bool catalogueLoading() const { return m_pending; }
    QString catalogueNote() const { return m_note; }
    bool canConfirm() const { return m_selectedAgent.has_value(); }
    const std::optional<Agent>& selectedAgent() const { return m_selectedAgent; }

    Q_INVOKABLE void selectGroup(int index);
    // `row` is a position in agentRows.
    Q_INVOKABLE void selectAgent(int row);
    // "开始聊天": hands the chosen agent over once, then closes.
    Q_INVOKABLE void confirmSelection();
    // The close button and "取消".
    Q_INVOKABLE void cancel() { emit dismissRequested(); }

signals:
    void changed();
    void dismissRequested();

private:
    // The received catalogue groups with the user's agents (read anew) in front.
    void prependCustomAgents(const QList<AgentGroup>& groups);

    AgentService& m_service;
    CacheManager& m_cache;
    OnSelectAgent m_onSelectAgent;
    QList<AgentGroup> m_agents;
    int m_selectedGroupIndex = 0;
    std::optional<Agent> m_selectedAgent;
    QString m_searchText;
    bool m_pending = false;
    bool m_received = false; // a catalogue list (cached or fresh) has been shown
    QString m_note;
};

} // namespace tegu
