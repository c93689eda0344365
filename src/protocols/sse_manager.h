#pragma once
// The holder of every open server-sent-events connection, by service identifier.

#include "protocols/mcp_http_stream.h"
#include "protocols/sse_connection.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUuid>

namespace tegu {

class SSEManager : public QObject {
    Q_OBJECT
public:
    static SSEManager& shared();

    // Replaces an existing connection of the service.
    void connect(const QUuid& serviceId, const QUrl& url, const MCPHeaders& headers,
                 SSEConnection::Callbacks callbacks);
    void disconnect(const QUuid& serviceId);
    void disconnectAll();
    // "Connection not found" when the service has no connection.
    void callTool(const QUuid& serviceId, const QString& toolName, const QJsonObject& arguments,
                  MCPCallCompletion completion);
    SSEConnection* connection(const QUuid& serviceId) const;

private:
    SSEManager();
    QHash<QUuid, QPointer<SSEConnection>> m_connections;
};

// Connects a service over server-sent events. completion gets each tool list and each
// error in the life of the connection, so it may run several times.
void connectSSE(const QUrl& url, const QUuid& serviceId, const MCPHeaders& headers,
                std::function<void(const QString&)> onEndpointReceived, std::function<void(bool willReconnect)> onDisconnected,
                MCPToolsCompletion completion);

} // namespace tegu
