#pragma once
// Tests of what a start does with files it may not write. They run as root in CI, whom file
// permissions do not stop: the process under test then runs as the unprivileged user
// `nobody`, in folders given to that user. Run as any other user, the test's own user is
// stopped by permissions already and the child runs as it.

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QString>

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace tegu::test {

inline bool runsAsRoot()
{
    return ::geteuid() == 0;
}

// The user the child runs as.
inline uid_t otherUid()
{
    return runsAsRoot() ? uid_t(65534) : ::geteuid();
}
inline gid_t otherGid()
{
    return runsAsRoot() ? gid_t(65534) : ::getegid();
}

// The child of `process` runs as the other user.
inline void runAsOtherUser(QProcess& process)
{
    if (!runsAsRoot())
        return;
    process.setChildProcessModifier([] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(otherGid()) != 0 || ::setuid(otherUid()) != 0)
            ::_exit(126);
    });
}

// Gives `path` and everything under it to the other user; false when a file could not be.
inline bool giveToOtherUser(const QString& path)
{
    if (::chown(QFile::encodeName(path).constData(), otherUid(), otherGid()) != 0)
        return false;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        if (::lchown(QFile::encodeName(it.next()).constData(), otherUid(), otherGid()) != 0)
            return false;
    return true;
}

// Makes `path` root's with `mode`, as a start with sudo leaves the files it made. A test run
// as another user cannot give a file away: it takes every permission off instead, which stops
// its own user as well.
inline bool takeFromOtherUser(const QString& path, mode_t mode)
{
    const QByteArray native = QFile::encodeName(path);
    if (!runsAsRoot())
        return ::chmod(native.constData(), 0) == 0;
    return ::chown(native.constData(), 0, 0) == 0 && ::chmod(native.constData(), mode) == 0;
}

} // namespace tegu::test
