#pragma once
// The MCP client over HTTP streaming: every message is one POST of a JSON-RPC object to
// the service's address and its answer is read from the reply body (plain JSON or an
// event stream). Also the one entry point for tool calls of both transports.
//
// Completions run once, on the main thread, after the starting call has returned.

#include "protocols/mcp_error.h"
#include "state/tool_records.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <functional>
#include <optional>

namespace tegu {

using MCPHeaders = std::optional<QMap<QString, QString>>;
using MCPToolsCompletion = std::function<void(MCPResult<QList<MCPTool>>)>;
using MCPCallCompletion = std::function<void(MCPResult<QString>)>;
using MCPSessionIdCallback = std::function<void(const QString& sessionId)>;

// initialize, notifications/initialized, tools/list. onSessionId receives the session
// identifier before the tool list is asked for (again when a vanished session had to be
// opened anew).
void connectHTTPStream(const QUrl& url, const QUuid& serviceId, const MCPHeaders& headers,
                       MCPSessionIdCallback onSessionId, MCPToolsCompletion completion);

// One tools/call. For an "SSE" service the call goes to its open stream connection and
// url, headers and sessionId are not used. Over HTTP streaming, when the server no longer
// knows the session a call carried (a 404, or a 400 whose error names the session), a new
// session is opened once (reported through onNewSessionId) and the call sent once again:
// the server refused it before running it.
void callMCPTool(const QUuid& serviceId, const QString& url, MCPService::MCPMode mode, const MCPHeaders& headers,
                 const std::optional<QString>& sessionId, const QString& toolName, const QJsonObject& arguments,
                 MCPCallCompletion completion, MCPSessionIdCallback onNewSessionId = {});

namespace mcp {
// An address the client can POST to: http or https with a host.
std::optional<QUrl> parseServiceURL(const QString& text);
// Request ids are never reused within the process, so answers can be told apart.
qint64 nextRequestId();
// At quit, once the services are disconnected: the thread that reads peers' bytes ends after
// the task under way, and whatever is handed to it later is dropped. Main thread; for good.
void stopReaders();
// Test aid: the POST time-out between data (60 s by default).
void setRequestTimeoutMs(int ms);
int requestTimeoutMs();
// Test aid: the deadline of one POST in all, its reply included (300 s by default).
void setRequestTotalMs(int ms);
int requestTotalMs();
// Test aid: the deadline of one tool call in all, its reply included (60 s by default: as long
// as the server may stay silent, so every call answered in time by a silent server still is;
// a server that keeps sending progress can no longer hold the call for ever).
void setToolCallDeadlineMs(int ms);
int toolCallDeadlineMs();
} // namespace mcp

} // namespace tegu
