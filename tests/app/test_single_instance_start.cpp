// One process on one store: a second start of the application for the same home brings the
// running window forward and ends, whatever the home's path; a start while the last process is
// still writing at its quit waits for it to end and then opens, and its saves reach the store;
// one that waits on a holder that does not answer shows a window that says so, and ends when
// the user gives up; a start that cannot make its lock says why and ends; a killed process
// leaves nothing behind that keeps the next start out. The processes are the real executable and this
// test's own executable running the application's start-up (runApplication, as main() does).

#include "common/app_phase.h"
#include "common/other_user.h"
#include "common/qt_warnings.h"
#include "common/test_main.h"

#include "app/application_main.h"
#include "app/tegu_app.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "platform/user_defaults.h"

#include <QElapsedTimer>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QProcess>
#include <QTemporaryDir>
#include <QWindow>
#include <cstdio>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

using namespace tegu;

namespace {

constexpr char kPhaseVariable[] = "TEGU_SINGLE_INSTANCE_PHASE";
constexpr int kStartMs = 90000;
const QString kProbeKey = QStringLiteral("singleInstanceProbe");
const QString kProbeValue = QStringLiteral("written by the start that waited");

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Minimises its window once shown and waits for another start to bring it back.
int minimisedPhase(int argc, char** argv)
{
    int status = 2;
    const int exitCode = runApplication(argc, argv, [&](TeguApp& app) {
        QWindow* window = app.mainWindow();
        window->setWindowStates(Qt::WindowMinimized);
        say("PHASE-READY");
        if (QTest::qWaitFor([window] { return window->isVisible() && !(window->windowStates() & Qt::WindowMinimized); },
                            kStartMs)) {
            say("PHASE-RAISED");
            status = 0;
        } else {
            say("PHASE-FAIL the window stayed minimised");
        }
        QCoreApplication::quit();
    });
    return exitCode != 0 ? exitCode : status;
}

// Quits at once and then, its window gone, keeps writing to the store until the test says so
// on standard input, as a quit that sets a large record aside does.
int slowQuitPhase(int argc, char** argv)
{
    const int exitCode = runApplication(argc, argv, [](TeguApp&) { QCoreApplication::quit(); });
    if (exitCode != 0)
        return exitCode;
    const QByteArray store = QFile::encodeName(paths::dataRoot() + QStringLiteral("/defaults.sqlite3"));
    sqlite3* db = nullptr;
    if (sqlite3_open(store.constData(), &db) != SQLITE_OK
        || sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        say("PHASE-FAIL the store could not be written");
        sqlite3_close(db);
        return 2;
    }
    say("PHASE-QUITTING");
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const bool released = ::poll(&input, 1, 2 * kStartMs) == 1;
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return released ? 0 : 3;
}

// Saves one value once its window is shown; the quit writes it.
int savePhase(int argc, char** argv)
{
    return runApplication(argc, argv, [](TeguApp&) {
        say("PHASE-SHOWN");
        UserDefaults::standard().setString(kProbeKey, kProbeValue);
        QCoreApplication::quit();
    });
}

} // namespace

class TestSingleInstanceStart : public QObject {
    Q_OBJECT

    // Starts this executable in `phase`, or the real executable with an empty phase.
    static void start(QProcess& process, const QString& home, const QString& phase)
    {
        QProcessEnvironment env = tegu::test::appPhaseEnvironment(home, kPhaseVariable, phase);
        // Sockets then go to a folder of their own, not beside a store whose path may be long.
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        // Windows of their own that take no keyboard from the other tests' on a shared display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(phase.isEmpty() ? QStringLiteral(TEGU_EXECUTABLE) : QCoreApplication::applicationFilePath(),
                      {});
    }

    // Reads the process's output into `out` until it holds `line` or the process ends; bounded.
    static bool waitForOutput(QProcess& process, QByteArray& out, const QByteArray& line, int ms = kStartMs)
    {
        QElapsedTimer waited;
        waited.start();
        while (!out.contains(line) && waited.elapsed() < ms) {
            if (process.state() == QProcess::NotRunning) {
                out += process.readAll();
                break;
            }
            process.waitForReadyRead(100);
            out += process.readAll();
        }
        return out.contains(line);
    }

    static bool endedWell(QProcess& process, QByteArray& out, int ms = kStartMs)
    {
        const bool ended = process.state() == QProcess::NotRunning || process.waitForFinished(ms);
        out += process.readAll();
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
        return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // The processes `parent` started and that still run.
    static QList<pid_t> childrenOf(pid_t parent)
    {
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(parent));
        QList<pid_t> pids;
        if (children.open(QIODevice::ReadOnly))
            for (const QByteArray& pid : children.readAll().simplified().split(' '))
                if (!pid.isEmpty())
                    pids.append(pid_t(pid.toInt()));
        return pids;
    }

    static void stop(QProcess& process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished();
    }

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void aSecondStartBringsTheRunningWindowForward_data()
    {
        QTest::addColumn<int>("homeLength");
        QTest::newRow("short home") << 0;
        // The store's folder then is past what a socket's path may hold.
        QTest::newRow("long home") << 120;
    }
    void aSecondStartBringsTheRunningWindowForward()
    {
        QFETCH(int, homeLength);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QString homePath = root.path();
        if (homeLength > 0) {
            homePath += QStringLiteral("/") + QStringLiteral("h").repeated(homeLength - int(homePath.size()) - 1);
            QVERIFY(QDir().mkpath(homePath));
        }
        QProcess first;
        QByteArray firstOut;
        start(first, homePath, QStringLiteral("minimised"));
        QVERIFY2(waitForOutput(first, firstOut, "PHASE-READY"), firstOut.right(3000).constData());

        QProcess second;
        QByteArray secondOut;
        start(second, homePath, QString());
        const bool secondEnded = endedWell(second, secondOut, 30000);
        const bool raised = waitForOutput(first, firstOut, "PHASE-RAISED", 30000);
        const bool firstWell = raised && endedWell(first, firstOut);
        stop(first);
        QVERIFY2(!firstOut.contains("无法监听"), firstOut.right(3000).constData());
        QVERIFY2(secondEnded, secondOut.right(3000).constData());
        QVERIFY2(secondOut.contains("TEGU 已在运行"), secondOut.right(3000).constData());
        QVERIFY2(raised, firstOut.right(3000).constData());
        QVERIFY2(firstOut.contains("又一次启动：主窗口已到前面"), firstOut.right(3000).constData());
        QVERIFY2(firstWell, firstOut.right(3000).constData());
    }

    // The running process is stopped (SIGSTOP): the next start says at once that it waits, and
    // a few seconds later shows a window that says another TEGU holds the data and does not
    // answer. When the holder goes on, the start is forwarded and its window goes; when the
    // user gives up (the window's process asked to end, as 放弃 or its close do), it ends.
    void aStartThatWaitsOnAStoppedHolderShowsAWindow_data()
    {
        QTest::addColumn<bool>("giveUp");
        QTest::newRow("the holder goes on") << false;
        QTest::newRow("the user gives up") << true;
    }
    void aStartThatWaitsOnAStoppedHolderShowsAWindow()
    {
        QFETCH(bool, giveUp);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcess first;
        QByteArray firstOut;
        start(first, home.path(), QStringLiteral("minimised"));
        QVERIFY2(waitForOutput(first, firstOut, "PHASE-READY"), firstOut.right(3000).constData());
        const pid_t holder = pid_t(first.processId());
        QVERIFY(::kill(holder, SIGSTOP) == 0);
        QProcess second;
        QByteArray secondOut;
        // Whatever the test found, no process outlives it.
        const auto leave = qScopeGuard([&] {
            ::kill(holder, SIGCONT);
            stop(second);
            stop(first);
        });
        start(second, home.path(), QString());
        QVERIFY2(waitForOutput(second, secondOut, "等它响应或结束后再打开", 10000), secondOut.right(3000).constData());
        QVERIFY2(waitForOutput(second, secondOut, "已显示等待窗口：另一个 TEGU 正占用这些数据：它没有响应", 30000),
                 secondOut.right(3000).constData());
        const QList<pid_t> windows = childrenOf(pid_t(second.processId()));
        QCOMPARE(windows.size(), 1);
        QCOMPARE(second.state(), QProcess::Running);

        if (giveUp) {
            QVERIFY(::kill(windows.first(), SIGTERM) == 0);
            QVERIFY(second.waitForFinished(30000));
            secondOut += second.readAll();
            QCOMPARE(second.exitCode(), 1);
            QVERIFY2(secondOut.contains("已放弃等待另一个 TEGU"), secondOut.right(3000).constData());
            QVERIFY(::kill(holder, SIGCONT) == 0);
            first.terminate();
            QVERIFY2(endedWell(first, firstOut), firstOut.right(3000).constData());
            return;
        }
        QVERIFY(::kill(holder, SIGCONT) == 0);
        const bool secondEnded = endedWell(second, secondOut, 30000);
        const bool raised = waitForOutput(first, firstOut, "PHASE-RAISED", 30000);
        stop(first);
        QVERIFY2(secondEnded && secondOut.contains("TEGU 已在运行"), secondOut.right(3000).constData());
        QVERIFY2(raised, firstOut.right(3000).constData());
        // The window went with the wait.
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(windows.first())));
    }

    // A lock file the user may not open: the start says why, in a window, and ends without
    // opening the store.
    void aStartThatCannotMakeItsLockSaysWhyAndEnds()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString folder = home.path() + QStringLiteral("/data/com.tegu");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(tegu::test::giveToOtherUser(home.path()));
        QFile lock(SingleInstance::lockPath(folder));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.close();
        QVERIFY(tegu::test::giveToOtherUser(lock.fileName()));
        QVERIFY(::chmod(QFile::encodeName(lock.fileName()).constData(), 0) == 0);

        QProcess refused;
        QByteArray out;
        tegu::test::runAsOtherUser(refused);
        start(refused, home.path(), QString());
        const bool shown = waitForOutput(refused, out, "已显示启动失败的窗口");
        refused.terminate();
        const bool ended = refused.waitForFinished(30000);
        out += refused.readAll();
        stop(refused);
        QVERIFY2(shown, out.right(3000).constData());
        QVERIFY2(out.contains("无法创建实例锁 " + QFile::encodeName(lock.fileName())), out.right(3000).constData());
        QVERIFY2(ended && refused.exitCode() == 1, out.right(3000).constData());
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/defaults.sqlite3")));
    }

    // Two starts at once (a double click on the launcher): whichever holds the store first opens,
    // the other asks it for its window, once it answers, and ends.
    void twoStartsAtOnceOpenOneWindow()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcess one;
        QProcess two;
        start(one, home.path(), QString());
        start(two, home.path(), QString());
        QElapsedTimer waited;
        waited.start();
        while (one.state() != QProcess::NotRunning && two.state() != QProcess::NotRunning && waited.elapsed() < kStartMs)
            QTest::qWait(50);
        const bool oneEnded = one.state() == QProcess::NotRunning;
        QProcess& ended = oneEnded ? one : two;
        QProcess& running = oneEnded ? two : one;
        QByteArray endedOut;
        QByteArray runningOut;
        const bool endedFirstWell = endedWell(ended, endedOut, 1000);
        const bool brought = waitForOutput(running, runningOut, "又一次启动：主窗口已到前面", 30000);
        running.terminate();
        const bool runningWell = endedWell(running, runningOut, 30000);
        QVERIFY2(endedFirstWell && endedOut.contains("TEGU 已在运行"), endedOut.right(3000).constData());
        QVERIFY2(brought, runningOut.right(3000).constData());
        QVERIFY2(runningWell, runningOut.right(3000).constData());
    }

    void aStartWhileTheLastOneQuitsWaitsThenOpens()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcess quitting;
        QByteArray quittingOut;
        start(quitting, home.path(), QStringLiteral("slowQuit"));
        QVERIFY2(waitForOutput(quitting, quittingOut, "PHASE-QUITTING"), quittingOut.right(3000).constData());

        QProcess next;
        QByteArray nextOut;
        start(next, home.path(), QStringLiteral("save"));
        const bool waits = waitForOutput(next, nextOut, "等它响应或结束后再打开");
        const bool openedBeside = nextOut.contains("PHASE-SHOWN");
        // The quit's writes end; the waiting start then opens.
        quitting.write("done\n");
        const bool quitWell = endedWell(quitting, quittingOut);
        const bool nextWell = endedWell(next, nextOut);
        QVERIFY2(waits && !openedBeside, nextOut.right(3000).constData());
        QVERIFY2(quitWell, quittingOut.right(3000).constData());
        QVERIFY2(nextWell, nextOut.right(3000).constData());
        QVERIFY2(nextOut.contains("PHASE-SHOWN"), nextOut.right(3000).constData());
        QVERIFY2(!nextOut.contains("database is locked"), nextOut.right(3000).constData());
        UserDefaults store(home.path() + QStringLiteral("/data/com.tegu/defaults.sqlite3"));
        QCOMPARE(store.string(kProbeKey).value_or(QString()), kProbeValue);
    }

    void aKilledProcessLeavesNothingThatKeepsTheNextOut()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QByteArray startedUp = "[MCP] 自动重连已连接的 MCP 服务";
        QProcess killed;
        QByteArray killedOut;
        start(killed, home.path(), QString());
        QVERIFY2(waitForOutput(killed, killedOut, startedUp), killedOut.right(3000).constData());
        ::kill(pid_t(killed.processId()), SIGKILL);
        QVERIFY(killed.waitForFinished(30000));
        const QString folder = home.path() + QStringLiteral("/data/com.tegu");
        // What the killed process could not clear up is still there.
        QVERIFY(QFileInfo::exists(SingleInstance::lockPath(folder)));
        QVERIFY(QFileInfo::exists(SingleInstance::socketPath(folder)));

        QProcess next;
        QByteArray nextOut;
        start(next, home.path(), QString());
        const bool opened = waitForOutput(next, nextOut, startedUp);
        next.terminate();
        const bool ended = endedWell(next, nextOut, 30000);
        QVERIFY2(opened, nextOut.right(3000).constData());
        QVERIFY2(!nextOut.contains("等它响应或结束后再打开"), nextOut.right(3000).constData());
        QVERIFY2(ended, nextOut.right(3000).constData());
        QFile::remove(SingleInstance::socketPath(folder));
    }
};

int main(int argc, char** argv)
{
    const QByteArray phase = qgetenv(kPhaseVariable);
    if (phase == "minimised")
        return minimisedPhase(argc, argv);
    if (phase == "slowQuit")
        return slowQuitPhase(argc, argv);
    if (phase == "save")
        return savePhase(argc, argv);
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestSingleInstanceStart tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_single_instance_start.moc"
