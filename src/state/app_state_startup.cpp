// What the initialiser does after loading: the built-in tools and search engines completed
// against their catalogues (by the tool manager), a first open session, the screenshot migration, the delayed MCP
// reconnection and the observer of new agent sessions.

#include "platform/dispatch.h"
#include "platform/notification_hub.h"
#include "state/app_state.h"
#include "state/app_state_p.h"
#include "state/tool_manager.h"
#include "state/json_codec.h"
#include "state/service_registry.h"

#include <QHash>
#include <QMetaType>
#include <QSet>

namespace tegu {


void AppState::completeStartUp()
{
    // Built-in tools, then search engines.
    m_toolManager->mergeBuiltInTools();
    m_toolManager->mergeSearchEngines();

    // An open session.
    if (m_sessions.empty()) {
        createNewSession();
        if (!m_sessions.empty())
            setCurrentSessionId(m_sessions.front()->session.id);
    } else if (!m_currentSessionId) {
        setCurrentSessionId(m_sessions.front()->session.id);
    }

    migrateScreenshotsToCache();

    // One second later, once the window is up; dropped when this object is gone.
    postAfter(1000, this, [] {
        if (MCPServiceInterface* mcp = ServiceRegistry::mcp)
            mcp->autoReconnectMCPServices();
    });

    // For the life of this object.
    NotificationHub::instance().observe(kACPSessionCreatedNotification, this,
                                        [this](const QVariantMap& userInfo) { handleACPSessionCreated(userInfo); });
}

void AppState::handleACPSessionCreated(const QVariantMap& userInfo)
{
    if (userInfo.isEmpty())
        return;
    // The whole map must be texts.
    for (auto it = userInfo.cbegin(); it != userInfo.cend(); ++it)
        if (it.value().metaType().id() != QMetaType::QString)
            return;
    const auto sessionText = userInfo.constFind(QStringLiteral("sessionId"));
    const auto acpText = userInfo.constFind(QStringLiteral("acpSessionId"));
    if (sessionText == userInfo.cend() || acpText == userInfo.cend())
        return;
    const auto sessionId = json::parseUuid(sessionText->toString());
    if (!sessionId)
        return;
    const QString acpSessionId = acpText->toString();
    if (modifySession(*sessionId, SessionChange::fields, [&](ChatSession& s) { s.acpSessionId = acpSessionId; }))
        saveData();
}

} // namespace tegu
