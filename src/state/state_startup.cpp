#include "state/state_startup.h"

#include "platform/dispatch.h"
#include "platform/notification_hub.h"
#include "state/app_state.h"
#include "state/service_registry.h"
#include "state/session_list.h"
#include "state/session_manager.h"
#include "state/tool_manager.h"

namespace tegu {

void StateStartUp::run(AppState& state)
{
    // Built-in tools, then search engines.
    state.m_toolManager->mergeBuiltInTools();
    state.m_toolManager->mergeSearchEngines();

    // An open session: also when the one stored as current was left out as unreadable.
    if (state.m_sessions->isEmpty()) {
        state.createNewSession();
        if (!state.m_sessions->isEmpty())
            state.setCurrentSessionId(state.m_sessions->slotAt(0).session.id);
    } else if (!state.m_currentSessionId || state.m_sessions->indexOf(*state.m_currentSessionId) < 0) {
        state.setCurrentSessionId(state.m_sessions->slotAt(0).session.id);
    }

    state.migrateScreenshotsToCache();

    // One second later, once the window is up; dropped when the state object is gone.
    postAfter(1000, &state, [] {
        if (MCPServiceInterface* mcp = ServiceRegistry::mcp)
            mcp->autoReconnectMCPServices();
    });

    // For the life of the state object.
    SessionManager* sessions = state.m_sessionManager.get();
    NotificationHub::instance().observe(AppState::kACPSessionCreatedNotification, &state,
                                        [sessions](const QVariantMap& userInfo) { sessions->handleACPSessionCreated(userInfo); });
}

} // namespace tegu
