#pragma once
// The system's own line-based Markdown grammar: a fixed order of tests on
// each line's first characters, and one left-to-right inline scan that knows code spans,
// images, bold text and links, without nesting or escapes. Stateless: one instance may
// parse any number of texts, also on several threads.

#include "markdown/markdown_element.h"

#include <QList>
#include <QString>
#include <QStringView>
#include <optional>

namespace tegu {

class MarkdownParser {
public:
    using Lines = QList<QStringView>;
    struct BlockResult {
        std::optional<MarkdownElement> element;
        qsizetype next = 0;
    };

    MarkdownParser() = default;
    virtual ~MarkdownParser() = default;

    // What the parse of a text that grows at its end (a streamed answer) leaves for the
    // next one: the text, its elements and where each began.
    struct Growth {
        struct Span {
            qsizetype offset = 0;    // of the element's first line, in the trimmed text
            qsizetype startLine = 0; // that line's index
            qsizetype next = 0;      // the index of the line after the element, which its parse read too
            qint64 emptyLines = 0;   // empty lines before it
        };
        QString text;
        qsizetype trimmedStart = 0;
        qsizetype lineCount = 0;
        MarkdownDocument doc;
        QList<Span> spans;
    };

    // Never fails: every text gives a document.
    virtual MarkdownDocument parse(const QString& text) const;
    // The same document as parse(text). When text is the last text of `growth` with more at
    // its end, the elements read only from whole lines of that text are kept, and the parse
    // starts again at the first element that could change.
    virtual MarkdownDocument parseGrowing(const QString& text, Growth* growth) const;
    virtual BlockResult parseTable(const Lines& lines, qsizetype start) const;

    QList<MarkdownInline> parseInline(QStringView text) const;
    QString inlinePlainText(QStringView text) const;

    BlockResult parseCodeBlock(const Lines& lines, qsizetype start) const;
    BlockResult parseBlockQuote(const Lines& lines, qsizetype start) const;
    BlockResult parseUnorderedList(const Lines& lines, qsizetype start) const;
    BlockResult parseOrderedList(const Lines& lines, qsizetype start) const;
    std::optional<MarkdownElement> parseHeader(QStringView trimmedLine) const;

    bool isHorizontalRule(QStringView line) const;
    bool isTableSeparator(QStringView line) const;

    // The source lines of a text after trimming it, as the block grammar walks them.
    static Lines splitLines(QStringView text);

private:
    // The block grammar over `lines` (the lines of `all` from line `lineBase` on), after
    // `emptyLines` empty lines; appends to `doc` and, when given, each element's span.
    void parseLines(QStringView all, const Lines& lines, qsizetype lineBase, qint64 emptyLines, MarkdownDocument* doc,
                    QList<Growth::Span>* spans) const;
};

} // namespace tegu
