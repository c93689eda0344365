#pragma once
// What this process hands the system, for tests and benchmarks that bound a save's cost.

#include <QByteArray>
#include <QFile>

namespace tegu::test {

// Bytes this process (all its threads) has passed to write calls so far, or -1.
inline qint64 processWrittenBytes()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

} // namespace tegu::test
