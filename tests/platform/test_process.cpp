// The child process of the tools, against a real bash: its own group, stdin from /dev/null,
// output decoded across read boundaries, exit code and signal, group signals.

#include "common/test_main.h"
#include "platform/process.h"

#include <QSignalSpy>
#include <csignal>
#include <cerrno>
#include <sys/types.h>

using namespace tegu;

namespace {
struct Run {
    QString output;
    int exitCode = -2;
    int exitSignal = -2;
    bool exitedBeforeEnd = false;
    int endedCount = 0;
};

// Starts bash -c script and records everything until it ends.
bool runScript(ChildProcess& p, const QString& script, Run& run, const QString& dir = {}, int timeoutMs = 10000)
{
    QObject::connect(&p, &ChildProcess::output, [&run](const QString& t) {
        if (t.isEmpty())
            run.output += QStringLiteral("<empty piece>");
        run.output += t;
    });
    QObject::connect(&p, &ChildProcess::exited, [&run, &p](int, int) { run.exitedBeforeEnd = !p.hasEnded(); });
    QObject::connect(&p, &ChildProcess::ended, [&run](int code, int sig) {
        run.exitCode = code;
        run.exitSignal = sig;
        ++run.endedCount;
    });
    if (!p.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), script}, dir))
        return false;
    return QTest::qWaitFor([&] { return run.endedCount > 0; }, timeoutMs);
}

bool processExists(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}
} // namespace

class TestProcess : public QObject {
    Q_OBJECT
private slots:
    // Multi-byte characters cut by every read size still arrive whole.
    void utf8AcrossReads_data()
    {
        QTest::addColumn<int>("chunk");
        QTest::newRow("1 byte") << 1;
        QTest::newRow("2 bytes") << 2;
        QTest::newRow("5 bytes") << 5;
        QTest::newRow("large") << 65536;
    }
    void utf8AcrossReads()
    {
        QFETCH(int, chunk);
        ChildProcess p;
        p.setReadChunkSize(chunk);
        Run run;
        // The second printf finishes the character the first one started, after a pause.
        QVERIFY(runScript(p, QStringLiteral("printf '你好，\\xe4\\xb8'; sleep 0.2; printf '\\xad文 😀 end\\n'"), run));
        QCOMPARE(run.output, QStringLiteral("你好，中文 😀 end\n"));
        QCOMPARE(run.exitCode, 0);
    }

    void exitStatus_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("signal");
        QTest::newRow("success") << "true" << 0 << 0;
        QTest::newRow("exit 3") << "exit 3" << 3 << 0;
        QTest::newRow("terminated") << "kill -TERM $$" << -1 << int(SIGTERM);
        QTest::newRow("killed") << "kill -KILL $$" << -1 << int(SIGKILL);
    }
    void exitStatus()
    {
        QFETCH(QString, script);
        QFETCH(int, code);
        QFETCH(int, signal);
        ChildProcess p;
        Run run;
        QVERIFY(runScript(p, script, run));
        QCOMPARE(run.exitCode, code);
        QCOMPARE(run.exitSignal, signal);
        QCOMPARE(p.exitCode(), code);
        QCOMPARE(p.exitSignal(), signal);
        QCOMPARE(run.endedCount, 1);
        QVERIFY(!p.holdsGroup());
        QVERIFY(!p.signalGroup(SIGTERM));
    }

    void ownGroupAndNullInput()
    {
        ChildProcess p;
        Run run;
        // Field 5 of /proc/<pid>/stat is the process group; cat ends at once on /dev/null.
        QVERIFY(runScript(p, QStringLiteral("cut -d' ' -f5 /proc/$$/stat; readlink /proc/$$/fd/0; cat; echo end >&2"), run));
        QCOMPARE(run.output, QString::number(p.processId()) + QStringLiteral("\n/dev/null\nend\n"));
    }

    void startsInTheGivenFolder()
    {
        QTemporaryDir dir;
        ChildProcess p;
        Run run;
        QVERIFY(runScript(p, QStringLiteral("pwd -P"), run, dir.path()));
        QCOMPARE(run.output.trimmed(), QFileInfo(dir.path()).canonicalFilePath());
    }

    void startFailures_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("dir");
        QTest::newRow("no such folder") << "/bin/bash" << "/nonexistent/folder";
        QTest::newRow("no such program") << "/nonexistent/program" << "";
    }
    void startFailures()
    {
        QFETCH(QString, program);
        QFETCH(QString, dir);
        ChildProcess p;
        QVERIFY(!p.start(program, {QStringLiteral("-c"), QStringLiteral("true")}, dir));
        QVERIFY(!p.errorText().isEmpty());
        QCOMPARE(p.processId(), 0);
        QVERIFY(!p.holdsGroup());
        QVERIFY(!p.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("true")}));
    }

    // A background child that keeps the pipe open keeps the process running and streaming.
    void backgroundChildHoldsThePipe()
    {
        ChildProcess p;
        Run run;
        QVERIFY(runScript(p, QStringLiteral("(sleep 0.4; echo late) & echo early"), run));
        QCOMPARE(run.output, QStringLiteral("early\nlate\n"));
        QVERIFY(run.exitedBeforeEnd);
        QCOMPARE(run.exitCode, 0);
    }

    // Terminating the group ends the children too, and a group no longer held is not signalled.
    void groupTermination()
    {
        ChildProcess p;
        Run run;
        QStringList children;
        QObject::connect(&p, &ChildProcess::output, [&](const QString& t) { children += t.split('\n', Qt::SkipEmptyParts); });
        QObject::connect(&p, &ChildProcess::ended, [&](int code, int sig) {
            run.exitSignal = sig;
            ++run.endedCount;
        });
        QVERIFY(p.start(QStringLiteral("/bin/bash"),
                        {QStringLiteral("-c"), QStringLiteral("sleep 30 & echo $!; sleep 30 & echo $!; wait")}));
        QVERIFY(QTest::qWaitFor([&] { return children.size() == 2; }, 5000));
        for (const QString& c : children)
            QVERIFY(processExists(c.toLongLong()));
        QVERIFY(p.holdsGroup());
        p.terminateGroup(2000);
        QVERIFY(QTest::qWaitFor([&] { return run.endedCount == 1; }, 5000));
        QCOMPARE(run.exitSignal, int(SIGTERM));
        QVERIFY(QTest::qWaitFor([&] {
            return std::none_of(children.cbegin(), children.cend(), [](const QString& c) { return processExists(c.toLongLong()); });
        }, 5000));
        QVERIFY(!p.signalGroup(SIGTERM));
    }

    // A group that ignores SIGTERM is killed after the grace period.
    void killAfterGrace()
    {
        ChildProcess p;
        Run run;
        QObject::connect(&p, &ChildProcess::ended, [&](int, int sig) {
            run.exitSignal = sig;
            ++run.endedCount;
        });
        QObject::connect(&p, &ChildProcess::output, [&](const QString& t) { run.output += t; });
        QVERIFY(p.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("trap '' TERM; echo ready; sleep 30 & wait")}));
        QVERIFY(QTest::qWaitFor([&] { return run.output.contains(QStringLiteral("ready")); }, 5000));
        p.terminateGroup(300);
        QVERIFY(QTest::qWaitFor([&] { return run.endedCount == 1; }, 5000));
        QCOMPARE(run.exitSignal, int(SIGKILL));
    }

    // What outlives the leader, ignores SIGTERM and holds no pipe is still killed after the
    // grace period, even when the object that started it is gone by then.
    void killAfterLeaderEnded_data()
    {
        QTest::addColumn<bool>("deleteAtEnd");
        QTest::newRow("object kept") << false;
        QTest::newRow("object deleted at the end") << true;
    }
    void killAfterLeaderEnded()
    {
        QFETCH(bool, deleteAtEnd);
        auto* p = new ChildProcess;
        Run run;
        QObject::connect(p, &ChildProcess::ended, [&](int, int sig) {
            run.exitSignal = sig;
            ++run.endedCount;
        });
        QObject::connect(p, &ChildProcess::output, [&](const QString& t) { run.output += t; });
        // The child says "ready" once SIGTERM is ignored, then lets go of the pipe.
        QVERIFY(p->start(QStringLiteral("/bin/bash"),
                         {QStringLiteral("-c"),
                          QStringLiteral("(trap '' TERM; echo ready; exec sleep 30 >/dev/null 2>&1) & echo $!; wait")}));
        qint64 child = 0;
        QVERIFY(QTest::qWaitFor([&] {
            const QStringList lines = run.output.split('\n', Qt::SkipEmptyParts);
            for (const QString& line : lines)
                child = std::max(child, line.toLongLong());
            return lines.contains(QStringLiteral("ready")) && child > 0;
        }, 5000));
        p->terminateGroup(300);
        QVERIFY(QTest::qWaitFor([&] { return run.endedCount == 1; }, 5000));
        QCOMPARE(run.exitSignal, int(SIGTERM));
        QVERIFY(!p->holdsGroup());
        if (deleteAtEnd)
            delete p;
        QVERIFY(QTest::qWaitFor([&] { return !processExists(child); }, 10000));
        if (!deleteAtEnd)
            delete p;
    }
};

TEGU_TEST_MAIN(TestProcess)
#include "test_process.moc"
