#pragma once
// A small filesystem of a test's own, to fill up: the test function runs again in a child
// process with a mount namespace of its own, where it mounts one and fills it.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTest>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

namespace tegu::test {

// The test function runs again in a child process with a mount namespace of its own (as root,
// as in CI; anyone else gets a user namespace for it), which finds `folder` in `variable`. The child's output; ok when it passed.
inline QByteArray runWithSmallFilesystem(const char* variable, const QString& folder, bool* ok)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(variable), folder);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    *ok = false;
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        return "unshare (util-linux) is needed to mount a small filesystem";
    QStringList args = ::geteuid() == 0 ? QStringList{QStringLiteral("--mount")}
                                         : QStringList{QStringLiteral("--user"), QStringLiteral("--map-root-user"),
                                                       QStringLiteral("--mount")};
    QString function = QString::fromLatin1(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        function += QLatin1Char(':') + QString::fromLatin1(QTest::currentDataTag());
    args << QStringLiteral("--propagation") << QStringLiteral("private") << QCoreApplication::applicationFilePath()
         << function;
    child.start(unshare, args);
    const bool finished = child.waitForFinished(120000);
    const QByteArray out = child.readAll();
    *ok = finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0
        && out.contains("PASS   : ") && !out.contains("FAIL!  : ");
    return out;
}

// In the test's own process: runs the test function again as runWithSmallFilesystem() does and
// records its result (true then: the caller returns). In that child: false. A failure shows the
// end of the child's output, `shown` bytes of it (all when negative).
inline bool ranInChild(const char* variable, const QString& folder, qsizetype shown = -1)
{
    if (!qEnvironmentVariableIsEmpty(variable))
        return false;
    bool passed = false;
    const QByteArray out = runWithSmallFilesystem(variable, folder, &passed);
    QTest::qVerify(passed, "passed", (shown < 0 ? out : out.right(shown)).constData(), __FILE__, __LINE__);
    return true;
}

// Mounts a filesystem of `bytes` at `folder` (made when missing); in the child above only.
inline bool mountSmall(const QString& folder, qint64 bytes)
{
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    return QDir().mkpath(folder)
        && ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData()) == 0;
}

// Mounts a new ext4 filesystem of `bytes` at `folder` (made when missing), from an image file
// beside it; in the child above only. A disk's filesystem, not tmpfs: it refuses writes to a
// file marked immutable through a descriptor already open, as the user's disk does.
inline bool mountSmallDisk(const QString& folder, qint64 bytes)
{
    const QString image = folder + QStringLiteral(".img");
    {
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(bytes))
            return false;
    }
    return QDir().mkpath(folder)
        && QProcess::execute(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-m"),
                                                           QStringLiteral("0"), image})
        == 0
        && QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, folder}) == 0;
}

// Sets or clears the immutable mark of a file (chattr +i; root only); false when it cannot be.
inline bool setImmutable(const QString& path, bool on)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// Fills the filesystem that `file` is on until no byte more fits.
inline bool fillUp(const QString& file)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const QByteArray block(4096, 'f');
    while (::write(fd, block.constData(), size_t(block.size())) > 0) {
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

} // namespace tegu::test
