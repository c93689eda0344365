// One process at a time on a data folder: a later claim is forwarded to a holder that answers,
// waits while the holder no longer answers (it quits, is stopped, or stopped answering with the
// request already sent), knows what the holder last said of itself, can give up, and holds the
// folder once the holder has ended. The socket fits and is the user's own whatever the folder's
// path; a lock that cannot be made never lets a second process open the folder beside its
// holder. A holder whose socket is deleted or replaced listens again; one whose folder was
// deleted takes the lock again before its store is made there again, and never writes beside
// a process that took the folder meanwhile. The other processes are this executable again, in
// a role.

#include "common/other_user.h"
#include "common/qt_warnings.h"
#include "common/test_main.h"

#include "platform/single_instance.h"
#include "platform/user_defaults.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstdio>
#include <optional>
#include <QFileInfo>
#include <QSocketNotifier>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tegu;

namespace {

constexpr char kRoleVariable[] = "TEGU_SINGLE_INSTANCE_ROLE";
constexpr char kFolderVariable[] = "TEGU_SINGLE_INSTANCE_FOLDER";
constexpr int kLimitMs = 60000;

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Blocks until the test writes a line; false when none came in time.
bool awaitLine()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, kLimitMs) != 1)
        return false;
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
    return true;
}

// "claimant": claims the folder and says how the claim ended. While it waits it says what the
// holder is whenever that changes, and gives up once the test writes a line.
int claimant(const QString& folder)
{
    std::optional<SingleInstance::Holder> said;
    QString refusal;
    const SingleInstance::Start start = SingleInstance::claim(
        folder,
        [&said](const SingleInstance::Waiting& now) {
            if (said != now.holder) {
                said = now.holder;
                std::printf("WAITING %s\n", SingleInstance::holderWord(now.holder));
                std::fflush(stdout);
            }
            pollfd input{STDIN_FILENO, POLLIN, 0};
            return ::poll(&input, 1, 0) != 1;
        },
        &refusal);
    switch (start) {
    case SingleInstance::Start::First:
        say("FIRST");
        break;
    case SingleInstance::Start::Forwarded:
        say("FORWARDED");
        break;
    case SingleInstance::Start::GaveUp:
        say("GAVEUP");
        break;
    case SingleInstance::Start::Refused:
        std::printf("REFUSED %s\n", qPrintable(refusal));
        std::fflush(stdout);
        break;
    case SingleInstance::Start::Unreachable:
        std::printf("UNREACHABLE %s\n", qPrintable(refusal));
        std::fflush(stdout);
        break;
    }
    return 0;
}

// "server": holds the folder and answers later starts from its event loop until the test
// writes a line.
int server(int argc, char** argv, const QString& folder)
{
    QCoreApplication app(argc, argv);
    if (SingleInstance::claim(folder) != SingleInstance::Start::First)
        return 2;
    SingleInstance instance(folder);
    const bool listening = instance.listen();
    say(listening ? "LISTENING" : "NOT-LISTENING");
    QSocketNotifier line(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&line, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    return app.exec();
}

// "holder": holds the folder and listens without running its loop, so that a request stays
// unanswered; at the first line it stops listening, at the second it ends.
int holder(int argc, char** argv, const QString& folder)
{
    QCoreApplication app(argc, argv);
    if (SingleInstance::claim(folder) != SingleInstance::Start::First)
        return 2;
    SingleInstance instance(folder);
    bool activated = false;
    QObject::connect(&instance, &SingleInstance::activationRequested, [&activated] { activated = true; });
    if (!instance.listen())
        return 3;
    say("LISTENING");
    if (!awaitLine())
        return 4;
    instance.stopListening();
    QCoreApplication::processEvents();
    say(activated ? "ACTIVATED" : "STOPPED");
    return awaitLine() ? 0 : 5;
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    int m_rows = 0;

    // ownGroup: the process leads a process group of its own, whose parent (this test) is in
    // another group: stopped, it stays stopped whatever the group this test runs in does (the
    // kernel continues a stopped process of an orphaned group whenever one of its members ends).
    void startRole(QProcess& process, const char* role, const QString& folder, bool ownGroup = false)
    {
        if (ownGroup)
            process.setChildProcessModifier([] { ::setpgid(0, 0); });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kRoleVariable), QString::fromLatin1(role));
        env.insert(QString::fromLatin1(kFolderVariable), folder);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QCoreApplication::applicationFilePath(), {});
    }

    // Reads output into `out` until it holds `line` or the process ends, serving this
    // process's events meanwhile; bounded.
    static bool waitForOutput(QProcess& process, QByteArray& out, const QByteArray& line, int ms = kLimitMs)
    {
        QElapsedTimer waited;
        waited.start();
        while (!out.contains(line) && waited.elapsed() < ms) {
            const bool running = process.state() != QProcess::NotRunning;
            QTest::qWait(20);
            out += process.readAll();
            if (!running)
                break;
        }
        return out.contains(line);
    }

    static bool endedWell(QProcess& process)
    {
        if (process.state() != QProcess::NotRunning && !process.waitForFinished(kLimitMs))
            return false;
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QString newFolder(const QString& name)
    {
        const QString folder = m_root.filePath(name);
        QDir().mkpath(folder);
        return folder;
    }

private slots:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QVERIFY(m_root.isValid());
    }

    // The socket's path fits a local socket's 108 bytes and lies in a folder only the user may
    // enter, whatever the data folder's path and the runtime folder.
    void aLaterClaimIsForwardedToTheHolder_data()
    {
        QTest::addColumn<int>("folderLength");
        QTest::addColumn<QString>("runtime");
        QTest::addColumn<int>("runtimeMode");
        QTest::newRow("short folder, no runtime folder") << 0 << QString() << 0;
        QTest::newRow("long folder, no runtime folder") << 180 << QString() << 0;
        QTest::newRow("long folder, private runtime folder") << 180 << QStringLiteral("run") << 0700;
        QTest::newRow("long folder, runtime folder too long") << 180 << QStringLiteral("r").repeated(100) << 0700;
        QTest::newRow("long folder, runtime folder others may enter") << 180 << QStringLiteral("open") << 0777;
    }
    void aLaterClaimIsForwardedToTheHolder()
    {
        QFETCH(int, folderLength);
        QFETCH(QString, runtime);
        QFETCH(int, runtimeMode);
        QString folder = newFolder(QStringLiteral("answering-") + QString::number(++m_rows));
        if (folderLength > 0) {
            folder += QLatin1Char('/') + QStringLiteral("d").repeated(folderLength - int(folder.size()) - 1);
            QVERIFY(QDir().mkpath(folder));
        }
        const QByteArray runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
        const auto restore = qScopeGuard([&runtimeBefore] {
            if (runtimeBefore.isNull())
                qunsetenv("XDG_RUNTIME_DIR");
            else
                qputenv("XDG_RUNTIME_DIR", runtimeBefore);
        });
        qunsetenv("XDG_RUNTIME_DIR");
        QString runtimePath;
        if (!runtime.isEmpty()) {
            runtimePath = m_root.filePath(runtime);
            QVERIFY(QDir().mkpath(runtimePath));
            QVERIFY(::chmod(QFile::encodeName(runtimePath).constData(), mode_t(runtimeMode)) == 0);
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimePath));
        }

        const QString socket = SingleInstance::socketPath(folder);
        QVERIFY(!socket.isEmpty());
        QVERIFY2(QFile::encodeName(socket).size() < 108, qPrintable(socket));
        const QString place = QFileInfo(socket).absolutePath();
        struct stat st {};
        QVERIFY(::lstat(QFile::encodeName(place).constData(), &st) == 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(st.st_uid, ::geteuid());
        QCOMPARE(st.st_mode & 077, 0u);
        if (runtimeMode == 0700 && runtime.size() < 10)
            QCOMPARE(place, runtimePath);
        // Each folder has its own.
        QVERIFY(SingleInstance::socketPath(folder + QStringLiteral("-other")) != socket);

        QCOMPARE(SingleInstance::claim(folder), SingleInstance::Start::First);
        // Claimed again in the same process: still this process's.
        QCOMPARE(SingleInstance::claim(folder), SingleInstance::Start::First);
        SingleInstance instance(folder);
        QSignalSpy activations(&instance, &SingleInstance::activationRequested);
        QVERIFY(instance.listen());

        QProcess later;
        QByteArray out;
        startRole(later, "claimant", folder);
        QVERIFY2(waitForOutput(later, out, "FORWARDED"), out.constData());
        QCOMPARE(activations.size(), 1);
        QVERIFY(endedWell(later));
    }

    // A holder stopped (SIGSTOP) keeps the request unanswered: the claim reports that it
    // waits, with the holder running, until it gives up; once the holder goes on, a later
    // claim is forwarded.
    void aStoppedHolderIsWaitedForUntilTheClaimGivesUp()
    {
        const QString folder = newFolder(QStringLiteral("stopped"));
        QProcess holding;
        QByteArray holdingOut;
        startRole(holding, "server", folder, true);
        QVERIFY2(waitForOutput(holding, holdingOut, "LISTENING"), holdingOut.constData());
        const auto resume = qScopeGuard([&holding] { ::kill(pid_t(holding.processId()), SIGCONT); });
        QVERIFY(::kill(pid_t(holding.processId()), SIGSTOP) == 0);

        QProcess later;
        QByteArray out;
        startRole(later, "claimant", folder);
        QVERIFY2(waitForOutput(later, out, "WAITING running"), out.constData());
        QVERIFY(!waitForOutput(later, out, "FIRST", 1000));
        QCOMPARE(later.state(), QProcess::Running);
        later.write("give up\n");
        QVERIFY2(waitForOutput(later, out, "GAVEUP", 5000), out.constData());
        QVERIFY(endedWell(later));

        QProcess next;
        QByteArray nextOut;
        startRole(next, "claimant", folder);
        QVERIFY2(waitForOutput(next, nextOut, "WAITING"), nextOut.constData());
        QVERIFY(::kill(pid_t(holding.processId()), SIGCONT) == 0);
        QVERIFY2(waitForOutput(next, nextOut, "FORWARDED"), nextOut.constData());
        QVERIFY(endedWell(next));
        holding.write("end\n");
        QVERIFY(endedWell(holding));
    }

    // A holder that cannot make its socket (a directory stands in its place) still holds the
    // folder and says so: a later claim knows at once that it will not answer.
    void aHolderThatCannotListenLetsLaterClaimsKnow()
    {
        const QString folder = newFolder(QStringLiteral("unreachable"));
        const QString socket = SingleInstance::socketPath(folder);
        QVERIFY(QDir().mkpath(socket + QStringLiteral("/in-the-way")));
        const auto clear = qScopeGuard([&socket] { QDir(socket).removeRecursively(); });
        QProcess holding;
        QByteArray holdingOut;
        startRole(holding, "server", folder);
        QVERIFY2(waitForOutput(holding, holdingOut, "NOT-LISTENING"), holdingOut.constData());
        QVERIFY2(holdingOut.contains("无法监听"), holdingOut.constData());

        QProcess later;
        QByteArray out;
        startRole(later, "claimant", folder);
        QVERIFY2(waitForOutput(later, out, "WAITING unreachable", 5000), out.constData());
        later.write("give up\n");
        QVERIFY2(waitForOutput(later, out, "GAVEUP", 5000), out.constData());
        QVERIFY(!out.contains("FIRST"));
        QVERIFY(endedWell(later));

        holding.write("end\n");
        QVERIFY(endedWell(holding));
        QProcess next;
        QByteArray nextOut;
        startRole(next, "claimant", folder);
        QVERIFY2(waitForOutput(next, nextOut, "FIRST"), nextOut.constData());
        QVERIFY(endedWell(next));
    }

    // A lock file the user may only read still keeps a second process out; one the user may
    // not open at all, or cannot make, refuses the claim with the cause instead of letting it
    // open the folder beside a holder. Run as a user whom permissions stop.
    void aLockThatCannotBeWrittenKeepsASecondProcessOut_data()
    {
        QTest::addColumn<int>("lockMode");   // -1: no lock file
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<QByteArray>("outcome");
        QTest::newRow("lock file read-only") << 0400 << 0700 << QByteArray("FORWARDED");
        QTest::newRow("lock file not to be opened") << 0000 << 0700 << QByteArray("REFUSED 无法创建实例锁");
        QTest::newRow("read-only folder, no lock file") << -1 << 0500 << QByteArray("REFUSED 无法创建实例锁");
    }
    void aLockThatCannotBeWrittenKeepsASecondProcessOut()
    {
        QFETCH(int, lockMode);
        QFETCH(int, folderMode);
        QFETCH(QByteArray, outcome);
        // Reachable by the other user: not under this test's private home.
        QTemporaryDir shared;
        QVERIFY(shared.isValid());
        const QString folder = shared.filePath(QStringLiteral("data"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(tegu::test::giveToOtherUser(shared.path()));

        QProcess holding;
        QByteArray holdingOut;
        if (lockMode >= 0) {
            // The holder made the lock file before it became read-only.
            tegu::test::runAsOtherUser(holding);
            startRole(holding, "server", folder);
            QVERIFY2(waitForOutput(holding, holdingOut, "LISTENING"), holdingOut.constData());
            QVERIFY(::chmod(QFile::encodeName(SingleInstance::lockPath(folder)).constData(), mode_t(lockMode)) == 0);
        }
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)) == 0);

        QProcess later;
        QByteArray out;
        // Whatever the test found, no process outlives it.
        const auto leave = qScopeGuard([&] {
            for (QProcess* process : {&later, &holding})
                if (process->state() != QProcess::NotRunning) {
                    process->kill();
                    process->waitForFinished();
                }
        });
        tegu::test::runAsOtherUser(later);
        startRole(later, "claimant", folder);
        const bool ended = waitForOutput(later, out, outcome);
        if (holding.state() != QProcess::NotRunning)
            holding.write("end\n");
        QVERIFY2(ended, out.constData());
        QVERIFY2(!out.contains("FIRST"), out.constData());
        QVERIFY(endedWell(later));
        if (holding.state() != QProcess::NotRunning || holding.exitCode() != 0)
            QVERIFY2(endedWell(holding), holdingOut.constData());
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }

    // The holder's socket goes while it runs (a /tmp cleaner deletes it or its folder, or
    // something else takes its path): the holder notices within seconds and listens again, and
    // a later claim, which waits meanwhile, is forwarded.
    void aHolderListensAgainWhenItsSocketGoes_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("socket deleted") << QStringLiteral("deleted");
        QTest::newRow("socket replaced by a file") << QStringLiteral("replaced");
        QTest::newRow("socket folder deleted") << QStringLiteral("folder");
    }
    void aHolderListensAgainWhenItsSocketGoes()
    {
        QFETCH(QString, what);
        const QString folder = newFolder(QStringLiteral("relisten-") + QString::number(++m_rows));
        // A runtime folder of the test's own, which the row may delete.
        const QString runtime = m_root.filePath(QStringLiteral("run-") + QString::number(m_rows));
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0700) == 0);
        const QByteArray runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
        const auto restore = qScopeGuard([&runtimeBefore] {
            if (runtimeBefore.isNull())
                qunsetenv("XDG_RUNTIME_DIR");
            else
                qputenv("XDG_RUNTIME_DIR", runtimeBefore);
        });
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        const QString socket = SingleInstance::socketPath(folder);
        QCOMPARE(QFileInfo(socket).absolutePath(), runtime);

        QProcess holding;
        QByteArray holdingOut;
        QProcess later;
        QByteArray out;
        const auto leave = qScopeGuard([&] {
            for (QProcess* process : {&later, &holding})
                if (process->state() != QProcess::NotRunning) {
                    process->kill();
                    process->waitForFinished();
                }
        });
        startRole(holding, "server", folder);
        QVERIFY2(waitForOutput(holding, holdingOut, "LISTENING"), holdingOut.constData());
        QVERIFY(QFileInfo::exists(socket));
        if (what == QLatin1String("folder")) {
            QVERIFY(QDir(runtime).removeRecursively());
        } else {
            QVERIFY(QFile::remove(socket));
            if (what == QLatin1String("replaced")) {
                QFile stranger(socket);
                QVERIFY(stranger.open(QIODevice::WriteOnly));
            }
        }
        startRole(later, "claimant", folder);
        QVERIFY2(waitForOutput(later, out, "FORWARDED", 15000), (out + "\n--- holder:\n" + holdingOut).constData());
        QVERIFY(endedWell(later));
        waitForOutput(holding, holdingOut, "已重新开始监听", 1000);
        QVERIFY2(holdingOut.contains("重新监听"), holdingOut.constData());
        holding.write("end\n");
        QVERIFY(endedWell(holding));
    }

    // The data folder is deleted while its holder runs. The holder's store, made again by the
    // next save before that save is done, takes the lock again first: a later claim finds the
    // folder held. When another
    // process took the folder in between, the store is not made beside it (the writes wait and
    // say why) and is made once that process has ended.
    void aFolderDeletedWhileHeldIsTakenAgainBeforeTheStore_data()
    {
        QTest::addColumn<bool>("anotherFirst");
        QTest::newRow("the next save takes the lock again") << false;
        QTest::newRow("another process took the folder first") << true;
    }
    void aFolderDeletedWhileHeldIsTakenAgainBeforeTheStore()
    {
        QFETCH(bool, anotherFirst);
        const QString folder = newFolder(QStringLiteral("deleted-") + QString::number(++m_rows));
        const QString path = folder + QStringLiteral("/defaults.sqlite3");
        QCOMPARE(SingleInstance::claim(folder), SingleInstance::Start::First);
        UserDefaults store(path);
        store.setLostFileGuard([folder](QString* why) { return SingleInstance::claimAgain(folder, why); });
        store.setInteger(QStringLiteral("before"), 1);
        store.flush();
        QVERIFY(QDir(folder).removeRecursively());

        QProcess other;
        QByteArray otherOut;
        QProcess later;
        QByteArray out;
        const auto leave = qScopeGuard([&] {
            for (QProcess* process : {&later, &other})
                if (process->state() != QProcess::NotRunning) {
                    process->kill();
                    process->waitForFinished();
                }
        });
        if (anotherFirst) {
            // A start makes its data folder first.
            QVERIFY(QDir().mkpath(folder));
            startRole(other, "server", folder);
            QVERIFY2(waitForOutput(other, otherOut, "LISTENING"), otherOut.constData());
        }
        // The save finds the file gone; its next attempt makes it again, or finds the folder taken.
        store.setInteger(QStringLiteral("after"), 2);
        if (anotherFirst) {
            QTRY_COMPARE_WITH_TIMEOUT(store.writeStatus().problem, UserDefaults::WriteProblem::folderTaken, 20000);
            QVERIFY(!QFileInfo::exists(path));
            // Once it has ended the folder is this process's again, and the store is made there.
            other.write("end\n");
            QVERIFY(endedWell(other));
            QTRY_COMPARE_WITH_TIMEOUT(store.writeStatus().problem, UserDefaults::WriteProblem::none, 20000);
        } else {
            // The save is done once the file is made again, and the lock taken again before it.
            store.flush();
            QCOMPARE(store.writeStatus().problem, UserDefaults::WriteProblem::none);
        }
        QVERIFY(store.flushFor(std::chrono::seconds(20)));
        {
            // Every value is in the file made again, the one from before the deletion too.
            UserDefaults onDisk(path);
            QCOMPARE(onDisk.integer(QStringLiteral("before")).value_or(0), 1);
            QCOMPARE(onDisk.integer(QStringLiteral("after")).value_or(0), 2);
        }
        QVERIFY(QFileInfo::exists(path));
        QVERIFY(QFileInfo::exists(SingleInstance::lockPath(folder)));
        startRole(later, "claimant", folder);
        QVERIFY2(waitForOutput(later, out, "WAITING"), out.constData());
        QVERIFY(!waitForOutput(later, out, "FIRST", 500));
        later.write("give up\n");
        QVERIFY2(waitForOutput(later, out, "GAVEUP", 5000), out.constData());
        QVERIFY(endedWell(later));
    }

    // The lock file deleted while its holder runs (a user, a cleaner) and a claim right behind:
    // the store is still the holder's, so the claim asks the holder and is forwarded, never
    // holding the folder beside it; the holder takes the new lock file as its own at its next look.
    void aLockFileDeletedWhileHeldLeavesTheStoreHeld()
    {
        const QString folder = newFolder(QStringLiteral("lock-deleted"));
        {
            QFile store(QDir(folder).filePath(QStringLiteral("defaults.sqlite3")));
            QVERIFY(store.open(QIODevice::WriteOnly));
        }
        QProcess holding;
        QByteArray holdingOut;
        const auto leave = qScopeGuard([&holding] {
            if (holding.state() != QProcess::NotRunning) {
                holding.kill();
                holding.waitForFinished();
            }
        });
        startRole(holding, "server", folder);
        QVERIFY2(waitForOutput(holding, holdingOut, "LISTENING"), holdingOut.constData());
        const QString lock = SingleInstance::lockPath(folder);
        QVERIFY(QFile::remove(lock));

        QProcess later;
        QByteArray out;
        startRole(later, "claimant", folder);
        QVERIFY2(waitForOutput(later, out, "FORWARDED"), out.constData());
        QVERIFY2(!out.contains("FIRST"), out.constData());
        QVERIFY(endedWell(later));

        // Held again: a lock of this process on the file is refused.
        const QByteArray native = QFile::encodeName(lock);
        const auto heldByAnother = [&native] {
            const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
            const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            if (fd >= 0)
                ::close(fd);
            return held;
        };
        QTRY_VERIFY_WITH_TIMEOUT(heldByAnother(), 3 * SingleInstance::kCheckIntervalMs);
        holding.write("end\n");
        QVERIFY(endedWell(holding));
    }

    // The holder takes the request but stops listening before it answers (its quit began): the
    // claim goes back to waiting and holds the folder once the holder has ended.
    void aClaimWaitsForAHolderThatStoppedAnswering()
    {
        const QString folder = newFolder(QStringLiteral("quitting"));
        QProcess holding;
        QByteArray holdingOut;
        startRole(holding, "holder", folder);
        QVERIFY2(waitForOutput(holding, holdingOut, "LISTENING"), holdingOut.constData());

        QProcess later;
        QByteArray out;
        startRole(later, "claimant", folder);
        QVERIFY2(waitForOutput(later, out, "WAITING"), out.constData());

        holding.write("stop\n");
        QVERIFY2(waitForOutput(holding, holdingOut, "STOPPED"), holdingOut.constData());
        QVERIFY(!holdingOut.contains("ACTIVATED"));
        // Still the holder's folder: the claim waits on.
        QVERIFY(!waitForOutput(later, out, "FIRST", 500));
        QCOMPARE(later.state(), QProcess::Running);

        holding.write("end\n");
        QVERIFY(endedWell(holding));
        QVERIFY2(waitForOutput(later, out, "FIRST"), out.constData());
        QVERIFY(!out.contains("FORWARDED"));
        QVERIFY(endedWell(later));
    }
};

int main(int argc, char** argv)
{
    const QByteArray role = qgetenv(kRoleVariable);
    const QString folder = qEnvironmentVariable(kFolderVariable);
    if (role == "claimant")
        return claimant(folder);
    if (role == "holder")
        return holder(argc, argv, folder);
    if (role == "server")
        return server(argc, argv, folder);
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestSingleInstance tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_single_instance.moc"
