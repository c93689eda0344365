// An answer of one line of 20 MB, through the application's own start-up in child processes of
// this test on one home; the model is a loopback server in this process:
//   stream: the line streams in and ends; its end is drawn at the list's end, and the main
//           thread is never busy for long while it does;
//   reopen: the next start opens on that session: the window is drawn and the line's end is in
//           view soon, the main thread's own work until then bounded.

#include "app_phase_run.h"
#include "common/app_phase.h"
#include "common/busy_limit.h"
#include "common/loopback_server.h"
#include "common/main_thread_probe.h"
#include "common/message_list_checks.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/test_main.h"

#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "state/app_state.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <ctime>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::ScriptedReply;
using test::say;

namespace {

const char* const kPhaseVariable = "TEGU_LONG_LINE_PHASE";
const char* const kModelVariable = "TEGU_LONG_LINE_MODEL";
const QString kEnd = QStringLiteral("the-line-ends-here");
// one line of words, 20 MB, without a line feed
const QString& longLine()
{
    static const QString line = QStringLiteral("word ").repeated(4'000'000) + kEnd;
    return line;
}
// The main thread's own work from the process's start until the session's line is drawn to its
// end: the application's start and the first frames (a second or two on a loaded machine), the
// 20 MB read from the store. Before, the start cut the line into pieces on the main thread, in
// time that grew with the square of its length: 10 s and more.
constexpr qint64 kOpenedCpuMs = tegu::test::busyLimitMs(6000);
// The longest stretch of the main thread's own work while the line streams in and ends: the cut
// takes none of it (before, the cut at its end took 12 s in one stretch); the store's encoding
// and the rows' own work take up to 2 s of it on a loaded machine.
constexpr qint64 kLongestStreamStretchMs = tegu::test::busyLimitMs(5000);

struct Phase {
    TeguApp& app;
    int status = 0;

    bool check(bool ok, const QString& what)
    {
        if (!ok) {
            say("LINE-FAIL " + what.toUtf8());
            status = 1;
        }
        return ok;
    }
};

qint64 mainThreadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The line's end drawn in the message list's view, waited for up to `ms`.
bool endDrawn(Phase& p, int ms)
{
    QQuickWindow* window = p.app.mainWindow();
    return QTest::qWaitFor(
        [&] {
            QQuickItem* list = test::findInWindow(window, QStringLiteral("messageList"));
            return list && test::markerInView(list, kEnd);
        },
        ms);
}

void streamPhase(Phase& p)
{
    AppState& state = p.app.appState();
    AIModel model = test::model(QStringLiteral("Loopback"));
    model.address = qEnvironmentVariable(kModelVariable);
    model.token = QStringLiteral("sk-line");
    state.setModels({model});
    ChatSession chat = test::session(QStringLiteral("one long line"));
    chat.selectedModelId = model.id;
    state.setChatSessions({chat});
    state.setCurrentSessionId(chat.id);
    state.saveData();

    test::MainThreadProbe probe;
    probe.start();
    p.app.chatEngine().sendMessage(QStringLiteral("one long line please"), std::nullopt);
    const bool ended = QTest::qWaitFor(
        [&] {
            const ChatSession* s = state.findSession(chat.id);
            return s && s->messages.size() == 2 && !s->messages.last().isLoading;
        },
        300000);
    if (!p.check(ended, QStringLiteral("the answer ended")))
        return;
    const Message answer = state.findSession(chat.id)->messages.last();
    if (!p.check(answer.content == longLine(), QStringLiteral("the answer holds the line: %1 characters").arg(answer.content.size())))
        return;
    p.check(endDrawn(p, 60000), QStringLiteral("the line's end is drawn once it has ended"));
    probe.stop();
    say("STREAMED longest=" + QByteArray::number(probe.longestOwnMs()));
    p.check(probe.longestOwnMs() < kLongestStreamStretchMs,
            QStringLiteral("the main thread was busy %1 ms in one stretch").arg(probe.longestOwnMs()));
}

void reopenPhase(Phase& p)
{
    const AppState& state = p.app.appState();
    const std::optional<QUuid> current = state.currentSessionId();
    const ChatSession* chat = current ? state.findSession(*current) : nullptr;
    if (!p.check(chat && chat->messages.size() == 2 && chat->messages.last().content == longLine(),
                 QStringLiteral("the session opened holds the line")))
        return;
    const bool drawn = endDrawn(p, 120000);
    const qint64 cpu = mainThreadCpuMs();
    say("OPENED cpu=" + QByteArray::number(cpu));
    if (!p.check(drawn, QStringLiteral("the line's end is drawn")))
        return;
    p.check(cpu < kOpenedCpuMs, QStringLiteral("the main thread worked %1 ms until the line's end was drawn").arg(cpu));
}

int runPhase(int argc, char** argv, const QByteArray& phase)
{
    return test::runPhaseInApp<Phase>(argc, argv, [&](Phase& p) {
        if (phase == "stream")
            streamPhase(p);
        else
            reopenPhase(p);
    });
}

} // namespace

class TestLongLineRestart : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    LoopbackServer m_server;

    struct Run {
        bool ok = false;
        QByteArray output;
        qint64 openedMs = -1; // from the child's start to its "OPENED"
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
        QElapsedTimer clock;
        QObject::connect(&child, &QProcess::readyReadStandardOutput, [&] {
            r.output += child.readAllStandardOutput();
            if (r.openedMs < 0 && r.output.contains("\nOPENED"))
                r.openedMs = clock.elapsed();
        });
        clock.start();
        child.start(QCoreApplication::applicationFilePath(), {});
        const bool finished = QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, 400000);
        if (!finished) {
            child.kill();
            child.waitForFinished();
        }
        r.output += child.readAll();
        r.ok = finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
        for (const QByteArray& line : r.output.split('\n'))
            if (line.startsWith("LINE-FAIL") || line.startsWith("STREAMED") || line.startsWith("OPENED"))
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
        // the line in events of 256 KB, built once
        QList<QByteArray> events;
        for (qsizetype at = 0; at < longLine().size(); at += 256 * 1024)
            events << QJsonDocument(ScriptedReply::chunk({{QStringLiteral("content"), longLine().mid(at, 256 * 1024)}}))
                          .toJson(QJsonDocument::Compact);
        const ScriptedReply reply = ScriptedReply::sse(events);
        m_server.answerWith([reply](const test::RecordedRequest&) { return reply; });
    }

    void oneLineOf20MBStreamedThenOpenedAtTheNextStart()
    {
        const Run stream = run(QStringLiteral("stream"));
        QVERIFY(stream.ok);
        const Run reopen = run(QStringLiteral("reopen"));
        QVERIFY(reopen.ok);
        qInfo() << "the line's end drawn" << reopen.openedMs << "ms after the start";
        // a hang guard on a loaded machine, not the goal: the main thread's own work is bounded above
        QVERIFY2(reopen.openedMs >= 0 && reopen.openedMs < 60000, qPrintable(QString::number(reopen.openedMs)));
    }
};

int main(int argc, char** argv)
{
    return tegu::test::phaseTestMain<TestLongLineRestart>(argc, argv, kPhaseVariable, runPhase);
}

#include "test_long_line_restart.moc"
