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

QString noSelfUpdate() { return QStringLiteral("此安装由软件包管理器管理，请通过软件包管理器更新"); }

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

InstallLocation locateInstall(const QString& executable, const QString& appImage)
{
    InstallLocation none;
    none.reason = noSelfUpdate();
    if (!appImage.isEmpty()) {
        const QFileInfo image(appImage);
        if (!image.isFile() || image.isSymLink())
            return none;
        const QString path = image.absoluteFilePath();
        if (isPackageManaged(path) || !writable(image.absolutePath()))
            return none;
        return {InstallLocation::Kind::appImage, path, path, {}};
    }
    const QFileInfo exe(executable);
    const QDir binDir = exe.absoluteDir();
    if (binDir.dirName() != QLatin1String("bin"))
        return none;
    QDir rootDir = binDir;
    rootDir.cdUp();
    const QString root = rootDir.absolutePath();
    const QFileInfo rootInfo(root);
    if (rootInfo.fileName() != QLatin1String(kInstallFolderName) || rootInfo.isSymLink())
        return none;
    if (isPackageManaged(root) || !writable(root) || !writable(rootInfo.absolutePath()))
        return none;
    return {InstallLocation::Kind::folder, root, exe.absoluteFilePath(), {}};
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
    if (isInside(runningExecutable, backup)) {
        logLine(kTag + QStringLiteral("备份文件正在运行，未删除: ") + backup);
        return;
    }
    const QFileInfo installed(install.path);
    if (!installed.exists() && !installed.isSymLink()) {
        // The update stopped after the install was moved aside: put it back.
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
    if (QDir(backup).removeRecursively())
        logLine(QStringLiteral("备份文件已删除: ") + backup);
    else
        logLine(QStringLiteral("删除备份文件失败: 无法删除 ") + backup);
}

} // namespace tegu
