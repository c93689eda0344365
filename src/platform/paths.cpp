/*
 * Builds the application's data, cache and config folder paths and sets owner-only permissions.
 * Only dataRoot touches the disk, on every call.
 */
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace tegu::paths {

namespace {
QString under(QStandardPaths::StandardLocation loc)
{
    return QDir(QStandardPaths::writableLocation(loc)).filePath(QString::fromLatin1(kAppFolder));
}
} // namespace

QString dataRoot()
{
    const QString root = under(QStandardPaths::GenericDataLocation);
    // The result is not checked, so the path is returned even when the folder could not be made.
    ensurePrivateDir(root);
    return root;
}

QString cacheRoot()
{
    return under(QStandardPaths::GenericCacheLocation);
}

QString configRoot()
{
    return under(QStandardPaths::GenericConfigLocation);
}

bool ensurePrivateDir(const QString& path)
{
    if (!QDir().mkpath(path))
        return false;
    // Applies to existing folders as well, but only to the last one in the path, not its parents.
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

bool makeFilePrivate(const QString& path)
{
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace tegu::paths
