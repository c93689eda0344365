#pragma once
// A scripted MCP server over HTTP streaming on top of the fixture server.

#include "common/loopback_server.h"
#include "common/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTimer>

namespace tegu::test {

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
        } else if (method == QLatin1String("tools/call") && callReply) {
            ex->play(*callReply, r);
        } else if (method == QLatin1String("tools/call")) {
            const QJsonObject args = body.value(QStringLiteral("params")).toObject().value(QStringLiteral("arguments")).toObject();
            const int delay = args.value(QStringLiteral("delay")).toInt();
            QPointer<LoopbackExchange> exchange(ex);
            QTimer::singleShot(delay, ex, [exchange, id, args]() {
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
                for (qsizetype i = 0; i < stream.size(); i += 7) {
                    exchange->write(stream.mid(i, 7));
                }
                exchange->close();
            });
        } else {
            ex->respond(400, "text/plain", "unknown");
        }
    }
};

} // namespace tegu::test
