/*
 * Tests the helpers that move work between threads and those that prepare text for the log, plus
 * the Result type. The threading tests hand lambdas to the main thread, a serial queue, a
 * background pool or a group, then wait on the event loop, a semaphore or the queue itself before
 * they read what the lambdas wrote. The logging tests compare redacted, shortened or escaped text
 * with table rows.
 */
#include "common/test_main.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/result.h"

#include <QAtomicInt>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

using namespace tegu;

class TestDispatchLog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void postToMainRunsAfterCallerReturns()
    {
        bool ran = false;
        postToMain([&] { ran = true; });
        // The test is itself on the main thread, so the task can run only once QTRY_VERIFY lets
        // the event loop turn.
        QVERIFY(!ran);
        QTRY_VERIFY(ran);
    }

    void postAfterDroppedWhenContextDies()
    {
        bool ran = false;
        auto* ctx = new QObject;
        postAfter(20, ctx, [&] { ran = true; });
        delete ctx;
        // Waits four times the delay with the event loop running, so a task that had survived its
        // context would have shown up.
        QTest::qWait(80);
        QVERIFY(!ran);
    }

    void postAfterFromWorkerRunsOnContextThread()
    {
        QObject ctx;
        QThread* ranOn = nullptr;
        // The job ends right after the call, long before the 10 ms are over, so the task cannot
        // depend on the worker thread. It has to arrive on the thread ctx lives in, which is the
        // test's.
        runInBackground([&] { postAfter(10, &ctx, [&] { ranOn = QThread::currentThread(); }); });
        QTRY_VERIFY(ranOn != nullptr);
        QCOMPARE(ranOn, QThread::currentThread());
    }

    void serialQueueKeepsOrder()
    {
        SerialQueue q(QStringLiteral("com.tegu.test"));
        QList<int> order;
        for (int i = 0; i < 200; ++i)
            q.async([&order, i] { order.append(i); });
        // The list has no lock: the queue runs one task at a time, and the test reads it only
        // after the queue is idle.
        q.waitForIdle();
        QCOMPARE(order.size(), 200);
        for (int i = 0; i < 200; ++i)
            QCOMPARE(order[i], i);
    }

    // Queues on a shared pool: each keeps its order and runs one task at a time, though the
    // pool has more threads than one queue may use; a queue's end waits for its tasks.
    void serialQueuesShareAPool()
    {
        QThreadPool pool;
        // Four queues compete for three threads, so they have to take turns, yet there are enough
        // threads for two tasks of one queue to overlap if the queue allowed it.
        pool.setMaxThreadCount(3);
        QList<int> orders[4];
        std::atomic<int> running[4] = {};
        std::atomic<bool> overlapped{false};
        {
            // The queues are destroyed at the end of this block, and each waits for its tasks
            // there. The lists and counters are declared outside because the tasks hold references
            // to them, and they may be read without a lock afterwards.
            std::vector<std::unique_ptr<SerialQueue>> queues;
            for (int q = 0; q < 4; ++q)
                queues.push_back(std::make_unique<SerialQueue>(QStringLiteral("com.tegu.test"), pool));
            for (int i = 0; i < 300; ++i)
                for (int q = 0; q < 4; ++q)
                    queues[q]->async([&, q, i] {
                        // fetch_add returns the count before the addition, so anything but 0 means
                        // another task of the same queue has started and not yet finished.
                        if (running[q].fetch_add(1) != 0)
                            overlapped = true;
                        orders[q].append(i);
                        running[q].fetch_sub(1);
                    });
        }
        QVERIFY(!overlapped);
        for (int q = 0; q < 4; ++q) {
            QCOMPARE(orders[q].size(), 300);
            for (int i = 0; i < 300; ++i)
                QCOMPARE(orders[q][i], i);
        }
    }

    // Our background work on pools of its own, each bounded: filled with jobs that wait, a pool
    // takes no more threads than its bound, and Qt's global pool (its drawing waits on it) and
    // our other pools still run a job at once.
    void backgroundPoolsLeaveTheOthersFree_data()
    {
        QTest::addColumn<int>("pool");
        QTest::newRow("compute") << int(BackgroundPool::compute);
        QTest::newRow("files") << int(BackgroundPool::files);
        QTest::newRow("programs") << int(BackgroundPool::programs);
    }
    void backgroundPoolsLeaveTheOthersFree()
    {
        QFETCH(int, pool);
        const auto filled = BackgroundPool(pool);
        const int bound = backgroundPool(filled).maxThreadCount();
        QVERIFY(bound >= 1 && bound <= 8);
        // More jobs than either the bound or the global pool's size: with a bound of 4 and 16
        // global threads it is 20. Had they gone to the global pool, they would fill it and the
        // check below would fail.
        const int jobs = std::max(bound, QThreadPool::globalInstance()->maxThreadCount()) + 4;
        // The gate and the counter are shared with the jobs, so they outlive this function if a
        // failed check leaves it while jobs still wait.
        auto gate = std::make_shared<QSemaphore>();
        auto running = std::make_shared<std::atomic<int>>(0);
        // Enough permits for every counted job and the four extra ones of the compute row. On the
        // normal path the gate is opened twice, which only leaves permits unused.
        const auto opened = qScopeGuard([gate, jobs] { gate->release(jobs + 4); }); // also when a check fails
        for (int i = 0; i < jobs; ++i)
            runInBackground(filled, [gate, running] {
                ++*running;
                gate->acquire();
                --*running;
            });
        // Without a pool argument the work must land in the compute pool and queue behind the
        // others. These four are not counted in running.
        if (filled == BackgroundPool::compute)
            for (int i = 0; i < 4; ++i)
                runInBackground([gate] { gate->acquire(); }); // the compute pool's, too
        // First waits for the pool to fill up to its bound, then gives a surplus job 100 ms to
        // start before counting again.
        QTRY_COMPARE(running->load(), bound);
        QTest::qWait(100);
        QCOMPARE(running->load(), bound);

        QSemaphore ran;
        QThreadPool::globalInstance()->start([&ran] { ran.release(); });
        // Blocks the test thread without turning its event loop, so the job has to be run by a
        // pool thread alone.
        QVERIFY2(ran.tryAcquire(1, 2000), "Qt's global pool is held by our jobs");
        for (BackgroundPool other : {BackgroundPool::compute, BackgroundPool::files, BackgroundPool::programs}) {
            if (other == filled)
                continue;
            runInBackground(other, [&ran] { ran.release(); });
            QVERIFY2(ran.tryAcquire(1, 2000), qPrintable(QStringLiteral("pool %1 is starved").arg(int(other))));
        }
        gate->release(jobs + 4);
        QVERIFY(backgroundPool(filled).waitForDone(10000));
        QCOMPARE(running->load(), 0);
    }

    void groupNotifiesOnceWhenAllLeft()
    {
        auto g = DispatchGroup::create();
        QObject ctx;
        int fired = 0;
        // All eight enter before notify() is called, so the group is not empty at that point and
        // cannot fire early.
        for (int i = 0; i < 8; ++i)
            g->enter();
        g->notify(&ctx, [&] { ++fired; });
        for (int i = 0; i < 8; ++i)
            runInBackground([g] { QThread::msleep(5); g->leave(); });
        QTRY_COMPARE(fired, 1);
        // Leaves time for a second, unwanted notification to arrive.
        QTest::qWait(30);
        QCOMPARE(fired, 1);
        QCOMPARE(g->pending(), 0);
    }

    void redaction_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("mustNotContain");
        QTest::addColumn<QString>("mustContain");
        QTest::newRow("bearer") << "Authorization: Bearer sk-abc123" << "sk-abc123" << "***";
        QTest::newRow("json token") << "{\"token\":\"s3cr3t\"}" << "s3cr3t" << "***";
        QTest::newRow("query key") << "https://x/y?api_key=zzz&a=1" << "zzz" << "a=1";
        // The 12 base64 characters without padding stand for 12 / 4 * 3 = 9 bytes, the size shown
        // in place of the data.
        QTest::newRow("data url") << "img data:image/png;base64,AAAABBBBCCCC end" << "AAAABBBBCCCC"
                                  << "data:image/png;base64,…(9 bytes)";
    }
    void redaction()
    {
        QFETCH(QString, input);
        QFETCH(QString, mustNotContain);
        QFETCH(QString, mustContain);
        const QString out = redactText(input);
        QVERIFY2(!out.contains(mustNotContain), qPrintable(out));
        QVERIFY2(out.contains(mustContain), qPrintable(out));
    }

    void urlForLogDropsQueryAndUser()
    {
        // The user, password, query and fragment go; the scheme, host, port and path stay.
        QCOMPARE(urlForLog(QUrl(QStringLiteral("https://user:pw@h.example:8443/a/b?token=x#f"))),
                 QStringLiteral("https://h.example:8443/a/b"));
        QVERIFY(isSecretHeaderName("AUTHORIZATION"));
        QVERIFY(isSecretHeaderName("x-api-key"));
        QVERIFY(!isSecretHeaderName("Content-Type"));
    }

    // A peer's value goes into one line, however it is made; text of any script stays as it is.
    void peerValuesAreEscaped_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("logged");
        QTest::newRow("plain, any script") << "/v1/x 你好 ✓ é" << "/v1/x 你好 ✓ é";
        QTest::newRow("line feed") << "/v1/x\n[ModelGateway] 伪造" << "/v1/x\\n[ModelGateway] 伪造";
        QTest::newRow("carriage return and tab") << "a\rb\tc" << "a\\rb\\tc";
        QTest::newRow("terminal escape, NUL, DEL") << QStringLiteral("a\x1b[2Jb") + QChar(0) + QChar(0x7f)
                                                   << "a\\x1b[2Jb\\x00\\x7f";
        QTest::newRow("C1 control") << QString(QChar(0x85)) << "\\x85";
        QTest::newRow("line and paragraph separators") << QString(QChar(0x2028)) + QChar(0x2029)
                                                       << "\\u2028\\u2029";
        // The value holds one backslash and the letter n, and the backslash is not doubled. A
        // logged \n can therefore be either an escaped line feed or these two characters.
        QTest::newRow("backslash stays") << "C:\\n" << "C:\\n";
    }
    void peerValuesAreEscaped()
    {
        QFETCH(QString, value);
        QFETCH(QString, logged);
        QCOMPARE(escapedForLog(value), logged);
    }

    void urlForLogEscapesWhatItDecodes()
    {
        // %0A and %0D become a real line feed and carriage return when the path is decoded, so the
        // escaping has to come after the decoding.
        QCOMPARE(urlForLog(QUrl(QStringLiteral("http://127.0.0.1:1/a%0Ab%0D"))), QStringLiteral("http://127.0.0.1:1/a\\nb\\r"));
    }

    void logCaptureSeesLines()
    {
        // The capture has to exist before the line is logged.
        LogCapture cap;
        logLine(QStringLiteral("[Test] ✓ hello"));
        QVERIFY(cap.contains(QStringLiteral("✓ hello")));
    }

    void resultCarriesValueOrError()
    {
        Result<int, QString> ok = 3;
        Result<int, QString> bad = makeErr(QStringLiteral("boom"));
        QVERIFY(ok.isOk());
        QCOMPARE(ok.value(), 3);
        QVERIFY(bad.isErr());
        QCOMPARE(bad.error(), QStringLiteral("boom"));
        // An error holds no value, so the fallback passed in comes back.
        QCOMPARE(bad.valueOr(7), 7);
    }
};

TEGU_TEST_MAIN(TestDispatchLog)
#include "test_dispatch_log.moc"
