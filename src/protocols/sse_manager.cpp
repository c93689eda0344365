/*
 * Keeps at most one server-sent-events connection per service id and routes tool calls to it.
 * connectSSE wraps the caller's functions into the connection's callbacks and hands them to the
 * shared manager, which ends any earlier connection under that id, registers the new one and then
 * opens it. Later calls find the connection by id until disconnect removes it.
 */
#include "protocols/sse_manager.h"

#include "platform/dispatch.h"
#include "platform/log.h"

#include <QCoreApplication>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[MCP] ");
} // namespace

SSEManager& SSEManager::shared()
{
    // Allocated once and never deleted, so no destructor runs during static teardown at exit.
    static SSEManager* instance = new SSEManager();
    return *instance;
}

SSEManager::SSEManager() = default;

void SSEManager::connect(const QUuid& serviceId, const QUrl& url, const MCPHeaders& headers,
                         SSEConnection::Callbacks callbacks)
{
    disconnect(serviceId);
    auto* connection = new SSEConnection(serviceId, url, headers, std::move(callbacks), this);
    // Registered before it is opened, so a callback that runs during connect() already finds it by
    // id.
    m_connections.insert(serviceId, connection);
    connection->connect();
}

void SSEManager::disconnect(const QUuid& serviceId)
{
    // Taken out of the map first: ending the connection fails its waiting calls, and a completion
    // that looks up this id must not find the dying connection.
    const QPointer<SSEConnection> connection = m_connections.take(serviceId);
    if (connection) {
        connection->disconnect();
        // Deletion waits for the event loop, since this may be running inside one of the
        // connection's own callbacks.
        connection->deleteLater();
    }
}

void SSEManager::disconnectAll()
{
    // A copy of the ids, because each disconnect() removes an entry from the map.
    const QList<QUuid> ids = m_connections.keys();
    for (const QUuid& id : ids)
        disconnect(id);
}

SSEConnection* SSEManager::connection(const QUuid& serviceId) const
{
    return m_connections.value(serviceId);
}

void SSEManager::callTool(const QUuid& serviceId, const QString& toolName, const QJsonObject& arguments,
                          MCPCallCompletion completion)
{
    SSEConnection* connection = m_connections.value(serviceId);
    if (!connection) {
        // Posted rather than called directly, so the completion does not run before callTool
        // returns.
        postToMain(this, [completion = std::move(completion)]() {
            completion(makeErr(MCPError::serverError(QStringLiteral("Connection not found"))));
        });
        return;
    }
    connection->callTool(toolName, arguments, std::move(completion));
}

void connectSSE(const QUrl& url, const QUuid& serviceId, const MCPHeaders& headers,
                std::function<void(const QString&)> onEndpointReceived, std::function<void(bool willReconnect)> onDisconnected,
                MCPToolsCompletion completion)
{
    logLine(kTag + QStringLiteral("通过 SSE 连接到: ") + urlForLog(url));
    SSEConnection::Callbacks callbacks;
    callbacks.onEndpointReceived = std::move(onEndpointReceived);
    callbacks.onDisconnected = std::move(onDisconnected);
    // The completion is copied into both this callback and onError, so it can run more than once:
    // for each tools list and each error.
    callbacks.onToolsReceived = [completion](const QList<MCPTool>& tools) {
        logLine(kTag + QStringLiteral("SSE 收到 ") + QString::number(tools.size()) + QStringLiteral(" 个工具"));
        completion(tools);
    };
    callbacks.onError = [completion](const MCPError& error) {
        // A server's message may be of any length: the log gets its start.
        logLine(kTag + QStringLiteral("SSE 连接错误: ") + escapedForLog(MCPService::boundedError(error.errorDescription())));
        completion(makeErr(error));
    };
    SSEManager::shared().connect(serviceId, url, headers, std::move(callbacks));
}

} // namespace tegu
