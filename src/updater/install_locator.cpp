#include "updater/install_locator.h"

#include "platform/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <unistd.h>

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[Updater] ");
const QString kStagingInfix = QStringLiteral(".update-");

QString packageManaged() { return QStringLiteral("此安装由软件包管理器管理，请通过软件包管理器更新"); }
QString notInstallFolder()
{
    return QStringLiteral("此程序不在名为 TEGU 的安装文件夹中（TEGU/bin/tegu），无法自动更新");
}
QString notWritable(const QString& path) { return QStringLiteral("当前用户无法写入 ") + path + QStringLiteral("，无法自动更新"); }
QString appImageMissing(const QString& path) { return QStringLiteral("找不到 AppImage 文件 ") + path + QStringLiteral("，无法自动更新"); }

InstallLocation noSelfUpdate(QString reason)
{
    InstallLocation none;
    none.reason = std::move(reason);
    return none;
}

// The updater's own backup of an install: a real folder holding the marker file.
bool isMarkedBackup(const QString& path)
{
    const QFileInfo info(path);
    const QFileInfo marker(QDir(path).filePath(QString::fromLatin1(kBackupMarkerName)));
    return info.isDir() && !info.isSymLink() && marker.isFile() && !marker.isSymLink();
}

bool missing(const QString& path)
{
    const QFileInfo info(path);
    return !info.exists() && !info.isSymLink();
}

// Under a package manager's prefix: /usr, or /opt owned by root.
bool isPackageManaged(const QString& path)
{
    if (path == QLatin1String("/usr") || path.startsWith(QLatin1String("/usr/")))
        return true;
    if (path.startsWith(QLatin1String("/opt/")))
        return QFileInfo(path).ownerId() == 0;
    return false;
}

bool writable(const QString& path) { return ::access(QFile::encodeName(path).constData(), W_OK) == 0; }

bool isInside(const QString& path, const QString& folder)
{
    const QString canonicalPath = QFileInfo(path).canonicalFilePath();
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    if (canonicalPath.isEmpty() || canonicalFolder.isEmpty())
        return false;
    return canonicalPath == canonicalFolder || canonicalPath.startsWith(canonicalFolder + QLatin1Char('/'));
}

// Staging folders of this install that an update did not get to remove: only real folders of
// this user named exactly as the template makes them.
void removeLeftoverStaging(const InstallLocation& install, const QString& runningExecutable)
{
    const QFileInfo target(install.path);
    const QRegularExpression name(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(QStringLiteral(".") + target.fileName() + kStagingInfix) + QStringLiteral("[A-Za-z0-9]{6}")));
    const QDir parent(target.absolutePath());
    for (const QFileInfo& entry : parent.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        if (!name.match(entry.fileName()).hasMatch() || entry.ownerId() != ::geteuid())
            continue;
        if (isInside(runningExecutable, entry.absoluteFilePath()))
            continue;
        if (QDir(entry.absoluteFilePath()).removeRecursively())
            logLine(kTag + QStringLiteral("未完成更新的暂存文件夹已删除: ") + entry.absoluteFilePath());
        else
            logLine(kTag + QStringLiteral("删除未完成更新的暂存文件夹失败: ") + entry.absoluteFilePath());
    }
}

} // namespace

QString InstallLocation::stagingTemplate() const
{
    const QFileInfo target(path);
    return QDir(target.absolutePath()).filePath(QStringLiteral(".") + target.fileName() + kStagingInfix + QStringLiteral("XXXXXX"));
}

QString InstallLocation::backupExecutable() const
{
    if (kind == Kind::none)
        return {};
    if (kind == Kind::appImage)
        return QDir(backupPath()).filePath(QFileInfo(path).fileName());
    return QDir(backupPath()).filePath(QDir(path).relativeFilePath(executable));
}

InstallLocation locateInstall(const QString& executable, const QString& appImage)
{
    if (!appImage.isEmpty()) {
        const QFileInfo given(appImage);
        QString path = given.absoluteFilePath();
        // Started from the backup an update stopped between its renames left: the install is
        // the file the backup stands for (also once put back).
        const QFileInfo folder(given.absolutePath());
        const QString imageBeside = QDir(folder.absolutePath()).filePath(given.fileName());
        if (folder.fileName() == given.fileName() + QStringLiteral(".back")
            && (isMarkedBackup(folder.absoluteFilePath()) || (missing(path) && QFileInfo(imageBeside).isFile())))
            path = imageBeside;
        const QFileInfo image(path);
        const QString backup = path + QStringLiteral(".back");
        const bool restorable = missing(path) && isMarkedBackup(backup);
        if (isPackageManaged(path))
            return noSelfUpdate(packageManaged());
        if (!restorable && (!image.isFile() || image.isSymLink()))
            return noSelfUpdate(appImageMissing(path));
        if (!writable(image.absolutePath()))
            return noSelfUpdate(notWritable(image.absolutePath()));
        return {InstallLocation::Kind::appImage, path, path, {}};
    }
    const QFileInfo exe(executable);
    if (isPackageManaged(exe.absoluteFilePath()))
        return noSelfUpdate(packageManaged());
    const QDir binDir = exe.absoluteDir();
    if (binDir.dirName() != QLatin1String("bin"))
        return noSelfUpdate(notInstallFolder());
    // Not QDir::cdUp(): it refuses a parent that does not exist (an install moved aside).
    QString root = QFileInfo(binDir.absolutePath()).absolutePath();
    const QString folderName = QFileInfo(root).fileName();
    // Started from the backup an update stopped between its renames left (its own program,
    // or a relaunch that found the install gone): the install is the folder it stands for,
    // also once this start has put it back (the path this process was started from is gone).
    const QString installBeside = QFileInfo(root).absolutePath() + QLatin1Char('/') + QLatin1String(kInstallFolderName);
    if (folderName == QLatin1String(kInstallFolderName) + QStringLiteral(".back")
        && (isMarkedBackup(root) || (missing(root) && QFileInfo(installBeside).isDir())))
        root = installBeside;
    else if (folderName != QLatin1String(kInstallFolderName))
        return noSelfUpdate(notInstallFolder());
    const QFileInfo rootInfo(root);
    const bool restorable = missing(root) && isMarkedBackup(root + QStringLiteral(".back"));
    if (rootInfo.isSymLink() || (!restorable && !rootInfo.isDir()))
        return noSelfUpdate(notInstallFolder());
    if (isPackageManaged(root))
        return noSelfUpdate(packageManaged());
    for (const QString& folder : {restorable ? root + QStringLiteral(".back") : root, rootInfo.absolutePath()})
        if (!writable(folder))
            return noSelfUpdate(notWritable(folder));
    return {InstallLocation::Kind::folder, root, QDir(root).filePath(QStringLiteral("bin/") + exe.fileName()), {}};
}

InstallLocation runningInstall()
{
    return locateInstall(QCoreApplication::applicationFilePath(), qEnvironmentVariable("APPIMAGE"));
}

void removeLeftoverAppBackup(const InstallLocation& install, const QString& runningExecutable)
{
    if (!install.canSelfUpdate())
        return;
    removeLeftoverStaging(install, runningExecutable);
    const QString backup = install.backupPath();
    const QFileInfo info(backup);
    if (!info.exists() && !info.isSymLink())
        return;
    // Only the updater's own backup: a real folder (not a link) holding the marker file.
    if (info.isSymLink() || !info.isDir()) {
        logLine(QStringLiteral("删除备份文件失败: 不是更新留下的备份文件夹: ") + backup);
        return;
    }
    const QString marker = QDir(backup).filePath(QString::fromLatin1(kBackupMarkerName));
    const QFileInfo markerInfo(marker);
    if (markerInfo.isSymLink() || !markerInfo.isFile()) {
        logLine(QStringLiteral("删除备份文件失败: 缺少更新标记文件，未删除: ") + backup);
        return;
    }
    const QFileInfo installed(install.path);
    // The update stopped after the install was moved aside: put it back, also when this
    // process runs from the backup (the files it has open move along).
    if (missing(install.path)) {
        bool restored = false;
        if (install.kind == InstallLocation::Kind::folder) {
            restored = QDir().rename(backup, install.path);
            if (restored)
                QFile::remove(QDir(install.path).filePath(QString::fromLatin1(kBackupMarkerName)));
        } else {
            const QString kept = QDir(backup).filePath(installed.fileName());
            restored = QFile::rename(kept, install.path);
            if (restored)
                QDir(backup).removeRecursively();
        }
        logLine(restored ? QStringLiteral("已从备份恢复: ") + install.path
                         : QStringLiteral("从备份恢复失败: ") + backup);
        return;
    }
    if (isInside(runningExecutable, backup)) {
        logLine(kTag + QStringLiteral("备份文件正在运行，未删除: ") + backup);
        return;
    }
    if (QDir(backup).removeRecursively())
        logLine(QStringLiteral("备份文件已删除: ") + backup);
    else
        logLine(QStringLiteral("删除备份文件失败: 无法删除 ") + backup);
}

} // namespace tegu
