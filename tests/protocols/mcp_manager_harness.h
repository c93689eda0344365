#pragma once
// Mixed into the MCP test classes: a started state on a new store file per test function,
// and the service manager working on it.

#include "platform/user_defaults.h"
#include "protocols/mcp_service_manager.h"
#include "protocols/sse_manager.h"
#include "state/app_state.h"

#include <QTemporaryDir>
#include <memory>

namespace tegu::test {

class McpManagerHarness {
protected:
    QTemporaryDir m_dir;
    int m_count = 0;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<MCPServiceManager> m_manager;

    // In init: a state past its start-up on a new store, and a manager on it.
    void startManager()
    {
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_count)));
        m_state = std::make_unique<AppState>(*m_store);
        m_state->setIsInitializing(false);
        m_manager = std::make_unique<MCPServiceManager>(*m_state);
    }
    // In cleanup: the connections, then the manager, the state and the store that outlive them.
    void stopManager()
    {
        SSEManager::shared().disconnectAll();
        m_manager.reset();
        m_state.reset();
        m_store.reset();
    }

    const MCPService& service(const QUuid& id)
    {
        for (const MCPService& s : m_state->mcpServices()) {
            if (s.id == id)
                return s;
        }
        qFatal("no service");
    }
};

} // namespace tegu::test
