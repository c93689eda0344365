/*
 * Checks how Markdown is flattened to plain text in two forms chosen by a bool: false gives the
 * copy form, true the spoken one. Input enters as JSON, with an optional result, or as parsed
 * elements, with a plain string. Both forms join their parts with a blank line, which the expected
 * values spell out.
 */
#include "common/test_main.h"
#include "markdown/markdown_parser.h"
#include "markdown/markdown_plain_text.h"
#include "markdown_test_support.h"

using namespace tegu;

class MarkdownPlainTextTest : public QObject {
    Q_OBJECT
private slots:
    void goldenCopyForm()
    {
        // An empty entry is an empty part, so after the join it shows as four newlines in a row.
        const QStringList parts{"标题 Title", "Bold heading", "Plain line with bold, code, a link and alt.",
                                "Indented line 缩进", "", "item one", "item two", "first", "second",
                                "quote line second part", "print(\"hi\")\n  indented\\n", "名称, Value\na, b", "",
                                "End 结束"};
        const auto text = plainTextFromMarkdownJSON(QString::fromUtf8(test::goldenJson()), false);
        QVERIFY(text.has_value());
        QCOMPARE(*text, parts.join(QStringLiteral("\n\n")));
    }

    void goldenSpeechForm()
    {
        // Speech numbers the ordered items, announces the quote, and puts fixed words in place of
        // the code and the table.
        const QStringList parts{"标题 Title", "Bold heading", "Plain line with bold, code, a link and alt.",
                                "Indented line 缩进", "", "item one", "item two", "第 1 项：first", "第 2 项：second",
                                "引用：quote line second part", "代码块", "分隔线", "", "End 结束"};
        const auto text = plainTextFromMarkdownJSON(QString::fromUtf8(test::goldenJson()), true);
        QVERIFY(text.has_value());
        QCOMPARE(*text, parts.join(QStringLiteral("\n\n")));
    }

    void flattening_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("copy");
        QTest::addColumn<QString>("speech");
        QTest::newRow("header and line") << "# H\ntext" << "H\n\ntext" << "H\n\ntext";
        // Copying strips the indent of the first code line but keeps the two spaces before b.
        QTest::newRow("indented first code line") << "```\n    a\n  b\n```" << "a\n  b" << "代码块";
        // Spoken, the rule adds "" between a and b, hence four newlines; copied, it adds nothing.
        QTest::newRow("rule is an empty part only when spoken") << "a\n---\nb" << "a\n\nb" << "a\n\n\n\nb";
        QTest::newRow("blank runs collapse") << "a\n\n\n---\n\nb" << "a\n\n\n\nb" << "a\n\n\n\nb";
        QTest::newRow("empty list items collapse") << "-\n- \n+" << "" << "";
        QTest::newRow("only blank lines") << "\n\n\n" << "" << "";
        QTest::newRow("image without alt and a link") << "![](x.png)\n[site](http://s)" << "图片\n\nsite" << "图片\n\nsite";
        QTest::newRow("table") << "a | b\n---|---\n1 | 2" << "a, b\n1, 2" << "分隔线";
        QTest::newRow("ordered list") << "1. x\n2. y\n3. z" << "x\n\ny\n\nz" << "第 1 项：x\n\n第 2 项：y\n\n第 3 项：z";
        QTest::newRow("bullets carry no marker") << "- x\n+ y" << "x\n\ny" << "x\n\ny";
    }
    void flattening()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, copy);
        QFETCH(QString, speech);
        const MarkdownDocument doc = MarkdownParser().parse(markdown);
        QCOMPARE(plainTextFromMarkdownElements(doc, false), copy);
        QCOMPARE(plainTextFromMarkdownElements(doc, true), speech);
    }

    void tableWithoutCells()
    {
        // A table without cells still counts as a part, so the separator after "a" stays.
        const MarkdownDocument doc{MarkdownElement::paragraphLine(MarkdownLine{{MarkdownInline::plain("a")}}),
                                   MarkdownElement::table({}, {})};
        QCOMPARE(plainTextFromMarkdownElements(doc, false), QStringLiteral("a\n\n"));
    }

    void jsonEntry()
    {
        // An empty array is valid and gives an empty string, not nullopt.
        QCOMPARE(plainTextFromMarkdownJSON(QStringLiteral("[]"), false), std::optional<QString>(QString()));
        QVERIFY(!plainTextFromMarkdownJSON(QStringLiteral("not json"), false).has_value());
        // One unknown inline type rejects the whole document.
        QVERIFY(!plainTextFromMarkdownJSON(QStringLiteral("[{\"type\":\"line\",\"items\":[{\"type\":\"strike\",\"text\":\"x\"}]}]"), true).has_value());
    }
};

TEGU_TEST_MAIN(MarkdownPlainTextTest)
#include "test_markdown_plain_text.moc"
