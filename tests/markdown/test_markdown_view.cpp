/*
 * Shows Markdown in real Qt Quick windows and checks the outcome from outside: item geometry,
 * pixels of a grabbed window, text in the item tree, the clipboard, and the handlers called for
 * links and previews. A few tests skip the window and compare text documents directly. Most tests
 * follow one path: load a small QML scene, set properties on the view, wait until its renderer has
 * blocks and is idle, then search the items by object name or shown text. Parsing and layout
 * finish after a property is set, so results are polled with the QTRY macros before anything is
 * compared. Long answers are cut with the same piece functions whose flags and widths are then
 * handed to the view, so cutting and drawing are tested together.
 */
#include "common/busy_limit.h"
#include "common/main_thread_probe.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "markdown_test_support.h"
#include "markdown/code_preview_handler.h"
#include "markdown/markdown_pieces.h"
#include "markdown/markdown_renderer.h"
#include "markdown/render_block.h"
#include "markdown/table_column_widths.h"
#include "markdown/text_edit_document.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScopeGuard>
#include <QTextBlock>
#include <QTextDocument>
#include <QtQml/qqmlextensionplugin.h>

// Refers to the statically linked QML plugin by name. Without this reference the linker may drop
// the plugin, and "import Tegu.Markdown" would fail in every scene here.
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

namespace {

// Counts a pixel as ink when its grey value is below 160 of 255. The code panel, which the golden
// test expects between 200 and 250, therefore stays background, and the pale edges of antialiased
// glyphs are left out as well.
bool isInk(QRgb p)
{
    return qGray(p) < 160;
}

// Takes the rectangle in image pixels and clips it first, so a rectangle partly or wholly outside
// the image is allowed; one with no overlap gives 0.
int inkInRect(const QImage& img, QRect r)
{
    r = r.intersected(img.rect());
    int n = 0;
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence the
    // inclusive bounds. For a clipped rectangle that is empty they lie before top() and left(),
    // and the loops do not run.
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += isInk(img.pixel(x, y));
    return n;
}

// What a text document shows, block by block: each block's format, then its text with the
// formats of its runs where they change.
QString describe(const QTextDocument& doc)
{
    QStringList blocks;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        const QTextBlockFormat bf = b.blockFormat();
        // Margins and line height belong to the block, so they are written even for a block
        // without text. Two documents that differ only in an empty line's spacing still give
        // different descriptions.
        QString line = QStringLiteral("[%1 %2 %3 %4]").arg(bf.topMargin()).arg(bf.bottomMargin()).arg(bf.lineHeight()).arg(bf.lineHeightType());
        // Starts empty in each block, so the first run of a block states its format even when it
        // is the format the previous block ended with.
        QString last;
        for (QTextBlock::iterator it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat c = it.fragment().charFormat();
            // Unset brushes are written as "-", because the colour of an unset brush would read as
            // plain black and hide the difference between "no colour given" and "black".
            const QString format = QStringLiteral("{%1 %2 %3 %4 %5 %6%7%8 %9 %10}")
                                       .arg(c.property(QTextFormat::FontPixelSize).toInt())
                                       .arg(c.fontWeight())
                                       .arg(c.foreground().style() == Qt::NoBrush ? QStringLiteral("-") : c.foreground().color().name(QColor::HexArgb))
                                       .arg(c.fontFamilies().toStringList().join(u','))
                                       .arg(c.background().style() == Qt::NoBrush ? QStringLiteral("-") : c.background().color().name(QColor::HexArgb))
                                       .arg(int(c.fontUnderline()))
                                       .arg(int(c.fontOverline()))
                                       .arg(int(c.fontStrikeOut()))
                                       .arg(int(c.isAnchor()))
                                       .arg(c.anchorHref());
            // A format is written where it differs from the run before. Two neighbouring fragments
            // of equal format thus read like one longer fragment, so the comparison does not
            // depend on how a document happens to split its text.
            if (format != last)
                line += format;
            last = format;
            line += it.fragment().text();
        }
        blocks.append(line);
    }
    return blocks.join(u'\n');
}

// The shared stress inputs plus one that mixes doubled spaces, a tab, an entity, quotes, nested
// emphasis and links. The added input has to stay last: the test of growing text takes it with
// last().
QList<std::pair<const char*, QString>> writtenTextInputs()
{
    auto inputs = tegu::test::renderStressInputs();
    inputs.append({"spaces, tabs and marks", QStringLiteral("  two  spaces\tand a tab <b>&amp;\"quoted\" **bold *in*** `a  b`\n- [link](https://example.com/x?a=1&b=2) [bad](javascript:x) ![img](https://example.com/i.png)")});
    return inputs;
}

// The characters the shown text items under root hold in all.
qsizetype shownCharacters(QQuickItem* root)
{
    // An item's isVisible() already takes its ancestors into account, and a hidden root ends the
    // walk, so text in folded or hidden parts counts as 0.
    if (!root || !root->isVisible())
        return 0;
    qsizetype n = 0;
    // (a text edit's characters, not its text, which is markup for rich text)
    if (root->inherits("QQuickTextEdit"))
        n += root->property("length").toInt();
    else if (root->inherits("QQuickText"))
        n += root->property("text").toString().size();
    for (QQuickItem* child : root->childItems())
        n += shownCharacters(child);
    return n;
}

// Counts root itself and all its visible descendants, whatever their type. It measures how heavy
// the scene is, where shownCharacters measures how much of the text is there.
int shownItems(QQuickItem* root)
{
    if (!root || !root->isVisible())
        return 0;
    int n = 1;
    for (QQuickItem* child : root->childItems())
        n += shownItems(child);
    return n;
}

// The quotes drawn under root, in order: the runs of bold text and the plain text they show.
void collectQuotes(QQuickItem* root, QStringList* bold, QString* plain)
{
    // Null is accepted, and a hidden subtree adds nothing. Both lists are appended to and not
    // cleared, which lets a caller gather several pieces into one result.
    if (!root || !root->isVisible())
        return;
    if (root->objectName() == QLatin1String("quoteText")) {
        // The quote item's text is markup, so it is read back into a document of its own; the
        // weights of that document's fragments then tell what is bold.
        QTextDocument doc;
        doc.setHtml(root->property("text").toString());
        for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
            QString run;
            for (QTextBlock::iterator it = b.begin(); !it.atEnd(); ++it) {
                // Neighbouring bold fragments are joined into one run, and a fragment of lighter
                // weight closes it. "a **b** c **d**" gives the runs "b" and "d", and a bold
                // phrase holding a link is still one run.
                if (it.fragment().charFormat().fontWeight() >= QFont::DemiBold) {
                    run += it.fragment().text();
                } else if (!run.isEmpty()) {
                    bold->append(run);
                    run.clear();
                }
            }
            // A bold phrase that reaches the end of its block meets no plain fragment to close it,
            // so it is stored here. Runs do not carry over into the next block.
            if (!run.isEmpty())
                bold->append(run);
        }
        *plain += doc.toPlainText();
    }
    for (QQuickItem* child : root->childItems())
        collectQuotes(child, bold, plain);
}

} // namespace

using tegu::test::showQml;

namespace {

// A MarkdownView 600 px wide in a Flickable of 640×600, as a message's text is scrolled.
struct ScrolledMarkdown {
    // The three pointers refer to objects of the scene loaded into the view. They are borrowed,
    // not owned, and must not be used after that view is gone.
    QQuickItem* flick = nullptr;
    QQuickItem* md = nullptr;
    tegu::MarkdownRenderer* renderer = nullptr;
    QString error; // empty once all the above are there
};
// Loads the scene into the caller's view and looks up the items the tests work on. The caller
// checks error before touching the pointers, which stay null when loading failed.
ScrolledMarkdown showScrolledMarkdown(QQuickView& view)
{
    ScrolledMarkdown shown;
    // The module is found under this resource path, so the path has to be known to the engine
    // before the import is resolved.
    view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    shown.error = showQml(view, "import QtQuick\n"
                                "import Tegu.Markdown\n"
                                "Flickable {\n"
                                "    width: 640; height: 600; contentHeight: md.height\n"
                                "    MarkdownView { id: md; objectName: \"md\"; width: 600 }\n"
                                "}\n");
    if (!shown.error.isEmpty())
        return shown;
    shown.flick = view.rootObject();
    shown.md = shown.flick->findChild<QQuickItem*>(QStringLiteral("md"));
    // A missing view and a missing renderer both end as a null renderer, so the single check below
    // covers the two cases.
    shown.renderer = shown.md ? shown.md->property("renderer").value<tegu::MarkdownRenderer*>() : nullptr;
    if (!shown.renderer)
        shown.error = QStringLiteral("no MarkdownView with its renderer");
    return shown;
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills a table first, and the
// test of the same name then runs once per row, reading its columns with QFETCH by name; the names
// and types must agree. Each test builds its own view or engine, so no scene carries over from one
// to the next.
class MarkdownViewTest : public QObject {
    Q_OBJECT
private slots:
    // The blocks' column places its children as Qt Quick's Column does, from the moment it
    // is made and after a child grows, shrinks, hides or shows.
    void blockStackPlacesAsAColumn_data()
    {
        QTest::addColumn<QString>("children"); // height per child; "h" marks a hidden one, "w0" one without width
        QTest::newRow("plain") << "20 30 10";
        QTest::newRow("hidden and empty ones take no place") << "20 h40 0 30 w0 10";
        QTest::newRow("empty first and last") << "0 20 30 0";
        QTest::newRow("one") << "7";
    }
    // Builds the same children in a MarkdownBlockStack and in a Qt Quick Column and takes the
    // Column as the reference, so no expected positions are written down. For "20 30 10" with
    // spacing 4 the children lie at 0, 24 and 58, and the height is 68; "20 h40 0 30 w0 10" comes
    // to the same height, as the other three take neither room nor spacing.
    void blockStackPlacesAsAColumn()
    {
        QFETCH(QString, children);
        QVariantList kids;
        for (const QString& c : children.split(u' ')) {
            const bool hidden = c.startsWith(u'h');
            const bool noWidth = c == u"w0"_qs;
            // Turns one word into height, width and visibility: "30" gives 30 high, 100 wide and
            // shown; "h40" gives 40 high and hidden; "w0" gives 15 high with width 0, so its
            // missing width alone is what makes it empty.
            kids.append(QVariantMap{{"h", noWidth ? 15 : c.mid(hidden ? 1 : 0).toInt()}, {"w", noWidth ? 0 : 100}, {"v", !hidden}});
        }
        QQuickView view;
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The model has to be in the context before the scene loads. The stack records its height
        // in Component.onCompleted, and its children must exist by then.
        view.rootContext()->setContextProperty(QStringLiteral("kids"), kids);
        // The text closes both the delegate and the Repeater around it, so the scene below adds
        // just the closing brace of the stack or the column.
        const QByteArray child = "delegate: Rectangle { required property var modelData; width: modelData.w; "
                                 "height: modelData.h; visible: modelData.v } }\n";
        const QString loaded = showQml(view, "import QtQuick\nimport Tegu.Markdown\nItem {\n width: 300; height: 600\n"
                                             " MarkdownBlockStack { objectName: 'stack'; width: 100; spacing: 4\n"
                                             "  property real madeHeight: -1\n"
                                             "  Component.onCompleted: madeHeight = implicitHeight\n"
                                             "  Repeater { model: kids; " + child +
                                             " }\n"
                                             " Column { objectName: 'column'; x: 150; width: 100; spacing: 4\n"
                                             "  Repeater { model: kids; " + child +
                                             " }\n}\n");
        QVERIFY2(loaded.isEmpty(), qPrintable(loaded));
        QQuickItem* stack = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("stack"));
        QQuickItem* column = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("column"));
        QVERIFY(stack && column);
        // A Repeater is itself a child item of its parent, so the children are filtered by type.
        // What is left is in model order, which lets index i mean the same child in both parents.
        const auto rects = [](QQuickItem* parent) {
            QList<QQuickItem*> out;
            for (QQuickItem* c : parent->childItems())
                if (c->inherits("QQuickRectangle"))
                    out.append(c);
            return out;
        };
        // Returns an empty string when both parents agree and otherwise the first difference, so
        // one function serves as condition and as failure message.
        const auto same = [&]() -> QString {
            const QList<QQuickItem*> a = rects(stack);
            const QList<QQuickItem*> b = rects(column);
            if (a.size() != b.size())
                return QStringLiteral("%1 children against %2").arg(a.size()).arg(b.size());
            // Positions are compared just for children that take a place. A Column leaves hidden
            // and zero-sized ones where they are, so their y says nothing.
            for (qsizetype i = 0; i < a.size(); ++i)
                if (b[i]->isVisible() && b[i]->width() != 0 && b[i]->height() != 0 && a[i]->y() != b[i]->y())
                    return QStringLiteral("child %1 at %2, in a column at %3").arg(i).arg(a[i]->y()).arg(b[i]->y());
            if (stack->implicitHeight() != column->implicitHeight())
                return QStringLiteral("height %1 against %2").arg(stack->implicitHeight()).arg(column->implicitHeight());
            return {};
        };
        // A Column places its children in a later polish step and not at the moment of a change,
        // so agreement is waited for, here and after each change below.
        QTRY_VERIFY2(same().isEmpty(), qPrintable(same()));
        // already placed when made: a row measures its text before anything is drawn
        QCOMPARE(stack->property("madeHeight").toReal(), column->implicitHeight());

        // every child in turn grows, then hides, then shows again
        for (qsizetype i = 0; i < kids.size(); ++i) {
            // Growing by 11 also gives an empty child a height, 0 becoming 11, so a child that
            // took no place must now be given one. A hidden child grows out of sight and appears
            // at its new height when it is shown below.
            for (QQuickItem* parent : {stack, column})
                rects(parent)[i]->setHeight(rects(parent)[i]->height() + 11);
            QTRY_VERIFY2(same().isEmpty(), qPrintable(QStringLiteral("grown %1: ").arg(i) + same()));
            for (QQuickItem* parent : {stack, column})
                rects(parent)[i]->setVisible(false);
            QTRY_VERIFY2(same().isEmpty(), qPrintable(QStringLiteral("hidden %1: ").arg(i) + same()));
            // Shows the child whether or not it was hidden at the start, so "h40" ends its turn
            // visible and 51 high, and the children after it are tested with it in place.
            for (QQuickItem* parent : {stack, column})
                rects(parent)[i]->setVisible(true);
            QTRY_VERIFY2(same().isEmpty(), qPrintable(QStringLiteral("shown %1: ").arg(i) + same()));
        }
    }

    // Checks the drawn document by coarse measures of ink and height and not against a stored
    // picture, so small differences between fonts do not fail it. The grabbed image is saved in
    // the build directory to be looked at.
    void rendersTheGoldenDocument()
    {
        QQuickView view;
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view.rootContext()->setContextProperty(QStringLiteral("goldenContent"), tegu::test::goldenMarkdown());
        // Makes the window as large as the root rectangle, 640 by 900, so the grab holds the whole
        // document.
        view.setResizeMode(QQuickView::SizeViewToRootObject);
        view.setColor(Qt::white);
        const QString loaded = showQml(view, "import QtQuick\n"
                  "import Tegu.Markdown\n"
                  "Rectangle {\n"
                  "    width: 640; height: 900; color: \"white\"\n"
                  "    MarkdownView { objectName: \"md\"; x: 20; y: 20; width: 600; content: goldenContent }\n"
                  "}\n");
        QVERIFY2(loaded.isEmpty(), qPrintable(loaded));

        QQuickItem* md = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("md"));
        QVERIFY(md);
        // The view is empty until its content has been parsed and its blocks made; a height over
        // 400 tells that the document has arrived.
        QTRY_VERIFY(md->implicitHeight() > 400);
        // The view starts 20 below the top of a window 900 high, which leaves 880 for it.
        QVERIFY(md->implicitHeight() < 880); // everything fits in the window

        QImage img;
        // Each try grabs the window anew and then tests the first 40 rows, because an early grab
        // may come before the text is drawn. The outer parentheses keep the commas from being read
        // as separate macro arguments. The rectangles are in item units and are used as image
        // pixels, which agree at a device pixel ratio of 1.
        QTRY_VERIFY((img = view.grabWindow(), inkInRect(img, QRect(20, 20, 600, 40)) > 50));
        const QString png = QStringLiteral(TEGU_BINARY_DIR "/markdown_golden.png");
        QVERIFY(img.save(png));

        // The level-1 header is at the top, bigger than body text: ink across its 24-px line.
        QVERIFY(inkInRect(img, QRect(20, 20, 200, 34)) > 100);
        // Ink reaches down the whole document, in many separate bands (blocks and lines).
        int inkRows = 0, bands = 0;
        // A band is a run of neighbouring rows with ink, counted at its first row. Rows of ink,
        // ink, blank, ink give inkRows 3 and bands 2. Text drawn on top of itself would merge its
        // bands and fall below the limit of 14.
        bool inBand = false;
        for (int y = 20; y < 20 + int(md->implicitHeight()); ++y) {
            const bool ink = inkInRect(img, QRect(20, y, 600, 1)) > 0;
            inkRows += ink;
            bands += ink && !inBand;
            inBand = ink;
        }
        QVERIFY2(bands >= 14, qPrintable(QString::number(bands)));
        QVERIFY(inkRows > 150);

        // The code block sits on its grey panel and shows the code in it.
        QQuickItem* code = tegu::test::findItem(view.contentItem(), QStringLiteral("codeText"));
        QVERIFY(code);
        // The code item lies deep inside the view, so its corner is mapped to the scene, whose
        // coordinates are those of the grabbed window.
        const QPointF topLeft = code->mapToScene(QPointF(0, 0));
        const QRect codeRect(topLeft.toPoint(), QSize(int(code->width()), int(code->height())));
        QVERIFY(codeRect.height() >= 30);
        // Samples a point 3 pixels in from the corner of the code item, expected to lie on the
        // bare panel. A grey of 255 would mean the white page with no panel, and a dark value
        // would mean a glyph or a wrong place.
        const QRgb panel = img.pixel(codeRect.left() + 3, codeRect.top() + 3);
        QVERIFY2(qGray(panel) < 250 && qGray(panel) > 200, qPrintable(QString::number(qGray(panel))));
        QVERIFY(inkInRect(img, codeRect) > 30);

        // Collapsed, the text takes at most 60 points.
        md->setProperty("isCollapsed", true);
        QTRY_VERIFY(md->implicitHeight() <= 60);
        // The lower bound makes sure that collapsing still leaves some text showing, as a height
        // of 0 would also pass the check above.
        QVERIFY(md->implicitHeight() > 20);
    }

    // A text written into a document as it is (the text view's way) gives the document its
    // markup gives, for every text block of the stress inputs, in both appearances.
    void writtenTextEqualsItsMarkup_data()
    {
        QTest::addColumn<QString>("markdown");
        // Parses each input in the same way as the test does and adds a row just for those with a
        // text block, since without one the loop of the test would compare nothing.
        for (const auto& [name, text] : writtenTextInputs()) {
            const auto blocks = tegu::markdown_render::buildRenderBlocks(tegu::MarkdownParser().parse(text));
            if (std::any_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.kind() == tegu::RenderBlock::Kind::Text; }))
                QTest::newRow(name) << text; // a row of quotes alone has no text block
        }
    }
    // Fills one document from the block's HTML and another through TextEditDocument::write, then
    // compares their descriptions, so differences in formats count as well as differences in text.
    void writtenTextEqualsItsMarkup()
    {
        QFETCH(QString, markdown);
        for (const tegu::RenderBlock& block : tegu::markdown_render::buildRenderBlocks(tegu::MarkdownParser().parse(markdown))) {
            if (block.kind() != tegu::RenderBlock::Kind::Text)
                continue;
            for (const bool dark : {false, true}) {
                QTextDocument fromMarkup;
                fromMarkup.setHtml(block.styledText().toHTML(dark));
                QTextDocument written;
                // The last argument stands for what the document held before. An empty value means
                // nothing was there, so the text is written whole.
                tegu::TextEditDocument::write(&written, {block.sharedStyledText(), dark}, {});
                QCOMPARE(describe(written), describe(fromMarkup));
            }
        }
    }

    // A text that grows at its end gets only its new characters, and its document is the one
    // a whole writing gives, at every length of a growing answer.
    void aGrowingTextWrittenInPartsEqualsItWrittenWhole()
    {
        const QString answer = tegu::test::goldenMarkdown() + QStringLiteral("\n") + writtenTextInputs().last().second;
        QTextDocument doc;
        tegu::StyledTextValue before;
        int inParts = 0;
        for (qsizetype n = 1; n <= answer.size(); ++n) {
            const auto blocks = tegu::markdown_render::buildRenderBlocks(tegu::MarkdownParser().parse(answer.left(n)));
            // A prefix may end in a block of another kind, such as code. It is passed over without
            // touching doc or before, so the two still describe each other when the next text
            // block comes.
            if (blocks.isEmpty() || blocks.last().kind() != tegu::RenderBlock::Kind::Text)
                continue;
            // The first half of the answer is written in the light appearance. In the second half
            // even lengths are dark, so the appearance changes as the text grows: with 1000
            // characters, lengths 500 and 501 are light, 502 is dark and 503 light again.
            const tegu::StyledTextValue now{blocks.last().sharedStyledText(), n % 2 == 0 && n > answer.size() / 2};
            // Counts the steps where the appearance stayed and the new text extends the old one,
            // which are those that can be written in part. before.text is null until the first
            // text block was written, so it is tested first.
            inParts += before.text && now.dark == before.dark && now.text->extends(*before.text);
            // before has to be exactly the value last written into doc, because a partial writing
            // builds on what is already there; it is therefore updated straight after.
            tegu::TextEditDocument::write(&doc, now, before);
            before = now;
            QTextDocument whole;
            tegu::TextEditDocument::write(&whole, now, {});
            QCOMPARE(describe(doc), describe(whole));
        }
        // Guards the test itself. If hardly any step extended the one before, the comparisons
        // would pass without having tried a partial writing.
        QVERIFY2(inParts > 100, qPrintable(QString::number(inParts)));
    }

    // A table that gains rows (as a streamed one does) shows every cell, its rows level across
    // the columns, and a column widens for a wider cell that comes later, and narrows again
    // when the text is replaced by a narrower one.
    void aTableThatGainsRowsKeepsItsColumnsLevel()
    {
        QQuickView view;
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view.setResizeMode(QQuickView::SizeViewToRootObject);
        const QString loaded = showQml(view, "import QtQuick\n"
                  "import Tegu.Markdown\n"
                  "Rectangle {\n"
                  "    width: 640; height: 400; color: \"white\"\n"
                  "    MarkdownView { objectName: \"md\"; x: 20; y: 20; width: 600 }\n"
                  "}\n");
        QVERIFY2(loaded.isEmpty(), qPrintable(loaded));
        QQuickItem* md = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("md"));
        QVERIFY(md);
        // the shown text item with this text
        std::function<QQuickItem*(QQuickItem*, const QString&)> find = [&](QQuickItem* item, const QString& text) -> QQuickItem* {
            // Matches the whole text of a visible item and takes the first hit, depth first, so
            // the cell texts asked for below have to differ from one another.
            if (item->inherits("QQuickText") && item->property("text").toString() == text && item->isVisible())
                return item;
            for (QQuickItem* child : item->childItems())
                if (QQuickItem* found = find(child, text))
                    return found;
            return nullptr;
        };
        // Looks the cell up anew at every use. A change of content may replace the items, so no
        // pointer to a cell is kept across one.
        const auto cell = [&](const QString& text) { return find(view.contentItem(), text); };
        const QString head = QStringLiteral("| 名称 | 说明 |\n|---|---|\n| a | 短 |\n");
        const QString wide = QStringLiteral("一段很长的说明文字，比一列的最小宽度宽得多");

        md->setProperty("content", head);
        QTRY_VERIFY(cell(QStringLiteral("短")));
        // A short cell gets the narrowest width a column has, 120. The value is kept to be
        // compared with once the wide row is gone.
        const qreal narrowWidth = cell(QStringLiteral("短"))->width();
        QCOMPARE(narrowWidth, 120.0);

        // The new content begins with the old one, as a stream does. Its last row has one cell for
        // two columns, which also tries a row that is not complete.
        md->setProperty("content", head + QStringLiteral("| b | %1 |\n| c |\n").arg(wide));
        QTRY_VERIFY(cell(wide) && cell(QStringLiteral("c")));
        for (const QString& text : {QStringLiteral("名称"), QStringLiteral("说明"), QStringLiteral("a"), QStringLiteral("b")})
            QVERIFY2(cell(text), qPrintable(text));
        // the new rows below the first, each row's cells level across the columns
        const auto top = [&](const QString& text) { return cell(text)->mapToScene({0, 0}).y(); };
        // New rows are placed in a later layout step, so the first comparison waits; those after
        // it rely on the placing being done.
        QTRY_VERIFY(top(QStringLiteral("c")) > top(wide));
        QVERIFY(top(wide) > top(QStringLiteral("短")));
        QCOMPARE(top(QStringLiteral("b")), top(wide));
        QCOMPARE(top(QStringLiteral("a")), top(QStringLiteral("短")));
        // the second column took the width of its widest cell, up to 240
        QTRY_COMPARE(cell(QStringLiteral("短"))->width(), 240.0);
        QCOMPARE(cell(wide)->width(), 240.0);
        QCOMPARE(cell(QStringLiteral("a"))->width(), 120.0);

        // Going back to the short table checks that a width is not kept from earlier content: the
        // second column returns from 240 to 120.
        md->setProperty("content", head);
        QTRY_VERIFY(!cell(QStringLiteral("c")));
        QTRY_COMPARE(cell(QStringLiteral("短"))->width(), narrowWidth);
    }

    // An answer of megabytes is drawn in pieces (one row of the message list each): any piece,
    // streamed or set at once, is drawn whole, with no word that the text is cut, the main
    // thread never held for long on the way, and a bounded number of characters and items.
    void aPieceOfALargeAnswerIsDrawnWholeWithoutHoldingTheWindow_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("streamed");
        QString table = QStringLiteral("| id | name | value |\n|---|---|---|\n");
        for (int i = 0; i < 20000; ++i)
            table += QStringLiteral("| %1 | n%1 | v |\n").arg(i);
        // The repeated text is 7 characters long, which gives 142,857 repeats and 999,999
        // characters without a line break. The code line below is 37 characters long in the same
        // way and is repeated 54,054 times.
        const QString line = QStringLiteral("word 字 ").repeated(1000 * 1000 / 7);
        const QString code = QStringLiteral("```cpp\n") + QStringLiteral("    int value = compute(x, y); // 计算\n").repeated(2000 * 1000 / 37)
                             + QStringLiteral("```\n");
        const QString mixed = QStringLiteral("## 第一部分\n\n这是一段 **说明** 文字，带 `code` 和 [链接](https://example.com)。\n\n"
                                             "- one item\n- two item\n\n> a quote\n\n```\nlet x = 1\n```\n\n")
                                  .repeated(2000 * 1000 / 120);
        QTest::newRow("table of 20,000 rows, streamed") << table << true;
        QTest::newRow("table of 20,000 rows") << table << false;
        QTest::newRow("one line of 1 MB") << line << false;
        QTest::newRow("code block of 2 MB") << code << false;
        QTest::newRow("2 MB of mixed blocks, streamed") << mixed << true;
    }
    // Cuts a very large answer and gives the view one piece of it. Then it checks three things:
    // how long the main thread was held, that the text is all there, and that the number of items
    // stays bounded.
    void aPieceOfALargeAnswerIsDrawnWholeWithoutHoldingTheWindow()
    {
        QFETCH(QString, answer);
        QFETCH(bool, streamed);
        // a piece from the middle of the answer, its code blocks open
        const QList<tegu::markdown_pieces::Piece> pieces = tegu::markdown_pieces::split(answer);
        QVERIFY(pieces.size() > 100);
        // The middle piece is the demanding one, as a long table or code block goes on both before
        // and after it.
        const tegu::markdown_pieces::Piece& piece = pieces.at(pieces.size() / 2);
        const QString content = tegu::markdown_pieces::pieceText(answer, piece);
        QQuickView view;
        const ScrolledMarkdown shown = showScrolledMarkdown(view);
        QVERIFY2(shown.error.isEmpty(), qPrintable(shown.error));
        QQuickItem* md = shown.md;
        tegu::MarkdownRenderer* renderer = shown.renderer;
        // The flags tell the view which code goes on beyond the piece, and they are set before the
        // content so that it is handled with them from the start. The code is opened as well, so
        // that the count of drawn characters below covers all of it.
        md->setProperty("continuesCode", piece.continuesCode);
        md->setProperty("codeGoesOn", piece.codeGoesOn);
        md->setProperty("codeExpanded", true);

        // Started after the empty view is on screen, so loading the QML is not measured.
        tegu::test::MainThreadProbe probe;
        probe.start();
        if (streamed) {
            // in twenty pieces, as fast as the view takes them
            md->setProperty("isStreaming", true);
            for (int i = 1; i <= 20; ++i) {
                // Each step sets a longer prefix, as streaming does. A content of 7000 characters
                // arrives as 350, 700 and so on; multiplying before dividing makes the twentieth
                // step the whole content.
                md->setProperty("content", content.left(content.size() * i / 20));
                QTest::qWait(50);
            }
            md->setProperty("isStreaming", false);
        } else {
            md->setProperty("content", content);
        }
        // Asks for rows as well as for an idle renderer, since a renderer that is idle with
        // nothing to show would pass the second condition alone.
        QTRY_VERIFY_WITH_TIMEOUT(renderer->blocks().rowCount() > 0 && !renderer->isWorking(), 60000);
        QTest::qWait(300); // laid out and drawn
        probe.stop();
        qInfo() << "held for" << probe.longestOwnMs() << "ms of the main thread's time";
        QVERIFY2(probe.longestOwnMs() < tegu::test::busyLimitMs(1000), qPrintable(QStringLiteral("held for %1 ms").arg(probe.longestOwnMs())));

        // drawn whole: every character of the piece but its markup, in a bounded number of items
        QVERIFY(!tegu::test::findItem(md, QStringLiteral("cutNotice")));
        QString words;
        for (QChar c : content)
            if (c.isLetterOrNumber())
                words += c;
        const qsizetype drawn = shownCharacters(md);
        // (a link's address is not drawn)
        QVERIFY2(drawn >= words.size() * 6 / 10 && drawn < 3 * content.size(),
                 qPrintable(QStringLiteral("%1 characters drawn of a piece of %2").arg(drawn).arg(content.size())));
        // The number of items has to stay bounded by the size of a piece and must not follow the
        // size of the answer.
        QVERIFY2(shownItems(md) < 5000, qPrintable(QString::number(shownItems(md))));
        QCOMPARE(renderer->content(), content);
    }

    // A long quote whose bold phrases run over its line ends, drawn piece by piece as the
    // message list draws it, shows the bold the quote drawn whole shows, and no stray "**".
    void aQuoteInPiecesDrawsTheBoldOfTheWhole()
    {
        QString answer = QStringLiteral("Before the quote.\n\n");
        // Each turn adds three bold phrases, and each of them crosses a line end of the quote. The
        // number in a phrase makes it unlike those of other turns, so a lost or doubled one shows
        // in the comparison.
        for (int i = 0; answer.size() < 12'000; ++i)
            answer += QStringLiteral("> plain %1 and **a bold phrase that goes\n> on to the next line %1** then **more bold\n"
                                     "> that goes on %1** and **again from\n> here %1** to the end.\n")
                          .arg(i);
        const QList<tegu::markdown_pieces::Piece> pieces = tegu::markdown_pieces::split(answer);
        // With three or more pieces, at least one has a neighbour on both sides, so its quote is
        // cut at the start and at the end.
        QVERIFY(pieces.size() >= 3);
        QQuickView view;
        const ScrolledMarkdown shown = showScrolledMarkdown(view);
        QVERIFY2(shown.error.isEmpty(), qPrintable(shown.error));
        QQuickItem* md = shown.md;
        tegu::MarkdownRenderer* renderer = shown.renderer;
        // Draws one content in the shared view and appends the quotes it shows. The same view is
        // used again for each piece, so the wait also compares the renderer's content; otherwise
        // the blocks of the previous piece could be read as those of this one.
        const auto draw = [&](const QString& content, QStringList* bold, QString* plain) {
            md->setProperty("content", content);
            QTRY_VERIFY_WITH_TIMEOUT(renderer->content() == content && renderer->blocks().rowCount() > 0
                                         && !renderer->isWorking(), 20000);
            QTest::qWait(50); // its blocks made
            collectQuotes(md, bold, plain);
        };
        QStringList wholeBold;
        QString wholePlain;
        draw(answer, &wholeBold, &wholePlain);
        QVERIFY2(wholeBold.size() > 100, qPrintable(QString::number(wholeBold.size())));
        QVERIFY(!wholePlain.contains(QStringLiteral("**")));
        QStringList partsBold;
        QString partsPlain;
        for (const tegu::markdown_pieces::Piece& piece : pieces) {
            draw(tegu::markdown_pieces::pieceText(answer, piece), &partsBold, &partsPlain);
            // A failed QTRY macro inside draw returns from the lambda alone. The test has to stop
            // here by itself, or it would go on with the remaining pieces.
            if (QTest::currentTestFailed())
                return;
        }
        QVERIFY2(!partsPlain.contains(QStringLiteral("**")),
                 qPrintable(partsPlain.mid(partsPlain.indexOf(QStringLiteral("**")) - 40, 80)));
        QCOMPARE(partsBold.size(), wholeBold.size());
        // The runs of all pieces, put one after another, must equal those of the whole quote. A
        // phrase cut between two pieces would give two shorter runs, so this also requires that
        // each phrase is drawn complete in one piece.
        QCOMPARE(partsBold, wholeBold);
    }

    // A code block's count and its copy button are of the whole block, however long: a click
    // on the copy puts the whole block on the clipboard, and the block opened in full draws it.
    void aCodeBlockCopiesAndCountsItsWhole_data()
    {
        QTest::addColumn<QString>("before"); // the text above the block
        QTest::addColumn<QString>("code");
        const auto lines = [](int count, int width) {
            QStringList out;
            for (int i = 1; i <= count; ++i) {
                const QString head = QStringLiteral("line %1 值 ").arg(i);
                out.append(head + QString(qMax<qsizetype>(width - head.size(), 0), QLatin1Char('x')));
            }
            return out.join(QLatin1Char('\n'));
        };
        const QString intro = QStringLiteral("下面是完整的日志：\n\n");
        QTest::newRow("5,000 lines") << intro << lines(5000, 20);
        QTest::newRow("5,000 lines after a long text")
            << QStringLiteral("一段说明文字。").repeated(29'800 / 7) + QStringLiteral("\n\n") << lines(5000, 20);
        QTest::newRow("20 lines") << intro << lines(20, 30);
        QTest::newRow("300 lines after a long text")
            << QStringLiteral("一段说明文字。").repeated(20'000 / 7) + QStringLiteral("\n\n") << lines(300, 20);
    }
    // Draws a whole code block in one view, clicks its copy button with the mouse, then opens the
    // block and compares the text shown. The rows with a long text above move the block far down,
    // so the button has to be scrolled to.
    void aCodeBlockCopiesAndCountsItsWhole()
    {
        QFETCH(QString, before);
        QFETCH(QString, code);
        QQuickView view;
        const ScrolledMarkdown shown = showScrolledMarkdown(view);
        QVERIFY2(shown.error.isEmpty(), qPrintable(shown.error));
        QQuickItem* flick = shown.flick;
        QQuickItem* md = shown.md;
        tegu::MarkdownRenderer* renderer = shown.renderer;
        // The code has no newline at its end, so one is added before the closing fence. It belongs
        // to the fence and must not turn up in the copied text.
        md->setProperty("content", before + QStringLiteral("```text\n") + code + QStringLiteral("\n```\n"));
        QTRY_VERIFY_WITH_TIMEOUT(renderer->blocks().rowCount() > 0 && !renderer->isWorking(), 60000);

        QQuickItem* copy = nullptr;
        QQuickItem* count = nullptr;
        // Both items are looked up again at each try, since they exist just once the block's
        // delegate has been made.
        QTRY_VERIFY((copy = tegu::test::findItem(md, QStringLiteral("copyButton")))
                    && (count = tegu::test::findItem(md, QStringLiteral("expandText"))));
        // Lines are one more than the newlines between them: 5000 lines hold 4999.
        const int lineCount = int(code.count(QLatin1Char('\n'))) + 1;
        QCOMPARE(count->property("text").toString(), QStringLiteral("展开（共%1行）").arg(lineCount));

        // the block's copy button brought into the window and clicked
        const qreal top = copy->mapToItem(flick->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
        flick->setProperty("contentY", qMax<qreal>(0, top - 100));
        QTest::qWait(100);
        QClipboard* clipboard = QGuiApplication::clipboard();
        // A known text is put on the clipboard first, so the wait below can tell that the click
        // has replaced it, also when an earlier test left the same code there.
        clipboard->setText(QStringLiteral("before the click"));
        const QPoint at = copy->mapToScene(QPointF(copy->width() / 2, copy->height() / 2)).toPoint();
        // A click outside the window would reach nothing and look like a broken button, so the
        // point is checked first.
        QVERIFY2(view.contentItem()->contains(at), qPrintable(QStringLiteral("%1,%2").arg(at.x()).arg(at.y())));
        QTest::mouseClick(&view, Qt::LeftButton, {}, at);
        QTRY_VERIFY(clipboard->text() != QStringLiteral("before the click"));
        const QString copied = clipboard->text();
        // Compared with QVERIFY2 and a message of its own, which reports the sizes and the end of
        // the copied text, enough to see where a long block was cut.
        QVERIFY2(copied == code, qPrintable(QStringLiteral("%1 characters copied of %2, ending \"%3\"")
                                                .arg(copied.size()).arg(code.size()).arg(copied.right(30))));

        // opened in full, it draws the whole block
        QVERIFY(!tegu::test::findItem(md, QStringLiteral("cutNotice")));
        QQuickItem* expand = tegu::test::findItem(md, QStringLiteral("expandButton"));
        // Sends the button's clicked signal directly, so the button need not be inside the window.
        // The text is compared without waiting, which requires the block to be whole as soon as
        // the signal has been handled.
        QVERIFY(expand && QMetaObject::invokeMethod(expand, "clicked"));
        QQuickItem* codeText = tegu::test::findItem(md, QStringLiteral("codeText"));
        QVERIFY(codeText);
        QCOMPARE(codeText->property("text").toString(), code);
    }

    // A code block drawn in parts (one per piece of a long answer) is one block: the first
    // part's fold control counts the whole block's lines, and its copy and preview buttons ask
    // for the whole block, which they copy or preview, never the part they sit on.
    void aCodeBlockInPartsCountsCopiesAndPreviewsItsWhole_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("line");   // the block's lines, numbered
        QTest::addColumn<QString>("button"); // "copy", "preview"
        QTest::newRow("copy") << "python" << "print(%1)  # a line of the code" << "copy";
        QTest::newRow("HTML preview") << "html" << "<p>paragraph %1 of the page</p>" << "preview";
        QTest::newRow("SVG preview") << "svg" << "<circle cx=\"%1\" cy=\"10\" r=\"4\"/>" << "preview";
    }
    // Shows the first piece of a long code block and lets the scene play the part of the message
    // list, which holds the whole answer. The view is told the total of lines beforehand and has
    // to ask for the code when a button is used.
    void aCodeBlockInPartsCountsCopiesAndPreviewsItsWhole()
    {
        QFETCH(QString, language);
        QFETCH(QString, line);
        QFETCH(QString, button);
        QString text = QStringLiteral("Some code:\n\n```%1\n").arg(language);
        for (int i = 0; i < 3000; ++i)
            text += line.arg(i) + QLatin1Char('\n');
        text += QStringLiteral("```\n\nAfter the code.\n");
        namespace pieces = tegu::markdown_pieces;
        const QList<pieces::Piece> cut = pieces::split(text);
        QVERIFY(cut.size() > 3 && cut.first().codeGoesOn);
        const QString whole = pieces::codeRunCode(text, cut, 0);
        // 3000 lines joined by 2999 newlines: the whole code carries no newline at its end,
        // although the loop above wrote one after each line.
        QCOMPARE(whole.count(QLatin1Char('\n')) + 1, 3000);

        // Stands in for the application's preview window: it keeps the requests to be examined and
        // does not call the function handed to it.
        struct Previews final : tegu::CodePreviewHandler {
            void presentPreview(const tegu::CodePreviewRequest& request, std::function<void()>) override { shown << request; }
            QList<tegu::CodePreviewRequest> shown;
        } previews;
        tegu::CodePreviewHandler::setRegistered(&previews);
        // The handler is registered for the whole program while previews is local. The guard is
        // declared after previews, so it runs before that object is destroyed, also when a failed
        // check leaves the test early.
        const auto unregister = qScopeGuard([] { tegu::CodePreviewHandler::setRegistered(nullptr); });

        QQuickView view;
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view.rootContext()->setContextProperty(QStringLiteral("wholeCode"), whole);
        // The signal handler answers a request at once by giving the whole code to the block's
        // model, along with the use it was asked for. It also counts the requests for the check at
        // the end.
        const QString loaded = showQml(view, "import QtQuick\n"
                                             "import Tegu.Markdown\n"
                                             "Rectangle {\n"
                                             "    width: 640; height: 600; color: \"white\"\n"
                                             "    property int asked: 0\n"
                                             "    MarkdownView {\n"
                                             "        objectName: \"md\"; width: 600\n"
                                             "        onCodeBlockCodeRequested: (model, use) => { ++parent.asked; model.useWholeCode(wholeCode, use) }\n"
                                             "    }\n"
                                             "}\n");
        QVERIFY2(loaded.isEmpty(), qPrintable(loaded));
        QQuickItem* md = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("md"));
        QVERIFY(md);
        auto* renderer = md->property("renderer").value<tegu::MarkdownRenderer*>();
        // setProperty returns false for a property the object does not declare, so these checks
        // also catch a renamed property. Both are set before the content, so the block knows the
        // total when it is made.
        QVERIFY(md->setProperty("codeGoesOn", true));
        QVERIFY(md->setProperty("codeLines", int(pieces::codeRunLines(cut, 0))));
        md->setProperty("content", pieces::pieceText(text, cut.first()));
        QTRY_VERIFY_WITH_TIMEOUT(renderer->blocks().rowCount() > 0 && !renderer->isWorking(), 20000);
        QQuickItem* copy = nullptr;
        QQuickItem* count = nullptr;
        QTRY_VERIFY((copy = tegu::test::findItem(md, QStringLiteral("copyButton")))
                    && (count = tegu::test::findItem(md, QStringLiteral("expandText"))));
        // The label has to show the 3000 lines handed over and not the smaller number that lies in
        // this piece.
        QCOMPARE(count->property("text").toString(), QStringLiteral("展开（共3000行）"));

        if (button == QStringLiteral("copy")) {
            QClipboard* clipboard = QGuiApplication::clipboard();
            clipboard->setText(QStringLiteral("before the click"));
            const QPoint at = copy->mapToScene(QPointF(copy->width() / 2, copy->height() / 2)).toPoint();
            QTest::mouseClick(&view, Qt::LeftButton, {}, at);
            QTRY_VERIFY(clipboard->text() != QStringLiteral("before the click"));
            const QString copied = clipboard->text();
            QVERIFY2(copied == whole, qPrintable(QStringLiteral("%1 characters copied of %2").arg(copied.size()).arg(whole.size())));
        } else {
            // the preview button left of the copy button
            QQuickItem* preview = nullptr;
            // The button may be present but hidden, so its visibility is waited for too; the
            // signal sent next would work on a hidden button as well.
            QTRY_VERIFY((preview = tegu::test::findItem(md, QStringLiteral("previewButton"))) && preview->isVisible());
            QVERIFY(QMetaObject::invokeMethod(preview, "clicked"));
            QCOMPARE(previews.shown.size(), 1);
            QCOMPARE(previews.shown.first().contentType,
                     language == QStringLiteral("svg") ? tegu::PreviewContentType::SVG : tegu::PreviewContentType::HTML);
            QVERIFY2(previews.shown.first().content == whole,
                     qPrintable(QStringLiteral("%1 characters previewed of %2").arg(previews.shown.first().content.size()).arg(whole.size())));
        }
        // One use of a button makes exactly one request. A block that took its own part without
        // asking would leave 0 here, and one that asked already while being drawn would give more.
        QCOMPARE(view.rootObject()->property("asked").toInt(), 1);
    }

    // A table drawn in parts keeps its columns from part to part: given the widths of its first
    // part, each part places its columns alike, also one whose rows hold a cell far wider.
    void aTableInPartsKeepsItsColumns()
    {
        QString text = QStringLiteral("Intro.\n\n| id | name | note |\n|---|---|---|\n");
        for (int i = 0; i < 600; ++i)
            text += QStringLiteral("| %1 | %2 | n |\n")
                        .arg(i)
                        .arg(i == 550 ? QStringLiteral("a cell far wider than any column may be, late in the table")
                                      : QStringLiteral("r%1").arg(i));
        namespace pieces = tegu::markdown_pieces;
        const QList<pieces::Piece> cut = pieces::split(text);
        QVERIFY(cut.size() >= 3 && cut.first().tableGoesOn);
        const qsizetype wideAt = text.indexOf(QStringLiteral("a cell far wider"));
        qsizetype later = 0;
        // Finds the piece that holds the wide cell: the first whose end lies beyond the cell's
        // start. With ends at 4000, 8000 and 12,000 and the cell at 9000, later becomes 2.
        while (cut.at(later).to <= wideAt)
            ++later;
        QVERIFY(later > 0 && cut.at(later).continuesTable);
        const pieces::TablePart part = pieces::tableFirstPart(cut, 0, true);
        // Both pieces have to name the same first part. If they did not, each would measure other
        // rows and the columns would not meet.
        QCOMPARE(pieces::tableFirstPart(cut, later, false).from, part.from);
        // The widths come from the first part's text alone. The wide cell lies in a later piece
        // and has no influence on them, which is what the last checks need.
        const QList<qreal> widths = tegu::markdown_tables::columnWidths(QStringView(text).sliced(part.from, part.to - part.from));
        QCOMPARE(widths.size(), 3);
        QVariantList widthList;
        for (qreal w : widths)
            widthList << w;

        QQuickView view;
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        const QString loaded = showQml(view, "import QtQuick\n"
                                             "import Tegu.Markdown\n"
                                             "Rectangle {\n"
                                             "    width: 1300; height: 400; color: \"white\"\n"
                                             "    MarkdownView { objectName: \"first\"; width: 600 }\n"
                                             "    MarkdownView { objectName: \"later\"; x: 650; width: 600 }\n"
                                             "}\n");
        QVERIFY2(loaded.isEmpty(), qPrintable(loaded));
        QQuickItem* first = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("first"));
        QQuickItem* next = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("later"));
        QVERIFY(first && next);
        QVERIFY(first->setProperty("tableWidthsBelow", widthList));
        QVERIFY(next->setProperty("tableWidthsAbove", widthList));
        // The widths below are given just when the table goes on past this piece; an empty list
        // stands for a table that ends here.
        QVERIFY(next->setProperty("tableWidthsBelow", cut.at(later).tableGoesOn ? widthList : QVariantList()));
        first->setProperty("content", pieces::pieceText(text, cut.first()));
        next->setProperty("content", pieces::pieceText(text, cut.at(later)));
        // the places of a row's cells, from each view's left (the header is the first part's alone)
        const QString wideText = QStringLiteral("a cell far wider than any column may be, late in the table");
        const QStringList header{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("note")};
        const QStringList firstRow{QStringLiteral("0"), QStringLiteral("r0"), QStringLiteral("n")};
        const QStringList wideRow{QStringLiteral("550"), wideText, QStringLiteral("n")};
        // Finds a row's cells by their text and returns an empty list as soon as one is not shown,
        // so a size of 3 means that the whole row is there. "n" stands in many rows, but always in
        // the third column, so whichever is found has the same place.
        const auto columns = [](QQuickItem* md, const QStringList& cells) {
            QList<qreal> xs;
            for (const QString& name : cells) {
                QQuickItem* cell = tegu::test::findShownText(md, name);
                if (!cell)
                    return QList<qreal>();
                // Measured from the view's own left edge, which makes the view at x 650 comparable
                // with the one at 0.
                xs << cell->mapToItem(md, QPointF(0, 0)).x();
            }
            return xs;
        };
        QTRY_VERIFY_WITH_TIMEOUT(columns(first, firstRow).size() == 3 && columns(next, wideRow).size() == 3, 20000);
        QTest::qWait(100); // laid out
        QCOMPARE(columns(first, header), columns(first, firstRow));
        QCOMPARE(columns(next, wideRow), columns(first, firstRow));
        // The distance from the second column to the third is exactly the second width, so the
        // widths handed in are the ones used and the columns follow each other without a gap.
        QCOMPARE(columns(first, header).at(2) - columns(first, header).at(1), widths.at(1));
        // the wide cell is cut to its column, not widening it
        QQuickItem* wide = tegu::test::findShownText(next, wideText);
        QVERIFY(wide);
        QCOMPARE(wide->width(), widths.at(1));
    }

    // A click on a link opens it, from whichever block shows it.
    void linksOpenFromEveryBlock_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("textItem");
        QTest::newRow("text block") << "see [the site](https://example.com/a) now" << "markdownText";
        QTest::newRow("quote") << "> see [the site](https://example.com/a) now" << "quoteText";
    }
    // Finds the link by probing the shown text and clicks there with the mouse, so the whole way
    // from the click to the opener is tested.
    void linksOpenFromEveryBlock()
    {
        QFETCH(QString, content);
        QFETCH(QString, textItem);
        QList<QUrl> opened;
        // The opener is shared by all renderers and takes the place of the one set before.
        // Returning true reports the link as opened.
        tegu::MarkdownRenderer::setLinkOpener([&](const QUrl& url) {
            opened.append(url);
            return true;
        });
        // Declared after opened, so it runs first when the test ends and no opener is left that
        // refers to a list already gone. The opener set here opens nothing and reports false.
        const auto restore = qScopeGuard([] { tegu::MarkdownRenderer::setLinkOpener([](const QUrl&) { return false; }); });

        QQuickView view;
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view.rootContext()->setContextProperty(QStringLiteral("markdownContent"), content);
        const QString loaded = showQml(view, "import QtQuick\n"
                  "import Tegu.Markdown\n"
                  "Rectangle {\n"
                  "    width: 420; height: 120; color: \"white\"\n"
                  "    MarkdownView { x: 10; y: 10; width: 400; content: markdownContent }\n"
                  "}\n");
        QVERIFY2(loaded.isEmpty(), qPrintable(loaded));

        QQuickItem* text = nullptr;
        QTRY_VERIFY((text = tegu::test::findItem(view.contentItem(), textItem)) != nullptr);
        QTRY_VERIFY(text->height() > 5);
        // Find a point over the link.
        QPointF over(-1, -1);
        // Probes the text on a grid of 2 pixels, from the top left, until a point lies on a link.
        // The place depends on the fonts, so it is searched for and not written down. Both loops
        // also test over, so the first hit ends the two of them.
        for (qreal y = 1; y < text->height() && over.x() < 0; y += 2) {
            for (qreal x = 1; x < text->width() && over.x() < 0; x += 2) {
                QString link;
                // Called by name, so the same search works for the text block's item and for the
                // quote's, whatever their types.
                QMetaObject::invokeMethod(text, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, x), Q_ARG(qreal, y));
                if (!link.isEmpty())
                    over = QPointF(x, y);
            }
        }
        QVERIFY(over.x() >= 0);
        QTest::mouseClick(&view, Qt::LeftButton, {}, text->mapToScene(over).toPoint());
        // Compared as a list, so a link opened twice by one click fails as well.
        QTRY_COMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://example.com/a"))});
    }

    // The numbers are values of the view's renderMode: 1 shows the source with its "#" still
    // there, and 2 shows a heading for the Markdown JSON.
    void otherModes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("expectedText");
        QTest::newRow("raw") << 1 << "# 标题";
        QTest::newRow("debug") << 2 << "无缓存的 Markdown JSON";
    }
    // Creates the view without a window, since the text and the height of its items can be read
    // without drawing.
    void otherModes()
    {
        QFETCH(int, mode);
        QFETCH(QString, expectedText);
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        // The doubled backslash leaves an escape for QML to read, so the content holds a real line
        // break between the heading and "x".
        component.setData(QByteArray("import Tegu.Markdown\nMarkdownView { width: 400; content: \"# 标题\\nx\"; renderMode: ")
                              + QByteArray::number(mode) + " }",
                          QUrl());
        // The object is owned here and declared after the engine and the component, so it is
        // destroyed before both.
        std::unique_ptr<QObject> obj(component.create());
        QVERIFY2(obj, qPrintable(component.errorString()));
        auto* item = qobject_cast<QQuickItem*>(obj.get());
        QTRY_VERIFY(item->implicitHeight() > 10);
        const auto texts = obj->findChildren<QObject*>();
        bool found = false;
        // Goes through all descendants, also those that are not items. An object without a text
        // property gives an empty string, which does not contain the expected text.
        for (QObject* o : texts)
            found = found || o->property("text").toString().contains(expectedText);
        QVERIFY(found);
        // Neither mode parses.
        QObject* renderer = obj->property("renderer").value<QObject*>();
        QVERIFY(renderer);
        // In both modes the renderer is present but holds no parsed elements, although the content
        // begins with a heading.
        QCOMPARE(renderer->property("elementCount").toInt(), 0);
    }
};

// Supplies main for the class above. The moc file is included after it because a class with
// Q_OBJECT is declared in this source file and not in a header.
TEGU_TEST_GUI_MAIN(MarkdownViewTest)
#include "test_markdown_view.moc"
