// The wait judged by progress: a moving count is waited for past the standstill, a stopped one
// gives up, and one turn of the event loop held up (a machine that stopped) counts as a second at most.

#include "common/test_main.h"
#include "common/wait.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>

using namespace tegu::test;

class TestWait : public QObject {
    Q_OBJECT

private slots:
    void aStandstillEndsTheWaitAMoveDoesNot_data()
    {
        QTest::addColumn<int>("moveUntilMs"); // the count moves every 20 ms until then
        QTest::addColumn<int>("heldAtMs");    // the event loop held up once, then, for heldMs, the count still
                                              // until a moment after
        QTest::addColumn<int>("heldMs");
        QTest::addColumn<bool>("done");
        QTest::newRow("moving past the standstill") << 2500 << -1 << 0 << true;
        QTest::newRow("stopped") << 200 << -1 << 0 << false;
        QTest::newRow("held up longer than the standstill, then moving") << 3500 << 300 << 2000 << true;
        QTest::newRow("held up, then stopped") << 300 << 300 << 2000 << false;
    }
    void aStandstillEndsTheWaitAMoveDoesNot()
    {
        QFETCH(int, moveUntilMs);
        QFETCH(int, heldAtMs);
        QFETCH(int, heldMs);
        QFETCH(bool, done);
        constexpr int kStillMs = 1500;
        constexpr qint64 kGoal = 1000; // never reached by the moves: the wait ends done only by `finished`
        qint64 count = 0;
        bool finished = false;
        QElapsedTimer clock;
        clock.start();
        QTimer mover;
        QObject::connect(&mover, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            const bool held = heldAtMs >= 0 && now >= heldAtMs && now < heldAtMs + heldMs + 100;
            if (now >= moveUntilMs)
                finished = done; // a moving count that ends whole
            else if (!held)
                ++count;
        });
        mover.start(20);
        if (heldAtMs >= 0)
            QTimer::singleShot(heldAtMs, [heldMs] { QThread::msleep(heldMs); });
        const Progressed waited =
            waitWhileProgressing([&] { return finished || count >= kGoal; }, [&] { return count; }, kStillMs);
        QCOMPARE(waited.done, done);
        if (done) {
            QVERIFY2(waited.elapsedMs > kStillMs, qPrintable(QString::number(waited.elapsedMs)));
        } else {
            QCOMPARE_GE(waited.stillMs, qint64(kStillMs));
            QCOMPARE_LT(waited.stillMs, qint64(kStillMs + 1100));
        }
        if (heldAtMs >= 0)
            QCOMPARE_GE(waited.longestTurnMs, qint64(heldMs));
    }
};

TEGU_TEST_MAIN(TestWait)

#include "test_wait.moc"
