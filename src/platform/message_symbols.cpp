/*
 * Looks up SVG bodies for a set of symbols by name, from a table built on first use and only read
 * afterwards. Most entries are a single stroked path made by path(); the rest add filled shapes or
 * a circle element. Several names, such as "folder" and "brain", also exist in icons_more.cpp with
 * other drawings, so a change here does not alter those.
 */
#include "platform/message_symbols.h"

#include <QHash>

namespace tegu {

namespace {
const QString kSymbolStroke = QStringLiteral(" fill=\"none\" stroke=\"C\" stroke-width=\"1.9\" stroke-linecap=\"round\" stroke-linejoin=\"round\"");

// Takes plain ASCII path data and inserts it unescaped, so it must hold no double quote.
QString path(const char* d) { return QStringLiteral("<path d=\"") + QString::fromLatin1(d) + QLatin1Char('"') + kSymbolStroke + QStringLiteral("/>"); }

const QHash<QString, QString>& bodies()
{
    // "arrow.down.circle" uses radius 9.2; with half the 1.9 stroke it reaches 10.15 from the
    // centre, leaving 1.85 to the grid's edge.
    static const QHash<QString, QString> table{
        {QStringLiteral("speaker"), path("M4 9.5h3.5L12 5.5v13l-4.5-4H4z")},
        {QStringLiteral("speaker.wave.2.fill"),
         QStringLiteral("<path d=\"M4 9.5h3.5L12 5.5v13l-4.5-4H4z\" fill=\"C\"/>") + path("M15 9a4.2 4.2 0 0 1 0 6M17.6 6.4a8 8 0 0 1 0 11.2")},
        {QStringLiteral("arrow.clockwise"), path("M19 12a7 7 0 1 1-2.1-5M19 4.5V9h-4.5")},
        {QStringLiteral("arrow.branch"), path("M7 4v16M7 14c0-4 10-3 10-8M14 6h3V3")},
        {QStringLiteral("ellipsis"),
         QStringLiteral("<g fill=\"C\"><circle cx=\"5\" cy=\"12\" r=\"2\"/><circle cx=\"12\" cy=\"12\" r=\"2\"/><circle cx=\"19\" cy=\"12\" r=\"2\"/></g>")},
        {QStringLiteral("brain"),
         path("M12 5.5a3 3 0 0 0-5.6 1A3.2 3.2 0 0 0 4.5 12a3.2 3.2 0 0 0 2 5.5 3 3 0 0 0 5.5.5M12 5.5a3 3 0 0 1 5.6 1 3.2 3.2 0 0 1 1.9 5.5 3.2 3.2 0 0 1-2 5.5 3 3 0 0 1-5.5.5M12 5.5V18")},
        {QStringLiteral("exclamationmark.triangle"), path("M12 3.5 21.5 20h-19zM12 10v4.5M12 17.2v.1")},
        {QStringLiteral("doc.text.magnifyingglass"), path("M13 20H6.5A1.5 1.5 0 0 1 5 18.5v-13A1.5 1.5 0 0 1 6.5 4h7l4 4v3M8 9h5M8 12.5h3M15.5 18.5a2.5 2.5 0 1 0 0-.1M17.4 19.8l2.1 2.1")},
        {QStringLiteral("terminal"), path("M3.5 5h17v14h-17zM7 9.5l3 2.5-3 2.5M12 15h5")},
        {QStringLiteral("doc.text"), path("M6.5 3.5h7.5l4 4v13h-11.5zM9 11h6M9 14.5h6M9 18h4")},
        {QStringLiteral("square.and.arrow.down"), path("M8 8.5H5.5v12h13v-12H16M12 3v11M8.5 10.5 12 14l3.5-3.5")},
        {QStringLiteral("folder"), path("M3.5 6.5h6l2 2h9v10.5h-17z")},
        {QStringLiteral("actual.size"), path("M4 4h16v16H4zM8.5 9.5 10 8.5v7M14 9.5l1.5-1v7")},
        {QStringLiteral("arrow.down.circle"),
         QStringLiteral("<circle cx=\"12\" cy=\"12\" r=\"9.2\"") + kSymbolStroke + QStringLiteral("/>") + path("M12 7v10M8 13l4 4 4-4")},
    };
    return table;
}
} // namespace

// An unknown name yields a null string, which a caller can test with isEmpty().
QString messageSymbolBody(const QString& name) { return bodies().value(name); }

} // namespace tegu
