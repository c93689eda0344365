/*
 * Turns a function call from the model into one call to an MCP server. It finds the tool in the
 * stored services, checks the arguments, picks the address and hands everything to callMCPTool.
 * The reply and both early refusals go through makeMCPToolCallOutcome, so the model gets a message
 * of the same form however the call ends. A session id learned on the way goes to
 * MCPServiceManager to be stored.
 */
#include "protocols/mcp_tool_executor.h"

#include "platform/dispatch.h"
#include "protocols/mcp_http_stream.h"
#include "protocols/mcp_service_manager.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

namespace tegu {

namespace {
const QString kFailurePrefix = QStringLiteral("MCP 工具调用失败: ");
} // namespace

MCPToolCallOutcome makeMCPToolCallOutcome(const QString& callId, const QString& functionName,
                                          const QString& toolName, const QString& argumentsText, bool success,
                                          const QString& text, double durationSeconds)
{
    MCPToolCallOutcome out;
    // The tool message has no field for success, so this prefix is what marks a failure in it.
    const QString content = success ? text : kFailurePrefix + text;
    out.toolMessage = {
        {QStringLiteral("tool_call_id"), callId},
        {QStringLiteral("role"), QStringLiteral("tool")},
        {QStringLiteral("name"), functionName},
        {QStringLiteral("content"), content},
    };
    Message::ToolCallInfo& info = out.info;
    info.id = QUuid::createUuid();
    info.toolName = toolName;
    info.query = argumentsText;
    info.isLoading = false;
    info.duration = durationSeconds;
    if (success) {
        // The record gets a fixed note; the server's text goes only into the tool message.
        info.results = QList<Message::SearchResult>{
            Message::SearchResult{toolName, QStringLiteral("MCP 工具调用成功"), QString()}};
    } else {
        info.results = QList<Message::SearchResult>{};
        info.error = content;
    }
    return out;
}

void executeMCPTool(const QString& callId, const QString& functionName, const QString& argumentsText,
                    const AppState& state, const QStringList& offeredToolIds,
                    std::function<void(MCPToolCallOutcome)> completion)
{
    // Only a tool of a connected service that was offered to the model may run.
    const MCPService* service = nullptr;
    // Both pointers lead into the state's own list, so what the later callbacks need is copied out
    // before the call starts.
    const MCPTool* tool = nullptr;
    for (const MCPService& s : state.mcpServices()) {
        if (!s.isConnected)
            continue;
        for (const MCPTool& t : s.tools) {
            // The name alone is not enough: if two services have a "search" tool and only the
            // second one's was offered, the second runs. If both were offered, the first service
            // in the list wins.
            if (t.name == functionName && offeredToolIds.contains(t.id)) {
                service = &s;
                tool = &t;
                break;
            }
        }
        if (tool)
            break;
    }
    if (!tool) {
        MCPToolCallOutcome out = makeMCPToolCallOutcome(callId, functionName, functionName, argumentsText, false,
                                                        QStringLiteral("没有可用的 MCP 工具 ") + functionName, 0);
        // Posted, not called here, so the caller has its completion run after the return in this
        // case too.
        postToMain([completion = std::move(completion), out = std::move(out)]() { completion(out); });
        return;
    }
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(argumentsText.toUtf8(), &err);
    // Empty text is refused as well: a call without arguments has to say "{}".
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        MCPToolCallOutcome out = makeMCPToolCallOutcome(callId, functionName, tool->name, argumentsText, false,
                                                        QStringLiteral("参数不是有效的 JSON 对象"), 0);
        postToMain([completion = std::move(completion), out = std::move(out)]() { completion(out); });
        return;
    }

    QString url = service->url;
    // An SSE service takes requests at the address its stream named; until one is stored, the
    // service's own address is used.
    if (service->mode == MCPService::MCPMode::sse && service->endpoint)
        url = *service->endpoint;
    const QUuid serviceId = service->id;
    const QString toolName = tool->name;
    auto started = std::make_shared<QElapsedTimer>();
    started->start();

    // The manager is looked up when the id arrives, because it may be gone by then.
    MCPSessionIdCallback onNewSessionId = [serviceId](const QString& sessionId) {
        QPointer<MCPServiceManager> manager = MCPServiceManager::shared();
        if (manager)
            postToMain(manager, [manager, serviceId, sessionId]() { manager->updateMCPSessionId(serviceId, sessionId); });
    };
    // The lambda must go on using only the copies: naming service or tool in it would capture
    // pointers that a change of the list leaves dangling.
    callMCPTool(
        serviceId, url, service->mode, service->headers, service->sessionId, toolName, doc.object(),
        [=](MCPResult<QString> result) {
            // Nanoseconds to seconds, waiting included: 1500000000 gives 1.5.
            const double seconds = double(started->nsecsElapsed()) / 1e9;
            if (result)
                completion(makeMCPToolCallOutcome(callId, functionName, toolName, argumentsText, true, result.value(),
                                                  seconds));
            else
                completion(makeMCPToolCallOutcome(callId, functionName, toolName, argumentsText, false,
                                                  result.error().errorDescription(), seconds));
        },
        onNewSessionId);
}

} // namespace tegu
