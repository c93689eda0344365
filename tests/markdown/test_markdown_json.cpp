/*
 * Checks the conversion of a Markdown document to JSON and back, and the ids elements derive from
 * their content. Exact byte comparisons fix what the encoder writes, while hand-written JSON shows
 * which layouts the decoder accepts and which it refuses. The round trips send parser output
 * through encode() and decode() and compare the result with the document they began with. Encoding
 * yields an optional and decoding a value or an error, so each test checks for success before it
 * reads the value.
 */
#include "common/test_main.h"
#include "markdown/markdown_element.h"
#include "markdown/markdown_json_parser.h"
#include "markdown/markdown_parser.h"
#include "markdown_test_support.h"

#include <QRandomGenerator>

using namespace tegu;
using tegu::test::jsonOf;

class MarkdownJsonTest : public QObject {
    Q_OBJECT
private slots:
    void goldenRoundTrip()
    {
        // Decoding and encoding again has to reproduce the golden JSON byte for byte, which fixes
        // the key order and spacing. The last check ties the same JSON to the golden Markdown
        // through the parser.
        const auto doc = markdown_json::decode(test::goldenJson());
        // The message may be evaluated even when the check passes, so error() is asked for only if
        // there is one.
        QVERIFY2(doc.isOk(), qPrintable(doc.isErr() ? doc.error() : QString()));
        QCOMPARE(QString::fromUtf8(jsonOf(doc.value())), QString::fromUtf8(test::goldenJson()));
        QVERIFY(sameDocument(doc.value(), MarkdownParser().parse(test::goldenMarkdown())));
    }

    void emptyDocument()
    {
        QCOMPARE(jsonOf({}), QByteArray("[]"));
        const auto doc = markdown_json::decode("[]");
        QVERIFY(doc.isOk());
        QVERIFY(doc.value().isEmpty());
    }

    void readersAcceptAnyLayout()
    {
        // Key order, whitespace and an escaped solidus are those of any JSON writer.
        const QByteArray json = " [ {\"items\" : [ {\"url\":\"http:\\/\\/a\\/b\",\"text\":\"t\",\"type\":\"link\"} ],\n"
                                "   \"type\":\"line\", \"extra\": 1} ,{\"index\":7,\"type\":\"lineBreak\"} ] ";
        const auto doc = markdown_json::decode(json);
        QVERIFY(doc.isOk());
        QCOMPARE(doc.value().size(), 2);
        QCOMPARE(doc.value()[0].line.items.first(), MarkdownInline::link("t", "http://a/b"));
        QCOMPARE(doc.value()[1].index(), 7);

        // Escaped keys, escapes in values and members a case does not use.
        const auto more = markdown_json::decode(
            "[{\"\\u0074ype\":\"header\",\"level\":2.0,\"text\":\"a\\u00e9\\ud83d\\ude00\\t\","
            "\"items\":[{\"deep\":[1,-2.5e3,true,false,null,{\"x\":\"y\"}]}]}]");
        QVERIFY2(more.isOk(), qPrintable(more.isErr() ? more.error() : QString()));
        QCOMPARE(more.value().first().level(), 2);
        QCOMPARE(more.value().first().text, QStringLiteral("aé😀\t"));
    }

    void tableRowsAreLossy()
    {
        // One row of two cells: the first holds two runs, the second none. These are the two
        // shapes the JSON cannot keep.
        MarkdownElement t = MarkdownElement::table(
            {MarkdownLine{{MarkdownInline::plain("h1")}}, MarkdownLine{{MarkdownInline::plain("h2")}}},
            {{MarkdownLine{{MarkdownInline::bold("x"), MarkdownInline::plain("y")}}, MarkdownLine{}}});
        const QByteArray json = jsonOf({t});
        // A header cell is written as a full line, but a row cell only as its first run. So "y" is
        // lost, and the empty cell is written as an empty text run.
        QCOMPARE(json, QByteArray("[{\"type\":\"table\",\"items\":[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"h1\"}]},{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"h2\"}]}],\"content\":[[{\"type\":\"bold\",\"text\":\"x\"},{\"type\":\"text\",\"text\":\"\"}]]}]"));
        const auto back = markdown_json::decode(json);
        QVERIFY(back.isOk());
        const MarkdownElement& r = back.value().first();
        QCOMPARE(r.headers(), t.headers());
        QCOMPARE(r.rows.size(), 1);
        QCOMPARE(r.rows[0][0].items, QList<MarkdownInline>{MarkdownInline::bold("x")});
        // The cell that had no runs comes back with one empty plain run, so a table with such
        // cells does not equal its own round trip.
        QCOMPARE(r.rows[0][1].items, QList<MarkdownInline>{MarkdownInline::plain("")});
    }

    void tableWithoutContentHasNoRows()
    {
        // Only "content" may be left out. A table without "items" is an error, as a row of
        // failures_data() shows.
        const auto doc = markdown_json::decode("[{\"type\":\"table\",\"items\":[]}]");
        QVERIFY(doc.isOk());
        QVERIFY(doc.value().first().rows.isEmpty());
    }

    void stringsAreEscaped()
    {
        const MarkdownDocument doc{MarkdownElement::codeBlock("c", QStringLiteral("a\"b\\c\n\t\x01/é😀"))};
        const QByteArray json = jsonOf(doc);
        QCOMPARE(json, QByteArray("[{\"type\":\"codeBlock\",\"language\":\"c\",\"code\":\"a\\\"b\\\\c\\n\\t\\u0001/é😀\"}]"));
        const auto back = markdown_json::decode(json);
        QVERIFY(back.isOk());
        QCOMPARE(back.value().first().code, doc.first().code);
    }

    // What a view decodes from the cache must be what was parsed, to the character.
    void textsRoundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("byte order mark alone") << QStringLiteral("\uFEFF");
        QTest::newRow("byte order mark inside") << QStringLiteral("a\uFEFFb");
        // Each mark but the last follows a character that JSON escapes. A decoder that converted
        // the stretches between escapes one by one would meet the mark at the start of a stretch,
        // where a UTF-8 conversion can drop it.
        QTest::newRow("byte order mark after an escape") << QStringLiteral("\"\uFEFF\\\uFEFF\t\uFEFF");
        QTest::newRow("two byte order marks") << QStringLiteral("\uFEFF\uFEFFx");
        // Puts a mark into a header, a link and an image with their addresses, a fence's language
        // and code, table cells, both kinds of list and a quote.
        QTest::newRow("byte order marks in every field")
            << QStringLiteral("# \uFEFFh\n[\uFEFF](\uFEFFu)![\uFEFF](\uFEFF)\n```\uFEFF\n\uFEFF\n```\n"
                              "| \uFEFF | b |\n|---|---|\n| \uFEFF | c |\n- \uFEFF\n1. \uFEFF\n> \uFEFF");
        // U+FFFE and U+FFFF are noncharacters but still valid code points with a UTF-8 form, so
        // they must pass, unlike a lone surrogate.
        QTest::newRow("noncharacters and astral planes") << QStringLiteral("\uFFFE\uFFFF😀\U0010FFFF");
        QTest::newRow("control characters") << QString::fromLatin1("a\x01\x1f\x7f\x08\x0c");
        // The text holds a literal backslash followed by "u0041". Its backslash has to be escaped
        // on the way out, or it would come back as "A".
        QTest::newRow("escapes") << QStringLiteral("\\ \" / \\u0041 \t");
    }
    void textsRoundTrip()
    {
        QFETCH(QString, text);
        const MarkdownDocument parsed = MarkdownParser().parse(text);
        const auto json = markdown_json::encode(parsed);
        QVERIFY(json.has_value());
        const auto back = markdown_json::decode(*json);
        QVERIFY(back.isOk());
        QVERIFY(sameDocument(back.value(), parsed));
        // Encoding the decoded document again also shows that nothing the JSON carries was
        // changed.
        QCOMPARE(jsonOf(back.value()), *json);
    }

    // Documents put together from markup and awkward characters: whatever the parser makes
    // of them comes back from its JSON unchanged. The seed is fixed, so a failure repeats.
    void generatedDocumentsRoundTrip()
    {
        // Pieces are copied as written: a conversion from UTF-8 or UTF-16 would drop a leading byte order mark.
        QStringList pieces;
        // Neighbouring pieces can form markup that none of them holds alone: "#" then " " starts a
        // header, and "---" under a line with "|" makes a table.
        for (const char16_t* piece : {u"\n", u"\r\n", u"\n\r", u" ", u"\t", u"#", u"## ", u"- ", u"+ ", u"1. ", u"> ",
                                      u"```", u"```py\n", u"|", u"---", u"***", u"**", u"`", u"[", u"](", u")", u"![",
                                      u"x", u"字", u"😀", u"\uFEFF", u"\u00A0", u"\u2028", u"\"", u"\\", u"/", u"\u0001",
                                      u"\u007F", u"\uFFFE", u"é"})
            pieces.append(QStringView(piece).toString());
        QRandomGenerator rng(20261212);
        for (int n = 0; n < 4000; ++n) {
            QString text;
            // The upper bound is exclusive, so a text has 1 to 39 pieces.
            for (int parts = rng.bounded(1, 40); parts > 0; --parts)
                text += pieces[rng.bounded(int(pieces.size()))];
            const MarkdownDocument parsed = MarkdownParser().parse(text);
            const auto json = markdown_json::encode(parsed);
            QVERIFY(json.has_value());
            const auto back = markdown_json::decode(*json);
            // The value is read only if decoding worked. A failure prints the JSON of the document
            // that broke.
            QVERIFY2(back.isOk() && sameDocument(back.value(), parsed), qPrintable(QString::fromUtf8(*json)));
        }
    }

    void loneSurrogateIsNotEncoded()
    {
        // Half a surrogate pair has no UTF-8 form. The encoder gives up on the whole document
        // instead of putting a replacement character in the text.
        const MarkdownDocument doc{MarkdownElement::header(1, QString(QChar(0xD800)) + QStringLiteral("x"))};
        QVERIFY(!markdown_json::encode(doc).has_value());
        MarkdownJSONParser service;
        // The service has no optional to return, so it reports that failure as an empty byte
        // array, which differs from the "[]" of an empty document.
        QVERIFY(service.parseToJSON(QString(QChar(0xDC00))).isEmpty());
        QCOMPARE(service.parseToJSON(QStringLiteral("# 你好")), QByteArray("[{\"type\":\"header\",\"level\":1,\"text\":\"你好\"}]"));
    }

    void failures_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("error"); // empty: any error
        QTest::newRow("unknown element type") << QByteArray("[{\"type\":\"paragraph\",\"items\":[]}]") << "Unknown type";
        QTest::newRow("unknown run type") << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"a\"},{\"type\":\"italic\",\"text\":\"b\"}]}]") << "Unknown type";
        // The run type is checked inside row cells as well, not only in lines.
        QTest::newRow("unknown run type in a table cell") << QByteArray("[{\"type\":\"table\",\"items\":[],\"content\":[[{\"type\":\"strike\",\"text\":\"x\"}]]}]") << "Unknown type";
        QTest::newRow("level as a string") << QByteArray("[{\"type\":\"header\",\"level\":\"1\",\"text\":\"a\"}]") << "";
        // A fraction is refused where an integer is needed, although 2.0 is accepted as a level in
        // readersAcceptAnyLayout().
        QTest::newRow("fractional index") << QByteArray("[{\"type\":\"lineBreak\",\"index\":1.5}]") << "";
        QTest::newRow("missing text") << QByteArray("[{\"type\":\"header\",\"level\":1}]") << "";
        QTest::newRow("missing type") << QByteArray("[{\"text\":\"a\"}]") << "";
        QTest::newRow("table without items") << QByteArray("[{\"type\":\"table\",\"content\":[]}]") << "";
        QTest::newRow("image without alt") << QByteArray("[{\"type\":\"line\",\"items\":[{\"type\":\"image\",\"url\":\"u\"}]}]") << "";
        QTest::newRow("not an array") << QByteArray("{\"type\":\"horizontalRule\"}") << "";
        QTest::newRow("not JSON") << QByteArray("[{") << "";
        QTest::newRow("not UTF-8") << QByteArray("[{\"type\":\"header\",\"level\":1,\"text\":\"\xff\"}]") << "";
        QTest::newRow("garbage after the array") << QByteArray("[] x") << "";
        QTest::newRow("unterminated string") << QByteArray("[{\"type\":\"horizontalRule") << "";
        // The 100,000 brackets sit in a member the decoder has no use for, so the depth limit has
        // to hold while skipping too. The result must be an error, not an exhausted stack.
        QTest::newRow("nested too deeply") << (QByteArray("[{\"type\":\"horizontalRule\",\"x\":") + QByteArray(100000, '[')) << "";
        // C0 AF is a two-byte spelling of "/", which UTF-8 forbids because a shorter form exists.
        QTest::newRow("overlong UTF-8") << QByteArray("[{\"type\":\"header\",\"level\":1,\"text\":\"\xc0\xaf\"}]") << "";
        // The second element lacks its index. The first is valid but is not handed back on its
        // own.
        QTest::newRow("one bad element fails all") << QByteArray("[{\"type\":\"horizontalRule\"},{\"type\":\"lineBreak\"}]") << "";
    }
    void failures()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, error);
        const auto doc = markdown_json::decode(json);
        QVERIFY(doc.isErr());
        if (!error.isEmpty())
            QCOMPARE(doc.error(), error);
    }

    void identifiers()
    {
        // The id gives three rows and two columns. The rows are empty here, so the two can only
        // come from the headers.
        QCOMPARE(MarkdownElement::table({MarkdownLine{}, MarkdownLine{}}, {{}, {}, {}}).id(), QStringLiteral("table_r3_c2"));
        QCOMPARE(MarkdownElement::lineBreak(4).id(), QStringLiteral("br_4"));
        QCOMPARE(MarkdownElement::horizontalRule().id(), QStringLiteral("hr"));
        const QString code = MarkdownElement::codeBlock("diff", "+a").id();
        QVERIFY(code.startsWith(QStringLiteral("code_diff_")));
        bool ok = false;
        // "code_diff_" is ten characters long. What follows has to be a decimal number that fits a
        // signed 64-bit integer.
        code.mid(10).toLongLong(&ok);
        QVERIFY(ok);
        QVERIFY(MarkdownElement::header(2, "x").id().startsWith(QStringLiteral("header_2_")));

        // Equal content gives equal ids; different content (almost surely) differs.
        const MarkdownLine a{{MarkdownInline::plain("a")}};
        const MarkdownLine b{{MarkdownInline::bold("a")}};
        QCOMPARE(MarkdownElement::paragraphLine(a).id(), MarkdownElement::paragraphLine(a).id());
        QVERIFY(MarkdownElement::paragraphLine(a).id().startsWith(QStringLiteral("line_")));
        // Both lines read "a", one plain and one bold, so the kind of run has to count towards the
        // id as well as the text.
        QVERIFY(MarkdownElement::paragraphLine(a).id() != MarkdownElement::paragraphLine(b).id());
        QVERIFY(MarkdownElement::blockQuote(a).id().startsWith(QStringLiteral("quote_")));
        // Skipping "quote_" (6) and "line_" (5) leaves the part made from the line. It is equal
        // for equal lines, so only the prefix tells the two elements apart.
        QCOMPARE(MarkdownElement::blockQuote(a).id().mid(6), MarkdownElement::paragraphLine(a).id().mid(5));
        QVERIFY(MarkdownElement::unorderedList({a}).id() != MarkdownElement::unorderedList({a, a}).id());
        // The same holds for the two kinds of list: past their three-character prefixes, equal
        // items give equal ids.
        QCOMPARE(MarkdownElement::orderedList({a}).id().mid(3), MarkdownElement::unorderedList({a}).id().mid(3));
    }
};

TEGU_TEST_MAIN(MarkdownJsonTest)
#include "test_markdown_json.moc"
