#include "common/test_main.h"
#include "markdown_test_support.h"
#include "markdown/markdown_parser.h"
#include "markdown/markdown_plain_text.h"
#include "markdown/markdown_renderer.h"
#include "markdown/render_block.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace tegu;
using namespace tegu::markdown_render;
using K = RenderBlock::Kind;

namespace {
QList<RenderBlock> blocksOf(const QString& markdown)
{
    return buildRenderBlocks(MarkdownParser().parse(markdown));
}
QList<K> kindsOf(const QList<RenderBlock>& blocks)
{
    QList<K> out;
    for (const auto& b : blocks)
        out.append(b.kind());
    return out;
}
} // namespace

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
        QTest::newRow("line then list") << "intro\n- one\n- two" << QList<K>{K::Text} << QStringList{"intro\n• one\n• two"};
        QTest::newRow("ordered prefixes restart at 1") << "5. a\n6. b\n7. c" << QList<K>{K::Text} << QStringList{"1. a\n2. b\n3. c"};
        QTest::newRow("image inside a line") << "a ![i](u) b\nnext" << QList<K>{K::Text, K::Image, K::Text}
                                             << QStringList{"a  b", "next"};
        QTest::newRow("image alone") << "before\n![i](u)" << QList<K>{K::Text, K::Image} << QStringList{"before"};
        QTest::newRow("header splits") << "a\n# H\nb" << QList<K>{K::Text, K::Header, K::Text} << QStringList{"a", "b"};
        QTest::newRow("standalone blocks") << "> q\n```\nc\n```\n---\nx | y\n-|-"
                                           << QList<K>{K::BlockQuote, K::Code, K::HorizontalRule, K::Table} << QStringList{};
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
            if (b.kind() != K::Text)
                continue;
            got.append(b.styledText().string());
            QVERIFY(b.styledText().paragraphStyle().has_value());
            QCOMPARE(b.styledText().paragraphStyle()->lineHeightMultiple, 1.5);
            QCOMPARE(b.styledText().paragraphStyle()->paragraphSpacing, 6.0);
        }
        QCOMPARE(got, texts);
    }

    void emptyElementListGivesNoBlocks()
    {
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
        QCOMPARE(code.text, QStringLiteral(" c "));
        QVERIFY(code.style->monospace);
        QCOMPARE(code.style->size, 13.0);
        QCOMPARE(code.style->color, MarkdownColor::Red);
        QVERIFY(code.style->grayBackground);
        const TextStyle& link = *runs[3].style;
        QCOMPARE(link.color, MarkdownColor::Blue);
        QVERIFY(link.underline);
        QCOMPARE(link.link, QStringLiteral("https://e.org"));
        const TextStyle& bad = *runs[4].style;
        QCOMPARE(bad.color, MarkdownColor::Blue);
        QVERIFY(bad.underline);
        QVERIFY(bad.link.isEmpty());
    }

    void separatorsCarryNoAttributes()
    {
        const StyledText list = attributedUnorderedList({MarkdownLine{{MarkdownInline::plain("x")}}, MarkdownLine{}});
        QCOMPARE(list.string(), QStringLiteral("• x\n• "));
        const QList<StyledRun> runs = list.runs();
        QCOMPARE(runs[2].text, QStringLiteral("\n"));
        QVERIFY(!runs[2].style.has_value());
    }

    void lineTextProjections()
    {
        const QList<MarkdownInline> runs{MarkdownInline::plain("a"), MarkdownInline::image("", "u"), MarkdownInline::link("l", "h")};
        QCOMPARE(lineText(MarkdownLine{runs}), QStringLiteral("al"));
        QCOMPARE(plainTextFromInlines(runs), QStringLiteral("a图片l"));
    }

    void linkPolicy_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("activatable");
        QTest::newRow("https") << "https://example.com/x?y=1" << true;
        QTest::newRow("http") << "HTTP://example.com" << true;
        QTest::newRow("mailto") << "mailto:a@b.cn" << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("custom scheme") << "x-app://open" << false;
        QTest::newRow("relative") << "img.png" << false;
        QTest::newRow("space") << "http://a b" << false;
    }
    void linkPolicy()
    {
        QFETCH(QString, url);
        QFETCH(bool, activatable);
        QCOMPARE(isActivatableLink(url), activatable);
        const StyledText t = attributedInlines(14, QFont::Normal, {MarkdownInline::link("x", url)});
        QCOMPARE(t.toHTML(false).contains(QStringLiteral("<a href=")), activatable);
    }

    void htmlEscapesText()
    {
        const StyledText t = attributedInlines(14, QFont::Normal, {MarkdownInline::plain("<b>&\"")});
        const QString html = t.toHTML(false);
        QVERIFY(html.contains(QStringLiteral("&lt;b&gt;&amp;&quot;")));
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
        const QJsonObject golden = QJsonDocument::fromJson(file.readAll()).object();
        for (const auto& [name, text] : test::renderStressInputs()) {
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
            QCOMPARE(maps.size(), want.size());
            for (qsizetype i = 0; i < maps.size(); ++i)
                QCOMPARE(QJsonObject::fromVariantMap(maps[i]), want[i].toObject());
        }
    }

    void blockMapsForViews()
    {
        const auto maps = MarkdownRenderer::blockMaps(
            blocksOf("| a | b |\n|---|---|\n| 1 | 2 | 3 |\n\nx | y | z\n---\n\n###### six\n"), false);
        QCOMPARE(maps.size(), 5);
        // Two header entries and a row of three cells: two columns.
        const QVariantList cols = maps[0].value("columns").toList();
        QCOMPARE(cols.size(), 2);
        QCOMPARE(cols[1].toMap().value("cells").toStringList(), QStringList{"2"});
        QCOMPARE(maps[0].value("minWidth").toDouble(), 240.0);

        const auto noHeaders = MarkdownRenderer::blockMaps(
            buildRenderBlocks({MarkdownElement::table({}, {{MarkdownLine{}, MarkdownLine{}, MarkdownLine{}}})}), false);
        QStringList headers;
        for (const QVariant& c : noHeaders[0].value("columns").toList())
            headers.append(c.toMap().value("header").toString());
        QCOMPARE(headers, (QStringList{"列 1", "列 2", "列 3"}));
        const auto empty = MarkdownRenderer::blockMaps(buildRenderBlocks({MarkdownElement::table({}, {})}), false);
        QVERIFY(empty[0].value("columns").toList().isEmpty());
        QCOMPARE(empty[0].value("minWidth").toDouble(), 120.0);

        QCOMPARE(maps[4].value("pixelSize").toInt(), 13);
        QCOMPARE(maps[4].value("fontWeight").toInt(), 600);
        const auto h1 = MarkdownRenderer::blockMaps(blocksOf("# one"), false);
        QCOMPARE(h1[0].value("pixelSize").toInt(), 24);
        QCOMPARE(h1[0].value("fontWeight").toInt(), 700);
        const auto h0 = MarkdownRenderer::blockMaps(buildRenderBlocks({MarkdownElement::header(0, "z")}), false);
        QCOMPARE(h0[0].value("pixelSize").toInt(), 13);
        QCOMPARE(h0[0].value("fontWeight").toInt(), 700);
    }
};

TEGU_TEST_MAIN(RenderBlocksTest)
#include "test_markdown_render_blocks.moc"
