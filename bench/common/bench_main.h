#pragma once
// The start of every benchmark program: its own temporary home (nothing touches the real
// store or caches), an application object as in the app, and figures in the goals' units.

#include "common/isolated_home.h"
#include "common/process_io.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <iostream>

namespace tegu::bench {

using test::processWrittenBytes;

// Throughput in MB/s (10^6 bytes), the unit of the goals, printed as "MB=<n>/s" (per CPU
// second, as Google Benchmark's rates are); its own bytes counter would print MiB/s.
inline void setMegabytesPerSecond(benchmark::State& state, std::int64_t bytesPerIteration)
{
    state.counters["MB"] =
        benchmark::Counter(double(state.iterations()) * double(bytesPerIteration) / 1e6, benchmark::Counter::kIsRate);
}

// Runs the benchmarks named on the command line inside an App (QCoreApplication, or
// QGuiApplication for those that need a window) made after HOME has moved. `quietStdout`:
// the code's diagnostic lines go to /dev/null and the results to standard error.
template <typename App = QCoreApplication>
int run(int argc, char** argv, bool quietStdout = false)
{
    test::IsolatedHome home;
    App app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (quietStdout) {
        if (!std::freopen("/dev/null", "w", stdout))
            return 1;
        benchmark::ConsoleReporter reporter;
        reporter.SetOutputStream(&std::cerr);
        reporter.SetErrorStream(&std::cerr);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}

// Runs `child(argc, argv, value)` instead of the benchmarks when an argument is `option` followed
// by a value: a benchmark that times a fresh process starts its own executable so.
template <typename Child>
int runOrChild(int argc, char** argv, const char* option, Child&& child)
{
    for (int i = 1; i < argc; ++i)
        if (const QByteArray arg(argv[i]); arg.startsWith(option))
            return child(argc, argv, QString::fromLocal8Bit(arg.mid(qstrlen(option))));
    return run(argc, argv);
}

} // namespace tegu::bench

#define TEGU_BENCH_MAIN()                                                                                              \
    int main(int argc, char** argv) { return tegu::bench::run(argc, argv); }
