// Cron matching as a table, and the scheduler on a clock the test advances: one evaluation
// per calendar minute at its start, no second run after the clock goes back a little and a
// fresh start when it goes back further, no run and no catch-up for minutes asleep or locked,
// daylight-saving nights in Europe/Berlin, sleep and lock taken from logind's mock on a private
// bus, and many due actions run by the real executor, whose recorded runs change the list the
// check reads.

#include "actions/action_execution_service.h"
#include "actions/action_scheduler_service.h"
#include "common/records.h"
#include "common/session_bus.h"
#include "common/strict_chat_server.h"
#include "common/test_main.h"
#include "platform/log.h"
#include "platform/session_events.h"
#include "state/app_state_test_support.h"

#include <QSignalSpy>
#include <QTest>

using namespace tegu;
using namespace tegu::test;

namespace {

// Records the runs it is asked for and answers each at once with success.
class RecordingExecutor : public ActionExecutionInterface {
public:
    QList<QString> runs; // action names
    QList<bool> temporary;
    const Clock* clock = nullptr;
    QStringList runMinutes; // "dd HH:mm" in UTC of each run, by the clock
    QStringList runTimes;   // the same to the millisecond
    void executeAction(const Action& action, AppState&, bool isTemporary, Completion completion) override
    {
        runs.append(action.name);
        temporary.append(isTemporary);
        if (clock)
        {
            runMinutes.append(clock->now().toUTC().toString(QStringLiteral("dd HH:mm")));
            runTimes.append(clock->now().toUTC().toString(QStringLiteral("dd HH:mm:ss.zzz")));
        }
        ActionExecution e;
        e.id = QUuid::createUuid();
        e.actionId = action.id;
        e.status = ActionExecution::ExecutionStatus::success;
        completion(e);
    }
};

ActionTrigger trigger(const QString& cron, bool enabled = true)
{
    ActionTrigger t;
    t.id = QUuid::createUuid();
    t.cronExpression = cron;
    t.isEnabled = enabled;
    t.createdAt = at(kCreatedAtMs);
    return t;
}

Action action(const QString& name, QList<ActionTrigger> triggers)
{
    Action a;
    a.id = QUuid::createUuid();
    a.name = name;
    a.triggers = std::move(triggers);
    a.createdAt = at(kCreatedAtMs);
    return a;
}

QDateTime utc(const QString& text) { return QDateTime::fromString(text, Qt::ISODate).toUTC(); }

} // namespace

class TestActionScheduler : public QObject, AppStateHarness {
    Q_OBJECT

    std::shared_ptr<ManualClock> m_clock;
    RecordingExecutor m_executor;
    std::unique_ptr<ActionSchedulerService> m_scheduler;

    // A scheduler in UTC on a clock standing at `start`, over these actions.
    ActionSchedulerService& scheduler(const QDateTime& start, const QList<Action>& actions,
                                      const QTimeZone& zone = QTimeZone::utc())
    {
        m_clock = std::make_shared<ManualClock>();
        m_clock->nowValue = start;
        m_executor = RecordingExecutor();
        m_executor.clock = m_clock.get();
        startState().setActions(actions);
        m_scheduler = std::make_unique<ActionSchedulerService>(m_clock, &m_executor);
        m_scheduler->setTimeZone(zone);
        m_scheduler->start(*m_state);
        return *m_scheduler;
    }

    static constexpr qint64 kMinute = 60000;

private slots:
    void cleanup()
    {
        m_scheduler.reset();
        closeState();
    }

    void fieldForms_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("matches");
        QTest::newRow("star") << "*" << 17 << true;
        QTest::newRow("integer") << "5" << 5 << true;
        QTest::newRow("other integer") << "5" << 6 << false;
        QTest::newRow("signed integer") << "+5" << 5 << true;
        QTest::newRow("step: value mod n") << "*/15" << 45 << true;
        QTest::newRow("step: not divisible") << "*/15" << 50 << false;
        QTest::newRow("step: zero is divisible") << "*/7" << 0 << true;
        QTest::newRow("step 0 never") << "*/0" << 0 << false;
        QTest::newRow("step empty never") << "*/" << 0 << false;
        QTest::newRow("list") << "1,3,5" << 3 << true;
        QTest::newRow("list miss") << "1,3,5" << 4 << false;
        QTest::newRow("list with empty pieces") << ",,3," << 3 << true;
        QTest::newRow("range inside a list never") << "1-5,9" << 3 << false;
        QTest::newRow("range") << "9-17" << 17 << true;
        QTest::newRow("range below") << "9-17" << 8 << false;
        QTest::newRow("range without wrap") << "22-2" << 23 << false;
        QTest::newRow("range with step never") << "0-30/5" << 10 << false;
        QTest::newRow("three bounds never") << "1-2-3" << 2 << false;
        QTest::newRow("day name never") << "MON" << 1 << false;
        QTest::newRow("question mark never") << "?" << 1 << false;
        QTest::newRow("blank inside the number") << "5\t" << 5 << false;
    }
    void fieldForms()
    {
        QFETCH(QString, field);
        QFETCH(int, value);
        QTEST(ActionSchedulerService::cronFieldMatches(field, value), "matches");
    }

    void triggers_data()
    {
        QTest::addColumn<QString>("cron");
        QTest::addColumn<QDateTime>("minute"); // local wall time of a minute's start
        QTest::addColumn<bool>("matches");
        // 2026-12-14 is a Monday
        const QDateTime monday9(QDate(2026, 12, 14), QTime(9, 0));
        QTest::newRow("five stars") << "* * * * *" << monday9 << true;
        QTest::newRow("daily at 9:00") << "0 0 9 * *" << monday9 << true;
        QTest::newRow("daily at 9:00, at 9:09") << "0 0 9 * *" << monday9.addSecs(540) << false;
        QTest::newRow("seconds field: some second of the minute") << "30 0 9 * *" << monday9 << true;
        QTest::newRow("seconds field: no second fits") << "61 0 9 * *" << monday9 << false;
        QTest::newRow("seconds step") << "*/20 0 9 * *" << monday9 << true;
        QTest::newRow("day and weekday both hold") << "0 0 9 14 12 1" << monday9 << true;
        QTest::newRow("day holds, weekday not (AND)") << "0 0 9 14 12 2" << monday9 << false;
        QTest::newRow("weekday holds, day not (AND)") << "0 0 9 15 * 1" << monday9 << false;
        QTest::newRow("Sunday is 0") << "0 0 9 * * 0" << monday9.addDays(6) << true;
        QTest::newRow("weekday range") << "0 0 9 * * 1-5" << monday9 << true;
        QTest::newRow("fields after the sixth ignored") << "0 0 9 * * 1 2026 x" << monday9 << true;
        QTest::newRow("runs of spaces") << "  0   0  9 *  *  " << monday9 << true;
        QTest::newRow("tab is no separator") << "0\t0 9 * * *" << monday9 << false;
        QTest::newRow("month") << "0 0 9 * 11" << monday9 << false;
        QTest::newRow("four fields") << "0 9 * *" << monday9 << false;
    }
    void triggers()
    {
        QFETCH(QString, cron);
        QFETCH(QDateTime, minute);
        QTEST(ActionSchedulerService::triggerMatches(trigger(cron), minute), "matches");
    }

    void disabledTriggerNeverMatches()
    {
        QVERIFY(!ActionSchedulerService::triggerMatches(trigger("* * * * *", false), QDateTime::currentDateTime()));
    }

    void everyMinuteOnceAtItsStart()
    {
        ActionSchedulerService& s = scheduler(utc("2026-12-14T12:00:30Z"), {action("a", {trigger("* * * * *")})});
        QCOMPARE(m_executor.runs.size(), 1); // the current minute at start
        QCOMPARE(m_executor.temporary, QList<bool>{false});
        m_clock->advance(29999);
        QCOMPARE(m_executor.runs.size(), 1);
        m_clock->advance(1); // 12:01:00
        QCOMPARE(m_executor.runs.size(), 2);
        m_clock->advance(3 * kMinute);
        QCOMPARE(m_executor.runs.size(), 5);
        QCOMPARE(s.evaluatedMinutes(), 5);
        // a check asked for again within the same minute does nothing
        s.checkTriggers();
        QCOMPARE(m_executor.runs.size(), 5);
    }

    // The wall clock changed while running: a step back of a few minutes evaluates no minute
    // twice; a larger one (a wrong clock put right) starts again from the new minute; a step
    // forward skips the minutes in between without catching them up.
    void clockChanges_data()
    {
        QTest::addColumn<qint64>("shiftSeconds");
        QTest::addColumn<int>("minutesAfter");
        QTest::addColumn<QStringList>("runsAfter");
        QTest::newRow("set back 1 minute") << qint64(-60) << 3 << QStringList{"14 09:01", "14 09:02"};
        QTest::newRow("set back 3 minutes") << qint64(-180) << 5 << QStringList{"14 09:01", "14 09:02"};
        QTest::newRow("set back 10 minutes") << qint64(-600) << 2 << QStringList{"14 08:51", "14 08:52"};
        QTest::newRow("set back 3 hours") << qint64(-3 * 3600) << 2 << QStringList{"14 06:01", "14 06:02"};
        QTest::newRow("set back 2 days") << qint64(-2 * 86400) << 1 << QStringList{"12 09:01"};
        QTest::newRow("forward 3 hours") << qint64(3 * 3600) << 2 << QStringList{"14 12:01", "14 12:02"};
        QTest::newRow("forward 1 day") << qint64(86400) << 1 << QStringList{"15 09:01"};
    }
    void clockChanges()
    {
        QFETCH(qint64, shiftSeconds);
        QFETCH(int, minutesAfter);
        scheduler(utc("2026-12-14T08:58:00Z"), {action("every minute", {trigger("* * * * *")})});
        m_clock->advance(2 * kMinute);
        QCOMPARE(m_executor.runMinutes, (QStringList{"14 08:58", "14 08:59", "14 09:00"}));
        m_executor.runMinutes.clear();
        m_clock->nowValue = m_clock->nowValue.addSecs(shiftSeconds);
        m_clock->advance(minutesAfter * kMinute);
        QTEST(m_executor.runMinutes, "runsAfter");
    }

    // Timers that fire up to 5 % early, as the event loop's do, with the wall clock stepped a
    // day forward and then an hour back: every minute runs once, at its start, never also in
    // the last moments of the minute before it.
    void earlyTimersAcrossClockSteps()
    {
        scheduler(utc("2026-12-14T08:58:00Z"), {action("every minute", {trigger("* * * * *")})});
        m_clock->earlyFraction = 0.05;
        m_clock->advance(2 * kMinute);
        m_clock->nowValue = m_clock->nowValue.addDays(1);
        m_clock->advance(3 * kMinute);
        m_clock->nowValue = m_clock->nowValue.addSecs(-3600);
        m_clock->advance(3 * kMinute);
        QCOMPARE(m_executor.runTimes,
                 (QStringList{"14 08:58:00.000", "14 08:59:00.000", "14 09:00:00.000", "15 09:01:00.000",
                              "15 09:02:00.000", "15 09:03:00.000", "15 08:04:00.000", "15 08:05:00.000",
                              "15 08:06:00.000"}));
    }

    // A start within a minute whose trigger already ran the action (the application restarted
    // in it) runs it no second time; a run in another minute does not count, nor one of
    // another action.
    void minuteAlreadyRunIsNotRunAgain_data()
    {
        QTest::addColumn<QStringList>("history"); // starts of the action's runs, newest first
        QTest::addColumn<QStringList>("runs");
        const QStringList both{"daily", "other"};
        QTest::newRow("ran at the minute's start") << QStringList{"2026-12-14T09:30:00.200Z"} << QStringList{"other"};
        QTest::newRow("ran in its last moment") << QStringList{"2026-12-14T09:30:59.999Z"} << QStringList{"other"};
        QTest::newRow("ran in it, a later run listed first")
            << QStringList{"2026-12-14T09:30:30.000Z", "2026-12-14T09:30:00.100Z"} << QStringList{"other"};
        QTest::newRow("ran the moment before") << QStringList{"2026-12-14T09:29:59.999Z"} << both;
        QTest::newRow("ran the day before") << QStringList{"2026-12-13T09:30:00.200Z"} << both;
        QTest::newRow("never ran") << QStringList{} << both;
    }
    void minuteAlreadyRunIsNotRunAgain()
    {
        QFETCH(QStringList, history);
        // 11:00 on the wall clock of a zone an hour and a half ahead of the history's UTC
        Action daily = action("daily", {trigger("0 0 11 * * *")});
        for (const QString& start : std::as_const(history)) {
            ActionExecution e;
            e.id = QUuid::createUuid();
            e.actionId = daily.id;
            e.startTime = QDateTime::fromString(start, Qt::ISODateWithMs);
            QVERIFY(e.startTime.isValid());
            e.endTime = e.startTime.addSecs(1);
            e.duration = 1;
            e.status = ActionExecution::ExecutionStatus::success;
            daily.executions.append(e);
        }
        scheduler(utc("2026-12-14T09:30:40Z"), {daily, action("other", {trigger("0 0 11 * * *")})},
                  QTimeZone(90 * 60));
        QTEST(m_executor.runs, "runs");
    }

    void oneRunPerActionAndOnlyEnabledTriggers()
    {
        scheduler(utc("2026-12-14T09:00:00Z"),
                  {action("both", {trigger("* * * * *"), trigger("0 0 9 * *")}),
                   action("off", {trigger("* * * * *", false)}), action("second", {trigger("0 1 9 * *"), trigger("0 0 9 * *")})});
        QCOMPARE(m_executor.runs, (QList<QString>{"both", "second"}));
    }

    // Twenty actions due at second 0 of every minute, run by the real executor on a model that
    // answers at once. Each recorded run writes its start into the state's list of actions
    // (and saves) while the check still has actions left to look at.
    void manyDueActionsRunThroughTheExecutor()
    {
        StrictChatServer server;
        QVERIFY(server.listen());
        AIModel m = model(QStringLiteral("every-minute"));
        m.address = server.url();
        QList<Action> actions;
        for (int i = 0; i < 20; ++i) {
            Action a = action(QStringLiteral("a%1").arg(i), {trigger(QStringLiteral("0 * * * * *"))});
            a.selectedModelId = m.id;
            a.messages = {message(Message::MessageRole::user, QStringLiteral("run %1").arg(i))};
            actions.append(a);
        }
        AppState& state = startState();
        state.setModels({m});
        state.setActions(actions);
        m_clock = std::make_shared<ManualClock>();
        m_clock->nowValue = utc("2026-12-14T09:00:30Z");
        ActionExecutionService executor(ActionExecutionService::Dependencies{nullptr, m_clock, {}, {}});
        m_scheduler = std::make_unique<ActionSchedulerService>(m_clock, &executor);
        m_scheduler->setTimeZone(QTimeZone::utc());
        const auto finished = [&state] {
            int n = 0;
            for (const Action& a : state.actions())
                for (const ActionExecution& e : a.executions)
                    n += e.status == ActionExecution::ExecutionStatus::success ? 1 : 0;
            return n;
        };

        m_scheduler->start(state); // 09:00
        QTRY_COMPARE_WITH_TIMEOUT(finished(), 20, 30000);
        m_clock->advance(kMinute / 2); // 09:01
        QTRY_COMPARE_WITH_TIMEOUT(finished(), 40, 30000);
        m_clock->advance(kMinute); // 09:02
        QTRY_COMPARE_WITH_TIMEOUT(finished(), 60, 30000);

        QCOMPARE(state.actions().size(), 20);
        for (const Action& a : state.actions()) {
            QCOMPARE(a.executions.size(), 3);
            QCOMPARE(a.executions.first().messageResults.last().content, QStringLiteral("ok"));
        }
        QCOMPARE(server.requestCount(), 60);
        QCOMPARE(m_scheduler->evaluatedMinutes(), 3);
        m_scheduler.reset(); // before the executor it runs through
    }

    void invalidExpressionIsLoggedAtEveryCheck()
    {
        LogCapture log;
        scheduler(utc("2026-12-14T09:00:00Z"), {action("bad", {trigger("0 9 * *")})});
        m_clock->advance(2 * kMinute);
        QCOMPARE(log.lines().filter(QStringLiteral("[ActionScheduler] Invalid cron expression: 0 9 * *")).size(), 3);
        QVERIFY(m_executor.runs.isEmpty());
    }

    void minutesAsleepOrLockedAreLostNotCaughtUp()
    {
        ActionSchedulerService& s = scheduler(utc("2026-12-14T09:00:00Z"), {action("a", {trigger("* * * * *")})});
        QCOMPARE(m_executor.runs.size(), 1);
        s.systemWillSleep();
        m_clock->advance(3 * kMinute);
        QCOMPARE(m_executor.runs.size(), 1);
        m_clock->advance(kMinute / 2); // wake in the middle of 09:03
        s.systemDidWake();
        m_clock->advance(kMinute / 2 - 1);
        QCOMPARE(m_executor.runs.size(), 1); // no catch-up of 09:01..09:03
        m_clock->advance(1); // 09:04
        QCOMPARE(m_executor.runs.size(), 2);
        s.screenDidLock();
        m_clock->advance(kMinute);
        QCOMPARE(m_executor.runs.size(), 2);
        s.systemDidWake(); // the last event decides
        m_clock->advance(kMinute);
        QCOMPARE(m_executor.runs.size(), 3);
    }

    // Chosen behaviour across daylight-saving changes: each real minute is evaluated once on
    // the wall clock. A wall time skipped in spring never fires; one repeated in autumn fires
    // in both of its occurrences.
    void daylightSavingNightsInBerlin_data()
    {
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<int>("runs");
        QTest::newRow("spring: 02:30 does not exist") << utc("2026-03-29T00:00:00Z") << 0;
        QTest::newRow("autumn: 02:30 comes twice") << utc("2026-10-25T00:00:00Z") << 2;
    }
    void daylightSavingNightsInBerlin()
    {
        QFETCH(QDateTime, start);
        const QTimeZone berlin("Europe/Berlin");
        QVERIFY(berlin.isValid());
        scheduler(start, {action("half past two", {trigger("0 30 2 * *")})}, berlin);
        m_clock->advance(3 * 60 * kMinute);
        QTEST(int(m_executor.runs.size()), "runs");
    }

    // Sleep and lock from logind's mock on a private bus, reaching the scheduler through the
    // session events.
    void sleepAndLockFromLogind()
    {
        PrivateSessionBus bus;
        QVERIFY2(!bus.start().isEmpty(), "dbus-daemon did not start");
        QProcess mock;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
        mock.setProcessEnvironment(env);
        mock.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mock.start("/usr/bin/python3", {"-m", "dbusmock", "--template", "logind"});
        QVERIFY(mock.waitForStarted(5000));
        QDBusConnection probe = bus.connect("tegu-test-logind-probe");
        QTRY_VERIFY_WITH_TIMEOUT(probe.interface()->isServiceRegistered(SessionEvents::kService), 20000);

        // this process's session is "c1"; "c2" is another user's
        for (const QString& id : {QString("c1"), QString("c2")}) {
            QDBusMessage add = QDBusMessage::createMethodCall(SessionEvents::kService, "/org/freedesktop/login1",
                                                              "org.freedesktop.DBus.Mock", "AddSession");
            add << id << QString("seat0") << quint32(1000) << QString("user") << true;
            QCOMPARE(probe.call(add, QDBus::Block, 10000).type(), QDBusMessage::ReplyMessage);
        }
        const QString sessionPath = "/org/freedesktop/login1/session/c1"; // the mock's path for "c1"
        const QString otherPath = "/org/freedesktop/login1/session/c2";

        ActionSchedulerService& s = scheduler(utc("2026-12-14T09:00:00Z"), {action("a", {trigger("* * * * *")})});
        SessionEvents events(bus.connect("tegu-test-logind-events"), "c1");
        QVERIFY(events.isConnected());
        QTRY_COMPARE_WITH_TIMEOUT(events.sessionPath(), sessionPath, 15000);
        QSignalSpy locks(&events, &SessionEvents::lockChanged);
        s.attachSessionEvents(&events);

        const auto emitSignal = [&](const QString& path, const QString& interface, const QString& name,
                                    const QString& signature, const QVariantList& args) {
            QDBusMessage call = QDBusMessage::createMethodCall(SessionEvents::kService, path,
                                                               "org.freedesktop.DBus.Mock", "EmitSignal");
            call << interface << name << signature << args;
            const QDBusMessage reply = probe.call(call, QDBus::Block, 10000);
            return reply.type() == QDBusMessage::ReplyMessage;
        };
        QVERIFY(emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                           {true}));
        QTRY_VERIFY_WITH_TIMEOUT(s.isSystemSleeping(), 15000);
        m_clock->advance(2 * kMinute);
        QCOMPARE(m_executor.runs.size(), 1);
        QVERIFY(emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                           {false}));
        QTRY_VERIFY_WITH_TIMEOUT(!s.isSystemSleeping(), 15000);
        m_clock->advance(kMinute);
        QCOMPARE(m_executor.runs.size(), 2); // 09:03 only: 09:01 and 09:02 are lost

        // another session's lock arrives first and is not taken for this one's
        QVERIFY(emitSignal(otherPath, "org.freedesktop.login1.Session", "Lock", "", {}));
        QVERIFY(emitSignal(sessionPath, "org.freedesktop.login1.Session", "Lock", "", {}));
        QTRY_VERIFY_WITH_TIMEOUT(s.isSystemSleeping(), 15000);
        m_clock->advance(kMinute);
        QCOMPARE(m_executor.runs.size(), 2);
        QVERIFY(emitSignal(sessionPath, "org.freedesktop.login1.Session", "Unlock", "", {}));
        QTRY_VERIFY_WITH_TIMEOUT(!s.isSystemSleeping(), 15000);
        // one lock and one unlock, both this session's
        QCOMPARE(locks.size(), 2);
        QCOMPARE(locks.at(0).at(0).toBool(), true);
        QCOMPARE(locks.at(1).at(0).toBool(), false);
        m_clock->advance(kMinute);
        QCOMPARE(m_executor.runs.size(), 3);

        mock.terminate();
        mock.waitForFinished(5000);
    }
};

TEGU_TEST_MAIN(TestActionScheduler)
#include "test_action_scheduler.moc"
