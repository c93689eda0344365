// A command printing a large output into the application's window (TeguApp, its real engine,
// dispatcher, command executor and QML, drawn on the display: run under xvfb-run), asked for by a
// loopback model that then answers "完成". Figures, from the send to that answer:
//   longest_stall_ms   the main thread's longest busy stretch: how late a timer due every 5 ms
//                      fired at worst
//   main_cpu_ms        the main thread's CPU time
//   stored_output_kB   what the session keeps of the output (UTF-16, kB of 1000 bytes)
// The time column is the wall time of the round.
//
// BM_CommandOutputStall/200000: `seq 1 200000` (1.3 MB); /2000000: `seq 1 2000000` (14.9 MB).
// BM_RunningCommandsStall/8: 8 commands of `sleep 25` asked for in one answer; /50: 50 of
// `sleep 1`; lsof (which the bar of the commands' ports runs) waits 1.5 s first, as on a busy
// desktop. The window draws in software, as the application does without a GPU (run it alone,
// --benchmark_filter=RunningCommands, as the choice holds only before the first window).

#include "common/bench_main.h"
#include "common/command_round.h"
#include "common/frame_recorder.h"

#include <QApplication>
#include <QFile>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::bench;

namespace {

void BM_CommandOutputStall(benchmark::State& st)
{
    double longest = 0;
    double cpu = 0;
    double stored = 0;
    for (auto _ : st) {
        test::CommandRound round(QStringLiteral("seq 1 %1").arg(st.range(0)));
        if (!round.ready) {
            st.SkipWithError("no window or no server");
            return;
        }
        test::MainThreadProbe probe;
        const qint64 wall = nowNs();
        const qint64 cpuStart = threadCpuNs();
        probe.start();
        round.send();
        if (!waitUntil([&] { return round.answered(); }, 600000)) {
            st.SkipWithError("no answer within 10 minutes");
            return;
        }
        probe.stop();
        st.SetIterationTime(double(nowNs() - wall) / 1e9);
        cpu = double(threadCpuNs() - cpuStart) / 1e6;
        longest = double(probe.longestStallMs());
        stored = double(round.storedOutput().size()) * 2 / 1000;
    }
    st.counters["longest_stall_ms"] = longest;
    st.counters["main_cpu_ms"] = cpu;
    st.counters["stored_output_kB"] = stored;
}
BENCHMARK(BM_CommandOutputStall)->Arg(200000)->Arg(2000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// An lsof found first on PATH that waits 1.5 s before it asks the real one; false without lsof.
bool useSlowLsof()
{
    static QTemporaryDir bin;
    static const bool ready = [] {
        const QString lsof = QStandardPaths::findExecutable(QStringLiteral("lsof"));
        QFile slow(bin.filePath(QStringLiteral("lsof")));
        if (lsof.isEmpty() || !bin.isValid() || !slow.open(QIODevice::WriteOnly))
            return false;
        slow.write(QStringLiteral("#!/bin/sh\nsleep 1.5\nexec '%1' \"$@\"\n").arg(lsof).toUtf8());
        slow.close();
        slow.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", (bin.path() + QLatin1Char(':') + qEnvironmentVariable("PATH")).toUtf8());
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return true;
    }();
    return ready;
}

void BM_RunningCommandsStall(benchmark::State& st)
{
    if (!useSlowLsof()) {
        st.SkipWithError("lsof is not installed");
        return;
    }
    const int commands = int(st.range(0));
    const int seconds = commands > 8 ? 1 : 25;
    double longest = 0;
    double cpu = 0;
    for (auto _ : st) {
        test::CommandRound round(QStringList(commands, QStringLiteral("sleep %1").arg(seconds)));
        if (!round.ready) {
            st.SkipWithError("no window or no server");
            return;
        }
        test::MainThreadProbe probe;
        const qint64 wall = nowNs();
        const qint64 cpuStart = threadCpuNs();
        probe.start();
        round.send();
        // past ten results in a row the model is not asked again: the round of 50 ends with them
        if (!waitUntil([&] { return commands > 8 ? round.ended() : round.answered(); }, 300000)) {
            st.SkipWithError("the round did not end within 5 minutes");
            return;
        }
        probe.stop();
        st.SetIterationTime(double(nowNs() - wall) / 1e9);
        cpu = double(threadCpuNs() - cpuStart) / 1e6;
        longest = double(probe.longestStallMs());
    }
    st.counters["longest_stall_ms"] = longest;
    st.counters["main_cpu_ms"] = cpu;
}
BENCHMARK(BM_RunningCommandsStall)->Arg(8)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return tegu::bench::run<QApplication>(argc, argv, true); }
