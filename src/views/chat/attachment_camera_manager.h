#pragma once
// The camera behind the attachments dialog's camera page: made once with the chat screen,
// it asks for a camera and sets the capture up on the first start (not before: asking wakes
// the media backend), then only starts and stops it, and publishes each photo taken. An
// error, once shown, stays.

#include "views/chat/camera_backend.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>

namespace tegu {

class AttachmentCameraManager : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the chat screen")
    Q_PROPERTY(bool isCameraAvailable READ isCameraAvailable CONSTANT)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(bool hasCapturedImage READ hasCapturedImage NOTIFY capturedImageChanged)
    Q_PROPERTY(QObject* previewSource READ previewSource CONSTANT)

public:
    explicit AttachmentCameraManager(std::unique_ptr<CameraBackend> backend, QObject* parent = nullptr);

    // Asked of the backend once, at the first call.
    bool isCameraAvailable() const;
    const std::optional<QString>& errorMessage() const { return m_error; }
    QString errorMessageText() const { return m_error.value_or(QString()); }
    bool isSessionConfigured() const { return m_configured; }
    const std::optional<QImage>& capturedImage() const { return m_captured; }
    bool hasCapturedImage() const { return m_captured.has_value(); }
    void setCapturedImage(std::optional<QImage> image);
    QObject* previewSource() { return m_backend->previewSource(); }

    Q_INVOKABLE void startSession();
    Q_INVOKABLE void stopSession();
    // The shutter.
    Q_INVOKABLE void capturePhoto();

signals:
    void errorMessageChanged();
    void capturedImageChanged();

private:
    void setError(const QString& text);

    std::unique_ptr<CameraBackend> m_backend;
    mutable std::optional<bool> m_available;
    bool m_configured = false;
    std::optional<QString> m_error;
    std::optional<QImage> m_captured;
};

} // namespace tegu
