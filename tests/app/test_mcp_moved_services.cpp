// MCP services set up in the application's own start-up (a child process of this test): one over
// HTTP whose server moved its address with a 308 connects and runs a tool call through the
// application's tool executor; one over server-sent events whose stream has a 300 KB head is
// refused at the head's bound, its card saying why instead of "connected".

#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/qt_warnings.h"
#include "common/test_main.h"
#include "common/wait.h"

#include "app/application_main.h"
#include "protocols/mcp_service_manager.h"
#include "protocols/mcp_tool_executor.h"
#include "state/app_state.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

using namespace tegu;
using namespace tegu::test;

namespace {

// Decides which role the executable plays: main() runs the child's scenario when this variable is
// set to something non-empty, and the test itself otherwise. The value is not looked at further.
constexpr char kPhaseVariable[] = "TEGU_MCP_MOVED_PHASE";

// Null when no service has the name. Callers dereference the result unchecked, so ask only for
// names already added.
const MCPService* serviceNamed(const QString& name)
{
    for (const MCPService& s : AppState::shared().mcpServices()) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

// Answers the JSON-RPC requests of both services, echoing each request's id so that the reply can
// be matched to its call.
void answerMcp(const RecordedRequest& r, LoopbackExchange* ex)
{
    const QJsonObject body = r.json();
    const QString method = body.value("method").toString();
    const QJsonValue id = body.value("id");
    QJsonObject result;
    HeaderList headers;
    if (method == "initialize") {
        result = {{"protocolVersion", "2025-03-26"}};
        headers.emplaceBack("Mcp-Session-Id", "MOVED-SESSION");
    } else if (method == "tools/list") {
        result = {{"tools", QJsonArray{QJsonObject{{"name", "echo"}, {"inputSchema", QJsonObject{{"type", "object"}}}}}}};
    } else if (method == "tools/call") {
        // The arguments {"m":"moved"} come back as the text "echo:moved", which movedServices()
        // compares at the end.
        const QString m = body.value("params").toObject().value("arguments").toObject().value("m").toString();
        result = {{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "echo:" + m}}}}};
    } else {
        // A message outside these three methods, such as a notification, expects no result and
        // gets an empty 202.
        ex->respond(202, {}, {});
        return;
    }
    ex->respond(200, "application/json",
                QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}).toJson(QJsonDocument::Compact),
                headers);
}

// Status starts at 1, so a run that never reaches the callback counts as failed; the codes 2 to 11
// tell which step gave up.
int movedServices(int argc, char** argv)
{
    int status = 1;
    runApplication(argc, argv, [&](TeguApp&) {
        status = [&] {
            // Parented to the application object, so the server outlives this lambda and still
            // answers during the quit.
            auto* peer = new LoopbackServer(QCoreApplication::instance());
            if (!peer->listen())
                return say("MOVED-FAIL peer port"), 2;
            peer->handler = [](const RecordedRequest& r, LoopbackExchange* ex) {
                // The match is exact: "/mcp" is redirected, while "/mcp/" falls through to
                // answerMcp(), so the redirect cannot loop. A 308 keeps the POST and its body.
                if (r.path() == "/mcp") {
                    ex->play(ScriptedReply::redirect(308, QStringLiteral("/mcp/")), r);
                } else if (r.path() == "/sse") {
                    // 300 << 10 is 307,200 bytes in one header, past the 256 KB (262,144 bytes)
                    // named in the expected error.
                    ex->startStream(200, "text/event-stream", {{"X-Padding", QByteArray(300 << 10, 'p')}});
                    // A usable endpoint follows, so a client that read past the head could go on
                    // to connect, and the checks below would notice.
                    ex->write("event: endpoint\ndata: /mcp/\n\n");
                } else {
                    answerMcp(r, ex);
                }
            };
            MCPServiceManager* manager = MCPServiceManager::shared();
            manager->addMCPService(QStringLiteral("moved"), peer->url(QStringLiteral("/mcp")),
                                   MCPService::MCPMode::httpStream, QStringLiteral(R"({"Authorization":"Bearer sk-moved"})"));
            manager->addMCPService(QStringLiteral("big head"), peer->url(QStringLiteral("/sse")), MCPService::MCPMode::sse,
                                   QString());
            manager->connectMCPService(serviceNamed("moved")->id);
            manager->connectMCPService(serviceNamed("big head")->id);

            // Ends on either outcome, so a refused connection is reported at once instead of after
            // the full minute.
            if (!waitUntil([] { return serviceNamed("moved")->isConnected || serviceNamed("moved")->connectionError; }, 60000))
                return say("MOVED-FAIL the moved service neither connected nor failed"), 3;
            const MCPService* moved = serviceNamed("moved");
            say("MOVED connected=" + QByteArray::number(moved->isConnected) + " tools="
                + QByteArray::number(moved->tools.size()) + " error=" + moved->connectionError.value_or(QString()).toUtf8());
            if (!moved->isConnected || moved->tools.size() != 1)
                return say("MOVED-FAIL the moved service did not connect"), 4;

            // Shared with the callback, so an answer arriving after the wait has given up still
            // has somewhere valid to go.
            auto outcome = std::make_shared<std::optional<MCPToolCallOutcome>>();
            executeMCPTool(QStringLiteral("call-1"), QStringLiteral("echo"), QStringLiteral(R"({"m":"moved"})"),
                           AppState::shared(), {moved->tools.first().id},
                           [outcome](MCPToolCallOutcome out) { *outcome = std::move(out); });
            if (!waitUntil([outcome] { return outcome->has_value(); }, 60000))
                return say("MOVED-FAIL the tool call did not end"), 5;
            const QString content = (*outcome)->toolMessage.value(QStringLiteral("content"));
            say("MOVED call=" + content.toUtf8());
            if (content != QLatin1String("echo:moved"))
                return say("MOVED-FAIL the tool call failed"), 6;

            if (!waitUntil([] { return serviceNamed("big head")->connectionError.has_value(); }, 60000))
                return say("MOVED-FAIL the stream with a big head said nothing"), 7;
            const MCPService* big = serviceNamed("big head");
            say("MOVED big connected=" + QByteArray::number(big->isConnected) + " error=" + big->connectionError->toUtf8());
            if (big->isConnected || !big->tools.isEmpty())
                return say("MOVED-FAIL the stream with a big head connected"), 8;
            if (*big->connectionError != QStringLiteral("服务器的响应头过大（超过 256 KB），已停止读取"))
                return say("MOVED-FAIL the card does not name the head's bound"), 9;
            // Every request to the moved address went on to the new one with its token.
            for (const RecordedRequest& r : peer->requests()) {
                // Both the redirected request and its repeat are recorded, so this covers the
                // token on either side of the 308.
                if (r.method == "POST" && r.header("Authorization") != "Bearer sk-moved")
                    return say("MOVED-FAIL a request lost its header"), 10;
            }
            // Four are initialize, the initialized notification, tools/list and tools/call. A POST
            // from the big head service would land on the same path and break the count.
            if (peer->requestsTo(QStringLiteral("/mcp/")).size() != 4)
                return say("MOVED-FAIL the requests did not reach the new address"), 11;
            return 0;
        }();
        // The checks return from the inner lambda, so the quit is reached whichever of them fails.
        QCoreApplication::quit();
    });
    return status;
}

} // namespace

class TestMcpMovedServices : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void movedServiceConnectsAndBigStreamHeadIsRefused()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QByteArray output;
        // Kept rather than verified here, because a failing QVERIFY leaves the function before the
        // child's lines are logged.
        const bool ok = runAppPhase(home.path(), kPhaseVariable, QStringLiteral("moved"), "MOVED-FAIL", 180000, &output);
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("MOVED"))
                qInfo("%s", line.constData());
        }
        QVERIFY(ok);
        // Guards against a child that ends well without having run the tool call.
        QVERIFY(output.contains("MOVED call=echo:moved"));
    }
};

int main(int argc, char** argv)
{
    // Must come before the application object below: the child leaves start-up to
    // runApplication(), and Qt allows one application object per process.
    if (!qgetenv(kPhaseVariable).isEmpty())
        return movedServices(argc, argv);
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestMcpMovedServices tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_mcp_moved_services.moc"
