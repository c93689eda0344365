// The chat screen's and the settings pages' symbols, drawn on the same 24-point grid as the others; "C" is the colour.

#include <QHash>
#include <QString>

namespace tegu {

namespace {
// The leading space lets this text follow the closing quote of a d attribute directly. The stroke
// is 1.9 wide and centred on the path, so it reaches 0.95 past each coordinate: a line at x = 21
// covers up to 21.95, still inside the 24-point grid. The round caps also turn a tiny segment such
// as "M12 17.2v.1" into a visible dot. makeTable reads this constant, so a lookup made from
// another file's static initialiser may run before it is built.
const QString kStroke = QStringLiteral(" fill=\"none\" stroke=\"C\" stroke-width=\"1.9\" stroke-linecap=\"round\""
                                       " stroke-linejoin=\"round\"");

// The path data goes into the attribute unescaped, so d must hold no double quote or markup
// characters. With fill set to none, only the outline shows, and open subpaths are as welcome as
// closed ones.
QString stroked(const QString& d) { return QStringLiteral("<path d=\"") + d + QLatin1Char('"') + kStroke + QStringLiteral("/>"); }
// No fill-rule is given, so SVG's default, nonzero, applies: an inner subpath is a hole only when
// it runs against the outer one. In "camera.fill" the body runs clockwise and the lens has sweep
// flag 0, anticlockwise, so the lens stays open. Drawn with sweep flag 1 it would vanish into the
// body.
QString filled(const QString& d) { return QStringLiteral("<path d=\"") + d + QStringLiteral("\" fill=\"C\"/>"); }

// Builds the whole name-to-body table by value. The bodies are bare SVG elements without an
// enclosing svg tag, and they keep the "C" placeholder, so one table serves every colour.
QHash<QString, QString> makeTable()
{
    // The head is a closed shape and the needle, from (12,12) down to (12,21), an open line.
    // "pin.slash" appends "M3 3l18 18" to this text, which works because the added part starts
    // with an absolute M; a lowercase m would count from where the needle ends. "pin.fill" has its
    // own head path and strokes the needle, since a single line encloses no area to fill.
    const QString pin = QStringLiteral("M9 3h6l-1 6 3 3H7l3-3zM12 12v9");
    // One closed outline from x 3 to 21 and y 5 to 19, which is why it can be both stroked and
    // filled. The badge variants append marks in the same path element, so the marks share its
    // stroke; "M12 10v6M9 13h6" puts a plus around (12,13). Moving the outline means checking
    // those marks too.
    const QString folder = QStringLiteral("M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z");
    // The page spans x 6 to 18 and y 3 to 21; the second subpath is the folded corner at the top
    // right. "doc.badge.plus" appends its plus at (12,13.5), below that fold.
    const QString doc = QStringLiteral("M6 3h8l4 4v14H6zM14 3v4h4");
    // A full circle takes two arcs, because SVG draws nothing for an arc that ends where it
    // starts: "M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18z" goes from (12,3) to (12,21) and back. Bodies
    // joined with + are separate elements, which allows a stroked shape with a filled dot, as in
    // "info.circle". "plus.circle.fill" is written out because it needs the evenodd rule, which
    // cuts out the plus whichever way its path runs. If a key is repeated, the later entry
    // replaces the earlier one.
    return {
        {QStringLiteral("cpu"), stroked(QStringLiteral("M7 7h10v10H7zM10 10h4v4h-4zM9 3v4M15 3v4M9 17v4M15 17v4M3 9h4M3 15h4M17 9h4M17 15h4"))},
        {QStringLiteral("wrench.and.screwdriver"),
         stroked(QStringLiteral("M14.5 4.5a4 4 0 0 0 4.9 5.6L11 18.5a2.1 2.1 0 0 1-3-3l8.4-8.4a4 4 0 0 0-1.9-2.6zM4 4l3 1 5 5-2 2-5-5z"))},
        {QStringLiteral("wrench.and.screwdriver.fill"),
         filled(QStringLiteral("M14 3.6a5 5 0 0 1 6.2 6.4L11.8 18.4a2.6 2.6 0 0 1-3.7-3.7L16.5 6.3A5 5 0 0 0 14 3.6zM3.4 3.4l3.7 1.2 5.2 5.2-2.5 2.5-5.2-5.2z"))},
        {QStringLiteral("books.vertical"), stroked(QStringLiteral("M4 4h4v16H4zM10 4h4v16h-4zM16 5l3.5-1 2 15.5-3.5 1z"))},
        {QStringLiteral("person.crop.rectangle.stack"),
         stroked(QStringLiteral("M4 7h14v13H4zM7 4h14v13M11 10.5a2 2 0 1 1 0 .1zM7.5 17.5c.8-2 2-3 3.5-3s2.7 1 3.5 3"))},
        {QStringLiteral("pin"), stroked(pin)},
        {QStringLiteral("pin.fill"), filled(QStringLiteral("M8.6 2.5h6.8l-1 6.3 3.1 3.2H6.5l3.1-3.2z")) + stroked(QStringLiteral("M12 12v9"))},
        {QStringLiteral("pin.slash"), stroked(pin + QStringLiteral("M3 3l18 18"))},
        {QStringLiteral("gear"), stroked(QStringLiteral("M12 8.5a3.5 3.5 0 1 1 0 7 3.5 3.5 0 0 1 0-7zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9 7 7M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1"))},
        {QStringLiteral("globe"), stroked(QStringLiteral("M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18zM3 12h18M12 3c2.5 2.5 3.5 5.5 3.5 9s-1 6.5-3.5 9M12 3c-2.5 2.5-3.5 5.5-3.5 9s1 6.5 3.5 9"))},
        {QStringLiteral("arrow.down.circle"), stroked(QStringLiteral("M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18zM12 7.5v8M8.5 12.5 12 16l3.5-3.5"))},
        {QStringLiteral("exclamationmark.bubble"),
         stroked(QStringLiteral("M4 4.5h16v11.5H9.5L5 20v-4H4zM12 7.5v4.5")) + filled(QStringLiteral("M11 13.2h2v2h-2z"))},
        {QStringLiteral("trash.fill"), filled(QStringLiteral("M9 3h6l1 2h4v2H4V5h4zM5.5 8h13l-1 13h-11z"))},
        {QStringLiteral("person.2"), stroked(QStringLiteral("M9 5a3 3 0 1 1 0 6 3 3 0 0 1 0-6zM3 19c.7-3.3 3-5 6-5s5.3 1.7 6 5M16 5.5a2.6 2.6 0 1 1 0 5.2M17.5 14c2 .4 3.2 2 3.5 5"))},
        {QStringLiteral("folder"), stroked(folder)},
        {QStringLiteral("folder.badge.plus"), stroked(folder + QStringLiteral("M12 10v6M9 13h6"))},
        {QStringLiteral("doc"), stroked(doc)},
        {QStringLiteral("doc.badge.plus"), stroked(doc + QStringLiteral("M12 10v7M8.5 13.5h7"))},
        {QStringLiteral("brain"), stroked(QStringLiteral("M12 5v14M12 5a3 3 0 0 0-5.5 1.5A3 3 0 0 0 4 11a3 3 0 0 0 1.5 4A3 3 0 0 0 9 19.5 3 3 0 0 0 12 19M12 5a3 3 0 0 1 5.5 1.5A3 3 0 0 1 20 11a3 3 0 0 1-1.5 4 3 3 0 0 1-3.5 4.5A3 3 0 0 1 12 19"))},
        {QStringLiteral("speedometer"), stroked(QStringLiteral("M3.5 16a8.5 8.5 0 1 1 17 0M12 15l4-5M6 12.5l1 .5M18 12.5l-1 .5M12 7.5V9"))},
        {QStringLiteral("hourglass"), stroked(QStringLiteral("M6 3h12M6 21h12M7 3c0 5 5 6 5 9s-5 4-5 9M17 3c0 5-5 6-5 9s5 4 5 9"))},
        {QStringLiteral("arrow.clockwise.square"), stroked(QStringLiteral("M4 4h16v16H4zM16 12a4 4 0 1 1-1.2-2.8M15.5 6.8v2.6h-2.6"))},
        {QStringLiteral("arrow.counterclockwise"), stroked(QStringLiteral("M5 12a7 7 0 1 0 2-5M4.5 3.5v4h4"))},
        {QStringLiteral("camera.fill"), filled(QStringLiteral("M3 8a2 2 0 0 1 2-2h2.5l1.5-2h6l1.5 2H19a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2zM12 9a4 4 0 1 0 0 8 4 4 0 0 0 0-8z"))},
        {QStringLiteral("exclamationmark.triangle.fill"),
         filled(QStringLiteral("M10.3 3.5a2 2 0 0 1 3.4 0l8 14A2 2 0 0 1 20 20.5H4a2 2 0 0 1-1.7-3zM11 9v5h2V9zM11 16v2h2v-2z"))},
        {QStringLiteral("network"),
         stroked(QStringLiteral("M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18zM3.5 9h17M3.5 15h17M12 3c-2.2 2.6-3.2 5.6-3.2 9s1 6.4 3.2 9M12 3c2.2 2.6 3.2 5.6 3.2 9s-1 6.4-3.2 9"))},
        {QStringLiteral("waveform"), stroked(QStringLiteral("M3 12h1M6.5 8v8M10 4v16M13.5 7v10M17 10v4M20.5 11.5v1"))},
        {QStringLiteral("wrench"),
         stroked(QStringLiteral("M14.8 3.2a5.2 5.2 0 0 0-4.9 7l-6.4 6.4a2 2 0 0 0 2.9 2.9l6.4-6.4a5.2 5.2 0 0 0 7-4.9l-3 3-3-.6-.6-3z"))},
        {QStringLiteral("curlybraces"),
         stroked(QStringLiteral("M9 4H8a2 2 0 0 0-2 2v3.5A2.5 2.5 0 0 1 3.5 12 2.5 2.5 0 0 1 6 14.5V18a2 2 0 0 0 2 2h1M15 4h1a2 2 0 0 1 2 2v3.5a2.5 2.5 0 0 0 2.5 2.5 2.5 2.5 0 0 0-2.5 2.5V18a2 2 0 0 1-2 2h-1"))},
        {QStringLiteral("exclamationmark.triangle"),
         stroked(QStringLiteral("M10.3 4.2a2 2 0 0 1 3.4 0l7.6 13.3A2 2 0 0 1 19.6 20.5H4.4a2 2 0 0 1-1.7-3zM12 9.5v4.5M12 17.2v.1"))},
        {QStringLiteral("number"), stroked(QStringLiteral("M9.5 4 8 20M16 4l-1.5 16M4.5 9h16M3.5 15h16"))},
        {QStringLiteral("clock"), stroked(QStringLiteral("M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18zM12 7v5l3.5 2"))},
        {QStringLiteral("circle"), stroked(QStringLiteral("M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18z"))},
        {QStringLiteral("stop.fill"), filled(QStringLiteral("M6 6h12v12H6z"))},
        {QStringLiteral("arrow.up"), stroked(QStringLiteral("M12 20V5M6 11l6-6 6 6"))},
        {QStringLiteral("paperplane.fill"), filled(QStringLiteral("M2.5 11.2 21 3l-6.6 18.3-3.3-7.2z"))},
        {QStringLiteral("arrow.clockwise"), stroked(QStringLiteral("M19 12a7 7 0 1 1-2-5M19.5 3.5v4h-4"))},
        {QStringLiteral("chevron.left"), stroked(QStringLiteral("M15.2 5 8.2 12 15.2 19"))},
        {QStringLiteral("square.and.arrow.down"), stroked(QStringLiteral("M8 9H5v12h14V9h-3M12 3v11M8.5 10.5 12 14l3.5-3.5"))},
        {QStringLiteral("play.fill"), filled(QStringLiteral("M7 4.5v15l12.5-7.5z"))},
        {QStringLiteral("questionmark.circle"),
         stroked(QStringLiteral("M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18zM9.5 9.5a2.5 2.5 0 1 1 3.6 2.2c-.7.4-1.1 1-1.1 1.8v.5"))
             + filled(QStringLiteral("M11 16h2v2h-2z"))},
        {QStringLiteral("info.circle"),
         stroked(QStringLiteral("M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18zM12 11v6")) + filled(QStringLiteral("M11 7h2v2h-2z"))},
        {QStringLiteral("plus.circle"), stroked(QStringLiteral("M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18zM12 8v8M8 12h8"))},
        {QStringLiteral("folder.fill"), filled(folder)},
        {QStringLiteral("folder.badge.questionmark"),
         stroked(folder + QStringLiteral("M10.5 11a1.6 1.6 0 1 1 2.3 1.4c-.5.3-.8.6-.8 1.1v.3"))
             + filled(QStringLiteral("M11.2 15.3h1.6v1.6h-1.6z"))},
        {QStringLiteral("arrow.down.to.line"), stroked(QStringLiteral("M12 3v13M7 11l5 5 5-5M5 20.5h14"))},
        {QStringLiteral("plus.circle.fill"),
         QStringLiteral("<path d=\"M12 2a10 10 0 1 1 0 20 10 10 0 0 1 0-20zM11 7v4H7v2h4v4h2v-4h4v-2h-4V7z\" fill=\"C\""
                        " fill-rule=\"evenodd\"/>")},
        {QStringLiteral("circle"), stroked(QStringLiteral("M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18z"))},
        {QStringLiteral("network.slash"),
         stroked(QStringLiteral("M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18zM3 12h18M12 3c2.5 2.5 3.5 5.5 3.5 9s-1 6.5-3.5 9M12 3c-2.5 2.5-3.5 5.5-3.5 9s1 6.5 3.5 9M4 4l16 16"))},
    };
}
} // namespace

// Returns the unwrapped body for an exact, case-sensitive name, or a null string when the table
// has no such entry. The caller has to put in the colour and the enclosing svg element.
QString moreSymbolBody(const QString& name)
{
    // Built on the first call and only read afterwards. C++ makes other threads wait while the
    // first one initialises it, so no lock is needed here.
    static const QHash<QString, QString> table = makeTable();
    // value() gives a default-constructed string on a miss and adds nothing to the table.
    return table.value(name);
}

} // namespace tegu
