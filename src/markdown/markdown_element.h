#pragma once
// The parsed form of a message's Markdown: block elements holding lines of inline runs,
// with the JSON text cached in a message.

#include "platform/result.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>
#include <optional>

namespace tegu {

// One inline run. `text` holds the text of text/bold/code, the visible text of a link
// and the alternative text of an image; `url` is used by links and images only.
struct MarkdownInline {
    enum class Kind : quint8 { Text = 0, Bold = 1, Code = 2, Link = 3, Image = 4 };

    Kind kind = Kind::Text;
    QString text;
    QString url;

    static MarkdownInline plain(QString t) { return {Kind::Text, std::move(t), {}}; }
    static MarkdownInline bold(QString t) { return {Kind::Bold, std::move(t), {}}; }
    static MarkdownInline code(QString t) { return {Kind::Code, std::move(t), {}}; }
    static MarkdownInline link(QString t, QString u) { return {Kind::Link, std::move(t), std::move(u)}; }
    static MarkdownInline image(QString alt, QString u) { return {Kind::Image, std::move(alt), std::move(u)}; }

    const QString& alt() const { return text; }
    bool operator==(const MarkdownInline&) const = default;
};

struct MarkdownLine {
    QList<MarkdownInline> items;
    bool operator==(const MarkdownLine&) const = default;
};

struct MarkdownElement {
    enum class Kind : quint8 {
        Header,
        Line,
        UnorderedList,
        OrderedList,
        CodeBlock,
        LineBreak,
        BlockQuote,
        Table,
        HorizontalRule,
    };

    Kind kind = Kind::Line;
    qint64 number = 0;             // header level, line-break index
    QString text;                  // header text, code-block language
    QString code;                  // code-block code
    MarkdownLine line;             // line, block quote
    QList<MarkdownLine> items;     // list items, table header cells
    QList<QList<MarkdownLine>> rows; // table rows

    static MarkdownElement header(qint64 level, QString text);
    static MarkdownElement paragraphLine(MarkdownLine line);
    static MarkdownElement unorderedList(QList<MarkdownLine> items);
    static MarkdownElement orderedList(QList<MarkdownLine> items);
    static MarkdownElement codeBlock(QString language, QString code);
    static MarkdownElement lineBreak(qint64 index);
    static MarkdownElement blockQuote(MarkdownLine line);
    static MarkdownElement table(QList<MarkdownLine> headers, QList<QList<MarkdownLine>> rows);
    static MarkdownElement horizontalRule();

    qint64 level() const { return number; }
    qint64 index() const { return number; }
    const QString& language() const { return text; }
    const QList<MarkdownLine>& headers() const { return items; }

    // Computed from the content each time; equal content gives equal ids within one run.
    QString id() const;

    // Structural comparison of the fields the case uses (for tests and caches).
    bool sameContent(const MarkdownElement& o) const;
};

using MarkdownDocument = QList<MarkdownElement>;

} // namespace tegu

// Plain values over Qt's implicitly shared containers: lists may move them with memmove.
Q_DECLARE_TYPEINFO(tegu::MarkdownInline, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tegu::MarkdownLine, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tegu::MarkdownElement, Q_RELOCATABLE_TYPE);

namespace tegu {

namespace markdown_json {

// Compact UTF-8 JSON array text; nullopt when a text holds a lone surrogate (not UTF-8).
std::optional<QByteArray> encode(const MarkdownDocument& doc);
// The whole document or an error text ("Unknown type" for a type naming no case).
Result<MarkdownDocument, QString> decode(QByteArrayView utf8);

} // namespace markdown_json

bool sameDocument(const MarkdownDocument& a, const MarkdownDocument& b);

} // namespace tegu
