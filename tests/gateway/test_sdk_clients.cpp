// The official OpenAI and Anthropic clients against the real gateway: this test starts a
// gateway of each style on free loopback ports, their model pointing at a loopback upstream
// that streams OpenAI chunks, and runs the clients' `node --test` files against them.

#include "common/test_main.h"
#include "gateway_test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>

using namespace tegu;
using namespace tegu::test;

namespace {

// A Qt test hosts the upstream and two gateways, starts Node as a child process and judges the run
// by its exit code and printed totals. The upstream handler picks its reply by the text of the
// last chat message: an error, a broken stream, a single completion or a full stream. It also
// keeps the last chat body and a request count, which two extra paths give back. The gateways must
// be listening before the child's environment is built, because it carries their ports.
const QStringList kPieces{QStringLiteral("你好"), QStringLiteral("，"), QStringLiteral("世界"), QStringLiteral("!")};
// Gets one good piece and then an error object inside the stream, unlike the plain 503 that
// answers kFailUpstream before any stream begins.
const QString kFailMidStream = QStringLiteral("fail mid-stream");
// The upstream's stream stops inside an event, or ends after a whole one without "[DONE]".
const QString kCutMidJSON = QStringLiteral("cut mid-JSON");
const QString kCutMidLine = QStringLiteral("cut mid-line");
const QString kNoDone = QStringLiteral("no [DONE]");
const QString kFailUpstream = QStringLiteral("fail upstream");

// Compact JSON has no line breaks, so an object fits on a single "data:" line of an event stream.
QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Parses the reply's body, sets the usage object and builds a new JSON reply from it; nothing but
// the body is carried over from the reply passed in. The counts 12 and 30 match the usage chunk of
// the streamed answer, so both forms report the same usage.
ScriptedReply withUsage(ScriptedReply reply)
{
    QJsonObject json = QJsonDocument::fromJson(reply.body).object();
    json.insert(QStringLiteral("usage"),
                QJsonObject{{QStringLiteral("prompt_tokens"), 12}, {QStringLiteral("completion_tokens"), 30}});
    return ScriptedReply::json(json);
}

} // namespace

// A single slot covers both clients, so the Node output it prints is where to find which client
// test failed.
class TestSdkClients : public QObject {
    Q_OBJECT

private slots:
    void officialClients()
    {
        const QString modules = QStringLiteral(TEGU_SDK_MODULES);
        if (!QFileInfo::exists(modules + QStringLiteral("/node_modules/openai/package.json"))
            || !QFileInfo::exists(modules + QStringLiteral("/node_modules/@anthropic-ai/sdk/package.json")))
            QFAIL(qPrintable(QStringLiteral("the API clients are not installed in %1: run "
                                            "tests/common/npm_install.sh tests/sdk %1 (ctest does it first)")
                                 .arg(modules)));

        GatewayFixture openAI(ModelGateway::OutputType::openai);
        QVERIFY(openAI.port != 0);
        // The Anthropic-style gateway answers with the same upstream and service.
        ModelGateway anthropic = openAI.gateway;
        // The service looks up a listening port by gateway id, so the copy needs an id of its own
        // to run beside the first gateway.
        anthropic.id = QUuid::createUuid();
        anthropic.outputType = ModelGateway::OutputType::anthropic;
        QVERIFY(openAI.service->startServer(anthropic, openAI.model).isOk());
        const quint16 anthropicPort = openAI.service->listeningPort(anthropic.id);

        QJsonObject lastChat;
        int chatRequests = 0;
        openAI.upstream.answerWith([&](const RecordedRequest& request) {
            // Both query paths return before the counter and lastChat are touched, so asking about
            // the requests doesn't change the answer.
            if (request.path() == QLatin1String("/last-request"))
                return ScriptedReply::json(lastChat);
            if (request.path() == QLatin1String("/request-count"))
                return ScriptedReply::json(QJsonObject{{QStringLiteral("count"), chatRequests}});
            // Counted before a reply is chosen, so a chat answered with 503 counts too and a
            // repeated request shows up.
            ++chatRequests;
            lastChat = request.json();
            const QJsonArray messages = lastChat.value(QStringLiteral("messages")).toArray();
            // Content that isn't a plain string becomes an empty one here, which matches none of
            // the trigger texts and gets the normal answer.
            const QString lastText = messages.last().toObject().value(QStringLiteral("content")).toString();
            if (lastText == kFailUpstream)
                return ScriptedReply::text("unavailable", 503);
            const auto piece = [](const QString& text) {
                return compact(ScriptedReply::chunk({{QStringLiteral("content"), text}}));
            };
            if (lastText == kFailMidStream)
                return ScriptedReply::sse(QList<QByteArray>{piece(kPieces.first()), R"({"error":{"message":"上游中途失败"}})"},
                                          false);
            // The blank line completes this event, so a whole piece has been sent before the
            // stream breaks off.
            const QByteArray first = "data: " + piece(kPieces.first()) + "\n\n";
            if (lastText == kCutMidJSON)
                return ScriptedReply::sseRaw(first + piece(kPieces.at(1)).chopped(4));
            // Leaves a field name without its colon, value or line end.
            if (lastText == kCutMidLine)
                return ScriptedReply::sseRaw(first + "dat");
            if (lastText == kNoDone)
                return ScriptedReply::sseRaw(first);
            // A missing "stream" counts as false and gets the four pieces joined into one
            // completion. The trigger texts are tested earlier, so they apply whether or not
            // streaming was asked for.
            if (!lastChat.value(QStringLiteral("stream")).toBool())
                return withUsage(ScriptedReply::completion(kPieces.join(QString())));
            QList<QByteArray> events;
            for (const QString& text : kPieces)
                events.append(piece(text));
            events.append(compact(ScriptedReply::usageChunk(12, 30)));
            return ScriptedReply::sse(events);
        });

        QProcess node;
        // Starting from the system environment keeps PATH, which is needed to find node by its
        // bare name.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TEGU_SDK_MODULES"), modules);
        env.insert(QStringLiteral("TEGU_OPENAI_GATEWAY"), QStringLiteral("http://127.0.0.1:%1").arg(openAI.port));
        env.insert(QStringLiteral("TEGU_ANTHROPIC_GATEWAY"), QStringLiteral("http://127.0.0.1:%1").arg(anthropicPort));
        env.insert(QStringLiteral("TEGU_UPSTREAM"), QStringLiteral("http://127.0.0.1:%1").arg(openAI.upstream.port()));
        node.setProcessEnvironment(env);
        // The two test file names passed to node are relative and resolve against this directory.
        node.setWorkingDirectory(QStringLiteral(TEGU_SDK_SOURCE));
        node.setProcessChannelMode(QProcess::MergedChannels);
        // One file at a time: both ask the upstream what it received last.
        node.start(QStringLiteral("node"), {QStringLiteral("--test"), QStringLiteral("--test-concurrency=1"),
                                            QStringLiteral("openai.test.mjs"), QStringLiteral("anthropic.test.mjs")});
        QVERIFY2(node.waitForStarted(30000), "node did not start: run scripts/setup.sh");
        QByteArray output;
        const bool finished = waitUntil(
            [&] {
                output += node.readAll();
                return node.state() == QProcess::NotRunning;
            },
            300000);
        // Picks up output that arrived between the last read in the loop and the end of the
        // process.
        output += node.readAll();
        if (!finished) {
            // Ends a run that passed the time limit and waits for it to exit; the output is
            // printed before the check fails, so it shows how far the run got.
            node.kill();
            node.waitForFinished();
        }
        qInfo().noquote() << output;
        QVERIFY(finished);
        // Checked first because an exit code means something only after a normal exit.
        QCOMPARE(node.exitStatus(), QProcess::NormalExit);
        // The totals checked next also catch client tests that didn't run at all, so the 14 has to
        // change whenever one is added or removed.
        QCOMPARE(node.exitCode(), 0);
        // Every client test ran and passed.
        QVERIFY2(output.contains("# pass 14") && output.contains("# fail 0"), output.right(500).constData());
    }
};

TEGU_TEST_MAIN(TestSdkClients)
#include "test_sdk_clients.moc"
