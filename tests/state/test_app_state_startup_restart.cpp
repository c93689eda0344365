// A state made through the operations survives a restart of the process: a helper program
// changes the state and quits, then starts again against the same home folder.

#include "common/test_main.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

// Starts a helper program three times, once to write a state and twice to read it back, and
// compares the JSON descriptions it prints. The runs share nothing but the temporary home folder
// held by the class, so whatever the later ones report must have come from disk. After the whole
// descriptions are found equal, single values are checked, because equality alone would also hold
// if a change had been lost before the first description was printed.
class TestAppStateRestart : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

    // Runs the probe in its own home folder; its description, or an empty object.
    QJsonObject run(const QString& mode)
    {
        QProcess probe;
        probe.setProcessEnvironment(tegu::test::isolatedEnvironment(m_home.path()));
        probe.start(QStringLiteral(TEGU_STATE_PROBE), {mode});
        // The limit is 60 seconds. After the kill a second wait lets the process really end before
        // its QProcess object is destroyed.
        if (!probe.waitForFinished(60000)) {
            probe.kill();
            probe.waitForFinished();
            qWarning() << "probe did not finish";
            return {};
        }
        // Both checks are needed: the exit code means something only when the process ended
        // normally and did not crash.
        if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
            qWarning() << "probe failed:" << probe.exitCode() << probe.readAllStandardError();
            return {};
        }
        const QList<QByteArray> lines = probe.readAllStandardOutput().split('\n');
        // Other output is skipped and the first marked line wins; mid(6) cuts off "STATE " with
        // its space. Text that is not a JSON object also ends as an empty object, so callers see
        // each failure in the same way.
        for (const QByteArray& line : lines)
            if (line.startsWith("STATE "))
                return QJsonDocument::fromJson(line.mid(6)).object();
        qWarning() << "no description in the probe's output";
        return {};
    }

    // Titles must match in full, so the fork, whose title is the original's with a prefix, is not
    // taken for the original. An unknown title gives an empty object, and the value checks on it
    // then fail.
    static QJsonObject sessionTitled(const QJsonObject& state, const QString& title)
    {
        for (const QJsonValue& v : state.value(QStringLiteral("sessions")).toArray())
            if (v.toObject().value(QStringLiteral("title")).toString() == title)
                return v.toObject();
        return {};
    }

private Q_SLOTS:
    void survivesARestart()
    {
        const QJsonObject written = run(QStringLiteral("write"));
        // Checked before comparing, since two failed runs would both give empty objects and count
        // as equal.
        QVERIFY(!written.isEmpty());
        const QJsonObject loaded = run(QStringLiteral("read"));
        QVERIFY(!loaded.isEmpty());
        QCOMPARE(loaded, written);
        // A second restart finds the same again (nothing is added or lost by start-up).
        QCOMPARE(run(QStringLiteral("read")), written);

        const QJsonArray sessions = loaded.value(QStringLiteral("sessions")).toArray();
        QCOMPARE(sessions.size(), 3);
        // The title has 20 characters and stops in mid-sentence; the fork's title puts its prefix
        // before this shortened text.
        const QString firstTitle = QStringLiteral("你好，请介绍一下你自己。这是一条很长的第");
        QCOMPARE(sessions.at(0).toObject().value(QStringLiteral("title")).toString(), QStringLiteral("分叉：") + firstTitle);
        QCOMPARE(sessions.at(1).toObject().value(QStringLiteral("title")).toString(), QStringLiteral("翻译会话"));
        QCOMPARE(sessions.at(2).toObject().value(QStringLiteral("title")).toString(), firstTitle);
        // The deleted session's successor: the first of the list.
        QCOMPARE(loaded.value(QStringLiteral("current")), sessions.at(0).toObject().value(QStringLiteral("id")));

        const QJsonObject first = sessionTitled(loaded, firstTitle);
        QCOMPARE(first.value(QStringLiteral("isPinned")).toBool(), true);
        QCOMPARE(first.value(QStringLiteral("acpSessionId")).toString(), QStringLiteral("agent-77"));
        QCOMPARE(first.value(QStringLiteral("toolDepth")).toInt(), 2);
        const QJsonArray messages = first.value(QStringLiteral("messages")).toArray();
        QCOMPARE(messages.size(), 3);
        const QJsonObject reply = messages.at(1).toObject();
        QCOMPARE(reply.value(QStringLiteral("content")).toString(), QStringLiteral("我是助手。"));
        QCOMPARE(reply.value(QStringLiteral("reasoning")).toString(), QStringLiteral("先想一想"));
        QCOMPARE(reply.value(QStringLiteral("isLoading")).toBool(), false);
        QCOMPARE(reply.value(QStringLiteral("inputTokens")).toInt(), 12);
        QCOMPARE(reply.value(QStringLiteral("outputTokens")).toInt(), 34);
        QCOMPARE(reply.value(QStringLiteral("hasFirstResponse")).toBool(), true);
        QCOMPARE(messages.at(2).toObject().value(QStringLiteral("content")).toString(), QStringLiteral("tool result"));

        const QJsonObject agent = sessionTitled(loaded, QStringLiteral("翻译会话"));
        QCOMPARE(agent.value(QStringLiteral("systemPrompt")).toString(), QStringLiteral("只翻译。"));
        QCOMPARE(agent.value(QStringLiteral("contextCount")).toInt(), 100);
        // QCOMPARE compares doubles with a small relative tolerance, so 0.45 need not match to the
        // last bit.
        QCOMPARE(agent.value(QStringLiteral("threshold")).toDouble(), 0.45);
        QCOMPARE(agent.value(QStringLiteral("maxMemoryCount")).toInt(), 7);
        QCOMPARE(agent.value(QStringLiteral("temperature")).toDouble(), 2.0);
        QCOMPARE(agent.value(QStringLiteral("isGroupChat")).toBool(), true);
        QCOMPARE(agent.value(QStringLiteral("members")).toArray(), QJsonArray{QStringLiteral("用户")});

        const QJsonObject fork = sessions.at(0).toObject();
        const QJsonArray forked = fork.value(QStringLiteral("messages")).toArray();
        // The fork holds two of the original's three messages: it ends with the reply and leaves
        // out the tool result.
        QCOMPARE(forked.size(), 2);
        // The copied message keeps its id, so one id occurs in two sessions and identifies a
        // message only within its session.
        QCOMPARE(forked.at(1).toObject().value(QStringLiteral("id")), reply.value(QStringLiteral("id")));
        // The original stands at depth 2, but the fork does not take that over.
        QCOMPARE(fork.value(QStringLiteral("toolDepth")).toInt(), 0);

        QCOMPARE(loaded.value(QStringLiteral("theme")).toString(), QStringLiteral("暗色"));
        QCOMPARE(loaded.value(QStringLiteral("maxCallDepth")).toInt(), 12);
        // One more than the 3 sessions in the list: deleting a session leaves its statistics entry
        // in place.
        QCOMPARE(loaded.value(QStringLiteral("statistics")).toInt(), 4); // first, agent, fork, deleted one
        QCOMPARE(loaded.value(QStringLiteral("tools")).toInt(), 9);
        QCOMPARE(loaded.value(QStringLiteral("engines")).toInt(), 5);
    }
};

TEGU_TEST_MAIN(TestAppStateRestart)
#include "test_app_state_startup_restart.moc"
