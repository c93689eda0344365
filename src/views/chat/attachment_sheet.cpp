/*
 * Brings images and a working folder from the attachments sheet to the chat screen. Picked files,
 * dropped files and camera photos all end in the attachImage hook, while a folder goes to the
 * cache manager under the current session. The camera page is a second flag beside the sheet's
 * own: usePhoto and cancelCamera both stop the camera and clear the photo before lowering it, so
 * the next visit starts without an old picture.
 */
#include "views/chat/attachment_sheet.h"

#include "platform/log.h"
#include "platform/png.h"
#include "state/app_state.h"
#include "state/cache_manager.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QSaveFile>
#include <QStandardPaths>

namespace tegu {

namespace {
std::optional<QImage> imageAt(const QUrl& url)
{
    if (!url.isLocalFile())
        return std::nullopt;
    QImageReader reader(url.toLocalFile());
    // The format is told from the bytes, not the file's suffix, so a PNG named "photo.jpg" still
    // loads.
    reader.setDecideFormatFromContent(true);
    QImage image = reader.read();
    return image.isNull() ? std::nullopt : std::optional<QImage>(image);
}
} // namespace

AttachmentSheet::AttachmentSheet(AppState& state, Hooks hooks, std::unique_ptr<CameraBackend> camera, QObject* parent)
    : QObject(parent), m_state(state), m_hooks(std::move(hooks)), m_camera(std::move(camera))
{
    // Relayed because QML reads capturedImageUrl from the sheet, and that property is notified by
    // the sheet's own signal.
    connect(&m_camera, &AttachmentCameraManager::capturedImageChanged, this, &AttachmentSheet::capturedImageChanged);
}

void AttachmentSheet::setShown(bool shown)
{
    if (m_shown == shown)
        return;
    m_shown = shown;
    emit shownChanged();
}

void AttachmentSheet::setShowCamera(bool shown)
{
    if (m_showCamera == shown)
        return;
    m_showCamera = shown;
    emit showCameraCaptureChanged();
}

void AttachmentSheet::open() { setShown(true); }

// A missing hook counts as no image support. The property is notified by shownChanged, so bindings
// ask the hook again when the sheet opens or closes.
bool AttachmentSheet::imageCardsShown() const { return m_hooks.modelSupportsImage && m_hooks.modelSupportsImage(); }

QString AttachmentSheet::capturedImageUrl() const
{
    const auto& image = m_camera.capturedImage();
    if (!image)
        return {};
    // The whole picture travels inside the URL, encoded anew at each read. If encoding fails, the
    // URL keeps its prefix with nothing after it.
    const QByteArray png = encodePNG(*image).value_or(QByteArray());
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

QUrl AttachmentSheet::pickerFolder()
{
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return QUrl::fromLocalFile(!pictures.isEmpty() && QFileInfo(pictures).isDir() ? pictures : QDir::homePath());
}

void AttachmentSheet::filesPicked(const QList<QUrl>& urls)
{
    // attachImage must be set: unlike the other hooks, it is called without a test.
    for (const QUrl& url : urls)
        if (const auto image = imageAt(url))
            m_hooks.attachImage(*image);
    setShown(false);
}

void AttachmentSheet::filePickerFailed(const QString& error)
{
    logLine(QStringLiteral("[AttachmentModal] File picker error: ") + error);
}

void AttachmentSheet::filesDropped(const QList<QUrl>& urls)
{
    for (const QUrl& url : urls) {
        if (const auto image = imageAt(url)) {
            m_hooks.attachImage(*image);
            setShown(false);
        }
    }
}

void AttachmentSheet::folderChosen(const QUrl& folder)
{
    if (folder.isEmpty())
        return;
    // Without a current session the folder is dropped, though the sheet still closes. The hook
    // runs after the directory is set, so a check made there can already see the new one.
    if (const auto id = m_state.currentSessionId()) {
        CacheManager::shared().setCustomSessionDirectory(*id, folder.toLocalFile());
        if (m_hooks.checkSessionFiles)
            m_hooks.checkSessionFiles();
    }
    setShown(false);
}

void AttachmentSheet::cancel()
{
    // closed from the camera page: the camera goes with the sheet, and the next opening shows
    // the cards
    if (m_showCamera)
        cancelCamera();
    setShown(false);
}

void AttachmentSheet::openCamera() { setShowCamera(true); }

void AttachmentSheet::retake()
{
    // The old photo is cleared before the restart. Once the camera has been set up, startSession
    // only starts the device again.
    m_camera.setCapturedImage(std::nullopt);
    m_camera.startSession();
}

std::optional<QString> AttachmentSheet::savePhoto(const QImage& image, const std::optional<QString>& sessionDirectory,
                                                  const QDateTime& now, QString* why)
{
    // Shared by the failing exits: stores the reason if the caller asked for one and returns the
    // empty result.
    const auto fail = [why](const QString& reason) -> std::optional<QString> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (!sessionDirectory)
        return fail(QStringLiteral("无法创建会话目录"));
    const QString folder = *sessionDirectory + QStringLiteral("/img");
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
        return fail(QStringLiteral("无法创建文件夹 ") + folder);
    // The seconds do not depend on the time zone of now: midnight UTC on 2 January 1970 gives
    // "photo_86400.png".
    const QString path = folder + QStringLiteral("/photo_%1.png").arg(now.toSecsSinceEpoch());
    const std::optional<QByteArray> png = encodePNG(image);
    // Encoding comes before the file is opened, so a picture that cannot be converted leaves no
    // file behind.
    if (!png)
        return fail(QStringLiteral("图片转换失败"));
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and puts it in place at commit, so a short write or a
    // failed commit does not leave half a photo under the final name.
    if (!file.open(QIODevice::WriteOnly) || file.write(*png) != png->size() || !file.commit())
        return fail(file.errorString());
    logLine(QStringLiteral("[ChatView] Photo saved to: ") + path);
    return path;
}

void AttachmentSheet::usePhoto()
{
    // auto makes a copy here, so the image outlasts the clearing of the camera's own further down.
    const auto image = m_camera.capturedImage();
    if (!image)
        return;
    // The photo is attached whether or not its copy in the session's folder could be written;
    // a copy that failed is said, not only logged.
    QString why;
    // With no current session the test stops at id: no copy is tried and no alert appears, and the
    // photo is attached all the same.
    if (const auto id = m_state.currentSessionId();
        id && !savePhoto(*image, CacheManager::shared().sessionCacheDirectory(*id), QDateTime::currentDateTimeUtc(), &why)) {
        logLine(QStringLiteral("[ChatView] Photo not saved: ") + why);
        if (m_hooks.alert)
            m_hooks.alert(QStringLiteral("保存失败"), QStringLiteral("照片已附加，但未能保存到会话目录：") + why);
    }
    m_hooks.attachImage(*image);
    m_camera.stopSession();
    m_camera.setCapturedImage(std::nullopt);
    setShowCamera(false);
    setShown(false);
}

void AttachmentSheet::cancelCamera()
{
    m_camera.stopSession();
    m_camera.setCapturedImage(std::nullopt);
    setShowCamera(false);
}

} // namespace tegu
