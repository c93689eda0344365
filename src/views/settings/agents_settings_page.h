#pragma once
// The custom agents page: the user's own agents (custom_agents.json), each addressed by its
// position, with the add/edit sheet and the delete confirmation. The page is the file's one
// writer, so it reads the file once when it is made and keeps the list it wrote since.

#include "state/agent_records.h"
#include "views/settings/row_list_model.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tegu {

class CacheManager;

// Named apart in QML, where AgentsSettingsPage is the page drawn over it.
class AgentsSettingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AgentsSettingsModel)
    Q_PROPERTY(tegu::RowListModel* agents READ agents CONSTANT)
    Q_PROPERTY(bool hasAgents READ hasAgents NOTIFY agentsChanged)
    Q_PROPERTY(bool showingAddAgent READ showingAddAgent WRITE setShowingAddAgent NOTIFY formChanged)
    Q_PROPERTY(bool isEditing READ isEditing NOTIFY formChanged)
    Q_PROPERTY(QString sheetTitle READ sheetTitle NOTIFY formChanged)
    Q_PROPERTY(QString newAgentTitle READ newAgentTitle WRITE setNewAgentTitle NOTIFY formChanged)
    Q_PROPERTY(QString newAgentDescription READ newAgentDescription WRITE setNewAgentDescription NOTIFY formChanged)
    Q_PROPERTY(QString newAgentPrompt READ newAgentPrompt WRITE setNewAgentPrompt NOTIFY formChanged)
    Q_PROPERTY(bool newAgentIsSubAgent READ newAgentIsSubAgent WRITE setNewAgentIsSubAgent NOTIFY formChanged)
    Q_PROPERTY(QStringList newAgentDisabledTools READ newAgentDisabledTools NOTIFY formChanged)
    Q_PROPERTY(QVariantList toolItems READ toolItems NOTIFY formChanged)
    Q_PROPERTY(QString disabledToolsLabel READ disabledToolsLabel NOTIFY formChanged)
    Q_PROPERTY(bool isSaveDisabled READ isSaveDisabled NOTIFY formChanged)
    // Why the last write of the list failed ("" after one that worked): the form stays open
    // with what was typed, and the page says it.
    Q_PROPERTY(QString saveError READ saveError NOTIFY agentsChanged)
    Q_PROPERTY(bool showingDeleteConfirmation READ showingDeleteConfirmation NOTIFY deleteChanged)

public:
    // The tools a new agent starts with disabled, in this order.
    static const QStringList& defaultDisabledTools();

    explicit AgentsSettingsPage(QObject* parent = nullptr);
    explicit AgentsSettingsPage(CacheManager& cache, QObject* parent = nullptr);

    const QList<Agent>& agentList() const { return m_agents; }
    // Rows in file order, known by their place: "title", "description" (empty when absent),
    // "prompt", "isSubAgent".
    RowListModel* agents() { return &m_rows; }
    bool hasAgents() const { return !m_agents.isEmpty(); }

    bool showingAddAgent() const { return m_showingAddAgent; }
    // Closing the sheet in any way discards the form.
    void setShowingAddAgent(bool on);
    bool isEditing() const { return m_isEditing; }
    std::optional<int> editingIndex() const { return m_editingIndex; }
    QString sheetTitle() const;
    QString newAgentTitle() const { return m_title; }
    void setNewAgentTitle(const QString& text);
    QString newAgentDescription() const { return m_description; }
    void setNewAgentDescription(const QString& text);
    QString newAgentPrompt() const { return m_prompt; }
    void setNewAgentPrompt(const QString& text);
    bool newAgentIsSubAgent() const { return m_isSubAgent; }
    void setNewAgentIsSubAgent(bool on);
    QStringList newAgentDisabledTools() const { return m_disabledTools; }
    // The nine built-in tools of the menu: "id", "name", "chosen".
    QVariantList toolItems() const;
    QString disabledToolsLabel() const;
    bool isSaveDisabled() const;
    QString saveError() const { return m_saveError; }
    bool showingDeleteConfirmation() const { return m_pendingDeleteIndex.has_value(); }
    std::optional<int> pendingDeleteIndex() const { return m_pendingDeleteIndex; }

    Q_INVOKABLE void openAddForm();
    Q_INVOKABLE void startEditing(int position);
    Q_INVOKABLE void requestDelete(int position);
    Q_INVOKABLE void deleteAgent();
    Q_INVOKABLE void cancelDelete();
    Q_INVOKABLE void resetForm();
    Q_INVOKABLE void dismissForm();
    Q_INVOKABLE void cancelForm();
    // "保存": writes the agent, then closes the sheet; a write that failed keeps it open.
    Q_INVOKABLE void saveAgent();
    Q_INVOKABLE void toggleDisabledTool(const QString& toolId);

signals:
    void agentsChanged();
    void formChanged();
    void deleteChanged();

private:
    template <class T>
    void setField(T& field, const T& value);
    bool save(QList<Agent> agents);
    void clearSaveError();
    void refresh();

    CacheManager& m_cache;
    QList<Agent> m_agents;
    QString m_saveError;
    bool m_showingAddAgent = false;
    bool m_isEditing = false;
    std::optional<int> m_editingIndex;
    QString m_title;
    QString m_description;
    QString m_prompt;
    bool m_isSubAgent = false;
    QStringList m_disabledTools;
    std::optional<int> m_pendingDeleteIndex;
    RowListModel m_rows;
};

} // namespace tegu
