// The gateways through the application's own composition: the test starts its own executable
// on a home whose stored gateways are one free port, one port another program holds and one
// switched off. The application's start-up starts the first, which answers with the stored
// model's upstream; the second fails at once and is switched off and saved. A chunked flood
// sent to the started one is refused without the application holding what it sent, and so are
// large requests past what the gateways may hold at once. A client that reads nothing of a
// long stream does not make the application hold it; connections that trickle bytes give their
// places back at the head's deadline, and an upload refused meanwhile is read to its end.

#include "common/qt_warnings.h"
#include "common/app_phase.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "../gateway/gateway_test_support.h"

#include "app/application_main.h"
#include "gateway/gateway_service.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QJsonArray>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstdio>

using namespace tegu;
using namespace tegu::test;

namespace {

constexpr char kPhaseVariable[] = "TEGU_GATEWAY_START_UP_PHASE";
const QUuid kFree = QUuid::fromString(QStringLiteral("{11111111-1111-1111-1111-111111111111}"));
const QUuid kTaken = QUuid::fromString(QStringLiteral("{22222222-2222-2222-2222-222222222222}"));
const QUuid kOff = QUuid::fromString(QStringLiteral("{33333333-3333-3333-3333-333333333333}"));

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

void fail(const char* what)
{
    std::fprintf(stdout, "GATEWAY-FAIL %s\n", what);
    std::fflush(stdout);
}

int serveAndQuit(int argc, char** argv)
{
    int status = 1;
    const int exitCode = runApplication(argc, argv, [&](TeguApp&) {
        status = [&] {
            AppState& state = AppState::shared();
            GatewayService& service = GatewayService::shared();
            if (ServiceRegistry::gateway != &service)
                return fail("the application did not wire the gateway service"), 2;
            LoopbackServer upstream;
            if (!upstream.listen(quint16(qEnvironmentVariableIntValue("TEGU_UPSTREAM_PORT"))))
                return fail("upstream port"), 3;
            upstream.enqueue(ScriptedReply::completion(QStringLiteral("来自上游")));
            const auto byId = [&](const QUuid& id) {
                for (const ModelGateway& g : state.modelGateways())
                    if (g.id == id)
                        return g;
                return ModelGateway{};
            };
            if (!waitUntil([&] { return service.isRunning(kFree) && !byId(kTaken).isEnabled; }, 30000))
                return fail("the enabled gateway did not start, or the taken one stayed on"), 4;
            if (service.isRunning(kTaken) || service.isRunning(kOff))
                return fail("a gateway runs that should not"), 5;
            const ModelGateway free = byId(kFree);
            RawClient client(quint16(free.port));
            const QByteArray body = chatBody(QStringLiteral("你好"));
            client.write("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(free.port)
                         + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                         + "\r\n\r\n" + body);
            if (!client.readUntilClosed() || client.status() != 200)
                return fail("no answer from the started gateway"), 6;
            if (!client.body().contains("来自上游") || upstream.requestCount() != 1)
                return fail("the answer did not come from the stored model"), 7;
            // A chunked body of 1-byte chunks, each with a 4,000-byte extension, sent far past the
            // caps: refused, with the application's memory staying near where it was.
            const QByteArray chunkedHead = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:"
                                           + QByteArray::number(free.port)
                                           + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
            const FloodOutcome flood = floodRequest(quint16(free.port), chunkedHead,
                                                    "1;" + QByteArray(4000, 'x') + "\r\nA\r\n", 200 * 1024 * 1024);
            std::fprintf(stdout, "chunked flood: status %d after %lld bytes, peak +%lld MB\n", flood.status,
                         qlonglong(flood.sentBytes), qlonglong(flood.peakGrowthMB));
            if (flood.status != 413)
                return fail("a chunked flood was not refused as too large"), 9;
            if (flood.peakGrowthMB < 0 || flood.peakGrowthMB >= 100)
                return fail("a chunked flood grew the application's memory by 100 MB or more"), 10;
            if (upstream.requestCount() != 1)
                return fail("a chunked flood reached the model"), 11;
            const auto request = [&](bool stream) {
                const QByteArray body = chatBody(QStringLiteral("你好"), stream);
                return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(free.port)
                       + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                       + "\r\n\r\n" + body;
            };
            // A client that reads nothing of a 200 MB stream: the model's answer is read only as
            // far as the client can soon be sent it. Its leaving ends the call.
            upstream.answerWith([](const RecordedRequest&) { return endlessAnswer(200LL << 20); });
            {
                RawClient reader(quint16(free.port));
                const UnreadStreamOutcome unread = streamToAClientThatReadsNothing(reader, request(true), upstream, 30000);
                std::fprintf(stdout, "unread stream: upstream sent %lld MB, heap grew by %lld MB at most\n",
                             qlonglong(unread.upstreamSentMB), qlonglong(unread.heapGrowthMB));
                if (!unread.headArrived || unread.upstreamSentMB >= 64
                    || unread.heapGrowthMB >= 96 + (kSanitizerHeldBytes >> 20))
                    return fail("a client that read nothing made the application read and hold the stream"), 14;
            }
            if (!waitUntil([&] { return upstream.openConnections() == 0; }, 20000))
                return fail("a client that left did not end its call"), 17;
            // 64 connections that trickle bytes or send none take no call's place: an upload sent
            // meanwhile is a call once its head is whole, read to its end and answered (its body of
            // x's is no JSON); once they are past the head's deadline they are closed, and the calls
            // beside them are served as the first one was.
            upstream.answerWith([](const RecordedRequest&) { return ScriptedReply::completion(QStringLiteral("答")); });
            bool uploadAnswered = false;
            const TrickleOutcome trickle = trickleBesideCalls(quint16(free.port), 64, request(false), 10, 25000, [&] {
                RawClient uploader(quint16(free.port));
                const QByteArray head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:"
                                        + QByteArray::number(free.port)
                                        + "\r\nContent-Type: application/json\r\nContent-Length: 16777216\r\n\r\n";
                uploadAnswered = uploadThenRead(uploader, head, 16LL << 20, false) && uploader.status() == 400;
            });
            std::fprintf(stdout, "trickling: first call %d, %d closed, upload answered: %d, calls after:",
                         trickle.firstCallStatus, trickle.closed, int(uploadAnswered));
            for (const int callStatus : trickle.callStatuses)
                std::fprintf(stdout, " %d", callStatus);
            std::fprintf(stdout, "\n");
            if (!uploadAnswered)
                return fail("an upload beside trickling connections was not read and answered"), 15;
            if (trickle.firstCallStatus != 200 || trickle.closed != 64 || trickle.callStatuses != QList<int>(10, 200))
                return fail("trickling connections kept calls out"), 16;
            // 64 requests of 30 MB at once, to an upstream that keeps nothing of them: the
            // application holds only as many bodies as its budget has room for, and stays
            // under 1 GB; every request answered is answered right, the rest refused with 503.
            upstream.stop();
            DiscardingUpstream discarding;
            if (!discarding.listen(quint16(qEnvironmentVariableIntValue("TEGU_UPSTREAM_PORT"))))
                return fail("the discarding upstream's port"), 12;
            // Built with the sanitizers, the application starts four times larger (their shadow of
            // its memory) and holds freed blocks a while: there the bound is on the growth.
            const qint64 boundMB = kSanitizerHeldBytes > 0 ? (residentBytes() >> 20) + 1024 + (kSanitizerHeldBytes >> 20)
                                                           : 1024;
            const LargeFloodOutcome large = floodLargeRequests(quint16(free.port), 64, 30LL << 20, boundMB);
            std::fprintf(stdout, "64 x 30 MB: %d answered, %d refused; resident %lld MB before, peak %lld MB, %lld MB after\n",
                         large.answered, large.refused, qlonglong(large.beforeMB), qlonglong(large.peakMB),
                         qlonglong(large.afterMB));
            for (const QString& wrong : large.wrong)
                std::fprintf(stdout, "wrong: %s\n", qPrintable(wrong));
            if (large.stopped || large.peakMB >= boundMB)
                return fail("64 requests of 30 MB took the application past 1 GB"), 12;
            if (!large.wrong.isEmpty() || large.answered + large.refused != 64 || large.answered < 1
                || discarding.answered() != large.answered)
                return fail("a large request was answered wrongly, or neither answered nor refused"), 13;
            // Switching it off stops it.
            state.toggleModelGateway(kFree);
            if (service.isRunning(kFree))
                return fail("switched off but still running"), 8;
            return 0;
        }();
        QCoreApplication::quit();
    });
    return exitCode != 0 ? exitCode : status;
}

ModelGateway storedGateway(const QUuid& id, const QString& title, quint16 port, const QUuid& modelId, bool enabled)
{
    ModelGateway g;
    g.id = id;
    g.title = title;
    g.port = port;
    g.outputType = ModelGateway::OutputType::openai;
    g.modelId = modelId;
    g.isEnabled = enabled;
    return g;
}

} // namespace

class TestGatewayStartUp : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void enabledGatewaysStartAndATakenPortIsSwitchedOff()
    {
        QVERIFY(m_home.isValid());
        QTcpServer otherProgram;
        QVERIFY(otherProgram.listen(QHostAddress::LocalHost, 0));
        const quint16 upstreamPort = freePort();
        const quint16 gatewayPort = freePort();

        AIModel model;
        model.id = QUuid::createUuid();
        model.name = QStringLiteral("上游");
        model.model = QStringLiteral("fake-model");
        model.address = QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(upstreamPort);
        const QString storePath = m_home.path() + QStringLiteral("/data/com.tegu/defaults.sqlite3");
        {
            UserDefaults store(storePath);
            store.setData(QStringLiteral("models"), QJsonDocument(QJsonArray{model.toJson()}).toJson());
            const QJsonArray gateways{
                storedGateway(kFree, QStringLiteral("free"), gatewayPort, model.id, true).toJson(),
                storedGateway(kTaken, QStringLiteral("taken"), otherProgram.serverPort(), model.id, true).toJson(),
                storedGateway(kOff, QStringLiteral("off"), freePort(), model.id, false).toJson()};
            store.setData(QStringLiteral("modelGateways"), QJsonDocument(gateways).toJson());
            store.flush();
        }
        qputenv("TEGU_UPSTREAM_PORT", QByteArray::number(upstreamPort));
        QByteArray output;
        const bool served = runAppPhase(m_home.path(), kPhaseVariable, QStringLiteral("serve"), "GATEWAY-FAIL", 240000, &output);
        // The figures of the floods, for the record.
        for (const QByteArray& line : output.split('\n'))
            if (line.startsWith("chunked flood: ") || line.startsWith("64 x 30 MB: ") || line.startsWith("unread stream: ")
                || line.startsWith("trickling: "))
                qInfo("%s", line.constData());
        QVERIFY(served);

        UserDefaults store(storePath);
        QList<bool> enabled;
        for (const QJsonValue& v : QJsonDocument::fromJson(store.data(QStringLiteral("modelGateways")).value_or(QByteArray())).array())
            enabled.append(ModelGateway::fromJson(v).value().isEnabled);
        // The free one was switched off by the phase itself; the taken one by the start-up.
        QCOMPARE(enabled, (QList<bool>{false, false, false}));
    }
};

int main(int argc, char** argv)
{
    if (!qgetenv(kPhaseVariable).isEmpty())
        return serveAndQuit(argc, argv);
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestGatewayStartUp tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_gateway_start_up.moc"
