#pragma once
// Tools and search engines (the built-in ones completed at start), website connections and the
// network proxy.
// AppState forwards these operations here; the lists stay AppState's, changed through it.

#include "state/app_state.h"

namespace tegu {

class ToolManager {
public:
    explicit ToolManager(AppState& state)
        : m_state(state)
    {
    }

    void setSearchEngineEnabled(const QString& id, std::optional<bool> isEnabled);
    void deleteSearchEngine(const QString& id);
    void updateTool(const QString& id, const AppState::ToolSettingsChange& change);
    void addWebsiteConnection(const QString& domain);
    void connectWebsite(const QUuid& id, const QList<QNetworkCookie>& cookies,
                        const QMap<QString, QString>& localStorage);
    void disconnectWebsite(const QUuid& id);
    void updateNetworkProxy(const AppState::NetworkProxyChange& change);
    // Start-up: the built-in tools and the search engines completed against their catalogues.
    void mergeBuiltInTools();
    void mergeSearchEngines();

private:
    AppState& m_state;
};

} // namespace tegu
