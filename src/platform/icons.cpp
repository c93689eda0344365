/*
 * Draws named symbols as images in any colour and size. requestImage() splits an id into name and
 * colour and settles the size, render() paints, and symbolSVG() builds the SVG text from the
 * markup that symbolBody() finds for the name. Bodies are drawn on a 24 by 24 canvas and carry the
 * placeholder "C" where the colour goes, which symbolSVG() fills in. An unknown name gives an
 * empty body, then an empty SVG and in the end a transparent image, not an error.
 */
#include "platform/icons.h"

#include "platform/message_symbols.h"

#include <QPainter>
#include <QSvgRenderer>
#include <QtMath>

namespace tegu {

// The symbols of the chat screen (icons_more.cpp).
QString moreSymbolBody(const QString& name);

namespace {

// Angles run clockwise from the top, hence sine for x and minus cosine for y. The first tooth (k =
// 0) has its outer corners 8.8 degrees to either side at radius 10.6, near (10.38, 1.52) and
// (13.62, 1.52), and its wider root at 13.75 degrees and radius 6.5.
QString gearTeeth()
{
    // Eight teeth around a ring, as one polygon each (the SVG renderer has no masks).
    QString out;
    for (int k = 0; k < 8; ++k) {
        const double a = qDegreesToRadians(45.0 * k);
        const double half = qDegreesToRadians(11.0);
        auto pt = [](double r, double ang) {
            return QStringLiteral("%1,%2 ").arg(12 + r * qSin(ang), 0, 'f', 2).arg(12 - r * qCos(ang), 0, 'f', 2);
        };
        out += QStringLiteral("<polygon points=\"") + pt(6.5, a - half * 1.25) + pt(10.6, a - half * 0.8)
            + pt(10.6, a + half * 0.8) + pt(6.5, a + half * 1.25) + QStringLiteral("\"/>");
    }
    return out;
}

// Returns the shapes without the svg element. A colour must be written as the whole attribute
// value "C", quotes included, because symbolSVG() replaces just that; a C command inside path data
// is left alone.
QString symbolBody(const QString& name)
{
    // Asked first, so a name it answers hides the same name below.
    if (QString body = messageSymbolBody(name); !body.isEmpty())
        return body;
    if (name == QLatin1String("message"))
        return QStringLiteral(
            "<path d=\"M12 3.6c-5 0-9 3.3-9 7.4 0 2.3 1.2 4.3 3.2 5.7-.2 1.4-.9 2.6-1.9 3.6 1.9-.1 3.6-.8 4.9-1.9"
            ".9.2 1.8.3 2.8.3 5 0 9-3.3 9-7.5S17 3.6 12 3.6z\" fill=\"none\" stroke=\"C\" stroke-width=\"1.9\""
            " stroke-linejoin=\"round\"/>");
    // The thin stroke in the fill colour only rounds the corners and thickens the shape a little.
    if (name == QLatin1String("bolt.fill"))
        return QStringLiteral("<path d=\"M13.6 1.8 4.4 13.4h6.7l-1.5 8.8 9.3-11.8h-6.8z\" fill=\"C\" stroke=\"C\""
                              " stroke-width=\"0.8\" stroke-linejoin=\"round\"/>");
    // Each bar's y and height add up to 21, which puts the three on one baseline: 12 + 9, 7 + 14,
    // 3 + 18.
    if (name == QLatin1String("chart.bar.fill"))
        return QStringLiteral("<g fill=\"C\"><rect x=\"3\" y=\"12\" width=\"4.6\" height=\"9\" rx=\"1.2\"/>"
                              "<rect x=\"9.7\" y=\"7\" width=\"4.6\" height=\"14\" rx=\"1.2\"/>"
                              "<rect x=\"16.4\" y=\"3\" width=\"4.6\" height=\"18\" rx=\"1.2\"/></g>");
    // The stroke of 4.4 around radius 5.1 covers radii 2.9 to 7.3. It leaves the hole in the
    // middle and overlaps the roots of the teeth at 6.5, so no gap shows.
    if (name == QLatin1String("gearshape.fill"))
        return QStringLiteral("<circle cx=\"12\" cy=\"12\" r=\"5.1\" fill=\"none\" stroke=\"C\" stroke-width=\"4.4\"/>"
                              "<g fill=\"C\">")
            + gearTeeth() + QStringLiteral("</g>");
    // Number pairs that follow a move without a command letter are lines, so this is two crossing
    // strokes.
    if (name == QLatin1String("xmark"))
        return QStringLiteral("<path d=\"M6 6 18 18M18 6 6 18\" stroke=\"C\" stroke-width=\"3.4\" stroke-linecap=\"round\"/>");
    if (name == QLatin1String("minus"))
        return QStringLiteral("<path d=\"M5 12h14\" stroke=\"C\" stroke-width=\"3.4\" stroke-linecap=\"round\"/>");
    if (name == QLatin1String("eye"))
        return QStringLiteral("<path d=\"M1.8 12S5.6 5.2 12 5.2 22.2 12 22.2 12 18.4 18.8 12 18.8 1.8 12 1.8 12z\" fill=\"none\""
                              " stroke=\"C\" stroke-width=\"2\" stroke-linejoin=\"round\"/>"
                              "<circle cx=\"12\" cy=\"12\" r=\"3.4\" fill=\"C\"/>");
    // The rect is the front sheet. Of the sheet behind it only the left and bottom edges are
    // drawn, where the front one does not cover it.
    if (name == QLatin1String("doc.on.doc"))
        return QStringLiteral("<rect x=\"8.5\" y=\"2.5\" width=\"12\" height=\"14.5\" rx=\"2.2\" fill=\"none\" stroke=\"C\""
                              " stroke-width=\"2\"/><path d=\"M5 7v11.8A2.7 2.7 0 0 0 7.7 21.5H15\" fill=\"none\" stroke=\"C\""
                              " stroke-width=\"2\" stroke-linecap=\"round\"/>");
    if (name == QLatin1String("checkmark"))
        return QStringLiteral("<path d=\"M4.5 12.8 9.6 17.8 19.5 6.2\" fill=\"none\" stroke=\"C\" stroke-width=\"2.8\""
                              " stroke-linecap=\"round\" stroke-linejoin=\"round\"/>");
    if (name == QLatin1String("chevron.down"))
        return QStringLiteral("<path d=\"M5 8.8 12 15.8 19 8.8\" fill=\"none\" stroke=\"C\" stroke-width=\"2.8\""
                              " stroke-linecap=\"round\" stroke-linejoin=\"round\"/>");
    // chevron.down mirrored about y = 12: 8.8 becomes 15.2 and 15.8 becomes 8.2. Change both
    // together.
    if (name == QLatin1String("chevron.up"))
        return QStringLiteral("<path d=\"M5 15.2 12 8.2 19 15.2\" fill=\"none\" stroke=\"C\" stroke-width=\"2.8\""
                              " stroke-linecap=\"round\" stroke-linejoin=\"round\"/>");
    // Symbols of the settings window's model cards and dialogs.
    const QString ring = QStringLiteral("<circle cx=\"12\" cy=\"12\" r=\"9.2\" fill=\"none\" stroke=\"C\" stroke-width=\"1.9\"/>");
    // The ring's outer edge is at 9.2 + 0.95 = 10.15, close to this radius of 10, so outlined and
    // filled variants look the same size.
    const QString disc = QStringLiteral("<circle cx=\"12\" cy=\"12\" r=\"10\" fill=\"C\"/>");
    // Five tips alternate with five notches, and the x values of mirrored points add up to 24, as
    // in 21.2 and 2.8.
    if (name == QLatin1String("star"))
        return QStringLiteral("<path d=\"M12 2.8 14.8 8.7 21.2 9.4 16.4 13.8 17.7 20.2 12 17 6.3 20.2 7.6 13.8 2.8 9.4 9.2 8.7z\""
                              " fill=\"none\" stroke=\"C\" stroke-width=\"1.9\" stroke-linejoin=\"round\"/>");
    if (name == QLatin1String("bolt.circle"))
        return ring + QStringLiteral("<path d=\"M12.9 5.8 7.9 12.9h3.6l-.9 5.3 5.5-7.2h-3.7z\" fill=\"C\"/>");
    if (name == QLatin1String("checkmark.circle"))
        return ring + QStringLiteral("<path d=\"M7.6 12.4 10.7 15.4 16.4 8.8\" fill=\"none\" stroke=\"C\" stroke-width=\"2\""
                                     " stroke-linecap=\"round\" stroke-linejoin=\"round\"/>");
    if (name == QLatin1String("xmark.circle"))
        return ring + QStringLiteral("<path d=\"M8.6 8.6 15.4 15.4M15.4 8.6 8.6 15.4\" stroke=\"C\" stroke-width=\"2\" stroke-linecap=\"round\"/>");
    // The mark is a fixed white, not the placeholder: in the symbol's own colour it would vanish
    // into the disc.
    if (name == QLatin1String("checkmark.circle.fill"))
        return disc + QStringLiteral("<path d=\"M7.6 12.4 10.7 15.4 16.4 8.8\" fill=\"none\" stroke=\"#ffffff\" stroke-width=\"2.2\""
                                     " stroke-linecap=\"round\" stroke-linejoin=\"round\"/>");
    if (name == QLatin1String("xmark.circle.fill"))
        return disc + QStringLiteral("<path d=\"M8.6 8.6 15.4 15.4M15.4 8.6 8.6 15.4\" stroke=\"#ffffff\" stroke-width=\"2.2\" stroke-linecap=\"round\"/>");
    if (name == QLatin1String("pencil"))
        return QStringLiteral("<path d=\"M4 20 5 15.5 15.8 4.7a2 2 0 0 1 2.8 0l.7.7a2 2 0 0 1 0 2.8L8.5 19z\" fill=\"none\" stroke=\"C\""
                              " stroke-width=\"1.9\" stroke-linejoin=\"round\"/>");
    // One path draws it all, in this order: the rim, the handle, the can and its two ribs.
    if (name == QLatin1String("trash"))
        return QStringLiteral("<path d=\"M4 6.5h16M9.5 6.5V4.2h5v2.3M6.2 6.5l1 13.3h9.6l1-13.3M10 10.5v6M14 10.5v6\" fill=\"none\""
                              " stroke=\"C\" stroke-width=\"1.9\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>");
    if (name == QLatin1String("play"))
        return QStringLiteral("<path d=\"M7.5 4.8v14.4L19 12z\" fill=\"none\" stroke=\"C\" stroke-width=\"1.9\" stroke-linejoin=\"round\"/>");
    if (name == QLatin1String("plus"))
        return QStringLiteral("<path d=\"M12 4.5v15M4.5 12h15\" stroke=\"C\" stroke-width=\"2.6\" stroke-linecap=\"round\"/>");
    // Rows are 4 units apart and alternate between 17 and 11 units long, which gives the ragged
    // right edge.
    if (name == QLatin1String("text.alignleft"))
        return QStringLiteral("<path d=\"M3.5 6h17M3.5 10h11M3.5 14h17M3.5 18h11\" stroke=\"C\" stroke-width=\"2.2\" stroke-linecap=\"round\"/>");
    if (name == QLatin1String("photo"))
        return QStringLiteral("<rect x=\"2.8\" y=\"4.5\" width=\"18.4\" height=\"15\" rx=\"2.4\" fill=\"none\" stroke=\"C\" stroke-width=\"1.9\"/>"
                              "<path d=\"M4 17.5 9.2 12l3.6 3.8 2.4-2.4 4 4.1z\" fill=\"C\"/><circle cx=\"15.8\" cy=\"9.2\" r=\"1.7\" fill=\"C\"/>");
    if (name == QLatin1String("wrench.fill"))
        return QStringLiteral("<path d=\"M14.8 3.2a5.2 5.2 0 0 0-4.9 7l-6.4 6.4a2 2 0 0 0 2.9 2.9l6.4-6.4a5.2 5.2 0 0 0 7-4.9l-3 3-3-.6-.6-3z\""
                              " fill=\"C\"/>");
    // The arc's first flag picks the longer way round the circle of radius 6.2, which makes the
    // bulb; with 0 it would be a shallow cap.
    if (name == QLatin1String("lightbulb"))
        return QStringLiteral("<path d=\"M9 17.2h6M9.8 20.5h4.4M8.6 14.6a6.2 6.2 0 1 1 6.8 0c-.7.5-.9 1.2-.9 2H9.5c0-.8-.2-1.5-.9-2z\""
                              " fill=\"none\" stroke=\"C\" stroke-width=\"1.8\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>");
    // The same outline and pupil as "eye" with a stroke across, so a change to that symbol belongs
    // here too.
    if (name == QLatin1String("eye.slash"))
        return QStringLiteral("<path d=\"M1.8 12S5.6 5.2 12 5.2 22.2 12 22.2 12 18.4 18.8 12 18.8 1.8 12 1.8 12z\" fill=\"none\""
                              " stroke=\"C\" stroke-width=\"2\" stroke-linejoin=\"round\"/>"
                              "<circle cx=\"12\" cy=\"12\" r=\"3.4\" fill=\"C\"/><path d=\"M4 3.5 20 20.5\" stroke=\"C\" stroke-width=\"2\""
                              " stroke-linecap=\"round\"/>");
    // Symbols of the catalogue pickers.
    if (name == QLatin1String("magnifyingglass"))
        return QStringLiteral("<circle cx=\"10.2\" cy=\"10.2\" r=\"6.4\" fill=\"none\" stroke=\"C\" stroke-width=\"2.2\"/>"
                              "<path d=\"M15 15 20.5 20.5\" stroke=\"C\" stroke-width=\"2.6\" stroke-linecap=\"round\"/>");
    if (name == QLatin1String("arrow.left.circle"))
        return ring + QStringLiteral("<path d=\"M17 12H7.5M11.5 7.8 7.3 12l4.2 4.2\" fill=\"none\" stroke=\"C\" stroke-width=\"1.9\""
                                     " stroke-linecap=\"round\" stroke-linejoin=\"round\"/>");
    if (name == QLatin1String("pencil.circle"))
        return ring + QStringLiteral("<path d=\"M8 16.2 8.5 13.8 14.2 8.1a1.2 1.2 0 0 1 1.7 0l.1.1a1.2 1.2 0 0 1 0 1.7L10.3 15.6z\""
                                     " fill=\"none\" stroke=\"C\" stroke-width=\"1.6\" stroke-linejoin=\"round\"/>");
    // chevron.down with x and y swapped.
    if (name == QLatin1String("chevron.right"))
        return QStringLiteral("<path d=\"M8.8 5 15.8 12 8.8 19\" fill=\"none\" stroke=\"C\" stroke-width=\"2.8\""
                              " stroke-linecap=\"round\" stroke-linejoin=\"round\"/>");
    if (name == QLatin1String("doc.text"))
        return QStringLiteral("<path d=\"M6 2.8h8l4.2 4.2v13a1.2 1.2 0 0 1-1.2 1.2H6A1.2 1.2 0 0 1 4.8 20V4A1.2 1.2 0 0 1 6 2.8z\""
                              " fill=\"none\" stroke=\"C\" stroke-width=\"1.9\" stroke-linejoin=\"round\"/>"
                              "<path d=\"M8.3 11.5h7.4M8.3 15h7.4M8.3 18.2h4.6\" stroke=\"C\" stroke-width=\"1.7\" stroke-linecap=\"round\"/>");
    // Bullets and lines share the heights 8.6, 12 and 15.4, so a row has to be moved in both.
    if (name == QLatin1String("list.bullet.circle"))
        return ring + QStringLiteral("<g fill=\"C\"><circle cx=\"8.3\" cy=\"8.6\" r=\"1.1\"/><circle cx=\"8.3\" cy=\"12\" r=\"1.1\"/>"
                                     "<circle cx=\"8.3\" cy=\"15.4\" r=\"1.1\"/></g><path d=\"M11 8.6h5.4M11 12h5.4M11 15.4h5.4\""
                                     " stroke=\"C\" stroke-width=\"1.7\" stroke-linecap=\"round\"/>");
    // Names not matched above end here; an empty answer means that the symbol is unknown.
    return moreSymbolBody(name);
}

} // namespace

// Puts the colour into the body and wraps it in an svg element. HexRgb has no alpha, so the alpha
// becomes the opacity of the group: red with alpha 128 gives #ff0000 and 0.502. Set on the group,
// it fades the symbol as one, and places where shapes overlap do not come out darker. An invalid
// colour counts as black.
QByteArray SymbolIcons::symbolSVG(const QString& name, const QColor& color)
{
    QString body = symbolBody(name);
    if (body.isEmpty())
        return {};
    const QColor c = color.isValid() ? color : QColor(Qt::black);
    body.replace(QStringLiteral("\"C\""), QLatin1Char('"') + c.name(QColor::HexRgb) + QLatin1Char('"'));
    // arg() is applied to the opening text alone, before the body is added, so nothing in the body
    // is read as a place marker.
    const QString svg = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"24\""
                                       " height=\"24\"><g opacity=\"%1\">")
                            .arg(c.alphaF(), 0, 'f', 3)
        + body + QStringLiteral("</g></svg>");
    return svg.toUtf8();
}

QImage SymbolIcons::render(const QString& name, const QColor& color, const QSize& size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, and this one is returned as it is when the name is
    // unknown.
    image.fill(Qt::transparent);
    const QByteArray svg = symbolSVG(name, color);
    if (svg.isEmpty())
        return image;
    QSvgRenderer renderer(svg);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The whole canvas is stretched over the size: 48 by 48 doubles it, while 48 by 24 draws it
    // twice as wide as high.
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return image;
}

QImage SymbolIcons::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    // id: "<name>/<colour>", the colour as QColor accepts it without the leading '#'.
    const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? id : id.left(slash);
    // "star/ff8800" gives star in #ff8800, and eight digits put the alpha first, as in
    // "star/80ff0000". An id without a slash is drawn in black, and so is one whose colour cannot
    // be parsed, through the check in symbolSVG().
    QColor color = slash < 0 ? QColor(Qt::black) : QColor(QLatin1Char('#') + id.mid(slash + 1));
    // One missing dimension replaces both: 48 by 0 becomes 24 by 24, not 48 by 48.
    QSize pixels = requestedSize;
    if (pixels.width() <= 0 || pixels.height() <= 0)
        pixels = QSize(24, 24);
    // Reports the size really drawn, which differs from the requested one when the default was
    // used.
    if (size)
        *size = pixels;
    return render(name, color, pixels);
}

} // namespace tegu
