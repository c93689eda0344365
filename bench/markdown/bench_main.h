#pragma once
// The main function of the Markdown benchmarks. Each process runs against its own temporary
// HOME and XDG folders, so that nothing it or Qt writes (QML caches, settings) lands in the
// real user's folders.

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <cstdlib>

namespace tegu::bench {

class IsolatedHome {
public:
    IsolatedHome()
    {
        const QByteArray root = m_dir.path().toUtf8();
        setenv("HOME", root.constData(), 1);
        for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
            setenv(name, (root + '/' + name).constData(), 1);
    }

private:
    QTemporaryDir m_dir;
};

// Runs the benchmarks named on the command line inside an App (QCoreApplication or
// QGuiApplication) made after HOME has moved.
template <typename App>
int runBenchmarks(int argc, char** argv)
{
    IsolatedHome home;
    App app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace tegu::bench
