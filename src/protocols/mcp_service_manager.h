#pragma once
// The MCP operations of the application state: adding, connecting, disconnecting and
// deleting services, taking in what their transports report, and mirroring the tools
// of connected services into AppState::tools. Main thread only.

#include "protocols/mcp_error.h"
#include "state/app_state.h"
#include "state/service_registry.h"
#include "state/tool_records.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <optional>

namespace tegu {

// One group of the tool picker: its title and its rows.
struct ToolGroup {
    QString source;
    QList<Tool> tools;
    bool operator==(const ToolGroup&) const = default;
};

class MCPServiceManager : public QObject, public MCPServiceInterface {
    Q_OBJECT
public:
    using ConnectCompletion = std::function<void(bool success, std::optional<QString> error)>;

    explicit MCPServiceManager(AppState& state, QObject* parent = nullptr);
    ~MCPServiceManager() override;

    // The instance the application made (null before that).
    static MCPServiceManager* shared();

    AppState* appState() const { return m_state; }

    void addMCPService(const QString& name, const QString& url, MCPService::MCPMode mode, const QString& headerText);
    void deleteMCPService(const QUuid& id);
    void connectMCPService(const QUuid& id);
    void reconnectMCPService(const QUuid& id, ConnectCompletion completion);
    void disconnectMCPService(const QUuid& id);
    void autoReconnectMCPServices() override;
    QList<ToolGroup> toolGroups() const;
    static QList<ToolGroup> toolGroups(const AppState& state);

    // Reports of the transports (reached through the callbacks a connect hands out).
    void updateMCPEndpoint(const QUuid& id, const QString& endpoint);
    void updateMCPSessionId(const QUuid& id, const QString& sessionId);
    // A lost stream: "reconnecting" shows the lost text until the transport reports again;
    // otherwise the failure that the transport reports stays what the service shows.
    void markMCPServiceDisconnected(const QUuid& id, bool reconnecting = true);
    void handleMCPToolsResult(const MCPResult<QList<MCPTool>>& result, const QUuid& id,
                              const ConnectCompletion& completion);
    static void deliverMCPToolsResult(MCPResult<QList<MCPTool>> result, QPointer<MCPServiceManager> manager,
                                      const QUuid& id, ConnectCompletion completion);
    void syncMCPTools();

    // The custom headers of a header text (a JSON object); absent for none.
    static std::optional<QMap<QString, QString>> parseHeaderText(const QString& headerText);
    // Why these headers cannot be sent: the first of headerProblems(). None when they can.
    static std::optional<QString> headerProblem(const std::optional<QMap<QString, QString>>& headers);
    // Why each header that cannot be sent cannot (mcp::headerFieldProblem), in name order; a
    // request leaves those headers out.
    static QStringList headerProblems(const std::optional<QMap<QString, QString>>& headers);
    // Why a service with this address and these headers is not taken: an address other than
    // http or https with a host, or one of the headers' problems. None when it is taken.
    static std::optional<QString> entryProblem(const QString& url, const std::optional<QMap<QString, QString>>& headers);
    // The mirrored tool row of one MCP tool.
    static Tool mirroredRow(const MCPTool& tool, const QUuid& serviceId);

    static inline const QString kLostText = QStringLiteral("连接已断开，正在尝试重连...");

private:
    // Index of the first service with this id, or -1.
    qsizetype indexOf(const QUuid& id) const;
    void changeService(qsizetype row, const std::function<void(MCPService&)>& fn);
    void removeMirroredRows(const QUuid& serviceId);

    QPointer<AppState> m_state;
    QHash<QUuid, qint64> m_endpointChanges; // by service, for the log
};

} // namespace tegu
