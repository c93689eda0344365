// The real application started as a new user's launch would be: a fresh process, its own
// home, on an empty store and on a history of 1,000 sessions of 100 messages. Needs a
// display (run under xvfb-run).
//
// BM_AppWindowMapped: from exec until the main window is mapped (viewable), as the X
// server reports it; "cpu_s" is the CPU time the process used until then.
// BM_AppIdleResidentMemory: resident memory of the process 10 s after its window mapped,
// with nothing done in it ("rss_MB"); the time column is the whole run.
// BM_MinimalWindow*: the same for the anchor, a minimal Qt Quick window of the same size
// and title started the same way, drawn with OpenGL (0) or the raster renderer (1).
// A desktop session always has a session bus running before an application starts; each
// benchmark starts a private one first, so the app's first bus client does not launch one.

#include "common/bench_main.h"
#include "common/history_fixture.h"
#include "common/session_bus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>
#include <csignal>
#include <unistd.h>

using namespace tegu;

namespace {

// A home of its own whose store is a copy of `storePath` (none: an empty store).
struct AppHome {
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    AppHome(const QString& storePath, const QString& busAddress)
    {
        const QString data = dir.filePath(QStringLiteral("data"));
        QDir().mkpath(data + QStringLiteral("/com.tegu"));
        if (!storePath.isEmpty())
            QFile::copy(storePath, data + QStringLiteral("/com.tegu/defaults.sqlite3"));
        env.insert(QStringLiteral("HOME"), dir.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), data);
        env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    }
};

// Whether a top-level window named "TEGU" is viewable on the display.
bool windowViewable()
{
    QProcess info;
    info.start(QStringLiteral("xwininfo"), {QStringLiteral("-name"), QStringLiteral("TEGU")});
    if (!info.waitForFinished(5000))
        return false;
    return info.readAllStandardOutput().contains("Map State: IsViewable");
}

// The app built with this benchmark, or TEGU_BENCH_APP (another build, to compare side by side).
QString appPath()
{
    return qEnvironmentVariable("TEGU_BENCH_APP", QStringLiteral(TEGU_APP_PATH));
}

// Starts the program and waits for its window; the time until mapped, or a negative value.
double startAndWaitMapped(QProcess& app, const AppHome& home, const QString& program, const QStringList& arguments)
{
    app.setProcessEnvironment(home.env);
    app.setStandardOutputFile(QProcess::nullDevice());
    app.setStandardErrorFile(home.dir.filePath(QStringLiteral("stderr.log")));
    QElapsedTimer t;
    t.start();
    app.start(program, arguments);
    if (!app.waitForStarted(10000))
        return -1;
    while (t.elapsed() < 30000) {
        if (windowViewable())
            return double(t.nsecsElapsed()) / 1e9;
        if (app.state() != QProcess::Running)
            return -1;
        QThread::msleep(5);
    }
    return -1;
}

void stop(QProcess& app)
{
    app.terminate();
    if (!app.waitForFinished(10000)) {
        app.kill();
        app.waitForFinished(5000);
    }
}

// For a start that did not map: how the process ended and the last lines it wrote.
const QByteArray& whyNotMapped(QProcess& app, const AppHome& home)
{
    const bool exited = app.state() == QProcess::NotRunning;
    stop(app);
    QByteArray why = exited ? "the app ended before its window mapped (exit " + QByteArray::number(app.exitCode())
                                  + (app.exitStatus() == QProcess::CrashExit ? ", crashed)" : ")")
                            : QByteArray("the window did not map within 30 s");
    QFile log(home.dir.filePath(QStringLiteral("stderr.log")));
    if (log.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = log.readAll().trimmed().split('\n');
        why += "; last output: " + lines.mid(qMax(0, lines.size() - 5)).join(" | ");
    }
    static QByteArray kept; // outlives the call: the benchmark may keep the pointer
    kept = why;
    return kept;
}

// User and system CPU seconds the process has used so far: unlike the wall time, about the
// same on a loaded machine.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // Fields after the command name, which may hold spaces: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
}

double residentMegabytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

bool haveDisplay(benchmark::State& bs)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        bs.SkipWithError("needs a display: run under xvfb-run");
        return false;
    }
    return true;
}

bool haveBus(benchmark::State& bs, test::PrivateSessionBus& bus)
{
    if (bus.start().isEmpty()) {
        bs.SkipWithError("dbus-daemon did not start");
        return false;
    }
    return true;
}

// What one benchmark starts: a program with its arguments on a store (none: empty).
struct Launch {
    QString program;
    QStringList arguments;
    QString store;
    const char* label;
};

Launch appLaunch(const benchmark::State& bs)
{
    return bs.range(0) == 1 ? Launch{appPath(), {}, bench::history().path, "1,000 sessions x 100 messages"}
                            : Launch{appPath(), {}, QString(), "empty store"};
}

Launch minimalWindowLaunch(const benchmark::State& bs)
{
    const QString program = QStringLiteral(TEGU_MINIMAL_WINDOW_PATH);
    // Up for longer than it is measured; stopped as soon as it has been.
    const QStringList stay{QStringLiteral("--stay-ms"), QStringLiteral("60000")};
    return bs.range(0) == 1 ? Launch{program, QStringList{QStringLiteral("--software")} + stay, QString(), "raster renderer"}
                            : Launch{program, stay, QString(), "OpenGL"};
}

// Each iteration's time is from exec until the window mapped.
void timeUntilMapped(benchmark::State& bs, const Launch& launch)
{
    if (!haveDisplay(bs))
        return;
    test::PrivateSessionBus bus;
    if (!haveBus(bs, bus))
        return;
    double cpu = 0;
    for (auto _ : bs) {
        AppHome home(launch.store, bus.address());
        QProcess app;
        const double seconds = startAndWaitMapped(app, home, launch.program, launch.arguments);
        cpu += cpuSeconds(app.processId());
        stop(app);
        if (seconds < 0) {
            bs.SkipWithError(whyNotMapped(app, home).constData());
            return;
        }
        bs.SetIterationTime(seconds);
    }
    bs.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    bs.SetLabel(launch.label);
}

void residentWhenIdle(benchmark::State& bs, const Launch& launch)
{
    if (!haveDisplay(bs))
        return;
    test::PrivateSessionBus bus;
    if (!haveBus(bs, bus))
        return;
    double rss = -1;
    for (auto _ : bs) {
        AppHome home(launch.store, bus.address());
        QProcess app;
        if (startAndWaitMapped(app, home, launch.program, launch.arguments) < 0) {
            bs.SkipWithError(whyNotMapped(app, home).constData());
            return;
        }
        QThread::sleep(10);
        rss = residentMegabytes(app.processId());
        stop(app);
    }
    bs.counters["rss_MB"] = rss;
    bs.SetLabel(launch.label);
}

void BM_AppWindowMapped(benchmark::State& bs) { timeUntilMapped(bs, appLaunch(bs)); }
BENCHMARK(BM_AppWindowMapped)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AppIdleResidentMemory(benchmark::State& bs) { residentWhenIdle(bs, appLaunch(bs)); }
BENCHMARK(BM_AppIdleResidentMemory)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

void BM_MinimalWindowMapped(benchmark::State& bs) { timeUntilMapped(bs, minimalWindowLaunch(bs)); }
BENCHMARK(BM_MinimalWindowMapped)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MinimalWindowIdleResidentMemory(benchmark::State& bs) { residentWhenIdle(bs, minimalWindowLaunch(bs)); }
BENCHMARK(BM_MinimalWindowIdleResidentMemory)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

TEGU_BENCH_MAIN()
