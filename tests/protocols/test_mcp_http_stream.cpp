// The MCP client over HTTP streaming against a scripted local server.

#include "common/test_main.h"
#include "http_mcp_fixture.h"
#include "platform/log.h"
#include "protocols/mcp_http_stream.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QTimer>

using namespace tegu;
using namespace tegu::test;

namespace {
const QUuid kService = QUuid::fromString(QStringLiteral("{0badc0de-1111-2222-3333-444455556666}"));

struct ToolsOutcome {
    std::optional<MCPResult<QList<MCPTool>>> result;
    QStringList sessionIds;
};

ToolsOutcome connectAndWait(const QUrl& url, const MCPHeaders& headers)
{
    auto out = std::make_shared<ToolsOutcome>();
    connectHTTPStream(url, kService, headers, [out](const QString& s) { out->sessionIds << s; },
                      [out](MCPResult<QList<MCPTool>> r) { out->result = std::move(r); });
    waitUntil([out] { return out->result.has_value(); }, 60000);
    return *out;
}

std::optional<MCPResult<QString>> callAndWait(const QUrl& url, const MCPHeaders& headers,
                                              const std::optional<QString>& session, const QJsonObject& args,
                                              QStringList* newSessions = nullptr)
{
    auto result = std::make_shared<std::optional<MCPResult<QString>>>();
    auto sessions = std::make_shared<QStringList>();
    callMCPTool(kService, url.toString(), MCPService::MCPMode::httpStream, headers, session, QStringLiteral("echo"),
                args, [result](MCPResult<QString> r) { *result = std::move(r); },
                [sessions](const QString& s) { *sessions << s; });
    waitUntil([result] { return result->has_value(); }, 60000);
    if (newSessions)
        *newSessions = *sessions;
    return *result;
}

QString describe(const MCPResult<QString>& r)
{
    return r ? r.value() : QStringLiteral("!") + r.error().errorDescription();
}

// A server on 127.0.0.1 that answers the first request with a head naming an Mcp-Session-Id of
// `idBytes`, written at once or a piece at a time (each piece once the one before is out), and
// counts what it got out before the client closed the connection.
class HugeHeadPeer : public QObject {
public:
    QTcpServer server;
    QByteArray reply;
    bool paced = false;
    qint64 written = 0;
    bool closed = false;

    explicit HugeHeadPeer(qsizetype idBytes, bool pacedWrites) : paced(pacedWrites)
    {
        const QByteArray body = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})";
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nMcp-Session-Id: " + QByteArray(idBytes, 'e')
                + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        connect(&server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = server.nextPendingConnection();
            if (!socket || m_socket)
                return;
            m_socket = socket;
            connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64 n) { written += n; });
            connect(socket, &QTcpSocket::disconnected, this, [this] { closed = true; });
            connect(socket, &QTcpSocket::errorOccurred, this, [this] { closed = true; });
            connect(socket, &QTcpSocket::readyRead, this, [this] { onRequest(); });
        });
        server.listen(QHostAddress::LocalHost);
        m_pace.setInterval(2);
        connect(&m_pace, &QTimer::timeout, this, [this] { writePiece(); });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(server.serverPort())); }

private:
    static constexpr qsizetype kPiece = 16 << 10;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_request;
    qsizetype m_sent = 0;
    QTimer m_pace;

    void onRequest()
    {
        m_request += m_socket->readAll();
        if (m_sent > 0 || !m_request.contains("\r\n\r\n"))
            return;
        if (!paced) {
            m_sent = reply.size();
            m_socket->write(reply);
            return;
        }
        m_pace.start();
    }
    void writePiece()
    {
        if (closed || !m_socket || m_sent >= reply.size()) {
            m_pace.stop();
            return;
        }
        if (m_socket->bytesToWrite() > 0)
            return;
        const QByteArray piece = reply.mid(m_sent, kPiece);
        m_sent += piece.size();
        m_socket->write(piece);
    }
};
} // namespace

class TestMcpHttpStream : public QObject {
    Q_OBJECT
private slots:
    void handshakeSendsExactRequestsAndHeaders()
    {
        HttpMcpFixture fx;
        fx.extraReplyHeaders = {{"X-Reply-Secret", "HIDDEN-REPLY-VALUE"}};
        LogCapture log;
        const ToolsOutcome out =
            connectAndWait(fx.url(), QMap<QString, QString>{{"Authorization", "Bearer SECRET-TOKEN"}, {"X-Team", "blue"}});
        QVERIFY(out.result.has_value());
        QVERIFY2(out.result->isOk(), out.result->isOk() ? "" : qPrintable(out.result->error().errorDescription()));
        QCOMPARE(out.result->value().size(), 2);
        QCOMPARE(out.result->value()[0].id, QStringLiteral("0BADC0DE-1111-2222-3333-444455556666_echo"));
        QCOMPARE(out.result->value()[0].description, QStringLiteral("Echoes"));
        QCOMPARE(out.sessionIds, QStringList{"S1"});

        // initialize, then the notification, and the tool list only after it.
        QCOMPARE(fx.server.requests().size(), 3);
        const QStringList methods{fx.server.requests()[0].json().value("method").toString(),
                                  fx.server.requests()[1].json().value("method").toString(),
                                  fx.server.requests()[2].json().value("method").toString()};
        QCOMPARE(methods, (QStringList{"initialize", "notifications/initialized", "tools/list"}));
        for (const RecordedRequest& r : fx.server.requests()) {
            QCOMPARE(r.method, QByteArray("POST"));
            QCOMPARE(r.target, QByteArray("/mcp"));
            QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
            QCOMPARE(r.header("Accept"), QByteArray("application/json,text/event-stream"));
            QCOMPARE(r.header("Authorization"), QByteArray("Bearer SECRET-TOKEN"));
            QCOMPARE(r.header("X-Team"), QByteArray("blue"));
        }
        QVERIFY(!fx.server.requests()[0].hasHeader("mcp-session-id"));
        QCOMPARE(fx.server.requests()[1].header("mcp-session-id"), QByteArray("S1"));
        QCOMPARE(fx.server.requests()[2].header("mcp-session-id"), QByteArray("S1"));
        QCOMPARE(fx.server.requests()[0].json().value("id").toInt(), 1);
        QCOMPARE(fx.server.requests()[2].json().value("id").toInt(), 2);
        QVERIFY(!fx.server.requests()[1].json().contains("id"));

        // Neither our headers nor the server's header values reach the diagnostics.
        const QString all = log.lines().join('\n');
        QVERIFY(!all.contains("SECRET-TOKEN"));
        QVERIFY(!all.contains("HIDDEN-REPLY-VALUE"));
        QVERIFY(!all.contains("S1"));
        QVERIFY(log.contains("[MCP] 收到会话 ID: "));
    }

    void sessionIdSources_data()
    {
        QTest::addColumn<QByteArray>("headerName");
        QTest::addColumn<QString>("expected"); // "uuid" for a fresh random identifier
        QTest::addColumn<bool>("warns");
        QTest::newRow("mcp-session-id") << QByteArray("mcp-session-id") << QStringLiteral("S1") << false;
        QTest::newRow("mixed case") << QByteArray("Mcp-Session-Id") << QStringLiteral("S1") << false;
        QTest::newRow("x-request-id") << QByteArray("X-Request-ID") << QStringLiteral("S1") << true;
        QTest::newRow("none") << QByteArray() << QStringLiteral("uuid") << true;
    }

    void sessionIdSources()
    {
        QFETCH(QByteArray, headerName);
        QFETCH(QString, expected);
        QFETCH(bool, warns);
        HttpMcpFixture fx;
        fx.sessionHeaderName = headerName;
        LogCapture log;
        const ToolsOutcome out = connectAndWait(fx.url(), std::nullopt);
        QVERIFY(out.result && out.result->isOk());
        QCOMPARE(out.sessionIds.size(), 1);
        if (expected == QLatin1String("uuid"))
            QVERIFY(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                        .match(out.sessionIds.first())
                        .hasMatch());
        else
            QCOMPARE(out.sessionIds.first(), expected);
        QCOMPARE(fx.byMethod("tools/list").first().header("mcp-session-id"), out.sessionIds.first().toUtf8());
        QCOMPARE(log.contains("[MCP] 警告: 未在响应头中找到 mcp-session-id，使用临时 ID: "), warns);
    }

    // A server whose reply head names a session id of 17 MB: the head is given up once it
    // passes its bound, with an error naming the bound, and the rest of it is not read: a head
    // sent a piece at a time is refused long before its end is sent.
    void oversizeHeadIsRefusedAsItArrives_data()
    {
        QTest::addColumn<bool>("paced");
        QTest::newRow("at once") << false;
        QTest::newRow("a piece at a time") << true;
    }
    void oversizeHeadIsRefusedAsItArrives()
    {
        QFETCH(bool, paced);
        HugeHeadPeer peer(17 << 20, paced);
        QVERIFY(peer.server.isListening());
        LogCapture log;
        auto result = std::make_shared<std::optional<MCPResult<QList<MCPTool>>>>();
        auto sessions = std::make_shared<QStringList>();
        connectHTTPStream(peer.url(), kService, std::nullopt, [sessions](const QString& s) { *sessions << s; },
                          [result](MCPResult<QList<MCPTool>> r) { *result = std::move(r); });
        QVERIFY(waitUntil([&] { return result->has_value(); }, 120000));
        QVERIFY(!**result);
        const QString expected = QStringLiteral("服务器的响应头过大（超过 256 KB），已停止读取");
        QCOMPARE((*result)->error().errorDescription(), expected);
        QVERIFY(sessions->isEmpty());
        QVERIFY(log.contains(QStringLiteral("[MCP] ") + expected));
        // the client closed the connection
        QVERIFY(waitUntil([&] { return peer.closed; }));
        if (paced)
            QVERIFY2(peer.written < (2 << 20), QByteArray::number(peer.written));
    }

    // However the reply's body is framed (a length, chunks, the connection's close), cut, or
    // preceded by an interim head, the answer in it is read.
    void answerFramings_data()
    {
        QTest::addColumn<QString>("framing");
        for (const char* framing : {"length", "length, in pieces", "chunked, in pieces", "close-delimited",
                                    "event stream, chunked", "after 100 Continue"})
            QTest::newRow(framing) << QString::fromLatin1(framing);
    }
    void answerFramings()
    {
        QFETCH(QString, framing);
        HttpMcpFixture fx;
        fx.answerCall = [framing](const RecordedRequest& r, LoopbackExchange* ex) {
            const QJsonObject result{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "framed"}}}}};
            const QByteArray answer = QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", r.json().value("id")}, {"result", result}})
                                          .toJson(QJsonDocument::Compact);
            ScriptedReply reply = ScriptedReply::text(answer, 200, "application/json");
            if (framing == QLatin1String("length, in pieces"))
                reply.splitEvery(5).withDelay(5);
            else if (framing == QLatin1String("chunked, in pieces"))
                reply.withChunked().splitEvery(7);
            else if (framing == QLatin1String("close-delimited"))
                reply.withoutLength().splitEvery(11);
            else if (framing == QLatin1String("event stream, chunked"))
                reply = ScriptedReply::text(sseFrame(answer), 200, "text/event-stream").withChunked().splitEvery(9);
            else if (framing == QLatin1String("after 100 Continue"))
                ex->write("HTTP/1.1 100 Continue\r\n\r\n");
            ex->play(reply, r);
        };
        const auto r = callAndWait(fx.url(), std::nullopt, QStringLiteral("S1"), QJsonObject{{"m", "x"}});
        QVERIFY(r);
        QCOMPARE(describe(*r), QStringLiteral("framed"));
    }

    // A server that moves its address with a 307 or a 308 within its origin (a trailing slash,
    // say): every request goes on to the new address with its method, body and headers, the
    // connect and a tool call work. A chain of redirects is followed a few hops deep.
    void redirectsWithinTheOriginAreFollowed_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("hops"); // where each request goes, the last answering
        QTest::newRow("307 to a trailing slash") << 307 << QStringList{"/mcp", "/mcp/"};
        QTest::newRow("308 to a trailing slash") << 308 << QStringList{"/mcp", "/mcp/"};
        QTest::newRow("308, absolute address") << 308 << QStringList{"/mcp", "ABSOLUTE/v2/mcp"};
        QTest::newRow("307, five hops") << 307 << QStringList{"/mcp", "/a", "/b", "/c", "/d", "/e"};
    }
    void redirectsWithinTheOriginAreFollowed()
    {
        QFETCH(int, status);
        QFETCH(QStringList, hops);
        HttpMcpFixture fx;
        for (QString& hop : hops)
            hop.replace(QStringLiteral("ABSOLUTE"), fx.server.url(QString()));
        auto original = fx.server.handler;
        fx.server.handler = [&, original](const RecordedRequest& r, LoopbackExchange* ex) {
            const qsizetype at = hops.indexOf(r.path());
            if (at >= 0 && at + 1 < hops.size()) {
                ex->play(ScriptedReply::redirect(status, hops.at(at + 1)), r);
                return;
            }
            original(r, ex);
        };
        const QMap<QString, QString> headers{{"Authorization", "Bearer SECRET-TOKEN"}};
        const ToolsOutcome out = connectAndWait(fx.url(), headers);
        QVERIFY(out.result);
        QVERIFY2(out.result->isOk(), out.result->isOk() ? "" : qPrintable(out.result->error().errorDescription()));
        QCOMPARE(out.result->value().size(), 2);
        QCOMPARE(out.sessionIds, QStringList{"S1"});
        const auto r = callAndWait(fx.url(), headers, QStringLiteral("S1"), QJsonObject{{"m", "moved"}});
        QVERIFY(r);
        QCOMPARE(describe(*r), QStringLiteral("echo:moved"));

        // Four requests (initialize, the notification, the list, the call), each sent once to
        // every hop with its method, body and headers.
        const QString last = QUrl(hops.last()).path();
        const QList<RecordedRequest> all = fx.server.requests();
        QCOMPARE(all.size(), 4 * hops.size());
        QStringList methods;
        for (const RecordedRequest& req : fx.server.requestsTo(last))
            methods << req.json().value("method").toString();
        QCOMPARE(methods, (QStringList{"initialize", "notifications/initialized", "tools/list", "tools/call"}));
        for (qsizetype i = 0; i < all.size(); ++i) {
            const RecordedRequest& req = all.at(i);
            const RecordedRequest& first = all.at(i - i % hops.size());
            QCOMPARE(req.method, QByteArray("POST"));
            QCOMPARE(req.body, first.body);
            QCOMPARE(req.header("Authorization"), QByteArray("Bearer SECRET-TOKEN"));
            QCOMPARE(req.header("Content-Type"), QByteArray("application/json"));
        }
        QCOMPARE(fx.byMethod("tools/call").last().header("mcp-session-id"), QByteArray("S1"));
    }

    // A redirect that is not followed is said with the address it names: one to another origin
    // (which would carry the headers and the body there), a 301, 302 or 303 (which would change
    // the method and drop the body), one hop too many. The other origin gets nothing.
    void redirectsNotFollowedNameTheAddress_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("otherOrigin");
        QTest::addColumn<bool>("loop");
        QTest::addColumn<QString>("expected"); // %1: the address named, %2: the status
        const QString otherOrigin = QStringLiteral(
            "服务器把请求重定向到另一个来源 %1（HTTP %2），为保护请求头和请求内容未跟随；请检查服务地址是否应改为该地址");
        const QString changesMethod = QStringLiteral(
            "服务器把请求重定向到 %1（HTTP %2），跟随会改变请求方法、丢掉请求的内容，未跟随；请检查服务地址是否应改为该地址");
        QTest::newRow("307 to another origin") << 307 << true << false << otherOrigin;
        QTest::newRow("308 to another origin") << 308 << true << false << otherOrigin;
        QTest::newRow("301 within the origin") << 301 << false << false << changesMethod;
        QTest::newRow("302 within the origin") << 302 << false << false << changesMethod;
        QTest::newRow("303 within the origin") << 303 << false << false << changesMethod;
        QTest::newRow("307 without end") << 307 << false << true
                                         << QStringLiteral("服务器重定向次数过多（超过 5 次），请求已停止");
    }
    void redirectsNotFollowedNameTheAddress()
    {
        QFETCH(int, status);
        QFETCH(bool, otherOrigin);
        QFETCH(bool, loop);
        QFETCH(QString, expected);
        HttpMcpFixture fx;
        HttpMcpFixture other;
        const QString target = otherOrigin ? other.server.url(QStringLiteral("/mcp?key=SECRET-QUERY"))
                                           : fx.server.url(QStringLiteral("/moved/mcp?key=SECRET-QUERY"));
        int hop = 0;
        fx.server.handler = [&](const RecordedRequest& r, LoopbackExchange* ex) {
            ex->play(ScriptedReply::redirect(status, loop ? QStringLiteral("/loop/%1").arg(++hop) : target), r);
        };
        LogCapture log;
        const ToolsOutcome out = connectAndWait(fx.url(), QMap<QString, QString>{{"Authorization", "Bearer SECRET-TOKEN"}});
        QVERIFY(out.result && !*out.result);
        const QString shownTarget = otherOrigin ? other.server.url(QStringLiteral("/mcp"))
                                                : fx.server.url(QStringLiteral("/moved/mcp"));
        QCOMPARE(out.result->error().errorDescription(), expected.arg(shownTarget).arg(status));
        QVERIFY(out.sessionIds.isEmpty());
        QVERIFY(other.server.requests().isEmpty());
        QCOMPARE(fx.server.requestCount(), loop ? 6 : 1);
        for (const QString& line : log.lines())
            QVERIFY2(!line.contains("SECRET"), qPrintable(line));
    }

    // A reply cut in its head, its body or a chunk is said as such, not as a reply that does
    // not parse; a chunk-size line that is not one is a malformed reply, named. A body that
    // ends with the connection (no length) is whole when it closes.
    void cutRepliesSayTheyWereCut_data()
    {
        QTest::addColumn<QByteArray>("bytes"); // written, then the connection closed
        QTest::addColumn<QString>("expected");
        const QString cut = QStringLiteral("服务器在响应完成前关闭了连接");
        const QByteArray answer = R"({"jsonrpc":"2.0","id":ID,"result":{"content":[{"type":"text","text":"whole"}]}})";
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        QTest::newRow("mid-head") << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: applic") << cut;
        QTest::newRow("mid-head, after the status line") << QByteArray("HTTP/1.1 200 OK\r\n") << cut;
        QTest::newRow("mid-body") << head + "Content-Length: " + QByteArray::number(answer.size()) + "\r\n\r\n"
                + answer.left(30)
                                  << cut;
        QTest::newRow("mid-chunk") << head + "Transfer-Encoding: chunked\r\n\r\n" + QByteArray::number(answer.size(), 16)
                + "\r\n" + answer.left(40)
                                   << cut;
        QTest::newRow("between chunks") << head + "Transfer-Encoding: chunked\r\n\r\n10\r\n" + answer.left(16) + "\r\n"
                                        << cut;
        QTest::newRow("bad chunk-size line") << head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + answer + "\r\n0\r\n\r\n"
                                             << QStringLiteral("响应格式错误：分块传输的长度行无效");
        QTest::newRow("close-delimited, whole") << head + "\r\n" + answer << QStringLiteral("whole");
        QTest::newRow("closed before any byte") << QByteArray() << QStringLiteral("服务器关闭了连接，未作任何应答");
        const QByteArray events = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
                                  "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n";
        QTest::newRow("event stream ended by the close, mid-event") << events + "data: " + answer.left(40) << cut;
        QTest::newRow("event stream ended by the close, its data line ended")
            << events + "data: " + answer.left(40) + "\n" << cut;
        QTest::newRow("event stream ended by the close, whole") << events + "data: " + answer + "\n\n"
                                                                << QStringLiteral("whole");
    }
    void cutRepliesSayTheyWereCut()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        HttpMcpFixture fx;
        fx.answerCall = [bytes](const RecordedRequest& r, LoopbackExchange* ex) {
            QByteArray out = bytes;
            out.replace("ID", QByteArray::number(r.json().value("id").toInteger()));
            ex->write(out);
            ex->close();
        };
        const auto r = callAndWait(fx.url(), std::nullopt, QStringLiteral("S1"), QJsonObject{{"m", "x"}});
        QVERIFY(r);
        QCOMPARE(describe(*r), expected == QLatin1String("whole") ? expected : QStringLiteral("!") + expected);
    }

    // Over https the connection is encrypted and the server's certificate checked: one that is
    // not trusted is refused with the TLS error before anything is sent; a trusted one answers.
    void overTls()
    {
        QTemporaryDir first, second;
        const auto untrusted = makeTestCertificate(first.path());
        const auto trusted = makeTestCertificate(second.path());
        QVERIFY(untrusted && trusted);

        HttpMcpFixture refusing;
        QVERIFY(refusing.server.listenTls(untrusted->certificate(), untrusted->key()));
        QVERIFY(refusing.url().scheme() == QLatin1String("https"));
        const ToolsOutcome refused = connectAndWait(refusing.url(), std::nullopt);
        QVERIFY(refused.result && !*refused.result);
        // The certificate's problem in our own words.
        QCOMPARE(refused.result->error().errorDescription(), QStringLiteral("安全连接（TLS）失败：证书是自签名的，不受信任"));
        QVERIFY(refusing.server.requests().isEmpty());

        trustCertificate(trusted->certificate());
        HttpMcpFixture fx;
        QVERIFY(fx.server.listenTls(trusted->certificate(), trusted->key()));
        const ToolsOutcome out = connectAndWait(fx.url(), std::nullopt);
        QVERIFY(out.result);
        QVERIFY2(out.result->isOk(), out.result->isOk() ? "" : qPrintable(out.result->error().errorDescription()));
        QCOMPARE(out.result->value().size(), 2);
        QCOMPARE(out.sessionIds, QStringList{"S1"});
        QCOMPARE(fx.server.requests().size(), 3);
        const auto r = callAndWait(fx.url(), std::nullopt, QStringLiteral("S1"), QJsonObject{{"m", "secure"}});
        QVERIFY(r);
        QCOMPARE(describe(*r), QStringLiteral("echo:secure"));
    }

    void customHeadersReplaceInTheirPlace()
    {
        HttpMcpFixture fx;
        const QMap<QString, QString> custom{{"Accept", "text/plain"}, {"mcp-session-id", "CUSTOM"}};
        const ToolsOutcome out = connectAndWait(fx.url(), custom);
        QVERIFY(out.result && out.result->isOk());
        QCOMPARE(fx.byMethod("initialize").first().header("Accept"), QByteArray("text/plain"));
        QCOMPARE(fx.byMethod("tools/list").first().header("mcp-session-id"), QByteArray("CUSTOM"));
        QCOMPARE(fx.byMethod("notifications/initialized").first().header("mcp-session-id"), QByteArray("CUSTOM"));

        const auto r = callAndWait(fx.url(), custom, QStringLiteral("STORED"), QJsonObject{{"m", "x"}});
        QVERIFY(r && r->isOk());
        const RecordedRequest call = fx.byMethod("tools/call").first();
        QCOMPARE(call.header("mcp-session-id"), QByteArray("STORED"));
        QCOMPARE(call.header("Accept"), QByteArray("text/plain"));
        // One header per name, whatever its case.
        int count = 0;
        for (const auto& h : call.headers)
            count += h.first.compare("accept", Qt::CaseInsensitive) == 0;
        QCOMPARE(count, 1);
    }

    void toolCallReadsItsAnswerFromAnEventStream()
    {
        HttpMcpFixture fx;
        const auto r = callAndWait(fx.url(), std::nullopt, QStringLiteral("S1"), QJsonObject{{"m", "hi"}});
        QVERIFY(r);
        QCOMPARE(describe(*r), QStringLiteral("echo:hi"));
        const RecordedRequest call = fx.byMethod("tools/call").first();
        const QJsonObject body = call.json();
        QCOMPARE(body.value("params").toObject(),
                 (QJsonObject{{"name", "echo"}, {"arguments", QJsonObject{{"m", "hi"}}}}));
        QVERIFY(body.value("id").toInteger() >= 3);
        QCOMPARE(call.header("mcp-session-id"), QByteArray("S1"));
    }

    void toolCallWithoutSessionSendsNone()
    {
        HttpMcpFixture fx;
        const auto r = callAndWait(fx.url(), std::nullopt, std::nullopt, QJsonObject{{"m", "a"}});
        QVERIFY(r && r->isOk());
        QVERIFY(!fx.byMethod("tools/call").first().hasHeader("mcp-session-id"));
    }

    // A slow first answer must not be given to the second call, nor the other way round.
    // A server that echoes a custom header value in its error: the text the user sees and
    // the log lines have it masked.
    void echoedHeaderValueIsMaskedInErrors()
    {
        HttpMcpFixture fx;
        LogCapture log;
        const auto r = callAndWait(fx.url(), QMap<QString, QString>{{"X-Tenant", "TENANT-7f3a"}}, QStringLiteral("S1"),
                                   QJsonObject{{"fail", "unknown tenant TENANT-7f3a"}});
        QVERIFY(r);
        QCOMPARE(describe(*r), QStringLiteral("!服务器错误: unknown tenant ***"));
        QCOMPARE(fx.byMethod("tools/call").first().header("X-Tenant"), QByteArray("TENANT-7f3a"));
        for (const QString& line : log.lines())
            QVERIFY2(!line.contains("TENANT-7f3a"), qPrintable(line));
    }

    // A reply is decoded and parsed on the reader worker: while the worker is held, the whole
    // reply arrives and no answer comes of it (on the main thread it would); once the worker
    // runs, the answer comes.
    void replyIsParsedOnTheReaderWorker()
    {
        HttpMcpFixture fx;
        fx.bulk = bulkNotification(2);
        ReaderHold hold;
        auto result = std::make_shared<std::optional<MCPResult<QString>>>();
        callMCPTool(kService, fx.url().toString(), MCPService::MCPMode::httpStream, std::nullopt, QStringLiteral("S1"),
                    "echo", QJsonObject{{"m", "after"}, {"bulk", true}}, [result](MCPResult<QString> r) { *result = r; });
        QVERIFY(waitUntil([&] { return fx.byMethod("tools/call").size() == 1 && fx.server.openConnections() == 0; }, 60000));
        QVERIFY2(!waitUntil([&] { return result->has_value(); }, 2000), "answered while the reader worker was held");
        hold.release();
        QVERIFY(waitUntil([&] { return result->has_value(); }, 60000));
        QCOMPARE(describe(**result), QStringLiteral("echo:after"));
    }

    void parallelCallsGetTheirOwnAnswers()
    {
        HttpMcpFixture fx;
        auto first = std::make_shared<std::optional<MCPResult<QString>>>();
        auto second = std::make_shared<std::optional<MCPResult<QString>>>();
        auto order = std::make_shared<QStringList>();
        callMCPTool(kService, fx.url().toString(), MCPService::MCPMode::httpStream, std::nullopt, QStringLiteral("S1"),
                    "echo", QJsonObject{{"m", "slow"}, {"hold", true}}, [first, order](MCPResult<QString> r) {
                        *first = r;
                        *order << "first";
                    });
        callMCPTool(kService, fx.url().toString(), MCPService::MCPMode::httpStream, std::nullopt, QStringLiteral("S1"),
                    "echo", QJsonObject{{"m", "fast"}}, [second, order](MCPResult<QString> r) {
                        *second = r;
                        *order << "second";
                    });
        // The first call's answer comes only after the second's, however slow the machine.
        QVERIFY(waitUntil([&] { return second->has_value() && fx.heldAnswers.size() == 1; }));
        QVERIFY(!first->has_value());
        fx.releaseHeldAnswers();
        QVERIFY(waitUntil([&] { return first->has_value(); }));
        QCOMPARE(describe(**first), QStringLiteral("echo:slow"));
        QCOMPARE(describe(**second), QStringLiteral("echo:fast"));
        QCOMPARE(*order, (QStringList{"second", "first"}));
        const auto calls = fx.byMethod("tools/call");
        QCOMPARE(calls.size(), 2);
        QVERIFY(calls[0].json().value("id") != calls[1].json().value("id"));
    }

    // 404, or a 400 whose error names the session: the server no longer knows it.
    void vanishedSession_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("reopens");
        QTest::newRow("404") << 404 << QByteArray("Session not found") << true;
        QTest::newRow("400 naming the session") << 400 << QByteArray("Bad Request: No valid session ID provided") << true;
        QTest::newRow("400 about something else") << 400 << QByteArray("Invalid params") << false;
    }

    void vanishedSession()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, message);
        QFETCH(bool, reopens);
        HttpMcpFixture fx;
        fx.goneStatus = status;
        fx.goneMessage = message;
        fx.goneSessions.insert("OLD");
        QStringList newSessions;
        const auto r = callAndWait(fx.url(), std::nullopt, QStringLiteral("OLD"), QJsonObject{{"m", "again"}}, &newSessions);
        QVERIFY(r);
        const auto calls = fx.byMethod("tools/call");
        QCOMPARE(calls.first().header("mcp-session-id"), QByteArray("OLD"));
        if (!reopens) {
            QCOMPARE(describe(*r), QStringLiteral("!服务器错误: ") + QString::fromUtf8(message));
            QCOMPARE(calls.size(), 1);
            QVERIFY(fx.byMethod("initialize").isEmpty());
            QVERIFY(newSessions.isEmpty());
            return;
        }
        // Opened again once and the call repeated once, under a new request id.
        QCOMPARE(describe(*r), QStringLiteral("echo:again"));
        QCOMPARE(newSessions, QStringList{"S1"});
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[1].header("mcp-session-id"), QByteArray("S1"));
        QVERIFY(calls[0].json().value("id") != calls[1].json().value("id"));
        QCOMPARE(fx.byMethod("initialize").size(), 1);
        QCOMPARE(fx.byMethod("notifications/initialized").size(), 1);
    }

    void sessionThatKeepsVanishingEndsWithTheServersError_data() { vanishedSession_data(); }
    void sessionThatKeepsVanishingEndsWithTheServersError()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, message);
        QFETCH(bool, reopens);
        HttpMcpFixture fx;
        fx.goneStatus = status;
        fx.goneMessage = message;
        fx.alwaysGone = true;
        const auto r = callAndWait(fx.url(), std::nullopt, QStringLiteral("OLD"), QJsonObject{{"m", "x"}});
        QVERIFY(r);
        QCOMPARE(describe(*r), QStringLiteral("!服务器错误: ") + QString::fromUtf8(message));
        QCOMPARE(fx.byMethod("tools/call").size(), reopens ? 2 : 1);
        QCOMPARE(fx.byMethod("initialize").size(), reopens ? 1 : 0);
    }

    void toolListOfAVanishedSessionIsAskedAgain_data() { vanishedSession_data(); }
    void toolListOfAVanishedSessionIsAskedAgain()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, message);
        QFETCH(bool, reopens);
        HttpMcpFixture fx;
        fx.goneStatus = status;
        fx.goneMessage = message;
        fx.goneSessions.insert("FIRST");
        fx.sessionValue = "FIRST";
        // The server hands out FIRST, forgets it at once, then hands out S1.
        auto original = fx.server.handler;
        fx.server.handler = [&fx, original](const RecordedRequest& r, LoopbackExchange* ex) {
            original(r, ex);
            if (r.json().value("method").toString() == QLatin1String("notifications/initialized"))
                fx.sessionValue = "S1";
        };
        const ToolsOutcome out = connectAndWait(fx.url(), std::nullopt);
        QVERIFY(out.result);
        if (!reopens) {
            QVERIFY(!out.result->isOk());
            QCOMPARE(out.sessionIds, QStringList{"FIRST"});
            QCOMPARE(fx.byMethod("tools/list").size(), 1);
            return;
        }
        QVERIFY(out.result->isOk());
        QCOMPARE(out.sessionIds, (QStringList{"FIRST", "S1"}));
        QCOMPARE(fx.byMethod("tools/list").size(), 2);
    }

    // A reply that never ends is given up at the size limit with a clear error, and nothing
    // more is read from it.
    void endlessCallReply_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::newRow("event stream, endless line") << ScriptedReply::endlessLine("data: {\"id\":3,\"result\":\"");
        QTest::newRow("plain JSON, endless")
            << ScriptedReply::endlessLine("{\"id\":3,\"result\":\"", "application/json");
        QTest::newRow("event stream, endless event")
            << ScriptedReply::endlessStream("data: " + QByteArray(64 * 1024, 'x') + "\n");
    }

    void endlessCallReply()
    {
        QFETCH(ScriptedReply, reply);
        HttpMcpFixture fx;
        fx.callReply = reply;
        const auto r = callAndWait(fx.url(), std::nullopt, QStringLiteral("S1"), QJsonObject{{"m", "x"}});
        QVERIFY(r);
        QCOMPARE(describe(*r), QStringLiteral("!服务器错误: Message exceeds 64 MB"));
        QVERIFY(waitUntil([&] { return fx.server.abandonedResponses() == 1; }, 30000));
    }

    // A peer that sends a byte now and then, or progress notifications for ever, never trips
    // the idle time-out; the whole call still ends at its deadline, and nothing more is read
    // from it. A peer that falls silent ends at the idle time-out. Either way the call says it
    // timed out.
    void callReplyEndsInTime_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<bool>("silent"); // ended by the idle time-out, not the deadline
        const QByteArray answer = R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"late"}]}})";
        QTest::newRow("plain JSON, one byte at a time")
            << ScriptedReply::text(answer, 200, "application/json").drip(200) << false;
        QTest::newRow("event stream, progress without end")
            << ScriptedReply::endlessStream(sseFrame(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})"))
                   .drip(100)
            << false;
        ScriptedReply headOnly = ScriptedReply::text({}, 200, "text/event-stream").stalled();
        headOnly.closeDelimited = true; // no length: the body may still come
        QTest::newRow("event stream, silent after its head") << headOnly << true;
        QTest::newRow("silent before any head") << ScriptedReply::text(answer, 200, "application/json").withHeadDelay(20000)
                                                << true;
    }

    void callReplyEndsInTime()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(bool, silent);
        HttpMcpFixture fx;
        fx.callReply = reply;
        const int deadlineBefore = mcp::toolCallDeadlineMs();
        const int idleBefore = mcp::requestTimeoutMs();
        // The other limit stays far off, so that only the one under test can end the call.
        mcp::setToolCallDeadlineMs(silent ? 60000 : 1500);
        mcp::setRequestTimeoutMs(silent ? 1500 : 60000);
        QElapsedTimer timer;
        timer.start();
        const auto r = callAndWait(fx.url(), std::nullopt, QStringLiteral("S1"), QJsonObject{{"m", "x"}});
        const qint64 elapsed = timer.elapsed();
        mcp::setToolCallDeadlineMs(deadlineBefore);
        mcp::setRequestTimeoutMs(idleBefore);
        QVERIFY(r);
        // What it waited for: any byte after the last, or the end of the answer.
        QCOMPARE(describe(*r), silent ? QStringLiteral("!请求超时：服务器 1.5 秒内没有发送任何数据")
                                      : QStringLiteral("!请求超时：服务器 1.5 秒内没有答完"));
        QVERIFY2(elapsed < 30000, QByteArray::number(elapsed));
        QVERIFY(waitUntil([&] { return fx.server.abandonedResponses() == 1; }));
    }

    // The handshake waits for the reply to its notification, but not past the deadline.
    void slowNotificationReplyEndsAtTheDeadline()
    {
        HttpMcpFixture fx;
        fx.notificationReply = ScriptedReply::endlessStream("x", "text/plain").drip(200);
        // Only the notification gets the short deadline: the requests around it keep theirs,
        // however slow the machine.
        const int before = mcp::requestTotalMs();
        fx.onRequest = [before](const QString& method) {
            if (method == QLatin1String("initialize"))
                mcp::setRequestTotalMs(1500); // the next request is the notification
            else if (method == QLatin1String("notifications/initialized"))
                mcp::setRequestTotalMs(before);
        };
        const ToolsOutcome out = connectAndWait(fx.url(), std::nullopt);
        mcp::setRequestTotalMs(before);
        QVERIFY(out.result && out.result->isOk());
        QCOMPARE(out.result->value().size(), 2);
        QVERIFY(waitUntil([&] { return fx.server.abandonedResponses() == 1; }));
    }

    // Nothing reads the reply to the notification, but an endless one does not hold up the
    // handshake.
    void endlessNotificationReply()
    {
        HttpMcpFixture fx;
        fx.notificationReply = ScriptedReply::endlessStream(QByteArray(64 * 1024, 'x'), "text/plain");
        const ToolsOutcome out = connectAndWait(fx.url(), std::nullopt);
        QVERIFY(out.result && out.result->isOk());
        QCOMPARE(fx.server.abandonedResponses(), 1);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("expected"); // "" : any platform text
        QTest::addColumn<bool>("sends");
        QTest::newRow("not a url") << QStringLiteral("not a url") << QJsonObject{} << QStringLiteral("!无效的 MCP 服务地址") << false;
        QTest::newRow("other scheme") << QStringLiteral("ftp://127.0.0.1/x") << QJsonObject{} << QStringLiteral("!无效的 MCP 服务地址") << false;
        QTest::newRow("server error") << QStringLiteral("FIXTURE") << QJsonObject{{"fail", "no such thing"}}
                                      << QStringLiteral("!服务器错误: no such thing") << true;
        QTest::newRow("refused") << QStringLiteral("REFUSED") << QJsonObject{} << QString() << false;
        // Each cause in our words: a gateway's page is no answer, but its status says what happened.
        QTest::newRow("502 with a page") << QStringLiteral("BAD GATEWAY") << QJsonObject{{"m", "x"}}
                                         << QStringLiteral("!服务器错误: HTTP 502") << true;
        // A name longer than a name may be (312 characters): the resolver answers "not found"
        // without asking any server.
        const QString tooLong = QStringList(5, QString(60, QLatin1Char('n'))).join(QLatin1Char('.')) + QStringLiteral(".invalid");
        QTest::newRow("host not found") << QStringLiteral("http://%1/mcp").arg(tooLong) << QJsonObject{}
                                        << QStringLiteral("!找不到服务器：") + tooLong << false;
        QTest::newRow("https to a plain HTTP port") << QStringLiteral("PLAIN PORT") << QJsonObject{}
                                                    << QStringLiteral("!安全连接（TLS）失败：服务器的应答不是 TLS（可能是普通 HTTP 端口）")
                                                    << false;
    }

    void failures()
    {
        QFETCH(QString, url);
        QFETCH(QJsonObject, args);
        QFETCH(QString, expected);
        QFETCH(bool, sends);
        HttpMcpFixture fx;
        if (url == QLatin1String("FIXTURE"))
            url = fx.url().toString();
        if (url == QLatin1String("REFUSED")) {
            LoopbackServer closed;
            QVERIFY(closed.listen());
            url = closed.url("/mcp");
            closed.stop();
        }
        if (url == QLatin1String("BAD GATEWAY")) {
            fx.callReply = ScriptedReply::text("<html><body>502 Bad Gateway</body></html>", 502, "text/html");
            url = fx.url().toString();
        }
        // A plain HTTP server answers the TLS hello with an HTTP error, as web servers do.
        LoopbackServer plain;
        if (url == QLatin1String("PLAIN PORT")) {
            plain.answerOnConnect(ScriptedReply::text("bad request", 400, "text/plain"));
            QVERIFY(plain.listen());
            url = plain.url("/mcp").replace(QStringLiteral("http://"), QStringLiteral("https://"));
        }
        auto result = std::make_shared<std::optional<MCPResult<QString>>>();
        bool returned = false;
        callMCPTool(kService, url, MCPService::MCPMode::httpStream, std::nullopt, std::nullopt, "echo", args,
                    [result, &returned](MCPResult<QString> r) {
                        QVERIFY(returned); // never inside the call
                        *result = r;
                    });
        returned = true;
        QVERIFY(waitUntil([result] { return result->has_value(); }));
        if (expected.isEmpty()) {
            QVERIFY(!result->value());
            QCOMPARE(result->value().error().kind, MCPError::Kind::Other);
        } else {
            QCOMPARE(describe(**result), expected);
        }
        QCOMPARE(!fx.server.requests().isEmpty(), sends);
    }
};

TEGU_TEST_MAIN(TestMcpHttpStream)
#include "test_mcp_http_stream.moc"
