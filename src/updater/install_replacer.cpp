/*
 * Replaces an installed folder or AppImage with a new version, in an order that lets most failures
 * happen while the old one is still in place. The copy into staging comes first, then the previous
 * backup is cleared, and only after that do the renames start. A marker file ties the steps
 * together: it goes into each backup, is looked for before an old backup is deleted, and goes away
 * again when the install is put back.
 */
#include "updater/install_replacer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <filesystem>
#include <system_error>

namespace tegu::update {

namespace {

namespace fs = std::filesystem;

// QFile::encodeName gives the bytes Qt itself uses for file names, so std::filesystem reaches the
// same file as the Qt calls here.
fs::path fsPath(const QString& path) { return fs::path(QFile::encodeName(path).toStdString()); }

QString errorText(const std::error_code& ec) { return QString::fromLocal8Bit(ec.message().c_str()); }

bool writeMarker(const QString& folder)
{
    QFile marker(QDir(folder).filePath(QString::fromLatin1(kBackupMarkerName)));
    return marker.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

bool isMarkedBackup(const QString& path)
{
    const QFileInfo info(path);
    const QFileInfo marker(QDir(path).filePath(QString::fromLatin1(kBackupMarkerName)));
    // Links are refused because removeRecursively on a linked folder would empty the tree it
    // points to.
    return info.isDir() && !info.isSymLink() && marker.isFile() && !marker.isSymLink();
}

// An earlier backup goes first; a folder of that name that is not one stops the update.
QString clearOldBackup(const QString& backup)
{
    const QFileInfo info(backup);
    // exists() follows links and is false for a dangling one, so isSymLink() is asked too: such a
    // link still occupies the name and must stop the update.
    if (!info.exists() && !info.isSymLink())
        return {};
    if (!isMarkedBackup(backup))
        return QStringLiteral("已存在不是更新备份的 ") + backup;
    if (!QDir(backup).removeRecursively())
        return QStringLiteral("无法删除旧备份 ") + backup;
    return {};
}

} // namespace

QString replaceInstall(const InstallLocation& install, const QString& newItem, const ReplaceHooks& hooks)
{
    if (!install.canSelfUpdate())
        return QStringLiteral("无法找到应用程序目录");
    const QFileInfo target(install.path);
    const QString backup = install.backupPath();

    // Stage beside the install, so that both renames stay on one file system.
    QTemporaryDir staging(install.stagingTemplate());
    if (!staging.isValid())
        return QStringLiteral("无法创建临时目录: ") + staging.errorString();
    // The staging folder deletes itself on every return, with the staged copy if that was not
    // moved out.
    const QString staged = staging.filePath(target.fileName());
    std::error_code ec;
    // copy_symlinks keeps the tree's links as links; without it their targets would be copied.
    // Failures land in ec instead of being thrown.
    if (install.kind == InstallLocation::Kind::folder)
        fs::copy(fsPath(newItem), fsPath(staged), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    else
        fs::copy_file(fsPath(newItem), fsPath(staged), ec);
    if (ec)
        return QStringLiteral("复制新版本失败: ") + errorText(ec);
    // copy_file takes over the source's permissions, and a downloaded file normally has no execute
    // bit.
    if (install.kind == InstallLocation::Kind::appImage) {
        fs::permissions(fsPath(staged), fs::perms(0755), ec);
        if (ec)
            return QStringLiteral("复制新版本失败: ") + errorText(ec);
    }

    // Runs only once the new version is fully staged, so a failed copy, on a full disk for
    // instance, costs the user no backup.
    if (QString failed = clearOldBackup(backup); !failed.isEmpty())
        return failed;

    // Move the install aside, into its marked backup.
    QString installAside;
    if (install.kind == InstallLocation::Kind::folder) {
        // Written before the rename, so the folder is a recognisable backup from the moment it
        // carries that name, even if the process dies right after.
        if (!writeMarker(install.path))
            return QStringLiteral("无法写入备份标记");
        if (!QDir().rename(install.path, backup)) {
            QFile::remove(QDir(install.path).filePath(QString::fromLatin1(kBackupMarkerName)));
            return QStringLiteral("无法移动当前版本到 ") + backup;
        }
        installAside = backup;
    } else {
        if (!QDir().mkdir(backup) || !writeMarker(backup)) {
            QDir(backup).removeRecursively();
            return QStringLiteral("无法创建备份 ") + backup;
        }
        // An AppImage is a single file and cannot hold the marker, so its backup is a folder with
        // both inside.
        installAside = QDir(backup).filePath(target.fileName());
        if (!QFile::rename(install.path, installAside)) {
            QDir(backup).removeRecursively();
            return QStringLiteral("无法移动当前版本到 ") + backup;
        }
    }

    if (hooks.betweenRenames)
        hooks.betweenRenames();

    // The staged copy into place; on failure the install comes back.
    if (!QDir().rename(staged, install.path)) {
        // installAside is the backup folder itself for a folder install, but the file within it
        // for an AppImage. That is why undoing means removing one marker in the first case and the
        // whole backup folder in the second.
        const bool restored = QDir().rename(installAside, install.path);
        if (restored && install.kind == InstallLocation::Kind::folder)
            QFile::remove(QDir(install.path).filePath(QString::fromLatin1(kBackupMarkerName)));
        if (restored && install.kind == InstallLocation::Kind::appImage)
            QDir(backup).removeRecursively();
        return restored ? QStringLiteral("无法放入新版本，已恢复当前版本")
                        : QStringLiteral("无法放入新版本，当前版本保留在 ") + backup;
    }
    return {};
}

} // namespace tegu::update
