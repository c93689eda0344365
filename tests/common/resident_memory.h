#pragma once
// The process's resident memory and its peak, to show that what a peer sends is not all held.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <malloc.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <cstddef>
// Part of the sanitizer's runtime; g++ 12 ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tegu::test {

// Built with AddressSanitizer, freed blocks are held back before reuse (its quarantine, 256 MB
// by default) and stay resident: a bound on growth leaves room for them there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr qint64 kSanitizerHeldBytes = qint64(256) << 20;
#else
inline constexpr qint64 kSanitizerHeldBytes = 0;
#endif

// The resident memory now, in bytes; -1 when unknown.
inline qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    return statm.readAll().split(' ').value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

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

// The bytes of the blocks allocated and not freed now: what the process holds, without the
// room the allocator keeps for reuse or pages the system has not taken back yet, which make
// resident memory a noisy measure of what a change keeps.
inline qint64 heapInUseBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

// Starts the peak over from what is resident now.
inline bool resetPeakResident()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

} // namespace tegu::test
