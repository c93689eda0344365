#pragma once
// Services of higher folders that the state layer calls. The application wires the
// real implementations at start-up; until a service is wired, callers get the answer
// the system gives when that service is absent (nothing started, nothing parsed).

#include "platform/result.h"

#include <QByteArray>
#include <QString>
#include <QUuid>
#include <optional>

namespace tegu {

struct ModelGateway;
struct AIModel;

class GatewayServiceInterface {
public:
    virtual ~GatewayServiceInterface() = default;
    // Success, or an error object (domain "ModelGateway", code 1, "服务器已在运行" when already running).
    virtual VoidResult<ErrorInfo> startServer(const ModelGateway& gateway, const AIModel& model) = 0;
    // Synchronous; an id with no listener changes nothing.
    virtual void stopServer(const QUuid& gatewayId) = 0;
};

class ACPServiceInterface {
public:
    virtual ~ACPServiceInterface() = default;
    // agentId: the client's upper-case UUID text without any "acp-" prefix.
    virtual void stop(const QString& agentId) = 0;
};

class MCPServiceInterface {
public:
    virtual ~MCPServiceInterface() = default;
    // Starts the reconnection of every service stored as connected; returns at once.
    virtual void autoReconnectMCPServices() = 0;
};

class MarkdownParserInterface {
public:
    virtual ~MarkdownParserInterface() = default;
    // The parsed blocks of text as the JSON array text cached in a message.
    virtual QByteArray parseToJSON(const QString& text) = 0;
};

class GroupChatStatusInterface {
public:
    virtual ~GroupChatStatusInterface() = default;
    // Drops the per-member call status of a session (cleared or deleted session).
    virtual void removeSession(const QUuid& sessionId) = 0;
};

// Process-wide wiring; set on the main thread before the first use.
struct ServiceRegistry {
    static GatewayServiceInterface* gateway;
    static ACPServiceInterface* acp;
    static MCPServiceInterface* mcp;
    static MarkdownParserInterface* markdown;
    static GroupChatStatusInterface* groupChat;
};

} // namespace tegu
