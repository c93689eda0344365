#include "updater/relaunch_waiter.h"

#include <QFileInfo>
#include <QProcess>

namespace tegu::update {

bool startAfterExit(qint64 pid, const QString& program, QString* error, const QString& fallback, qint64* waiterPid)
{
    const bool startable = QFileInfo(program).isExecutable() || (!fallback.isEmpty() && QFileInfo(fallback).isExecutable());
    if (pid <= 0 || !startable) {
        if (error)
            *error = QStringLiteral("无法启动 ") + program;
        return false;
    }
    // The pid and the paths reach the shell as its arguments, never as script text. A process
    // that has exited but is not yet reaped (a zombie) counts as ended.
    static const QString script = QStringLiteral(
        "while kill -0 \"$1\" 2>/dev/null && ! grep -qs '^State:[[:space:]]*Z' \"/proc/$1/status\"; "
        "do sleep 0.2; done; "
        "if [ ! -x \"$2\" ] && [ -n \"$3\" ] && [ -x \"$3\" ]; then exec \"$3\"; fi; exec \"$2\"");
    QProcess waiter;
    waiter.setProgram(QStringLiteral("/bin/sh"));
    waiter.setArguments(
        {QStringLiteral("-c"), script, QStringLiteral("tegu-relaunch"), QString::number(pid), program, fallback});
    waiter.setStandardInputFile(QProcess::nullDevice());
    if (!waiter.startDetached(waiterPid)) {
        if (error)
            *error = waiter.errorString();
        return false;
    }
    return true;
}

} // namespace tegu::update
