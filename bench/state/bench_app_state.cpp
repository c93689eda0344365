// Saving and loading a large history: 1,000 sessions of 100 messages, one session in ten
// carrying an inline image of 200 KB.
//
// BM_SaveAfterAppend: one message appended to a session, then a save, in a state that has
// saved since launch. The time column is the save on the calling (main) thread, the one the
// goal bounds; "main_cpu_ms" is that thread's CPU time (which a busy machine does not
// inflate). The store's writer is waited for outside the timing.
// BM_SaveAfterAppendWriter: the same saves; the time column is the writer's, from the save
// until the store has written it, and "MB/s" / "MB_per_save" what it wrote (the value bytes
// of the rewritten rows). "disk_MB_per_save" is what the process handed to write calls in
// that time (the log, and the checkpoint's copy into the database file, which the store's
// counter does not see); "saves_within_goal" the share of saves whose disk bytes stay within
// twice the changed rows plus 64 KB.
// BM_FirstSaveAfterLaunch: the first save of a state just loaded from the history, after
// one appended message (main thread), which writes more than the later ones.
// BM_StartUpFreshProcess: a new process that opens the store and builds the state as
// start-up does, timed from its launch until the state is ready (loading libraries
// included, teardown left out); Arg 0 is an empty store, Arg 1 the history. The child's own
// figures: "store_ms" opening the store, "state_ms" building the state, "rss_MB" and
// "peak_MB" its resident and peak memory once ready.

#include "common/bench_main.h"
#include "common/history_fixture.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QElapsedTimer>
#include <QFile>
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <ctime>

using namespace tegu;

namespace {

using bench::History;
using bench::history;
using bench::kSessions;
using bench::makeMessage;
using bench::processWrittenBytes;

double threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// Appends to a session and saves, `iterations` times, from a state that has saved once
// since it was loaded. Reports the main thread's and the writer's time per save.
struct AppendAndSave {
    History& h = history();
    UserDefaults store{h.path};
    AppState state{store};
    int next = 0;

    AppendAndSave()
    {
        state.saveData(); // the first save after a launch (its own benchmark)
        store.flush();
    }

    // One append and save; the main thread's wall and CPU nanoseconds, and the writer's.
    struct Times {
        double mainNs, mainCpuNs, writerNs;
        qint64 writtenBytes;
        qint64 diskBytes;
    };
    Times step()
    {
        // Sessions with an inline image (every tenth) are among those appended to.
        const int row = (next++ * 7) % kSessions;
        state.modifySessionAt(row, AppState::SessionChange::tail, [&](ChatSession& cs) {
            cs.messages.append(makeMessage(row, int(cs.messages.size())));
            cs.toolDepth = cs.toolDepth.value_or(0) + 1;
        });
        const qint64 bytesBefore = store.stats().bytesWritten;
        QElapsedTimer t;
        const double cpuBefore = threadCpuNs();
        t.start();
        state.saveData();
        Times times{double(t.nsecsElapsed()), threadCpuNs() - cpuBefore, 0, 0, 0};
        const qint64 diskBefore = processWrittenBytes();
        t.restart();
        store.flush(); // also checkpoints, as the app does when it is left
        times.writerNs = double(t.nsecsElapsed());
        times.diskBytes = processWrittenBytes() - diskBefore;
        // The value bytes of every row the save wrote: with one row per session, the
        // rewritten sessions, not the whole history.
        times.writtenBytes = store.stats().bytesWritten - bytesBefore;
        return times;
    }
};

void BM_SaveAfterAppend(benchmark::State& bs)
{
    AppendAndSave run;
    double cpuNs = 0;
    for (auto _ : bs) {
        const auto times = run.step();
        bs.SetIterationTime(times.mainNs / 1e9);
        cpuNs += times.mainCpuNs;
    }
    bs.counters["main_cpu_ms"] = cpuNs / 1e6 / double(bs.iterations());
    bs.counters["sessions_encoded"] = double(run.state.lastSaveStats().sessionsEncoded);
    bs.counters["messages_encoded"] = double(run.state.lastSaveStats().messagesEncoded);
}
BENCHMARK(BM_SaveAfterAppend)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_SaveAfterAppendWriter(benchmark::State& bs)
{
    AppendAndSave run;
    double bytes = 0;
    double diskBytes = 0;
    double writerNs = 0;
    int withinGoal = 0;
    for (auto _ : bs) {
        const auto times = run.step();
        bs.SetIterationTime(times.writerNs / 1e9);
        bytes += double(times.writtenBytes);
        diskBytes += double(times.diskBytes);
        writerNs += times.writerNs;
        withinGoal += times.diskBytes <= 2 * times.writtenBytes + 64 * 1024 ? 1 : 0;
    }
    bs.counters["MB_per_save"] = bytes / 1e6 / double(bs.iterations());
    bs.counters["disk_MB_per_save"] = diskBytes / 1e6 / double(bs.iterations());
    bs.counters["saves_within_goal"] = double(withinGoal) / double(bs.iterations());
    bs.counters["MB/s"] = bytes / 1e6 / (writerNs / 1e9);
}
BENCHMARK(BM_SaveAfterAppendWriter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FirstSaveAfterLaunch(benchmark::State& bs)
{
    History& h = history();
    for (auto _ : bs) {
        UserDefaults store(h.path);
        AppState state(store);
        state.modifySessionAt(0, AppState::SessionChange::tail, [&](ChatSession& cs) {
            cs.messages.append(makeMessage(0, int(cs.messages.size())));
        });
        QElapsedTimer t;
        t.start();
        state.saveData();
        bs.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        store.flush();
    }
}
BENCHMARK(BM_FirstSaveAfterLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr const char* kChildOption = "--start-up-child=";
constexpr const char* kReady = "start-up-ready"; // after the state's own diagnostic lines

// A line of /proc/self/status in kilobytes ("VmRSS", "VmHWM"); 0 when missing.
qint64 statusKB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// The child of BM_StartUpFreshProcess: start-up on the store at `path`, then one line with
// the sessions loaded, the milliseconds spent opening the store and building the state, and
// the resident and peak memory in kilobytes once ready.
int startUpChild(int argc, char** argv, const QString& path)
{
    QCoreApplication app(argc, argv);
    QElapsedTimer t;
    t.start();
    UserDefaults store(path);
    const qint64 storeNs = t.nsecsElapsed();
    t.restart();
    AppState state(store, AppState::Initialisation::complete);
    const qint64 stateNs = t.nsecsElapsed();
    std::printf("\n%s %lld %.3f %.3f %lld %lld\n", kReady, static_cast<long long>(state.chatSessionCount()),
                double(storeNs) / 1e6, double(stateNs) / 1e6, static_cast<long long>(statusKB("VmRSS")),
                static_cast<long long>(statusKB("VmHWM")));
    std::fflush(stdout);
    return 0;
}

void BM_StartUpFreshProcess(benchmark::State& bs)
{
    const bool withHistory = bs.range(0) == 1;
    QTemporaryDir empty;
    const QString path = withHistory ? history().path : empty.filePath(QStringLiteral("empty.sqlite3"));
    double storeMs = 0, stateMs = 0, rssKB = 0, peakKB = 0;
    for (auto _ : bs) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer t;
        t.start();
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kChildOption) + path});
        QByteArray out;
        const QByteArray marker = QByteArray("\n") + kReady + ' ';
        while (!(out.contains(marker) && out.indexOf('\n', out.indexOf(marker) + 1) >= 0) && child.waitForReadyRead(60000))
            out += child.readAllStandardOutput();
        bs.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        child.waitForFinished(60000);
        const qsizetype at = out.indexOf(marker);
        const QList<QByteArray> fields =
            at < 0 ? QList<QByteArray>() : out.mid(at + marker.size()).split('\n').value(0).split(' ');
        const qsizetype sessions = fields.size() == 5 ? fields[0].toLongLong() : -1;
        if (sessions < 0 || (withHistory && sessions < kSessions)) {
            bs.SkipWithError("the child did not load the history");
            break;
        }
        storeMs += fields[1].toDouble();
        stateMs += fields[2].toDouble();
        rssKB += fields[3].toDouble();
        peakKB += fields[4].toDouble();
    }
    const double n = double(bs.iterations());
    bs.counters["store_ms"] = storeMs / n;
    bs.counters["state_ms"] = stateMs / n;
    bs.counters["rss_MB"] = rssKB / 1024 / n;
    bs.counters["peak_MB"] = peakKB / 1024 / n;
    bs.SetLabel(withHistory ? "1,000 sessions" : "empty store");
}
BENCHMARK(BM_StartUpFreshProcess)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) { return bench::runOrChild(argc, argv, kChildOption, startUpChild); }
