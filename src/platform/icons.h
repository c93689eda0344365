#pragma once
// The system symbol names the views use ("message", "doc.on.doc", "chevron.down" ...),
// drawn as small SVGs of our own in any colour. QML reaches them through the image
// provider of platform/symbol_image_provider.h as "image://symbols/<name>/<rrggbb or aarrggbb>".

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>

namespace tegu {

class SymbolIcons {
public:
    // The SVG of a symbol drawn in colour, or empty for an unknown name.
    static QByteArray symbolSVG(const QString& name, const QColor& color);
    // Renders a symbol at the given pixel size; an unknown name gives a transparent image.
    static QImage render(const QString& name, const QColor& color, const QSize& size);
    // Answers an image request "<name>/<colour>" (no colour: black); a size not asked for is 24 × 24.
    static QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize);
};

} // namespace tegu
