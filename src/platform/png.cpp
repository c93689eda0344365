/*
 * Encodes an image as PNG in memory, through a QBuffer that writes into the returned byte array.
 */
#include "platform/png.h"

#include <QBuffer>

namespace tegu {

std::optional<QByteArray> encodePNG(const QImage& image)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return std::nullopt;
    return bytes;
}

} // namespace tegu
