#pragma once
// The built-in tools page: one section per built-in tool (header with its default switch,
// the short description, the detail button) with the tools' own settings as rows of the
// settings page model; the search engines with their switches, the engine detail and the
// add-engine sheet; the notification permission; the memory-update and sub-agent status.

#include "state/tool_records.h"
#include "views/settings/row_list_model.h"
#include "views/settings/settings_page.h"

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

class AppState;
class SystemNotificationService;

// The add-engine sheet's fields; they keep their texts after the sheet closes, and the add
// button of the page resets them when it opens the sheet.
class AddSearchEngineForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the built-in tools page")
    Q_PROPERTY(bool showing READ showing NOTIFY changed)
    Q_PROPERTY(QStringList typeLabels READ typeLabels CONSTANT)
    Q_PROPERTY(int typeIndex READ typeIndex WRITE setTypeIndex NOTIFY changed)
    Q_PROPERTY(QString name MEMBER name NOTIFY changed)
    Q_PROPERTY(QString baseURL MEMBER baseURL NOTIFY changed)
    Q_PROPERTY(QString token MEMBER token NOTIFY changed)
    Q_PROPERTY(bool canAdd READ canAdd NOTIFY changed)

public:
    explicit AddSearchEngineForm(AppState& state, QObject* parent = nullptr);

    // The two API engines the sheet adds, in the picker's order.
    static const QList<SearchEngine::EngineType>& types();
    static QString displayName(SearchEngine::EngineType type);

    QString name;
    QString baseURL;
    QString token;
    SearchEngine::EngineType type = SearchEngine::EngineType::tavily;

    bool showing() const { return m_showing; }
    QStringList typeLabels() const;
    int typeIndex() const { return int(types().indexOf(type)); }
    // Choosing a type fills in its name and address, replacing what was typed.
    void setTypeIndex(int index);
    // Enabled while neither the name nor the token is empty (blanks count as filled).
    bool canAdd() const { return !name.isEmpty() && !token.isEmpty(); }

    // "添加搜索引擎": Tavily with its address and an empty token, then the sheet opens.
    Q_INVOKABLE void open();
    Q_INVOKABLE void close();
    // Appends the engine (enabled, texts as typed), saves and closes; a name or token of
    // blanks only adds nothing and leaves the sheet open.
    Q_INVOKABLE void add();

signals:
    void changed();

private:
    AppState& m_state;
    bool m_showing = false;
};

class ToolsSettingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ToolsSettingsModel)
    Q_PROPERTY(tegu::SettingsPage* rows READ rows CONSTANT)
    // The sections and dividers in page order: each {"kind": "tool" or "divider", "id"}.
    // Told only when the sections shown change, so that a field being typed in stays.
    Q_PROPERTY(QVariantList layout READ layout NOTIFY layoutChanged)
    // Bumped at every change of the tools: what the sections show is asked again.
    Q_PROPERTY(int revision READ revision NOTIFY toolsChanged)
    // A row per engine, in list order: position, id, name, isEnabled. A user may add any
    // number, so the page makes items only for the rows in view.
    Q_PROPERTY(tegu::RowListModel* engines READ engines CONSTANT)
    Q_PROPERTY(tegu::AddSearchEngineForm* addEngine READ addEngine CONSTANT)
    Q_PROPERTY(bool showingToolDetail READ showingToolDetail NOTIFY toolDetailChanged)
    Q_PROPERTY(QVariantMap toolDetail READ toolDetail NOTIFY toolDetailChanged)
    Q_PROPERTY(bool showingEngineDetail READ showingEngineDetail NOTIFY engineDetailChanged)
    Q_PROPERTY(QVariantMap engineDetail READ engineDetail NOTIFY engineDetailChanged)
    Q_PROPERTY(bool notificationAuthorized READ notificationAuthorized NOTIFY notificationChanged)
    Q_PROPERTY(QString notificationError READ notificationError NOTIFY notificationChanged)
    Q_PROPERTY(bool hasEmbeddingModel READ hasEmbeddingModel NOTIFY embeddingModelChanged)

public:
    // Made by the page, on the settings window's state and the application's notifications.
    explicit ToolsSettingsPage(QObject* parent = nullptr);
    ToolsSettingsPage(AppState& state, std::function<SystemNotificationService&()> notifications,
                           QObject* parent = nullptr);

    static inline const QString kNotificationRefused = QStringLiteral("通知授权被拒绝，请在系统设置中启用通知权限");
    // The nine built-in tools, in the order the page shows them.
    static const QStringList& pageToolIds();

    SettingsPage* rows() { return m_rows; }
    QVariantList layout() const { return m_layout; }
    int revision() const { return m_revision; }
    RowListModel* engines() { return &m_engines; }
    AddSearchEngineForm* addEngine() { return &m_addEngine; }

    // name, description (cut to 20 characters and "..."), present.
    Q_INVOKABLE QVariantMap tool(const QString& id) const;
    // The description as the section shows it: the catalogue's Chinese text, else the
    // tool's own, its first 20 characters and "..." when longer.
    static QString shortDescription(const QString& text);

    // The switch of the engine at this position; a position no longer listed does nothing.
    Q_INVOKABLE void setEngineEnabled(int position, bool on);

    bool showingToolDetail() const { return m_showingToolDetail; }
    // hasInfo, then name, cnDescription, description, systemPrompt, successPrompt and
    // failPrompt ("-" for an empty prompt), as the catalogue holds them.
    QVariantMap toolDetail() const;
    Q_INVOKABLE void showToolDetail(const QString& id);
    Q_INVOKABLE void closeToolDetail();

    bool showingEngineDetail() const { return m_showingEngineDetail; }
    // present, name, type, isEnabled, baseURL and token (masked; both empty when absent),
    // deletable (not one of the five default engines).
    QVariantMap engineDetail() const;
    // A copy of the engine at this position, taken now.
    Q_INVOKABLE void showEngineDetail(int position);
    Q_INVOKABLE void closeEngineDetail();
    Q_INVOKABLE void deleteDetailEngine();

    bool notificationAuthorized() const { return m_notificationAuthorized; }
    QString notificationError() const { return m_notificationError.value_or(QString()); }
    // Each time the notification section shows: the permission the user gave.
    Q_INVOKABLE void refreshNotificationStatus();
    // "授权".
    Q_INVOKABLE void requestNotificationPermission();

    bool hasEmbeddingModel() const;
    // Custom agents marked as sub-agents, read from their file at each call.
    Q_INVOKABLE int subAgentCount() const;

    // Each time the page shows: the fields read the stored values again.
    Q_INVOKABLE void reload() { m_rows->reload(); }

signals:
    void layoutChanged();
    void toolsChanged();
    void toolDetailChanged();
    void engineDetailChanged();
    void notificationChanged();
    void embeddingModelChanged();

private:
    const Tool* findTool(const QString& id) const;
    QVariantList makeLayout() const;
    void updateTools();
    void updateEngines();

    AppState& m_state;
    std::function<SystemNotificationService&()> m_notifications;
    SettingsPage* m_rows;
    AddSearchEngineForm m_addEngine;
    RowListModel m_engines;
    bool m_showingToolDetail = false;
    std::optional<QString> m_detailToolId;
    bool m_showingEngineDetail = false;
    std::optional<SearchEngine> m_detailEngine;
    bool m_notificationAuthorized = false;
    std::optional<QString> m_notificationError;
    QVariantList m_layout;
    int m_revision = 0;
};

// The rows of the built-in tools page: "default:<tool id>" switches, "requireConfirmation",
// "maxContentLength", "markdownForAgents", "screenshotWidth", "screenshotHeight",
// "searchResultCount", "searchExcludedHostnames" and "replaceSimilarity".
QList<SettingRow> toolSettingRows(AppState& state);

} // namespace tegu
