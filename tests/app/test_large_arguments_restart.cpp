// A model that calls a tool with 50 MB of arguments, through the application's own start-up in
// child processes of this test on one home; the model is a loopback server in this process, so
// that what the test serves costs the application nothing:
//   round:  the call runs and fails at once; the follow-up request carrying the arguments back
//           leaves soon after the answer and reaches the model, whose answer ends the round; the
//           main thread keeps turning; then the application quits, soon.
//   reopen: the next start reads its store once, and the next message is answered.

#include "app_phase_run.h"
#include "common/app_phase.h"
#include "common/busy_limit.h"
#include "common/loopback_server.h"
#include "common/main_thread_probe.h"
#include "common/process_io.h"
#include "common/qt_warnings.h"
#include "common/records.h"
#include "common/test_main.h"

#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "state/app_state.h"
#include "tools/dispatch/tool_dispatcher.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::RecordedRequest;
using tegu::test::ScriptedReply;

namespace {

const char* const kPhaseVariable = "TEGU_LARGE_ARGUMENTS_PHASE";
const char* const kModelVariable = "TEGU_LARGE_ARGUMENTS_MODEL";
const QString kUserText = QStringLiteral("search for it");
const QString kNextText = QStringLiteral("and now?");
const QString kDone = QStringLiteral("完成");
const QString kToolError = QStringLiteral("没有找到结果");
constexpr int kQueryChars = 50'000'000;
// The arguments are read, encoded and written into the follow-up request on workers: the main
// thread only hands the texts on (before, it read and encoded them and built the request
// itself: 3 to 4 s of its own time in one stretch for 50 MB, and 1 to 2 s for the next message).
constexpr qint64 kLongestStallMs = tegu::test::busyLimitMs(1000);
// After the restart the first save encodes the stored arguments again on the main thread (a
// few hundred ms for 50 MB, over a second on a loaded machine).
constexpr qint64 kLongestNextStallMs = tegu::test::busyLimitMs(2500);
// From the end of the answer to the follow-up request handed to the network: four times the
// goal (5 s), as the workers' reading and encoding of 50 MB stretch on a loaded machine.
constexpr qint64 kFollowUpLeavesMs = tegu::test::busyLimitMs(20000);
// The quit waits for the store's writer. The arguments are stored in a part of the session's text
// of their own, written once: the round's later saves and the quit write the parts after them
// (before, each save wrote the whole 50 MB row again and the quit waited 1 to 5 s for the last).
constexpr qint64 kQuitMs = tegu::test::busyLimitMs(2000);
// The next start reads the store once: the 50 MB and little else (before, 94 to 201 MB, the
// rewritten row's old copies in the log and the room they left moved at the start).
constexpr qint64 kRestartReadBytes = kQueryChars + kQueryChars / 4;
const QString kStreamEnd = QStringLiteral("[Streaming] Stream complete");
const QString kRequestOut = QStringLiteral("[Streaming] Task resumed");

using test::say;

struct Phase {
    TeguApp& app;
    int status = 0;

    bool check(bool ok, const QString& what)
    {
        if (!ok) {
            say("ARGS-FAIL " + what.toUtf8());
            status = 1;
        }
        return ok;
    }
};

bool answeredWith(const AppState& state, const QUuid& sessionId, qsizetype messages)
{
    const ChatSession* s = state.findSession(sessionId);
    return s && s->messages.size() == messages && s->messages.last().content == kDone && !s->messages.last().isLoading;
}

// Sends `text` and waits for the model's kDone as message number `messages`; says the main
// thread's longest stretch of its own work meanwhile under `name`.
bool sendAndWait(Phase& p, const QUuid& sessionId, const QString& text, qsizetype messages, const QByteArray& name,
                 qint64 longestMs)
{
    tegu::test::MainThreadProbe probe;
    probe.start();
    p.app.chatEngine().sendMessage(text, std::nullopt);
    const bool answered = QTest::qWaitFor([&] { return answeredWith(p.app.appState(), sessionId, messages); }, 180000);
    probe.stop();
    say(name + " own=" + QByteArray::number(probe.longestOwnMs()) + " stall=" + QByteArray::number(probe.longestStallMs()));
    return p.check(answered, QStringLiteral("answered: ") + QString::fromUtf8(name))
           && p.check(probe.longestOwnMs() < longestMs,
                      QStringLiteral("main thread busy %1 ms").arg(probe.longestOwnMs()));
}

void roundPhase(Phase& p)
{
    AppState& state = p.app.appState();
    AIModel model = test::model(QStringLiteral("Loopback"));
    model.address = qEnvironmentVariable(kModelVariable);
    model.token = QStringLiteral("sk-args");
    model.tool_call = true;
    state.setModels({model});
    ChatSession chat = test::session(QStringLiteral("chat"));
    chat.selectedModelId = model.id;
    chat.selectedToolIds = {QStringLiteral("web-search")};
    chat.authorizedToolTypes = {QStringLiteral("web-search")};
    state.setChatSessions({chat});
    state.setCurrentSessionId(chat.id);
    state.saveData();

    ToolUtils::ScopedExecutorOverride tool(QStringLiteral("web_search"), [](const ToolCallContext& context) {
        context.reporter.reportFailure(kToolError);
    });
    // When the answer's stream ended and when the follow-up request went out, as the log says
    // them; watched from a thread of its own, so that a busy main thread does not delay the marks.
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> answerEnded{-1};
    std::atomic<qint64> followUpLeft{-1};
    std::atomic<bool> done{false};
    std::thread watch([&] {
        qsizetype seen = 0;
        int requests = 0;
        while (!done && followUpLeft < 0) {
            const QStringList lines = log.lines();
            for (; seen < lines.size(); ++seen) {
                if (answerEnded < 0 && lines.at(seen).contains(kStreamEnd))
                    answerEnded = clock.elapsed();
                if (lines.at(seen).contains(kRequestOut) && ++requests == 2)
                    followUpLeft = clock.elapsed();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    sendAndWait(p, chat.id, kUserText, 4, "ROUND", kLongestStallMs);
    done = true;
    watch.join();
    const qint64 goesOnMs = answerEnded >= 0 && followUpLeft >= 0 ? followUpLeft - answerEnded : -1;
    say("FOLLOW-UP " + QByteArray::number(goesOnMs));
    p.check(goesOnMs >= 0 && goesOnMs < kFollowUpLeavesMs,
            QStringLiteral("the follow-up request left %1 ms after the answer").arg(goesOnMs));
    say("QUITTING");
}

void reopenPhase(Phase& p)
{
    const qint64 read = test::processReadBytes();
    const QString store = paths::dataRoot() + QStringLiteral("/defaults.sqlite3");
    const qint64 stored = QFileInfo(store).size() + QFileInfo(store + QStringLiteral("-wal")).size();
    say("READ " + QByteArray::number(read) + " STORE " + QByteArray::number(stored));
    const AppState& state = p.app.appState();
    if (!p.check(state.chatSessionCount() == 1, QStringLiteral("the conversation is stored")))
        return;
    const ChatSession& chat = state.chatSessionAt(0);
    if (!p.check(chat.messages.size() == 4 && chat.messages.last().content == kDone, QStringLiteral("the round is stored")))
        return;
    sendAndWait(p, chat.id, kNextText, 6, "NEXT", kLongestNextStallMs);
}

int runPhase(int argc, char** argv, const QByteArray& phase)
{
    return test::runPhaseInApp<Phase>(argc, argv, [&](Phase& p) {
        if (phase == "round")
            roundPhase(p);
        else
            reopenPhase(p);
    });
}

QString lastRole(const RecordedRequest& r)
{
    const QJsonArray sent = r.json().value(QStringLiteral("messages")).toArray();
    return sent.isEmpty() ? QString() : sent.last().toObject().value(QStringLiteral("role")).toString();
}

} // namespace

class TestLargeArgumentsRestart : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    LoopbackServer m_server;
    QElapsedTimer m_clock;
    QList<qint64> m_arrivals; // ms on m_clock of each request's arrival

    struct Run {
        bool ok = false;
        QByteArray output;
        qint64 quitMs = -1; // from the child's "QUITTING" to its end
    };

    // Runs a phase in a child while this process's loop serves the model.
    Run run(const QString& phase)
    {
        QProcess child;
        QProcessEnvironment env = test::appPhaseEnvironment(m_home.path(), kPhaseVariable, phase);
        env.insert(QString::fromLatin1(kModelVariable), m_server.url());
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        Run r;
        qint64 quitting = -1;
        QObject::connect(&child, &QProcess::readyReadStandardOutput, [&] {
            const QByteArray more = child.readAllStandardOutput();
            if (quitting < 0 && (r.output + more).contains("\nQUITTING"))
                quitting = m_clock.elapsed();
            r.output += more;
        });
        child.start(QCoreApplication::applicationFilePath(), {});
        const bool finished = QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, 400000);
        if (quitting >= 0)
            r.quitMs = m_clock.elapsed() - quitting;
        if (!finished) {
            child.kill();
            child.waitForFinished();
        }
        r.output += child.readAll();
        r.ok = finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
        for (const QByteArray& line : r.output.split('\n'))
            if (line.startsWith("ARGS-FAIL") || line.startsWith("ROUND") || line.startsWith("NEXT")
                || line.startsWith("READ") || line.startsWith("FOLLOW-UP"))
                qInfo().noquote() << phase << line;
        if (!r.ok)
            qInfo().noquote() << phase << "exit" << child.exitCode() << r.output.right(3000);
        return r;
    }

private slots:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QVERIFY(m_home.isValid());
        QVERIFY(m_server.listen());
        m_clock.start();
        const QString arguments = QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("query"), QString(kQueryChars, QLatin1Char('q'))}}).toJson(QJsonDocument::Compact));
        // The call streamed in pieces of 64 KB, built once.
        QList<QByteArray> events;
        for (qsizetype at = 0; at < arguments.size(); at += 64 * 1024) {
            QJsonObject function{{QStringLiteral("arguments"), arguments.mid(at, 64 * 1024)}};
            QJsonObject call{{QStringLiteral("index"), 0}};
            if (at == 0) {
                function.insert(QStringLiteral("name"), QStringLiteral("web_search"));
                call.insert(QStringLiteral("id"), QStringLiteral("call_large"));
                call.insert(QStringLiteral("type"), QStringLiteral("function"));
            }
            call.insert(QStringLiteral("function"), function);
            events << QJsonDocument(ScriptedReply::chunk({{QStringLiteral("tool_calls"), QJsonArray{call}}})).toJson(QJsonDocument::Compact);
        }
        const ScriptedReply asking = ScriptedReply::sse(events);
        const ScriptedReply done = ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{QStringLiteral("content"), kDone}})});
        m_server.answerWith([this, asking, done](const RecordedRequest& r) {
            m_arrivals << m_clock.elapsed();
            const QJsonArray sent = r.json().value(QStringLiteral("messages")).toArray();
            const QString last = sent.isEmpty() ? QString() : sent.last().toObject().value(QStringLiteral("content")).toString();
            return lastRole(r) == QLatin1String("tool") || last == kNextText ? done : asking;
        });
    }

    void fiftyMegabytesOfArgumentsThenQuitAndRestart()
    {
        const Run round = run(QStringLiteral("round"));
        QVERIFY(round.ok);
        QCOMPARE(m_server.requests().size(), 2);
        const qint64 roundMs = m_arrivals.at(1) - m_arrivals.at(0);
        qInfo() << "follow-up request" << roundMs << "ms after the first; quit" << round.quitMs << "ms";
        // the arguments went back whole
        const QJsonArray sent = m_server.requests().at(1).json().value(QStringLiteral("messages")).toArray();
        QCOMPARE(sent.last().toObject().value(QStringLiteral("content")).toString(), kToolError);
        const QString echoed = sent.at(sent.size() - 2).toObject().value(QStringLiteral("tool_calls")).toArray().first()
                                   .toObject().value(QStringLiteral("function")).toObject()
                                   .value(QStringLiteral("arguments")).toString();
        QVERIFY(echoed.size() > kQueryChars);
        // 50 MB streamed both ways and read: bounded against a hang, not as the goal
        QVERIFY2(roundMs < tegu::test::busyLimitMs(90000), qPrintable(QString::number(roundMs)));
        QVERIFY2(round.quitMs >= 0 && round.quitMs < kQuitMs, qPrintable(QString::number(round.quitMs)));

        const Run reopen = run(QStringLiteral("reopen"));
        QVERIFY(reopen.ok);
        QCOMPARE(m_server.requests().size(), 3);
        qint64 read = -1, stored = -1;
        for (const QByteArray& line : reopen.output.split('\n'))
            if (line.startsWith("READ ")) {
                const QList<QByteArray> words = line.split(' ');
                read = words.value(1).toLongLong();
                stored = words.value(3).toLongLong();
            }
        qInfo() << "restart read" << read / 1'000'000 << "MB for a store of" << stored / 1'000'000 << "MB";
        QVERIFY(stored > kQueryChars);
        QVERIFY2(stored < kRestartReadBytes, qPrintable(QString::number(stored)));
        QVERIFY2(read > 0 && read < kRestartReadBytes, qPrintable(QString::number(read)));
    }
};

int main(int argc, char** argv)
{
    return tegu::test::phaseTestMain<TestLargeArgumentsRestart>(argc, argv, kPhaseVariable, runPhase);
}

#include "test_large_arguments_restart.moc"
