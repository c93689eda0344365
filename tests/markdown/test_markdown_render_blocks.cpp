/*
 * Checks the path from Markdown to what the views show: parsed elements are folded into render
 * blocks, text blocks hold styled runs, and these become HTML, a QTextDocument or block maps.
 * Small inputs pin folding, styles and links by value. Stress inputs are compared with recorded
 * JSON or with SHA-256 digests, in light and dark, so a change in folding or markup shows up even
 * where no small case covers it.
 */
#include "common/test_main.h"
#include "markdown_test_support.h"
#include "markdown/markdown_parser.h"
#include "markdown/markdown_plain_text.h"
#include "markdown/markdown_renderer.h"
#include "markdown/render_block.h"
#include "markdown/text_edit_document.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextCursor>
#include <QTextDocument>
#include <memory>

using namespace tegu;
using namespace tegu::markdown_render;
using K = RenderBlock::Kind;

namespace {
// Takes the same two steps as production use, parse then fold, with a fresh parser for each call,
// so no state passes from one input to the next.
QList<RenderBlock> blocksOf(const QString& markdown)
{
    return buildRenderBlocks(MarkdownParser().parse(markdown));
}
// Reduces the blocks to their kinds, so the order of blocks can be compared apart from their
// contents.
QList<K> kindsOf(const QList<RenderBlock>& blocks)
{
    QList<K> out;
    for (const auto& b : blocks)
        out.append(b.kind());
    return out;
}
} // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data adds. The
// column names there must match the QFETCH names, and the column types must match too.
class RenderBlocksTest : public QObject {
    Q_OBJECT
private slots:
    void folding_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QList<K>>("kinds");
        QTest::addColumn<QStringList>("texts"); // the string of each text block, in order
        QTest::newRow("three lines merge") << "a\nb\nc" << QList<K>{K::Text} << QStringList{"a\nb\nc"};
        QTest::newRow("blank line splits") << "a\n\nb" << QList<K>{K::Text, K::LineBreak, K::Text} << QStringList{"a", "b"};
        // List items join the text block of the line above them instead of starting a block of
        // their own.
        QTest::newRow("line then list") << "intro\n- one\n- two" << QList<K>{K::Text} << QStringList{"intro\n• one\n• two"};
        // The source numbers 5, 6 and 7 are dropped; prefixes count from the item's place in the
        // list.
        QTest::newRow("ordered prefixes restart at 1") << "5. a\n6. b\n7. c" << QList<K>{K::Text} << QStringList{"1. a\n2. b\n3. c"};
        // The text on both sides of the image stays in one block placed before it: "a " and " b"
        // join to "a  b" with two spaces. The image then ends that block, so "next" starts a new
        // one.
        QTest::newRow("image inside a line") << "a ![i](u) b\nnext" << QList<K>{K::Text, K::Image, K::Text}
                                             << QStringList{"a  b", "next"};
        // A line holding just an image must not leave an empty text block behind.
        QTest::newRow("image alone") << "before\n![i](u)" << QList<K>{K::Text, K::Image} << QStringList{"before"};
        QTest::newRow("header splits") << "a\n# H\nb" << QList<K>{K::Text, K::Header, K::Text} << QStringList{"a", "b"};
        // The texts list is empty because the test collects strings from Text blocks alone; the
        // four kinds here carry none of them.
        QTest::newRow("standalone blocks") << "> q\n```\nc\n```\n---\nx | y\n-|-"
                                           << QList<K>{K::BlockQuote, K::Code, K::HorizontalRule, K::Table} << QStringList{};
        // The bullet brings one space and the text " t" another, which gives the two spaces in the
        // result.
        QTest::newRow("images in list items are dropped") << "- ![i](u) t" << QList<K>{K::Text} << QStringList{"•  t"};
        QTest::newRow("empty document") << "" << QList<K>{K::LineBreak} << QStringList{};
    }
    void folding()
    {
        QFETCH(QString, markdown);
        QFETCH(QList<K>, kinds);
        QFETCH(QStringList, texts);
        const auto blocks = blocksOf(markdown);
        QCOMPARE(kindsOf(blocks), kinds);
        QStringList got;
        for (const auto& b : blocks) {
            // Other kinds are skipped here because their order has already been compared above.
            if (b.kind() != K::Text)
                continue;
            got.append(b.styledText().string());
            // Checked before it is dereferenced below. Merged or not, each text block needs the
            // same paragraph style, or spacing would differ between blocks of one message.
            QVERIFY(b.styledText().paragraphStyle().has_value());
            QCOMPARE(b.styledText().paragraphStyle()->lineHeightMultiple, 1.5);
            QCOMPARE(b.styledText().paragraphStyle()->paragraphSpacing, 6.0);
        }
        QCOMPARE(got, texts);
    }

    void emptyElementListGivesNoBlocks()
    {
        // The parser turns empty text into one line break, as the last folding row shows. Folding
        // an empty element list adds nothing of its own.
        QVERIFY(buildRenderBlocks({}).isEmpty());
    }

    void imageBlockFields()
    {
        const auto blocks = blocksOf("![图片说明](https://x/y.png)");
        QCOMPARE(blocks.size(), 1);
        QCOMPARE(blocks[0].url(), QStringLiteral("https://x/y.png"));
        QCOMPARE(blocks[0].alt(), QStringLiteral("图片说明"));
    }

    void runStyles()
    {
        // Size 14 and normal weight are the base from which the run styles are derived. The five
        // inlines differ in kind or target, and each must come out as its own run, which the
        // indices below rely on.
        const StyledText t = attributedInlines(14, QFont::Normal,
            {MarkdownInline::plain("a"), MarkdownInline::bold("b"), MarkdownInline::code("c"),
             MarkdownInline::link("d", "https://e.org"), MarkdownInline::link("f", "not a url")});
        const QList<StyledRun> runs = t.runs();
        QCOMPARE(runs.size(), 5);
        const TextStyle& plain = *runs[0].style;
        QCOMPARE(plain.size, 14.0);
        QCOMPARE(plain.color, MarkdownColor::Label);
        QCOMPARE(runs[1].style->weight, int(QFont::Bold));
        const StyledRun& code = runs[2];
        // Inline code is padded with a space on each side, and its size is one below the base: 14
        // - 1 = 13.
        QCOMPARE(code.text, QStringLiteral(" c "));
        QVERIFY(code.style->monospace);
        QCOMPARE(code.style->size, 13.0);
        QCOMPARE(code.style->color, MarkdownColor::Red);
        QVERIFY(code.style->grayBackground);
        const TextStyle& link = *runs[3].style;
        QCOMPARE(link.color, MarkdownColor::Blue);
        QVERIFY(link.underline);
        QCOMPARE(link.link, QStringLiteral("https://e.org"));
        // A target that is not a usable URL keeps the look of a link, but its link field stays
        // empty, so nothing can be opened from it.
        const TextStyle& bad = *runs[4].style;
        QCOMPARE(bad.color, MarkdownColor::Blue);
        QVERIFY(bad.underline);
        QVERIFY(bad.link.isEmpty());
    }

    void separatorsCarryNoAttributes()
    {
        // The second item has no inlines and still gets its bullet, so the string ends with "• ".
        const StyledText list = attributedUnorderedList({MarkdownLine{{MarkdownInline::plain("x")}}, MarkdownLine{}});
        QCOMPARE(list.string(), QStringLiteral("• x\n• "));
        const QList<StyledRun> runs = list.runs();
        // The first two runs cover "• x", so the run at index 2 is the newline between the items.
        // It must have no style at all, which is different from having a style with default
        // values.
        QCOMPARE(runs[2].text, QStringLiteral("\n"));
        QVERIFY(!runs[2].style.has_value());
    }

    void lineTextProjections()
    {
        // Two projections of the same runs differ on images: lineText drops the image, while
        // plainTextFromInlines puts 图片 where the alt text is empty. Both keep the link's text and
        // leave out its target.
        const QList<MarkdownInline> runs{MarkdownInline::plain("a"), MarkdownInline::image("", "u"), MarkdownInline::link("l", "h")};
        QCOMPARE(lineText(MarkdownLine{runs}), QStringLiteral("al"));
        QCOMPARE(plainTextFromInlines(runs), QStringLiteral("a图片l"));
    }

    void linkPolicy_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("activatable");
        QTest::newRow("https") << "https://example.com/x?y=1" << true;
        // The upper-case scheme must be accepted like the lower-case one.
        QTest::newRow("http") << "HTTP://example.com" << true;
        QTest::newRow("mailto") << "mailto:a@b.cn" << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("custom scheme") << "x-app://open" << false;
        QTest::newRow("relative") << "img.png" << false;
        // The scheme is an allowed one, but the space makes the address unusable, so the scheme
        // alone does not decide.
        QTest::newRow("space") << "http://a b" << false;
    }
    void linkPolicy()
    {
        QFETCH(QString, url);
        QFETCH(bool, activatable);
        QCOMPARE(isActivatableLink(url), activatable);
        const StyledText t = attributedInlines(14, QFont::Normal, {MarkdownInline::link("x", url)});
        // The HTML must follow the same policy as isActivatableLink: a refused target is written
        // without an anchor, so the view has nothing to activate.
        QCOMPARE(t.toHTML(false).contains(QStringLiteral("<a href=")), activatable);
    }

    // A text's links a user may open, each once, in order: its characters in the document the
    // text is written into are the link's text, in the link's format.
    void linksOfAText_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QStringList>("links"); // "text -> target"
        QTest::newRow("two links, an inert one")
            << "Read [the notes](https://a.org/x) or [mail](mailto:a@b.cn), not [this](javascript:x)."
            << QStringList{"the notes -> https://a.org/x", "mail -> mailto:a@b.cn"};
        QTest::newRow("none") << "Plain words, `code` and **bold**." << QStringList{};
        // Neighbouring runs with the same target are joined, so a and b come back as the single
        // link "ab".
        QTest::newRow("one target twice in a row is one link")
            << "[a](https://x.org)[b](https://x.org) then [c](https://y.org)"
            << QStringList{"ab -> https://x.org", "c -> https://y.org"};
        QTest::newRow("list items over lines")
            << "- first [one](https://1.org)\n- second [two](http://2.org) end"
            << QStringList{"one -> https://1.org", "two -> http://2.org"};
    }
    void linksOfAText()
    {
        QFETCH(QString, markdown);
        QFETCH(QStringList, links);
        const auto blocks = blocksOf(markdown);
        // The rest of the test reads the first block alone, so an input that folds into several
        // would go partly unchecked.
        QCOMPARE(blocks.size(), 1);
        const StyledText& text = blocks.first().styledText();
        QTextDocument doc;
        // The document has to be filled before the cursors below are placed. Link offsets count
        // characters of the styled text and are used directly as document positions, so the writer
        // must neither add nor drop a character.
        TextEditDocument::write(&doc, StyledTextValue{std::make_shared<StyledText>(text), false}, {});
        QStringList found;
        for (const StyledText::Link& link : text.links()) {
            QTextCursor cursor(&doc);
            cursor.setPosition(int(link.from));
            // Moving with KeepAnchor selects from the first position up to, but not including, the
            // character at link.to.
            cursor.setPosition(int(link.to), QTextCursor::KeepAnchor);
            found << cursor.selectedText() + QStringLiteral(" -> ") + link.target;
            // the characters are the link's in the document, first and last
            for (const qsizetype at : {link.from + 1, link.to}) {
                // charFormat() describes the character before the cursor, so from + 1 checks the
                // first character and to checks the last. "the notes" follows the five characters
                // of "Read ", so it runs from 5 to 14 and the positions tested are 6 and 14.
                cursor.setPosition(int(at));
                QCOMPARE(cursor.charFormat().anchorHref(), link.target);
            }
        }
        QCOMPARE(found, links);
    }

    void htmlEscapesText()
    {
        const StyledText t = attributedInlines(14, QFont::Normal, {MarkdownInline::plain("<b>&\"")});
        const QString html = t.toHTML(false);
        QVERIFY(html.contains(QStringLiteral("&lt;b&gt;&amp;&quot;")));
        // Rules out that the raw tag is written somewhere beside its escaped form.
        QVERIFY(!html.contains(QStringLiteral("<b>")));
    }

    // The blocks and rich text these inputs gave before the folding was made linear,
    // recorded in a file: the rework must not change a character of them.
    void stressInputsKeepTheirBlocksAndHTML_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QJsonObject>("expected");
        QFile file(QStringLiteral(TEGU_TEST_DATA_DIR "/render_blocks_golden.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Unreadable JSON gives an empty object here, which the contains check below then reports
        // for the first input.
        const QJsonObject golden = QJsonDocument::fromJson(file.readAll()).object();
        for (const auto& [name, text] : test::renderStressInputs()) {
            // A stress input added to the shared list needs an entry in the recorded file. Without
            // this check its row would be compared with an empty object; the message names the
            // input.
            QVERIFY2(golden.contains(QLatin1String(name)), name);
            QTest::newRow(name) << text << golden.value(QLatin1String(name)).toObject();
        }
    }
    void stressInputsKeepTheirBlocksAndHTML()
    {
        QFETCH(QString, markdown);
        QFETCH(QJsonObject, expected);
        const auto blocks = blocksOf(markdown);
        for (const bool dark : {false, true}) {
            const QJsonArray want = expected.value(dark ? "dark" : "light").toArray();
            const auto maps = MarkdownRenderer::blockMaps(blocks, dark);
            // Compared before the loop, because the loop indexes both lists with the same i.
            QCOMPARE(maps.size(), want.size());
            for (qsizetype i = 0; i < maps.size(); ++i)
                QCOMPARE(QJsonObject::fromVariantMap(test::withMarkup(maps[i])), want[i].toObject());
        }
    }

    // Long forms of the stress inputs, whose rich text runs to megabytes: what the views get
    // (every block map, light and dark) is fingerprinted, so that no reworking of how the
    // markup is sized, allocated or written changes a character of it. The last rows'
    // links carry long targets, so that their markup outgrows any per-run estimate.
    void longStressInputsKeepTheirBlocksAndHTML_data()
    {
        QTest::addColumn<QString>("markdown");
        // The block count is kept apart from the digest, so a change in folding fails with a
        // readable number before the digests are compared.
        QTest::addColumn<qsizetype>("blockCount");
        QTest::addColumn<QByteArray>("sha256");
        // The repeated piece has 11 characters, so the target is 20 + 20 * 11 = 240 long. Its &
        // signs also have to be escaped, which makes the markup longer still.
        const QString longLink = QStringLiteral("[l](https://example.org/") + QStringLiteral("a/b?c=d&e=f").repeated(20) + QStringLiteral(")");
        // Puts characters that need escaping next to bold, code, a long link, a refused link, an
        // empty link and an empty bold, so runs of different styles, and runs without text, follow
        // each other closely.
        const QString mixedLine = QStringLiteral("t<&\"> **b** `c<>` ") + longLink + QStringLiteral(" [x](javascript:y) [](u)**** ");
        // The 4000 links have no text but still reach the run list. The lines after them must all
        // merge into the same single block.
        QTest::newRow("empty links then lines")
            << QStringLiteral("[](u)").repeated(4000) + QStringLiteral("x\n") + QStringLiteral("y\n").repeated(4000) << qsizetype(1)
            << QByteArrayLiteral("5fcef5df8f1d259e47d81d6bb8a690df2807ac6fce9027140c4528dbe93ddcbf");
        QTest::newRow("empty bolds then lines")
            << QStringLiteral("****").repeated(4000) + QStringLiteral("x\n") + QStringLiteral("y\n").repeated(4000) << qsizetype(1)
            << QByteArrayLiteral("129f404a2bca48118c5ef6e826a05ab176bb75316c20b90e86bf872d1a4cc4cc");
        // The first of the 4000 newlines ends the line of the first x. The other 3999 are blank
        // lines, and with the two texts that makes 4001 blocks.
        QTest::newRow("blank lines") << QStringLiteral("x") + QString(4000, QLatin1Char('\n')) + QStringLiteral("x") << qsizetype(4001)
            << QByteArrayLiteral("6a30e504aa6d74512547485dfd377224f4991e2bb159b31966a7e5c690923431");
        // Line feed and carriage return in this order end two lines, so a blank line follows each
        // x: 4000 texts with 3999 breaks between them make 7999.
        QTest::newRow("LF CR line ends") << QStringLiteral("x\n\r").repeated(4000) << qsizetype(7999)
            << QByteArrayLiteral("3c3b97b7a2ec992a8dada28851adce139c7124c7d9bcab94809de76f2420c5a1");
        // No bracket is ever closed, so the input is one line of plain text, and the parser has to
        // find that out for 20000 possible link starts.
        QTest::newRow("brackets") << QString(20000, QLatin1Char('[')) << qsizetype(1)
            << QByteArrayLiteral("825ae8aca33d0e3c43fdde4eb1b3982a8b22dd4b2c24e025793fc268fc7485a8");
        QTest::newRow("image openers") << QStringLiteral("![").repeated(10000) << qsizetype(1)
            << QByteArrayLiteral("57ef9044b23c5854185016ba7a01f4d0d51e91bc5ebc4ab7cf1ecd9ca57f6aa1");
        // Above the size from which the markup's buffer is asked to be backed by huge pages.
        QTest::newRow("brackets, markup of megabytes") << QString(40000, QLatin1Char('[')) << qsizetype(1)
            << QByteArrayLiteral("adf4c3fbbc9763c00ff7a9f09a59d8cd232f48ed3000b2c9e4aaf4dc0932c04c");
        QTest::newRow("long links, markup of megabytes") << mixedLine.repeated(3000) << qsizetype(1)
            << QByteArrayLiteral("02068979df464d76a772785dbd0515be7d1e62dc53514be26a9037ab0b6cea1d");
        // The unclosed image openers at the end follow 300 complete links on the same line, so
        // matched and unmatched brackets meet in one parse.
        QTest::newRow("long links on one line") << mixedLine.repeated(300) + QStringLiteral("![").repeated(50) << qsizetype(1)
            << QByteArrayLiteral("fb29779bcf66fe0adeb06e95f86002e53a8fd62fc5068411b2f03f1fa4fd2f39");
        // Each of the 200 repeats gives two blocks, one for the line with its list items and one
        // for the quote, hence 400.
        QTest::newRow("long links in lines, lists and quotes")
            << (mixedLine + QStringLiteral("\n- ") + mixedLine + QStringLiteral("\n1. ") + longLink + QStringLiteral("\n> ") + mixedLine
                + QStringLiteral("\n\n")).repeated(200)
            << qsizetype(400)
            << QByteArrayLiteral("12d4521b7cb0fe8bf6d511f75a0cd6b22f63d3f3658f6765de3503044ccef832");
    }
    void longStressInputsKeepTheirBlocksAndHTML()
    {
        QFETCH(QString, markdown);
        QFETCH(qsizetype, blockCount);
        QFETCH(QByteArray, sha256);
        const auto blocks = blocksOf(markdown);
        QCOMPARE(blocks.size(), blockCount);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // The runs of each text block, empty ones included (they leave no markup).
        for (const RenderBlock& block : blocks)
            for (const StyledRun& run : block.styledText().runs()) {
                // The separator after the text, and the other one after the whole run, keep run
                // borders in the digest: "ab" then "c" must not hash like "a" then "bc".
                QString fields = run.text + QChar(0x1f);
                // A run without a style adds just its text and the separators, so it differs from
                // a run whose style has default values.
                if (const auto& s = run.style)
                    fields += QStringLiteral("%1 %2 %3 %4 %5 %6 ").arg(s->size).arg(s->weight).arg(s->monospace).arg(int(s->color))
                                  .arg(s->grayBackground).arg(s->underline) + s->link;
                hash.addData(fields.toUtf8() + '\x1e');
            }
        // Light goes in before dark, after all the runs. This order is part of the digest, so
        // changing it would invalidate the recorded values although the blocks stay the same.
        for (const bool dark : {false, true})
            for (const QVariantMap& map : MarkdownRenderer::blockMaps(blocks, dark))
                hash.addData(QJsonDocument(QJsonObject::fromVariantMap(test::withMarkup(map))).toJson(QJsonDocument::Compact));
        QCOMPARE(hash.result().toHex(), sha256);
    }

    void blockMapsForViews()
    {
        const auto maps = MarkdownRenderer::blockMaps(
            blocksOf("| a | b |\n|---|---|\n| 1 | 2 | 3 |\n\nx | y | z\n---\n\n###### six\n"), false);
        QCOMPARE(maps.size(), 5);
        // Two header entries and a row of three cells: two columns.
        const QVariantList cols = maps[0].value("columns").toList();
        // The header sets the width here: the row's third cell, 3, has no column. Cells are
        // grouped by column, so the second column holds just "2".
        QCOMPARE(cols.size(), 2);
        QCOMPARE(cols[1].toMap().value("cells").toStringList(), QStringList{"2"});
        // Two columns give 240, and the table without any, below, gives 120. Both fit 120 for each
        // column with one column as the least.
        QCOMPARE(maps[0].value("minWidth").toDouble(), 240.0);

        // Without headers the number of columns comes from the row, and the titles are numbered
        // from 1. The table is built by hand to have a row but no header line.
        const auto noHeaders = MarkdownRenderer::blockMaps(
            buildRenderBlocks({MarkdownElement::table({}, {{MarkdownLine{}, MarkdownLine{}, MarkdownLine{}}})}), false);
        QStringList headers;
        for (const QVariant& c : noHeaders[0].value("columns").toList())
            headers.append(c.toMap().value("header").toString());
        QCOMPARE(headers, (QStringList{"列 1", "列 2", "列 3"}));
        const auto empty = MarkdownRenderer::blockMaps(buildRenderBlocks({MarkdownElement::table({}, {})}), false);
        // With neither headers nor rows the columns are empty, but the map must still be there
        // with a usable width.
        QVERIFY(empty[0].value("columns").toList().isEmpty());
        QCOMPARE(empty[0].value("minWidth").toDouble(), 120.0);

        // The level six header is the last of the five blocks, hence index 4.
        QCOMPARE(maps[4].value("pixelSize").toInt(), 13);
        QCOMPARE(maps[4].value("fontWeight").toInt(), 600);
        const auto h1 = MarkdownRenderer::blockMaps(blocksOf("# one"), false);
        QCOMPARE(h1[0].value("pixelSize").toInt(), 24);
        QCOMPARE(h1[0].value("fontWeight").toInt(), 700);
        // Level 0 is built by hand to test a value outside the range 1 to 6. It takes the size of
        // level six, 13, but the weight of level one, 700, so size and weight are chosen
        // separately.
        const auto h0 = MarkdownRenderer::blockMaps(buildRenderBlocks({MarkdownElement::header(0, "z")}), false);
        QCOMPARE(h0[0].value("pixelSize").toInt(), 13);
        QCOMPARE(h0[0].value("fontWeight").toInt(), 700);
    }
};

TEGU_TEST_MAIN(RenderBlocksTest)
#include "test_markdown_render_blocks.moc"
