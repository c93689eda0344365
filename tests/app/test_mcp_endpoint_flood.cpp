// An MCP service over server-sent events that names a new endpoint address without end, in
// the application's own start-up and quit (child processes of this test): the application's
// memory stays flat however far its main thread falls behind the stream, the store is written a
// few times a second at most, the log gets a few lines about the addresses, and the quit comes
// through in time. The service is still stored with its name, address and headers afterwards.

#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/qt_warnings.h"
#include "common/resident_memory.h"
#include "common/test_main.h"
#include "common/wait.h"

#include "app/application_main.h"
#include "platform/user_defaults.h"
#include "protocols/mcp_service_manager.h"
#include "state/app_state.h"
#include "state/json_codec.h"
#include "state/save_policy.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <cstdio>

using namespace tegu;
using namespace tegu::test;

namespace {

constexpr char kPhaseVariable[] = "TEGU_MCP_ENDPOINT_FLOOD_PHASE";
// The flood lasts until the application has read this much (a few hundred thousand events),
// however long a loaded machine takes.
constexpr qint64 kFloodBytes = qint64(16) << 20;
constexpr int kFloodAllowedMs = 150000;
constexpr qint64 kGrowthAllowedMB = 150;
constexpr qint64 kQuitAllowedMs = 15000;

void fail(const char* what)
{
    std::fprintf(stdout, "FLOOD-FAIL %s\n", what);
    std::fflush(stdout);
}

// Endpoint events, each naming another address than the one before, repeated for ever.
QByteArray changingEndpoints()
{
    QByteArray unit;
    for (int i = 0; i < 2000; ++i)
        unit += "event: endpoint\ndata: /post?sessionId=s1&n=" + QByteArray::number(i) + "\n\n";
    return unit;
}

const MCPService* floodService()
{
    for (const MCPService& s : AppState::shared().mcpServices()) {
        if (s.name == QLatin1String("flood"))
            return &s;
    }
    return nullptr;
}

int floodThenQuit(int argc, char** argv)
{
    int status = 1;
    QElapsedTimer quitClock;
    const int exitCode = runApplication(argc, argv, [&](TeguApp&) {
        status = [&] {
            // Parented to the application: it floods until the quit is done.
            auto* peer = new LoopbackServer(QCoreApplication::instance());
            if (!peer->listen())
                return fail("peer port"), 2;
            auto stream = std::make_shared<QPointer<LoopbackExchange>>();
            peer->handler = [stream](const RecordedRequest& r, LoopbackExchange* ex) {
                if (r.method == "GET") {
                    *stream = ex;
                    ScriptedReply reply = ScriptedReply::endlessStream(changingEndpoints());
                    reply.body = "event: endpoint\ndata: /post?sessionId=s1\n\n";
                    ex->play(reply, r);
                    return;
                }
                // Answers go on the stream, between two of its blocks (each ends with an event).
                ex->respond(202, "text/plain", "");
                const QJsonObject body = r.json();
                if (!*stream || !body.contains("id"))
                    return;
                const QJsonObject result = body.value("method") == "tools/list"
                    ? QJsonObject{{"tools", QJsonArray{QJsonObject{{"name", "t"}}}}}
                    : QJsonObject{{"protocolVersion", "2024-11-05"}};
                (*stream)->write(sseFrame(QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", body.value("id")}, {"result", result}})
                                              .toJson(QJsonDocument::Compact)));
            };
            MCPServiceManager* manager = MCPServiceManager::shared();
            manager->addMCPService(QStringLiteral("flood"), peer->url(QStringLiteral("/sse")), MCPService::MCPMode::sse,
                                   QStringLiteral(R"({"Authorization":"Bearer sk-flood"})"));
            manager->connectMCPService(floodService()->id);
            if (!waitUntil([] { return floodService()->isConnected; }, 60000))
                return fail("the service did not connect"), 3;

            AppState& state = AppState::shared();
            const qint64 savesBefore = state.saveCount();
            const qint64 bytesBefore = peer->endlessBytesTaken();
            const qint64 residentBefore = residentBytes();
            resetPeakResident();
            QElapsedTimer clock;
            clock.start();
            const bool flooded = waitUntil([&] { return peer->endlessBytesTaken() - bytesBefore >= kFloodBytes; },
                                           kFloodAllowedMs);
            const qint64 read = peer->endlessBytesTaken() - bytesBefore;
            const qint64 growthMB = peakResidentMB() - residentBefore / (1 << 20);
            const qint64 saves = state.saveCount() - savesBefore;
            std::fprintf(stdout, "FLOOD read %lld MB of events in %lld ms; %lld saves; peak resident +%lld MB\n",
                         qlonglong(read >> 20), qlonglong(clock.elapsed()), qlonglong(saves), qlonglong(growthMB));
            std::fflush(stdout);
            if (!flooded)
                return fail("the stream was not read"), 4;
            if (growthMB > kGrowthAllowedMB + (kSanitizerHeldBytes >> 20))
                return fail("the memory grew with the flood"), 5;
            if (saves > clock.elapsed() / SavePolicy::kSettleMs + 5)
                return fail("the store was written for each address"), 6;
            if (floodService()->endpoint.value_or(QString()).size() > MCPService::kMaxPeerIdBytes)
                return fail("an address past the bound was stored"), 7;
            return 0;
        }();
        // While the flood goes on.
        quitClock.start();
        QCoreApplication::quit();
    });
    if (exitCode != 0)
        return exitCode;
    std::fprintf(stdout, "FLOOD quit took %lld ms\n", qlonglong(quitClock.elapsed()));
    if (status == 0 && quitClock.elapsed() > kQuitAllowedMs)
        return fail("the quit took too long"), 8;
    return status;
}

} // namespace

class TestMcpEndpointFlood : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void endpointFloodKeepsTheApplicationFlat()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QByteArray output;
        QVERIFY(runAppPhase(home.path(), kPhaseVariable, QStringLiteral("flood"), "FLOOD-FAIL", 280000, &output));
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("FLOOD "))
                qInfo("%s", line.constData());
        }
        // The start-up's own lines and a few about the addresses; one per address would be
        // hundreds of thousands.
        const qsizetype endpointLines = output.count("endpoint");
        QVERIFY2(endpointLines < 100, QByteArray::number(endpointLines));
        QVERIFY2(output.size() < 256 * 1024, QByteArray::number(output.size()));

        // The next start finds the service as it was set up.
        UserDefaults store(home.path() + QStringLiteral("/data/com.tegu/defaults.sqlite3"));
        const auto services = json::decodeList<MCPService>(store.data(QStringLiteral("mcpServices")).value_or("[]"));
        QVERIFY(services.isOk());
        QCOMPARE(services.value().size(), 1);
        const MCPService& stored = services.value().first();
        QCOMPARE(stored.name, QStringLiteral("flood"));
        QCOMPARE(stored.headers, std::optional(QMap<QString, QString>{{"Authorization", "Bearer sk-flood"}}));
        QVERIFY(stored.endpoint.has_value());
    }
};

int main(int argc, char** argv)
{
    if (!qgetenv(kPhaseVariable).isEmpty())
        return floodThenQuit(argc, argv);
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestMcpEndpointFlood tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_mcp_endpoint_flood.moc"
