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

    // Never fails: every text gives a document.
    virtual MarkdownDocument parse(const QString& text) const;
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
};

} // namespace tegu
