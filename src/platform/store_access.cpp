/*
 * Finds the first obstacle to writing a store and turns it into a located cause and a mend, both
 * worded for the user in Chinese. The check goes from the outside in: the folder, or its nearest
 * existing ancestor when it is missing, then the store file with its "-wal" and "-shm" companions,
 * then the room on the disk. A refused access passes its errno to a helper that tells a read-only
 * mount and an immutable mark from plain ownership or permissions, because each needs a different
 * mend. Nothing is created or changed by the probing.
 */
#include "platform/store_access.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tegu {

namespace {

// Less room than this where the store lies: a start could not write its first changes.
constexpr qint64 kLeastRoom = qint64(256) << 10;

// An id with no account entry comes back as its number, which chown accepts as well. getpwuid
// returns storage that a later call may overwrite, so the name is copied into a QString at once;
// mendFor calls this twice in one expression.
QString userName(uid_t uid)
{
    if (const passwd* entry = ::getpwuid(uid))
        return QString::fromLocal8Bit(entry->pw_name);
    return QString::number(uid);
}

// The result owns the bytes, so a constData() taken from the temporary is valid only until the end
// of the full expression; the calls here use it inside the system call itself.
QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// What mends a file or folder that this user may not write: the owner when it is someone
// else's (a start with sudo leaves root's), else its permissions.
QString mendFor(const QString& path, const QString& folder, bool isFolder)
{
    struct stat st {};
    const uid_t me = ::geteuid();
    // The chown names the whole data folder rather than the one path, so companions left by the
    // same owner are handed back too. The three values go into a single arg() call: chained calls
    // would substitute again inside a folder name that contains "%2".
    if (::stat(native(path).constData(), &st) == 0 && st.st_uid != me)
        return QStringLiteral("它属于用户 %1（也许 TEGU 曾用 sudo 启动过），请把数据文件夹交还给你：sudo chown -R %2 %3")
            .arg(userName(st.st_uid), userName(me), folder);
    return isFolder ? QStringLiteral("请给自己写入这个文件夹的权限：chmod u+rwx %1").arg(path)
                    : QStringLiteral("请给自己读写这个文件的权限：chmod u+rw %1").arg(path);
}

// The folder a filesystem is mounted at: the longest mount point that holds `path`.
QString mountPointOf(const QString& path)
{
    // Links are resolved first, since the mount table lists real locations. canonicalFilePath() is
    // empty for a path that does not exist, hence the fallback.
    QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        canonical = QFileInfo(path).absoluteFilePath();
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    QString best = QStringLiteral("/");
    if (!table.open(QIODevice::ReadOnly))
        return best;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        // Spaces and the like are written as octal escapes.
        QByteArray point = fields.at(4);
        // Each escape is a backslash and three octal digits, so "/mnt/my\040disk" becomes "/mnt/my
        // disk". The search resumes after the decoded byte, so a backslash that came from "\134"
        // is not taken for the start of another escape.
        for (qsizetype at = point.indexOf('\\'); at >= 0 && at + 3 < point.size(); at = point.indexOf('\\', at + 1))
            point.replace(at, 4, QByteArray(1, char(point.mid(at + 1, 3).toInt(nullptr, 8))));
        const QString mounted = QFile::decodeName(point);
        // The added slash keeps a mount at "/data" from claiming "/database".
        const bool holds = mounted == QLatin1String("/") || canonical == mounted
            || canonical.startsWith(mounted + QLatin1Char('/'));
        if (holds && mounted.size() >= best.size())
            best = mounted;
    }
    return best;
}

// Whether the file or folder is marked immutable or append-only (chattr +i / +a), which no
// owner or permission lifts.
bool isImmutable(const QString& path)
{
    // O_NONBLOCK keeps a FIFO at this path from stalling the check, and O_NOFOLLOW makes the open
    // fail on a link. False therefore also covers a path that could not be opened or asked about,
    // and refused() then falls back to its general wording.
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    int flags = 0;
    const bool read = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    return read && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// The cause and mend of a write refused with `error` on `path` (a file or folder that exists).
StoreAccessProblem refused(const QString& path, const QString& folder, bool isFolder, int error)
{
    const QString what = isFolder ? QStringLiteral("数据文件夹") : QStringLiteral("数据文件");
    if (error == EROFS) {
        const QString point = mountPointOf(path);
        return {path, QStringLiteral("%1所在的文件系统（挂载在 %2）是只读挂载的").arg(what, point),
                QStringLiteral("权限和所有者帮不了它。请以可写方式重新挂载（例如 sudo mount -o remount,rw %1），"
                               "或让 XDG_DATA_HOME 指向可写磁盘上的文件夹。")
                    .arg(point)};
    }
    if (error == EPERM && isImmutable(path))
        return {path, QStringLiteral("%1被标记为不可更改（chattr +i 或 +a）").arg(what),
                QStringLiteral("这个标记连所有者和 root 也挡住，改权限或所有者都无济于事。请去掉它：sudo chattr -i -a %1").arg(path)};
    return {path,
            QStringLiteral("%1不可%2（%3）").arg(what, isFolder ? QStringLiteral("写") : QStringLiteral("读写"),
                                              qt_error_string(error)),
            mendFor(path, folder, isFolder)};
}

// A link whose target does not exist.
std::optional<StoreAccessProblem> danglingLink(const QString& path, bool isFolder)
{
    struct stat st {};
    // lstat looks at the link itself and stat at its target, so only a link that the first finds
    // and the second cannot reach passes.
    if (::lstat(native(path).constData(), &st) != 0 || !S_ISLNK(st.st_mode) || ::stat(native(path).constData(), &st) == 0)
        return std::nullopt;
    const QString target = QFileInfo(path).symLinkTarget();
    return StoreAccessProblem{
        path,
        QStringLiteral("%1%2 是一个链接，它指向的 %3 不存在")
            .arg(isFolder ? QStringLiteral("数据文件夹的路径上，") : QStringLiteral("数据文件 "), path, target),
        QStringLiteral("如果数据在一个还没有挂载的磁盘上，请先挂载它；如果不再需要它指向的内容，请删除这个链接"
                       "（rm %1），TEGU 会在原处新建。")
            .arg(path)};
}

} // namespace

std::optional<StoreAccessProblem> storeAccessProblem(const QString& storeFile)
{
    const QString folder = QFileInfo(storeFile).absolutePath();
    struct stat st {};
    if (::stat(native(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // The folder could not be made: the nearest thing on the way that exists says why.
        QString existing = folder;
        // lstat rather than stat, so that a dangling link ends the climb instead of being passed
        // over as missing. Below a plain file lstat fails too, so with "/home/u/data" a file and
        // "/home/u/data/tegu" wanted, the climb stops at "/home/u/data" and the file check below
        // reports it.
        while (::lstat(native(existing).constData(), &st) != 0 && existing != QDir::rootPath())
            existing = QFileInfo(existing).absolutePath();
        if (auto link = danglingLink(existing, true))
            return link;
        if (::stat(native(existing).constData(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            const bool home = QFileInfo(existing) == QFileInfo(QDir::homePath());
            return StoreAccessProblem{
                existing,
                existing == folder ? QStringLiteral("数据文件夹 %1 是一个文件，不是文件夹").arg(existing)
                                   : QStringLiteral("数据文件夹要建在 %1 里，但它是一个文件，不是文件夹").arg(existing),
                home ? QStringLiteral("主文件夹的位置（HOME=%1）是一个文件：请让 HOME 指向你的主文件夹。").arg(existing)
                     : QStringLiteral("请把这个文件移走，或让 XDG_DATA_HOME 指向别的文件夹。")};
        }
        // When the ancestor itself is writable, access gives no reason, and ENOENT stands for the
        // folder simply not being there.
        const int error = ::access(native(existing).constData(), W_OK | X_OK) != 0 ? errno : ENOENT;
        if (error == EROFS || error == EPERM) {
            // The ancestor is what gets examined, so the mend names it; path and cause are then
            // reworded around the folder that was wanted.
            StoreAccessProblem problem = refused(existing, existing, true, error);
            problem.path = folder;
            problem.cause = QStringLiteral("数据文件夹无法在 %1 里创建：%2").arg(existing, problem.cause);
            return problem;
        }
        return StoreAccessProblem{
            folder,
            QStringLiteral("数据文件夹不存在，也无法在 %1 里创建（%2）").arg(existing, qt_error_string(error)),
            QStringLiteral("请确认主文件夹（HOME=%1）存在并属于你，或让 XDG_DATA_HOME 指向你能写入的文件夹。")
                .arg(QDir::homePath())};
    }
    // Making an entry in a folder takes both write and search permission, and missing store files
    // have to be made here.
    if (::access(native(folder).constData(), W_OK | X_OK) != 0)
        return refused(folder, folder, true, errno);
    for (const QString& path : {storeFile, storeFile + QStringLiteral("-wal"), storeFile + QStringLiteral("-shm")}) {
        if (::lstat(native(path).constData(), &st) != 0)
            continue; // made when needed
        // Must come before the access check, which follows links and would report only a bare "no
        // such file" for the link's target.
        if (auto link = danglingLink(path, false))
            return link;
        if (::access(native(path).constData(), R_OK | W_OK) != 0)
            return refused(path, folder, false, errno);
    }
    // Comes last, so a refusal by owner, permission or mount is reported ahead of a full disk.
    if (const auto room = storeRoomProblem(folder))
        return room;
    return std::nullopt;
}

std::optional<StoreAccessProblem> storeRoomProblem(const QString& folder)
{
    struct statvfs fs {};
    // A filesystem that cannot be queried counts as having room, so a failed query alone raises no
    // problem.
    if (::statvfs(native(folder).constData(), &fs) != 0)
        return std::nullopt;
    // Root may write into the blocks kept back for it.
    const qint64 room = qint64(::geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * qint64(fs.f_frsize);
    if (room >= kLeastRoom && fs.f_favail > 0)
        return std::nullopt;
    const QString point = mountPointOf(folder);
    // Lack of space is named ahead of lack of inodes when both hold. For example, 50 free blocks
    // of 4096 bytes are 204800 bytes, under the 262144 limit, and are shown as 200 KB.
    return StoreAccessProblem{
        folder,
        room < kLeastRoom ? QStringLiteral("数据文件夹所在的磁盘（挂载在 %1）已满，只剩 %2 KB").arg(point).arg(room >> 10)
                          : QStringLiteral("数据文件夹所在的磁盘（挂载在 %1）已不能再建文件（inode 已用完）").arg(point),
        QStringLiteral("请在这个磁盘上腾出空间（df -h %1 可查看剩余空间），再启动 TEGU。").arg(point)};
}

} // namespace tegu
