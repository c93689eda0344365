// A quit while an MCP service over server-sent events floods its stream and a model streams an
// answer without end: the application's own start-up and quit, in child processes of this
// test. The threads that read the streams have ended before the exit handlers run (they destroy
// what their tasks use), the quit ends with status 0, and the flood leaves a few lines in the
// log, not one or two per event.

#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/qt_warnings.h"
#include "common/test_main.h"
#include "common/wait.h"

#include "app/application_main.h"
#include "model_client/ai_service.h"
#include "protocols/sse_manager.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <cstdio>

using namespace tegu;
using namespace tegu::test;

namespace {

constexpr char kPhaseVariable[] = "TEGU_SSE_FLOOD_QUIT_PHASE";
// Read by the application before the quit: tens of thousands of events.
constexpr qint64 kFloodBytes = qint64(32) << 20;

void fail(const char* what)
{
    std::fprintf(stdout, "SSE-QUIT-FAIL %s\n", what);
    std::fflush(stdout);
}

// Threads of this process with the given name.
int threadsNamed(const QByteArray& name)
{
    int count = 0;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            ++count;
    }
    return count;
}

int floodThenQuit(int argc, char** argv)
{
    int status = 1;
    const int exitCode = runApplication(argc, argv, [&](TeguApp&) {
        status = [&] {
            // Parented to the application: it floods until the quit is done.
            auto* peer = new LoopbackServer(QCoreApplication::instance());
            if (!peer->listen())
                return fail("peer port"), 2;
            ScriptedReply stream = ScriptedReply::endlessStream(
                "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":"
                "{\"progressToken\":1,\"progress\":1,\"message\":\""
                + QByteArray(200, 'p') + "\"}}\n\n");
            stream.body = "event: endpoint\ndata: /messages\n\n";
            peer->route(QStringLiteral("/sse"), stream);
            // A model's answer that never ends, parsed on the model client's stream workers.
            peer->route(QStringLiteral("/v1/chat/completions"),
                        ScriptedReply::endlessStream(
                            "data: " + QJsonDocument(ScriptedReply::chunk({{"content", "蜥蜴"}})).toJson(QJsonDocument::Compact)
                            + "\n\n"));
            AIModel model;
            model.address = peer->url();
            model.model = QStringLiteral("fake-model");
            model.token = QStringLiteral("sk-test");
            Message question;
            question.role = Message::MessageRole::user;
            question.content = QStringLiteral("hi");
            // Pieces that arrive together come as one: what counts is the text.
            qsizetype characters = 0;
            AIService::shared().sendRequest({question}, std::nullopt, model, 0.7, std::nullopt, std::nullopt,
                                            [&characters](const StreamPiece& piece) { characters += piece.text.size(); },
                                            [](ModelResult) {});
            SSEManager::shared().connect(QUuid::createUuid(), QUrl(peer->url(QStringLiteral("/sse"))), std::nullopt, {});
            if (!waitUntil([&] { return peer->endlessBytesTaken() >= kFloodBytes && characters > 2000; }, 60000))
                return fail("the streams were not read"), 3;
            if (threadsNamed("mcp-readers") != 1)
                return fail("no reader thread while the stream is read"), 4;
            if (threadsNamed("com.tegu.stream") == 0)
                return fail("no stream worker while the answer streams"), 6;
            std::fprintf(stdout, "SSE-QUIT read %lld bytes of events\n", qlonglong(peer->endlessBytesTaken()));
            return 0;
        }();
        // While the flood goes on.
        QCoreApplication::quit();
    });
    if (exitCode != 0)
        return exitCode;
    if (status == 0 && threadsNamed("mcp-readers") != 0)
        return fail("the reader thread outlives the application"), 5;
    // Linux keeps the first 15 bytes of a thread's name.
    if (status == 0 && threadsNamed("com.tegu.stream") != 0)
        return fail("a stream worker outlives the application"), 7;
    return status;
}

} // namespace

class TestSSEFloodQuit : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    // Several quits: the thread's task under way and the exit handlers met at different points.
    void quitDuringAFloodEndsCleanly()
    {
        for (int run = 0; run < 3; ++run) {
            QTemporaryDir home;
            QVERIFY(home.isValid());
            QByteArray output;
            QVERIFY2(runAppPhase(home.path(), kPhaseVariable, QStringLiteral("flood"), "SSE-QUIT-FAIL", 120000, &output),
                     qPrintable(QStringLiteral("run %1").arg(run)));
            QVERIFY(output.contains("SSE-QUIT read "));
            const qsizetype read = output.indexOf("SSE-QUIT read ");
            qInfo("run %d: %s; %lld bytes of output", run, output.mid(read, output.indexOf('\n', read) - read).constData(),
                  qlonglong(output.size()));
            // The start-up's own lines and a few about the stream; one line per event would be
            // tens of MB.
            QVERIFY2(output.size() < 256 * 1024, QByteArray::number(output.size()));
        }
    }
};

int main(int argc, char** argv)
{
    if (!qgetenv(kPhaseVariable).isEmpty())
        return floodThenQuit(argc, argv);
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestSSEFloodQuit tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_sse_flood_quit.moc"
