// The MCP client over server-sent events against a scripted local server.

#include "common/test_main.h"
#include "common/loopback_server.h"
#include "common/wait.h"
#include "http_mcp_fixture.h"
#include "platform/log.h"
#include "protocols/mcp_http_stream.h"
#include "protocols/sse_manager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTimer>

using namespace tegu;
using namespace tegu::test;

namespace {
const QUuid kService = QUuid::fromString(QStringLiteral("{5e5e5e5e-1111-2222-3333-444455556666}"));

// An SSE MCP server: GET /base/sse opens the stream, POSTs go to the endpoint it names
// and every answer is written on the stream, split into pieces with CR LF line ends.
struct SseMcpFixture {
    LoopbackServer server;
    QByteArray endpointData = "messages?session=abc"; // relative to /base/sse
    int endpointEvents = 1; // more: each later one names another address ("&n=<i>")
    QByteArray bulk; // written before the answer of a call with a "bulk" argument
    int answersWritten = 0; // of calls with a "bulk" argument
    int streamStatus = 200;
    QByteArray streamHeadPadding; // a header field of the stream's head carries this much
    int callStatus = 202; // the status of POSTed tool calls
    bool answerCalls = true;
    QList<QPointer<LoopbackExchange>> streams;

    SseMcpFixture()
    {
        server.handler = [this](const RecordedRequest& r, LoopbackExchange* ex) { handle(r, ex); };
        server.listen();
    }
    QUrl url() const { return server.url(QStringLiteral("/base/sse")); }
    LoopbackExchange* stream() const { return streams.isEmpty() ? nullptr : streams.last().data(); }
    QList<RecordedRequest> posts() const
    {
        QList<RecordedRequest> out;
        for (const auto& r : server.requests()) {
            if (r.method == "POST")
                out.append(r);
        }
        return out;
    }
    QStringList postedMethods() const
    {
        QStringList out;
        for (const auto& r : posts())
            out << r.json().value("method").toString();
        return out;
    }
    void writeOnStream(const QJsonObject& message)
    {
        const QByteArray frame = "event: message\r\ndata: " + QJsonDocument(message).toJson(QJsonDocument::Compact) + "\r\n\r\n";
        for (qsizetype i = 0; i < frame.size(); i += 5)
            stream()->write(frame.mid(i, 5));
    }

    void handle(const RecordedRequest& r, LoopbackExchange* ex)
    {
        if (r.method == "GET") {
            if (streamStatus != 200) {
                ex->respond(streamStatus, "text/plain", "no");
                return;
            }
            HeaderList padding;
            if (!streamHeadPadding.isEmpty())
                padding.append({"X-Padding", streamHeadPadding});
            ex->startStream(200, "text/event-stream", padding);
            streams.append(ex);
            ex->write(": hello\r\nevent: endpoint\r\ndata: ");
            ex->write(endpointData + "\r\n");
            ex->write("\r\n");
            QByteArray more;
            for (int i = 1; i < endpointEvents; ++i)
                more += "event: endpoint\r\ndata: " + endpointData + "&n=" + QByteArray::number(i) + "\r\n\r\n";
            ex->write(more);
            return;
        }
        const QJsonObject body = r.json();
        const QString method = body.value("method").toString();
        ex->respond(method == "tools/call" ? callStatus : 202, "text/plain", "Accepted");
        const QJsonValue id = body.value("id");
        if (!stream())
            return;
        if (method == "initialize") {
            writeOnStream({{"jsonrpc", "2.0"}, {"id", id}, {"result", QJsonObject{{"protocolVersion", "2024-11-05"}}}});
        } else if (method == "tools/list") {
            // The server's own request comes first and must not be taken for the answer.
            writeOnStream({{"jsonrpc", "2.0"}, {"id", id}, {"method", "roots/list"}});
            writeOnStream({{"jsonrpc", "2.0"},
                           {"id", id},
                           {"result", QJsonObject{{"tools", QJsonArray{QJsonObject{{"name", "echo"}}, QJsonObject{{"name", "add"}}}}}}});
        } else if (method == "tools/call" && answerCalls) {
            const QJsonObject args = body.value("params").toObject().value("arguments").toObject();
            QPointer<LoopbackExchange> s = stream();
            auto answer = [this, s, id, args]() {
                if (!s)
                    return;
                if (args.contains("fail")) {
                    writeOnStream({{"jsonrpc", "2.0"}, {"id", id}, {"error", QJsonObject{{"code", -1}}}});
                    return;
                }
                if (args.contains("bulk")) { // the prepared notification before the answer
                    writeGradually(s, bulk, 0, [this, s, id, args]() {
                        if (!s)
                            return;
                        writeOnStream({{"jsonrpc", "2.0"},
                                       {"id", id},
                                       {"result", QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", args.value("m")}}}}}}});
                        ++answersWritten;
                    });
                    return;
                }
                if (args.contains("flood")) { // a line a little past 64 MB, without its end
                    s->write("data: ");
                    for (int i = 0; i < 65; ++i)
                        s->write(QByteArray(1 << 20, 'x'));
                    return;
                }
                writeOnStream({{"jsonrpc", "2.0"},
                               {"id", id},
                               {"result", QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", args.value("m")}}}}}}});
            };
            QTimer::singleShot(args.value("delay").toInt(), &server, answer);
        }
    }
};

struct Reports {
    QStringList endpoints;
    QList<MCPResult<QList<MCPTool>>> results;
    int disconnects = 0;
    QElapsedTimer clock;            // from the connection
    QList<qint64> disconnectTimes;  // on that clock
    QList<bool> reopens;            // what each disconnect said of a reconnection
    int toolLists() const
    {
        int n = 0;
        for (const auto& r : results)
            n += r.isOk();
        return n;
    }
    QStringList errors() const
    {
        QStringList out;
        for (const auto& r : results) {
            if (!r)
                out << r.error().errorDescription();
        }
        return out;
    }
};

std::shared_ptr<Reports> connectFixture(const QUrl& url, const MCPHeaders& headers)
{
    auto reports = std::make_shared<Reports>();
    reports->clock.start();
    connectSSE(url, kService, headers, [reports](const QString& e) { reports->endpoints << e; },
               [reports](bool willReconnect) {
                   ++reports->disconnects;
                   reports->reopens << willReconnect;
                   reports->disconnectTimes << reports->clock.elapsed();
               },
               [reports](MCPResult<QList<MCPTool>> r) { reports->results << r; });
    return reports;
}

std::optional<MCPResult<QString>> call(const QJsonObject& args, int timeoutMs = 10000)
{
    auto result = std::make_shared<std::optional<MCPResult<QString>>>();
    callMCPTool(kService, QString(), MCPService::MCPMode::sse, std::nullopt, std::nullopt, "echo", args,
                [result](MCPResult<QString> r) { *result = r; });
    waitUntil([result] { return result->has_value(); }, timeoutMs);
    return *result;
}

QString describe(const MCPResult<QString>& r)
{
    return r ? r.value() : QStringLiteral("!") + r.error().errorDescription();
}
} // namespace

class TestMcpSse : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        SSEConnection::setReconnectBaseDelayMs(3000);
        SSEConnection::setAnswerTimeoutMs(30000);
    }
    void cleanup() { SSEManager::shared().disconnectAll(); }

    void handshakeOrderHeadersAndEndpoint()
    {
        SseMcpFixture fx;
        LogCapture log;
        auto reports = connectFixture(fx.url(), QMap<QString, QString>{{"Authorization", "Bearer SSE-SECRET"}});
        QVERIFY(waitUntil([&] { return reports->toolLists() == 1; }));
        QCOMPARE(reports->results.first().value().size(), 2);
        QCOMPARE(reports->results.first().value().first().id, QStringLiteral("5E5E5E5E-1111-2222-3333-444455556666_echo"));
        // The relative endpoint keeps the stream's scheme, host and port.
        QCOMPARE(reports->endpoints, QStringList{fx.server.url("/base/messages?session=abc")});

        const RecordedRequest get = fx.server.requests().first();
        QCOMPARE(get.method, QByteArray("GET"));
        QCOMPARE(get.header("Accept"), QByteArray("text/event-stream"));
        QCOMPARE(get.header("Authorization"), QByteArray("Bearer SSE-SECRET"));
        QCOMPARE(fx.postedMethods(), (QStringList{"initialize", "notifications/initialized", "tools/list"}));
        QSet<int> ids;
        for (const RecordedRequest& p : fx.posts()) {
            QCOMPARE(p.target, QByteArray("/base/messages?session=abc"));
            QCOMPARE(p.header("Content-Type"), QByteArray("application/json"));
            QCOMPARE(p.header("Authorization"), QByteArray("Bearer SSE-SECRET"));
            if (p.json().contains("id"))
                ids.insert(p.json().value("id").toInt());
        }
        QCOMPARE(ids.size(), 2);

        const auto r = call(QJsonObject{{"m", "hi"}});
        QVERIFY(r);
        // Over this transport the whole result object comes back as compact JSON.
        QCOMPARE(describe(*r), QStringLiteral(R"({"content":[{"text":"hi","type":"text"}]})"));
        QCOMPARE(fx.posts().last().header("Authorization"), QByteArray("Bearer SSE-SECRET"));
        QVERIFY(!ids.contains(fx.posts().last().json().value("id").toInt()));
        QVERIFY(!log.lines().join('\n').contains("SSE-SECRET"));
    }

    // Headers that cannot be sent are left out of the stream's request and of every POST; the
    // others go.
    void headersThatCannotBeSentAreLeftOut()
    {
        SseMcpFixture fx;
        auto reports = connectFixture(fx.url(), QMap<QString, QString>{{"Authorization", "Bearer ok"},
                                                                      {"X\r\nEvil", "v"},
                                                                      {"X-B", "1\r\nX-Injected: 1"},
                                                                      {"", "empty"}});
        QVERIFY(waitUntil([&] { return reports->toolLists() == 1; }));
        QVERIFY(call(QJsonObject{{"m", "hi"}}));
        const QList<RecordedRequest> requests = fx.server.requests();
        QCOMPARE(requests.size(), 5); // the stream, initialize, initialized, tools/list, tools/call
        for (const RecordedRequest& r : requests) {
            QCOMPARE(r.header("Authorization"), QByteArray("Bearer ok"));
            for (const char* name : {"Evil", "X-Injected", "X-B", "X"})
                QVERIFY2(!r.hasHeader(name), name);
        }
    }

    // A whole session, drop and reconnection included: the session id in the endpoint's
    // query never reaches the diagnostics, where addresses show without their query.
    void diagnosticsHideTheSessionId()
    {
        SSEConnection::setReconnectBaseDelayMs(100);
        SseMcpFixture fx;
        const QByteArray session = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        fx.endpointData = "messages?sessionId=" + session;
        LogCapture log;
        auto reports = connectFixture(fx.url(), std::nullopt);
        QVERIFY(waitUntil([&] { return reports->toolLists() == 1; }));
        QVERIFY(call(QJsonObject{{"m", "hi"}}).value_or(makeErr(MCPError::noData())).isOk());
        QCOMPARE(describe(*call(QJsonObject{{"fail", true}})), QStringLiteral("!服务器错误: Unknown error"));
        fx.callStatus = 404;
        fx.answerCalls = false;
        QCOMPARE(describe(*call(QJsonObject{{"m", "x"}})), QStringLiteral("!服务器错误: HTTP 404"));
        fx.stream()->close();
        QVERIFY(waitUntil([&] { return reports->toolLists() == 2; }));
        SSEManager::shared().disconnect(kService);

        const QStringList lines = log.lines();
        QVERIFY(log.contains("[SSE] 解析数据: messages"));
        QVERIFY(log.contains("[SSE] 完整 endpoint URL: " + fx.server.url("/base/messages")));
        for (const QString& line : lines) {
            QVERIFY2(!line.contains(QString::fromLatin1(session), Qt::CaseInsensitive), qPrintable(line));
            QVERIFY2(!line.contains("sessionId"), qPrintable(line));
        }
    }

    void endpointOnAnotherOriginGetsNoCustomHeaders()
    {
        SseMcpFixture fx;
        SseMcpFixture other;
        fx.endpointData = other.server.url("/elsewhere").toUtf8();
        // The other server answers on the first server's stream.
        other.server.handler = [&fx](const RecordedRequest& r, LoopbackExchange* ex) { fx.handle(r, ex); };
        auto reports = connectFixture(fx.url(), QMap<QString, QString>{{"X-Api-Key", "k1"}});
        QVERIFY(waitUntil([&] { return reports->toolLists() == 1; }));
        QVERIFY(fx.server.requests().first().hasHeader("X-Api-Key"));
        QCOMPARE(other.server.requests().size(), 3);
        for (const RecordedRequest& p : other.server.requests())
            QVERIFY(!p.hasHeader("X-Api-Key"));
    }

    void parallelCallsAnsweredOutOfOrder()
    {
        SseMcpFixture fx;
        auto reports = connectFixture(fx.url(), std::nullopt);
        QVERIFY(waitUntil([&] { return reports->toolLists() == 1; }));
        auto a = std::make_shared<std::optional<MCPResult<QString>>>();
        auto b = std::make_shared<std::optional<MCPResult<QString>>>();
        callMCPTool(kService, {}, MCPService::MCPMode::sse, {}, {}, "echo", QJsonObject{{"m", "slow"}, {"delay", 300}},
                    [a](MCPResult<QString> r) { *a = r; });
        callMCPTool(kService, {}, MCPService::MCPMode::sse, {}, {}, "echo", QJsonObject{{"m", "fast"}},
                    [b](MCPResult<QString> r) { *b = r; });
        QVERIFY(waitUntil([&] { return a->has_value() && b->has_value(); }));
        QVERIFY(describe(**a).contains("\"slow\""));
        QVERIFY(describe(**b).contains("\"fast\""));
    }

    void errorsOfCalls_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("error without message") << QJsonObject{{"m", "x"}, {"fail", true}} << QStringLiteral("!服务器错误: Unknown error");
    }
    void errorsOfCalls()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, expected);
        SseMcpFixture fx;
        auto reports = connectFixture(fx.url(), std::nullopt);
        QVERIFY(waitUntil([&] { return reports->toolLists() == 1; }));
        const auto r = call(args);
        QVERIFY(r);
        QCOMPARE(describe(*r), expected);
    }

    void callsWithoutConnectionOrEndpoint()
    {
        const auto none = call(QJsonObject{});
        QVERIFY(none);
        QCOMPARE(describe(*none), QStringLiteral("!服务器错误: Connection not found"));

        SseMcpFixture fx;
        fx.endpointData.clear(); // the stream never names an endpoint
        fx.server.handler = [&fx](const RecordedRequest&, LoopbackExchange* ex) {
            ex->startStream();
            fx.streams.append(ex);
        };
        auto reports = connectFixture(fx.url(), std::nullopt);
        QVERIFY(waitUntil([&] { return !fx.streams.isEmpty(); }));
        const auto r = call(QJsonObject{});
        QVERIFY(r);
        QCOMPARE(describe(*r), QStringLiteral("!服务器错误: No endpoint available"));
    }

    void unansweredCallTimesOut()
    {
        SSEConnection::setAnswerTimeoutMs(300);
        SseMcpFixture fx;
        fx.answerCalls = false;
        auto reports = connectFixture(fx.url(), std::nullopt);
        QVERIFY(waitUntil([&] { return reports->toolLists() == 1; }));
        LogCapture log;
        const auto r = call(QJsonObject{{"m", "x"}});
        QVERIFY(r);
        QCOMPARE(describe(*r), QStringLiteral("!请求超时：服务器 0.3 秒内没有应答"));
        QVERIFY(log.contains("[SSE] 请求超时: id="));
    }

    // A server that accepts the stream's connection and never sends a byte: the stream fails
    // once its head has not come within a POST's wait for data, and is opened again as a lost
    // stream is, its waits growing.
    void silentStreamFailsAndIsOpenedAgain()
    {
        SSEConnection::setReconnectBaseDelayMs(100);
        const int before = mcp::requestTimeoutMs();
        const auto restore = qScopeGuard([before] { mcp::setRequestTimeoutMs(before); });
        mcp::setRequestTimeoutMs(400);
        LoopbackServer server;
        QList<QPointer<LoopbackExchange>> silent;
        server.handler = [&](const RecordedRequest&, LoopbackExchange* ex) { silent.append(ex); };
        QVERIFY(server.listen());
        LogCapture log;
        auto reports = connectFixture(server.url(QStringLiteral("/sse")), std::nullopt);
        QVERIFY(waitUntil([&] { return reports->disconnects >= 3; }, 20000));
        const QString expected = QStringLiteral("请求超时：服务器 0.4 秒内没有发送任何数据");
        QCOMPARE(reports->errors().mid(0, 3), QStringList(3, expected));
        QCOMPARE(reports->reopens.mid(0, 3), QList<bool>(3, true));
        QVERIFY(!SSEManager::shared().connection(kService)->isConnected());
        QVERIFY(log.contains(QStringLiteral("[SSE] 连接错误: ") + expected));
        // Each try waited its limit, and the waits between them grew.
        const QList<qint64> at = reports->disconnectTimes;
        QVERIFY2(at[0] >= 400 * 9 / 10, qPrintable(QString::number(at[0])));
        QVERIFY2(at[2] - at[1] >= (400 + 200) * 9 / 10, qPrintable(QString::number(at[2] - at[1])));
        QVERIFY(server.requestsTo(QStringLiteral("/sse")).size() >= 3);
    }

    // A dropped stream fails what waits, reports the loss and reopens after a delay.
    void dropFailsPendingCallsAndReconnects()
    {
        SSEConnection::setReconnectBaseDelayMs(200);
        SseMcpFixture fx;
        fx.answerCalls = false;
        auto reports = connectFixture(fx.url(), std::nullopt);
        QVERIFY(waitUntil([&] { return reports->toolLists() == 1; }));
        auto pending = std::make_shared<std::optional<MCPResult<QString>>>();
        callMCPTool(kService, {}, MCPService::MCPMode::sse, {}, {}, "echo", QJsonObject{{"m", "x"}},
                    [pending](MCPResult<QString> r) { *pending = r; });
        QVERIFY(waitUntil([&] { return fx.postedMethods().contains("tools/call"); }));
        QElapsedTimer sinceDrop;
        sinceDrop.start();
        fx.stream()->close();
        QVERIFY(waitUntil([&] { return pending->has_value(); }));
        QCOMPARE(describe(**pending), QStringLiteral("!服务器错误: Connection lost"));
        QVERIFY(waitUntil([&] { return reports->disconnects == 1; }));
        QCOMPARE(reports->reopens, QList<bool>{true});
        QVERIFY(waitUntil([&] { return reports->toolLists() == 2; }));
        QVERIFY(sinceDrop.elapsed() >= 150);
        QCOMPARE(fx.server.requestsTo("/base/sse").size(), 2);
    }

    // While the server is away the tries back off: each wait is twice the last (at least,
    // however slow the machine); it is found again once it is back.
    void reconnectionBacksOffWhileServerIsDown()
    {
        const int base = 100;
        SSEConnection::setReconnectBaseDelayMs(base);
        auto fx = std::make_unique<SseMcpFixture>();
        const quint16 port = fx->server.port();
        auto reports = connectFixture(fx->url(), std::nullopt);
        QVERIFY(waitUntil([&] { return reports->toolLists() == 1; }));
        fx->server.stop();
        fx.reset();
        // The drop, then three refused tries.
        QVERIFY(waitUntil([&] { return reports->disconnects >= 4; }, 30000));
        QVERIFY(reports->errors().size() >= 3);
        const QList<qint64> at = reports->disconnectTimes;
        // Less the 5 % a coarse timer may fire early.
        for (int i = 1; i < 4; ++i)
            QVERIFY2(at[i] - at[i - 1] >= (base << (i - 1)) * 9 / 10,
                     qPrintable(QStringLiteral("try %1 after %2 ms").arg(i).arg(at[i] - at[i - 1])));
        SseMcpFixture back;
        back.server.stop();
        QVERIFY(back.server.listen(port));
        QVERIFY(waitUntil([&] { return reports->toolLists() == 2; }, 30000));
    }

    // Qt names the whole address in the text of some refusals: it shows without its query.
    void refusedStreamIsReportedAndNotReopened_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("401") << 401;
        QTest::newRow("500") << 500;
    }
    void refusedStreamIsReportedAndNotReopened()
    {
        QFETCH(int, status);
        SSEConnection::setReconnectBaseDelayMs(50);
        SseMcpFixture fx;
        fx.streamStatus = status;
        LogCapture log;
        QUrl url = fx.url();
        url.setQuery("tenant=QUERY-VALUE");
        auto reports = connectFixture(url, std::nullopt);
        QVERIFY(waitUntil([&] { return reports->disconnects == 1; }));
        QTest::qWait(300);
        // the end of the refused stream repeats the refusal, not the cancellation behind it
        QCOMPARE(reports->errors(), QStringList(2, QStringLiteral("服务器错误: HTTP %1").arg(status)));
        QCOMPARE(reports->disconnects, 1);
        QCOMPARE(reports->reopens, QList<bool>{false});
        QCOMPARE(fx.server.requests().size(), 1);
        QVERIFY(!(reports->errors() + log.lines()).join('\n').contains("QUERY-VALUE"));
    }

    // A stream whose head passes its bound is given up as the head arrives, with the bound
    // named; nothing is connected and, never accepted, it is not opened again. A head below the
    // bound is read.
    void streamHeadIsBounded_data()
    {
        QTest::addColumn<int>("padding");
        QTest::addColumn<bool>("refused");
        QTest::newRow("300 KB") << (300 << 10) << true;
        QTest::newRow("17 MB") << (17 << 20) << true;
        QTest::newRow("200 KB") << (200 << 10) << false;
    }
    void streamHeadIsBounded()
    {
        QFETCH(int, padding);
        QFETCH(bool, refused);
        SSEConnection::setReconnectBaseDelayMs(50);
        SseMcpFixture fx;
        fx.streamHeadPadding = QByteArray(padding, 'p');
        LogCapture log;
        auto reports = connectFixture(fx.url(), std::nullopt);
        if (!refused) {
            QVERIFY(waitUntil([&] { return reports->toolLists() == 1; }, 30000));
            QCOMPARE(reports->errors(), QStringList{});
            return;
        }
        QVERIFY(waitUntil([&] { return reports->disconnects == 1; }, 30000));
        const QString expected = QStringLiteral("服务器的响应头过大（超过 256 KB），已停止读取");
        QCOMPARE(reports->errors(), QStringList{expected});
        QCOMPARE(reports->reopens, QList<bool>{false});
        QVERIFY(reports->endpoints.isEmpty());
        QCOMPARE(reports->toolLists(), 0);
        QVERIFY(!SSEManager::shared().connection(kService)->isConnected());
        QVERIFY(log.contains(QStringLiteral("[SSE] 连接错误: ") + expected));
        QVERIFY(waitUntil([&] { return fx.server.openConnections() == 0; }));
        QTest::qWait(200);
        QCOMPARE(fx.server.requests().size(), 1);
    }

    // A line past the size limit on the stream: the waiting call fails with a clear error,
    // the stream is given up (nothing more is read from it) and opened again later.
    void overlongLineOnTheStream()
    {
        SSEConnection::setReconnectBaseDelayMs(200);
        SSEConnection::setAnswerTimeoutMs(60000); // 64 MB may take a while on a busy machine
        SseMcpFixture fx;
        auto reports = connectFixture(fx.url(), std::nullopt);
        QVERIFY(waitUntil([&] { return reports->toolLists() == 1; }));
        auto r = std::make_shared<std::optional<MCPResult<QString>>>();
        callMCPTool(kService, {}, MCPService::MCPMode::sse, {}, {}, "echo", QJsonObject{{"flood", true}},
                    [r](MCPResult<QString> result) { *r = result; });
        QVERIFY(waitUntil([&] { return r->has_value(); }, 70000));
        QCOMPARE(describe(**r), QStringLiteral("!服务器错误: Message exceeds 64 MB"));
        QCOMPARE(reports->errors(), QStringList{"服务器错误: Message exceeds 64 MB"});
        QVERIFY(waitUntil([&] { return fx.server.abandonedResponses() == 1; }));
        QVERIFY(waitUntil([&] { return reports->toolLists() == 2; }));
        QCOMPARE(fx.server.requestsTo("/base/sse").size(), 2);
    }

    // Whatever a server echoes of the custom header values stays out of every log line and
    // out of the error texts that reach the user.
    void echoedHeaderValuesAreMasked()
    {
        SseMcpFixture fx;
        fx.server.handler = [&](const RecordedRequest& r, LoopbackExchange* ex) {
            const QJsonObject args = r.json().value("params").toObject().value("arguments").toObject();
            if (r.method != "POST" || !args.contains("leak")) {
                fx.handle(r, ex);
                return;
            }
            ex->respond(202, "text/plain", "Accepted");
            const QString tenant = QString::fromUtf8(r.header("X-Tenant"));
            fx.writeOnStream({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", QJsonObject{{"seen", tenant}}}});
            fx.writeOnStream({{"jsonrpc", "2.0"}, {"id", r.json().value("id")},
                              {"error", QJsonObject{{"code", -1}, {"message", "unknown tenant " + tenant}}}});
        };
        LogCapture log;
        auto reports = connectFixture(fx.url(), QMap<QString, QString>{{"X-Tenant", "TENANT-7f3a"}});
        QVERIFY(waitUntil([&] { return reports->toolLists() == 1; }));
        const auto r = call(QJsonObject{{"leak", true}});
        QVERIFY(r);
        QCOMPARE(describe(*r), QStringLiteral("!服务器错误: unknown tenant ***"));
        QCOMPARE(fx.posts().last().header("X-Tenant"), QByteArray("TENANT-7f3a"));
        QVERIFY(log.contains(QStringLiteral("[SSE] 收到 JSON 数据: ")));
        for (const QString& line : log.lines())
            QVERIFY2(!line.contains("TENANT-7f3a"), qPrintable(line));
    }

    // An error of a megabyte: the call fails with all of it, the log holds a line of its start.
    void longErrorIsWholeForTheCallAndCutInTheLog()
    {
        SseMcpFixture fx;
        const QString message = QStringLiteral("e").repeated(1'000'000) + QStringLiteral("END");
        fx.server.handler = [&](const RecordedRequest& r, LoopbackExchange* ex) {
            const QJsonObject args = r.json().value("params").toObject().value("arguments").toObject();
            if (r.method != "POST" || !args.contains("long")) {
                fx.handle(r, ex);
                return;
            }
            ex->respond(202, "text/plain", "Accepted");
            fx.writeOnStream({{"jsonrpc", "2.0"}, {"id", r.json().value("id")},
                              {"error", QJsonObject{{"code", -1}, {"message", message}}}});
        };
        LogCapture log;
        auto reports = connectFixture(fx.url(), std::nullopt);
        QVERIFY(waitUntil([&] { return reports->toolLists() == 1; }));
        // a megabyte read on a busy machine, or in a build with the sanitizers: within the call's own deadline
        const auto r = call(QJsonObject{{"long", true}}, 30000);
        QVERIFY(r);
        QCOMPARE(describe(*r), QStringLiteral("!服务器错误: ") + message);
        QVERIFY(log.contains(QStringLiteral("[SSE] 工具调用错误: eeee")));
        for (const QString& line : log.lines())
            QVERIFY2(line.size() < 2000, qPrintable(line.left(100)));
    }

    // A flood of endpoint events: one handshake for the stream; the address of later
    // requests is the last one named. The log gets a few lines about them, not a few each,
    // and the connection's owner hears of the addresses that arrived together only the
    // latest: the main thread is handed one message per turn, not one per event.
    void endpointFloodInitializesOnce()
    {
        SseMcpFixture fx;
        fx.endpointEvents = 100'000;
        LogCapture log;
        auto reports = connectFixture(fx.url(), std::nullopt);
        const QString last = fx.server.url("/base/messages?session=abc&n=99999");
        QVERIFY(waitUntil([&] { return reports->toolLists() == 1 && reports->endpoints.endsWith(last); }, 60000));
        QVERIFY2(reports->endpoints.size() < 1000, qPrintable(QString::number(reports->endpoints.size())));
        QVERIFY(call(QJsonObject{{"m", "hi"}}).value_or(makeErr(MCPError::noData())).isOk());
        QCOMPARE(fx.postedMethods().count("initialize"), 1);
        QCOMPARE(fx.posts().last().target, QByteArray("/base/messages?session=abc&n=99999"));
        const QStringList endpointLines = log.lines().filter(QStringLiteral("endpoint"));
        QVERIFY2(endpointLines.size() < 100, qPrintable(QString::number(endpointLines.size())));
        QVERIFY(log.contains(QStringLiteral("[SSE] 已收到 1024 个事件，之后的事件不再逐条记录")));
    }

    // A message is decoded and parsed on the reader worker: while the worker is held, the
    // message and its answer arrive and no answer comes of them (on the main thread it
    // would); once the worker runs, the answer comes.
    void messageIsParsedOnTheReaderWorker()
    {
        SseMcpFixture fx;
        auto reports = connectFixture(fx.url(), std::nullopt);
        QVERIFY(waitUntil([&] { return reports->toolLists() == 1; }));
        fx.bulk = bulkNotification(2);
        ReaderHold hold;
        auto result = std::make_shared<std::optional<MCPResult<QString>>>();
        callMCPTool(kService, QString(), MCPService::MCPMode::sse, std::nullopt, std::nullopt, "echo",
                    QJsonObject{{"m", "after"}, {"bulk", true}}, [result](MCPResult<QString> r) { *result = r; });
        QVERIFY(waitUntil([&] { return fx.answersWritten == 1; }, 60000));
        QVERIFY2(!waitUntil([&] { return result->has_value(); }, 2000), "answered while the reader worker was held");
        hold.release();
        QVERIFY(waitUntil([&] { return result->has_value(); }, 60000));
        QCOMPARE(describe(**result), QStringLiteral(R"({"content":[{"text":"after","type":"text"}]})"));
    }

    // A server that keeps sending messages past the limit is not asked again at the same
    // pace: each further size failure doubles the wait before the next stream.
    void oversizeFailuresBackOff()
    {
        const int base = 100;
        SSEConnection::setReconnectBaseDelayMs(base);
        SSEConnection::setMaxMessageBytes(64 * 1024);
        SseMcpFixture fx;
        QList<qint64> opened;
        QElapsedTimer clock;
        clock.start();
        fx.server.handler = [&](const RecordedRequest& r, LoopbackExchange* ex) {
            fx.handle(r, ex);
            if (r.method == "GET") {
                opened.append(clock.elapsed());
                ex->write("data: " + QByteArray(128 * 1024, 'x') + "\r\n\r\n");
            }
        };
        auto reports = connectFixture(fx.url(), std::nullopt);
        QVERIFY(waitUntil([&] { return opened.size() == 4; }, 60000));
        SSEManager::shared().disconnect(kService);
        SSEConnection::setMaxMessageBytes(kMaxPeerMessageBytes);
        // Each gap is at least the doubled delay however slow the machine (less the 5 % a
        // coarse timer may fire early); without the back-off each would be about base.
        for (int i = 1; i < opened.size(); ++i)
            QVERIFY2(opened[i] - opened[i - 1] >= (base << i) * 9 / 10,
                     qPrintable(QStringLiteral("reconnection %1 after %2 ms").arg(i).arg(opened[i] - opened[i - 1])));
        QCOMPARE(reports->errors().first(), MCPError::tooLarge().errorDescription());
    }

    void disconnectClosesTheStreamForGood()
    {
        SSEConnection::setReconnectBaseDelayMs(50);
        SseMcpFixture fx;
        auto reports = connectFixture(fx.url(), std::nullopt);
        QVERIFY(waitUntil([&] { return reports->toolLists() == 1; }));
        QPointer<LoopbackExchange> stream = fx.stream();
        SSEManager::shared().disconnect(kService);
        QVERIFY(waitUntil([&] { return !stream || !stream->isOpen(); }));
        QTest::qWait(300);
        QCOMPARE(fx.server.requestsTo("/base/sse").size(), 1);
        QCOMPARE(reports->disconnects, 0);
        QVERIFY(!SSEManager::shared().connection(kService));
    }
};

TEGU_TEST_MAIN(TestMcpSse)
#include "test_mcp_sse.moc"
