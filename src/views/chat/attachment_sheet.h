#pragma once
// The "添加附件" sheet: image files picked or dropped, a photo from the camera (also saved
// into the session's "img" folder; a copy that fails is said in the window), or a folder chosen as the session's working directory.
// Every image goes to the screen's attached images.

#include "views/chat/attachment_camera_manager.h"

#include <QDateTime>
#include <QImage>
#include <QList>
#include <QObject>
#include <QUrl>
#include <QUuid>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

class AppState;

class AttachmentSheet : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the chat screen")
    Q_PROPERTY(bool shown MEMBER m_shown NOTIFY shownChanged)
    Q_PROPERTY(bool showCameraCapture MEMBER m_showCamera NOTIFY showCameraCaptureChanged)
    Q_PROPERTY(bool dropTargeted MEMBER m_dropTargeted NOTIFY dropTargetedChanged)
    Q_PROPERTY(bool imageCardsShown READ imageCardsShown NOTIFY shownChanged)
    Q_PROPERTY(tegu::AttachmentCameraManager* camera READ camera CONSTANT)
    Q_PROPERTY(QString capturedImageUrl READ capturedImageUrl NOTIFY capturedImageChanged)
    Q_PROPERTY(QUrl pickerFolder READ pickerFolder CONSTANT)

public:
    struct Hooks {
        std::function<bool()> modelSupportsImage;
        std::function<void(const QImage&)> attachImage;
        std::function<void()> checkSessionFiles;
        // A modal alert in the window: a title and its text.
        std::function<void(const QString& title, const QString& text)> alert;
    };

    AttachmentSheet(AppState& state, Hooks hooks, std::unique_ptr<CameraBackend> camera, QObject* parent = nullptr);

    bool shown() const { return m_shown; }
    Q_INVOKABLE void open();
    bool showCameraCapture() const { return m_showCamera; }
    // The file and camera cards are offered only for a model that takes images.
    bool imageCardsShown() const;
    AttachmentCameraManager* camera() { return &m_camera; }
    QString capturedImageUrl() const;
    // Where the file picker starts: the user's pictures folder, else the home folder.
    static QUrl pickerFolder();

    // The file picker's answer: each image in order (files that are not images skipped), then closed.
    Q_INVOKABLE void filesPicked(const QList<QUrl>& urls);
    Q_INVOKABLE void filePickerFailed(const QString& error);
    // Dropped files: each one that is an image is attached and closes the sheet; others do nothing.
    Q_INVOKABLE void filesDropped(const QList<QUrl>& urls);
    // A confirmed folder becomes the current session's working directory; the sheet closes.
    Q_INVOKABLE void folderChosen(const QUrl& folder);
    Q_INVOKABLE void cancel();

    Q_INVOKABLE void openCamera();
    Q_INVOKABLE void retake();
    Q_INVOKABLE void usePhoto();
    Q_INVOKABLE void cancelCamera();

    // Writes the photo as "img/photo_<seconds since 1970>.png" in the session's directory;
    // nothing when it could not be written, and why receives the reason when given.
    static std::optional<QString> savePhoto(const QImage& image, const std::optional<QString>& sessionDirectory,
                                            const QDateTime& now, QString* why = nullptr);

signals:
    void shownChanged();
    void showCameraCaptureChanged();
    void dropTargetedChanged();
    void capturedImageChanged();

private:
    void setShown(bool shown);
    void setShowCamera(bool shown);

    AppState& m_state;
    Hooks m_hooks;
    AttachmentCameraManager m_camera;
    bool m_shown = false;
    bool m_showCamera = false;
    bool m_dropTargeted = false;
};

} // namespace tegu
