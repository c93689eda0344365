#pragma once
// Folding a parsed document into the blocks the renderer draws: runs of adjacent lines and
// lists become one styled text; every other element stands alone.

#include "markdown/markdown_element.h"

#include <QFont>
#include <QMetaType>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <utility>

class QTextCursor;

namespace tegu {

// Named colours that follow the light or dark appearance.
enum class MarkdownColor : quint8 { Label, Red, Blue };

struct TextStyle {
    double size = 14;
    int weight = QFont::Normal;
    bool monospace = false;
    MarkdownColor color = MarkdownColor::Label;
    bool grayBackground = false; // 50 % grey at alpha 0.1
    bool underline = false;
    QString link; // link target, only when the url text parses as a URL
    bool operator==(const TextStyle&) const = default;
};

struct StyledRun {
    QString text;
    std::optional<TextStyle> style; // none: a separator without attributes of its own
    bool operator==(const StyledRun&) const = default;
};

struct ParagraphStyle {
    double lineHeightMultiple = 1.5;
    double lineSpacing = 2;
    double paragraphSpacing = 6;
    bool wordWrap = true;
    bool operator==(const ParagraphStyle&) const = default;
};

// A text with runs of attributes. The characters of all runs live in one string and each
// run is its end offset and an index into a small table of distinct styles, so that a
// text of a million runs (a line of failed markers) stays a few bytes per run.
class StyledText {
public:
    StyledText() = default;
    // Starts with these styles in its table. Texts built in one common style share one
    // table this way and never copy it.
    explicit StyledText(QList<TextStyle> styles) : m_styles(std::move(styles)) {}

    // The runs as they were appended (built on request).
    QList<StyledRun> runs() const;
    qsizetype runCount() const { return m_spans.size(); }
    std::optional<ParagraphStyle> paragraphStyle() const
    {
        return m_paragraph ? std::optional<ParagraphStyle>(*m_paragraph) : std::nullopt;
    }
    const QString& string() const { return m_text; }
    // No characters (runs of empty text may be present).
    bool isEmpty() const { return m_text.isEmpty(); }

    // Room for this many characters and runs in all, so that appending them allocates once.
    // Without room for characters, a first run appended still shares its characters.
    void reserve(qsizetype characters, qsizetype runs);
    void append(const QString& text, const std::optional<TextStyle>& style);
    void append(QStringView text, const std::optional<TextStyle>& style);
    void append(const StyledText& other);
    void setParagraphStyle(const ParagraphStyle& p);
    // The first n characters with their styles (the whole text when it is no longer).
    StyledText left(qsizetype n) const;

    // A link a user may open: its characters [from, to) and its target. Neighbouring runs of
    // one target (a link with a bold word) are one link.
    struct Link {
        qsizetype from = 0;
        qsizetype to = 0;
        QString target;
        bool operator==(const Link&) const = default;
    };
    // The links in order; offsets are also the positions in the document write() fills.
    QList<Link> links() const;

    // Rich text for the text view. Only links a user may open get a target.
    QString toHTML(bool dark) const;

    // The same text and formats as toHTML gives a text document, written at `cursor` without
    // markup, from character `from` on (the characters before it are there already).
    void write(QTextCursor& cursor, bool dark, qsizetype from = 0) const;
    // This text is `other` with more at its end: the same characters, styles and paragraph
    // style as far as `other` goes.
    bool extends(const StyledText& other) const;
    // The same characters, styles and paragraph style.
    bool operator==(const StyledText& other) const;

private:
    static constexpr qint32 kNoStyle = -1;
    struct Span {
        qsizetype end; // offset in m_text just past the run
        qint32 style;  // index in m_styles, or kNoStyle
    };
    qint32 styleIndex(const std::optional<TextStyle>& style);
    const TextStyle* styleOf(const Span& span) const { return span.style == kNoStyle ? nullptr : &m_styles[span.style]; }

    QString m_text;
    QList<Span> m_spans;
    QList<TextStyle> m_styles;
    // Shared: nearly every text has the one standard style, and a block of one short line
    // (a million of them in some answers) should not carry a copy of it.
    std::shared_ptr<const ParagraphStyle> m_paragraph;
};

// A text block's styled text as its view gets it: shared, with the appearance to draw it in.
struct StyledTextValue {
    std::shared_ptr<const StyledText> text;
    bool dark = false;
    bool operator==(const StyledTextValue& o) const
    {
        return dark == o.dark && (text == o.text || (text && o.text && *text == *o.text));
    }
};

// One block of the stack. Rules and line breaks carry nothing beyond their kind, so a
// document of a million blank lines costs a few bytes per block.
class RenderBlock {
public:
    enum class Kind : quint8 { Text, Code, Image, Header, Table, BlockQuote, HorizontalRule, LineBreak };

    static RenderBlock text(StyledText text);
    static RenderBlock code(QString language, QString code);
    // A code block drawn in part: `shown` is the first part of `whole`.
    static RenderBlock cutCode(QString language, QString shown, QString whole);
    static RenderBlock image(QString url, QString alt);
    static RenderBlock header(qint64 level, QString text);
    static RenderBlock table(QList<MarkdownLine> headers, QList<QList<MarkdownLine>> rows);
    static RenderBlock blockQuote(MarkdownLine line);
    static RenderBlock horizontalRule() { return RenderBlock(Kind::HorizontalRule); }
    static RenderBlock lineBreak() { return RenderBlock(Kind::LineBreak); }

    Kind kind() const { return m_kind; }
    const StyledText& styledText() const;                                          // text
    std::shared_ptr<const StyledText> sharedStyledText() const;                    // text, or none
    const QString& language() const { return pair(Kind::Code).first; }             // code
    const QString& code() const { return pair(Kind::Code).second; }
    bool isCutCode() const;
    const QString& wholeCode() const; // the whole block's code, of which code() may be a first part
    const QString& url() const { return pair(Kind::Image).first; }                 // image
    const QString& alt() const { return pair(Kind::Image).second; }
    qint64 level() const;                                                          // header
    const QString& headerText() const { return pair(Kind::Header).second; }
    const QList<MarkdownLine>& headers() const { return table().first; }          // table
    const QList<QList<MarkdownLine>>& rows() const { return table().second; }
    const MarkdownLine& quote() const;                                             // blockQuote

private:
    // What a block holds beyond its kind, one type per kind: a text block holds only its
    // styled text. Rules and line breaks hold nothing.
    using Pair = std::pair<QString, QString>;
    using Table = std::pair<QList<MarkdownLine>, QList<QList<MarkdownLine>>>;
    struct Header {
        qint64 level;
        Pair texts; // second: the header text
    };
    struct Code {
        Pair texts;    // the language and the code drawn
        QString whole; // the whole code when the drawn one is its first part only, else null
    };
    RenderBlock(Kind kind, std::shared_ptr<const void> content) : m_kind(kind), m_content(std::move(content)) {}
    explicit RenderBlock(Kind kind) : m_kind(kind) {}
    template <typename T>
    const T* as(Kind kind) const;
    const Pair& pair(Kind kind) const;
    const Table& table() const;

    Kind m_kind;
    std::shared_ptr<const void> m_content;
};

} // namespace tegu

// Plain values over Qt's implicitly shared containers: lists may move them with memmove.
Q_DECLARE_TYPEINFO(tegu::TextStyle, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tegu::StyledRun, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tegu::StyledText, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tegu::RenderBlock, Q_RELOCATABLE_TYPE);

namespace tegu {
namespace markdown_render {

QList<RenderBlock> buildRenderBlocks(const MarkdownDocument& elements);

// The folding of elements[from..] when no text is pending before elements[from] (true
// for element 0 and for every element whose restart point is set). restartPoints gets
// one entry per element from `from` on, plus one for the end: the number of blocks the
// returned list holds before that element when no text is pending there, else -1. A
// later folding may start again at any such element and keep the blocks before it.
// `enough`, when given, is asked with the blocks so far before each element at which no text
// is pending; true stops the folding there: the last restart point is then that element's.
QList<RenderBlock> buildRenderBlocks(const MarkdownDocument& elements, qsizetype from, QList<qsizetype>* restartPoints,
                                     const std::function<bool(const QList<RenderBlock>&)>& enough = {});

// The styled runs and the (url, alt) of each image run, in order.
std::pair<StyledText, QList<std::pair<QString, QString>>> attributedLine(double size, int weight,
                                                                        const QList<MarkdownInline>& runs);
StyledText attributedInlines(double size, int weight, const QList<MarkdownInline>& runs);
StyledText attributedUnorderedList(const QList<MarkdownLine>& items);
StyledText attributedOrderedList(const QList<MarkdownLine>& items);
// Plain text of a table cell: link text for links, alt text (possibly empty) for images.
QString lineText(const MarkdownLine& line);

// Links in answers open only for these schemes; others stay styled but inert.
bool isActivatableLink(const QString& url);

QString colorName(MarkdownColor c, bool dark);

} // namespace markdown_render
} // namespace tegu

Q_DECLARE_METATYPE(tegu::StyledTextValue)
