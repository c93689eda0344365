#include "platform/store_access.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tegu {

namespace {

QString userName(uid_t uid)
{
    if (const passwd* entry = ::getpwuid(uid))
        return QString::fromLocal8Bit(entry->pw_name);
    return QString::number(uid);
}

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
    if (::stat(native(path).constData(), &st) == 0 && st.st_uid != me)
        return QStringLiteral("它属于用户 %1（也许 TEGU 曾用 sudo 启动过），请把数据文件夹交还给你：sudo chown -R %2 %3")
            .arg(userName(st.st_uid), userName(me), folder);
    return isFolder ? QStringLiteral("请给自己写入这个文件夹的权限：chmod u+rwx %1").arg(path)
                    : QStringLiteral("请给自己读写这个文件的权限：chmod u+rw %1").arg(path);
}

} // namespace

std::optional<StoreAccessProblem> storeAccessProblem(const QString& storeFile)
{
    const QString folder = QFileInfo(storeFile).absolutePath();
    struct stat st {};
    if (::stat(native(folder).constData(), &st) != 0) {
        // The folder could not be made: the nearest folder on the way that exists says why.
        QString existing = folder;
        while (!QFileInfo::exists(existing) && existing != QDir::rootPath())
            existing = QFileInfo(existing).absolutePath();
        const int error = ::access(native(existing).constData(), W_OK | X_OK) != 0 ? errno : ENOENT;
        return StoreAccessProblem{
            folder,
            QStringLiteral("数据文件夹不存在，也无法在 %1 里创建（%2）").arg(existing, qt_error_string(error)),
            QStringLiteral("请确认主文件夹（HOME=%1）存在并属于你，或让 XDG_DATA_HOME 指向你能写入的文件夹。")
                .arg(QDir::homePath())};
    }
    if (::access(native(folder).constData(), W_OK | X_OK) != 0)
        return StoreAccessProblem{folder, QStringLiteral("数据文件夹不可写（%1）").arg(qt_error_string(errno)),
                                  mendFor(folder, folder, true)};
    for (const QString& path : {storeFile, storeFile + QStringLiteral("-wal"), storeFile + QStringLiteral("-shm")}) {
        if (::lstat(native(path).constData(), &st) != 0)
            continue; // made when needed
        if (::access(native(path).constData(), R_OK | W_OK) != 0)
            return StoreAccessProblem{path, QStringLiteral("数据文件不可读写（%1）").arg(qt_error_string(errno)),
                                      mendFor(path, folder, false)};
    }
    return std::nullopt;
}

} // namespace tegu
