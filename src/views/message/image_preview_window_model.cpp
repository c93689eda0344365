/*
 * Holds one decoded image for a window, describes it, copies it and writes it out as PNG. Setting
 * the path decodes nothing: load reads the file on a background pool and passes the result to
 * setImage on the main thread, where images already decoded also enter. Copying and saving work
 * from that image in memory, not from the file. Each raises its own confirmation flag and has
 * m_clock lower it 1.5 seconds later.
 */
#include "views/message/image_preview_window_model.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/png.h"

#include <QClipboard>
#include <QDateTime>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QPointer>
#include <QSaveFile>

namespace tegu {

ImagePreviewWindowModel::ImagePreviewWindowModel(QObject* parent) : QObject(parent)
{
    // Seconds since 1970 in their shortest form that reads back, always with a fraction.
    QString seconds = QString::number(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0, 'g', 17);
    // A whole second prints without a point: 1700000000000 ms gives "1700000000", and the proposed
    // name becomes "image_1700000000.0.png".
    if (!seconds.contains(QLatin1Char('.')) && !seconds.contains(QLatin1Char('e')))
        seconds += QStringLiteral(".0");
    m_proposedName = QStringLiteral("image_") + seconds + QStringLiteral(".png");
}

void ImagePreviewWindowModel::setImagePath(const QString& path)
{
    if (path == m_path)
        return;
    m_path = path;
    emit imageChanged();
}

void ImagePreviewWindowModel::setImage(const QImage& image)
{
    m_image = image;
    // The size shown is that of the image encoded as PNG, as saveImageAs would write it, not that
    // of the source file. The whole image is encoded on the calling thread to learn it.
    const std::optional<QByteArray> png = encodePNG(m_image);
    m_sizeText = png ? formatByteSize(png->size()) : QStringLiteral("未知");
    emit imageChanged();
}

QString ImagePreviewWindowModel::dimensionsText() const
{
    return QString::number(m_image.width()) + QStringLiteral(" × ") + QString::number(m_image.height())
        + QStringLiteral(" 像素");
}

void ImagePreviewWindowModel::setFitToWindow(bool v)
{
    if (v == m_fitToWindow)
        return;
    m_fitToWindow = v;
    emit fitToWindowChanged();
}

// The unit is chosen from the exact byte count before rounding: 1536 gives "1.5 KB", and 1048575
// still gives "1024.0 KB".
QString ImagePreviewWindowModel::formatByteSize(qint64 n)
{
    if (n < 1024)
        return QString::number(n) + QStringLiteral(" B");
    if (n < 1048576)
        return QString::number(double(n) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(n) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}

QString ImagePreviewWindowModel::freeFileName(const QString& path)
{
    if (!QFileInfo::exists(path))
        return path;
    const QFileInfo info(path);
    // completeBaseName stops at the last dot, so a taken "image_1700000000.0.png" leads to
    // "image_1700000000.0 2.png".
    const QString base = info.path() + QLatin1Char('/') + info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    for (int n = 2;; ++n) {
        const QString candidate = base + QLatin1Char(' ') + QString::number(n) + suffix;
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

void ImagePreviewWindowModel::load()
{
    QPointer<ImagePreviewWindowModel> self(this);
    const QString path = m_path;
    runInBackground(BackgroundPool::files, [self, path] {
        QImageReader reader(path);
        // The file's content decides the format, so an image with a misleading suffix still
        // decodes.
        reader.setDecideFormatFromContent(true);
        QImage image = reader.read();
        postToMain([self, image] {
            if (!self)
                return;
            // A failed read leaves the earlier image and its size text in place.
            if (image.isNull())
                emit self->loadFailed();
            else
                self->setImage(image);
        });
    });
}

void ImagePreviewWindowModel::copyImage()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setImage(m_image);
    m_copyConfirmation = true;
    emit confirmationsChanged();
    // Every copy schedules its own reset.
    m_clock->after(1500, this, [this] {
        m_copyConfirmation = false;
        emit confirmationsChanged();
    });
}

QString ImagePreviewWindowModel::saveImageAs(const QUrl& chosen)
{
    if (!chosen.isLocalFile())
        return QString();
    const std::optional<QByteArray> png = encodePNG(m_image);
    if (!png)
        return QString();
    const QString path = freeFileName(chosen.toLocalFile());
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and puts it under the final name only at commit, so a
    // failed or short write leaves no partial file there.
    if (!file.open(QIODevice::WriteOnly) || file.write(*png) != png->size() || !file.commit()) {
        logLine(QStringLiteral("Failed to save image: ") + file.errorString());
        return QString();
    }
    m_downloadConfirmation = true;
    emit confirmationsChanged();
    m_clock->after(1500, this, [this] {
        m_downloadConfirmation = false;
        emit confirmationsChanged();
    });
    return path;
}

} // namespace tegu
