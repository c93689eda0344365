#pragma once
// A scripted MCP server over HTTP streaming on top of the fixture server.

#include "common/loopback_server.h"
#include "common/wait.h"
#include "platform/dispatch.h"
#include "protocols/mcp_http_post.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>
#include <QSet>
#include <QTimer>
#include <algorithm>

namespace tegu::test {

// An event of about that many MB: a notification whose data is a long list of short texts,
// whose parsing and logging cost time.
inline QByteArray bulkNotification(int megabytes)
{
    const QByteArray item = ",\"" + QByteArray(14, 'x') + '"';
    return R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{"data":[""})"
        + item.repeated(megabytes * ((1 << 20) / item.size())) + "]}}\r\n\r\n";
}

// Writes data in 1 MB pieces, one per turn of the event loop (the server shares the main
// thread with the client under test), then calls then.
inline void writeGradually(QPointer<LoopbackExchange> exchange, QByteArray data, qsizetype from,
                           std::function<void()> then)
{
    if (!exchange)
        return;
    if (from >= data.size()) {
        then();
        return;
    }
    const qsizetype n = std::min<qsizetype>(1 << 20, data.size() - from);
    exchange->write(QByteArray::fromRawData(data.constData() + from, n));
    QTimer::singleShot(0, exchange, [exchange, data, from, n, then]() { writeGradually(exchange, data, from + n, then); });
}

// Keeps the protocols' reader worker busy until release(): whatever is handed to it waits,
// so what still happens meanwhile happened without it.
class ReaderHold {
public:
    ReaderHold()
    {
        mcp::onReader([gate = m_gate]() { gate->acquire(); });
    }
    ~ReaderHold() { release(); }
    void release()
    {
        if (!std::exchange(m_released, true))
            m_gate->release();
    }

private:
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
    bool m_released = false;
};

struct HttpMcpFixture {
    LoopbackServer server;
    QByteArray sessionHeaderName = "mcp-session-id"; // empty: no session header at all
    QByteArray sessionValue = "S1";
    QSet<QByteArray> goneSessions; // a request carrying one of these gets goneStatus
    bool alwaysGone = false;       // every request with a session id gets goneStatus
    int goneStatus = 404;
    QByteArray goneMessage = "Session not found";
    QList<QPair<QByteArray, QByteArray>> extraReplyHeaders;
    // Played instead of the usual replies (hostile ones, say).
    std::optional<ScriptedReply> notificationReply;
    std::optional<ScriptedReply> callReply;
    // Answers every tools/call in place of the usual answer (written by the test as it likes).
    std::function<void(const RecordedRequest&, LoopbackExchange*)> answerCall;
    // Written before the answer of a tools/call with a "bulk" argument.
    QByteArray bulk;
    // Answers of tools/call with a "hold" argument, sent when the test releases them.
    QList<std::function<void()>> heldAnswers;
    // Told each request's method as it arrives, before it is answered.
    std::function<void(const QString& method)> onRequest;

    void releaseHeldAnswers()
    {
        const auto held = std::exchange(heldAnswers, {});
        for (const auto& answer : held)
            answer();
    }

    HttpMcpFixture()
    {
        server.handler = [this](const RecordedRequest& r, LoopbackExchange* ex) { handle(r, ex); };
        server.listen();
    }

    QUrl url() const { return server.url(QStringLiteral("/mcp")); }
    QList<RecordedRequest> byMethod(const QString& method) const
    {
        QList<RecordedRequest> out;
        for (const auto& r : server.requests()) {
            if (r.json().value(QStringLiteral("method")).toString() == method)
                out.append(r);
        }
        return out;
    }

    void handle(const RecordedRequest& r, LoopbackExchange* ex)
    {
        const QJsonObject body = r.json();
        const QString method = body.value(QStringLiteral("method")).toString();
        const QJsonValue id = body.value(QStringLiteral("id"));
        if (onRequest)
            onRequest(method);
        const QByteArray session = r.header("mcp-session-id");
        if (!session.isEmpty() && (alwaysGone || goneSessions.contains(session))) {
            const QJsonObject error{{"code", -32001}, {"message", QString::fromUtf8(goneMessage)}};
            ex->respond(goneStatus, "application/json",
                        QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", QJsonValue::Null}, {"error", error}}).toJson(QJsonDocument::Compact));
            return;
        }
        if (method == QLatin1String("initialize")) {
            auto headers = extraReplyHeaders;
            if (!sessionHeaderName.isEmpty())
                headers.append({sessionHeaderName, sessionValue});
            const QJsonObject answer{{"jsonrpc", "2.0"}, {"id", id}, {"result", QJsonObject{{"protocolVersion", "2025-03-26"}}}};
            ex->respond(200, "text/event-stream", sseFrame(QJsonDocument(answer).toJson(QJsonDocument::Compact), "message"),
                        headers);
        } else if (method == QLatin1String("notifications/initialized")) {
            if (notificationReply)
                ex->play(*notificationReply, r);
            else
                ex->respond(202, {}, {});
        } else if (method == QLatin1String("tools/list")) {
            const QJsonObject answer{
                {"jsonrpc", "2.0"},
                {"id", id},
                {"result", QJsonObject{{"tools", QJsonArray{QJsonObject{{"name", "echo"}, {"description", "Echoes"},
                                                                        {"inputSchema", QJsonObject{{"type", "object"}}}},
                                                            QJsonObject{{"name", "add"}}}}}}};
            ex->respond(200, "application/json", QJsonDocument(answer).toJson(QJsonDocument::Compact));
        } else if (method == QLatin1String("tools/call") && answerCall) {
            answerCall(r, ex);
        } else if (method == QLatin1String("tools/call") && callReply) {
            ex->play(*callReply, r);
        } else if (method == QLatin1String("tools/call")) {
            const QJsonObject args = body.value(QStringLiteral("params")).toObject().value(QStringLiteral("arguments")).toObject();
            const int delay = args.value(QStringLiteral("delay")).toInt();
            QPointer<LoopbackExchange> exchange(ex);
            auto answer = [this, exchange, id, args]() {
                if (!exchange)
                    return;
                if (args.contains(QStringLiteral("fail"))) {
                    exchange->respond(200, "application/json",
                                      QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id},
                                                                {"error", QJsonObject{{"code", -1}, {"message", args.value("fail")}}}})
                                          .toJson(QJsonDocument::Compact));
                    return;
                }
                const QJsonObject answer{
                    {"jsonrpc", "2.0"},
                    {"id", id},
                    {"result", QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"},
                                                                              {"text", "echo:" + args.value("m").toString()}},
                                                                  QJsonObject{{"type", "text"}, {"text", "second"}}}}}}};
                // A progress notification first, CR LF line ends, written in small pieces.
                QByteArray stream = "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\r\n\r\n"
                                    "event: message\r\nid: 1\r\ndata: "
                    + QJsonDocument(answer).toJson(QJsonDocument::Compact) + "\r\n\r\n";
                exchange->startStream(200, "text/event-stream");
                auto rest = [exchange, stream]() {
                    if (!exchange)
                        return;
                    for (qsizetype i = 0; i < stream.size(); i += 7)
                        exchange->write(stream.mid(i, 7));
                    exchange->close();
                };
                if (args.contains(QStringLiteral("bulk")))
                    writeGradually(exchange, bulk, 0, rest);
                else
                    rest();
            };
            if (args.contains(QStringLiteral("hold")))
                heldAnswers.append(answer);
            else
                QTimer::singleShot(delay, ex, answer);
        } else {
            ex->respond(400, "text/plain", "unknown");
        }
    }
};

} // namespace tegu::test
