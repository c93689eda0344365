#include "views/chat/camera_backend.h"

#include <QCamera>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>

namespace tegu {

namespace {

class MultimediaCamera final : public CameraBackend {
public:
    bool hasDefaultCamera() const override { return !QMediaDevices::defaultVideoInput().isNull(); }

    bool configure() override
    {
        const QCameraDevice device = QMediaDevices::defaultVideoInput();
        if (device.isNull())
            return false;
        auto camera = std::make_unique<QCamera>(device);
        if (camera->error() != QCamera::NoError)
            return false;
        m_camera = std::move(camera);
        m_capture = std::make_unique<QImageCapture>();
        session().setCamera(m_camera.get());
        session().setImageCapture(m_capture.get());
        QObject::connect(m_capture.get(), &QImageCapture::imageCaptured, m_capture.get(),
                         [this](int, const QImage& image) {
                             if (!image.isNull())
                                 deliverPhoto(image);
                         });
        return true;
    }

    // Qt Multimedia opens and closes the device off the calling thread.
    void start() override
    {
        if (m_camera)
            m_camera->start();
    }
    void stop() override
    {
        if (m_camera)
            m_camera->stop();
    }
    void capture() override
    {
        if (m_capture && m_capture->isReadyForCapture())
            m_capture->capture();
    }
    QObject* previewSource() override { return &session(); }

private:
    // Made on first use: a capture session sets up the media backend.
    QMediaCaptureSession& session()
    {
        if (!m_session)
            m_session = std::make_unique<QMediaCaptureSession>();
        return *m_session;
    }

    // Declared first: the session goes after the camera and the capture it holds.
    std::unique_ptr<QMediaCaptureSession> m_session;
    std::unique_ptr<QCamera> m_camera;
    std::unique_ptr<QImageCapture> m_capture;
};

} // namespace

std::unique_ptr<CameraBackend> makeMultimediaCamera() { return std::make_unique<MultimediaCamera>(); }

} // namespace tegu
