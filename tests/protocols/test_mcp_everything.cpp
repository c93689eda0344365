// The MCP client against the reference server from npm, in both of its HTTP modes, on a
// free port of 127.0.0.1.

#include "common/everything_server.h"
#include "common/test_main.h"
#include "mcp_manager_harness.h"
#include "common/wait.h"
#include "platform/log.h"
#include "protocols/mcp_http_stream.h"
#include "protocols/mcp_service_manager.h"
#include "protocols/sse_manager.h"
#include "state/json_codec.h"

#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

using namespace tegu;
using namespace tegu::test;

namespace {
// Gives one text for either outcome, an error being marked with a leading "!", so that a failed
// check prints what really came back.
QString describe(const MCPResult<QString>& r)
{
    return r ? r.value() : QStringLiteral("!") + r.error().errorDescription();
}
} // namespace

// The harness supplies the state and the manager for each row. The manager connects the service
// and records its tools and session in the state; call reads the service from there, sends one
// tool call and hands any new session id back to the manager, so the next call uses it.
class TestMcpEverything : public QObject, protected McpManagerHarness {
    Q_OBJECT

    std::optional<MCPResult<QString>> call(const QUuid& id, const QString& tool, const QJsonObject& args)
    {
        // The session id is read anew for each call, so one that was replaced during an earlier
        // call is picked up here.
        const MCPService s = service(id);
        auto result = std::make_shared<std::optional<MCPResult<QString>>>();
        callMCPTool(s.id, s.url, s.mode, s.headers, s.sessionId, tool, args,
                    [result](MCPResult<QString> r) { *result = r; },
                    [this, id](const QString& session) { m_manager->updateMCPSessionId(id, session); });
        // If no answer comes in time the returned value is empty, so callers test it before
        // looking at the result.
        waitUntil([result] { return result->has_value(); }, 30000);
        return *result;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(everythingInstalled(),
                 "the npm peers are missing: run tests/protocols/peers/install.sh");
    }
    void init()
    {
        // Shortens the pause before a lost stream is reopened, which the restart in the sse row
        // has to wait for.
        SSEConnection::setReconnectBaseDelayMs(300);
        startManager();
    }
    void cleanup() { stopManager(); }

    void realServer_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("streamableHttp") << "streamableHttp";
        QTest::newRow("sse") << "sse";
    }

    void realServer()
    {
        QFETCH(QString, mode);
        const bool sse = mode == QLatin1String("sse");
        // The port is chosen once and the object is kept, so the restarted server is found at the
        // address the service already has.
        EverythingServer server(mode, freePort());
        QVERIFY(server.start());
        // Started before the service is added, so the log check at the end covers the whole
        // connection.
        LogCapture log;
        m_manager->addMCPService("everything", server.url(),
                                 sse ? MCPService::MCPMode::sse : MCPService::MCPMode::httpStream,
                                 R"({"X-Test-Header":"t"})");
        const QUuid id = m_state->mcpServices().last().id;
        m_manager->connectMCPService(id);
        QVERIFY(waitUntil([&] { return service(id).isConnected; }, 20000));
        QStringList names;
        for (const MCPTool& t : service(id).tools)
            names << t.name;
        QVERIFY(names.contains("echo"));
        QVERIFY(names.contains("get-annotated-message"));
        // Counts the entries of the state's own tool list that come from MCP; a tool without a
        // source adds 0. The number must match the tools of the service, which is the only one
        // here.
        int mirrored = 0;
        for (const Tool& t : m_state->tools())
            mirrored += t.source && t.source->isMCP();
        QCOMPARE(mirrored, names.size());
        // The modes keep their session in different places: sse in the endpoint address, the other
        // in sessionId.
        if (sse)
            QVERIFY(service(id).endpoint.has_value());
        else
            QVERIFY(service(id).sessionId.has_value());

        auto echo = call(id, "echo", QJsonObject{{"message", "hello"}});
        QVERIFY(echo && echo->isOk());
        // In sse mode the value is the whole result as JSON text, so it only contains the echo; in
        // the other mode it is the bare text.
        if (sse)
            QVERIFY(echo->value().contains("Echo: hello"));
        else
            QCOMPARE(echo->value(), QStringLiteral("Echo: hello"));

        // Text and an image in one answer.
        auto mixed = call(id, "get-annotated-message", QJsonObject{{"messageType", "error"}, {"includeImage", true}});
        QVERIFY(mixed && mixed->isOk());
        if (sse) {
            const QJsonObject result = QJsonDocument::fromJson(mixed->value().toUtf8()).object();
            QCOMPARE(result.value("content").toArray().size(), 2);
            QCOMPARE(result.value("content").toArray()[1].toObject().value("type").toString(), QStringLiteral("image"));
        } else {
            // Only the text part is returned here; the image is left out.
            QCOMPARE(mixed->value(), QStringLiteral("Error: Operation failed"));
        }

        // Two calls at once, the slower one first.
        auto slow = std::make_shared<std::optional<MCPResult<QString>>>();
        auto fast = std::make_shared<std::optional<MCPResult<QString>>>();
        const MCPService s = service(id);
        callMCPTool(s.id, s.url, s.mode, s.headers, s.sessionId, "trigger-long-running-operation",
                    QJsonObject{{"duration", 1}, {"steps", 2}}, [slow](MCPResult<QString> r) { *slow = r; });
        callMCPTool(s.id, s.url, s.mode, s.headers, s.sessionId, "echo", QJsonObject{{"message", "parallel"}},
                    [fast](MCPResult<QString> r) { *fast = r; });
        // Both calls are under way together, and each callback must receive the answer to its own
        // request whichever arrives first.
        QVERIFY(waitUntil([&] { return slow->has_value() && fast->has_value(); }, 30000));
        QVERIFY2(describe(**fast).contains("Echo: parallel"), qPrintable(describe(**fast)));
        QVERIFY2(describe(**slow).contains("Long running operation completed"), qPrintable(describe(**slow)));

        // The server restarts while the service is connected.
        server.stop();
        if (sse) {
            // The loss must be seen before the server starts again; otherwise the old connection
            // could satisfy the later check for a new one.
            QVERIFY(waitUntil([&] { return !service(id).isConnected; }, 10000));
            QVERIFY(server.start());
            // The stream is reopened by itself and the tools are listed again.
            QVERIFY(waitUntil([&] { return service(id).isConnected; }, 20000));
        } else {
            QVERIFY(server.start());
            // This server answers the stale session with 400: the call opens a new session
            // by itself and is answered.
            const QString oldSession = *service(id).sessionId;
            auto stale = call(id, "echo", QJsonObject{{"message", "stale"}});
            QVERIFY(stale);
            QVERIFY2(describe(*stale).contains("Echo: stale"), qPrintable(describe(*stale)));
            // The new session id has its own callback, which need not have run when the answer
            // arrives.
            QVERIFY(waitUntil([&] { return *service(id).sessionId != oldSession; }));
        }
        auto after = call(id, "echo", QJsonObject{{"message", "after"}});
        QVERIFY(after && after->isOk());
        QVERIFY(after->value().contains("Echo: after"));

        // The session ids this server handed out never reach the diagnostics.
        const QString session = sse ? QUrlQuery(QUrl(*service(id).endpoint)).queryItemValue("sessionId")
                                    : *service(id).sessionId;
        // An empty string is contained in every text and a very short one might match by chance,
        // so the search below needs an id of some length.
        QVERIFY(session.size() >= 16);
        QVERIFY(!log.lines().join('\n').contains(session));
    }
};

TEGU_TEST_MAIN(TestMcpEverything)
#include "test_mcp_everything.moc"
