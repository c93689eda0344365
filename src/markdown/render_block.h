#pragma once
// Folding a parsed document into the blocks the renderer draws: runs of adjacent lines and
// lists become one styled text; every other element stands alone.

#include "markdown/markdown_element.h"

#include <QFont>
#include <QList>
#include <QString>
#include <utility>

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

// A text with runs of attributes.
class StyledText {
public:
    const QList<StyledRun>& runs() const { return m_runs; }
    const std::optional<ParagraphStyle>& paragraphStyle() const { return m_paragraph; }
    QString string() const;
    bool isEmpty() const;

    void append(QString text, std::optional<TextStyle> style);
    void append(const StyledText& other);
    void setParagraphStyle(const ParagraphStyle& p) { m_paragraph = p; }

    // Rich text for the text view. Only links a user may open get a target.
    QString toHtml(bool dark) const;

private:
    QList<StyledRun> m_runs;
    std::optional<ParagraphStyle> m_paragraph;
};

struct RenderBlock {
    enum class Kind : quint8 { Text, Code, Image, Header, Table, BlockQuote, HorizontalRule, LineBreak };
    Kind kind = Kind::Text;
    StyledText text;              // text
    QString language, code;       // code
    QString url, alt;             // image
    qint64 level = 0;             // header
    QString headerText;           // header
    QList<MarkdownLine> headers;  // table
    QList<QList<MarkdownLine>> rows;
    MarkdownLine quote;           // blockQuote
};

namespace markdown_render {

QList<RenderBlock> buildRenderBlocks(const MarkdownDocument& elements);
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
