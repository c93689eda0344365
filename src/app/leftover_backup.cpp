#include "app/leftover_backup.h"

#include "platform/log.h"

#include <QDir>
#include <QFileInfo>

namespace tegu {

QString localApplicationsDirectory()
{
    // Add-on application software lives in /opt on Linux.
    const QFileInfo opt(QStringLiteral("/opt"));
    return opt.isDir() ? opt.absoluteFilePath() : QString();
}

void removeLeftoverAppBackup(const QString& applicationsDir)
{
    if (applicationsDir.isEmpty())
        return;
    const QString path = QDir(applicationsDir).filePath(QString::fromLatin1(kAppBackupName));
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return;

    // Only the updater's own backup folder goes: a real folder (not a link to one)
    // holding the marker file as a regular file.
    if (info.isSymLink() || !info.isDir()) {
        logLine(QStringLiteral("删除备份文件失败: 不是更新留下的备份文件夹: ") + path);
        return;
    }
    const QFileInfo marker(QDir(path).filePath(QString::fromLatin1(kAppBackupMarker)));
    if (marker.isSymLink() || !marker.isFile()) {
        logLine(QStringLiteral("删除备份文件失败: 缺少更新标记文件，未删除: ") + path);
        return;
    }
    if (QDir(path).removeRecursively())
        logLine(QStringLiteral("备份文件已删除: ") + path);
    else
        logLine(QStringLiteral("删除备份文件失败: 无法删除 ") + path);
}

} // namespace tegu
