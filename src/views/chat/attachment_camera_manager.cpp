/*
 * Passes start, stop and shutter requests to the camera backend and keeps what comes back. A photo
 * arrives through the handler set in the constructor, not as a result of capturePhoto, and ends in
 * setCapturedImage.
 */
#include "views/chat/attachment_camera_manager.h"

namespace tegu {

AttachmentCameraManager::AttachmentCameraManager(std::unique_ptr<CameraBackend> backend, QObject* parent)
    : QObject(parent), m_backend(std::move(backend))
{
    m_backend->setPhotoHandler([this](const QImage& image) { setCapturedImage(image); });
}

bool AttachmentCameraManager::isCameraAvailable() const
{
    // Either answer is kept, so a "no" also stands for the life of this object.
    if (!m_available)
        m_available = m_backend->hasDefaultCamera();
    return *m_available;
}

void AttachmentCameraManager::setError(const QString& text)
{
    m_error = text;
    emit errorMessageChanged();
}

void AttachmentCameraManager::setCapturedImage(std::optional<QImage> image)
{
    // An empty value clears the photo; the signal goes out in both cases.
    m_captured = std::move(image);
    emit capturedImageChanged();
}

void AttachmentCameraManager::startSession()
{
    if (!isCameraAvailable())
        return setError(QStringLiteral("未检测到摄像头"));
    if (!m_configured) {
        // a failed set-up is tried again at the next start
        if (!m_backend->configure())
            return setError(QStringLiteral("无法访问摄像头"));
        m_configured = true;
    }
    m_backend->start();
}

void AttachmentCameraManager::stopSession() { m_backend->stop(); }

void AttachmentCameraManager::capturePhoto() { m_backend->capture(); }

} // namespace tegu
