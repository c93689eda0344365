// The download, verification, installation and relaunch of UpdateChecker.
#include "updater/update_checker.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "updater/archive_unpack.h"
#include "updater/artefact_check.h"
#include "updater/install_replacer.h"
#include "updater/relaunch_waiter.h"
#include "updater/update_settings.h"
#include "platform/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[Updater] ");
// 2 GiB, that is 2147483648 bytes.
constexpr qint64 kMaxArtefactBytes = 2ll << 30;
// Time without any data arriving, not a total: a slow download may take far longer as long as
// bytes keep coming.
constexpr int kDownloadIdleMs = 60000;

bool isAppImageAddress(const QString& address)
{
    // Only the path counts, so a query such as ?t=1 after .AppImage makes no difference. The name
    // of the saved file and the kind check before installing both rely on this one answer.
    return QUrl(address).path().endsWith(QLatin1String(".AppImage"), Qt::CaseInsensitive);
}

struct InstallOutcome {
    QString failure;    // the error alert's text; empty on success
    QString executable; // what the relaunch starts
};

// Off the main thread: verify, unpack and put in place.
InstallOutcome installArtefact(const QString& artefact, const UpdateInfo& info, const InstallLocation& location)
{
    // The check runs at installation, so it covers the file as it is after waiting behind the
    // confirmation alert. Everything below works on an artefact that has passed it.
    if (const QString bad = update::verifyArtefact(artefact, info.sha256, info.signature, update::publicKey());
        !bad.isEmpty())
        return {QStringLiteral("更新包校验失败: ") + bad, {}};
    const bool image = isAppImageAddress(info.downloadUrl);
    // Refuses both mismatches, an AppImage for a folder install and an archive for an AppImage
    // install, before the install is touched.
    if (image != (location.kind == InstallLocation::Kind::appImage))
        return {QStringLiteral("安装应用失败: 更新包类型与当前安装方式不符"), {}};
    if (image) {
        if (const QString failed = update::replaceInstall(location, artefact); !failed.isEmpty())
            return {QStringLiteral("安装应用失败: ") + failed, {}};
        // The AppImage is itself the program, so the relaunch starts the replaced file.
        return {{}, location.path};
    }

    // Removed on every return, which is fine after success too because replaceInstall copies the
    // tree rather than moving it.
    QTemporaryDir unpacked(QDir(QDir::tempPath()).filePath(QStringLiteral("tegu-unpack-XXXXXX")));
    if (!unpacked.isValid())
        return {QStringLiteral("解压更新包失败: ") + unpacked.errorString(), {}};
    if (const QString failed = update::unpackArchive(artefact, unpacked.path()); !failed.isEmpty())
        return {QStringLiteral("解压更新包失败: ") + failed, {}};
    // The new tree must hold the program at the place the running one has in its tree.
    const QString tree = unpacked.filePath(QString::fromLatin1(kInstallFolderName));
    // With the install at /opt/a and the program at /opt/a/bin/b this gives bin/b, which is then
    // looked up under the unpacked tree.
    const QString relative = QDir(location.path).relativeFilePath(location.executable);
    const QFileInfo program(QDir(tree).filePath(relative));
    // Tested before replaceInstall, so an archive without a startable program leaves the running
    // install alone.
    if (!QFileInfo(tree).isDir() || QFileInfo(tree).isSymLink() || !program.isFile() || !program.isExecutable())
        return {QStringLiteral("无法找到更新包中的 TEGU"), {}};
    if (const QString failed = update::replaceInstall(location, tree); !failed.isEmpty())
        return {QStringLiteral("安装应用失败: ") + failed, {}};
    return {{}, location.executable};
}

} // namespace

// The state of one download. Members are destroyed in reverse order, so the file is closed before
// the folder that holds it is removed. reply turns null when the reply object is deleted, which
// marks the download as over.
struct UpdateChecker::Download {
    std::unique_ptr<QTemporaryDir> folder;
    QPointer<QNetworkReply> reply;
    QFile file;
    QString failure;
};

UpdateChecker::UpdateChecker(QObject* parent) : QObject(parent), m_network(new QNetworkAccessManager(this))
{
    const QString feed = update::feedAddress();
    // Without a feed address the member stays empty, which feedURL and autoCheckForUpdates take as
    // nothing to fetch.
    if (!feed.isEmpty())
        m_updateJSONURL = feed + QStringLiteral("?t=") + QString::number(QDateTime::currentSecsSinceEpoch());
}

// Defined here because the unique_ptr member needs the complete Download type to delete it, and
// the header only declares it.
UpdateChecker::~UpdateChecker() = default;

InstallLocation UpdateChecker::installLocation() const { return m_location ? *m_location : runningInstall(); }

QString UpdateChecker::downloadFolder() const
{
    return m_download && m_download->folder ? m_download->folder->path() : QString();
}

void UpdateChecker::downloadUpdate(const UpdateInfo& info)
{
    const QUrl url(info.downloadUrl, QUrl::StrictMode);
    if (!update::isAcceptedAddress(url)) {
        showDownloadFailedAlert(QStringLiteral("无效的下载链接"), info.downloadUrl);
        emit installStepFinished();
        return;
    }
    // A finished or failed download does not block the next one: its reply is deleted by then and
    // the pointer is null. A second press during a download is ignored without an alert.
    if (m_download && m_download->reply)
        return; // one download at a time
    if (info.sha256.isEmpty() || info.signature.isEmpty()) {
        // Nothing unchecked is installed; the manual download stays open to the user.
        showDownloadFailedAlert(QStringLiteral("更新信息缺少校验数据，无法自动安装"), info.downloadUrl);
        emit installStepFinished();
        return;
    }

    // A private folder of its own (0700, an unpredictable name) replaces the last one.
    m_download = std::make_unique<Download>();
    m_download->folder = std::make_unique<QTemporaryDir>(QDir(QDir::tempPath()).filePath(QStringLiteral("tegu-update-XXXXXX")));
    if (!m_download->folder->isValid()) {
        showDownloadFailedAlert(QStringLiteral("保存文件失败: ") + m_download->folder->errorString(), info.downloadUrl);
        emit installStepFinished();
        return;
    }
    // Version 1.2.0 on arm64 gives tegu-1.2.0-arm64.tar.gz. A version from a decoded feed has
    // passed isValidUpdateVersion, so it contains no slash that would lead out of the folder.
    const QString target = m_download->folder->filePath(QStringLiteral("tegu-") + info.version + QLatin1Char('-')
                                                        + update::processorTag()
                                                        + (isAppImageAddress(info.downloadUrl) ? QStringLiteral(".AppImage")
                                                                                               : QStringLiteral(".tar.gz")));
    m_download->file.setFileName(target);
    if (!m_download->file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        showDownloadFailedAlert(QStringLiteral("保存文件失败: ") + m_download->file.errorString(), info.downloadUrl);
        emit installStepFinished();
        return;
    }
    logLine(kTag + QStringLiteral("下载更新: ") + urlForLog(url));

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(kDownloadIdleMs);
    QNetworkReply* reply = m_network->get(request);
    m_download->reply = reply;
    Download* download = m_download.get();
    // Streamed to disk as it arrives.
    connect(reply, &QNetworkReply::readyRead, this, [download, reply] {
        // Read even after a failure, so that late data is dropped instead of piling up in the
        // reply.
        const QByteArray piece = reply->readAll();
        if (!download->failure.isEmpty())
            return;
        // Tested before the piece is written. Here and below the failure is set before abort(),
        // because that leads to finished, whose handler reports the text it finds.
        if (download->file.size() + piece.size() > kMaxArtefactBytes) {
            download->failure = QStringLiteral("下载失败: 文件过大");
            reply->abort();
        } else if (download->file.write(piece) != piece.size()) {
            download->failure = QStringLiteral("保存文件失败: ") + download->file.errorString();
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, download, reply, info, target] {
        reply->deleteLater();
        // Until this comparison the captured pointer may belong to a download that has been
        // replaced, so it is compared but not followed.
        if (m_download.get() != download)
            return;
        QString failure = download->failure;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A failure noted while writing wins over the network's error, which would only say that
        // the request was cancelled. A connection lost after status 200 gets the network's text. A
        // 404 is also a reply error, but its status is 300 or more, so it falls through and reads
        // HTTP 404. A reply without any status counts as 0 and fails as well.
        if (failure.isEmpty() && reply->error() != QNetworkReply::NoError && !(status >= 300))
            failure = QStringLiteral("下载失败: ") + text::networkErrorText(reply->error(), reply->errorString());
        else if (failure.isEmpty() && (status < 200 || status > 299))
            failure = QStringLiteral("下载失败: HTTP ") + QString::number(status);
        if (failure.isEmpty()) {
            // Takes what arrived since the last readyRead. flush() brings out a write error, such
            // as a full disk, that buffering would otherwise hide until after the success was
            // reported.
            const QByteArray rest = reply->readAll();
            if (download->file.write(rest) != rest.size() || !download->file.flush())
                failure = QStringLiteral("保存文件失败: ") + download->file.errorString();
        }
        // Closed before finishDownload, which either deletes the file or offers it for
        // installation.
        download->file.close();
        finishDownload(info, target, failure);
    });
}

void UpdateChecker::finishDownload(const UpdateInfo& info, const QString& target, const QString& failure)
{
    if (!failure.isEmpty()) {
        QFile::remove(target);
        logLine(kTag + escapedForLog(failure));
        showDownloadFailedAlert(failure, info.downloadUrl);
    } else {
        // The file is complete at this point but not yet verified; installArtefact does that once
        // the user agrees.
        confirmInstall(target, info);
    }
    emit installStepFinished();
}

void UpdateChecker::installUpdate(const QString& artefactPath, const UpdateInfo& info)
{
    // Keeps two installations from working on the same install and backup at once. The flag is set
    // here and cleared in the part posted back to the main thread.
    if (m_installing)
        return;
    const InstallLocation location = installLocation();
    if (!location.canSelfUpdate()) {
        showErrorAlert(QStringLiteral("无法找到应用程序目录"));
        emit installStepFinished();
        return;
    }
    m_installing = true;
    setProgress(QStringLiteral("正在校验并安装新版本 ") + info.version + QStringLiteral("…"));
    QPointer<UpdateChecker> self(this);
    // The background part works on copies of the path, info and location. It only passes self
    // along; the checker is touched again in the posted part, which first tests that it still
    // exists.
    runInBackground(BackgroundPool::files, [self, artefactPath, info, location] {
        const InstallOutcome outcome = installArtefact(artefactPath, info, location);
        postToMain([self, outcome] {
            if (!self)
                return;
            // Reset on success and failure alike, so a failed installation can be tried again.
            self->m_installing = false;
            self->clearProgress();
            if (!outcome.failure.isEmpty()) {
                logLine(kTag + escapedForLog(outcome.failure));
                self->showErrorAlert(outcome.failure);
                emit self->installStepFinished();
                return;
            }
            logLine(kTag + QStringLiteral("新版本已安装: ") + escapedForLog(outcome.executable));
            self->relaunchApplication(outcome.executable);
        });
    });
}

void UpdateChecker::relaunchApplication(const QString& executable)
{
    const qint64 pid = m_waitedPid > 0 ? m_waitedPid : QCoreApplication::applicationPid();
    QString error;
    // Should the install be gone by then, the backup starts and puts it back.
    const InstallLocation location = installLocation();
    // The backup stands in only for the install's own executable. For any other program the
    // fallback stays empty, and the waiter then tries just that program.
    const QString fallback = location.executable == executable ? location.backupExecutable() : QString();
    // The waiter has to be running before this process quits, since nothing would start the new
    // version afterwards. If it cannot start, the application stays open with the new version
    // already in place.
    if (!update::startAfterExit(pid, executable, &error, fallback)) {
        showErrorAlert(QStringLiteral("重启应用失败: ") + error);
        emit installStepFinished();
        return;
    }
    // Emitted before quitting, as the quit handler may end the event loop or the checker.
    emit installStepFinished();
    if (m_quit)
        m_quit();
    else
        QCoreApplication::quit();
}

} // namespace tegu
