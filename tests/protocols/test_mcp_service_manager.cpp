// MCP service management on AppState and the MCP tool executor.

#include "common/test_main.h"
#include "mcp_manager_harness.h"
#include "http_mcp_fixture.h"
#include "platform/log.h"
#include "protocols/mcp_http_stream.h"
#include "protocols/mcp_service_manager.h"
#include "protocols/mcp_tool_executor.h"
#include "protocols/sse_connection.h"
#include "protocols/sse_manager.h"
#include "state/json_codec.h"
#include "state/save_policy.h"
#include "state/state_persistence.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

using namespace tegu;
using namespace tegu::test;

using OptionalHeaders = std::optional<QMap<QString, QString>>;
// Both macros register their type with QMetaType so that QTest::addColumn can hold it in a data
// table and QFETCH can take it out again. The alias on the line above gives the optional map a
// name without a comma, which the macro needs because it takes a single argument.
Q_DECLARE_METATYPE(OptionalHeaders)
Q_DECLARE_METATYPE(MCPService::MCPMode)

namespace {
// A service over either transport that sets one field of its own to 17 MB (or a short
// refusal): the endpoint address, the session id in the endpoint's query or in the
// Mcp-Session-Id header, the message of an error answering initialize or tools/list.
struct OversizePeer {
    enum class Fault { None, Endpoint, EndpointSession, SessionHeader, InitializeError, ToolsListError };
    LoopbackServer server;
    // Set fault and big before a client connects: handle() reads them when a request arrives, so a
    // later change affects only answers not yet written.
    Fault fault = Fault::None;
    QByteArray big = "e";
    // The open GET exchange, on which answers to POSTs are written. As a QPointer it turns null
    // when the exchange is destroyed, so handle() can test it before writing.
    QPointer<LoopbackExchange> stream;
    QStringList methods; // posted, in order

    OversizePeer()
    {
        // The handler is in place before listen(), so the first request already finds it. It
        // captures this, so the peer must stay where it was constructed while its server runs.
        server.handler = [this](const RecordedRequest& r, LoopbackExchange* ex) { handle(r, ex); };
        server.listen();
    }
    // A JSON-RPC error with big as its message. The id is copied from the request, since that is
    // what ties an answer to its call.
    QByteArray errorAnswer(const QJsonValue& id) const
    {
        const QJsonObject error{{"code", -32602}, {"message", QString::fromLatin1(big)}};
        return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"error", error}}).toJson(QJsonDocument::Compact);
    }
    // Picks the error when the fault names this method, otherwise the smallest result that lets
    // the handshake go on: one tool named t for tools/list, a protocol version for anything else.
    QByteArray answer(const QJsonValue& id, const QString& method) const
    {
        if ((method == "initialize" && fault == Fault::InitializeError) || (method == "tools/list" && fault == Fault::ToolsListError))
            return errorAnswer(id);
        const QJsonObject result = method == "tools/list"
            ? QJsonObject{{"tools", QJsonArray{QJsonObject{{"name", "t"}}}}}
            : QJsonObject{{"protocolVersion", "2025-03-26"}};
        return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}).toJson(QJsonDocument::Compact);
    }
    // Serves both transports. A GET opens the event stream, a POST to /post belongs to the SSE
    // service, and a POST to another path is answered in its own response as HTTP streaming does.
    // Each POST is recorded in methods before it is answered, so a test can also tell which
    // requests were not made.
    void handle(const RecordedRequest& r, LoopbackExchange* ex)
    {
        if (r.method == "GET") { // the SSE stream
            stream = ex;
            ex->startStream();
            const QByteArray address = fault == Fault::Endpoint ? "/post/" + big
                : fault == Fault::EndpointSession               ? "/post?sessionId=" + big
                                                                : QByteArray("/post?sessionId=s1");
            // The first event tells the client where to POST. The address is relative and the
            // client resolves it against the server, so with no fault it becomes the server's
            // address followed by /post?sessionId=s1.
            ex->write("event: endpoint\ndata: " + address + "\n\n");
            return;
        }
        const QJsonObject body = r.json();
        const QString method = body.value("method").toString();
        methods << method;
        if (r.path() == "/post") { // an answer of the SSE service goes on its stream
            ex->respond(202, "text/plain", "");
            // A notification carries no id and gets no answer on the stream; for
            // notifications/initialized the 202 above is the whole reply.
            if (stream && body.contains("id"))
                stream->write(sseFrame(answer(body.value("id"), method)));
            return;
        }
        if (method == "notifications/initialized") {
            ex->respond(202, {}, {});
            return;
        }
        HeaderList headers;
        // The session id is handed out with the initialize answer alone, S1 unless the fault
        // replaces it with big. Later answers carry no such header.
        if (method == "initialize")
            headers.append({"Mcp-Session-Id", fault == Fault::SessionHeader ? big : QByteArray("S1")});
        ex->respond(200, "application/json", answer(body.value("id"), method), headers);
    }
};
} // namespace
Q_DECLARE_METATYPE(OversizePeer::Fault)

class TestMcpServiceManager : public QObject, protected McpManagerHarness {
    Q_OBJECT

    AppState& state() { return *m_state; }
    MCPServiceManager& manager() { return *m_manager; }

    // Adds a service without connecting it and returns its id. The id is read from the last entry
    // of the list, so this relies on addMCPService appending. An empty headers text means the
    // service has none.
    QUuid add(const QString& name, const QString& url, MCPService::MCPMode mode = MCPService::MCPMode::httpStream,
              const QString& headers = {})
    {
        manager().addMCPService(name, url, mode, headers);
        return state().mcpServices().last().id;
    }
    // The ids of the tool rows that come from MCP services, in the order the state holds them.
    // Built-in rows and rows without a source are skipped, so tests can compare the result with an
    // exact list.
    QStringList mirroredIds()
    {
        QStringList out;
        for (const Tool& t : state().tools()) {
            if (t.source && t.source->isMCP())
                out << t.id;
        }
        return out;
    }
    // Starts a connect and waits for its callback. A wait that runs out counts as false, just like
    // a reported failure, so a test that needs the reason must call reconnectMCPService itself.
    bool connectAndWait(const QUuid& id)
    {
        // Shared with the callback, which may still run after the wait has given up and this
        // function has returned. An empty optional means no result yet.
        auto done = std::make_shared<std::optional<bool>>();
        manager().reconnectMCPService(id, [done](bool ok, std::optional<QString>) { *done = ok; });
        waitUntil([done] { return done->has_value(); });
        return done->value_or(false);
    }
    // The services as the store holds them after the last save.
    QList<MCPService> stored()
    {
        // A missing key and text that does not decode both come out as an empty list. Tests that
        // expect a record therefore check the size or isEmpty() before they call first().
        return json::decodeList<MCPService>(m_store->data("mcpServices").value_or("[]")).valueOr({});
    }
    // The next start: the store read again with the bounds it holds records to.
    void restart()
    {
        // Open streams are closed first, while the manager and state they report to still exist.
        // Then the manager, the state and the store go in that order, because the state was built
        // on the store and must not outlive it. The manager is not built again, so manager() must
        // not be called after this; read the result through m_state.
        SSEManager::shared().disconnectAll();
        // The path is taken before the store is destroyed, so that the new store opens the same
        // file.
        const QString path = m_store->filePath();
        m_manager.reset();
        m_state.reset();
        m_store.reset();
        m_store = std::make_unique<UserDefaults>(path, StatePersistence::elementLimits());
        m_state = std::make_unique<AppState>(*m_store);
    }

private slots:
    // Runs before each test function and before each row of its data, so no row sees the services
    // of the one before.
    void init() { startManager(); }
    void cleanup()
    {
        stopManager();
        // The answer time-out is shared by all connections and outlives a test. It is put back
        // here rather than in the test that raises it, because cleanup() also runs when a check
        // has ended that test early.
        SSEConnection::setAnswerTimeoutMs(30000);
    }

    void headerText_data()
    {
        // expected separates no headers (nullopt) from an empty set of headers. logs tells whether
        // the parse failure must appear in the log.
        QTest::addColumn<QString>("text");
        QTest::addColumn<OptionalHeaders>("expected");
        QTest::addColumn<bool>("logs");
        using M = QMap<QString, QString>;
        // Empty text means that no headers were given, so there is no value and nothing is logged.
        // A single blank, in the last row, is text that fails to parse and is logged.
        QTest::newRow("empty") << QString() << std::optional<M>() << false;
        // Values that are not strings become text: 3 gives "3", 1.5 gives "1.5", true gives "1"
        // and false gives "0".
        QTest::newRow("members") << QStringLiteral(R"({"Authorization":"Bearer x","n":3,"f":1.5,"on":true,"off":false})")
                                 << std::optional<M>(M{{"Authorization", "Bearer x"}, {"n", "3"}, {"f", "1.5"}, {"on", "1"}, {"off", "0"}})
                                 << false;
        QTest::newRow("empty object") << QStringLiteral("{}") << std::optional<M>(M{}) << false;
        // Valid JSON that is not an object gives no headers, but it is no parse error either, so
        // the log stays quiet.
        QTest::newRow("array") << QStringLiteral("[1]") << std::optional<M>() << false;
        QTest::newRow("lone brace") << QStringLiteral("{") << std::optional<M>() << true;
        QTest::newRow("one blank") << QStringLiteral(" ") << std::optional<M>() << true;
    }

    void headerText()
    {
        QFETCH(QString, text);
        QFETCH(OptionalHeaders, expected);
        QFETCH(bool, logs);
        LogCapture log;
        // The blanks around the name are there to show that it is stored as typed. Adding does not
        // connect, which the checks on isConnected and tools below confirm, so the address is
        // never reached.
        const QUuid id = add(QStringLiteral(" name "), QStringLiteral("http://127.0.0.1:1/mcp"), MCPService::MCPMode::sse, text);
        const MCPService& s = service(id);
        QCOMPARE(s.headers, expected);
        QCOMPARE(s.name, QStringLiteral(" name "));
        QCOMPARE(s.mode, MCPService::MCPMode::sse);
        QVERIFY(!s.isConnected);
        QVERIFY(s.tools.isEmpty());
        QCOMPARE(log.contains("[MCP] 解析自定义 Header 失败: "), logs);
        QCOMPARE(stored().size(), 1); // saved
    }

    void connectMirrorsToolsAndDisconnectRemovesThem()
    {
        HttpMcpFixture fx;
        const QUuid id = add("svc", fx.url().toString());
        // The number of rows before connecting is also the index of the first mirrored row
        // afterwards, since mirrored rows follow the existing ones. With 5 rows before, the echo
        // row is tools()[5].
        const qsizetype builtinRows = state().tools().size();
        QVERIFY(connectAndWait(id));
        QVERIFY(service(id).isConnected);
        QCOMPARE(service(id).tools.size(), 2);
        QCOMPARE(service(id).sessionId, std::optional<QString>("S1"));
        QVERIFY(service(id).lastConnectionTime.has_value());
        // A mirrored row's id is the service id, an underscore and the tool name, which keeps
        // equal tool names of two services apart.
        const QString prefix = json::uuidText(id) + "_";
        QCOMPARE(mirroredIds(), (QStringList{prefix + "echo", prefix + "add"}));
        const Tool row = state().tools()[builtinRows];
        // A mirrored row arrives switched on but is not marked as enabled by default.
        QVERIFY(row.isEnabled);
        QVERIFY(!row.isDefaultEnabled);
        QCOMPARE(row.description, QStringLiteral("Echoes"));
        QCOMPARE(row.source, std::optional<Tool::ToolSource>(Tool::ToolSource::mcp(id)));
        // The connected flag is saved too. autoReconnectMCPServices() goes by this flag when it
        // chooses which services to try.
        QVERIFY(stored().first().isConnected);

        manager().disconnectMCPService(id);
        QVERIFY(!service(id).isConnected);
        QVERIFY(service(id).tools.isEmpty());
        QCOMPARE(service(id).sessionId, std::optional<QString>("S1")); // kept over HTTP streaming
        // Disconnecting removes the mirrored rows at once, without waiting for another sync, and
        // the row count returns to what it was before the connect.
        QVERIFY(mirroredIds().isEmpty());
        QCOMPARE(state().tools().size(), builtinRows);
        QVERIFY(!stored().first().isConnected);
    }

    // A tool list too large for a stored service is refused when it arrives, with a message,
    // and the service (its name, address and headers) stays stored and is read again at the
    // next start; one within the bound is kept and read again too.
    void toolListOverTheStoredBoundIsRefused_data()
    {
        // Each number is the size of one tool's schema in units of 1 << 20 characters: 7 gives
        // 7,340,032, and two of them give 14,680,064. The bound on a stored service lies between
        // the two rows.
        QTest::addColumn<QList<int>>("schemaMegabytes");
        QTest::addColumn<bool>("kept");
        QTest::newRow("one schema of 7 MB") << QList<int>{7} << true;
        QTest::newRow("two schemas of 7 MB") << QList<int>{7, 7} << false;
    }
    void toolListOverTheStoredBoundIsRefused()
    {
        QFETCH(QList<int>, schemaMegabytes);
        QFETCH(bool, kept);
        // Nothing connects to this address. The test hands the tool list straight to
        // handleMCPToolsResult(), so the service has to exist but needs no server.
        const QUuid id = add("big", "http://127.0.0.1:9/mcp", MCPService::MCPMode::httpStream,
                             R"({"Authorization":"Bearer sk-big"})");
        QList<MCPTool> tools;
        for (int i = 0; i < schemaMegabytes.size(); ++i) {
            MCPTool tool;
            tool.name = QStringLiteral("tool%1").arg(i);
            tool.serviceId = id;
            // The id is made with the same helper the program uses, so the rows mirrored from
            // these tools have the usual form.
            tool.id = MCPTool::makeId(id, tool.name);
            tool.inputSchema = QJsonObject{{"description", QString(schemaMegabytes[i] << 20, QLatin1Char('d'))}};
            tools.append(tool);
        }
        std::optional<bool> success;
        std::optional<QString> error;
        // The callback writes to locals by reference and the checks follow at once, so it has to
        // run before handleMCPToolsResult() returns. If it did not run, success would stay empty
        // and match neither row.
        manager().handleMCPToolsResult(MCPResult<QList<MCPTool>>(tools), id,
                                       [&](bool ok, std::optional<QString> why) {
                                           success = ok;
                                           error = why;
                                       });
        QCOMPARE(success, std::optional<bool>(kept));
        QCOMPARE(service(id).isConnected, kept);
        QCOMPARE(service(id).tools.size(), kept ? tools.size() : 0);
        if (!kept) {
            QVERIFY2(error && error->startsWith(QStringLiteral("工具列表过大")), qPrintable(error.value_or("-")));
            // The callback and the service card must give the same reason.
            QCOMPARE(service(id).connectionError, error);
            QVERIFY(mirroredIds().isEmpty());
        }

        // Reading the store under its element limits is the real proof: a record over the bound
        // would not come back, and the size check below would find 0 services. In the refused row
        // the service returns with its headers and without tools.
        restart();
        QCOMPARE(m_state->mcpServices().size(), 1);
        const MCPService& again = m_state->mcpServices().first();
        QCOMPARE(again.name, QStringLiteral("big"));
        QCOMPARE(again.headers, std::optional(QMap<QString, QString>{{"Authorization", "Bearer sk-big"}}));
        QCOMPARE(again.tools.size(), kept ? tools.size() : 0);
    }

    // Whatever one field of a server's answers holds, the service stays within the bound of a
    // stored service and is read again at the next start with its name, address and headers:
    // an endpoint address or a session id of 17 MB is refused with a message on the card, an
    // error of 17 MB is cut. An initialize answered with an error is a failed connect that
    // says the server's message, and nothing more is asked.
    void peerFieldsKeepTheServiceWithinItsBound_data()
    {
        using F = OversizePeer::Fault;
        const auto sse = MCPService::MCPMode::sse;
        const auto http = MCPService::MCPMode::httpStream;
        QTest::addColumn<MCPService::MCPMode>("mode");
        QTest::addColumn<OversizePeer::Fault>("fault");
        QTest::addColumn<int>("bytes"); // of the field; 0: a short message
        QTest::addColumn<QString>("error"); // what the card says, or how it starts
        QTest::addColumn<QString>("orError"); // or this, when not empty
        QTest::addColumn<QStringList>("posted");
        // The size in the message is decimal: 17 << 20 is 17,825,792 bytes, shown as 17.8 MB.
        const QString endpointTooLong = QStringLiteral("服务器发送的 endpoint 地址过长（17.8 MB），超过 8 KB，未使用");
        // 64 << 10 is 65,536 bytes, which rounds to 66 KB. That is over the 8 KB allowed for an id
        // but under the 256 KB allowed for a whole response head, so this message appears and not
        // the one about the head.
        const QString sessionTooLong = QStringLiteral("服务器发送的会话 ID 过长（66 KB），超过 8 KB，未连接");
        // A head is not read past its bound: the card names it.
        const QString headTooLarge = QStringLiteral("服务器的响应头过大（超过 256 KB），已停止读取");
        const int mb17 = 17 << 20;
        const QString refusedWith = QStringLiteral("服务器错误: ");
        // With its endpoint refused the client has no address to POST to, so the list of posted
        // methods is empty.
        QTest::newRow("SSE endpoint of 17 MB") << sse << F::Endpoint << mb17 << endpointTooLong << QString() << QStringList{};
        QTest::newRow("SSE session id of 17 MB in the endpoint") << sse << F::EndpointSession << mb17 << endpointTooLong << QString()
                                                                 << QStringList{};
        QTest::newRow("SSE initialize error of 17 MB") << sse << F::InitializeError << mb17 << refusedWith << QString()
                                                       << QStringList{"initialize"};
        QTest::newRow("SSE initialize refused") << sse << F::InitializeError << 0
                                                << refusedWith + "Unsupported protocol version" << QString() << QStringList{"initialize"};
        // The error comes one step later here: initialize succeeds, the notification follows, and
        // the third POST is the one that fails.
        QTest::newRow("SSE tools/list error of 17 MB") << sse << F::ToolsListError << mb17 << refusedWith << QString()
                                                       << QStringList{"initialize", "notifications/initialized", "tools/list"};
        QTest::newRow("HTTP stream Mcp-Session-Id of 64 KB") << http << F::SessionHeader << (64 << 10) << sessionTooLong << QString()
                                                             << QStringList{"initialize"};
        // The same field at 17 MB is stopped earlier: the head passes 256 KB before the session id
        // can be looked at, so the card speaks of the head and not of the id.
        QTest::newRow("HTTP stream Mcp-Session-Id of 17 MB") << http << F::SessionHeader << mb17 << headTooLarge << QString()
                                                             << QStringList{"initialize"};
        QTest::newRow("HTTP stream initialize error of 17 MB") << http << F::InitializeError << mb17 << refusedWith << QString()
                                                               << QStringList{"initialize"};
        QTest::newRow("HTTP stream initialize refused") << http << F::InitializeError << 0
                                                        << refusedWith + "Unsupported protocol version" << QString() << QStringList{"initialize"};
    }
    void peerFieldsKeepTheServiceWithinItsBound()
    {
        QFETCH(MCPService::MCPMode, mode);
        QFETCH(OversizePeer::Fault, fault);
        QFETCH(int, bytes);
        QFETCH(QString, error);
        QFETCH(QString, orError);
        QFETCH(QStringList, posted);
        // 17 MB answered on the stream may take a while on a busy machine.
        SSEConnection::setAnswerTimeoutMs(300000);
        OversizePeer peer;
        peer.fault = fault;
        // Fills the chosen field with one repeated letter, which lets the check on the cut message
        // look for "eeee" right after the prefix. With bytes at 0 the server's message is short
        // and must be shown whole.
        peer.big = bytes == 0 ? QByteArray("Unsupported protocol version") : QByteArray(bytes, 'e');
        const QString url = peer.server.url(mode == MCPService::MCPMode::sse ? "/sse" : "/mcp");
        const QString headers = R"({"Authorization":"Bearer sk-big"})";
        const QUuid id = add("big", url, mode, headers);
        LogCapture log;
        // Holds the outcome and its text, with an empty string when no reason is given. The
        // callback keeps the first report, so a later one cannot hide what the connect first said.
        auto done = std::make_shared<std::optional<std::pair<bool, QString>>>();
        manager().reconnectMCPService(id, [done](bool ok, std::optional<QString> why) {
            if (!done->has_value())
                *done = std::pair{ok, why.value_or(QString())};
        });
        // 17 MB read on a busy machine, or in a build with the sanitizers
        QVERIFY(waitUntil([done] { return done->has_value(); }, 120000));
        QTest::qWait(200); // what else the server's answers may set

        const QString shown = service(id).connectionError.value_or(QString());
        QCOMPARE((*done)->first, false);
        // What the caller is told and what the card shows must be the same text, also when it was
        // cut.
        QCOMPARE((*done)->second, shown);
        QVERIFY(!service(id).isConnected);
        QVERIFY(service(id).tools.isEmpty());
        if (bytes > 0 && error == QStringLiteral("服务器错误: ")) {
            // the server's message, cut
            QCOMPARE(shown.size(), MCPService::kMaxErrorCharacters);
            // The size checked above equals the limit exactly, so the prefix and the closing
            // ellipsis count towards kMaxErrorCharacters and are not added on top of it.
            QVERIFY2(shown.startsWith(error + "eeee") && shown.endsWith(QStringLiteral("…")), qPrintable(shown.left(200)));
        } else if (shown != orError) {
            QCOMPARE(shown, error);
        }
        // The exact list shows that the handshake stopped where it failed: after an initialize
        // error, for example, neither the notification nor tools/list was posted.
        QCOMPARE(peer.methods, posted);
        // An absent endpoint or session id counts as length 0, so this holds both for fields that
        // were refused and for fields that were accepted.
        QVERIFY(service(id).endpoint.value_or(QString()).size() <= MCPService::kMaxPeerIdBytes);
        QVERIFY(service(id).sessionId.value_or(QString()).size() <= MCPService::kMaxPeerIdBytes);
        // The oversized field must not reach the log in full either. A failing line is itself cut
        // to 200 characters in the report.
        for (const QString& line : log.lines())
            QVERIFY2(line.size() < 4000, qPrintable(line.left(200)));

        restart();
        QCOMPARE(m_state->mcpServices().size(), 1);
        const MCPService& again = m_state->mcpServices().first();
        QCOMPARE(again.name, QStringLiteral("big"));
        QCOMPARE(again.url, url);
        QCOMPARE(again.mode, mode);
        QCOMPARE(again.headers, std::optional(QMap<QString, QString>{{"Authorization", "Bearer sk-big"}}));
        // The error text is stored with the service, so after a restart the card still says why
        // the connect failed.
        QCOMPARE(again.connectionError, std::optional(shown));
    }

    // A server that names endpoint addresses without end: an address named again changes
    // nothing; new ones are taken as they come, but the store is written a few times a second
    // at most and the log gets a few lines, not one per address. The last address is stored.
    void endpointFloodSavesAndLogsAFewTimes_data()
    {
        QTest::addColumn<bool>("changing");
        QTest::newRow("the same address again") << false;
        QTest::newRow("a new address each time") << true;
    }
    void endpointFloodSavesAndLogsAFewTimes()
    {
        QFETCH(bool, changing);
        constexpr int kEvents = 100'000;
        OversizePeer peer;
        const QUuid id = add("flood", peer.server.url("/sse"), MCPService::MCPMode::sse);
        // The handshake has to be complete first, so that the saves and log lines counted below
        // come from the flood and not from connecting.
        QVERIFY(connectAndWait(id));
        QCOMPARE(service(id).endpoint, std::optional(peer.server.url("/post?sessionId=s1")));
        const qint64 savesBefore = m_state->saveCount();
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        QByteArray events;
        // In the unchanged row the 100,000 events repeat s1, the address already held since the
        // handshake, so the closing event with last is the single change. In the other row i makes
        // each address new.
        for (int i = 0; i < kEvents; ++i)
            events += "event: endpoint\ndata: /post?sessionId=" + (changing ? QByteArray::number(i) : QByteArray("s1")) + "\n\n";
        // Closes both rows with the same distinct address, which gives the waits below a definite
        // end: once it is held, the events before it have been handled.
        events += "event: endpoint\ndata: /post?sessionId=last\n\n";
        peer.stream->write(events);
        const QString last = peer.server.url("/post?sessionId=last");
        QVERIFY(waitUntil([&] { return service(id).endpoint == last; }, 60000));
        // The store may lag behind the state because saves are spaced out, so the saved address
        // gets a wait of its own.
        QVERIFY(waitUntil([&] { return !stored().isEmpty() && stored().first().endpoint == last; }, 10000));
        const qint64 saves = m_state->saveCount() - savesBefore;
        // One save for each settle period that has passed, plus 2 as a margin for the division's
        // remainder and the edges of the interval. If the period were 250 ms and 1,000 ms had
        // passed, up to 6 saves would be accepted. The row that repeats the address is allowed 1.
        const qint64 settled = clock.elapsed() / SavePolicy::kSettleMs + 2;
        QVERIFY2(saves <= (changing ? settled : 1), qPrintable(QStringLiteral("%1 saves in %2 ms").arg(saves).arg(clock.elapsed())));
        // Counts the log lines that mention an endpoint; 40 is far below the 100,001 events sent.
        const QStringList lines = log.lines().filter(QStringLiteral("endpoint"));
        QVERIFY2(lines.size() <= 40, qPrintable(QStringLiteral("%1 lines: ").arg(lines.size()) + lines.mid(0, 50).join('\n')));
        // New addresses must not start another handshake: the methods posted are still the three
        // from the first connect.
        QCOMPARE(peer.methods, (QStringList{"initialize", "notifications/initialized", "tools/list"}));
    }

    void connectFailures_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shownName");
        QTest::newRow("not a url") << QStringLiteral("not a url") << QStringLiteral("无效的 MCP 服务地址")
                                   << QStringLiteral("down") << QStringLiteral("down");
        // REFUSED is replaced by a real address in the test, since the port is known only at run
        // time. The empty error means that the wording is not compared, just that some error is
        // shown.
        QTest::newRow("refused") << QStringLiteral("REFUSED") << QString() << QStringLiteral("down")
                                 << QStringLiteral("down");
        // an imported name is the peer's text: it cannot start a line of its own
        QTest::newRow("a name with a line feed") << QStringLiteral("not a url") << QStringLiteral("无效的 MCP 服务地址")
                                                 << QStringLiteral("down\n[MCP] up") << QStringLiteral("down\\n[MCP] up");
    }

    void connectFailures()
    {
        QFETCH(QString, url);
        QFETCH(QString, error);
        QFETCH(QString, name);
        QFETCH(QString, shownName);
        if (url == QLatin1String("REFUSED")) {
            // Listening and stopping again yields a port that was free a moment ago and has no
            // listener, so a connect to it is refused.
            LoopbackServer closed;
            QVERIFY(closed.listen());
            url = closed.url("/mcp");
            closed.stop();
        }
        LogCapture log;
        const QUuid id = add(name, url);
        manager().connectMCPService(id);
        // The line feed in the name has to appear as a backslash and an n, so the log entry stays
        // on one line. The check needs no wait because the line is written before
        // connectMCPService() returns.
        QVERIFY2(log.contains("[MCP] 连接 MCP 服务: " + shownName + " ("), qPrintable(log.lines().join('\n')));
        QVERIFY(waitUntil([&] { return service(id).connectionError.has_value(); }));
        QVERIFY(!service(id).isConnected);
        if (!error.isEmpty())
            QCOMPARE(*service(id).connectionError, error);
        // The failure is logged with the same text the card shows. It has its own wait because the
        // log line may come after the field is set.
        QVERIFY(waitUntil([&] { return log.contains("连接 MCP 服务失败: " + *service(id).connectionError); }));
    }

    void unknownServiceIsReported()
    {
        LogCapture log;
        // A freshly made id belongs to no service. The plain connect has no callback, so it can
        // report this through the log alone, while reconnect reports it to its caller.
        manager().connectMCPService(QUuid::createUuid());
        QVERIFY(log.contains("连接 MCP 服务失败: 服务不存在"));
        std::optional<QString> error;
        bool called = false;
        manager().reconnectMCPService(QUuid::createUuid(), [&](bool ok, std::optional<QString> e) {
            called = true;
            QVERIFY(!ok);
            error = e;
        });
        // The callback has run before reconnectMCPService() returns, which is why it may capture
        // locals by reference. The flag is needed because a QVERIFY inside the lambda does not run
        // at all if the lambda is not called.
        QVERIFY(called);
        QCOMPARE(error, std::optional<QString>("服务不存在"));
    }

    void resultAfterDeleteChangesNothingButCountsAsSuccess()
    {
        HttpMcpFixture fx;
        const QUuid id = add("gone", fx.url().toString());
        auto done = std::make_shared<std::optional<bool>>();
        manager().reconnectMCPService(id, [done](bool ok, std::optional<QString>) { *done = ok; });
        // The service is deleted with no wait in between, so the server's answer arrives for an id
        // that is gone. The caller still hears success, but neither the service nor its tool rows
        // may come back, in the state or in the store.
        manager().deleteMCPService(id);
        QVERIFY(waitUntil([done] { return done->has_value(); }));
        QCOMPARE(**done, true);
        QVERIFY(state().mcpServices().isEmpty());
        QVERIFY(mirroredIds().isEmpty());
        QVERIFY(stored().isEmpty());
    }

    void deleteRemovesTheServiceAndItsRows()
    {
        HttpMcpFixture fx;
        const QUuid keep = add("keep", fx.url().toString());
        // Both services use the same server and so offer equal tool names. Deleting one must pick
        // its rows by service id; going by name would remove the other's rows too. Two tools each
        // make the 4 rows expected below.
        const QUuid drop = add("drop", fx.url().toString());
        QVERIFY(connectAndWait(keep));
        QVERIFY(connectAndWait(drop));
        QCOMPARE(mirroredIds().size(), 4);
        manager().deleteMCPService(drop);
        QCOMPARE(state().mcpServices().size(), 1);
        QCOMPARE(mirroredIds(), (QStringList{json::uuidText(keep) + "_echo", json::uuidText(keep) + "_add"}));
    }

    void lostStreamKeepsRowsUntilTheNextSync()
    {
        HttpMcpFixture fx;
        const QUuid x = add("X", fx.url().toString());
        const QUuid y = add("Y", fx.url().toString());
        QVERIFY(connectAndWait(x));
        // Marking a service as lost sets the error and clears the flag but leaves its rows in
        // place. Connecting the second service syncs the rows, and that drops those of the first
        // because it is no longer connected.
        manager().markMCPServiceDisconnected(x);
        QCOMPARE(service(x).connectionError, std::optional<QString>(MCPServiceManager::kLostText));
        QVERIFY(!service(x).isConnected);
        QCOMPARE(mirroredIds().size(), 2);
        QVERIFY(connectAndWait(y));
        QCOMPARE(mirroredIds(), (QStringList{json::uuidText(y) + "_echo", json::uuidText(y) + "_add"}));
    }

    // A stream that is refused shows why and is not opened again; a stream that was open shows
    // the lost text, and it is opened again; one whose server accepts the connection and never
    // answers shows the time-out, as long as it is tried again.
    void sseStreamEndShowsRefusalOrReconnects_data()
    {
        QTest::addColumn<int>("status"); // 0: the port refuses the connection; -1: no answer at all
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("reopened");
        QTest::newRow("connection refused") << 0 << QStringLiteral("无法连接到服务器（连接被拒绝）") << false;
        QTest::newRow("status 401") << 401 << QStringLiteral("服务器错误: HTTP 401") << false;
        QTest::newRow("open stream closed") << 200 << MCPServiceManager::kLostText << true;
        // The text is derived from the 300 ms set in the test for this row, shown as 0.3 seconds.
        QTest::newRow("never answered") << -1 << QStringLiteral("请求超时：服务器 0.3 秒内没有发送任何数据") << true;
    }

    void sseStreamEndShowsRefusalOrReconnects()
    {
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(bool, reopened);
        // Shortens the delay before a stream is opened again, so that a retry falls inside the 600
        // ms the test waits below. For the silent server the error shows after 300 ms, and the
        // next attempt is due soon after.
        SSEConnection::setReconnectBaseDelayMs(50);
        // The wait for a head, the same as for a POST's data: short where it is what is tried.
        const int headWaitBefore = mcp::requestTimeoutMs();
        // The guard puts the time-out back on every way out, including a failed QVERIFY, which
        // returns from the function at that point.
        const auto restoreHeadWait = qScopeGuard([headWaitBefore] { mcp::setRequestTimeoutMs(headWaitBefore); });
        if (status == -1)
            mcp::setRequestTimeoutMs(300);
        LoopbackServer server;
        QVERIFY(server.listen());
        server.handler = [&](const RecordedRequest&, LoopbackExchange* ex) {
            if (status == -1)
                return; // the connection stays open, silent
            if (status != 200) {
                ex->respond(status, "text/plain", "no");
                return;
            }
            ex->startStream();
            ex->write(": hello\n\n");
            // the stream ends once it was open
            QTimer::singleShot(50, ex, [ex] { ex->close(); });
        };
        // The address is taken while the server is listening; for status 0 the server is then
        // stopped, so the same port refuses the connection.
        const QString url = server.url("/sse");
        if (status == 0)
            server.stop();
        const QUuid id = add("sse", url, MCPService::MCPMode::sse);
        manager().connectMCPService(id);
        QVERIFY(waitUntil([&] { return service(id).connectionError.has_value(); }));
        // well past the reconnection delay, and the reports of a second end if any
        QTest::qWait(600);
        SSEConnection::setReconnectBaseDelayMs(3000);
        QVERIFY(!service(id).isConnected);
        const QString shown = *service(id).connectionError;
        QCOMPARE(shown, error);
        // More than one request means that the stream was opened again. With status 0 the server
        // was stopped before the connect and has nothing to count.
        if (status != 0)
            QCOMPARE(server.requestCount() > 1, reopened);
        QVERIFY(service(id).tools.isEmpty());
    }

    void toolGroupsSortTitlesByCodePoint_data()
    {
        QTest::addColumn<QStringList>("titles"); // in the order the services were added
        QTest::addColumn<QStringList>("expected");
        // A is U+0041 and b is U+0062, so Alpha comes first. An order that ignores case gives the
        // same result here.
        QTest::newRow("upper case before lower case") << QStringList{"beta", "Alpha"} << QStringList{"Alpha", "beta"};
        // U+FF21 is one UTF-16 unit above the surrogates that encode U+1F600.
        QTest::newRow("full-width letter before emoji")
            << QStringList{"\U0001F600 smile", "\uFF21 wide"} << QStringList{"\uFF21 wide", "\U0001F600 smile"};
        // U+E000 is the first code point after the surrogate range. The emoji starts with the unit
        // 0xD83D, which is below 0xE000, so comparing UTF-16 units would put the emoji first; by
        // code point 0x1F600 is the larger and comes last.
        QTest::newRow("private use before emoji")
            << QStringList{"\U0001F600", "\uE000"} << QStringList{"\uE000", "\U0001F600"};
    }

    void toolGroupsSortTitlesByCodePoint()
    {
        QFETCH(QStringList, titles);
        QFETCH(QStringList, expected);
        QList<MCPService> services;
        for (const QString& title : titles) {
            MCPService s;
            s.id = QUuid::createUuid();
            s.name = title;
            // The services are set straight into the state as connected, because syncMCPTools()
            // drops the rows of services that are not.
            s.isConnected = true;
            s.tools = {MCPTool{MCPTool::makeId(s.id, "t"), s.id, "t", "", {}}};
            services.append(s);
        }
        state().setMCPServices(services);
        manager().syncMCPTools();
        // A row whose service is gone shows in no group.
        QList<Tool> tools = state().tools();
        tools.append(MCPServiceManager::mirroredRow(MCPTool{"X_t", QUuid::createUuid(), "t", "", {}}, QUuid::createUuid()));
        Tool builtin;
        builtin.id = "web-search";
        builtin.source = Tool::ToolSource::builtin();
        tools.prepend(builtin);
        state().setTools(tools);
        const QList<ToolGroup> groups = manager().toolGroups();
        QStringList got;
        for (const ToolGroup& g : groups)
            got << g.source;
        // The built-in group comes first whatever the titles are. The exact comparison also shows
        // that the row without a service has added no group.
        QCOMPARE(got, QStringList{"内置工具"} + expected);
        // Starts at 1 to pass over the built-in group. The group's title leads back to the service
        // it came from: in the first row got[1] is Alpha, which is titles[1], so the row must
        // carry the id of services[1].
        for (qsizetype i = 1; i < groups.size(); ++i) {
            QCOMPARE(groups[i].tools.size(), 1);
            QCOMPARE(groups[i].tools.first().id, MCPTool::makeId(services[titles.indexOf(got[i])].id, "t"));
        }
    }

    void sseEndpointIsStoredAndClearedOnDisconnect()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        QPointer<LoopbackExchange> stream;
        server.handler = [&](const RecordedRequest& r, LoopbackExchange* ex) {
            if (r.method == "GET") {
                stream = ex;
                ex->startStream();
                ex->write("event: endpoint\ndata: /post?s=1\n\n");
                return;
            }
            ex->respond(202, "text/plain", "");
            const QJsonObject body = r.json();
            // The answer repeats the request's id so that the client can match it. The id is read
            // as an integer, so this handler relies on the client using numeric ids.
            if (body.value("method") == "initialize")
                stream->write(sseFrame(R"({"jsonrpc":"2.0","id":)" + QByteArray::number(body.value("id").toInt()) + R"(,"result":{}})"));
            if (body.value("method") == "tools/list")
                stream->write(sseFrame(R"({"jsonrpc":"2.0","id":)" + QByteArray::number(body.value("id").toInt())
                                       + R"(,"result":{"tools":[{"name":"t"}]}})"));
        };
        const QUuid id = add("sse", server.url("/sse"), MCPService::MCPMode::sse);
        QVERIFY(connectAndWait(id));
        QVERIFY(waitUntil([&] { return service(id).endpoint.has_value(); }));
        // The server sent a relative address; what is kept is the full one.
        QCOMPARE(*service(id).endpoint, server.url("/post?s=1"));
        manager().disconnectMCPService(id);
        // The endpoint goes at once on disconnect, unlike the session id over HTTP streaming.
        QVERIFY(!service(id).endpoint.has_value());
        // The server notices the closed connection later than the client, hence the wait. A null
        // pointer means that the exchange is already gone and counts as closed.
        QVERIFY(waitUntil([&] { return !stream || !stream->isOpen(); }));
        QVERIFY(!SSEManager::shared().connection(id));
    }

    void autoReconnectTriesServicesStoredAsConnected()
    {
        HttpMcpFixture fx;
        LoopbackServer closed;
        QVERIFY(closed.listen());
        const QString deadUrl = closed.url("/mcp");
        closed.stop();
        const QUuid up = add("up", fx.url().toString());
        const QUuid down = add("down", deadUrl);
        add("never", fx.url().toString());
        // The flags are set on a copy of the list and put back as a whole, which imitates services
        // stored as connected by an earlier run. Indexes 0 and 1 are up and down because services
        // are kept in the order they were added; the third keeps its false flag.
        QList<MCPService> services = state().mcpServices();
        services[0].isConnected = true;
        services[1].isConnected = true;
        state().setMCPServices(services);
        // The registry is given the address of this test's manager and does not own it, so it is
        // set back to null once the reconnects have been reported.
        ServiceRegistry::mcp = &manager();
        LogCapture log;
        ServiceRegistry::mcp->autoReconnectMCPServices();
        QVERIFY(log.contains("[MCP] 自动重连已连接的 MCP 服务..."));
        // The two attempts end in no fixed order, so one wait covers both log lines.
        QVERIFY(waitUntil([&] {
            return log.contains("[MCP] 自动重连成功: up") && log.contains("[MCP] 自动重连失败: down - ");
        }));
        ServiceRegistry::mcp = nullptr;
        QVERIFY(service(up).isConnected);
        QVERIFY(!service(down).isConnected);
        QVERIFY(service(down).connectionError.has_value());
        QCOMPARE(fx.byMethod("initialize").size(), 1); // "never" was not connected
    }

    // --- calling a tool on a model's behalf --------------------------------------------

    void executorCallsOfferedToolsOfConnectedServices()
    {
        HttpMcpFixture fx;
        const QUuid id = add("svc", fx.url().toString());
        QVERIFY(connectAndWait(id));
        // The model calls the tool by its plain name, echo, while the list of offered tools holds
        // row ids with the service id in front. The executor has to match one with the other.
        const QString echoId = json::uuidText(id) + "_echo";
        auto out = std::make_shared<std::optional<MCPToolCallOutcome>>();
        executeMCPTool("call_1", "echo", R"({"m":"hello"})", state(), {echoId},
                       [out](MCPToolCallOutcome o) { *out = o; });
        QVERIFY(waitUntil([out] { return out->has_value(); }));
        const MCPToolCallOutcome& o = **out;
        // The message must echo the call id it was given, which is how the model ties the result
        // to its call.
        QCOMPARE(o.toolMessage, (QMap<QString, QString>{{"tool_call_id", "call_1"}, {"role", "tool"}, {"name", "echo"},
                                                         {"content", "echo:hello"}}));
        QCOMPARE(o.info.toolName, QStringLiteral("echo"));
        // The arguments are recorded as the text the model sent, not as parsed members, so args
        // stays empty.
        QCOMPARE(o.info.query, QStringLiteral(R"({"m":"hello"})"));
        QVERIFY(!o.info.args.has_value());
        QVERIFY(!o.info.error.has_value());
        QCOMPARE(o.info.results->size(), 1);
        QCOMPARE(o.info.results->first().description, QStringLiteral("MCP 工具调用成功"));
        QVERIFY(*o.info.duration >= 0);
        // The tool call is made in the session that initialize opened.
        QCOMPARE(fx.byMethod("tools/call").first().header("mcp-session-id"), QByteArray("S1"));
    }

    // A service stored with headers that cannot be sent (an older store, a restored backup, a
    // hand edit): every request leaves them out, the handshake's and a tool call's alike, and
    // sends the others; the log names them, escaped.
    void storedHeadersThatCannotBeSentAreLeftOut()
    {
        HttpMcpFixture fx;
        const QUuid id = add("svc", fx.url().toString());
        // The headers are written straight into the state, so they do not pass through the header
        // text that addMCPService() parses. One entry can be sent; the others have a line break in
        // the name, a line break in the value, a NUL in the value, and an empty name.
        QList<MCPService> services = state().mcpServices();
        services.last().headers = QMap<QString, QString>{{"Authorization", "Bearer ok"},
                                                         {"X\r\nEvil", "v"},
                                                         {"X-B", "1\r\nX-Injected: 1"},
                                                         {"X-Nul", QStringLiteral("a") + QChar(0) + "b"},
                                                         {"", "empty"}};
        state().setMCPServices(services);
        LogCapture log;
        QVERIFY(connectAndWait(id));
        // The name's line break is shown as backslash sequences, so the name cannot break the log
        // line that reports it.
        QVERIFY(log.contains(QStringLiteral("[MCP] 未发送: Header “X\\r\\nEvil” 的名称不能包含换行符等控制字符")));
        auto out = std::make_shared<std::optional<MCPToolCallOutcome>>();
        executeMCPTool("call_1", "echo", R"({"m":"hi"})", state(), {json::uuidText(id) + "_echo"},
                       [out](MCPToolCallOutcome o) { *out = o; });
        QVERIFY(waitUntil([out] { return out->has_value(); }));
        QCOMPARE(fx.byMethod("tools/call").size(), 1);

        const QList<RecordedRequest> requests = fx.server.requests();
        QCOMPARE(requests.size(), 4); // initialize, initialized, tools/list, tools/call
        for (const RecordedRequest& r : requests) {
            QCOMPARE(r.header("Authorization"), QByteArray("Bearer ok"));
            // Besides the names as stored, this looks for what a half-sent header would leave:
            // Evil and X-Injected are what a line break would turn into headers of their own, and
            // X is the name cut off at the break.
            for (const char* name : {"Evil", "X-Injected", "X-B", "X-Nul", "X"})
                QVERIFY2(!r.hasHeader(name), name);
            for (const auto& [name, value] : r.headers)
                QVERIFY2(!name.isEmpty() && !value.contains('\r') && !value.contains('\0'), name + ": " + value);
        }
    }

    void executorRefusals_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("content");
        QTest::newRow("not offered") << "echo" << "{}" << false << true << "MCP 工具调用失败: 没有可用的 MCP 工具 echo";
        QTest::newRow("service not connected") << "echo" << "{}" << true << false << "MCP 工具调用失败: 没有可用的 MCP 工具 echo";
        // The name is matched exactly and not trimmed. The two blanks in the expected text are the
        // one from the message and the one that belongs to the name.
        QTest::newRow("padded name") << " echo" << "{}" << true << true << "MCP 工具调用失败: 没有可用的 MCP 工具  echo";
        QTest::newRow("arguments not an object") << "echo" << "[1]" << true << true << "MCP 工具调用失败: 参数不是有效的 JSON 对象";
        // Empty arguments are not taken as an empty object; a tool without parameters has to be
        // called with {}.
        QTest::newRow("empty arguments") << "echo" << "" << true << true << "MCP 工具调用失败: 参数不是有效的 JSON 对象";
        QTest::newRow("server error") << "echo" << R"({"fail":"nope"})" << true << true << "MCP 工具调用失败: 服务器错误: nope";
    }

    void executorRefusals()
    {
        QFETCH(QString, function);
        QFETCH(QString, arguments);
        QFETCH(bool, offered);
        QFETCH(bool, connected);
        QFETCH(QString, content);
        HttpMcpFixture fx;
        const QUuid id = add("svc", fx.url().toString());
        QVERIFY(connectAndWait(id));
        // The service is connected first and then marked as lost, which leaves its tool rows in
        // place. The refusal therefore has to come from the service's connection state and not
        // from a missing row.
        if (!connected)
            manager().markMCPServiceDisconnected(id);
        const QStringList offeredIds = offered ? QStringList{json::uuidText(id) + "_echo"} : QStringList{};
        auto out = std::make_shared<std::optional<MCPToolCallOutcome>>();
        executeMCPTool("c", function, arguments, state(), offeredIds, [out](MCPToolCallOutcome o) { *out = o; });
        QVERIFY(waitUntil([out] { return out->has_value(); }));
        QCOMPARE((*out)->toolMessage.value("content"), content);
        // A refusal goes to the model as the tool message and is recorded in the info with the
        // same text, and the list of results is present but empty.
        QCOMPARE((*out)->info.error, std::optional<QString>(content));
        QVERIFY((*out)->info.results->isEmpty());
        // These refusals are decided before anything is sent, so the server must not have seen a
        // tools/call. The server error row is left out because its request does arrive.
        if (content.contains("没有可用") || content.contains("参数"))
            QVERIFY(fx.byMethod("tools/call").isEmpty());
    }
};

// The generated moc source is included after this because the Q_OBJECT class is defined in this
// source file and not in a header.
TEGU_TEST_MAIN(TestMcpServiceManager)
#include "test_mcp_service_manager.moc"
