/*
 * Checks how Markdown text becomes block elements and inline runs, and that parsing a growing text
 * in steps gives the same result as parsing it whole. Most tests parse a short input and compare
 * the document's JSON with the expected bytes, so a failure shows the difference as text. The
 * others call the line tests directly, look at how the strings share memory, or use parse() as the
 * reference for parseGrowing(). The parser objects are const, and what carries over between steps
 * lives in a Growth object the caller keeps and passes each time.
 */
#include "common/test_main.h"
#include "markdown/markdown_parser.h"
#include "markdown_test_support.h"

using namespace tegu;
using namespace Qt::StringLiterals;
using tegu::test::jsonOf;

namespace {
// Wraps the runs in a paragraph line, since JSON is made from documents. Both sides of a
// comparison go through it, so the wrapping cancels out.
QByteArray runsJson(const QList<MarkdownInline>& runs)
{
    return jsonOf({MarkdownElement::paragraphLine(MarkdownLine{runs})});
}
} // namespace

class MarkdownParserTest : public QObject {
    Q_OBJECT
private slots:
    void goldenDocument()
    {
        const MarkdownParser parser;
        QCOMPARE(QString::fromUtf8(jsonOf(parser.parse(test::goldenMarkdown()))), QString::fromUtf8(test::goldenJson()));
    }

    void oneLine_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QByteArray>("json");
        const QByteArray br0 = "[{\"type\":\"lineBreak\",\"index\":0}]";
        const QByteArray hr = "[{\"type\":\"horizontalRule\"}]";
        QTest::newRow("empty") << "" << br0;
        // Three blank lines, one of them an ideographic space, give the same single break as an
        // empty text, not one break per line.
        QTest::newRow("only whitespace and newlines") << " \t\n\u3000\r\n " << br0;
        QTest::newRow("rule ---") << "---" << hr;
        QTest::newRow("rule ***") << "  ***  " << hr;
        QTest::newRow("rule ___") << "_____" << hr;
        // A rule needs three marks. The two stars do not open bold either, as nothing closes them.
        QTest::newRow("two stars are a plain line") << "**" << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"**\"}]}]");
        // Spaces between the dashes rule out a horizontal rule, so the first "- " is a bullet and
        // "- -" is its text.
        QTest::newRow("- - - is a bullet item") << "- - -"
            << QByteArray("[{\"type\":\"unorderedList\",\"items\":[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"- -\"}]}]}]");
        QTest::newRow("seven hashes") << "####### x" << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"####### x\"}]}]");
        // Hashes at the end of the line make a header with no text, but hashes followed directly
        // by a letter, as in the next row, make none.
        QTest::newRow("hash alone") << "#" << QByteArray("[{\"type\":\"header\",\"level\":1,\"text\":\"\"}]");
        QTest::newRow("hashtag stays prose") << "#hashtag" << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"#hashtag\"}]}]");
        // A header keeps plain text instead of runs, so its inline markup is resolved and the
        // markers are dropped.
        QTest::newRow("header drops bold markers") << "## **Bold** word"
            << QByteArray("[{\"type\":\"header\",\"level\":2,\"text\":\"Bold word\"}]");
        // A tab ends the hashes as a space does, but it stays in the text, whereas the space after
        // "##" in the row above is dropped.
        QTest::newRow("header after tab") << "###\tx" << QByteArray("[{\"type\":\"header\",\"level\":3,\"text\":\"\\tx\"}]");
        // The dot may end the line, giving an item with no runs. If something follows the dot it
        // has to be whitespace, which keeps "1.5kg" prose.
        QTest::newRow("3. alone") << "3." << QByteArray("[{\"type\":\"orderedList\",\"items\":[{\"type\":\"line\",\"items\":[]}]}]");
        QTest::newRow("1.5kg stays prose") << "1.5kg" << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"1.5kg\"}]}]");
        QTest::newRow("year without dot") << "2024 was good" << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"2024 was good\"}]}]");
        // A dash or plus is a bullet only with a space after it, so temperatures and phone numbers
        // are left alone.
        QTest::newRow("-5°C stays prose") << "-5°C" << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"-5°C\"}]}]");
        QTest::newRow("+86 stays prose") << "+86 10 1234" << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"+86 10 1234\"}]}]");
        QTest::newRow("- 5 is an item") << "- 5" << QByteArray("[{\"type\":\"unorderedList\",\"items\":[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"5\"}]}]}]");
        QTest::newRow("+ 5 is an item") << "+ 5" << QByteArray("[{\"type\":\"unorderedList\",\"items\":[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"5\"}]}]}]");
        QTest::newRow("* x is prose") << "* x" << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"* x\"}]}]");
        // A blank line does not end a quote if another quoted line follows. The two parts are
        // joined by one space and no line break element appears.
        QTest::newRow("quote across a blank line") << "> a\n\n> b"
            << QByteArray("[{\"type\":\"blockQuote\",\"items\":[{\"type\":\"text\",\"text\":\"a b\"}]}]");
        QTest::newRow("quotes do not nest") << ">> a" << QByteArray("[{\"type\":\"blockQuote\",\"items\":[{\"type\":\"text\",\"text\":\"> a\"}]}]");
        // The first three backquotes open a fence and the fourth is taken as its language. Nothing
        // follows, so the code is empty.
        QTest::newRow("four backquotes") << "````" << QByteArray("[{\"type\":\"codeBlock\",\"language\":\"`\",\"code\":\"\"}]");
        // Without a closing fence the code runs to the end of the text, and it keeps its
        // indentation and blank lines.
        QTest::newRow("unclosed fence") << "```js\n  let a\n\nb" << QByteArray("[{\"type\":\"codeBlock\",\"language\":\"js\",\"code\":\"  let a\\n\\nb\"}]");
        // The separator needs neither a pipe nor as many columns as the header: "---" alone turns
        // "a | b" into a table. Under other lines the same text is a rule, so the table has to be
        // tried first.
        QTest::newRow("table without rows") << "a | b\n---"
            << QByteArray("[{\"type\":\"table\",\"items\":[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"a\"}]},{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"b\"}]}],\"content\":[]}]");
        // The row "|2|" stays one cell long and is not filled up to the header's two. The link
        // cell appears as its text "x" without the address, and the first line without a pipe ends
        // the table.
        QTest::newRow("table with rows") << "| a | b |\n|:-|-:|\n| 1 | [x](u) |\n|2|\nafter"
            << QByteArray("[{\"type\":\"table\",\"items\":[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"a\"}]},{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"b\"}]}],\"content\":[[{\"type\":\"text\",\"text\":\"1\"},{\"type\":\"text\",\"text\":\"x\"}],[{\"type\":\"text\",\"text\":\"2\"}]]},{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"after\"}]}]");
        // The two pipes in the middle count as one border, so no empty cell arises between "a" and
        // "b". The spaces after the last pipe do form a cell, which is the empty third one.
        QTest::newRow("adjacent pipes and trailing spaces") << "|a||b|  \n|-|"
            << QByteArray("[{\"type\":\"table\",\"items\":[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"a\"}]},{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"b\"}]},{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"\"}]}],\"content\":[]}]");
        // A line with a pipe is a header only if the line under it is a separator, so the parser
        // has to look one line ahead.
        QTest::newRow("pipe line before prose") << "a | b\nplain"
            << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"a | b\"}]},{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"plain\"}]}]");
        QTest::newRow("separator of colons only") << "a | b\n| : |"
            << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"a | b\"}]},{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"| : |\"}]}]");
        // The text before "[" is closed off when the link is tried. When no ")" turns up, the
        // bracket starts a second text run and is not added to the first.
        QTest::newRow("unfinished link") << "see [link](http://x" << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"see \"},{\"type\":\"text\",\"text\":\"[link](http://x\"}]}]");
        QTest::newRow("space between ] and (") << "[a] (b)" << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"[a] (b)\"}]}]");
        QTest::newRow("bold holding code") << "**bold `code`**" << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"bold\",\"text\":\"bold `code`\"}]}]");
        QTest::newRow("CRLF is one line end") << "x\r\ny" << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"x\"}]},{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"y\"}]}]");
        QTest::newRow("line separator splits") << "x\u2028y" << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"x\"}]},{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"y\"}]}]");
        // The three blank lines take the indexes 0 to 2, and the one after "b" goes on with 3.
        // Counting through the whole document keeps the ids built from the index distinct.
        QTest::newRow("blank lines are counted") << "a\n\n\n\nb\n\nc"
            << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"a\"}]},{\"type\":\"lineBreak\",\"index\":0},{\"type\":\"lineBreak\",\"index\":1},{\"type\":\"lineBreak\",\"index\":2},{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"b\"}]},{\"type\":\"lineBreak\",\"index\":3},{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"c\"}]}]");
        // Three dashes under an item are tested as a rule: they neither continue the list nor make
        // the line above a heading.
        QTest::newRow("rule right under a list item") << "- a\n---"
            << QByteArray("[{\"type\":\"unorderedList\",\"items\":[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"a\"}]}]},{\"type\":\"horizontalRule\"}]");
        QTest::newRow("ordered list, numbers dropped") << "5. a\n6.b\n7. c" // "6.b" lacks the space: prose
            << QByteArray("[{\"type\":\"orderedList\",\"items\":[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"a\"}]}]},{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"6.b\"}]},{\"type\":\"orderedList\",\"items\":[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"c\"}]}]}]");
        // The number of an item may be in any of several scripts: a CJK numeral here, Arabic-Indic
        // digits in the next row.
        QTest::newRow("CJK numeral item") << "一. 中文" << QByteArray("[{\"type\":\"orderedList\",\"items\":[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"中文\"}]}]}]");
        QTest::newRow("Arabic-Indic digits") << "١٢. x" << QByteArray("[{\"type\":\"orderedList\",\"items\":[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"x\"}]}]}]");
        // The digit and the combining keycap form one visible character, which still counts as a
        // digit.
        QTest::newRow("keycap digit is a digit") << "1\u20E3. k" << QByteArray("[{\"type\":\"orderedList\",\"items\":[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"k\"}]}]}]");
        QTest::newRow("ideographic space indents a bullet") << "\u3000- x" << QByteArray("[{\"type\":\"unorderedList\",\"items\":[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"x\"}]}]}]");
        // The accent joins the dash into one character that is no longer a bullet marker, so
        // markers are compared as whole characters, not as code units.
        QTest::newRow("combining mark on a bullet marker") << "-\u0301 x" << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"-\u0301 x\"}]}]");
        // The accented backquote opens nothing. The plain one after "x" does try to open code,
        // finds no partner and so starts a run of its own.
        QTest::newRow("combining mark on a backquote") << "`\u0301x` y"
            << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"`\u0301x\"},{\"type\":\"text\",\"text\":\"` y\"}]}]");
        // The space and its accent form one character that is not whitespace, so the dash after it
        // is not at the start of the line.
        QTest::newRow("space with combining mark is no indentation") << " \u0301- x"
            << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\" \u0301- x\"}]}]");
    }
    void oneLine()
    {
        QFETCH(QString, input);
        QFETCH(QByteArray, json);
        const MarkdownParser parser;
        QCOMPARE(QString::fromUtf8(jsonOf(parser.parse(input))), QString::fromUtf8(json));
    }

    void inlineScan_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QList<MarkdownInline>>("runs");
        using I = MarkdownInline;
        QTest::newRow("empty") << "" << QList<I>{};
        QTest::newRow("failed marker starts a run") << "a `b" << QList<I>{I::plain("a "), I::plain("`b")};
        QTest::newRow("empty code") << "``" << QList<I>{I::code("")};
        QTest::newRow("empty bold") << "****" << QList<I>{I::bold("")};
        // Only a double star closes bold, so the single one stays in its text.
        QTest::newRow("single stars belong to bold") << "**a*b**c" << QList<I>{I::bold("a*b"), I::plain("c")};
        QTest::newRow("image") << "![图](http://x/y.png)" << QList<I>{I::image("图", "http://x/y.png")};
        // The image fails first, which leaves "!" as text. The bracket is then tried as a link,
        // fails as well and starts the second run.
        QTest::newRow("unfinished image") << "![a" << QList<I>{I::plain("!"), I::plain("[a")};
        // A second "[" does not restart the link: the text runs from the first bracket up to "]".
        QTest::newRow("link text holds [") << "[a[b](c)" << QList<I>{I::link("a[b", "c")};
        QTest::newRow("markup inside link is literal") << "[**a**](u)" << QList<I>{I::link("**a**", "u")};
        // An exclamation mark with no "[" after it is no marker at all, so the run is not split
        // there.
        QTest::newRow("lone !") << "hi! there" << QList<I>{I::plain("hi! there")};
    }
    void inlineScan()
    {
        QFETCH(QString, input);
        QFETCH(QList<MarkdownInline>, runs);
        const MarkdownParser parser;
        QCOMPARE(runsJson(parser.parseInline(input)), runsJson(runs));
    }

    void inlinePlainText()
    {
        const MarkdownParser parser;
        // Keeps what a reader would see: the markers and both addresses go, while the link's text
        // and the image's alternative text stay.
        QCOMPARE(parser.inlinePlainText(u"a **b** `c` [d](e) ![f](g)"), QStringLiteral("a b c d f"));
    }

    // An element's texts share one buffer: each must still read as a terminated string of
    // its own, and changing one (also once it alone holds the buffer) leaves the others.
    void textsAreIndependentStrings()
    {
        const MarkdownParser parser;
        MarkdownDocument doc = parser.parse(u"a **b** `c` [d](e) tail\n- x **y**\n- z\n\n| h | i |\n|---|---|\n| 1 | 2 |\n"
                                            u"```js\nlet a\n```"_s);
        // A line, a list, a line break, a table and a code block. The blank line before the table
        // is an element too, which is why the table is doc[3].
        QCOMPARE(doc.size(), 5);
        QList<QString> texts;
        for (const MarkdownInline& run : doc[0].line.items)
            texts << run.text << run.url;
        for (const MarkdownLine& item : doc[1].items)
            for (const MarkdownInline& run : item.items)
                texts << run.text;
        for (const MarkdownLine& cell : doc[3].headers())
            texts << cell.items.first().text;
        texts << doc[4].language() << doc[4].code;
        // The paragraph gives a text and an address for each run, so only "d" is followed by a
        // filled one, "e". List items and header cells give their texts alone.
        const QList<QString> expected{u"a "_s, {}, u"b"_s, {}, u" "_s, {}, u"c"_s, {}, u" "_s, {}, u"d"_s, u"e"_s,
                                      u" tail"_s, {}, u"x "_s, u"y"_s, u"z"_s, u"h"_s, u"i"_s, u"js"_s, u"let a"_s};
        QCOMPARE(texts, expected);
        // utf16() promises a terminator at index size(), also where the next text follows directly
        // in the same buffer.
        for (const QString& t : texts)
            QCOMPARE(t.utf16()[t.size()], u'\0');

        // A holder sharing the buffer detaches before writing.
        QString bold = doc[0].line.items[1].text;
        // The run after this one holds a single space. Appending in place could overwrite that
        // space or its terminator, which the check of items[2] would show.
        bold.append(u"!!");
        bold[0] = u'B';
        QCOMPARE(bold, u"B!!"_s);
        QCOMPARE(doc[0].line.items[1].text, u"b"_s);
        QCOMPARE(doc[0].line.items[2].text, u" "_s);

        // Once the document is gone, the texts held elsewhere stay; the last holder of the
        // buffer may write in place past its end.
        QString b = doc[0].line.items[1].text;
        QString after = doc[0].line.items[2].text;
        // Drops the document's own hold on the texts, so that b and after have to stay valid
        // without it.
        doc = {};
        b.append(u"XYZ");
        QCOMPARE(b, u"bXYZ"_s);
        QCOMPARE(after, u" "_s);
        // This text is changed after its neighbour has grown by three characters, so neither
        // append may have reached into the other's text.
        after.append(u"W");
        QCOMPARE(after, u" W"_s);
        QCOMPARE(after.utf16()[after.size()], u'\0');
    }

    void lineTests_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("rule");
        QTest::addColumn<bool>("separator");
        // The two tests are independent, and three dashes pass both. Which one applies to a line
        // is settled by the parser from the line above it.
        QTest::newRow("---") << "---" << true << true;
        QTest::newRow("- - -") << "- - -" << false << false;
        // Two dashes are too few for a rule but enough for a separator, which needs at least one
        // dash. That is also why "| : |" and "||" below fail.
        QTest::newRow("--") << "--" << false << true;
        QTest::newRow("-*-") << "-*-" << false << false;
        QTest::newRow("|:-:|---|") << "|:-:|---|" << false << true;
        QTest::newRow("| : |") << "| : |" << false << false;
        QTest::newRow("|   |") << "|   |" << false << false;
        QTest::newRow("||") << "||" << false << false;
    }
    void lineTests()
    {
        QFETCH(QString, line);
        QFETCH(bool, rule);
        QFETCH(bool, separator);
        const MarkdownParser parser;
        QCOMPARE(parser.isHorizontalRule(line), rule);
        QCOMPARE(parser.isTableSeparator(line), separator);
    }

    // Long pathological lines come back whole (their speed is measured by the benchmarks).
    void pathologicalLinesKeepTheirText_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::newRow("[") << "[";
        QTest::newRow("![") << "![";
        QTest::newRow("[a](") << "[a](";
        QTest::newRow("` a") << "` a";
        QTest::newRow("**x") << "**x";
    }
    void pathologicalLinesKeepTheirText()
    {
        QFETCH(QString, unit);
        // 20,000 repeats give a line of up to 80,000 characters ("[a](" is four long) in which
        // nearly every marker opens something that may not close.
        const QString line = unit.repeated(20000);
        const MarkdownParser parser;
        const MarkdownDocument doc = parser.parse(line);
        QCOMPARE(doc.size(), 1);
        QString text;
        for (const MarkdownInline& r : doc.first().line.items) {
            // Code and bold runs hold their text without markers, so the markers are put back; a
            // marker that failed is still in its plain run. For "**x**x" the runs are bold "x" and
            // plain "x", and rebuilding gives the input again, with nothing lost or doubled.
            if (r.kind == MarkdownInline::Kind::Code)
                text += u'`' + r.text + u'`';
            else if (r.kind == MarkdownInline::Kind::Bold)
                text += QStringLiteral("**") + r.text + QStringLiteral("**");
            else
                text += r.text;
        }
        QCOMPARE(text, line.trimmed());
    }

    // A streamed text parsed as it grows, keeping what the last parse settled, gives the
    // document a parse of the whole text gives, at every length it passes through.
    void growingTextParsesAsTheWhole_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("minKept"); // paragraph lines some step takes over from the last parse
        // Several lines of the added part change their meaning as characters arrive: "--" turns
        // into a rule with its third dash, and "12" into a list item once ". " follows.
        const QString mixed = test::goldenMarkdown()
                              + u"\n\n| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 | 4 |\nafter the table\n\n"
                                "```cpp\nint x;\n\nint y;\n```\n> quoted\n\n> still quoted\nplain\n"
                                "1. one\n2. two\n- a\n+ b\n--\n---\n## head\n#nohead\n12\n12. twelve\n"_s;
        // A step of 1 stops at every length, including the middle of each marker, while 64 can
        // bring in several lines at once.
        for (int step : {1, 2, 7, 64})
            QTest::newRow(qPrintable(QStringLiteral("mixed, %1 at a time").arg(step))) << mixed << step << 5;
        // a fence left open takes every line after it, until it closes
        QTest::newRow("open fence") << u"intro\n\n```\ncode\n\n| x | y |\n|---|---|\n```\nafter\n"_s << 1 << 1;
        // a paragraph line becomes a table's header once the line under it arrives
        QTest::newRow("table from its second line") << u"a | b\nc | d\n|---|---|\n| 1 | 2 |\n\nnext"_s << 1 << 0;
        // Some prefixes end between CR and LF. The LF that comes next must not count as a second
        // line end.
        QTest::newRow("CRLF") << u"one\r\n\r\n- a\r\n- b\r\n\r\n| h |\r\n|---|\r\n| c |\r\nend"_s << 1 << 1;
        // Blank lines at the end of one prefix lie between two elements in a later one, so what
        // they produce cannot be settled while they are last.
        QTest::newRow("leading and trailing blanks") << u"\n\n   \n  text  \n\n  \n> q  \n\n\n"_s << 1 << 1;
    }
    void growingTextParsesAsTheWhole()
    {
        QFETCH(QString, text);
        QFETCH(int, step);
        QFETCH(int, minKept);
        const MarkdownParser parser;
        // Starts empty and has to be the same object for every prefix, since it carries what the
        // last parse settled.
        MarkdownParser::Growth growth;
        MarkdownDocument last;
        int kept = 0;
        // The last step is cut so that the full length is always tried: a size of 10 with a step
        // of 7 gives 0, 7 and 10. From there n goes to size + 1, as the cut alone would hold it at
        // the size forever.
        for (qsizetype n = 0; n <= text.size(); n = n == text.size() ? n + 1 : qMin(text.size(), n + step)) {
            const QString prefix = text.first(n);
            const MarkdownDocument grown = parser.parseGrowing(prefix, &growth);
            QCOMPARE(jsonOf(grown), jsonOf(parser.parse(prefix)));
            // an element taken over shares its runs with the last parse's; a parsed one has its own
            int shared = 0;
            // Copied lists share their storage until one is changed, so equal data pointers mean
            // the runs were taken over and not parsed again.
            for (qsizetype i = 0; i < qMin(last.size(), grown.size()); ++i)
                shared += grown[i].kind == MarkdownElement::Kind::Line
                          && grown[i].line.items.constData() == last[i].line.items.constData();
            // Keeps the best single step rather than a sum, as minKept is what one step has to
            // reach.
            kept = qMax(kept, shared);
            // Holding the previous document also keeps its storage alive, so a newly parsed run
            // list cannot land at an old address and be counted as shared.
            last = grown;
        }
        // Without this check a parseGrowing() that parsed everything anew each time would pass
        // too. The row with 0 asks only for equal results.
        QVERIFY2(kept >= minKept, qPrintable(QString::number(kept)));
    }

    // A text that is not the last one with more at its end is parsed whole.
    void changedTextParsesWhole()
    {
        const MarkdownParser parser;
        MarkdownParser::Growth growth;
        const QString first = u"# t\n\n- a\n- b\n\ntail"_s;
        parser.parseGrowing(first, &growth);
        // The first text is longer than the old one but differs in its third character, so
        // comparing lengths would not be enough. The second is the old text cut short, and the
        // third has spaces put in front.
        for (const QString& next : {u"# T\n\n- a\n- b\n\ntail more"_s, u"# t\n\n- a\n"_s, u"  # t\n\n- a\n- b\n\ntail"_s}) {
            QCOMPARE(jsonOf(parser.parseGrowing(next, &growth)), jsonOf(parser.parse(next)));
            // Puts the state back to the first text, so each change is measured against that text
            // and not against the change before it.
            parser.parseGrowing(first, &growth);
        }
    }
};

TEGU_TEST_MAIN(MarkdownParserTest)
#include "test_markdown_parser.moc"
