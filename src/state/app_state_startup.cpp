// What the initialiser does after loading: the built-in tools and search engines completed
// against their catalogues, a first open session, the screenshot migration, the delayed MCP
// reconnection and the observer of new agent sessions.

#include "platform/dispatch.h"
#include "platform/notification_hub.h"
#include "state/app_state.h"
#include "state/app_state_p.h"
#include "state/service_registry.h"
#include "state/session_manager.h"
#include "state/tool_manager.h"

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
                                        [this](const QVariantMap& userInfo) { m_sessionManager->handleACPSessionCreated(userInfo); });
}

} // namespace tegu
