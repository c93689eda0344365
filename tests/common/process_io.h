#pragma once
// What this process hands the system and takes from it, for tests and benchmarks that bound a save's cost.

#include <QByteArray>
#include <QFile>

namespace tegu::test {

// A count of /proc/self/io ("wchar", "rchar"), or -1.
inline qint64 processIoCount(const char* field)
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().toLongLong();
    return -1;
}

// Bytes this process (all its threads) has passed to write calls so far, or -1.
inline qint64 processWrittenBytes() { return processIoCount("wchar"); }

// Bytes this process has taken from read calls so far (mapped pages of loaded libraries not
// counted), or -1.
inline qint64 processReadBytes() { return processIoCount("rchar"); }

} // namespace tegu::test
