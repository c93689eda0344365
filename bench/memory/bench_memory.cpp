// Memory benchmarks, in a temporary HOME; results on standard error:
//   BM_SearchMemories/<count>/<dimensions>: one search over every memory as a global memory,
//     with the index warm (as between two changes): candidates, scores, order and cut.
//   BM_SaveAfterAddingMemory: saving the state after one memory is appended to 1,000 memories
//     of 1,536 dimensions, the store's writer included (saveData + flush).
//   BM_SearchMainThread/<count>/<dimensions>/<first>: one search through the memory store, from
//     the call to its answer on the main thread: the first after the memories were set (first=1:
//     the index of norms made) or the next (first=0). Counters: the main thread's longest busy
//     stretch and its CPU time over the search, in ms (main_longest_ms, main_cpu_ms).

#include "common/bench_main.h"
#include "common/main_thread_probe.h"
#include "memory/memory_search.h"
#include "memory/memory_store.h"
#include "model_client/ai_service.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <ctime>

using namespace tegu;

namespace {

QList<double> randomVector(QRandomGenerator& g, int dim)
{
    QList<double> v(dim);
    for (double& x : v)
        x = g.generateDouble() * 2 - 1;
    return v;
}

QList<Memory> randomMemories(int count, int dim)
{
    QRandomGenerator g(1);
    QList<Memory> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        Memory m;
        m.id = QUuid::createUuid();
        m.content = QStringLiteral("memory %1").arg(i);
        m.isGlobal = true;
        m.embedding = randomVector(g, dim);
        m.createdAt = m.updatedAt = QDateTime::currentDateTimeUtc();
        out.append(std::move(m));
    }
    return out;
}

void BM_SearchMemories(benchmark::State& state)
{
    const int count = int(state.range(0)), dim = int(state.range(1));
    const QList<Memory> memories = randomMemories(count, dim);
    QRandomGenerator g(2);
    const QList<double> query = randomVector(g, dim);
    MemoryIndex index;
    index.snapshot(memories, {}, query, {}, 0.0, 5); // warm: norms computed once
    for (auto _ : state) {
        const auto hits = scoreMemories(index.snapshot(memories, {}, query, {}, 0.0, 5));
        benchmark::DoNotOptimize(hits.size());
    }
    state.counters["memories"] = count;
    state.counters["dimensions"] = dim;
}
BENCHMARK(BM_SearchMemories)
    ->ArgsProduct({{1000, 10000, 50000}, {768, 1536, 3072}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SaveAfterAddingMemory(benchmark::State& state)
{
    QTemporaryDir dir;
    UserDefaults store(dir.filePath(QStringLiteral("defaults.sqlite3")));
    AppState app(store, AppState::Initialisation::loadOnly);
    app.setMemories(randomMemories(1000, 1536));
    app.saveData();
    store.flush();
    QRandomGenerator g(3);
    for (auto _ : state) {
        state.PauseTiming();
        QList<Memory> memories = app.memories();
        Memory m = randomMemories(1, 1536).first();
        memories.append(m);
        app.setMemories(std::move(memories));
        state.ResumeTiming();
        app.saveData();
        store.flush();
    }
    state.counters["memories"] = double(app.memories().size());
}
BENCHMARK(BM_SaveAfterAddingMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

qint64 mainThreadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void BM_SearchMainThread(benchmark::State& state)
{
    const int count = int(state.range(0)), dim = int(state.range(1));
    const bool first = state.range(2) != 0;
    QTemporaryDir dir;
    UserDefaults store(dir.filePath(QStringLiteral("defaults.sqlite3")));
    AppState app(store, AppState::Initialisation::loadOnly);
    app.setMemories(randomMemories(count, dim));
    AIService ai;
    QRandomGenerator g(4);
    const QList<double> query = randomVector(g, dim);
    const auto search = [&](MemoryStore& memories) {
        QEventLoop loop;
        memories.searchMemoriesAsync(query, {}, 0.3, 5, &loop, [&](QList<MemoryHit>) { loop.quit(); });
        loop.exec();
    };
    double longest = 0, cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // a new store has no index yet; the next search finds it made
        MemoryStore memories(app, ai);
        if (!first)
            search(memories);
        tegu::test::MainThreadProbe probe;
        probe.start();
        const qint64 cpuBefore = mainThreadCpuMs();
        state.ResumeTiming();
        search(memories);
        state.PauseTiming();
        cpu += double(mainThreadCpuMs() - cpuBefore);
        probe.stop();
        longest = std::max(longest, double(probe.longestOwnMs()));
        state.ResumeTiming();
    }
    state.counters["main_longest_ms"] = longest;
    state.counters["main_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SearchMainThread)
    ->Args({100000, 64, 1})
    ->Args({100000, 64, 0})
    ->Args({100000, 256, 1})
    ->Args({100000, 256, 0})
    ->Args({10000, 1536, 1})
    ->Args({10000, 1536, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

} // namespace

// Diagnostic lines go to /dev/null; results to standard error.
int main(int argc, char** argv) { return tegu::bench::run(argc, argv, true); }
