// Cost of store writes on the caller's thread (the main thread in the app). The writer
// thread's share, up to a durable flush, is waited for outside the timed region and
// reported as "writer_us" (the burst benchmark at the end times the writer instead).
// Iterations are fixed: each one really writes to disk.

#include "common/bench_main.h"
#include "platform/user_defaults.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using tegu::UserDefaults;

namespace {

constexpr qsizetype kBig = 1 << 20;

struct Store {
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("defaults.sqlite3"))};
};

// Waits for the writer outside the timing and adds its time to the counter.
void flushUntimed(benchmark::State& state, UserDefaults& s, double& writerNs)
{
    state.PauseTiming();
    QElapsedTimer t;
    t.start();
    s.flush();
    writerNs += double(t.nsecsElapsed());
    state.ResumeTiming();
}

void finish(benchmark::State& state, const UserDefaults& s, double writerNs)
{
    state.counters["writer_us"] = benchmark::Counter(writerNs / 1000.0, benchmark::Counter::kAvgIterations);
    state.counters["rows"] = double(s.stats().rowsWritten);
}

// A new 1 MB value every time: the writer compares and rewrites the row.
void BM_SetData1MB_Changed(benchmark::State& state)
{
    Store store;
    QByteArray value(kBig, 'a');
    store.defaults.setData(QStringLiteral("chatSessions"), value);
    store.defaults.flush();
    double writerNs = 0;
    qint64 i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        value[i++ % kBig] ^= 1; // detaches: a new buffer, as a fresh encoding would be
        state.ResumeTiming();
        store.defaults.setData(QStringLiteral("chatSessions"), value);
        flushUntimed(state, store.defaults, writerNs);
    }
    finish(state, store.defaults, writerNs);
}
BENCHMARK(BM_SetData1MB_Changed)->Unit(benchmark::kMicrosecond)->Iterations(300);

// The same 1 MB bytes again, in a separate buffer: compared, not written.
void BM_SetData1MB_Unchanged(benchmark::State& state)
{
    Store store;
    const QByteArray stored(kBig, 'a');
    store.defaults.setData(QStringLiteral("chatSessions"), stored);
    store.defaults.flush();
    const QByteArray equal(kBig, 'a');
    double writerNs = 0;
    for (auto _ : state) {
        store.defaults.setData(QStringLiteral("chatSessions"), equal);
        flushUntimed(state, store.defaults, writerNs);
    }
    finish(state, store.defaults, writerNs);
}
BENCHMARK(BM_SetData1MB_Unchanged)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// A whole save: 45 keys (ten 100 KB JSON lists, texts, flags, numbers, a date), one changed.
void BM_Batch45_OneChanged(benchmark::State& state)
{
    Store store;
    std::vector<QByteArray> lists;
    for (int i = 0; i < 10; ++i)
        lists.emplace_back(100 * 1024, char('a' + i));
    const QDateTime date = QDateTime::currentDateTimeUtc();
    auto save = [&](qint64 generation) {
        auto b = store.defaults.batch();
        for (int i = 0; i < 10; ++i)
            b.setData(QStringLiteral("list%1").arg(i), lists[size_t(i)]);
        for (int i = 0; i < 10; ++i)
            b.setString(QStringLiteral("text%1").arg(i), QStringLiteral("value %1").arg(i));
        for (int i = 0; i < 10; ++i)
            b.setBool(QStringLiteral("flag%1").arg(i), i % 2 == 0);
        for (int i = 0; i < 8; ++i)
            b.setInteger(QStringLiteral("int%1").arg(i), i == 0 ? generation : i);
        for (int i = 0; i < 6; ++i)
            b.setDouble(QStringLiteral("double%1").arg(i), 0.5 * i);
        b.setDate(QStringLiteral("date"), date);
        b.commit();
    };
    save(0);
    store.defaults.flush();
    double writerNs = 0;
    qint64 generation = 0;
    for (auto _ : state) {
        save(++generation);
        flushUntimed(state, store.defaults, writerNs);
    }
    finish(state, store.defaults, writerNs);
}
BENCHMARK(BM_Batch45_OneChanged)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// Twenty saves of a whole state whose 50 MB history is joined by a producer on the writer
// thread, as fast as the caller can make them (a burst of tool rounds). Arg 0 paces them:
// each save waits until the writer has started joining the previous one, so nothing can
// be merged and the writer joins and writes every save, which is what it did before
// saves queued together were merged. Arg 1 is the burst. The reported time is the wall
// time from the first save until flush() returns, which the writer's work decides;
// "main_us" is the caller's own time in commit().
void BM_Burst20_Producer50MB(benchmark::State& state)
{
    constexpr int kSaves = 20;
    constexpr int kPieces = 1000;
    constexpr qsizetype kPieceBytes = 50 * 1024 * 1024 / kPieces;
    const bool burst = state.range(0) == 1;
    Store store;
    QList<QByteArray> pieces;
    for (int i = 0; i < kPieces; ++i)
        pieces.append(QByteArray(kPieceBytes, char('a' + i % 26)));
    auto started = std::make_shared<QSemaphore>();
    auto joins = std::make_shared<std::atomic<int>>(0);
    qint64 generation = 0;
    auto save = [&] {
        // One session changed: a new buffer for its piece, the others shared.
        const qsizetype changed = generation % kPieces;
        pieces[changed] = QByteArray(kPieceBytes, char('A' + generation++ % 26));
        auto b = store.defaults.batch();
        b.setInteger(QStringLiteral("generation"), generation);
        b.setDataProducer(QStringLiteral("chatSessions"), [pieces, started, joins] {
            started->release();
            ++*joins;
            return pieces.join(',');
        });
        b.commit();
    };
    save();
    store.defaults.flush();
    started->acquire(started->available());
    joins->store(0);
    const qint64 transactionsBefore = store.defaults.stats().transactions;
    double mainNs = 0;
    double wallNs = 0;
    for (auto _ : state) {
        QElapsedTimer wall;
        wall.start();
        for (int i = 0; i < kSaves; ++i) {
            QElapsedTimer t;
            t.start();
            save();
            mainNs += double(t.nsecsElapsed());
            if (!burst)
                started->acquire();
        }
        store.defaults.flush();
        const double ns = double(wall.nsecsElapsed());
        wallNs += ns;
        state.SetIterationTime(ns / 1e9);
        started->acquire(started->available());
    }
    const double iterations = double(state.iterations());
    state.counters["writer_ms"] = wallNs / 1e6 / iterations;
    state.counters["main_us"] = mainNs / 1000.0 / iterations / kSaves;
    state.counters["joins"] = double(joins->load()) / iterations;
    state.counters["transactions"] = double(store.defaults.stats().transactions - transactionsBefore) / iterations;
    state.SetLabel(burst ? "burst" : "paced, one save per transaction");
}
BENCHMARK(BM_Burst20_Producer50MB)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A save made while the store gives free room back at its start: a file made before the store
// vacuumed in steps (so rewritten once), 64 MB kept and 64 MB free. The reported time runs
// from the save until another connection reads it from the file;
// "quit_ms" the close that follows at once, the room still being given back.
void BM_SaveDuringReclaim(benchmark::State& state)
{
    double quitNs = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("defaults.sqlite3")));
        {
            sqlite3* db = nullptr;
            sqlite3_open(path.constData(), &db);
            sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; "
                         "CREATE TABLE defaults (key TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, value BLOB); "
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) "
                         "INSERT INTO defaults SELECT 'kept' || i, 0, randomblob(1048576) FROM n; "
                         "INSERT INTO defaults VALUES ('big', 0, zeroblob(67108864)); DELETE FROM defaults WHERE key = 'big'",
                         nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
        auto running = std::make_shared<QSemaphore>();
        UserDefaults::setRewriteProbe([running](const std::atomic<bool>&) {
            if (running->available() == 0)
                running->release();
        });
        auto store = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.sqlite3")));
        running->acquire();
        UserDefaults::setRewriteProbe({});
        QElapsedTimer t;
        t.start();
        store->setInteger(QStringLiteral("later"), 7);
        sqlite3* reader = nullptr;
        sqlite3_open_v2(path.constData(), &reader, SQLITE_OPEN_READONLY, nullptr);
        for (bool found = false; !found;) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(reader, "SELECT 1 FROM defaults WHERE key = 'later'", -1, &st, nullptr);
            found = sqlite3_step(st) == SQLITE_ROW;
            sqlite3_finalize(st);
            if (!found)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        sqlite3_close(reader); // before the close: a reader left open would keep the rewrite's copy out
        QElapsedTimer quit;
        quit.start();
        store.reset();
        quitNs += double(quit.nsecsElapsed());
    }
    state.counters["quit_ms"] = quitNs / 1e6 / double(state.iterations());
}
BENCHMARK(BM_SaveDuringReclaim)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

TEGU_BENCH_MAIN()
