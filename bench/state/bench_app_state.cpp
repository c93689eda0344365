// Saving and loading a large history: 1,000 sessions of 100 messages, one session in ten
// carrying an inline image of 200 KB.
//
// BM_SaveAfterAppend: one message appended to a session, then a save. The timed part is
// the save on the calling (main) thread, as wall time and as that thread's CPU time
// ("main_cpu_ms", which a busy machine does not inflate); the store's writer, which joins
// the history and writes it, is waited for outside the timing and reported as "writer_ms".
// "bytes_per_save" is what the writer stored per save (the rewritten rows).
// BM_LoadHistory: opening the store and building the state from it, as start-up does.

#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QElapsedTimer>
#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <ctime>

using namespace tegu;

namespace {

constexpr int kSessions = 1000;
constexpr int kMessages = 100;
constexpr int kImageBytes = 200 * 1024;

double threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

QDateTime at(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

Message makeMessage(int session, int index)
{
    const bool fromUser = index % 2 == 0;
    Message m(QUuid::createUuid(), fromUser ? Message::MessageRole::user : Message::MessageRole::assistant,
              QStringLiteral("第 %1 条消息：").arg(index) + QString(240, QLatin1Char('x')), std::nullopt,
              at(1700000000000 + qint64(session) * 100000 + index * 1000));
    if (!fromUser) {
        m.inputTokens = 1200;
        m.outputTokens = 300;
        m.duration = 2.5;
        m.firstResponseTime = at(1700000000500 + qint64(session) * 100000 + index * 1000);
        m.parsedMarkdownJSON = QStringLiteral(R"([{"type":"paragraph","inlines":[{"type":"text","text":"x"}]}])");
    } else if (index == 0 && session % 10 == 0) {
        m.images = QStringList{QStringLiteral("data:image/png;base64,")
                               + QString::fromLatin1(QByteArray(kImageBytes * 3 / 4, '\x5a').toBase64())};
    }
    return m;
}

ChatSession makeSession(int index)
{
    ChatSession s;
    s.id = QUuid::createUuid();
    s.title = QStringLiteral("会话 %1").arg(index);
    s.contextCount = 3;
    s.memorySimilarityThreshold = 0.3;
    s.maxMemoryCount = 5;
    s.temperature = 0.7;
    s.createdAt = at(1700000000000 + qint64(index) * 100000);
    s.toolDepth = 0;
    s.selectedToolIds = {QStringLiteral("web-search"), QStringLiteral("web-content"),
                         QStringLiteral("system-notification")};
    s.messages.reserve(kMessages + 1000);
    for (int i = 0; i < kMessages; ++i)
        s.messages.append(makeMessage(index, i));
    return s;
}

// One history on disk, shared by the benchmarks.
struct History {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("defaults.sqlite3"));
    qint64 storedBytes = 0;

    History()
    {
        UserDefaults store(path);
        AppState state(store);
        QList<ChatSession> sessions;
        sessions.reserve(kSessions);
        for (int i = 0; i < kSessions; ++i)
            sessions.append(makeSession(i));
        state.setChatSessions(std::move(sessions));
        state.setCurrentSessionId(state.chatSessionAt(0).id);
        state.saveData();
        storedBytes = store.data(QStringLiteral("chatSessions"))->size();
    }
};

History& history()
{
    static History h;
    return h;
}

void BM_SaveAfterAppend(benchmark::State& bs)
{
    History& h = history();
    UserDefaults store(h.path);
    AppState state(store);
    state.saveData(); // the first save after a launch writes the history once
    store.flush();
    double writerNs = 0;
    double cpuNs = 0;
    double savedBytes = 0;
    qint64 saves = 0;
    qint64 rowsBefore = store.stats().rowsWritten;
    int next = 0;
    for (auto _ : bs) {
        // Sessions with an inline image (every tenth) are among those appended to.
        const int row = (next++ * 7) % kSessions;
        state.modifySessionAt(row, AppState::SessionChange::tail, [&](ChatSession& cs) {
            cs.messages.append(makeMessage(row, int(cs.messages.size())));
            cs.toolDepth = cs.toolDepth.value_or(0) + 1;
        });
        QElapsedTimer t;
        const double cpuBefore = threadCpuNs();
        t.start();
        state.saveData();
        bs.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        cpuNs += threadCpuNs() - cpuBefore;

        QElapsedTimer w;
        w.start();
        store.flush();
        writerNs += double(w.nsecsElapsed());
        const qint64 rows = store.stats().rowsWritten;
        if (rows != rowsBefore)
            savedBytes += double(store.data(QStringLiteral("chatSessions"))->size());
        rowsBefore = rows;
        ++saves;
    }
    bs.counters["main_cpu_ms"] = benchmark::Counter(cpuNs / 1e6 / double(saves));
    bs.counters["writer_ms"] = benchmark::Counter(writerNs / 1e6 / double(saves));
    bs.counters["bytes_per_save"] = benchmark::Counter(savedBytes / double(saves));
    bs.counters["sessions_encoded"] = double(state.lastSaveStats().sessionsEncoded);
    bs.counters["messages_encoded"] = double(state.lastSaveStats().messagesEncoded);
}
BENCHMARK(BM_SaveAfterAppend)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_LoadHistory(benchmark::State& bs)
{
    History& h = history();
    double openNs = 0;
    double stateNs = 0;
    double iterations = 0;
    for (auto _ : bs) {
        QElapsedTimer t;
        t.start();
        UserDefaults store(h.path);
        openNs += double(t.nsecsElapsed());
        t.restart();
        AppState state(store);
        stateNs += double(t.nsecsElapsed());
        benchmark::DoNotOptimize(state.chatSessionCount());
        if (state.chatSessionCount() < kSessions)
            bs.SkipWithError("history did not load");
        ++iterations;
        bs.PauseTiming(); // closing the store is not part of start-up
        store.flush();
        bs.ResumeTiming();
    }
    bs.counters["store_open_ms"] = openNs / 1e6 / iterations;
    bs.counters["state_ms"] = stateNs / 1e6 / iterations;
    bs.counters["stored_MB"] = double(h.storedBytes) / 1e6;
}
BENCHMARK(BM_LoadHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    // Start-up schedules delayed work (the session switch, the MCP reconnection): it needs
    // an application object, as in the real process.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
