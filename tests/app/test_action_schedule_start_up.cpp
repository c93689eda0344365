// The application's own start-up on a store of twenty actions due at second 0 of every
// minute, with a model on loopback that answers at once: the test starts its own executable
// as the application, whose scheduler runs on a clock the phase steps through two minutes.
// The application stays up, quits normally, and the store holds three finished runs of every
// action (the minute it started in and the two after). And a restart within a minute that
// already ran an action, which does not run it again.

#include "common/app_phase.h"
#include "common/records.h"
#include "common/strict_chat_server.h"
#include "common/test_main.h"
#include "common/wait.h"

#include "actions/action_scheduler_service.h"
#include "app/application_main.h"
#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

using namespace tegu;
using namespace tegu::test;

namespace {

constexpr char kPhaseVariable[] = "TEGU_ACTION_SCHEDULE_PHASE";
constexpr int kActions = 20;
constexpr qint64 kMinuteMs = 60000;

void fail(const char* what)
{
    std::fprintf(stdout, "SCHEDULE-FAIL %s\n", what);
    std::fflush(stdout);
}

int finishedRuns(const AppState& state)
{
    int n = 0;
    for (const Action& a : state.actions())
        for (const ActionExecution& e : a.executions)
            n += e.status == ActionExecution::ExecutionStatus::success ? 1 : 0;
    return n;
}

// The child: the application with its scheduler on a stepped clock, half a minute into 09:00.
int runForTwoMinutes(int argc, char** argv)
{
    auto clock = std::make_shared<ManualClock>();
    clock->nowValue = QDateTime::fromString(QStringLiteral("2026-12-14T09:00:30Z"), Qt::ISODate);
    ActionSchedulerService::shared().setClock(clock);
    int status = 1;
    const int exitCode = runApplication(argc, argv, [&](TeguApp&) {
        status = [&] {
            const AppState& state = AppState::shared();
            if (!waitUntil([] { return ActionSchedulerService::shared().isStarted(); }, 60000))
                return fail("the start-up did not start the scheduler"), 2;
            if (!waitUntil([&] { return finishedRuns(state) == kActions; }, 120000))
                return fail("the runs of the first minute did not finish"), 3;
            clock->advance(kMinuteMs / 2); // 09:01
            if (!waitUntil([&] { return finishedRuns(state) == 2 * kActions; }, 120000))
                return fail("the runs of the second minute did not finish"), 4;
            clock->advance(kMinuteMs); // 09:02
            if (!waitUntil([&] { return finishedRuns(state) == 3 * kActions; }, 120000))
                return fail("the runs of the third minute did not finish"), 5;
            clock->advance(kMinuteMs / 2); // two minutes after the start
            if (ActionSchedulerService::shared().evaluatedMinutes() != 3)
                return fail("not one check per minute"), 6;
            return 0;
        }();
        QCoreApplication::quit();
    });
    return exitCode != 0 ? exitCode : status;
}

// The child of a restart: the application started at 09:30:40 on a store whose "daily" action
// ran at 09:30:00 (the run before the restart); it stays up until the other action's run of
// that minute has finished and nothing runs.
int restartWithinTheMinute(int argc, char** argv)
{
    auto clock = std::make_shared<ManualClock>();
    clock->nowValue = QDateTime::fromString(QStringLiteral("2026-12-14T09:30:40Z"), Qt::ISODate);
    ActionSchedulerService::shared().setClock(clock);
    int status = 1;
    const int exitCode = runApplication(argc, argv, [&](TeguApp&) {
        status = [&] {
            const AppState& state = AppState::shared();
            if (!waitUntil([] { return ActionSchedulerService::shared().isStarted(); }, 60000))
                return fail("the start-up did not start the scheduler"), 2;
            const auto settled = [&] {
                for (const Action& a : state.actions())
                    for (const ActionExecution& e : a.executions)
                        if (e.status == ActionExecution::ExecutionStatus::running)
                            return false;
                return finishedRuns(state) >= 2;
            };
            if (!waitUntil(settled, 120000))
                return fail("the other action's run did not finish"), 3;
            return 0;
        }();
        QCoreApplication::quit();
    });
    return exitCode != 0 ? exitCode : status;
}

Action dailyAt0930(const QString& name, const AIModel& model)
{
    Action a;
    a.id = QUuid::createUuid();
    a.name = name;
    a.selectedModelId = model.id;
    a.messages = {message(Message::MessageRole::user, QStringLiteral("run ") + name)};
    a.createdAt = at(kCreatedAtMs);
    ActionTrigger t;
    t.id = QUuid::createUuid();
    t.cronExpression = QStringLiteral("0 30 9 * * *");
    t.isEnabled = true;
    t.createdAt = at(kCreatedAtMs);
    a.triggers = {t};
    return a;
}

} // namespace

class TestActionScheduleStartUp : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

    QString storePath() const { return m_home.path() + QStringLiteral("/data/com.tegu/defaults.sqlite3"); }

    // Runs the phase in the application as a child on `home`, waiting for it on this event loop
    // (the model answers from this process) up to `ms`; false when it had not ended, then killed.
    static bool runPhase(QProcess& app, const QString& home, const QString& phase, int ms, QByteArray& out)
    {
        app.setProcessEnvironment(appPhaseEnvironment(home, kPhaseVariable, phase));
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QCoreApplication::applicationFilePath(), {});
        const bool ended = app.waitForStarted(10000) && waitUntil([&] { return app.state() == QProcess::NotRunning; }, ms);
        if (!ended) {
            app.kill();
            app.waitForFinished();
        }
        out = app.readAll();
        return ended;
    }

private slots:
    void everyMinuteActionsRunAndAreRecorded()
    {
        QVERIFY(m_home.isValid());
        StrictChatServer server;
        QVERIFY(server.listen());
        {
            UserDefaults store(storePath());
            AppState state(store, AppState::Initialisation::loadOnly);
            AIModel m = model(QStringLiteral("every-minute"));
            m.address = server.url();
            QList<Action> actions;
            for (int i = 0; i < kActions; ++i) {
                Action a;
                a.id = QUuid::createUuid();
                a.name = QStringLiteral("每分钟 %1").arg(i);
                a.selectedModelId = m.id;
                a.messages = {message(Message::MessageRole::user, QStringLiteral("run %1").arg(i))};
                a.createdAt = at(kCreatedAtMs);
                ActionTrigger t;
                t.id = QUuid::createUuid();
                t.cronExpression = QStringLiteral("0 * * * * *");
                t.isEnabled = true;
                t.createdAt = at(kCreatedAtMs);
                a.triggers = {t};
                actions.append(a);
            }
            state.setModels({m});
            state.setActions(actions);
            state.saveData();
            store.flush();
        }

        // The model answers from this process, so it waits for the child on its event loop.
        QProcess app;
        QByteArray out;
        const bool ended = runPhase(app, m_home.path(), QStringLiteral("run"), 280000, out);
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith("SCHEDULE-FAIL"))
                qWarning().noquote() << line;
        const QByteArray how = !ended ? QByteArray("did not end")
            : app.exitStatus() == QProcess::CrashExit ? QByteArray("crashed")
                                                       : "exit " + QByteArray::number(app.exitCode());
        QVERIFY2(ended && app.exitStatus() == QProcess::NormalExit && app.exitCode() == 0,
                 (how + "\n" + out.right(4000)).constData());

        QCOMPARE(server.requestCount(), 3 * kActions);
        QVERIFY(server.violations().isEmpty());
        UserDefaults store(storePath());
        AppState state(store, AppState::Initialisation::loadOnly);
        QCOMPARE(state.actions().size(), kActions);
        for (const Action& a : state.actions()) {
            QCOMPARE(a.executions.size(), 3);
            for (const ActionExecution& e : a.executions) {
                QCOMPARE(e.status, ActionExecution::ExecutionStatus::success);
                QCOMPARE(e.messageResults.last().content, QStringLiteral("ok"));
            }
        }
    }

    // Restarted within the minute an action's trigger names, after the action ran in it: the
    // start's check runs it no second time (its commands would run twice), while another
    // action due in that minute with no run in it yet runs.
    void restartWithinARunMinuteRunsNothingTwice()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString store = home.path() + QStringLiteral("/data/com.tegu/defaults.sqlite3");
        StrictChatServer server;
        QVERIFY(server.listen());
        AIModel m = model(QStringLiteral("daily"));
        m.address = server.url();
        Action daily = dailyAt0930(QStringLiteral("daily"), m);
        ActionExecution before;
        before.id = QUuid::createUuid();
        before.actionId = daily.id;
        before.startTime = QDateTime::fromString(QStringLiteral("2026-12-14T09:30:00.250Z"), Qt::ISODateWithMs);
        before.endTime = before.startTime.addSecs(2);
        before.duration = 2;
        before.status = ActionExecution::ExecutionStatus::success;
        daily.executions = {before};
        const Action other = dailyAt0930(QStringLiteral("other"), m);
        {
            UserDefaults defaults(store);
            AppState state(defaults, AppState::Initialisation::loadOnly);
            state.setModels({m});
            state.setActions({daily, other});
            state.saveData();
            defaults.flush();
        }

        QProcess app;
        QByteArray out;
        const bool ended = runPhase(app, home.path(), QStringLiteral("restart"), 200000, out);
        QVERIFY2(ended && app.exitStatus() == QProcess::NormalExit && app.exitCode() == 0, out.right(4000).constData());

        QCOMPARE(server.requestCount(), 1);
        UserDefaults defaults(store);
        AppState state(defaults, AppState::Initialisation::loadOnly);
        QCOMPARE(state.actions().size(), 2);
        QCOMPARE(state.actions().at(0).name, QStringLiteral("daily"));
        QCOMPARE(state.actions().at(0).executions, QList<ActionExecution>{before});
        QCOMPARE(state.actions().at(1).executions.size(), 1);
        QCOMPARE(state.actions().at(1).executions.first().status, ActionExecution::ExecutionStatus::success);
    }
};

int main(int argc, char** argv)
{
    if (qgetenv(kPhaseVariable) == "restart")
        return restartWithinTheMinute(argc, argv);
    if (!qgetenv(kPhaseVariable).isEmpty())
        return runForTwoMinutes(argc, argv);
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestActionScheduleStartUp tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_action_schedule_start_up.moc"
