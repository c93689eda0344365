#pragma once
// The full-size image window: the picture's dimensions and encoded size, fit or actual
// size, copy to the clipboard and save as PNG, each with a confirmation that goes away
// after 1.5 seconds. Saving never replaces an existing file.

#include "views/message/view_clock.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace tegu {

class ImagePreviewWindowModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString imagePath READ imagePath WRITE setImagePath NOTIFY imageChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY imageChanged)
    Q_PROPERTY(QUrl imageURL READ imageURL NOTIFY imageChanged)
    Q_PROPERTY(int imageWidth READ imageWidth NOTIFY imageChanged)
    Q_PROPERTY(int imageHeight READ imageHeight NOTIFY imageChanged)
    Q_PROPERTY(QString dimensionsText READ dimensionsText NOTIFY imageChanged)
    Q_PROPERTY(QString sizeText READ sizeText NOTIFY imageChanged)
    Q_PROPERTY(bool fitToWindow READ fitToWindow WRITE setFitToWindow NOTIFY fitToWindowChanged)
    Q_PROPERTY(bool showCopyConfirmation READ showCopyConfirmation NOTIFY confirmationsChanged)
    Q_PROPERTY(bool showDownloadConfirmation READ showDownloadConfirmation NOTIFY confirmationsChanged)
    Q_PROPERTY(QString proposedFileName READ proposedFileName CONSTANT)

public:
    explicit ImagePreviewWindowModel(QObject* parent = nullptr);
    void setClock(ViewClock* clock) { m_clock = clock; }

    QString imagePath() const { return m_path; }
    void setImagePath(const QString& path);
    // Takes an image directly (tests, images already decoded).
    void setImage(const QImage& image);
    bool loaded() const { return !m_image.isNull(); }
    QUrl imageURL() const { return QUrl::fromLocalFile(m_path); }
    int imageWidth() const { return m_image.width(); }
    int imageHeight() const { return m_image.height(); }
    QString dimensionsText() const;
    QString sizeText() const { return m_sizeText; }
    bool fitToWindow() const { return m_fitToWindow; }
    void setFitToWindow(bool v);
    bool showCopyConfirmation() const { return m_copyConfirmation; }
    bool showDownloadConfirmation() const { return m_downloadConfirmation; }
    QString proposedFileName() const { return m_proposedName; }

    // "1023 B", "1.0 KB", "1.0 MB".
    static QString formatByteSize(qint64 bytes);
    // A free name in the file's folder: the name itself, else "name 2.png", "name 3.png" ...
    static QString freeFileName(const QString& path);

    // Reads the image off the main thread; loadedChanged tells the outcome.
    Q_INVOKABLE void load();
    Q_INVOKABLE void copyImage();
    // Saves as PNG at the chosen address (a file URL), or beside it when that name is taken.
    // Returns the path written, or empty.
    Q_INVOKABLE QString saveImageAs(const QUrl& chosen);

signals:
    void imageChanged();
    void fitToWindowChanged();
    void confirmationsChanged();
    void loadFailed();

private:
    ViewClock* m_clock = ViewClock::system();
    QString m_path;
    QImage m_image;
    QString m_sizeText = QStringLiteral("未知");
    bool m_fitToWindow = true;
    bool m_copyConfirmation = false;
    bool m_downloadConfirmation = false;
    QString m_proposedName;
};

} // namespace tegu
