#pragma once
// The process's peak resident memory, to show that what a peer sends is not all held.

#include <QByteArray>
#include <QFile>
#include <QList>

namespace tegu::test {

// The peak resident memory in MB since the last reset (or the start); -1 when unknown.
inline qint64 peakResidentMB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() / 1024;
    return -1;
}

// Starts the peak over from what is resident now.
inline bool resetPeakResident()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

} // namespace tegu::test
