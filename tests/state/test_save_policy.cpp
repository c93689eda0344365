// When the state is written: at once for committed changes, once a run of edits has
// settled (300 ms without an edit), and at quit for a run that had not settled yet. The
// settle timer runs on a clock moved by hand.

#include "app_state_test_support.h"
#include "common/test_main.h"
#include "platform/clock.h"
#include "state/save_policy.h"

using namespace tegu;
using Timing = SavePolicy::Timing;

class TestSavePolicy : public QObject, private test::AppStateHarness {
    Q_OBJECT

    std::shared_ptr<ManualClock> m_clock;

    AppState& fresh()
    {
        m_clock = std::make_shared<ManualClock>();
        AppState& s = startState();
        s.savePolicy().setClock(m_clock);
        return s;
    }

private slots:
    // Edits at the given times (ms), each asking for a settled save: the saves run at the
    // expected times and at no other.
    void settledSavesRunAfterTheLastEdit_data()
    {
        QTest::addColumn<QList<int>>("edits");
        QTest::addColumn<QList<int>>("saves");
        QTest::newRow("one edit") << QList<int>{0} << QList<int>{300};
        QTest::newRow("a drag") << QList<int>{0, 16, 32, 48, 250, 540} << QList<int>{840};
        QTest::newRow("just inside the quiet time") << QList<int>{0, 299} << QList<int>{599};
        QTest::newRow("two runs") << QList<int>{0, 100, 400, 450} << QList<int>{400, 750};
        QTest::newRow("settled exactly") << QList<int>{0, 300} << QList<int>{300, 600};
    }
    void settledSavesRunAfterTheLastEdit()
    {
        QFETCH(QList<int>, edits);
        QFETCH(QList<int>, saves);
        AppState& s = fresh();
        const qint64 before = s.saveCount();
        QList<int> savedAt;
        const int end = edits.last() + 2000;
        qsizetype nextEdit = 0;
        for (int t = 0; t <= end; ++t) {
            if (t > 0)
                m_clock->advance(1);
            const qint64 count = s.saveCount();
            if (count != before + savedAt.size())
                savedAt.append(t);
            QCOMPARE(s.saveCount(), before + savedAt.size()); // never two saves in one millisecond
            while (nextEdit < edits.size() && edits[nextEdit] == t) {
                s.savePolicy().apply(Timing::settled, [&] { s.setMaxCallDepth(t); });
                ++nextEdit;
            }
        }
        QCOMPARE(savedAt, saves);
        QVERIFY(!s.savePolicy().hasPendingSave());
        QCOMPARE(m_store->integer(QStringLiteral("maxCallDepth")), qint64(edits.last()));
    }

    // A save at once (a switch, an operation) writes the waiting edit too: nothing is left
    // for the timer, which then saves nothing more.
    void saveAtOnceServesTheWaitingEdit()
    {
        AppState& s = fresh();
        s.savePolicy().apply(Timing::settled, [&] { s.setMaxCallDepth(42); });
        QVERIFY(s.savePolicy().hasPendingSave());
        const qint64 before = s.saveCount();
        s.saveData();
        QCOMPARE(s.saveCount(), before + 1);
        QCOMPARE(m_store->integer(QStringLiteral("maxCallDepth")), qint64(42));
        QVERIFY(!s.savePolicy().hasPendingSave());
        m_clock->advance(5000);
        QCOMPARE(s.saveCount(), before + 1);
    }

    // Quit: a run that has not settled is written once; nothing waits, nothing is written.
    void flushWritesWhatWaitsOnce()
    {
        AppState& s = fresh();
        const qint64 before = s.saveCount();
        s.savePolicy().flush();
        QCOMPARE(s.saveCount(), before);

        s.savePolicy().apply(Timing::settled, [&] { s.setCnSpeechRate(1.5); });
        m_clock->advance(100);
        QCOMPARE(s.saveCount(), before);
        s.savePolicy().flush();
        QCOMPARE(s.saveCount(), before + 1);
        QCOMPARE(m_store->doubleValue(QStringLiteral("cnSpeechRate")), 1.5);
        s.savePolicy().flush();
        m_clock->advance(5000);
        QCOMPARE(s.saveCount(), before + 1);
    }

    // Asks for a save on the next turn, made in one turn of the main loop, are one save on
    // the next turn; a save at once in between serves them, and quit writes what still waits.
    void turnSavesFoldTheAsksOfOneTurn()
    {
        AppState& s = fresh();
        const qint64 before = s.saveCount();
        for (int i = 0; i < 5; ++i) {
            s.setAutoRetryCount(i); // a quiet setter
            s.savePolicy().request(Timing::turn);
        }
        QCOMPARE(s.saveCount(), before);
        QVERIFY(s.savePolicy().hasPendingSave());
        QTRY_COMPARE(s.saveCount(), before + 1);
        QCOMPARE(m_store->integer(QStringLiteral("autoRetryCount")), qint64(4));
        QTest::qWait(50);
        QCOMPARE(s.saveCount(), before + 1);

        // the next turn's asks are the next save
        s.savePolicy().request(Timing::turn);
        QTRY_COMPARE(s.saveCount(), before + 2);

        // a save at once in the same turn writes everything: the turn's save finds nothing
        s.savePolicy().request(Timing::turn);
        s.saveData();
        QCOMPARE(s.saveCount(), before + 3);
        QTest::qWait(50);
        QCOMPARE(s.saveCount(), before + 3);

        // quit before the turn comes
        s.setAutoRetryCount(9);
        s.savePolicy().request(Timing::turn);
        s.savePolicy().flush();
        QCOMPARE(s.saveCount(), before + 4);
        QCOMPARE(m_store->integer(QStringLiteral("autoRetryCount")), qint64(9));
        QTest::qWait(50);
        QCOMPARE(s.saveCount(), before + 4);
    }

    // Setters and operations that save by themselves are folded into the one save of apply().
    void applyFoldsTheSavesOfItsChange_data()
    {
        QTest::addColumn<bool>("atOnce");
        QTest::newRow("at once") << true;
        QTest::newRow("settled") << false;
    }
    void applyFoldsTheSavesOfItsChange()
    {
        QFETCH(bool, atOnce);
        AppState& s = fresh();
        const qint64 before = s.saveCount();
        s.savePolicy().apply(atOnce ? Timing::now : Timing::settled, [&] {
            s.setTheme(AppState::Theme::dark);  // saves on set
            s.setCnSpeechVolume(0.3);          // saves on set
            s.setCustomTTSSettings({});        // saves on set
            QCOMPARE(s.saveCount(), before);   // not yet, not three times
        });
        QCOMPARE(s.saveCount(), before + (atOnce ? 1 : 0));
        m_clock->advance(SavePolicy::kSettleMs);
        QCOMPARE(s.saveCount(), before + 1);
        QCOMPARE(m_store->string(QStringLiteral("theme")), QStringLiteral("暗色"));
        QCOMPARE(m_store->doubleValue(QStringLiteral("cnSpeechVolume")), 0.3);
    }

    // A change that saves nothing by itself is still saved at apply()'s timing.
    void applySavesAChangeThatDoesNotSaveItself()
    {
        AppState& s = fresh();
        const qint64 before = s.saveCount();
        s.savePolicy().apply(Timing::now, [&] { s.setAutoRetryCount(7); }); // a quiet setter
        QCOMPARE(s.saveCount(), before + 1);
        QCOMPARE(m_store->integer(QStringLiteral("autoRetryCount")), qint64(7));
    }

    // Outside apply(), the saving setters keep saving at once, each once.
    void settersOutsideApplySaveAtOnce()
    {
        AppState& s = fresh();
        const qint64 before = s.saveCount();
        s.setEnSpeechRate(1.2);
        QCOMPARE(s.saveCount(), before + 1);
        QVERIFY(!s.savePolicy().hasPendingSave());
    }

    // The state goes before the edit settles: the waiting save is dropped with it.
    void aGoneStateDropsItsWaitingSave()
    {
        AppState& s = fresh();
        s.savePolicy().apply(Timing::settled, [&] { s.setMaxCallDepth(3); });
        QCOMPARE(m_clock->pendingCount(), 1);
        closeState();
        m_clock->advance(1000); // would crash on a save through a destroyed state
        QCOMPARE(m_clock->pendingCount(), 0);
    }
};

TEGU_TEST_MAIN(TestSavePolicy)
#include "test_save_policy.moc"
