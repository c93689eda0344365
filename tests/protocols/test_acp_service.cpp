// The ACP client with an agent scripted on the real SDK and small fixture agents.

#include "common/test_main.h"
#include "common/wait.h"
#include "platform/dispatch.h"
#include "platform/notification_hub.h"
#include "protocols/acp_service.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "state/chat_session.h"
#include "state/json_codec.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>

using namespace tegu;
using namespace tegu::test;

namespace {
// Scripts are run from kSource; kPeers holds the installed node_modules and is passed to the SDK
// agent in its environment, so the two may be different folders.
const QString kSource = QStringLiteral(TEGU_PEERS_SOURCE);
const QString kPeers = QStringLiteral(TEGU_PEERS_DIR);

// The arguments of one completion of ACPService::start, kept so that a test can check them after
// the wait. The texts and the duration stay optional because their absence is checked too.
struct StartReport {
    bool success = false;
    std::optional<QString> error;
    std::optional<QString> agent;
    std::optional<double> duration;
};

// Signal 0 only asks whether the process can be signalled; nothing is delivered. An ended but
// unreaped process still passes that test, so its state in /proc is read as well. If that file
// cannot be opened, the process counts as alive and a polling caller asks again.
bool alive(qint64 pid)
{
    if (::kill(pid_t(pid), 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        // The command name stands in parentheses and may hold blanks or a ')' itself, so the last
        // one is taken. In "42 (a) b) Z 1" it is at index 8, and the state letter follows two
        // places later, at index 10.
        const qsizetype close = text.lastIndexOf(')');
        if (close > 0 && text.mid(close + 2, 1) == "Z")
            return false; // ended, not yet reaped by its new parent
    }
    return true;
}

// Gives one object per line of the agent's log, or an empty list while the file does not exist. A
// half-written last line parses to an empty object but still counts as an entry, so a poller
// should look for a key and not only at the size.
QList<QJsonObject> readLog(const QString& path)
{
    QList<QJsonObject> out;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : f.readAll().split('\n')) {
            // Splitting "a\nb\n" gives three pieces, the last one empty; without this test each
            // log would seem to have one message too many.
            if (!line.trimmed().isEmpty())
                out << QJsonDocument::fromJson(line).object();
        }
    }
    return out;
}
} // namespace

// Each test function gets its own store, state, service and log path from init. A test builds a
// client, starts it through startAndWait and then compares three traces: the reported result, the
// messages the agent logged, and the notifications collected by the observer.
class TestAcpService : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Numbers the store and the log alike, and init runs for each data row, so the first row uses
    // s1.sqlite3 with agent1.log and the next one s2.sqlite3 with agent2.log.
    int m_count = 0;
    // The state is built on the store and the service on the state. Members are destroyed in
    // reverse order, so this order of declaration keeps each one alive as long as its user.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<ACPService> m_service;
    // Set in init and copied into a client's environment when the client is built, so clients must
    // be made inside the test function.
    QString m_log;
    // Filled by the observer that initTestCase registers once, and emptied in init, so the counts
    // in a test concern that test alone.
    QList<QVariantMap> m_notifications;
    QObject m_observer;

    // A state loaded from the store, past its start-up, and the service on it.
    void startState()
    {
        // The service goes first: the assignment below destroys the old state, which the service
        // still refers to. This matters when a test calls startState a second time.
        m_service.reset();
        m_state = std::make_unique<AppState>(*m_store);
        m_state->setIsInitializing(false);
        m_service = std::make_unique<ACPService>(*m_state);
    }

    // The mode is the script's only argument and selects how the agent behaves. A new id per call
    // keeps the client from being matched with an agent that is already running; tests that want
    // the same agent again reuse the client.
    ACPClient fixtureClient(const QString& mode)
    {
        ACPClient c;
        c.id = QUuid::createUuid();
        c.clientName = kSource + "/fixture_agent.py";
        c.args = mode;
        c.env = {{"ACP_AGENT_LOG", m_log}};
        return c;
    }
    // Here node is the executable and the script is its argument, unlike the fixture agent, which
    // is executed directly.
    ACPClient sdkClient()
    {
        ACPClient c;
        c.id = QUuid::createUuid();
        c.clientName = QStringLiteral("node");
        // The blanks around the path are there to be dropped: the agent later reports no arguments
        // of its own. Since arguments are split at blanks, kSource itself must not contain any.
        c.args = QStringLiteral("  ") + kSource + "/acp_agent.mjs  ";
        // The agent logs ACP_TEST_VALUE back, which shows that the client's environment reached
        // the process.
        c.env = {{"ACP_AGENT_LOG", m_log}, {"TEGU_PEERS_DIR", kPeers}, {"ACP_TEST_VALUE", "overlay"}};
        return c;
    }
    // Returns at once with a slot that stays empty until the completion runs, so a test can act in
    // between, for instance stop the agent. The slot is shared because the completion may come
    // after the test has stopped waiting.
    std::shared_ptr<std::optional<StartReport>> start(const ACPClient& client, const QUuid& chat)
    {
        auto report = std::make_shared<std::optional<StartReport>>();
        m_service->start(json::uuidText(client.id), client, chat,
                         [report](bool ok, std::optional<QString> e, std::optional<QString> a, std::optional<double> d) {
                             // A failure here leaves only this lambda, before the report is
                             // stored; startAndWait then ends with "no report".
                             QVERIFY(isMainThread());
                             *report = StartReport{ok, e, a, d};
                         });
        return report;
    }
    StartReport startAndWait(const ACPClient& client, const QUuid& chat)
    {
        auto report = start(client, chat);
        waitUntil([report] { return report->has_value(); }, 60000);
        // A start that never completes becomes an ordinary failed report, so callers can read the
        // fields without testing for a missing one.
        return report->value_or(StartReport{false, QStringLiteral("no report"), {}, {}});
    }

private slots:
    void initTestCase()
    {
        // A failure in initTestCase makes Qt Test skip the test functions, so missing peers give
        // this one message and not a row of launch errors.
        QVERIFY2(QFile::exists(kPeers + "/node_modules/@agentclientprotocol/sdk/package.json"),
                 "the npm peers are missing: run tests/protocols/peers/install.sh");
        NotificationHub::instance().observe(ACPService::sessionCreatedNotification, &m_observer,
                                            [this](const QVariantMap& info) { m_notifications << info; });
    }
    void init()
    {
        // The time-out is static and some tests lower it to 200 or 300 ms, so it is set again
        // before each function.
        ACPService::setAnswerTimeoutMs(15000);
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_count)));
        startState();
        m_log = m_dir.filePath(QStringLiteral("agent%1.log").arg(m_count));
        m_notifications.clear();
    }
    void cleanup()
    {
        // The store is left in place; the next init replaces it when no state uses it any more.
        m_service.reset();
        m_state.reset();
    }

    void splitArguments_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("blanks around and doubled") << "  --acp   -v \n" << QStringList{"--acp", "-v"};
        QTest::newRow("only blanks") << " \t \n" << QStringList{};
        // The blank inside the quotes splits as well and the quote characters stay in the pieces,
        // so an argument containing a blank cannot be passed this way.
        QTest::newRow("quotes group nothing") << R"(--name "a b")" << QStringList{"--name", "\"a", "b\""};
    }
    void splitArguments()
    {
        QFETCH(QString, args);
        QFETCH(QStringList, expected);
        QCOMPARE(ACPService::splitArguments(args), expected);
    }

    void findExecutable()
    {
        // A bare name comes back as a path, while a name given with its path comes back unchanged.
        const auto sh = ACPService::findExecutable("sh");
        QVERIFY(sh && sh->endsWith("/sh"));
        QCOMPARE(ACPService::findExecutable(kSource + "/fixture_agent.py"), std::optional<QString>(kSource + "/fixture_agent.py"));
        QVERIFY(!ACPService::findExecutable(kSource + "/package.json")); // not executable
        QVERIFY(!ACPService::findExecutable("tegu-no-such-command"));
        QVERIFY(!ACPService::findExecutable(""));
    }

    void launchFailures()
    {
        ACPClient missing = fixtureClient("normal");
        missing.clientName = "tegu-no-such-command";
        StartReport r = startAndWait(missing, QUuid::createUuid());
        QVERIFY(!r.success);
        QCOMPARE(r.error, std::optional<QString>("Executable not found: tegu-no-such-command"));
        QVERIFY(!r.duration);

        const QUuid chat = QUuid::createUuid();
        // The chat's folder becomes the agent's working directory. As it does not exist, the
        // launch itself fails although the executable is found, which is a different error from
        // the one above.
        CacheManager::shared().setCustomSessionDirectory(chat, m_dir.filePath("no-such-folder"));
        r = startAndWait(fixtureClient("normal"), chat);
        QVERIFY(!r.success);
        QVERIFY2(r.error && r.error->startsWith("Failed to launch process: "), qPrintable(r.error.value_or("")));
    }

    // The SDK agent: initialize, session/new in the chat's folder, the notification, stop.
    void sdkAgentGivesTheChatASession()
    {
        const ACPClient client = sdkClient();
        const QString key = json::uuidText(client.id);
        const QUuid chat = QUuid::createUuid();
        const StartReport r = startAndWait(client, chat);
        QVERIFY2(r.success, qPrintable(r.error.value_or("")));
        QCOMPARE(r.agent, std::optional<QString>("scripted-agent@9.1.0"));
        // A real launch reports a time above zero; the second start below reports exactly 0.0
        // because nothing was launched.
        QVERIFY(r.duration && *r.duration > 0 && *r.duration < 20);
        QVERIFY(m_service->hasProcess(key));

        // The completion may run before the session exists, so the notification needs a wait of
        // its own.
        QVERIFY(waitUntil([&] { return !m_notifications.isEmpty(); }));
        const QString folder = *CacheManager::shared().sessionCacheDirectory(chat);
        QCOMPARE(m_notifications.size(), 1);
        QCOMPARE(m_notifications.first().value("sessionId").toString(), json::uuidText(chat));
        QCOMPARE(m_notifications.first().value("acpSessionId").toString(), "agent-session-" + json::uuidText(chat));

        const QList<QJsonObject> log = readLog(m_log);
        // Exactly two messages, initialize and then session/new.
        QCOMPARE(log.size(), 2);
        QCOMPARE(log[0].value("method").toString(), QStringLiteral("initialize"));
        // The SDK fills in defaults of its own; the exact bytes are checked with the fixture agent.
        QCOMPARE(log[0].value("params").toObject().value("clientInfo").toObject(),
                 (QJsonObject{{"name", "Tegu"}, {"title", "Tegu Client"}, {"version", "1.0.0"}}));
        QCOMPARE(log[0].value("params").toObject().value("protocolVersion").toInt(), 1);
        // This is the directory the process really ran in; it must be the same folder that
        // session/new names.
        QCOMPARE(log[0].value("cwd").toString(), folder);
        QCOMPARE(log[0].value("env").toString(), QStringLiteral("overlay"));
        QCOMPARE(log[0].value("argv").toArray().size(), 0); // only the script was passed
        QCOMPARE(log[1].value("method").toString(), QStringLiteral("session/new"));
        QCOMPARE(log[1].value("params").toObject(),
                 (QJsonObject{{"cwd", folder}, {"mcpServers", QJsonArray{}}}));

        // A second chat finds the agent running: at once, no new session.
        const StartReport again = startAndWait(client, QUuid::createUuid());
        QVERIFY(again.success);
        QCOMPARE(again.duration, std::optional<double>(0.0));
        QCOMPARE(again.agent, std::optional<QString>("scripted-agent@9.1.0"));

        // Read before stop, since the record that holds the process id is gone afterwards.
        const qint64 pid = *m_service->processId(key);
        m_service->stop(key);
        // The record disappears at once, but the process needs time to end, hence the wait on the
        // next line.
        QVERIFY(!m_service->hasProcess(key));
        QVERIFY(waitUntil([&] { return !alive(pid); }, 5000));
        // Leaves time for a late notification, which would mean that the second chat had opened a
        // session after all.
        QTest::qWait(100);
        QCOMPARE(m_notifications.size(), 1);
    }

    // The session is looked up in the live state: one not saved yet counts too.
    void storedSessionIsKept_data()
    {
        QTest::addColumn<bool>("saved");
        QTest::newRow("saved") << true;
        QTest::newRow("not saved yet") << false;
    }
    // A chat that already has an agent session must start with initialize alone: no session/new in
    // the log and no notification.
    void storedSessionIsKept()
    {
        QFETCH(bool, saved);
        const QUuid chat = QUuid::createUuid();
        ChatSession s;
        s.id = chat;
        s.title = "t";
        s.acpSessionId = "kept";
        s.createdAt = QDateTime::currentDateTimeUtc();
        if (saved) {
            m_store->setData("chatSessions", json::encodeList(QList<ChatSession>{s}));
            // The state from init was loaded before this data was written, so a new one has to
            // read it.
            startState();
        } else {
            m_state->insertChatSession(0, s);
            // Shows that the store does not have the session yet, so the lookup below can only
            // find it in the live state.
            QVERIFY(!m_store->data("chatSessions").value_or("").contains("kept"));
        }
        QCOMPARE(m_service->storedACPSessionId(chat), std::optional<QString>("kept"));
        const StartReport r = startAndWait(fixtureClient("normal"), chat);
        QVERIFY(r.success);
        // A message that must not come cannot be waited for, so a fixed pause gives it the chance
        // to appear.
        QTest::qWait(300);
        const QList<QJsonObject> log = readLog(m_log);
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].value("method").toString(), QStringLiteral("initialize"));
        // The first request has id 0. The default of -1 keeps a missing id from passing as that 0.
        QCOMPARE(log[0].value("id").toInt(-1), 0);
        QCOMPARE(log[0].value("params").toObject(), QJsonDocument::fromJson(R"({"protocolVersion":1,
            "clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":true},
            "clientInfo":{"name":"Tegu","title":"Tegu Client","version":"1.0.0"}})").object());
        QVERIFY(m_notifications.isEmpty());
    }

    void fixtureAgents_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("text"); // agent text on success, error otherwise
        QTest::addColumn<bool>("stillRecorded");
        // The long time-out leaves no doubt that an exit is noticed by itself, not at the time-out.
        QTest::newRow("exits at once") << "exit" << 60000 << false << "Agent process exited with code 3" << false;
        // The start must succeed however much the agent writes to stderr; a pipe that nobody
        // empties would fill up and block it.
        QTest::newRow("floods stderr") << "stderr" << 15000 << true << "fixture@1" << true;
        QTest::newRow("own requests first") << "noisy" << 15000 << true << "fixture@2" << true;
        // After a time-out the agent is still recorded, whereas one that exited is not.
        QTest::newRow("never answers") << "silent" << 300 << false << "initialize timeout" << true;
    }
    void fixtureAgents()
    {
        QFETCH(QString, mode);
        QFETCH(int, timeoutMs);
        QFETCH(bool, success);
        QFETCH(QString, text);
        QFETCH(bool, stillRecorded);
        ACPService::setAnswerTimeoutMs(timeoutMs);
        const ACPClient client = fixtureClient(mode);
        const StartReport r = startAndWait(client, QUuid::createUuid());
        QCOMPARE(r.success, success);
        QCOMPARE(success ? r.agent : r.error, std::optional<QString>(text));
        QCOMPARE(m_service->hasProcess(json::uuidText(client.id)), stillRecorded);
        if (success)
            QVERIFY(waitUntil([&] { return m_notifications.size() == 1; }));
    }

    // Both starts use the same client id. If the ended agent were still recorded, the second start
    // would succeed at once; the second exit signal proves that a new process ran.
    void exitedAgentIsLaunchedAgain()
    {
        ACPService::setAnswerTimeoutMs(60000); // only the exit may end the starts
        const ACPClient client = fixtureClient("exit");
        QSignalSpy exited(m_service.get(), &ACPService::agentExited);
        QVERIFY(!startAndWait(client, QUuid::createUuid()).success);
        QCOMPARE(exited.size(), 1);
        QVERIFY(!startAndWait(client, QUuid::createUuid()).success); // launched again, not "started"
        QCOMPARE(exited.size(), 2);
    }

    void stopBeforeTheAnswerDropsTheCompletion()
    {
        ACPService::setAnswerTimeoutMs(200);
        const ACPClient client = fixtureClient("silent");
        auto report = start(client, QUuid::createUuid());
        m_service->stop(json::uuidText(client.id));
        // Waits beyond the 200 ms time-out, so a report caused by the time-out would be noticed as
        // well as one caused by stop.
        QTest::qWait(500);
        QVERIFY(!report->has_value());
    }

    // The agent's whole process group ends, also a child that ignores SIGTERM and outlives
    // the agent (killed once the grace time has passed).
    void stoppingEndsAgentsAndWhatTheyStarted_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("all");
        QTest::newRow("stop") << "children" << false;
        QTest::newRow("stop, child ignores SIGTERM") << "stubborn" << false;
        QTest::newRow("stopAll") << "children" << true;
        QTest::newRow("stopAll, child ignores SIGTERM") << "stubborn" << true;
    }
    void stoppingEndsAgentsAndWhatTheyStarted()
    {
        QFETCH(QString, mode);
        QFETCH(bool, all);
        const ACPClient client = fixtureClient(mode);
        QVERIFY(startAndWait(client, QUuid::createUuid()).success);
        const qint64 agentPid = *m_service->processId(json::uuidText(client.id));
        QList<QJsonObject> log;
        // The agent writes its child's process id to the log, perhaps after the start has
        // completed, so the file is read again on each turn. The last reading stays in log for the
        // line after the wait.
        QVERIFY(waitUntil([&] {
            log = readLog(m_log);
            return !log.isEmpty() && log.first().contains("child");
        }));
        const qint64 childPid = log.first().value("child").toInteger();
        // Without this, a child that never ran would pass the final check.
        QVERIFY(alive(childPid));
        if (all) {
            m_service->stopAll();
            // Returned without waiting: a child that ignores SIGTERM is killed later.
            if (mode == QLatin1String("stubborn"))
                QVERIFY(alive(childPid));
        } else {
            m_service->stop(json::uuidText(client.id));
        }
        // The limit has to be longer than the grace time, or the stubborn rows would fail before
        // the kill.
        QVERIFY(waitUntil([&] { return !alive(agentPid) && !alive(childPid); }, 6000));
    }

    // A line that never ends: the start fails with a clear error and the agent is stopped
    // before its output takes the memory.
    void endlessLineEndsTheAgent()
    {
        // With so long a time-out, the error can only come from the limit on the line's length.
        ACPService::setAnswerTimeoutMs(60000);
        const ACPClient client = fixtureClient("endless");
        const QString key = json::uuidText(client.id);
        QSignalSpy exited(m_service.get(), &ACPService::agentExited);
        const StartReport r = startAndWait(client, QUuid::createUuid());
        QVERIFY(!r.success);
        QCOMPARE(r.error, std::optional<QString>("Agent output line exceeds 64 MB"));
        QVERIFY(!m_service->hasProcess(key));
        QCOMPARE(exited.size(), 1);
        // The signal carries the same text as the completion.
        QCOMPARE(exited.first().value(1).toString(), *r.error);
    }

    // An 8 MB answer line arrives in many reads; only new bytes are searched for the line end,
    // so the pieces held between reads must join into the one message, whole and once.
    void longLineInManyReadsIsOneMessage()
    {
        ACPService::setAnswerTimeoutMs(60000);
        ACPClient client = fixtureClient("long");
        // 8 MB stays below the 64 MB limit that the endless line runs into.
        client.env.insert("ACP_LINE_MB", "8");
        const StartReport r = startAndWait(client, QUuid::createUuid());
        QVERIFY(r.success);
        QVERIFY(r.agent);
        // The agent text is name@version: 8 << 20 is 8388608 letters, and "@1" makes it 8388610. A
        // piece lost or joined twice would change this size or the count below.
        QCOMPARE(r.agent->size(), qsizetype(8 << 20) + 2);
        QVERIFY(r.agent->endsWith("x@1"));
        QCOMPARE(r.agent->count('x'), qsizetype(8 << 20));
    }
};

TEGU_TEST_MAIN(TestAcpService)
#include "test_acp_service.moc"
