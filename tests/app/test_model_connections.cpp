// Model calls through the application's own composition reuse their connections: the test
// starts its own executable on a home whose stored gateway answers with a model on a loopback
// upstream that keeps connections alive, and sends 100 calls through the gateway, plain and
// streamed. The process starts no thread per call, and the upstream's connections leave no
// socket in TIME-WAIT per call.

#include "common/app_phase.h"
#include "common/test_main.h"
#include "common/thread_starts.h"
#include "common/wait.h"
#include "../gateway/gateway_test_support.h"

#include "app/application_main.h"
#include "gateway/gateway_service.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QFile>
#include <QJsonArray>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstdio>

using namespace tegu;
using namespace tegu::test;

namespace {

constexpr char kPhaseVariable[] = "TEGU_MODEL_CONNECTIONS_PHASE";
const QUuid kGateway = QUuid::fromString(QStringLiteral("{44444444-4444-4444-4444-444444444444}"));
constexpr int kCalls = 100;

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

int fail(const char* what, int code)
{
    std::fprintf(stdout, "CONNECTIONS-FAIL %s\n", what);
    std::fflush(stdout);
    return code;
}

// Sockets of this machine in TIME-WAIT with port at either end.
int timeWaitSockets(quint16 port)
{
    int count = 0;
    for (const QString& table : {QStringLiteral("/proc/net/tcp"), QStringLiteral("/proc/net/tcp6")}) {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            if (fields.size() < 4 || fields[3] != "06")
                continue;
            const auto portOf = [](const QByteArray& address) { return address.mid(address.lastIndexOf(':') + 1).toUInt(nullptr, 16); };
            if (portOf(fields[1]) == port || portOf(fields[2]) == port)
                ++count;
        }
    }
    return count;
}

// One call through the gateway; true when its answer carries the upstream's text.
bool callThroughGateway(quint16 gatewayPort, int i)
{
    const bool streamed = i % 2 == 1;
    const QByteArray body = chatBody(QStringLiteral("call %1").arg(i), streamed);
    RawClient client(gatewayPort);
    client.write("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(gatewayPort)
                 + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                 + "\r\n\r\n" + body);
    return client.readUntilClosed() && client.status() == 200 && client.body().contains("answer " + QByteArray::number(i));
}

int callAndCount(int argc, char** argv)
{
    int status = 1;
    const int exitCode = runApplication(argc, argv, [&](TeguApp&) {
        status = [&] {
            GatewayService& service = GatewayService::shared();
            LoopbackServer upstream;
            upstream.setKeepAlive(true);
            const auto upstreamPort = quint16(qEnvironmentVariableIntValue("TEGU_UPSTREAM_PORT"));
            if (!upstream.listen(upstreamPort))
                return fail("upstream port", 2);
            upstream.answerWith([](const RecordedRequest& r) {
                const QString text = r.json().value("messages").toArray().last().toObject().value("content").toString();
                const QString answer = QString(text).replace(QStringLiteral("call"), QStringLiteral("answer"));
                return r.json().value("stream").toBool()
                    ? ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", answer}})}).withChunked()
                    : ScriptedReply::completion(answer);
            });
            if (!waitUntil([&] { return service.isRunning(kGateway); }, 30000))
                return fail("the stored gateway did not start", 3);
            const auto port = quint16(qEnvironmentVariableIntValue("TEGU_GATEWAY_PORT"));
            // Warm-up: what the process starts once (its pools) is not a thread per call.
            for (int i = 0; i < 2; ++i)
                if (!callThroughGateway(port, i))
                    return fail("a warm-up call failed", 4);
            const long threadsBefore = threadsStarted;
            const int timeWaitBefore = timeWaitSockets(upstreamPort);
            for (int i = 0; i < kCalls; ++i)
                if (!callThroughGateway(port, i))
                    return fail("a call through the gateway failed", 5);
            const long threads = threadsStarted - threadsBefore;
            const int timeWait = timeWaitSockets(upstreamPort) - timeWaitBefore;
            std::fprintf(stdout, "CONNECTIONS threads started %ld, TIME-WAIT %d, upstream connections %d\n", threads,
                         timeWait, upstream.acceptedConnections());
            // A few pool threads may start under load; a thread per call would be 100.
            if (threads > 8)
                return fail("threads grew with the calls", 6);
            // A connection per call would leave 100; a kept one leaves none. A connection that
            // the upstream or the kernel happens to end under load may leave one or two.
            if (timeWait > 2)
                return fail("sockets in TIME-WAIT grew with the calls", 7);
            if (upstream.acceptedConnections() > 3)
                return fail("the calls opened new upstream connections", 8);
            return 0;
        }();
        QCoreApplication::quit();
    });
    return exitCode != 0 ? exitCode : status;
}

} // namespace

class TestModelConnections : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

private slots:
    void callsThroughTheAppReuseConnections()
    {
        QVERIFY(m_home.isValid());
        const quint16 upstreamPort = freePort();
        const quint16 gatewayPort = freePort();
        AIModel model;
        model.id = QUuid::createUuid();
        model.name = QStringLiteral("上游");
        model.model = QStringLiteral("fake-model");
        model.address = QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(upstreamPort);
        ModelGateway gateway;
        gateway.id = kGateway;
        gateway.title = QStringLiteral("gateway");
        gateway.port = gatewayPort;
        gateway.outputType = ModelGateway::OutputType::openai;
        gateway.modelId = model.id;
        gateway.isEnabled = true;
        {
            UserDefaults store(m_home.path() + QStringLiteral("/data/com.tegu/defaults.sqlite3"));
            store.setData(QStringLiteral("models"), QJsonDocument(QJsonArray{model.toJson()}).toJson());
            store.setData(QStringLiteral("modelGateways"), QJsonDocument(QJsonArray{gateway.toJson()}).toJson());
            store.flush();
        }
        qputenv("TEGU_UPSTREAM_PORT", QByteArray::number(upstreamPort));
        qputenv("TEGU_GATEWAY_PORT", QByteArray::number(gatewayPort));
        QVERIFY(runAppPhase(m_home.path(), kPhaseVariable, QStringLiteral("calls"), "CONNECTIONS-FAIL"));
    }
};

int main(int argc, char** argv)
{
    if (!qgetenv(kPhaseVariable).isEmpty())
        return callAndCount(argc, argv);
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestModelConnections tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_model_connections.moc"
