// The ACP page: the environment text both ways, adding, editing and deleting agents through
// the state (with their mirrored models), and the connection test against a scripted agent
// that answers, one that never answers, and a command that does not exist.

#include "common/test_main.h"
#include "protocols/acp_service.h"
#include "state/app_state_test_support.h"
#include "views/settings/acp_settings_page.h"

#include <QSignalSpy>
#include <QTest>

using namespace tegu;

namespace {
// The two literals are joined at compile time, so the macro must expand to a string literal. The
// path serves as an agent's command, and its arguments pick the behaviour: "normal" answers,
// "silent" never does.
const QString kAgent = QStringLiteral(TEGU_SOURCE_DIR "/tests/protocols/peers/fixture_agent.py");
using Env = QMap<QString, QString>;
} // namespace

// Drives the page object directly, without a window, over a state and an agent service made for
// the case. A case that needs a page calls fresh(), fills the form through add(), and then reads
// the outcome from the state's clients and from row(). The parse and format cases call static
// functions and need neither. The answer timeout is static, so init() and cleanup() set it around
// each case.
class TestACPSettingsPage : public QObject, tegu::test::AppStateHarness {
    Q_OBJECT

    std::unique_ptr<ACPService> m_acp;
    // Declared after m_acp because it holds a plain pointer to the service: members are destroyed
    // in reverse order, so the page goes first.
    std::unique_ptr<ACPSettingsPage> m_page;

    // The old page and service were built on the previous state, so they are dropped, page first,
    // before startState() runs. The new service is made before the page, which takes its pointer.
    AppState& fresh()
    {
        m_page.reset();
        m_acp.reset();
        AppState& s = startState();
        m_acp = std::make_unique<ACPService>(s);
        m_page = std::make_unique<ACPSettingsPage>(s, m_acp.get());
        return s;
    }

    // Goes through the add sheet's own fields and returns the id of the last row, which relies on
    // a new agent being appended.
    QString add(const QString& name, const QString& args, const QString& env = {})
    {
        m_page->setShowingAddACP(true);
        m_page->clientName = name;
        m_page->clientArgs = args;
        m_page->clientEnvText = env;
        m_page->addClient();
        return m_page->clients()->rows().last().toMap().value("id").toString();
    }

    // Returns a copy of the row as it is now, so callers ask again for each check; the QTRY macros
    // do so by evaluating the whole expression on each try. An unknown id gives an empty map,
    // whose values read as an empty string or false.
    QVariantMap row(const QString& id) const
    {
        for (const QVariant& v : m_page->clients()->rows())
            if (v.toMap().value("id") == id)
                return v.toMap();
        return {};
    }

private slots:
    void init()
    {
        // An agent that answers may be slow to start on a loaded machine; one that never
        // answers fails whatever the wait.
        ACPService::setAnswerTimeoutMs(30000);
    }
    void cleanup()
    {
        // Runs after a failed case too, so the 2000 ms that connectionTest() sets for the silent
        // agent does not reach later cases.
        ACPService::setAnswerTimeoutMs(5000);
        // Reverse order of construction: the page uses the service, and both use the state that
        // closeState() ends.
        m_page.reset();
        m_acp.reset();
        closeState();
    }

    void parseEnvText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Env>("env");
        // Of the seven lines, the blank one, "C" without an equals sign, "=x" without a key and
        // "D=" without a value are dropped. B is trimmed at both ends but keeps its inner space,
        // and the later A=3 replaces A=1, so two entries remain.
        QTest::newRow("the seven lines") << "A=1\n\n  B  =  two words  \nC\n=x\nD=\nA=3"
                                         << Env{{"A", "3"}, {"B", "two words"}};
        // Only the first equals sign separates, so the key is URL and the value a=b=c.
        QTest::newRow("later equals signs belong to the value") << "URL=a=b=c" << Env{{"URL", "a=b=c"}};
        QTest::newRow("tabs and carriage returns trimmed") << "\tK\t=\tv\t\r\n" << Env{{"K", "v"}};
        QTest::newRow("empty") << "" << Env{};
    }
    void parseEnvText()
    {
        QFETCH(QString, text);
        QTEST(ACPSettingsPage::parseEnvText(text), "env");
    }

    void formatRoundTrips()
    {
        // QMap iterates in key order, which makes the text predictable, and no newline follows the
        // last line. The round trip holds for values like these; an empty value would be lost,
        // since parsing drops such a line.
        const Env env{{"A", "1"}, {"B", "2"}};
        QCOMPARE(ACPSettingsPage::formatEnvText(env), QStringLiteral("A=1\nB=2"));
        QCOMPARE(ACPSettingsPage::parseEnvText(ACPSettingsPage::formatEnvText(env)), env);
        QCOMPARE(ACPSettingsPage::formatEnvText({}), QString());
    }

    // Agents' environments hold keys: the edit sheet shows them masked until asked; a mask left
    // in place keeps its value, a typed value replaces it, a removed line removes the key.
    void environmentIsMaskedUntilRevealed()
    {
        AppState& s = fresh();
        const QString id = add(QStringLiteral("agent"), QString(), QStringLiteral("API_KEY=sk-live-123456\nHOME=/x\nOLD=1"));
        m_page->startEditing(id);
        QVERIFY(!m_page->envRevealed());
        QVERIFY(!m_page->clientEnvText.contains(QStringLiteral("sk-live")));
        // API_KEY's mask stands for its stored value, HOME is typed over and OLD's line is gone.
        // NEW has no stored value to put back, so its three stars are saved literally.
        m_page->clientEnvText = QStringLiteral("API_KEY=***\nHOME=/y\nNEW=***");
        m_page->saveEdit();
        // The outer parentheses keep the commas inside the braces from being read as separators of
        // the macro's arguments.
        QCOMPARE(s.acpClients().first().env,
                 (Env{{"API_KEY", "sk-live-123456"}, {"HOME", "/y"}, {"NEW", "***"}}));

        m_page->startEditing(id);
        // A line typed while the values are masked must survive the reveal. The text is rewritten
        // in key order, so EXTRA moves from the end to its place between API_KEY and HOME.
        m_page->clientEnvText += QStringLiteral("\nEXTRA=e");
        m_page->revealEnv();
        QVERIFY(m_page->envRevealed());
        QCOMPARE(m_page->clientEnvText, QStringLiteral("API_KEY=sk-live-123456\nEXTRA=e\nHOME=/y\nNEW=***"));
        m_page->setShowingEditACP(false);
    }

    void addEditDelete()
    {
        AppState& s = fresh();
        const QString id = add(QStringLiteral("opencode"), QStringLiteral("acp"), QStringLiteral("A=1\nbad\nB = 2"));
        QCOMPARE(s.acpClients().size(), 1);
        // A copy, so that the environment can be compared with the one before the edit.
        const ACPClient stored = s.acpClients().first();
        QCOMPARE(stored.clientName, QStringLiteral("opencode"));
        QCOMPARE(stored.env, (Env{{"A", "1"}, {"B", "2"}}));
        QVERIFY(!m_page->showingAddACP());
        QVERIFY(m_page->clientName.isEmpty() && m_page->clientArgs.isEmpty() && m_page->clientEnvText.isEmpty());
        // The mirrored model is recognised by a text derived from the agent's id, taken now so
        // that its absence can be checked after the deletion.
        const QString mirror = AppState::acpMirrorText(stored.id);
        QVERIFY(std::any_of(s.models().cbegin(), s.models().cend(), [&](const AIModel& m) { return m.model == mirror; }));

        // Editing fills the form with the values masked; a save without changes keeps the
        // environment.
        m_page->startEditing(id);
        QVERIFY(m_page->showingEditACP());
        QCOMPARE(m_page->clientEnvText, QStringLiteral("A=***\nB=***"));
        m_page->clientArgs = QStringLiteral("--acp");
        m_page->saveEdit();
        QVERIFY(!m_page->showingEditACP());
        QCOMPARE(s.acpClients().first().args, QStringLiteral("--acp"));
        QCOMPARE(s.acpClients().first().env, stored.env);
        QCOMPARE(row(id).value("args").toString(), QStringLiteral("--acp"));

        // The form kept the edited values: the next add sheet starts from them.
        m_page->setShowingAddACP(true);
        QCOMPARE(m_page->clientName, QStringLiteral("opencode"));
        // No field is set here, so the second agent repeats the first one's name and arguments;
        // equal names are accepted because the id tells agents apart.
        m_page->addClient();
        QCOMPARE(s.acpClients().size(), 2);
        QCOMPARE(s.acpClients().last().args, QStringLiteral("--acp"));

        // Empty fields are accepted as they are.
        add(QString(), QString());
        QCOMPARE(s.acpClients().last().clientName, QString());

        // Three agents exist by now, so two remain.
        m_page->deleteClient(id);
        QCOMPARE(s.acpClients().size(), 2);
        QVERIFY(std::none_of(s.models().cbegin(), s.models().cend(), [&](const AIModel& m) { return m.model == mirror; }));
    }

    void connectionTest_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("args");
        QTest::addColumn<QString>("status");
        QTest::newRow("answers") << kAgent << "normal" << "success";
        QTest::newRow("never answers") << kAgent << "silent" << "failed";
        QTest::newRow("no such command") << "/nonexistent/agent-x" << "" << "failed";
    }
    void connectionTest()
    {
        QFETCH(QString, command);
        QFETCH(QString, args);
        QFETCH(QString, status);
        fresh();
        // Must be set before the test starts. It lets the silent agent fail after about 2 seconds
        // instead of the 30 that init() allows.
        if (args == QLatin1String("silent"))
            ACPService::setAnswerTimeoutMs(2000);
        const QString id = add(command, args);
        // This agent would answer if started, so its status staying "idle" shows that the second
        // request was ignored.
        const QString other = add(kAgent, QStringLiteral("normal"));
        m_page->testConnection(id);
        // Checked without a turn of the event loop: testConnection() marks the row before it
        // returns.
        QCOMPARE(row(id).value("status").toString(), QStringLiteral("testing"));
        QVERIFY(m_page->anyTesting());
        m_page->testConnection(other); // one test at a time
        QCOMPARE(row(other).value("status").toString(), QStringLiteral("idle"));

        // Longer than the 30000 ms answer timeout, so the page's own verdict comes before this
        // wait gives up.
        QTRY_COMPARE_WITH_TIMEOUT(row(id).value("status").toString(), status, 45000);
        QVERIFY(!m_page->anyTesting());
        const bool ok = status == QLatin1String("success");
        QCOMPARE(row(id).value("hasResult").toBool(), ok);
        if (ok) {
            QCOMPARE(row(id).value("version").toString(), QStringLiteral("fixture@1"));
            QVERIFY(row(id).value("durationText").toString().endsWith("ms"));
        }
        // The test's agent is stopped afterwards.
        const QString key = QUuid::fromString(id).toString(QUuid::WithoutBraces).toUpper();
        QTRY_VERIFY_WITH_TIMEOUT(!m_acp->hasProcess(key), 10000);
    }

    void failureKeepsTheLastSuccess()
    {
        AppState& s = fresh();
        const QString id = add(kAgent, QStringLiteral("normal"));
        m_page->testConnection(id);
        QTRY_COMPARE_WITH_TIMEOUT(row(id).value("status").toString(), QStringLiteral("success"), 45000);
        // The first process must be gone before the command changes, so that the second test does
        // not meet it still running.
        QTRY_VERIFY_WITH_TIMEOUT(!m_acp->hasProcess(QUuid::fromString(id).toString(QUuid::WithoutBraces).toUpper()), 10000);
        const QUuid uuid = QUuid::fromString(id);
        // Changes the command through the state, not the form. The id stays the same, so the row
        // can keep its earlier result.
        s.updateACPClient(uuid, QStringLiteral("/nonexistent/agent-x"), QString(), {});
        m_page->testConnection(id);
        QTRY_COMPARE_WITH_TIMEOUT(row(id).value("status").toString(), QStringLiteral("failed"), 20000);
        // Status and result are separate: the row reads "failed" while the version from the
        // earlier success stays.
        QVERIFY(row(id).value("hasResult").toBool());
        QCOMPARE(row(id).value("version").toString(), QStringLiteral("fixture@1"));
    }

    void deletingTheAgentUnderTestFreesTheButtons()
    {
        fresh();
        // An agent that never answers keeps the test running until the deletion.
        const QString id = add(kAgent, QStringLiteral("silent"));
        m_page->testConnection(id);
        QVERIFY(m_page->anyTesting());
        m_page->deleteClient(id);
        // No event loop turn lies between, so the deletion itself must end the test, not a later
        // timeout.
        QVERIFY(!m_page->anyTesting());
    }
};

TEGU_TEST_MAIN(TestACPSettingsPage)
#include "test_acp_settings_page.moc"
