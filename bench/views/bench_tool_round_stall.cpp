// One answer that calls many tools at once, in the application's window (TeguApp, its QML),
// drawn on the display (run under xvfb-run): the answer shows a loading card per call, then
// the calls' results arrive one by one, posted to the main thread 5 ms apart from a thread of
// their own as the executors post them. Figures, from the first result to the first frame
// after the last:
//   longest_busy_ms   the main thread's longest busy stretch (how late a timer due every 4 ms
//                     fired at worst)
//   main_cpu_ms       the main thread's CPU time in all
//   rss_growth_MB     resident memory after the round minus before it
// The time column is the wall time of the round. Argument: the number of calls.

#include "common/app_window.h"
#include "common/bench_main.h"
#include "common/tool_round.h"

#include <QApplication>
#include <QFile>
#include <QtQml/qqmlextensionplugin.h>
#include <chrono>
#include <thread>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::bench;

namespace {

double residentMB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    return statm.readAll().split(' ').value(1).toDouble() * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

void BM_ToolRoundResultsOneByOne(benchmark::State& st)
{
    const int calls = int(st.range(0));
    AppWindow w(QSize(1200, 900));
    if (!w.window) {
        st.SkipWithError("no window");
        return;
    }
    Recorder recorder(w.window);
    double longest = 0;
    double cpuMs = 0;
    double growth = 0;
    for (auto _ : st) {
        const test::ToolRound round(calls);
        w.state->setChatSessions({round.session});
        w.state->setCurrentSessionId(round.session.id);
        const QString lastCard = QStringLiteral("toolCallCard_%1").arg(calls - 1);
        if (!waitUntil([&] { return w.find(lastCard) != nullptr; }, 60000)) {
            st.SkipWithError("the cards were not shown");
            return;
        }
        settle(500);
        const double rss = residentMB();
        const qint64 wall = nowNs();
        const qint64 cpu = threadCpuNs();
        recorder.start();
        std::thread results = round.answerAll(*w.state, std::chrono::milliseconds(5));
        const bool answered = waitUntil([&] { return round.answered(*w.state) == calls; }, 900000);
        results.join();
        const int swaps = recorder.swaps();
        waitUntil([&] { return recorder.swaps() > swaps; }, 5000);
        recorder.stop();
        cpuMs = double(threadCpuNs() - cpu) / 1e6;
        st.SetIterationTime(double(nowNs() - wall) / 1e9);
        if (!answered) {
            st.SkipWithError("the results did not all arrive");
            return;
        }
        longest = recorder.lateMax();
        growth = residentMB() - rss;
    }
    st.counters["longest_busy_ms"] = longest;
    st.counters["main_cpu_ms"] = cpuMs;
    st.counters["rss_growth_MB"] = growth;
}
BENCHMARK(BM_ToolRoundResultsOneByOne)->Arg(50)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return tegu::bench::run<QApplication>(argc, argv, true); }
