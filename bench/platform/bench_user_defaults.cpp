// Cost of store writes on the caller's thread (the main thread in the app). The writer
// thread's share, up to a durable flush, is waited for outside the timed region and
// reported as "writer_us". Iterations are fixed: each one really writes to disk.

#include "platform/user_defaults.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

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

} // namespace

BENCHMARK_MAIN();
