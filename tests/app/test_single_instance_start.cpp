// One process on one store: a second start of the application for the same home brings the
// running window forward and ends, whatever the home's path; a start while the last process is
// still writing at its quit waits for it to end and then opens, and its saves reach the store;
// one that waits on a holder that does not answer shows a window that says so, and ends when
// the user gives up; a start that cannot make its lock says why and ends; a killed process
// leaves nothing behind that keeps the next start out. A running process whose socket, socket
// folder, lock file or data folder was deleted is still found by the next start, however soon it
// comes; one whose socket folder is another user's is said at once, not waited on; a waiting
// start outlives its window's end while the holder changes state. The processes are the real
// executable and this test's own executable running the application's start-up
// (runApplication, as main() does).

#include "common/app_phase.h"
#include "common/other_user.h"
#include "common/qt_warnings.h"
#include "common/test_main.h"

#include "app/application_main.h"
#include "app/tegu_app.h"
#include "common/other_user.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QElapsedTimer>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWindow>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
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

// Minimises its window once shown and waits for another start to bring it back. A line "save"
// on standard input saves a new session meanwhile, as a message sent does, and says whether the
// data folder's lock is taken once the save is done.
int minimisedPhase(int argc, char** argv)
{
    int status = 2;
    const int exitCode = runApplication(argc, argv, [&](TeguApp& app) {
        QWindow* window = app.mainWindow();
        window->setWindowStates(Qt::WindowMinimized);
        const QByteArray lock = QFile::encodeName(SingleInstance::lockPath(paths::dataRoot()));
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, &app, [&app, &input, &lock] {
            char line[16] = {};
            if (::read(STDIN_FILENO, line, sizeof line - 1) <= 0) {
                input.setEnabled(false);
                return;
            }
            ChatSession session;
            session.id = QUuid::createUuid();
            session.title = QStringLiteral("删除数据文件夹之后");
            session.createdAt = QDateTime::currentDateTimeUtc();
            app.appState().insertChatSession(0, session);
            app.appState().saveData();
            UserDefaults::standard().flush();
            // What a start in this moment finds: the lock taken (by this process), or one to take.
            const int fd = ::open(lock.constData(), O_RDWR | O_CLOEXEC);
            const bool taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            if (fd >= 0)
                ::close(fd);
            say(taken ? "PHASE-SAVED lock held" : "PHASE-SAVED lock free");
        });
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

// Holds the data folder's lock without ever answering, and says in the lock that it is
// starting, then quitting, then starting ... every 0.15 s, until a line comes on standard input.
int flippingHolderPhase()
{
    const QString folder = paths::dataRoot();
    const int fd = ::open(QFile::encodeName(SingleInstance::lockPath(folder)).constData(), O_RDWR | O_CREAT | O_CLOEXEC,
                          0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        say("PHASE-FAIL the lock could not be held");
        return 2;
    }
    say("PHASE-HOLDING");
    for (bool quitting = false;; quitting = !quitting) {
        // The lock file's one line, as a holder writes it.
        char record[48];
        std::memset(record, ' ', sizeof record);
        const int n = std::snprintf(record, sizeof record, "tegu %s %d", quitting ? "quitting" : "starting", int(::getpid()));
        record[n] = ' ';
        record[sizeof record - 1] = '\n';
        if (::pwrite(fd, record, sizeof record, 0) != ssize_t(sizeof record))
            return 3;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 150) == 1)
            return 0;
    }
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

    // Starts this executable in `phase`, or the real executable with an empty phase; with its
    // sockets in `runtime` when given, and run by the command `wrapper` when given.
    static void start(QProcess& process, const QString& home, const QString& phase, const QString& runtime = {},
                      const QStringList& wrapper = {})
    {
        QProcessEnvironment env = tegu::test::appPhaseEnvironment(home, kPhaseVariable, phase);
        // Sockets then go to a folder of their own, not beside a store whose path may be long.
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        if (!runtime.isEmpty())
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        // Windows of their own that take no keyboard from the other tests' on a shared display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        const QString program =
            phase.isEmpty() ? QStringLiteral(TEGU_EXECUTABLE) : QCoreApplication::applicationFilePath();
        if (wrapper.isEmpty())
            process.start(program, {});
        else
            process.start(wrapper.first(), wrapper.mid(1) << program);
    }

    // Reads the process's output into `out` until it holds `line` or the process ends; bounded.
    static bool waitForOutput(QProcess& process, QByteArray& out, const QByteArray& line, int ms = kStartMs)
    {
        return test::waitForOutput(process, out, line, ms);
    }

    static bool endedWell(QProcess& process, QByteArray& out, int ms = kStartMs)
    {
        return test::endedWell(process, out, ms);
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

    // Also after what a cleaner does while the first runs: its socket deleted, the folder of its
    // socket deleted, its data folder deleted (then a message saved, which makes the store
    // again): the first listens again and takes its lock again, and a second start is answered.
    void aSecondStartBringsTheRunningWindowForward_data()
    {
        QTest::addColumn<int>("homeLength");
        QTest::addColumn<QString>("before");
        QTest::newRow("short home") << 0 << QString();
        // The store's folder then is past what a socket's path may hold.
        QTest::newRow("long home") << 120 << QString();
        QTest::newRow("socket deleted") << 0 << QStringLiteral("socket");
        QTest::newRow("socket folder deleted") << 0 << QStringLiteral("socket folder");
        QTest::newRow("data folder deleted, then a message saved") << 0 << QStringLiteral("data folder");
        // The next start then makes a lock file of its own, before the first looks again.
        QTest::newRow("lock file deleted, a start at once") << 0 << QStringLiteral("lock file");
    }
    void aSecondStartBringsTheRunningWindowForward()
    {
        QFETCH(int, homeLength);
        QFETCH(QString, before);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QString homePath = root.path();
        if (homeLength > 0) {
            homePath += QStringLiteral("/") + QStringLiteral("h").repeated(homeLength - int(homePath.size()) - 1);
            QVERIFY(QDir().mkpath(homePath));
        }
        // The socket rows: the sockets in a folder of the test's own, which it may delete.
        QString runtime;
        if (before.startsWith(QLatin1String("socket"))) {
            runtime = root.filePath(QStringLiteral("run"));
            QVERIFY(QDir().mkpath(runtime));
            QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0700) == 0);
        }
        QProcess first;
        QByteArray firstOut;
        QProcess second;
        QByteArray secondOut;
        const auto leave = qScopeGuard([&] {
            stop(second);
            stop(first);
        });
        start(first, homePath, QStringLiteral("minimised"), runtime);
        QVERIFY2(waitForOutput(first, firstOut, "PHASE-READY"), firstOut.right(3000).constData());
        if (before == QLatin1String("socket")) {
            const QStringList sockets = QDir(runtime).entryList({QStringLiteral("tegu-*.socket")}, QDir::System);
            QCOMPARE(sockets.size(), 1);
            QVERIFY(QFile::remove(QDir(runtime).filePath(sockets.first())));
        } else if (before == QLatin1String("socket folder")) {
            QVERIFY(QDir(runtime).removeRecursively());
        } else if (before == QLatin1String("data folder")) {
            QVERIFY(QDir(homePath + QStringLiteral("/data/com.tegu")).removeRecursively());
            first.write("save\n");
            QVERIFY2(waitForOutput(first, firstOut, "PHASE-SAVED"), firstOut.right(3000).constData());
            // From the moment the save is done, a start finds the folder's lock taken, however
            // soon it comes.
            QVERIFY2(firstOut.contains("PHASE-SAVED lock held"), firstOut.right(3000).constData());
        } else if (before == QLatin1String("lock file")) {
            QVERIFY(QFile::remove(SingleInstance::lockPath(homePath + QStringLiteral("/data/com.tegu"))));
        }

        start(second, homePath, QString(), runtime);
        const bool secondEnded = endedWell(second, secondOut, 30000);
        const bool raised = waitForOutput(first, firstOut, "PHASE-RAISED", 30000);
        const bool firstWell = raised && endedWell(first, firstOut);
        stop(first);
        QVERIFY2(!firstOut.contains("无法监听"), firstOut.right(3000).constData());
        // No second window while the first waited to be answered again.
        QVERIFY2(!secondOut.contains("已显示等待窗口"), secondOut.right(3000).constData());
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

    // The holder says in its lock that it starts, then quits, then starts ... every 0.15 s, and
    // never answers: the waiting start's window ends (the user gives up, or it is killed) while
    // those changes go on. The start then ends as given up, or waits on without a window; it is
    // never ended by a write to the window that went (SIGPIPE). Three times each, as the moment
    // is a matter of chance.
    void aWaitingStartOutlivesItsWindowWhileTheHolderChangesState_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("the user gives up") << int(SIGTERM);
        QTest::newRow("the window is killed") << int(SIGKILL);
    }
    void aWaitingStartOutlivesItsWindowWhileTheHolderChangesState()
    {
        QFETCH(int, signal);
        for (int run = 1; run <= 3; ++run) {
            QTemporaryDir home;
            QVERIFY(home.isValid());
            QProcess holder;
            QByteArray holderOut;
            QProcess waiting;
            QByteArray out;
            const auto leave = qScopeGuard([&] {
                stop(waiting);
                stop(holder);
            });
            start(holder, home.path(), QStringLiteral("flipping"));
            QVERIFY2(waitForOutput(holder, holderOut, "PHASE-HOLDING"), holderOut.constData());
            start(waiting, home.path(), QString());
            QVERIFY2(waitForOutput(waiting, out, "已显示等待窗口", 30000), out.right(3000).constData());
            const QList<pid_t> windows = childrenOf(pid_t(waiting.processId()));
            QCOMPARE(windows.size(), 1);
            QVERIFY(::kill(windows.first(), signal) == 0);
            const QByteArray said = "run " + QByteArray::number(run) + ": ";
            if (signal == SIGTERM) {
                const bool ended = waiting.waitForFinished(30000);
                out += waiting.readAll();
                QVERIFY2(ended && waiting.exitStatus() == QProcess::NormalExit && waiting.exitCode() == 1,
                         (said + "exit " + QByteArray::number(waiting.exitCode()) + " " + out.right(3000)).constData());
                QVERIFY2(out.contains("已放弃等待另一个 TEGU"), (said + out.right(3000)).constData());
            } else {
                QVERIFY2(waitForOutput(waiting, out, "等待窗口无法显示，继续等待", 10000),
                         (said + out.right(3000)).constData());
                // Many changes of the holder's state later, it still waits.
                QTest::qWait(1500);
                out += waiting.readAll();
                QVERIFY2(waiting.state() == QProcess::Running,
                         (said + "exit " + QByteArray::number(waiting.exitCode()) + " " + out.right(3000)).constData());
            }
            holder.write("end\n");
            QVERIFY2(endedWell(holder, holderOut), holderOut.constData());
        }
    }

    // The folder for the user's sockets (/tmp/tegu-<uid>, with no runtime folder) was made by
    // another user first: the holder cannot listen, and a second start says so in a window and
    // ends instead of waiting for an answer that cannot come. Once the folder is the user's
    // again, the holder listens again and the next start is answered. The other user's folder
    // is a filesystem mounted over it in a mount namespace of the test's own, so that no other
    // process on the machine sees it.
    void aSocketFolderOfAnotherUserIsSaidNotWaitedOn()
    {
        // the test command runs as root, as it must to mount in a namespace of its own
        QVERIFY2(tegu::test::runsAsRoot(), "mounting over /tmp/tegu-<uid> needs root");
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        const QString nsenter = QStandardPaths::findExecutable(QStringLiteral("nsenter"));
        QVERIFY2(!unshare.isEmpty() && !nsenter.isEmpty(), "unshare and nsenter (util-linux) are needed");
        const QString socketFolder = QStringLiteral("/tmp/tegu-%1").arg(::geteuid());
        QProcess space;
        QByteArray spaceOut;
        space.setProcessChannelMode(QProcess::MergedChannels);
        space.start(unshare, {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                              QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("mkdir -p -m 0700 %1 && mount -t tmpfs -o mode=0700,uid=%2,size=1m tmpfs %1 "
                                             "&& echo SPACE-READY && exec sleep 600")
                                  .arg(socketFolder)
                                  .arg(tegu::test::otherUid())});
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcess first;
        QByteArray firstOut;
        QProcess second;
        QByteArray secondOut;
        QProcess third;
        QByteArray thirdOut;
        const auto leave = qScopeGuard([&] {
            for (QProcess* process : {&third, &second, &first, &space})
                stop(*process);
        });
        QVERIFY2(waitForOutput(space, spaceOut, "SPACE-READY", 30000), spaceOut.constData());
        const QStringList inSpace{nsenter, QStringLiteral("-t"), QString::number(space.processId()), QStringLiteral("-m"),
                                  QStringLiteral("--")};

        start(first, home.path(), QStringLiteral("minimised"), {}, inSpace);
        QVERIFY2(waitForOutput(first, firstOut, "PHASE-READY"), firstOut.right(3000).constData());
        QVERIFY2(firstOut.contains("无法监听"), firstOut.right(3000).constData());

        start(second, home.path(), QString(), {}, inSpace);
        const bool said = waitForOutput(second, secondOut, "已显示启动失败的窗口", 15000);
        second.terminate();
        const bool secondEnded = second.waitForFinished(30000);
        secondOut += second.readAll();
        QVERIFY2(said, secondOut.right(3000).constData());
        QVERIFY2(secondOut.contains(QFile::encodeName(socketFolder) + " 属于用户"), secondOut.right(3000).constData());
        QVERIFY2(!secondOut.contains("已显示等待窗口"), secondOut.right(3000).constData());
        QVERIFY2(secondEnded && second.exitCode() == 1, secondOut.right(3000).constData());

        // The folder is the user's again.
        QProcess unmount;
        unmount.start(inSpace.first(), inSpace.mid(1) << QStringLiteral("umount") << socketFolder);
        QVERIFY(unmount.waitForFinished(30000) && unmount.exitCode() == 0);
        QVERIFY2(waitForOutput(first, firstOut, "已重新开始监听", 15000), firstOut.right(3000).constData());
        start(third, home.path(), QString(), {}, inSpace);
        const bool thirdEnded = endedWell(third, thirdOut, 30000);
        const bool raised = waitForOutput(first, firstOut, "PHASE-RAISED", 30000);
        QVERIFY2(thirdEnded && thirdOut.contains("TEGU 已在运行"), thirdOut.right(3000).constData());
        QVERIFY2(raised, firstOut.right(3000).constData());
        QVERIFY2(endedWell(first, firstOut), firstOut.right(3000).constData());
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
    if (phase == "flipping")
        return flippingHolderPhase();
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestSingleInstanceStart tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_single_instance_start.moc"
