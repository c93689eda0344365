/*
 * Keeps the stored list of MCP services, and the tool rows derived from it, in step with what the
 * transports report. A connect hands callbacks to the SSE or HTTP transport; their reports are
 * posted to the main thread, where the service is looked up again by id, since it may have been
 * deleted or moved in the meantime. Lists in AppState are changed by copying, editing and setting
 * them back, so a row index is good only until the list next changes. The tool rows are rebuilt
 * from the services whenever a tool list is taken in or refused.
 */
#include "protocols/mcp_service_manager.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "protocols/mcp_http_stream.h"
#include "protocols/mcp_json_rpc.h"
#include "protocols/sse_manager.h"
#include "state/json_codec.h"
#include "state/save_policy.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QUrl>
#include <algorithm>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[MCP] ");
// Not owned: set by the constructor and cleared by the destructor.
MCPServiceManager* g_shared = nullptr;
const QString kNoService = QStringLiteral("服务不存在");

// The largest service a tool list may make: the rest of a stored service's bound is kept for
// what the server sets later (an address, a session id, an error).
constexpr qint64 kMaxBytesWithTools = MCPService::kMaxStoredBytes - MCPService::kPeerFieldsReserve;

// Why a tool list is not kept: the service with it would be larger than a stored service may be.
QString toolListTooLargeText(qsizetype toolCount, qint64 bytes)
{
    // One decimal of 2^20 bytes: 1572864 gives "1.5".
    const auto megabytes = [](qint64 n) { return QString::number(double(n) / double(1 << 20), 'f', 1); };
    return QStringLiteral("工具列表过大（%1 个工具，%2 MB），超过一个服务可保存的 %3 MB，未连接")
        .arg(toolCount)
        .arg(megabytes(bytes), megabytes(kMaxBytesWithTools));
}

// A server may name new endpoint addresses without end: the first changes are logged one by
// one, then a line each time their count doubles.
constexpr qint64 kEndpointChangesLogged = 5;

// Code-point order. UTF-16 order differs only where a surrogate pair (a code point above
// U+FFFF) meets a unit from U+E000 up: the pair ranks higher.
bool codePointLess(QStringView a, QStringView b)
{
    // Surrogates move up to 0xF800..0xFFFF and the units from U+E000 move down to 0xD800..0xF7FF.
    // For example, U+1F600 starts with 0xD83D, ranked 0xF83D, and so sorts after U+FF01, ranked
    // 0xF701.
    const auto rank = [](char16_t u) { return u < 0xD800 ? int(u) : u < 0xE000 ? int(u) + 0x2000 : int(u) - 0x800; };
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return rank(a[i].unicode()) < rank(b[i].unicode());
    }
    // One text is the start of the other, so the shorter goes first. Equal texts give false, as a
    // sort's comparison must.
    return a.size() < b.size();
}
} // namespace

MCPServiceManager::MCPServiceManager(AppState& state, QObject* parent)
    : QObject(parent)
    , m_state(&state)
{
    g_shared = this;
}

MCPServiceManager::~MCPServiceManager()
{
    // A manager made later has taken the pointer over, and must stay reachable when an earlier one
    // goes.
    if (g_shared == this)
        g_shared = nullptr;
}

MCPServiceManager* MCPServiceManager::shared() { return g_shared; }

// Also gives -1 once the state is gone, so a caller that has checked for a negative row may use
// m_state without a test of its own.
qsizetype MCPServiceManager::indexOf(const QUuid& id) const
{
    if (!m_state)
        return -1;
    const QList<MCPService>& services = m_state->mcpServices();
    for (qsizetype i = 0; i < services.size(); ++i) {
        if (services[i].id == id)
            return i;
    }
    return -1;
}

// The row must come from indexOf() with no change of the list since, as it is not checked here.
// Nothing is saved either: each caller chooses between saving now and asking for a later save.
void MCPServiceManager::changeService(qsizetype row, const std::function<void(MCPService&)>& fn)
{
    QList<MCPService> services = m_state->mcpServices();
    fn(services[row]);
    m_state->setMCPServices(std::move(services));
}

void MCPServiceManager::removeMirroredRows(const QUuid& serviceId)
{
    QList<Tool> tools = m_state->tools();
    // A row without a source is not a mirrored one, so the source is tested before it is read.
    const auto removed = tools.removeIf([&](const Tool& t) {
        return t.source && t.source->isMCP() && t.source->serviceId == serviceId;
    });
    // With no row removed the state is left alone, and setTools is not called for nothing.
    if (removed > 0)
        m_state->setTools(std::move(tools));
}

// Empty text, broken JSON and JSON that is not an object all give no value, while "{}" gives an
// empty map. Values that are not strings are turned into text: {"X-Id": 7, "Debug": true} becomes
// "7" and "1", and nested arrays or objects become compact JSON.
std::optional<QMap<QString, QString>> MCPServiceManager::parseHeaderText(const QString& headerText)
{
    if (headerText.isEmpty())
        return std::nullopt;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(headerText.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError) {
        logLine(kTag + QStringLiteral("解析自定义 Header 失败: ") + err.errorString());
        return std::nullopt;
    }
    if (!doc.isObject())
        return std::nullopt;
    QMap<QString, QString> headers;
    // Kept in a variable because object() returns by value: the begin and end iterators must
    // belong to the same object.
    const QJsonObject o = doc.object();
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QJsonValue v = it.value();
        QString text;
        if (v.isBool())
            text = v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
        else if (v.isDouble())
            text = QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
        else if (v.isString())
            text = v.toString();
        else if (v.isArray())
            text = QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
        else if (v.isObject())
            text = QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
        else
            text = QStringLiteral("null");
        headers.insert(it.key(), text);
    }
    return headers;
}

std::optional<QString> MCPServiceManager::headerProblem(const std::optional<QMap<QString, QString>>& headers)
{
    const QStringList problems = headerProblems(headers);
    if (problems.isEmpty())
        return std::nullopt;
    return problems.first();
}

QStringList MCPServiceManager::headerProblems(const std::optional<QMap<QString, QString>>& headers)
{
    QStringList out;
    if (!headers)
        return out;
    for (auto it = headers->cbegin(); it != headers->cend(); ++it) {
        if (auto problem = mcp::headerFieldProblem(it.key(), it.value()))
            out.append(std::move(*problem));
    }
    return out;
}

std::optional<QString> MCPServiceManager::entryProblem(const QString& url,
                                                      const std::optional<QMap<QString, QString>>& headers)
{
    // Strict mode refuses what the default mode would repair, such as a space in the path.
    const QUrl address(url, QUrl::StrictMode);
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() || address.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return QStringLiteral("地址必须是 http:// 或 https:// 开头的网址");
    return headerProblem(headers);
}

Tool MCPServiceManager::mirroredRow(const MCPTool& tool, const QUuid& serviceId)
{
    Tool row;
    // The row keeps the tool's own id: executeMCPTool compares the ids of the offered rows with
    // the ids in the service's tool list.
    row.id = tool.id;
    row.name = tool.name;
    row.description = tool.description;
    row.isEnabled = true;
    row.isDefaultEnabled = false;
    row.source = Tool::ToolSource::mcp(serviceId);
    row.requireConfirmation = false;
    return row;
}

// The service is stored as disconnected, and connecting it is a separate call. Header text that
// cannot be read leaves it without custom headers, but it is added all the same.
void MCPServiceManager::addMCPService(const QString& name, const QString& url, MCPService::MCPMode mode,
                                      const QString& headerText)
{
    if (!m_state)
        return;
    MCPService service;
    service.id = QUuid::createUuid();
    service.name = name;
    service.url = url;
    service.mode = mode;
    service.isConnected = false;
    service.createdAt = QDateTime::currentDateTimeUtc();
    service.headers = parseHeaderText(headerText);
    QList<MCPService> services = m_state->mcpServices();
    services.append(std::move(service));
    m_state->setMCPServices(std::move(services));
    m_state->saveData();
}

void MCPServiceManager::deleteMCPService(const QUuid& id)
{
    if (!m_state)
        return;
    QList<MCPService> services = m_state->mcpServices();
    // With the service gone from the list first, a report already on its way for this id finds no
    // row and stores nothing.
    services.removeIf([&](const MCPService& s) { return s.id == id; });
    m_state->setMCPServices(std::move(services));
    removeMirroredRows(id);
    // A deleted service keeps no open stream (it would reconnect forever).
    SSEManager::shared().disconnect(id);
    m_state->saveData();
}

void MCPServiceManager::connectMCPService(const QUuid& id)
{
    // The caller gets no answer here; the failure is logged, and handleMCPToolsResult has already
    // put it on the service.
    reconnectMCPService(id, [](bool success, std::optional<QString> error) {
        if (!success && error)
            logLine(QStringLiteral("连接 MCP 服务失败: ") + escapedForLog(*error));
    });
}

// Starts the transport and returns. The outcome comes back through deliverMCPToolsResult and
// handleMCPToolsResult, which calls the completion last; an unknown id is answered before this
// returns. The completion may be empty, and it is not called if the manager is gone when the
// result is delivered.
void MCPServiceManager::reconnectMCPService(const QUuid& id, ConnectCompletion completion)
{
    const qsizetype row = indexOf(id);
    if (row < 0) {
        // Answered at once: there is nothing to wait for.
        if (completion)
            completion(false, kNoService);
        return;
    }
    // A copy, so that a change of the stored list while the transport starts cannot pull it away.
    const MCPService service = m_state->mcpServices()[row];
    logLine(kTag + QStringLiteral("连接 MCP 服务: ") + escapedForLog(service.name) + QStringLiteral(" (")
            + urlForLog(QUrl(service.url)) + QStringLiteral(")"));
    // Left out of every request (the card says why); the problems name headers, not values.
    for (const QString& problem : headerProblems(service.headers))
        logLine(kTag + QStringLiteral("未发送: ") + problem);

    // The callbacks can outlive both the manager and the service. They therefore hold a guarded
    // pointer and the id, never a row or a reference into the list.
    QPointer<MCPServiceManager> self(this);
    auto onEndpoint = [self, id](const QString& endpoint) {
        if (self)
            postToMain(self, [self, id, endpoint]() { self->updateMCPEndpoint(id, endpoint); });
    };
    auto onSessionId = [self, id](const QString& sessionId) {
        if (self)
            postToMain(self, [self, id, sessionId]() { self->updateMCPSessionId(id, sessionId); });
    };
    auto onLost = [self, id](bool willReconnect) {
        if (self)
            postToMain(self, [self, id, willReconnect]() { self->markMCPServiceDisconnected(id, willReconnect); });
    };
    auto onResult = [self, id, completion](MCPResult<QList<MCPTool>> result) {
        deliverMCPToolsResult(std::move(result), self, id, completion);
    };

    const std::optional<QUrl> url = mcp::parseServiceURL(service.url);
    if (!url) {
        // A bad address takes the same way as a transport failure, so the service gets its error
        // text and the completion its answer.
        onResult(makeErr(MCPError::invalidURL()));
        return;
    }
    // The two transports report different things: an SSE stream names the address for requests and
    // can be lost later, while an HTTP service may hand out a session id.
    if (service.mode == MCPService::MCPMode::sse)
        connectSSE(*url, id, service.headers, onEndpoint, onLost, onResult);
    else
        connectHTTPStream(*url, id, service.headers, onSessionId, onResult);
}

// Static, so that a callback can call it without knowing whether the manager still exists; if it
// does not, the result is dropped here.
void MCPServiceManager::deliverMCPToolsResult(MCPResult<QList<MCPTool>> result, QPointer<MCPServiceManager> manager,
                                              const QUuid& id, ConnectCompletion completion)
{
    if (!manager)
        return;
    postToMain(manager, [manager, result = std::move(result), id, completion = std::move(completion)]() {
        manager->handleMCPToolsResult(result, id, completion);
    });
}

void MCPServiceManager::updateMCPEndpoint(const QUuid& id, const QString& endpoint)
{
    const qsizetype row = indexOf(id);
    // Longer ones are refused by the connection, with a message; none is stored.
    if (row < 0 || endpoint.size() > MCPService::kMaxPeerIdBytes)
        return;
    // An address not yet set differs from any text, so the first one is always taken. A repeated
    // one costs neither a change nor a save.
    if (m_state->mcpServices()[row].endpoint == endpoint)
        return;
    changeService(row, [&](MCPService& s) { s.endpoint = endpoint; });
    // A service not yet in the hash starts at 0, so its first change counts as 1.
    const qint64 changes = ++m_endpointChanges[id];
    // Changes 1 to 5 get a line each, then only powers of two do: 8 & 7 is 0 and is logged, 6 & 5
    // is 4 and is not.
    if (changes <= kEndpointChangesLogged)
        logLine(kTag + QStringLiteral("更新 endpoint: ") + urlForLog(QUrl(endpoint)));
    else if ((changes & (changes - 1)) == 0)
        logLine(kTag + QStringLiteral("服务 %1 的 endpoint 已更新 %2 次，之后的更新不再逐条记录")
                           .arg(escapedForLog(m_state->mcpServices()[row].name))
                           .arg(changes));
    // Written with the save that waits, or a settling time from now: once every settling time
    // at most while a server names addresses without end, not once per address. A quit writes
    // what waits.
    if (!m_state->savePolicy().hasPendingSave())
        m_state->savePolicy().request(SavePolicy::Timing::settled);
}

// Reached from a connect and also from a tool call in executeMCPTool. Unlike an endpoint address,
// a new id is saved at once, and the log gets it only in redacted form.
void MCPServiceManager::updateMCPSessionId(const QUuid& id, const QString& sessionId)
{
    const qsizetype row = indexOf(id);
    // Longer ones fail the connection, with a message; none is stored.
    if (row < 0 || sessionId.size() > MCPService::kMaxPeerIdBytes)
        return;
    if (m_state->mcpServices()[row].sessionId == sessionId)
        return;
    changeService(row, [&](MCPService& s) { s.sessionId = sessionId; });
    m_state->saveData();
    logLine(kTag + QStringLiteral("更新会话 ID: ") + redacted(sessionId));
}

void MCPServiceManager::markMCPServiceDisconnected(const QUuid& id, bool reconnecting)
{
    const qsizetype row = indexOf(id);
    if (row < 0)
        return;
    // The service's tool list is not touched, and its mirrored rows stay until the next
    // syncMCPTools(). In the meantime executeMCPTool passes over the service because isConnected
    // is false.
    changeService(row, [reconnecting](MCPService& s) {
        s.isConnected = false;
        if (reconnecting)
            s.connectionError = kLostText;
    });
    m_state->saveData();
}

// Ends in one of three ways: the list is taken, it is refused for its size, or the connect itself
// failed. The last two share the path at the end. The completion is called in each case, even when
// the service was deleted while it was connecting, and after the state has been changed.
void MCPServiceManager::handleMCPToolsResult(const MCPResult<QList<MCPTool>>& result, const QUuid& id,
                                             const ConnectCompletion& completion)
{
    const qsizetype row = indexOf(id);
    std::optional<QString> refused;
    // The whole service is measured, not the tools alone, because the bound applies to the stored
    // record.
    if (result.isOk() && row >= 0) {
        // Kept only when the service with these tools can be stored, and read again at the
        // next start: a larger record would be set aside then, and the service with it.
        MCPService candidate = m_state->mcpServices()[row];
        candidate.tools = result.value();
        const qint64 bytes = json::compactJSON(candidate.toJson()).size();
        if (bytes > kMaxBytesWithTools) {
            refused = toolListTooLargeText(candidate.tools.size(), bytes);
            logLine(kTag + QStringLiteral("服务 %1 的").arg(escapedForLog(candidate.name)) + *refused);
        }
    }
    if (result.isOk() && !refused) {
        if (row >= 0) {
            changeService(row, [&](MCPService& s) {
                s.isConnected = true;
                s.tools = result.value();
                s.lastConnectionTime = QDateTime::currentDateTimeUtc();
                s.connectionError.reset();
            });
            // Must follow the change above: it reads the stored services and mirrors only those
            // marked as connected.
            syncMCPTools();
            m_state->saveData();
        }
        if (completion)
            completion(true, std::nullopt);
        return;
    }
    // A server's message may be of any length: the card, the store and the log get its start.
    const QString text = MCPService::boundedError(refused ? *refused : result.error().errorDescription());
    if (row >= 0) {
        // The failure is written to a copy first, so that it can be compared with what is stored.
        MCPService failed = m_state->mcpServices()[row];
        failed.isConnected = false;
        failed.connectionError = text;
        // Only a refused list clears the tools, and their rows with them. After an ordinary
        // failure the last list taken stays stored.
        if (refused)
            failed.tools.clear();
        // The same failure again (a server that fails each try the same way) changes nothing.
        if (failed != m_state->mcpServices()[row]) {
            // Moving is fine here: the comparison is done and nothing reads the copy afterwards.
            changeService(row, [&](MCPService& s) { s = std::move(failed); });
            if (refused)
                syncMCPTools();
            m_state->saveData();
        }
    }
    if (completion)
        completion(false, text);
}

void MCPServiceManager::disconnectMCPService(const QUuid& id)
{
    const qsizetype row = indexOf(id);
    if (row < 0)
        return;
    // Only an SSE service has a stream held open by SSEManager.
    if (m_state->mcpServices()[row].mode == MCPService::MCPMode::sse)
        SSEManager::shared().disconnect(id);
    changeService(row, [](MCPService& s) {
        s.isConnected = false;
        s.tools.clear();
        // The address was named by the stream now closed; the next stream names its own.
        s.endpoint.reset();
    });
    removeMirroredRows(id);
    m_state->saveData();
}

// Rebuilds the mirrored rows from nothing. Other rows keep their order and the MCP rows follow, by
// service and then by tool: built-in A and B around an old row x, with one connected service
// offering y and z, become A, B, y, z. Flags come fresh from mirroredRow, so a change made to a
// mirrored row itself does not outlast this call.
void MCPServiceManager::syncMCPTools()
{
    if (!m_state)
        return;
    QList<Tool> tools = m_state->tools();
    tools.removeIf([](const Tool& t) { return t.source && t.source->isMCP(); });
    for (const MCPService& service : m_state->mcpServices()) {
        if (!service.isConnected)
            continue;
        for (const MCPTool& tool : service.tools)
            tools.append(mirroredRow(tool, service.id));
    }
    m_state->setTools(std::move(tools));
}

QList<ToolGroup> MCPServiceManager::toolGroups() const
{
    if (!m_state)
        return {};
    return toolGroups(*m_state);
}

// Groups are keyed by service id, not by title, so two services of the same name get a group each.
// The built-in group is left out when empty and otherwise stands first, outside the sort.
QList<ToolGroup> MCPServiceManager::toolGroups(const AppState& state)
{
    QList<Tool> builtin;
    QList<QUuid> order;
    QHash<QUuid, ToolGroup> groups;
    const QList<MCPService>& services = state.mcpServices();
    for (const Tool& tool : state.tools()) {
        if (!tool.source || !tool.source->isMCP()) {
            builtin.append(tool);
            continue;
        }
        const QUuid sid = tool.source->serviceId;
        auto it = groups.find(sid);
        if (it == groups.end()) {
            const MCPService* service = nullptr;
            for (const MCPService& s : services) {
                if (s.id == sid) {
                    service = &s;
                    break;
                }
            }
            // A row whose service is no longer stored appears in no group.
            if (!service)
                continue;
            it = groups.insert(sid, ToolGroup{service->name, {}});
            // A QHash has no order of its own. This list records which service came first, and the
            // stable sort keeps that order among equal titles.
            order.append(sid);
        }
        it->tools.append(tool);
    }
    QList<ToolGroup> mcpGroups;
    for (const QUuid& sid : order)
        mcpGroups.append(groups.value(sid));
    // Plain code-point order of the titles (upper-case before lower-case).
    std::stable_sort(mcpGroups.begin(), mcpGroups.end(),
                     [](const ToolGroup& a, const ToolGroup& b) { return codePointLess(a.source, b.source); });
    QList<ToolGroup> out;
    if (!builtin.isEmpty())
        out.append(ToolGroup{QStringLiteral("内置工具"), builtin});
    out += mcpGroups;
    return out;
}

void MCPServiceManager::autoReconnectMCPServices()
{
    if (!m_state)
        return;
    logLine(kTag + QStringLiteral("自动重连已连接的 MCP 服务..."));
    // Iterates over a copy, since each reconnect may lead to a change of the stored list.
    const QList<MCPService> services = m_state->mcpServices();
    for (const MCPService& service : services) {
        // The stored flag stands for what was connected when last saved. A service that was
        // disconnected, or whose last connect failed, is not tried.
        if (!service.isConnected)
            continue;
        // Captured by value, so the log line has a name even if the service is deleted before the
        // answer.
        const QString name = service.name;
        reconnectMCPService(service.id, [name](bool success, std::optional<QString> error) {
            if (success)
                logLine(kTag + QStringLiteral("自动重连成功: ") + escapedForLog(name));
            else
                logLine(kTag + QStringLiteral("自动重连失败: ") + escapedForLog(name) + QStringLiteral(" - ")
                        + escapedForLog(error.value_or(QStringLiteral("未知错误"))));
        });
    }
}

} // namespace tegu

