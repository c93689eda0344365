#pragma once
// A test of the application's own start-up runs its own executable again as a child process:
// the child sees `variable` set to the phase, runs that phase in the application and quits.

#include "common/isolated_home.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QtDebug>
#include <cstdio>

namespace tegu::test {

// A line of a phase's output, written at once: the test reads it while the phase still runs.
inline void say(const QByteArray& line)
{
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

// Reads the process's output into `out` until it holds `line` or the process ends; bounded.
inline bool waitForOutput(QProcess& process, QByteArray& out, const QByteArray& line, int ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!out.contains(line) && waited.elapsed() < ms) {
        if (process.state() == QProcess::NotRunning) {
            out += process.readAll();
            break;
        }
        process.waitForReadyRead(100);
        out += process.readAll();
    }
    return out.contains(line);
}

// The process ended within `ms` (else it is killed), normally and with status 0; the rest of its
// output goes to `out`.
inline bool endedWell(QProcess& process, QByteArray& out, int ms)
{
    const bool ended = process.state() == QProcess::NotRunning || process.waitForFinished(ms);
    out += process.readAll();
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The environment of a phase's child: the home at `home`, `variable` = phase, and an
// offscreen platform where there is no display.
inline QProcessEnvironment appPhaseEnvironment(const QString& home, const char* variable, const QString& phase)
{
    QProcessEnvironment env = isolatedEnvironment(home);
    env.insert(QString::fromLatin1(variable), phase);
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    if (!env.contains(QStringLiteral("DISPLAY")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// Runs this executable as a child on the home at `home` with `variable` = phase and waits for
// it; true when it ended normally with status 0. Otherwise the lines of the child's output
// that start with failPrefix are logged, then the end of its output. output, when given,
// receives all of it.
inline bool runAppPhase(const QString& home, const char* variable, const QString& phase, const QByteArray& failPrefix,
                        int timeoutMs = 120000, QByteArray* output = nullptr)
{
    QProcess app;
    app.setProcessEnvironment(appPhaseEnvironment(home, variable, phase));
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QCoreApplication::applicationFilePath(), {});
    const bool finished = app.waitForFinished(timeoutMs);
    const QByteArray out = app.readAll();
    if (!finished) {
        app.kill();
        app.waitForFinished();
    }
    if (output)
        *output = out;
    const bool ok = finished && app.exitStatus() == QProcess::NormalExit && app.exitCode() == 0;
    if (!ok) {
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith(failPrefix))
                qWarning().noquote() << line;
        qWarning().noquote() << phase << "exit" << app.exitCode() << out.right(3000);
    }
    return ok;
}

} // namespace tegu::test
