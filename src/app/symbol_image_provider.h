#pragma once
// The few system symbols the shell draws, as small SVGs of our own, tinted on request.
// QML asks for "image://symbols/<name>/<rrggbb or aarrggbb>".

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QString>

namespace tegu {

class SymbolImageProvider : public QQuickImageProvider {
public:
    SymbolImageProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // The SVG of a symbol drawn in colour, or empty for an unknown name.
    static QByteArray symbolSvg(const QString& name, const QColor& color);
    // Renders a symbol at the given pixel size; an unknown name gives a transparent image.
    static QImage render(const QString& name, const QColor& color, const QSize& size);
};

} // namespace tegu
