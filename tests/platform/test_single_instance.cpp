// One process at a time on a data folder: a later claim is forwarded to a holder that answers,
// waits while the holder no longer answers (it quits, or stopped answering with the request
// already sent) and holds the folder once the holder has ended. The other processes are this
// executable again, in a role.

#include "common/qt_warnings.h"
#include "common/test_main.h"

#include "platform/single_instance.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstdio>
#include <poll.h>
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

// "claimant": claims the folder and says how the claim ended.
int claimant(const QString& folder)
{
    const SingleInstance::Start start = SingleInstance::claim(folder, [] { say("WAITING"); });
    say(start == SingleInstance::Start::First ? "FIRST" : "FORWARDED");
    return 0;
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

    void startRole(QProcess& process, const char* role, const QString& folder)
    {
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

    void aLaterClaimIsForwardedToTheHolder()
    {
        const QString folder = newFolder(QStringLiteral("answering"));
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
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestSingleInstance tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_single_instance.moc"
