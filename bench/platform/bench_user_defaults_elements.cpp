// A history stored one row per element: 1,000 elements of about 40 KB, one in ten with
// 270 KB more (the size of a session of 100 messages, some with an inline image).
//
// Each save benchmark times the call on the saving (main) thread; the writer's own time
// ("writer_ms") and what it wrote ("MB_per_save", "elements_per_save", in 10^6 bytes) come
// from the store's counters, after a flush outside the timing; "disk_MB_per_save" is what
// the process handed to write calls in the save and the flush (the log and the checkpoint).
// BM_OpenHistory times opening the store file, as start-up does, for either form.

#include "common/bench_main.h"
#include "platform/user_defaults.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using tegu::UserDefaults;

namespace {

constexpr int kElements = 1000;
const QString kKey = QStringLiteral("chatSessions");

QByteArray elementBytes(int index, int version)
{
    const int size = 40 * 1024 + (index % 10 == 0 ? 270 * 1024 : 0);
    QByteArray bytes = QStringLiteral("{\"id\":\"S%1\",\"v\":%2,\"text\":\"").arg(index).arg(version).toUtf8();
    bytes += QByteArray(size, 'x');
    return bytes + "\"}";
}

UserDefaults::Elements history()
{
    UserDefaults::Elements list;
    list.reserve(kElements);
    for (int i = 0; i < kElements; ++i)
        list.append({QStringLiteral("S%1").arg(i), elementBytes(i, 0)});
    return list;
}

struct Store {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("defaults.sqlite3"));
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(path);
    UserDefaults::Elements list = history();

    Store()
    {
        defaults->setElements(kKey, list);
        defaults->flush();
    }
};

// Saves with change(list) before each; the writer is waited for outside the timing.
template <typename Change>
void runSaves(benchmark::State& state, Change change)
{
    Store store;
    UserDefaults& s = *store.defaults;
    const UserDefaults::Stats before = s.stats();
    int version = 0;
    double diskBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        change(store.list, ++version);
        const qint64 diskBefore = tegu::bench::processWrittenBytes();
        state.ResumeTiming();
        s.setElements(kKey, store.list);
        state.PauseTiming();
        s.flush();
        diskBytes += double(tegu::bench::processWrittenBytes() - diskBefore);
        state.ResumeTiming();
    }
    const UserDefaults::Stats after = s.stats();
    const double saves = double(state.iterations());
    state.counters["writer_ms"] = double(after.writerNanos - before.writerNanos) / 1e6 / saves;
    state.counters["MB_per_save"] = double(after.bytesWritten - before.bytesWritten) / 1e6 / saves;
    state.counters["elements_per_save"] = double(after.elementsWritten - before.elementsWritten) / saves;
    state.counters["disk_MB_per_save"] = diskBytes / 1e6 / saves;
}

// A message appended to one session: that element grows by a message.
void BM_SaveAppendToOneElement(benchmark::State& state)
{
    runSaves(state, [](UserDefaults::Elements& list, int version) {
        const int at = (version * 37) % kElements;
        QByteArray grown = list[at].bytes;
        grown.insert(grown.size() - 2, QByteArray(700, 'm'));
        list[at].bytes = grown;
    });
}
BENCHMARK(BM_SaveAppendToOneElement)->Unit(benchmark::kMillisecond)->Iterations(50);

// A renamed session: one element changes, its size stays.
void BM_SaveRenameOneElement(benchmark::State& state)
{
    runSaves(state, [](UserDefaults::Elements& list, int version) {
        const int at = (version * 37) % kElements;
        list[at].bytes = elementBytes(at, version);
    });
}
BENCHMARK(BM_SaveRenameOneElement)->Unit(benchmark::kMillisecond)->Iterations(50);

// A new session, placed first as new sessions are.
void BM_SaveNewElementAtFront(benchmark::State& state)
{
    runSaves(state, [](UserDefaults::Elements& list, int version) {
        list.prepend({QStringLiteral("N%1").arg(version), elementBytes(version, 0)});
    });
}
BENCHMARK(BM_SaveNewElementAtFront)->Unit(benchmark::kMillisecond)->Iterations(50);

// A session moved to the front (the most recently used first).
void BM_SaveMoveToFront(benchmark::State& state)
{
    runSaves(state, [](UserDefaults::Elements& list, int version) {
        list.move((version * 37) % kElements, 0);
    });
}
BENCHMARK(BM_SaveMoveToFront)->Unit(benchmark::kMillisecond)->Iterations(50);

// The first save of a history found stored whole: it becomes element rows in one transaction.
void BM_ConvertWholeHistory(benchmark::State& state)
{
    const UserDefaults::Elements list = history();
    QByteArray whole("[");
    for (qsizetype i = 0; i < list.size(); ++i)
        whole += (i > 0 ? "," : "") + list.at(i).bytes;
    whole += ']';
    double writerNs = 0;
    double bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>();
        store->defaults->setData(kKey, whole);
        store->defaults->flush();
        const UserDefaults::Stats before = store->defaults->stats();
        state.ResumeTiming();
        store->defaults->setElements(kKey, list);
        state.PauseTiming();
        store->defaults->flush();
        const UserDefaults::Stats after = store->defaults->stats();
        writerNs += double(after.writerNanos - before.writerNanos);
        bytes += double(after.bytesWritten - before.bytesWritten);
        store.reset();
        state.ResumeTiming();
    }
    state.counters["writer_ms"] = writerNs / 1e6 / double(state.iterations());
    state.counters["MB_per_save"] = bytes / 1e6 / double(state.iterations());
}
BENCHMARK(BM_ConvertWholeHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

// Opening a store that holds the history: Arg(0) stored whole, Arg(1) by element.
void BM_OpenHistory(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.sqlite3"));
    {
        UserDefaults s(path);
        const UserDefaults::Elements list = history();
        if (state.range(0) == 1) {
            s.setElements(kKey, list);
        } else {
            QByteArray whole("[");
            for (qsizetype i = 0; i < list.size(); ++i)
                whole += (i > 0 ? "," : "") + list.at(i).bytes;
            s.setData(kKey, whole + ']');
        }
    }
    for (auto _ : state) {
        auto s = std::make_unique<UserDefaults>(path);
        benchmark::DoNotOptimize(s->keys());
        state.PauseTiming(); // closing is not part of opening
        s.reset();
        state.ResumeTiming();
    }
    state.SetLabel(state.range(0) == 1 ? "by element" : "whole");
}
BENCHMARK(BM_OpenHistory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

TEGU_BENCH_MAIN()
