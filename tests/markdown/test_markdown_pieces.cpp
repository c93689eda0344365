// An answer cut into the pieces the message list draws as rows: the pieces cover the text in
// order, each within its size; parsed one by one they hold what the whole text holds (a code
// block's lines, a table's rows under its header, every word); a text that grows at its end
// is cut as the whole text is.

#include "common/test_main.h"
#include "markdown/markdown_parser.h"
#include "markdown/markdown_pieces.h"

#include <QRandomGenerator>
#include <QSet>

using namespace tegu;
namespace pieces = tegu::markdown_pieces;

namespace {

// What a document holds, whatever pieces it was parsed in: its code blocks' lines, its tables'
// headers and rows, and its words without the spaces between them.
struct Held {
    QStringList code;
    QList<QList<MarkdownLine>> headers;
    QList<QList<MarkdownLine>> rows;
    QString words;
};

void addWords(QString* to, const QString& text)
{
    for (QChar c : text)
        if (!c.isSpace())
            to->append(c);
}
void addWords(QString* to, const MarkdownLine& line)
{
    for (const MarkdownInline& item : line.items)
        addWords(to, item.text);
}

void hold(Held* held, const MarkdownDocument& doc)
{
    using K = MarkdownElement::Kind;
    for (const MarkdownElement& e : doc) {
        switch (e.kind) {
        case K::CodeBlock:
            held->code << e.code.split(QLatin1Char('\n'));
            break;
        case K::Table:
            if (held->headers.isEmpty() || held->headers.last() != e.items)
                held->headers << e.items;
            held->rows << e.rows;
            break;
        case K::Header:
            addWords(&held->words, e.text);
            break;
        case K::Line:
        case K::BlockQuote:
            addWords(&held->words, e.line);
            break;
        case K::UnorderedList:
        case K::OrderedList:
            for (const MarkdownLine& item : e.items)
                addWords(&held->words, item);
            break;
        case K::LineBreak:
        case K::HorizontalRule:
            break;
        }
    }
}

QString shortBlocks(int chars)
{
    QString text;
    for (int s = 0; text.size() < chars; ++s) {
        text += QStringLiteral("## Section %1\n\nA paragraph of section %1 in plain words, with **bold** and `code`.\n\n").arg(s);
        text += QStringLiteral("- one\n- two of %1\n\n| name | value |\n| --- | --- |\n| a%1 | 1 |\n| b%1 | 2 |\n\n").arg(s);
        text += QStringLiteral("```cpp\nint f%1() {\n    return %1;\n}\n```\n\n").arg(s);
    }
    return text;
}


// A text made of lines of every kind the cutter judges, picked by `random`: words short and
// longer than a piece (with spaces and without), empty and blank lines, tables with and without
// outer pipes, fences, quotes with spans over their lines, lists, headings, CR LF ends and
// pairs of surrogates.
QString randomText(QRandomGenerator& random, qsizetype chars, qsizetype maxChars)
{
    const auto words = [&](qsizetype n, bool spaces) {
        QString out;
        while (out.size() < n)
            out += spaces && random.bounded(5) == 0 ? QStringLiteral(" ")
                   : random.bounded(8) == 0          ? QStringLiteral("\U0001F600")
                                                     : QStringLiteral("w");
        return out;
    };
    const QStringList shapes{QStringLiteral("a | b | c"), QStringLiteral("| a | b |"), QStringLiteral("--- | ---"),
                             QStringLiteral("|---|---|"), QStringLiteral(":-: | -"), QStringLiteral("```"),
                             QStringLiteral("```python"), QStringLiteral("  ```"), QStringLiteral("> quote **bold"),
                             QStringLiteral("> more** text"), QStringLiteral("> `code"), QStringLiteral("- item"),
                             QStringLiteral("1. item"), QStringLiteral("## head"), QStringLiteral("  "),
                             QStringLiteral("x | y")};
    QString text;
    while (text.size() < chars) {
        switch (random.bounded(8)) {
        case 0:
            text += QString();
            break;
        case 1:
            text += words(random.bounded(maxChars / 2), true);
            break;
        case 2:
            text += words(maxChars + random.bounded(3 * maxChars), random.bounded(2) == 0);
            break;
        case 3: // a table's row, long now and then
            text += QStringLiteral("cell %1 | more | ").arg(random.bounded(100))
                    + (random.bounded(6) == 0 ? words(2 * maxChars, true) : QStringLiteral("end"));
            break;
        default:
            text += shapes.at(random.bounded(shapes.size()));
            if (random.bounded(3) == 0)
                text += QLatin1Char(' ') + words(random.bounded(maxChars), true);
        }
        text += random.bounded(10) == 0 ? QStringLiteral("\r\n") : QStringLiteral("\n");
    }
    // ended by a line feed or not
    return random.bounded(2) == 0 ? text : text.chopped(1);
}

// A table of `rows` rows without outer pipes, after a paragraph.
QString tableWithoutOuterPipes(int rows)
{
    QString text = QStringLiteral("The table:\n\nname | kind | note\n--- | --- | ---\n");
    for (int i = 0; i < rows; ++i)
        text += QStringLiteral("item %1 | kind %2 | a note on row %1\n").arg(i).arg(i % 7);
    return text + QStringLiteral("\nAfter the table.\n");
}
} // namespace

class MarkdownPiecesTest : public QObject {
    Q_OBJECT
private slots:
    void piecesHoldTheWholeText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("many short blocks, 20 KB") << shortBlocks(20'000);
        QTest::newRow("many short blocks, 300 KB") << shortBlocks(300'000);
        QString paragraph;
        for (int i = 0; paragraph.size() < 5'000'000; ++i)
            paragraph += QStringLiteral("word%1 ").arg(i % 1000);
        QTest::newRow("one paragraph of 5 MB") << paragraph;
        // no space to cut at, a surrogate pair across every possible cut
        QTest::newRow("one word of 100 KB") << QStringLiteral("x\U0001F600").repeated(33'000);
        QString code = QStringLiteral("Before the code.\n\n```python\n");
        for (int i = 0; i < 100'000; ++i)
            code += QStringLiteral("print(%1)  # line\n").arg(i);
        code += QStringLiteral("```\n\nAfter the code.\n");
        QTest::newRow("a code block of 100,000 lines") << code;
        QString table = QStringLiteral("Intro\n\n| id | name | note |\n|:---|---:|---|\n");
        for (int i = 0; i < 5000; ++i)
            table += QStringLiteral("| %1 | row %1 | some note |\n").arg(i);
        table += QStringLiteral("\nAfter the table.\n");
        QTest::newRow("a table of 5,000 rows") << table;
        QString mixed;
        for (int i = 0; i < 300; ++i)
            mixed += QStringLiteral("Paragraph %1 line one\nline two\n\n```\nshort %1\n```\n").arg(i);
        QTest::newRow("short code blocks between paragraphs") << mixed;
        // a quote's bold that never closes holds no piece past its size
        QString unclosed = QStringLiteral("> **opened and never closed\n");
        for (int i = 0; unclosed.size() < 60'000; ++i)
            unclosed += QStringLiteral("> line %1 of a long quote, in plain words\n").arg(i);
        QTest::newRow("a quote whose bold never closes") << unclosed;
        QTest::newRow("empty") << QString();
    }
    void piecesHoldTheWholeText()
    {
        QFETCH(QString, text);
        const QList<pieces::Piece> cut = pieces::split(text);
        QVERIFY(!cut.isEmpty());
        QCOMPARE(cut.first().from, 0);
        QCOMPARE(cut.last().to, text.size());
        const MarkdownParser parser;
        Held whole;
        hold(&whole, parser.parse(text));
        Held parts;
        for (qsizetype i = 0; i < cut.size(); ++i) {
            const pieces::Piece& p = cut.at(i);
            if (i > 0)
                QCOMPARE(p.from, cut.at(i - 1).to);
            const QStringView part = QStringView(text).sliced(p.from, p.to - p.from);
            // within its size, but for one line of code or of a table
            const bool oneLine = !part.chopped(part.endsWith(u'\n') ? 1 : 0).contains(u'\n');
            QVERIFY2(part.size() <= pieces::kPieceChars || (oneLine && (p.continuesCode || p.continuesTable)),
                     qPrintable(QStringLiteral("piece %1 of %2 characters").arg(i).arg(part.size())));
            QVERIFY2(p.to > p.from || cut.size() == 1, qPrintable(QString::number(i)));
            QVERIFY(!(p.to < text.size() && text.at(p.to).isLowSurrogate()));
            // the pieces of one code block follow one another
            QCOMPARE(p.continuesCode, i > 0 && cut.at(i - 1).codeGoesOn);
            QCOMPARE(p.continuesTable, i > 0 && cut.at(i - 1).tableGoesOn);
            hold(&parts, parser.parse(pieces::pieceText(text, p)));
        }
        QCOMPARE(parts.code.size(), whole.code.size());
        QVERIFY(parts.code == whole.code);
        QCOMPARE(parts.headers, whole.headers);
        QCOMPARE(parts.rows.size(), whole.rows.size());
        QVERIFY(parts.rows == whole.rows);
        QCOMPARE(parts.words.size(), whole.words.size());
        QVERIFY(parts.words == whole.words);
        if (text.size() > 10 * pieces::kPieceChars)
            QVERIFY2(cut.size() >= text.size() / pieces::kPieceChars, qPrintable(QString::number(cut.size())));
    }

    // A code block over several pieces ends its last piece: that piece holds nothing else, so
    // that the block's parts can be left out whole while it is folded.
    void aCodeBlockInPartsEndsItsPiece()
    {
        QString text = QStringLiteral("Intro\n\n```js\n");
        for (int i = 0; i < 2000; ++i)
            text += QStringLiteral("let v%1 = %1;\n").arg(i);
        text += QStringLiteral("```\nRight after the block.\n");
        const QList<pieces::Piece> cut = pieces::split(text);
        QVERIFY(cut.size() > 3);
        QVERIFY(cut.first().codeGoesOn && !cut.first().continuesCode);
        const qsizetype closing = text.indexOf(QStringLiteral("```\nRight"));
        qsizetype lastPart = -1;
        for (qsizetype i = 1; i < cut.size(); ++i)
            if (cut.at(i).continuesCode) {
                QCOMPARE(cut.at(i).codeStart, 0);
                lastPart = i;
            }
        QCOMPARE(cut.at(lastPart).to, closing + 4);
        QVERIFY(!cut.at(lastPart).codeGoesOn);
        QCOMPARE(pieces::pieceText(text, cut.at(lastPart + 1)), QStringLiteral("Right after the block.\n"));
        // every part opens as the block did
        for (qsizetype i = 1; i <= lastPart; ++i)
            QVERIFY(pieces::pieceText(text, cut.at(i)).startsWith(QStringLiteral("```js\n")));
    }

    // Streamed in chunks, the pieces come out as those of the whole text.
    void aGrowingTextIsCutAsTheWhole_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("chunk");
        QTest::newRow("short blocks") << shortBlocks(60'000) << 97;
        QString code = QStringLiteral("```\n");
        for (int i = 0; i < 5000; ++i)
            code += QStringLiteral("line %1\n").arg(i);
        QTest::newRow("a long code block") << code + QStringLiteral("```\nafter\n") << 501;
        QTest::newRow("one long line") << QStringLiteral("word ").repeated(40'000) << 1733;
        QTest::newRow("a quote with bold over its lines")
            << QStringLiteral("> a **bold that goes\n> on** and **more\n> of it** then plain\n").repeated(1500) << 389;
    }
    // A code block over several pieces is one block from any of its parts: its line count and
    // its code are the whole block's, also while it streams in unclosed.
    void aCodeBlockInPartsIsWholeFromEachPart_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("chunk"); // streamed in chunks of this size (0: whole)
        QString closed = QStringLiteral("Some code:\n\n```python\n");
        for (int i = 0; i < 3000; ++i)
            closed += QStringLiteral("print(%1)  # a line of the code\n").arg(i);
        closed += QStringLiteral("```\n\nAfter the code.\n");
        QTest::newRow("3,000 lines, closed") << closed << 0;
        QTest::newRow("3,000 lines, streamed") << closed << 733;
        // after a short block in the same piece, with empty lines and CR LF line ends inside
        QString second = QStringLiteral("```\nshort\n```\nThen:\n```js\n");
        for (int i = 0; i < 1500; ++i)
            second += i % 7 == 3 ? QStringLiteral("\r\n") : QStringLiteral("let v%1 = %1;\r\n").arg(i);
        second += QStringLiteral("```\nEnd.\n");
        QTest::newRow("a second block, CR LF and empty lines") << second << 0;
        const qsizetype open = closed.indexOf(QStringLiteral("```\n\nAfter"));
        QTest::newRow("unclosed at the text's end, streamed") << closed.left(open) << 1001;
    }
    void aCodeBlockInPartsIsWholeFromEachPart()
    {
        QFETCH(QString, text);
        QFETCH(int, chunk);
        QList<pieces::Piece> cut;
        if (chunk == 0)
            cut = pieces::split(text);
        for (qsizetype n = chunk; chunk > 0; n += chunk) {
            n = qMin(n, text.size());
            pieces::grow(QStringView(text).left(n), &cut, n < text.size() ? pieces::TextEnd::open : pieces::TextEnd::reached);
            if (n == text.size())
                break;
        }
        // the long block as the whole text parses it
        QString whole;
        for (const MarkdownElement& e : MarkdownParser().parse(text))
            if (e.kind == MarkdownElement::Kind::CodeBlock && e.code.size() > whole.size())
                whole = e.code;
        const qsizetype lines = whole.count(QLatin1Char('\n')) + 1;
        QVERIFY(lines > 1000);
        int parts = 0;
        for (qsizetype k = 0; k < cut.size(); ++k) {
            const auto [first, last] = pieces::codeRun(cut, k);
            if (first < 0) {
                QCOMPARE(pieces::codeRunLines(cut, k), 0);
                QVERIFY(pieces::codeRunCode(text, cut, k).isNull());
                continue;
            }
            ++parts;
            QVERIFY(first <= k && k <= last);
            QCOMPARE(pieces::codeRunLines(cut, k), lines);
            // the code of the first part, a middle one and the last one (each is megabytes' work)
            if (k == first || k == last || k == (first + last) / 2) {
                const QString code = pieces::codeRunCode(text, cut, k);
                QCOMPARE(code.size(), whole.size());
                QVERIFY(code == whole);
            }
        }
        QVERIFY2(parts >= 3, qPrintable(QString::number(parts)));
    }

    // A table over several pieces: every part names the same first part, the header's lines and
    // the rows of the piece the table begins in, whatever comes before the table.
    void aTableInPartsHasOneFirstPart()
    {
        QString text = QStringLiteral("Intro paragraph.\n\n| id | name |\n| --- | --- |\n");
        for (int i = 0; i < 600; ++i)
            text += QStringLiteral("| %1 | row %1 |\n").arg(i);
        text += QStringLiteral("\nBetween.\n\n| a | b |\n| - | - |\n");
        for (int i = 0; i < 400; ++i)
            text += QStringLiteral("| %1 | second %1 |\n").arg(i);
        const QList<pieces::Piece> cut = pieces::split(text);
        const qsizetype firstHeader = text.indexOf(QStringLiteral("| id |"));
        const qsizetype secondHeader = text.indexOf(QStringLiteral("| a |"));
        QSet<qsizetype> named;
        for (qsizetype k = 0; k < cut.size(); ++k) {
            for (const bool goesOn : {false, true}) {
                const pieces::TablePart part = pieces::tableFirstPart(cut, k, goesOn);
                const bool expected = goesOn ? cut.at(k).tableGoesOn : cut.at(k).continuesTable;
                QCOMPARE(part.from >= 0, expected);
                if (!expected)
                    continue;
                named.insert(part.from);
                QVERIFY(part.from == firstHeader || part.from == secondHeader);
                // the end of the piece the table begins in
                qsizetype begins = 0;
                while (begins + 1 < cut.size() && cut.at(begins + 1).from <= part.from)
                    ++begins;
                QCOMPARE(part.to, cut.at(begins).to);
                QVERIFY(part.to - part.from <= pieces::kPieceChars);
            }
        }
        QCOMPARE(named.size(), 2);
    }

    // A line longer than a piece is cut outside its bold, code and link spans where a space
    // outside them is near, and a quote (whose lines are read as one text) at a line where
    // no span goes on: the pieces parsed one by one hold the spans the whole text holds.
    void aCutLeavesItsSpansWhole_data()
    {
        QTest::addColumn<QString>("text");
        // the phrase again and again, numbered, to 30,000 characters or more
        const auto line = [](const QString& phrase) {
            QString out;
            for (int i = 0; out.size() < 30'000; ++i)
                out += phrase.arg(i);
            return out;
        };
        QTest::newRow("bold phrases") << line(QStringLiteral("plain %1 **a bold phrase of several words number %1** "));
        QTest::newRow("code spans") << line(QStringLiteral("call `run --with many spaced options %1 and more` then "));
        QTest::newRow("links") << line(QStringLiteral("see [the page with a long title number %1](https://example.com/p/%1) "));
        QTest::newRow("mixed") << line(QStringLiteral("**bold %1 with `code inside` it** and `a b c` then [x y %1](u) "));
        // three of every four line ends of the quote inside a span
        const auto quote = [&line](const QString& unit) {
            return QStringLiteral("Before the quote.\n\n") + line(unit) + QStringLiteral("\nAfter the quote.\n");
        };
        QTest::newRow("bold over a quote's lines")
            << quote(QStringLiteral("> plain %1 and **a bold phrase that goes\n> on to the next line %1** then **more bold\n"
                                    "> that goes on %1** and **again from\n> here %1** to the end.\n"));
        QTest::newRow("code over a quote's lines")
            << quote(QStringLiteral("> run `a command %1 with\n> its options` and `another one\n> of %1` then `more\n"
                                    "> code %1` done.\n"));
        QTest::newRow("links over a quote's lines")
            << quote(QStringLiteral("> see [the page with\n> a title %1](https://example.com/%1) and [one\n"
                                    "> more](https://example.com/b%1) and [a last\n> one](u%1) done.\n"));
        // a paragraph's lines are read one by one: a bold over two of them is no bold, whole or cut
        QTest::newRow("bold over a paragraph's lines")
            << quote(QStringLiteral("plain %1 and **a bold phrase that goes\non to the next line %1** then **more bold\n"
                                    "that goes on %1** and **again from\nhere %1** to the end **a %1** b.\n"));
        QTest::newRow("bold over a quote's empty lines")
            << quote(QStringLiteral("> plain %1 and **bold that goes\n\n> on over an empty line %1** then **more\n\n"
                                    "> bold %1** and **again from\n\n> here %1** to the end.\n"));
    }
    void aCutLeavesItsSpansWhole()
    {
        QFETCH(QString, text);
        const auto spans = [](const MarkdownDocument& doc) {
            QList<MarkdownInline> out;
            for (const MarkdownElement& e : doc)
                for (const MarkdownInline& item : e.line.items)
                    if (item.kind != MarkdownInline::Kind::Text)
                        out << item;
            return out;
        };
        const MarkdownParser parser;
        const QList<MarkdownInline> whole = spans(parser.parse(text));
        QVERIFY(whole.size() > 100);
        const QList<pieces::Piece> cut = pieces::split(text);
        QVERIFY(cut.size() >= 8);
        QList<MarkdownInline> parts;
        for (const pieces::Piece& p : cut) {
            // still close to full
            QVERIFY2(p.to - p.from >= pieces::kPieceChars / 2 || &p == &cut.last(), qPrintable(QString::number(p.to - p.from)));
            parts << spans(parser.parse(pieces::pieceText(text, p)));
        }
        QCOMPARE(parts.size(), whole.size());
        QVERIFY(parts == whole);
    }

    // The pieces of a text streamed in deliveries of any sizes are those of the whole text: at
    // every delivery the pieces before the last are the whole text's (they are not cut again),
    // and once it has ended all of them are.
    void aStreamedTextIsCutAsTheWhole_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<qsizetype>>("ends"); // where each delivery ends
        QTest::addColumn<qsizetype>("maxChars");
        // every delivery ends inside a row's first cell, one of them in the row that crosses a
        // piece's bound
        const QString table = tableWithoutOuterPipes(1500);
        QList<qsizetype> inFirstCells;
        for (qsizetype at = table.indexOf(QStringLiteral("item ")); at >= 0; at = table.indexOf(QStringLiteral("item "), at + 1))
            inFirstCells << at + 3;
        inFirstCells << table.size();
        QTest::newRow("a table without outer pipes, each delivery ending in a first cell")
            << table << inFirstCells << pieces::kPieceChars;
        for (const quint32 seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
            QRandomGenerator random(seed);
            const qsizetype maxChars = seed % 2 ? 64 : 200;
            const QString text = randomText(random, 300 * maxChars, maxChars);
            QList<qsizetype> ends;
            for (qsizetype at = 0; at < text.size();) {
                // one character, a few, or more than a piece at once
                const int kind = random.bounded(3);
                at = qMin(text.size(), at + 1 + (kind == 0 ? 0 : kind == 1 ? random.bounded(20) : random.bounded(int(3 * maxChars))));
                ends << at;
            }
            QTest::newRow(qPrintable(QStringLiteral("random text %1, pieces of %2").arg(seed).arg(maxChars)))
                << text << ends << maxChars;
        }
    }
    void aStreamedTextIsCutAsTheWhole()
    {
        QFETCH(QString, text);
        QFETCH(QList<qsizetype>, ends);
        QFETCH(qsizetype, maxChars);
        const QList<pieces::Piece> whole = pieces::split(text, maxChars);
        QVERIFY(whole.size() >= 10);
        QList<pieces::Piece> streamed;
        for (const qsizetype end : ends) {
            pieces::grow(QStringView(text).left(end), &streamed, pieces::TextEnd::open, maxChars);
            const qsizetype kept = streamed.size() - 1;
            QVERIFY2(kept <= whole.size(), qPrintable(QStringLiteral("%1 pieces at %2").arg(streamed.size()).arg(end)));
            for (qsizetype k = 0; k < kept; ++k)
                if (!(streamed.at(k) == whole.at(k)))
                    QFAIL(qPrintable(QStringLiteral("piece %1 with %2 characters there: %3..%4 and goes on with a table: %5; "
                                                   "of the whole text %6..%7, %8")
                                        .arg(k).arg(end).arg(streamed.at(k).from).arg(streamed.at(k).to)
                                        .arg(streamed.at(k).tableGoesOn).arg(whole.at(k).from).arg(whole.at(k).to)
                                        .arg(whole.at(k).tableGoesOn)));
        }
        pieces::grow(text, &streamed, pieces::TextEnd::reached, maxChars);
        QCOMPARE(streamed.size(), whole.size());
        QVERIFY(streamed == whole);
    }

    // A cut reads its text a few times over at most, whatever its lines' lengths: each line's
    // end is looked for once, not again for every piece cut from it.
    void cuttingReadsTheTextAFewTimes_data()
    {
        QTest::addColumn<QString>("text");
        const QString words = QStringLiteral("word ").repeated(400'000);
        QTest::newRow("one line of 2 MB") << words;
        QTest::newRow("one line of 2 MB without a space") << QStringLiteral("x").repeated(2'000'000);
        QTest::newRow("short lines, then one line of 2 MB, then short lines")
            << shortBlocks(20'000) + words + QStringLiteral("\n\n") + shortBlocks(20'000);
        QTest::newRow("one line of 2 MB in a quote") << QStringLiteral("> **bold ") + words;
        QTest::newRow("one line of 2 MB after a table's rows")
            << QStringLiteral("a | b\n--- | ---\n1 | 2\n") + words + QStringLiteral("\nafter\n");
        QTest::newRow("lines of 100 KB") << (words.left(100'000) + QStringLiteral("\n")).repeated(20);
    }
    void cuttingReadsTheTextAFewTimes()
    {
        QFETCH(QString, text);
        pieces::Reading reading;
        const QList<pieces::Piece> cut = pieces::split(text, pieces::kPieceChars, &reading);
        QVERIFY(cut.size() >= text.size() / pieces::kPieceChars);
        QVERIFY2(reading.chars <= 6 * text.size(),
                 qPrintable(QStringLiteral("%1 characters read of %2").arg(reading.chars).arg(text.size())));
        // and streamed in deliveries of 10,000 characters: each delivery reads the last piece again
        pieces::Reading streamedReading;
        QList<pieces::Piece> streamed;
        for (qsizetype n = 10'000;; n += 10'000) {
            n = qMin(n, text.size());
            const auto end = n < text.size() ? pieces::TextEnd::open : pieces::TextEnd::reached;
            pieces::grow(QStringView(text).left(n), &streamed, end, pieces::kPieceChars, &streamedReading);
            if (n == text.size())
                break;
        }
        QVERIFY(streamed == cut);
        const qsizetype deliveries = text.size() / 10'000 + 1;
        QVERIFY2(streamedReading.chars <= 6 * text.size() + deliveries * 6 * pieces::kPieceChars,
                 qPrintable(QStringLiteral("%1 characters read of %2").arg(streamedReading.chars).arg(text.size())));
    }

    void aGrowingTextIsCutAsTheWhole()
    {
        QFETCH(QString, text);
        QFETCH(int, chunk);
        QList<pieces::Piece> grown;
        for (qsizetype n = chunk; ; n += chunk) {
            n = qMin(n, text.size());
            pieces::grow(QStringView(text).left(n), &grown, n < text.size() ? pieces::TextEnd::open : pieces::TextEnd::reached);
            if (n == text.size())
                break;
        }
        const QList<pieces::Piece> whole = pieces::split(text);
        QCOMPARE(grown.size(), whole.size());
        QVERIFY(grown == whole);
    }
};

TEGU_TEST_MAIN(MarkdownPiecesTest)
#include "test_markdown_pieces.moc"
