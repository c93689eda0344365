/*
 * Asks the desktop's file manager over D-Bus to show a file, and opens the containing folder
 * instead when the bus is not connected or the call fails. The call is asynchronous, so a failure
 * is handled in the watcher's handler, after the function has returned.
 */
#include "platform/file_manager.h"

#include "platform/log.h"
#include "platform/session_bus.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[FileManager] ");
constexpr int kCallTimeoutMs = 5000;

void openFolder(const QString& path)
{
    // The parent folder, also when path is itself a folder: /a/b opens /a.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        logLine(kTag + QStringLiteral("无法打开目录: ") + folder);
}
} // namespace

void revealInFileManager(const QString& path)
{
    revealInFileManager(path, desktopSessionBus());
}

void revealInFileManager(const QString& path, const QDBusConnection& bus)
{
    if (path.isEmpty())
        return;
    if (!bus.isConnected()) {
        openFolder(path);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString()} << QString();
    // The watcher has no parent, so the handler must delete it. A timeout arrives there too, as an
    // error.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [path](QDBusPendingCallWatcher* w) {
        // No file manager on the bus (or it failed): the folder itself is the next best thing.
        if (QDBusPendingReply<> reply = *w; reply.isError())
            openFolder(path);
        w->deleteLater();
    });
}

} // namespace tegu
