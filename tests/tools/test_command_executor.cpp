// The cmd_execute tool against a real bash: reports, records, the directory rule, background
// runs, abort of a process group, listening ports.

#include "state/cache_manager.h"
#include "tool_test_support.h"
#include "tools/executors/command_executor.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>
#include <cerrno>
#include <csignal>
#include <limits>

using namespace tegu;
using namespace tegu::test;

using PortsByGroup = QMap<qint64, QList<int>>;

namespace {
// The offered types use the hyphenated spelling "cmd-execute", while the calls below name the tool
// "cmd_execute". actionPath puts the same hyphenated string into the session's
// authorizedToolTypes.
const QStringList kOffered = {QStringLiteral("cmd-execute")};

// Goes through QJsonDocument so that quotes and backslashes in a shell command are escaped: the
// two characters \n in printf 'hi\n' travel as \\n. Without dir the key is left out altogether,
// which is a different call from one with an empty dir.
QString commandArgs(const QString& command, const std::optional<QString>& dir = std::nullopt)
{
    QJsonObject o{{QStringLiteral("command"), command}};
    if (dir)
        o.insert(QStringLiteral("dir"), *dir);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Probes a process by its id without disturbing it; the abort tests use it to watch children that
// are not children of this program.
bool processExists(qint64 pid)
{
    // Signal 0 delivers nothing and only checks the target. A failure such as EPERM still means
    // that the process is there, so ESRCH alone counts as gone.
    return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}
} // namespace

// Each test gives a command to run(), lets the recorder collect progress records and the one
// report, and then compares three views: the message for the model, the record in the report, and
// the record that stored() reads back from the session. Tests that must act while a command still
// runs poll the shared CommandExecutor for its live record first. As the executor is shared by the
// whole program, cleanup() must see it idle before the state of a test is closed.
class TestCommandExecutor : public QObject, private AppStateHarness {
    Q_OBJECT

    ChatSession m_session;
    // Lives as long as the test object, not one test, so what a data row creates in here is still
    // present for the next row.
    QTemporaryDir m_outside;

    AppState& state() { return *m_state; }
    QString sessionFolder() { return *CacheManager::shared().sessionCacheDirectory(m_session.id); }

    // Runs the call approved, with the call's starting record in the session's last message as
    // the conversation engine keeps it.
    void run(const QString& arguments, ReportRecorder& r, const QString& callId = QStringLiteral("call_1"))
    {
        const auto call = toolCall(QStringLiteral("cmd_execute"), arguments, callId);
        Message m = message(Message::MessageRole::assistant, QString());
        m.toolCalls = QList<Message::ToolCallInfo>{ToolUtils::makeToolCallInfo(call)};
        // The record has to be in the session before the call is executed: the later updates go to
        // a stored record, and stored() aborts the test program when it finds none.
        state().modifySession(m_session.id, AppState::SessionChange::tail,
                              [&](ChatSession& s) { s.messages.append(m); });
        ToolUtils::executeToolCall(call, state(), m_session.id, kOffered, true, r.completion(), r.progressCallback());
        // Set after the call has returned, so that the recorder can tell a report that came too
        // early from a proper one.
        r.started = true;
    }

    // Finds the record by the "messageid" entry of its infos, taking the first match and passing
    // over records without infos. The result is a copy, so a test that waits for a change has to
    // call this again.
    Message::ToolCallInfo stored(const QString& callId = QStringLiteral("call_1"))
    {
        for (const Message& m : state().findSession(m_session.id)->messages) {
            for (const auto& c : m.toolCalls.value_or(QList<Message::ToolCallInfo>{})) {
                if (c.infos && c.infos->value(QStringLiteral("messageid")) == callId)
                    return c;
            }
        }
        // qFatal ends the program, which is why no value is returned after the loop.
        qFatal("no stored record");
    }

private slots:
    // Qt Test calls this before each test function and again before each data row, so every row
    // starts with a new session and state.
    void init()
    {
        m_session = session(QStringLiteral("s"));
        stateWithSessions({m_session}, true);
    }
    void cleanup()
    {
        // Waiting here also runs the event loop, through which the end of a process is noticed. A
        // command left running would otherwise go on updating records of a state that is being
        // closed.
        QTRY_VERIFY(CommandExecutor::shared().runningCommands().isEmpty());
        closeState();
    }

    void successfulCommand()
    {
        ReportRecorder r;
        // The leading "cd . &&" is there to tell two fields apart: query keeps the command as it
        // was given, while the running record's cmd holds just the printf part.
        run(commandArgs(QStringLiteral("cd . && printf 'hi\\n'")), r);
        QVERIFY(r.waitForOne());
        QCOMPARE(r.only().message, (ToolMessage{QStringLiteral("call_1"), QStringLiteral("cmd_execute"),
                                                QStringLiteral("命令执行成功:\nhi\n")}));
        const Message::ToolCallInfo& end = r.only().info;
        QCOMPARE(end.toolName, QStringLiteral("命令执行"));
        QCOMPARE(end.query, QStringLiteral("cd . && printf 'hi\\n'"));
        QVERIFY(!end.isLoading);
        QVERIFY(!end.error);
        // The process id belongs to the running record; the final one must not carry it, since the
        // system may give the number to another process.
        QVERIFY(!end.processId);
        QCOMPARE(end.results->size(), 1);
        QCOMPARE(end.results->first().title, QStringLiteral("命令执行成功"));
        QCOMPARE(end.results->first().description, end.query);
        QCOMPARE(end.infos->value(QStringLiteral("status")), QStringLiteral("stopped"));
        QCOMPARE(end.infos->value(QStringLiteral("waitingForCompletion")), QStringLiteral("false"));
        QCOMPARE(end.infos->value(QStringLiteral("output")), QStringLiteral("hi\n"));

        // The running record came first, on the progress path.
        QVERIFY(!r.progress.isEmpty());
        const Message::ToolCallInfo& running = r.progress.first();
        QVERIFY(running.isLoading);
        QVERIFY(running.processId && *running.processId > 0);
        // QMap returns its keys sorted, so this list must be alphabetical. It also pins the exact
        // set: an extra entry, such as the "aborted" one that an abort leaves, would fail here.
        QCOMPARE(running.infos->keys(),
                 (QStringList{"cmd", "messageid", "output", "pid", "startTime", "status", "waitingForCompletion"}));
        QCOMPARE(running.infos->value(QStringLiteral("cmd")), QStringLiteral("printf 'hi\\n'"));
        QCOMPARE(running.infos->value(QStringLiteral("status")), QStringLiteral("running"));
        QCOMPARE(running.infos->value(QStringLiteral("waitingForCompletion")), QStringLiteral("true"));
        QCOMPARE(running.infos->value(QStringLiteral("pid")), QString::number(*running.processId));
        // startTime is text holding seconds since the epoch, hence the division of the current
        // milliseconds by 1000. A value in milliseconds would miss the 60 second window by far.
        const double start = running.infos->value(QStringLiteral("startTime")).toDouble();
        QVERIFY(qAbs(start - QDateTime::currentMSecsSinceEpoch() / 1000.0) < 60);

        // The stored record ended too.
        const Message::ToolCallInfo s = stored();
        QCOMPARE(s.infos->value(QStringLiteral("status")), QStringLiteral("stopped"));
        QCOMPARE(s.infos->value(QStringLiteral("output")), QStringLiteral("hi\n"));
        QCOMPARE(s.results->first().title, QStringLiteral("命令执行成功"));
        QVERIFY(!s.isLoading);
    }

    void failingCommand()
    {
        ReportRecorder r;
        // Prints before it fails, to show where the output goes: the record keeps "printed", while
        // the model's message has just the exit code 3.
        run(commandArgs(QStringLiteral("echo printed; exit 3")), r);
        QVERIFY(r.waitForOne());
        const QString text = QStringLiteral("命令执行失败: 命令返回错误代码: 3");
        QCOMPARE(r.only().message->content, text);
        QCOMPARE(r.only().info.error, text);
        QCOMPARE(r.only().info.results->first().title, QStringLiteral("命令执行失败"));
        QCOMPARE(stored().infos->value(QStringLiteral("output")), QStringLiteral("printed\n"));
        QCOMPARE(stored().error, text);
    }

    // Output is decoded as a whole, whatever the pieces bash writes.
    void chineseOutputSplitAcrossWrites()
    {
        ReportRecorder r;
        // The character 中 is the three bytes e4 b8 ad. The first printf ends after two of them and
        // the third comes 0.2 seconds later, so decoding each piece by itself would give
        // replacement characters in place of 中.
        run(commandArgs(QStringLiteral("printf '开始\\xe4\\xb8'; sleep 0.2; printf '\\xad文\\n'")), r);
        QVERIFY(r.waitForOne());
        QCOMPARE(r.only().message->content, QStringLiteral("命令执行成功:\n开始中文\n"));
        QCOMPARE(stored().infos->value(QStringLiteral("output")), QStringLiteral("开始中文\n"));
    }

    // Many pieces over time: the stored record ends with all of them, in order.
    void outputInManyPieces()
    {
        ReportRecorder r;
        // The whole output is 111 characters (9 lines of 2 and 31 lines of 3), far below the
        // bound. That matters for the prefix check at the end: once the front of an output is cut,
        // a later record no longer starts with the earlier one.
        run(commandArgs(QStringLiteral("for i in $(seq 1 40); do echo $i; sleep 0.01; done")), r);
        QVERIFY(r.waitForOne());
        QStringList lines;
        for (int i = 1; i <= 40; ++i)
            lines.append(QString::number(i));
        const QString expected = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
        QCOMPARE(stored().infos->value(QStringLiteral("output")), expected);
        QCOMPARE(r.only().message->content, QStringLiteral("命令执行成功:\n") + expected);
        // The live records only ever grow.
        for (qsizetype i = 1; i < r.progress.size(); ++i)
            QVERIFY(r.progress[i].infos->value(QStringLiteral("output")).startsWith(r.progress[i - 1].infos->value(QStringLiteral("output"))));
    }

    void longOutputIsCutForTheModel()
    {
        ReportRecorder r;
        // The format x%.0s prints one x per argument and nothing of the argument itself, giving
        // 5000 x before 40000 a. Of these 45000 characters the last 30000 are kept, so all of the
        // x and the first 10000 a must go.
        run(commandArgs(QStringLiteral("printf 'x%.0s' $(seq 5000); head -c 40000 /dev/zero | tr '\\0' a")), r);
        QVERIFY(r.waitForOne(20000));
        const QString content = r.only().message->content;
        QVERIFY(content.startsWith(QStringLiteral("命令执行成功:\n[输出过长，只保留最后 30000 个字符]\n")));
        QVERIFY(content.endsWith(QString(30000, QLatin1Char('a'))));
        QVERIFY(!content.contains(QLatin1Char('x')));
        // The record keeps what the model got.
        QCOMPARE(QStringLiteral("命令执行成功:\n") + stored().infos->value(QStringLiteral("output")), content);
    }

    // A command printing megabytes: the live records, the stored one and the model's copy are
    // all its bounded end, while it runs and after.
    void megabytesOfOutputAreKeptAsTheirEnd()
    {
        ReportRecorder r;
        QElapsedTimer wall;
        wall.start();
        run(commandArgs(QStringLiteral("seq 1 1000000")), r); // 6.9 MB
        // Highest size seen in any poll. Checking just the final record would miss one that grew
        // without bound during the run and was cut at the end.
        qsizetype longestStored = 0;
        // the stored record, as the window reads it while the command prints
        QVERIFY(QTest::qWaitFor([&] {
            longestStored = std::max(longestStored, stored().infos->value(QStringLiteral("output")).size());
            return !r.reports.isEmpty();
        }, 60000));
        QVERIFY(r.waitForOne());
        const QString note = QStringLiteral("[输出过长，只保留最后 30000 个字符]\n");
        const QString output = stored().infos->value(QStringLiteral("output"));
        QVERIFY2(output.startsWith(note), qPrintable(output.left(60)));
        // The note comes on top of the bound and is not counted in it, so a cut record is longer
        // than kMaxToolOutput by the length of the note.
        QCOMPARE(output.size(), note.size() + CommandExecutor::kMaxToolOutput);
        QVERIFY(output.endsWith(QStringLiteral("\n999999\n1000000\n")));
        QCOMPARE(r.only().message->content, QStringLiteral("命令执行成功:\n") + output);
        QCOMPARE(r.only().info.infos->value(QStringLiteral("output")), output);
        // A record that is not yet cut has at most the bound and no note, so the finished, cut
        // record is the largest size allowed at any moment.
        QVERIFY2(longestStored <= output.size(), qPrintable(QString::number(longestStored)));
        QVERIFY(!r.progress.isEmpty());
        for (const Message::ToolCallInfo& live : std::as_const(r.progress))
            QVERIFY(live.infos->value(QStringLiteral("output")).size() <= output.size());
    }

    // The kept end of an output, whatever pieces it came in: the rule the record, the model and
    // the card's sheet share.
    void outputTail_data()
    {
        // Each row gives an output, the size of the pieces it is fed in, and the text that must
        // remain. The piece size must not change the result.
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("piece");
        QTest::addColumn<QString>("kept");
        const int max = int(OutputTail::kMaxCharacters);
        const QString note = QStringLiteral("[输出过长，只保留最后 30000 个字符]\n");
        const QString exact = QString(max, QLatin1Char('a'));
        // With an empty output the loop in outputTail() appends nothing at all, so this row covers
        // a tail that was never fed.
        QTest::newRow("empty") << QString() << 1 << QString();
        // An output of exactly the bound lost nothing and therefore gets no note. Pieces of 7 do
        // not divide 30000, so the last one is shorter.
        QTest::newRow("exactly the bound, whole") << exact << 7 << exact;
        QTest::newRow("exactly the bound, in one piece") << exact << max << exact;
        // The smallest output that is cut: 30001 characters, of which the leading b is dropped and
        // the note takes its place in front.
        QTest::newRow("one more") << "b" + exact << 1000 << note + exact;
        QTest::newRow("many times the bound, in small pieces")
            << QString(5 * max, QLatin1Char('x')) + "end" << 333 << note + QString(max - 3, QLatin1Char('x')) + "end";
        // A piece of six times the bound is longer than the output, so everything arrives in a
        // single append that is itself far over the bound.
        QTest::newRow("many times the bound, in one piece")
            << QString(5 * max, QLatin1Char('x')) + "end" << 6 * max << note + QString(max - 3, QLatin1Char('x')) + "end";
        // a cut inside a pair keeps the whole character out rather than half of it
        const QString pairs = QStringLiteral("😀").repeated(max) + "z";
        // Each emoji takes two UTF-16 units, so the last 30000 units would be z, 14999 whole pairs
        // and one half. Dropping the half leaves max / 2 - 1 = 14999 emoji and z, one unit below
        // the bound. The odd piece size of 4097 also splits pairs between two appends.
        QTest::newRow("surrogate pairs") << pairs << 4097 << note + QStringLiteral("😀").repeated(max / 2 - 1) + "z";
    }

    void outputTail()
    {
        QFETCH(QString, output);
        QFETCH(int, piece);
        QFETCH(QString, kept);
        OutputTail tail;
        // mid() shortens the last piece to what is left, so the piece size need not divide the
        // length.
        for (qsizetype at = 0; at < output.size(); at += piece)
            tail.append(QStringView(output).mid(at, piece));
        QCOMPARE(tail.text(), kept);
        // The one-step form must agree with the piecewise one, or a text cut as a whole would
        // differ from one cut as it came in.
        QCOMPARE(OutputTail::of(output), kept);
    }

    void unusableArguments_data()
    {
        QTest::addColumn<QString>("arguments");
        // Three ways to have no usable command: no key at all, a value that is not a string, and a
        // valid dir without a command.
        QTest::newRow("empty object") << "{}";
        QTest::newRow("number") << R"({"command": 5})";
        QTest::newRow("dir only") << R"({"dir": "/tmp"})";
    }
    void unusableArguments()
    {
        QFETCH(QString, arguments);
        ReportRecorder r;
        run(arguments, r);
        QVERIFY(r.waitForOne());
        QVERIFY(r.only().message->content.startsWith(QStringLiteral("参数无法解析: ")));
        // No progress record and an empty list of running commands together show that the call was
        // turned down before any process was started.
        QVERIFY(r.progress.isEmpty());
        QVERIFY(CommandExecutor::shared().runningCommands().isEmpty());
    }

    // The directory rule: canonical paths compared by whole components.
    void directoryRule_data()
    {
        QTest::addColumn<QString>("dir"); // "$S" the session folder, "$O" a folder outside, "$K" a skill folder
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("runsIn"); // expected canonical working folder when allowed
        QTest::newRow("session folder") << "$S" << true << "$S";
        QTest::newRow("sub folder") << "$S/sub" << true << "$S/sub";
        QTest::newRow("dot dot inside") << "$S/sub/../sub" << true << "$S/sub";
        // Two levels up from the session folder, although the text of the path begins with the
        // session folder.
        QTest::newRow("dot dot out") << "$S/../.." << false << "";
        // Expands to the session folder's path with an x added, a sibling folder. A plain test for
        // a common prefix would let it through.
        QTest::newRow("prefix trap") << "$Sx" << false << "";
        QTest::newRow("outside") << "$O" << false << "";
        QTest::newRow("symlink to outside") << "$S/link-out" << false << "";
        // The reverse of the row before: the path is written outside, but its link leads to a
        // folder inside, and the resolved place decides.
        QTest::newRow("symlink to inside") << "$O/link-in" << true << "$S/sub";
        QTest::newRow("missing, then dot dot, through a link") << "$S/link-out/missing/../deep" << false << "";
        // Tidying the text alone would turn this into $S/sub, which is allowed. It is refused
        // because a path through a missing folder has no canonical form to compare.
        QTest::newRow("missing, then dot dot") << "$S/missing/../sub" << false << "";
        // Refused although the session folder does have a folder named sub: a relative dir is not
        // looked up there.
        QTest::newRow("relative") << "sub" << false << "";
        // directoryRule() stores the skill path with a slash at its end, which must not spoil the
        // comparison by components.
        QTest::newRow("skill folder stored with slash") << "$K/tool" << true << "$K/tool";
        QTest::newRow("home-relative") << "~/skill/tool" << true << "$K/tool";
    }
    void directoryRule()
    {
        QFETCH(QString, dir);
        QFETCH(bool, allowed);
        QFETCH(QString, runsIn);
        const QString s = sessionFolder();
        QVERIFY(QDir().mkpath(s + QStringLiteral("/sub")));
        // The sibling for the prefix row is really created, so that its refusal comes from the
        // rule and not from a missing folder.
        QVERIFY(QDir().mkpath(s + QStringLiteral("x")));
        QVERIFY(QDir().mkpath(m_outside.path() + QStringLiteral("/deep")));
        // QFile::link does not replace an existing link, so from the second row on the link-in
        // check below would fail without this. On the first row there is nothing to remove, and
        // the result is ignored.
        QFile::remove(m_outside.path() + QStringLiteral("/link-in")); // of the previous row's session
        QVERIFY(QFile::link(m_outside.path(), s + QStringLiteral("/link-out")));
        QVERIFY(QFile::link(s + QStringLiteral("/sub"), m_outside.path() + QStringLiteral("/link-in")));
        const QString skill = QDir::homePath() + QStringLiteral("/skill");
        QVERIFY(QDir().mkpath(skill + QStringLiteral("/tool")));
        SkillDirectory sd;
        sd.id = QUuid::createUuid();
        sd.path = skill + QStringLiteral("/");
        // Has to happen before run(), since the skill rows are allowed on the strength of this
        // list alone.
        state().setSkillDirectories({sd});

        // Takes its text by value because replace() changes the string in place. For "$Sx" the $S
        // part is replaced and the x stays, which yields the sibling folder.
        auto expand = [&](QString t) {
            return t.replace(QStringLiteral("$S"), s).replace(QStringLiteral("$O"), m_outside.path())
                .replace(QStringLiteral("$K"), skill);
        };
        ReportRecorder r;
        // With pwd the command itself reports where it ran, so an allowed row checks the working
        // folder as well as the permission.
        run(commandArgs(QStringLiteral("pwd"), expand(dir)), r);
        QVERIFY(r.waitForOne());
        if (allowed) {
            QCOMPARE(r.only().message->content,
                     QStringLiteral("命令执行成功:\n") + QFileInfo(expand(runsIn)).canonicalFilePath() + QLatin1Char('\n'));
        } else {
            const QString text = QStringLiteral("命令在“") + expand(dir) + QStringLiteral("”目录运行存在风险，已默认拒绝执行。");
            QCOMPARE(r.only().message->content, text);
            QCOMPARE(r.only().info.error, text);
            QCOMPARE(r.only().info.toolName, QStringLiteral("命令执行"));
            // A refused call has no infos, in contrast to a failed start, whose report carries the
            // same infos as the stored record.
            QVERIFY(!r.only().info.infos);
            QVERIFY(r.progress.isEmpty());
        }
    }

    // A folder that passes the rule but does not exist: the start fails and the call says so.
    void missingFolderFailsTheStart()
    {
        ReportRecorder r;
        // The last component alone is missing here, with no dot dot after it. Compare the row
        // "missing, then dot dot", which the rule itself refuses.
        run(commandArgs(QStringLiteral("pwd"), sessionFolder() + QStringLiteral("/missing")), r);
        QVERIFY(r.waitForOne());
        QVERIFY(r.only().message->content.startsWith(QStringLiteral("命令执行失败: ")));
        QCOMPARE(r.only().info.error, r.only().message->content);
        QCOMPARE(r.only().info.results->first().title, QStringLiteral("命令执行失败"));
        QCOMPARE(stored().infos->value(QStringLiteral("status")), QStringLiteral("stopped"));
        QCOMPARE(r.only().info.infos, stored().infos);
    }

    // Stop waiting: the call is answered at once, the command's end only updates its record.
    void runInBackground()
    {
        ReportRecorder r;
        // The half second of sleep leaves time to stop waiting while the command runs, and puts
        // "done" after the call has been answered.
        run(commandArgs(QStringLiteral("echo begin; sleep 0.5; echo done")), r);
        QTRY_COMPARE(CommandExecutor::shared().runningCommands(m_session.id).size(), 1);
        // False for a call id that is not running, and below false again for the second request,
        // because by then nobody waits for the command any more.
        QVERIFY(!CommandExecutor::shared().runInBackground(m_session.id, QStringLiteral("other")));
        QVERIFY(CommandExecutor::shared().runInBackground(m_session.id, QStringLiteral("call_1")));
        QVERIFY(!CommandExecutor::shared().runInBackground(m_session.id, QStringLiteral("call_1")));
        QVERIFY(r.waitForOne());
        QCOMPARE(r.only().message->content, CommandExecutor::kBackgroundText);
        QCOMPARE(r.only().info.infos->value(QStringLiteral("waitingForCompletion")), QStringLiteral("false"));
        // The command is still listed as running after the answer; what changed is that it is no
        // longer awaited.
        QVERIFY(!CommandExecutor::shared().runningCommands(m_session.id).first().awaited);

        QTRY_VERIFY(CommandExecutor::shared().runningCommands().isEmpty());
        // Gives a wrong second report time to arrive, so that the count of one on the next line
        // means something.
        QTest::qWait(50);
        QCOMPARE(r.reports.size(), 1);
        const Message::ToolCallInfo s = stored();
        // The title carries the suffix 后台, which sets this end apart from that of a command the
        // call waited for.
        QCOMPARE(s.results->first().title, QStringLiteral("命令执行成功(后台)"));
        QCOMPARE(s.infos->value(QStringLiteral("output")), QStringLiteral("begin\ndone\n"));
        QVERIFY(!s.error);
    }

    // Abort ends the whole group; later output is not appended; the waiting call is answered.
    void abortGroupWithChildren()
    {
        ReportRecorder r;
        // Each $! prints the process id of a sleep, so the test knows the children by number. The
        // shell then stays in wait, and "never" could appear only if it survived the abort.
        run(commandArgs(QStringLiteral("sleep 30 & echo $!; sleep 30 & echo $!; wait; echo never")), r);
        QStringList children;
        QVERIFY(QTest::qWaitFor([&] {
            // There may be no live record yet while the command is starting; that counts as no
            // children, and the poll goes on.
            const auto live = CommandExecutor::shared().liveRecord(m_session.id, QStringLiteral("call_1"));
            children = live ? live->infos->value(QStringLiteral("output")).split('\n', Qt::SkipEmptyParts) : QStringList();
            return children.size() == 2;
        }, 5000));
        const qint64 pid = CommandExecutor::shared().runningCommands(m_session.id).first().processId;
        QVERIFY(!CommandExecutor::shared().abortProcess(pid + 100000));
        QVERIFY(CommandExecutor::shared().abortProcess(pid));
        // Checked without waiting: the stored record must already be stopped when abortProcess
        // returns, before the report arrives.
        QCOMPARE(stored().infos->value(QStringLiteral("status")), QStringLiteral("stopped"));
        QVERIFY(r.waitForOne());
        // A shell ended by a signal is reported with the signal's number as its code, so this text
        // ends with the value of SIGTERM.
        QCOMPARE(r.only().message->content, QStringLiteral("命令执行失败: 命令返回错误代码: %1").arg(SIGTERM));
        // stored and reported, the record says the user stopped it: "stopped" alone is also
        // how a command that ended by itself is left
        QCOMPARE(stored().infos->value(QStringLiteral("aborted")), QStringLiteral("true"));
        QCOMPARE(r.only().info.infos->value(QStringLiteral("aborted")), QStringLiteral("true"));
        for (const QString& c : children)
            QTRY_VERIFY(!processExists(c.toLongLong()));
        QVERIFY(!stored().infos->value(QStringLiteral("output")).contains(QStringLiteral("never")));
        // Nothing of this run is held any more.
        QVERIFY(!CommandExecutor::shared().abortProcess(pid));
    }

    // A child that ignores SIGTERM and outlives the shell is killed after the grace period,
    // although the command counts as ended once the shell is gone.
    void abortKillsWhatOutlivesTheShell()
    {
        ReportRecorder r;
        // The child says "ready" once SIGTERM is ignored, then lets go of the pipe.
        run(commandArgs(QStringLiteral("(trap '' TERM; echo ready; exec sleep 30 >/dev/null 2>&1) & echo $!; wait")), r);
        qint64 child = 0;
        QVERIFY(QTest::qWaitFor([&] {
            const auto live = CommandExecutor::shared().liveRecord(m_session.id, QStringLiteral("call_1"));
            const QStringList lines =
                live ? live->infos->value(QStringLiteral("output")).split('\n', Qt::SkipEmptyParts) : QStringList();
            // The process id and "ready" come from two processes and may arrive in either order.
            // Text that is no number converts to 0, so the maximum picks out the id; the reset
            // keeps nothing from an earlier poll.
            child = 0;
            for (const QString& line : lines)
                child = std::max(child, line.toLongLong());
            return lines.contains(QStringLiteral("ready")) && child > 0;
        }, 5000));
        QVERIFY(CommandExecutor::shared().abort(m_session.id, QStringLiteral("call_1")));
        QVERIFY(r.waitForOne());
        QTRY_VERIFY(CommandExecutor::shared().runningCommands().isEmpty());
        // The longer timeout leaves room for the grace period, which starts with the abort and may
        // still be running when the command is no longer listed.
        QTRY_VERIFY_WITH_TIMEOUT(!processExists(child), 15000);
    }

    // A server in the background of the command: lsof finds its port over the whole group.
    void listeningPortsOfTheGroup()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("lsof")).isEmpty())
            QFAIL("lsof is not installed (scripts/setup.sh installs it)");
        ReportRecorder r;
        // Port 0 lets the system choose a free port, so the test must read it from the server's
        // output; -u makes python write that line at once instead of buffering it. The shell
        // waits, which leaves the server as a child in its group.
        run(commandArgs(QStringLiteral("python3 -u -m http.server 0 --bind 127.0.0.1 & wait")), r);
        const QRegularExpression portLine(QStringLiteral(R"(port (\d+))"));
        int port = 0;
        QVERIFY(QTest::qWaitFor([&] {
            const auto live = CommandExecutor::shared().liveRecord(m_session.id, QStringLiteral("call_1"));
            const auto m = portLine.match(live ? live->infos->value(QStringLiteral("output")) : QString());
            port = m.hasMatch() ? m.captured(1).toInt() : 0;
            return port > 0;
        }, 15000));
        const qint64 pid = CommandExecutor::shared().runningCommands(m_session.id).first().processId;
        // asked in one run of lsof beside a group that no process has
        const QList<qint64> groups{qint64(std::numeric_limits<int>::max()), pid};
        const QMap<qint64, QList<int>> ports = QtConcurrent::run([groups] { return listeningPorts(groups); }).result();
        QVERIFY2(ports.value(pid).contains(port), qPrintable(QStringLiteral("port %1 not in lsof's answer").arg(port)));
        // A group without listening ports has no entry at all, rather than one with an empty list.
        QCOMPARE(ports.keys(), QList<qint64>{pid});
        QVERIFY(CommandExecutor::shared().abort(m_session.id, QStringLiteral("call_1")));
        QVERIFY(r.waitForOne());
        QCOMPARE(QtConcurrent::run([groups] { return listeningPorts(groups); }).result(), (QMap<qint64, QList<int>>{}));
    }

    void parsePorts_data()
    {
        using Ports = PortsByGroup;
        // The texts are lsof's field output, one field per line: p starts a process, g gives its
        // group, f a file descriptor and n the name of the socket.
        QTest::addColumn<QString>("text");
        QTest::addColumn<Ports>("ports");
        QTest::newRow("nothing") << "" << Ports{};
        QTest::newRow("any address") << "p1\ng1\nf20\nn*:3000\n" << Ports{{1, {3000}}};
        // A port open on both IPv4 and IPv6 appears twice: the parser keeps duplicates.
        QTest::newRow("loopback, both families")
            << "p2\ng2\nf3\nn127.0.0.1:8080\nf4\nn[::1]:8080\n" << Ports{{2, {8080, 8080}}};
        // Processes 10 and 11 share group 10, so their ports end up in one list in the order read,
        // while process 20 opens a list of its own.
        QTest::newRow("processes of one group and of two")
            << "p10\ng10\nn*:3000\np11\ng10\nn*:3001\np20\ng20\nn127.0.0.1:5173\n"
            << Ports{{10, {3000, 3001}}, {20, {5173}}};
        // The arrow marks a connection between two ends, not a listening socket. Its group then
        // gets no entry either.
        QTest::newRow("not listening") << "p2\ng2\nn127.0.0.1:5000->127.0.0.1:6000\n" << Ports{};
        // 99999999999 does not fit into an int, so the line is dropped instead of giving a wrong
        // port.
        QTest::newRow("too many digits") << "p1\ng1\nn*:99999999999\n" << Ports{};
        // The group must be forgotten at each p line. If process 5 inherited group 1 from the
        // process before, port 4000 would be listed there too.
        QTest::newRow("a process without its group") << "p1\ng1\nn*:3000\np5\nn*:4000\n" << Ports{{1, {3000}}};
    }
    void parsePorts()
    {
        QFETCH(QString, text);
        // QFETCH is a macro, and the comma inside QMap<qint64, QList<int>> would split its
        // arguments; the alias avoids that.
        QFETCH(PortsByGroup, ports);
        QCOMPARE(parseListeningPorts(text), ports);
    }

    void staleRecordsAreStopped()
    {
        Message m = message(Message::MessageRole::assistant, QString());
        Message::ToolCallInfo running;
        running.id = QUuid::createUuid();
        running.isLoading = true;
        running.infos = QMap<QString, QString>{{"messageid", "old"}, {"status", "running"}, {"waitingForCompletion", "true"}};
        // A copy that differs in status and isLoading but keeps waitingForCompletion at "true". As
        // it must come back unchanged, that entry alone does not make a record stale.
        Message::ToolCallInfo done = running;
        done.infos->insert("status", "stopped");
        done.isLoading = false;
        m.toolCalls = QList<Message::ToolCallInfo>{running, done};
        state().modifySession(m_session.id, AppState::SessionChange::tail, [&](ChatSession& s) { s.messages.append(m); });
        // No process stands behind these records, as after a restart, so the call has to work from
        // the stored session alone.
        CommandExecutor::markStaleRecordsStopped(state());
        const auto calls = *state().findSession(m_session.id)->messages.last().toolCalls;
        QCOMPARE(calls[0].infos->value("status"), QStringLiteral("stopped"));
        QCOMPARE(calls[0].infos->value("waitingForCompletion"), QStringLiteral("false"));
        QVERIFY(!calls[0].isLoading);
        QCOMPARE(calls[1], done);
    }

    // On the action path a command runs only where a chat session with the action's id
    // allows commands, and it is answered once with its result.
    void actionPath()
    {
        // The permission is set before the call, because on this path it comes from the session
        // and not from an approval flag as in run().
        state().modifySession(m_session.id, AppState::SessionChange::fields,
                              [](ChatSession& s) { s.authorizedToolTypes = {QStringLiteral("cmd-execute")}; });
        ReportRecorder r;
        // Unlike in run(), no record is put into the session and no progress callback is passed,
        // so the report is the one thing to check.
        ToolUtils::executeActionToolCall(toolCall(QStringLiteral("cmd_execute"), commandArgs(QStringLiteral("echo act"))),
                                         state(), m_session.id, kOffered, r.completion());
        r.started = true;
        QVERIFY(r.waitForOne());
        QCOMPARE(r.only().message->content, QStringLiteral("命令执行成功:\nact\n"));
    }
};

// The class with Q_OBJECT is defined in this .cpp and not in a header, so its moc code has to be
// included at the end.
TEGU_TEST_MAIN(TestCommandExecutor)
#include "test_command_executor.moc"
