/*
 * Exercises the delayed-task call after() on two clocks. The manual clock stands still until
 * advance() moves it and runs the tasks that fall due, so its tests register tasks first, then
 * advance, then compare the order string, the elapsed time and the pending count without waiting.
 * The system clock runs its tasks from the event loop, so its test has to wait for them. On both
 * clocks a task is dropped when its context object is destroyed first.
 */
#include "common/test_main.h"
#include "platform/clock.h"

#include <QThread>

using namespace tegu;

class TestClock : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Which of three tasks (due at 10, 10 and 30 ms, added in that order) have run after
    // advancing by the given steps, in the order they ran.
    void manualClockRunsWhatIsDue_data()
    {
        QTest::addColumn<QList<int>>("steps");
        QTest::addColumn<QString>("ran");
        QTest::addColumn<qint64>("elapsed");
        QTest::newRow("nothing due yet") << QList<int>{9} << QString() << qint64(9);
        QTest::newRow("exactly due") << QList<int>{10} << QStringLiteral("ab") << qint64(10);
        QTest::newRow("all in one step, in time order") << QList<int>{100} << QStringLiteral("abc") << qint64(100);
        // The running time is 5, 10, 29 and 30 ms, so a and b run at the second step and c waits
        // for the last one.
        QTest::newRow("in small steps") << QList<int>{5, 5, 19, 1} << QStringLiteral("abc") << qint64(30);
    }
    void manualClockRunsWhatIsDue()
    {
        QFETCH(QList<int>, steps);
        QFETCH(QString, ran);
        QFETCH(qint64, elapsed);
        ManualClock clock;
        QObject context;
        QString order;
        // The latest task is registered first: running in registration order would give "cab"
        // instead of "abc". The two tasks due at 10 ms must keep the order in which they were
        // added.
        clock.after(30, &context, [&] { order += QLatin1Char('c'); });
        clock.after(10, &context, [&] { order += QLatin1Char('a'); });
        clock.after(10, &context, [&] { order += QLatin1Char('b'); });
        for (int step : steps)
            clock.advance(step);
        QCOMPARE(order, ran);
        QCOMPARE(clock.elapsed, elapsed);
        // nowValue is the base and elapsed the offset, so after a step of 9 ms now() must read
        // nowValue plus 9 ms.
        QCOMPARE(clock.now(), clock.nowValue.addMSecs(elapsed));
        // Each letter in ran stands for one finished task: three are pending after 9 ms, one after
        // 10 ms.
        QCOMPARE(clock.pendingCount(), 3 - int(ran.size()));
    }

    void manualClockTimeAtATaskIsItsDueTime()
    {
        ManualClock clock;
        QObject context;
        QDateTime seen;
        QString order;
        clock.after(20, &context, [&] {
            seen = clock.now();
            order += QLatin1Char('a');
            // work a task schedules runs in the same advance when it falls due within it
            clock.after(5, &context, [&] { order += QLatin1Char('b'); });
            // Due at 20 + 50 = 70 ms, past the 40 ms of this advance, so it is the one task left
            // pending, while the task due at 25 ms still runs.
            clock.after(50, &context, [&] { order += QLatin1Char('c'); });
        });
        clock.advance(40);
        QCOMPARE(seen, clock.nowValue.addMSecs(20));
        QCOMPARE(order, QStringLiteral("ab"));
        QCOMPARE(clock.pendingCount(), 1);
    }

    void manualClockDropsTasksOfDestroyedContexts()
    {
        ManualClock clock;
        auto* gone = new QObject;
        QObject kept;
        QStringList ran;
        clock.after(10, gone, [&] { ran << QStringLiteral("gone"); });
        clock.after(10, &kept, [&] { ran << QStringLiteral("kept"); });
        // Both tasks are due at 10 ms, so only the deleted context can explain why one does not
        // run. It must not linger in the pending count either.
        delete gone;
        clock.advance(10);
        QCOMPARE(ran, QStringList{QStringLiteral("kept")});
        QCOMPARE(clock.pendingCount(), 0);
    }

    void systemClockRunsLaterOnTheMainThread()
    {
        const std::shared_ptr<Clock> clock = systemClock();
        QCOMPARE(clock.get(), systemClock().get());
        const QDateTime before = QDateTime::currentDateTimeUtc();
        QVERIFY(clock->now() >= before);
        QCOMPARE(clock->now().timeSpec(), Qt::UTC);

        QObject context;
        auto* gone = new QObject;
        QThread* ranOn = nullptr;
        bool goneRan = false;
        clock->after(1, gone, [&] { goneRan = true; });
        clock->after(30, &context, [&] { ranOn = QThread::currentThread(); });
        QVERIFY(ranOn == nullptr); // never before the call returns
        delete gone;
        QTRY_VERIFY_WITH_TIMEOUT(ranOn != nullptr, 20000);
        QCOMPARE(ranOn, QThread::currentThread());
        QVERIFY(!goneRan); // it was due before the one that ran
    }
};

TEGU_TEST_MAIN(TestClock)
#include "test_clock.moc"
