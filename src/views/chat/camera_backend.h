#pragma once
// What the attachments dialog needs of a camera, so that it can be driven without one:
// whether a camera exists, setting up its capture once, starting and stopping it, and
// taking a photo. The application uses the Qt Multimedia camera; tests give their own.

#include <QImage>
#include <QObject>
#include <functional>
#include <memory>

namespace tegu {

class CameraBackend {
public:
    virtual ~CameraBackend() = default;
    // A default video input exists (asked once, at the first start).
    virtual bool hasDefaultCamera() const = 0;
    // Gives the capture its input and photo output; false when the camera cannot be opened.
    virtual bool configure() = 0;
    // Both return at once; the device starts or stops on its own time.
    virtual void start() = 0;
    virtual void stop() = 0;
    // Asks for a photo; the image comes back through the handler, on the main thread.
    virtual void capture() = 0;
    void setPhotoHandler(std::function<void(const QImage&)> handler) { m_photoHandler = std::move(handler); }
    // The object a preview binds to (the capture session), or null; made when first asked for.
    virtual QObject* previewSource() { return nullptr; }

protected:
    void deliverPhoto(const QImage& image)
    {
        if (m_photoHandler)
            m_photoHandler(image);
    }

private:
    std::function<void(const QImage&)> m_photoHandler;
};

// The Qt Multimedia camera: default video input, image capture, one capture session.
std::unique_ptr<CameraBackend> makeMultimediaCamera();

} // namespace tegu
