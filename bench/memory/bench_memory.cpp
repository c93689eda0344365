// Memory benchmarks, in a temporary HOME; results on standard error:
//   BM_SearchMemories/<count>/<dimensions>: one search over every memory as a global memory,
//     with the index warm (as between two changes): candidates, scores, order and cut.
//   BM_SaveAfterAddingMemory: saving the state after one memory is appended to 1,000 memories
//     of 1,536 dimensions, the store's writer included (saveData + flush).

#include "common/bench_main.h"
#include "memory/memory_search.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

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

} // namespace

// Diagnostic lines go to /dev/null; results to standard error.
int main(int argc, char** argv) { return tegu::bench::run(argc, argv, true); }
