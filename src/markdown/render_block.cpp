/*
 * Folds parsed markdown elements into the blocks a view draws, and renders a block's styled text
 * as an HTML string or straight into a QTextCursor. A styled text is one character buffer plus
 * spans; a span holds only its exclusive end and an index into a style table, so it starts where
 * the one before it ends. buildRenderBlocks gathers consecutive lines and lists into one pending
 * text, which any other element closes before becoming a block of its own. Blocks hold their
 * content as shared const data under a kind tag, and the reference accessors fall back to an empty
 * static when the kind differs.
 */
#include "markdown/render_block.h"

#include "platform/huge_pages.h"

#include <QColor>
#include <QTextCursor>
#include <QTextFormat>
#include <QUrl>
#include <QVarLengthArray>

namespace tegu {

// Spans ending at 2 and 5 over "abcde" come back as the runs "ab" and "cde".
QList<StyledRun> StyledText::runs() const
{
    QList<StyledRun> out;
    out.reserve(m_spans.size());
    qsizetype start = 0;
    for (const Span& span : m_spans) {
        StyledRun run{m_text.sliced(start, span.end - start), std::nullopt};
        if (span.style != kNoStyle)
            run.style = m_styles[span.style];
        out.append(std::move(run));
        start = span.end;
    }
    return out;
}

// Searches only the last four entries, so the table may hold equal styles twice: after five
// distinct styles, the first one asked for again is not seen and is appended as a sixth. Styles
// must therefore be compared by value, never by index.
qint32 StyledText::styleIndex(const std::optional<TextStyle>& style)
{
    if (!style)
        return kNoStyle;
    // Neighbouring runs mostly repeat a recent style; a few steps back find nearly all.
    // Reading leaves a shared table shared.
    constexpr qsizetype kLookBack = 4;
    const QList<TextStyle>& styles = std::as_const(m_styles);
    for (qsizetype i = styles.size() - 1; i >= 0 && i >= styles.size() - kLookBack; --i)
        if (styles[i] == *style)
            return qint32(i);
    // Appending detaches a table shared with other texts, and indices already stored in spans stay
    // valid because entries are neither moved nor removed.
    m_styles.append(*style);
    return qint32(m_styles.size() - 1);
}

// Texts with the default paragraph style share one static object instead of allocating their own.
// toHTML and write read a null pointer as that same default.
void StyledText::setParagraphStyle(const ParagraphStyle& p)
{
    static const auto standard = std::make_shared<const ParagraphStyle>();
    m_paragraph = p == *standard ? standard : std::make_shared<const ParagraphStyle>(p);
}

void StyledText::reserve(qsizetype characters, qsizetype runs)
{
    // Zero characters must leave the capacity at zero: append takes over the first run's buffer
    // only while nothing has been reserved.
    if (characters > 0)
        m_text.reserve(characters);
    if (runs > 0)
        m_spans.reserve(runs);
    // Runs after both reservations, because a later reallocation would move the data to another
    // buffer. constData does not detach a shared one.
    adviseHugePages(m_text.constData(), m_text.capacity() * qsizetype(sizeof(QChar)));
    adviseHugePages(m_spans.constData(), m_spans.capacity() * qsizetype(sizeof(Span)));
}

void StyledText::append(const QString& text, const std::optional<TextStyle>& style)
{
    // The capacity test keeps a reservation made earlier, which a plain assignment would throw
    // away.
    if (m_text.isEmpty() && m_text.capacity() == 0)
        m_text = text; // shares the run's characters
    else
        m_text += text;
    // The end is read after the text has grown. An empty run still adds a span, one that ends
    // where it starts, so code walking the spans has to cope with empty ones.
    m_spans.append(Span{m_text.size(), styleIndex(style)});
}

void StyledText::append(QStringView text, const std::optional<TextStyle>& style)
{
    m_text += text;
    m_spans.append(Span{m_text.size(), styleIndex(style)});
}

void StyledText::append(const StyledText& other)
{
    // The test is on spans, not characters. The assignment replaces the whole object, so this
    // text's own paragraph style is saved before it and put back after.
    if (m_spans.isEmpty()) {
        // Implicitly shared: taking over the other's runs copies nothing.
        const auto paragraph = m_paragraph;
        *this = other;
        m_paragraph = paragraph;
        return;
    }
    // Tables that share storage give a style the same index in both texts, so the spans can be
    // copied as they are. Otherwise each of the other's styles is first looked up or added here,
    // and `styles` maps old index to new.
    const bool sameTable = m_styles.constData() == other.m_styles.constData() && m_styles.size() >= other.m_styles.size();
    QVarLengthArray<qint32, 8> styles;
    if (!sameTable)
        for (const TextStyle& style : other.m_styles)
            styles.append(styleIndex(style));
    const qsizetype offset = m_text.size();
    m_text += other.m_text;
    // No exact reservation: a text grows one line at a time, and reserving the exact size
    // would reallocate and copy every run for each line.
    for (const Span& span : other.m_spans) {
        // Ends are shifted by the length before the append: onto 6 characters, ends 2 and 5 become
        // 8 and 11. The no-style mark is no index and must not go through the map.
        const qint32 style = span.style == kNoStyle || sameTable ? span.style : styles[span.style];
        m_spans.append(Span{offset + span.end, style});
    }
}

namespace {

// Two null pointers mean two unstyled runs, which are equal; one null against a style is not.
bool sameStyle(const TextStyle* a, const TextStyle* b)
{
    return a == b || (a && b && *a == *b);
}

} // namespace

// Span boundaries count as well: the same characters in the same styles but cut into different
// spans compare unequal. Styles are compared by value, since equal texts may number them
// differently.
bool StyledText::operator==(const StyledText& other) const
{
    if (m_text != other.m_text || m_spans.size() != other.m_spans.size() || paragraphStyle() != other.paragraphStyle())
        return false;
    for (qsizetype i = 0; i < m_spans.size(); ++i)
        if (m_spans[i].end != other.m_spans[i].end || !sameStyle(styleOf(m_spans[i]), other.styleOf(other.m_spans[i])))
            return false;
    return true;
}

// Cuts to at most n characters, one fewer when the cut would split a surrogate pair. A negative n
// gives an empty text.
StyledText StyledText::left(qsizetype n) const
{
    if (n >= m_text.size())
        return *this;
    // never half of a surrogate pair
    if (n > 0 && m_text.at(n - 1).isHighSurrogate())
        --n;
    // The whole style table is taken over, even styles the shorter text no longer uses, so that
    // the copied indices keep their meaning.
    StyledText out(m_styles);
    out.m_paragraph = m_paragraph;
    out.m_text = m_text.left(qMax<qsizetype>(n, 0));
    for (const Span& span : m_spans) {
        // With spans ending at 3 and 8 and n = 5, the ends become 3 and 5, and the loop stops
        // there so that no empty spans trail behind.
        out.m_spans.append(Span{qMin(span.end, out.m_text.size()), span.style});
        if (span.end >= out.m_text.size())
            break;
    }
    return out;
}

// Returns half-open ranges, from included and to excluded, of the characters whose link
// isActivatableLink accepts. That check runs once per style, not once per span.
QList<StyledText::Link> StyledText::links() const
{
    QList<Link> out;
    // which of the few styles link somewhere a user may open (most texts have none)
    QVarLengthArray<bool, 8> opens;
    bool any = false;
    for (const TextStyle& s : m_styles) {
        opens.append(!s.link.isEmpty() && markdown_render::isActivatableLink(s.link));
        any |= opens.last();
    }
    if (!any)
        return out;
    qsizetype start = 0;
    for (const Span& span : m_spans) {
        const qsizetype from = start;
        start = span.end;
        if (span.style == kNoStyle || !opens[span.style] || span.end == from)
            continue;
        const QString& target = m_styles[span.style].link;
        // A link cut into several spans is reported once: spans 0 to 4 and 4 to 9 with one target
        // give a single link from 0 to 9. Other text between them keeps two links apart.
        if (!out.isEmpty() && out.last().to == from && out.last().target == target)
            out.last().to = span.end;
        else
            out.append(Link{from, span.end, target});
    }
    return out;
}

// Tells whether this text starts with the other one, character for character and style for style.
// Unlike operator==, it accepts a run that has grown or been cut differently.
bool StyledText::extends(const StyledText& other) const
{
    if (!m_text.startsWith(other.m_text) || paragraphStyle() != other.paragraphStyle())
        return false;
    // every character of the other in the same style here
    qsizetype j = 0;
    qsizetype start = 0;
    for (const Span& span : other.m_spans) {
        if (span.end == start)
            continue;
        // Skips the spans here that end before the other's span begins. j never moves back, so
        // both lists are walked once.
        while (j < m_spans.size() && m_spans[j].end <= start)
            ++j;
        // Every span here that reaches into the other's span must have its style. For the other's
        // span 0 to 5 against ends 3 and 8, both are compared, and the second covers the rest. j
        // stays on that span, since it may also cover the start of the next one.
        for (;; ++j) {
            if (j == m_spans.size() || !sameStyle(styleOf(m_spans[j]), other.styleOf(span)))
                return false;
            if (m_spans[j].end >= span.end)
                break;
        }
        start = span.end;
    }
    return true;
}

namespace markdown_render {

// The name goes into CSS in spanStyle and through QColor in charFormat, so it has to be in a form
// that both read.
QString colorName(MarkdownColor c, bool dark)
{
    switch (c) {
    case MarkdownColor::Label:
        return dark ? QStringLiteral("#e6e6e6") : QStringLiteral("#1d1d1f");
    case MarkdownColor::Red:
        return dark ? QStringLiteral("#ff6961") : QStringLiteral("#d70015");
    case MarkdownColor::Blue:
        return dark ? QStringLiteral("#4da3ff") : QStringLiteral("#0060df");
    }
    return {};
}

// Decides for the HTML, the cursor output and links() alike which targets become links. A relative
// URL has no scheme and fails, as do a web URL without a host and a mailto without a recipient.
bool isActivatableLink(const QString& url)
{
    const QUrl u(url, QUrl::StrictMode);
    if (!u.isValid())
        return false;
    const QString scheme = u.scheme().toLower();
    if (scheme == u"mailto")
        return !u.path().isEmpty();
    return (scheme == u"http" || scheme == u"https") && !u.host().isEmpty();
}

} // namespace markdown_render

namespace {

// An empty result means the character is written as it is. The double quote is included because
// link targets are escaped with this too and stand inside a double-quoted attribute.
QLatin1String entityOf(QChar c)
{
    switch (c.unicode()) {
    case u'<': return QLatin1String("&lt;");
    case u'>': return QLatin1String("&gt;");
    case u'&': return QLatin1String("&amp;");
    case u'"': return QLatin1String("&quot;");
    default: return QLatin1String();
    }
}

void appendEscaped(QString& out, QStringView text)
{
    qsizetype plain = 0; // start of the characters not yet written
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QLatin1String entity = entityOf(text[i]);
        if (entity.isEmpty())
            continue;
        // Characters that need no entity are written in one piece: for "a&b" this adds "a", then
        // the entity, and the "b" follows after the loop.
        out += text.sliced(plain, i - plain);
        out += entity;
        plain = i + 1;
    }
    out += text.sliced(plain);
}

qsizetype escapedLength(QStringView text)
{
    qsizetype length = text.size();
    // Must count exactly what appendEscaped writes: "a&b" is 3 characters, and the five-character
    // entity adds 4, giving 7. The lower bound of 0 keeps plain characters, whose entity is empty,
    // from subtracting one.
    for (const QChar c : text)
        length += qMax<qsizetype>(entityOf(c).size() - 1, 0);
    return length;
}

// The two passes over a text's markup: the first only measures it, so that the second
// writes into one buffer of the exact size, never grown, copied or shrunk.
struct MarkupLength {
    qsizetype length = 0;
    void put(QStringView s) { length += s.size(); }
    void putEscaped(QStringView s) { length += escapedLength(s); }
};
// Offers the same two operations as MarkupLength, because the lambda in toHTML is instantiated
// with both. A new operation has to be added to the two together.
struct MarkupWriter {
    QString& out;
    void put(QStringView s) { out += s; }
    void putEscaped(QStringView s) { appendEscaped(out, s); }
};

QString spanStyle(const TextStyle& s, bool dark)
{
    QString css = QStringLiteral("font-size:%1px;font-weight:%2;color:%3;")
                      .arg(s.size)
                      .arg(s.weight >= QFont::Bold ? 700 : 400)
                      .arg(markdown_render::colorName(s.color, dark));
    if (s.monospace)
        css += QStringLiteral("font-family:monospace;");
    if (s.grayBackground)
        css += QStringLiteral("background-color:rgba(128,128,128,0.1);");
    // The value none is written out too, since an anchor is otherwise underlined by default.
    css += s.underline ? QStringLiteral("text-decoration:underline;") : QStringLiteral("text-decoration:none;");
    return css;
}

// The markup around a run, which depends only on its style and the appearance.
struct RunMarkup {
    QString open, close;
};

// A target that may not be opened gets no anchor but keeps its link colour and underline through
// the span.
RunMarkup makeRunMarkup(const TextStyle& style, bool dark)
{
    const QString css = spanStyle(style, dark);
    const bool anchor = !style.link.isEmpty() && markdown_render::isActivatableLink(style.link);
    RunMarkup m;
    if (anchor) {
        m.open += QStringLiteral("<a href=\"");
        // A quote or ampersand in the target would otherwise end the attribute or be read as an
        // entity.
        appendEscaped(m.open, style.link);
        m.open += QStringLiteral("\" style=\"") + css + QStringLiteral("\">");
    }
    m.open += QStringLiteral("<span style=\"") + css + QStringLiteral("\">");
    m.close = anchor ? QStringLiteral("</span></a>") : QStringLiteral("</span>");
    return m;
}

// The blocks of an answer mostly share a handful of styles, and a document of many short
// blocks would otherwise format the same markup again for each: the last few are kept per
// thread (texts are rendered on workers too).
RunMarkup runMarkup(const TextStyle& style, bool dark)
{
    struct Entry {
        TextStyle style;
        bool dark;
        RunMarkup markup;
    };
    constexpr qsizetype kKept = 8;
    thread_local QVarLengthArray<Entry, kKept> recent;
    thread_local qsizetype next = 0; // the entry replaced next once all are taken
    // The appearance is part of the key, as the colours in the markup depend on it.
    for (const Entry& e : recent)
        if (e.dark == dark && e.style == style)
            return e.markup;
    Entry entry{style, dark, makeRunMarkup(style, dark)};
    if (recent.size() < kKept) {
        recent.append(std::move(entry));
        return recent.last().markup;
    }
    // Entries are replaced in a ring: the ninth distinct style overwrites entry 0, the tenth entry
    // 1, and after entry 7 it starts over.
    recent[next] = std::move(entry);
    const RunMarkup& markup = recent[next].markup;
    next = (next + 1) % kKept;
    return markup;
}

// The opening of a paragraph, kept for the last style asked (nearly every text has the
// same one).
QString paragraphOpening(const ParagraphStyle& p)
{
    // The line height multiple is written as a percentage, so 1.5 becomes 150%. Being per thread,
    // the kept value needs no lock.
    thread_local std::optional<std::pair<ParagraphStyle, QString>> last;
    if (!last || last->first != p)
        last.emplace(p, QStringLiteral("<p style=\"margin-top:0px;margin-bottom:%1px;line-height:%2%;white-space:pre-wrap;\">")
                            .arg(p.paragraphSpacing)
                            .arg(p.lineHeightMultiple * 100));
    return last->second;
}

} // namespace

QString StyledText::toHTML(bool dark) const
{
    const QString pOpen = paragraphOpening(m_paragraph ? *m_paragraph : ParagraphStyle{});
    static const QString pClose = QStringLiteral("</p>");
    // Indexed by a span's style, so it needs one entry per table entry, in table order.
    QVarLengthArray<RunMarkup, 4> markups;
    markups.reserve(m_styles.size());
    for (const TextStyle& style : m_styles)
        markups.append(runMarkup(style, dark));

    const QStringView all = m_text;
    // Runs once to measure and once to write. It must make the same calls both times, or the
    // reserved size no longer fits what is written.
    const auto write = [&](auto& sink) {
        sink.put(pOpen);
        qsizetype start = 0;
        for (const Span& span : m_spans) {
            const RunMarkup* markup = span.style == kNoStyle ? nullptr : &markups[span.style];
            // Each line feed starts a new paragraph, as in the platform's text system.
            const QStringView upToRunEnd = all.first(span.end);
            while (true) {
                // For a run "a", feed, "b" this finds the feed, writes "a", closes and reopens the
                // paragraph, then finds no further feed and writes "b" up to the run's end. A feed
                // at the very end leaves start equal to the run's end, so the new paragraph is
                // opened and no empty run is written.
                qsizetype end = upToRunEnd.indexOf(QLatin1Char('\n'), start);
                if (end < 0)
                    end = span.end;
                if (end > start) {
                    if (markup)
                        sink.put(markup->open);
                    sink.putEscaped(all.sliced(start, end - start));
                    if (markup)
                        sink.put(markup->close);
                }
                if (end == span.end)
                    break;
                sink.put(pClose);
                sink.put(pOpen);
                start = end + 1;
            }
            start = span.end;
        }
        sink.put(pClose);
    };

    MarkupLength length;
    write(length);
    QString html;
    html.reserve(length.length);
    adviseHugePages(html.constData(), html.capacity() * qsizetype(sizeof(QChar)));
    MarkupWriter writer{html};
    write(writer);
    return html;
}

namespace {

// What the markup of toHTML makes of a run's style.
QTextCharFormat charFormat(const TextStyle& s, bool dark)
{
    QTextCharFormat f;
    // Set as a pixel size, since the markup gives the size in px, and rounded to whole pixels:
    // 13.5 becomes 14.
    f.setProperty(QTextFormat::FontPixelSize, qRound(s.size));
    f.setFontWeight(s.weight >= QFont::Bold ? QFont::Bold : QFont::Normal);
    f.setForeground(QColor(markdown_render::colorName(s.color, dark)));
    if (s.monospace)
        f.setFontFamilies(QStringList{QStringLiteral("monospace")});
    if (s.grayBackground)
        f.setBackground(QColor(128, 128, 128, 25)); // rgba(128,128,128,0.1) in the markup

    f.setFontUnderline(s.underline);
    if (!s.link.isEmpty() && markdown_render::isActivatableLink(s.link)) {
        f.setAnchor(true);
        f.setAnchorHref(s.link);
    }
    return f;
}

QTextBlockFormat blockFormat(const ParagraphStyle& p)
{
    QTextBlockFormat f; // no top margin
    f.setBottomMargin(p.paragraphSpacing);
    // Proportional height takes a percentage, as the markup does.
    f.setLineHeight(p.lineHeightMultiple * 100, QTextBlockFormat::ProportionalHeight);
    return f;
}

} // namespace

// Inserts the characters from `from` on at the cursor. With a `from` above 0 the cursor's current
// paragraph is continued and its format left alone, so text already in the document can be
// lengthened without being written again.
void StyledText::write(QTextCursor& cursor, bool dark, qsizetype from) const
{
    const QTextBlockFormat paragraph = blockFormat(m_paragraph ? *m_paragraph : ParagraphStyle{});
    if (from == 0)
        cursor.setBlockFormat(paragraph);
    QVarLengthArray<QTextCharFormat, 4> formats;
    for (const TextStyle& style : m_styles)
        formats.append(charFormat(style, dark));
    const QTextCharFormat none;
    const QStringView all = m_text;
    qsizetype start = 0;
    for (const Span& span : m_spans) {
        // With spans ending at 4 and 9 and from = 6, the first span is skipped and the second
        // starts at 6 instead of 4. start has to advance before the skip, or the next span would
        // begin too early.
        const qsizetype begin = qMax(start, from);
        start = span.end;
        if (begin >= span.end)
            continue;
        const QTextCharFormat& format = span.style == kNoStyle ? none : formats[span.style];
        // each line feed starts a new paragraph, as in the markup
        QStringView rest = all.sliced(begin, span.end - begin);
        while (!rest.isEmpty()) {
            const qsizetype feed = rest.indexOf(QLatin1Char('\n'));
            const QStringView line = feed < 0 ? rest : rest.first(feed);
            if (!line.isEmpty())
                cursor.insertText(line.toString(), format);
            if (feed < 0)
                break;
            // The new paragraph begins with an empty character format, so that the run's link or
            // background is not carried into it.
            cursor.insertBlock(paragraph, none);
            rest = rest.sliced(feed + 1);
        }
    }
}

// The cast from the untyped content is right only because each factory below stores the type that
// belongs to its kind. A new kind needs a factory and an accessor that agree on it.
template <typename T>
const T* RenderBlock::as(Kind kind) const
{
    return m_kind == kind ? static_cast<const T*>(m_content.get()) : nullptr;
}

std::shared_ptr<const StyledText> RenderBlock::sharedStyledText() const
{
    if (m_kind != Kind::Text || !m_content)
        return nullptr;
    // Points at the text while sharing ownership of the block's content, so the text outlives the
    // block itself.
    return std::shared_ptr<const StyledText>(m_content, static_cast<const StyledText*>(m_content.get()));
}

const StyledText& RenderBlock::styledText() const
{
    static const StyledText none;
    const StyledText* t = as<StyledText>(Kind::Text);
    return t ? *t : none;
}

// Header and Code keep their pair inside a larger struct and need their own cast. For other kinds
// the content is read as a Pair, so only a kind stored as one, such as Image, may be passed.
const RenderBlock::Pair& RenderBlock::pair(Kind kind) const
{
    static const Pair none;
    if (kind == Kind::Header) {
        const Header* h = as<Header>(Kind::Header);
        return h ? h->texts : none;
    }
    if (kind == Kind::Code) {
        const Code* c = as<Code>(Kind::Code);
        return c ? c->texts : none;
    }
    const Pair* p = as<Pair>(kind);
    return p ? *p : none;
}

// The null state of `whole` is the mark: null for a complete block, while an empty but non-null
// string still means cut.
bool RenderBlock::isCutCode() const
{
    const Code* c = as<Code>(Kind::Code);
    return c && !c->whole.isNull();
}

const QString& RenderBlock::wholeCode() const
{
    return isCutCode() ? as<Code>(Kind::Code)->whole : code();
}

qint64 RenderBlock::level() const
{
    const Header* h = as<Header>(Kind::Header);
    return h ? h->level : 0;
}

const RenderBlock::Table& RenderBlock::table() const
{
    static const Table none;
    const Table* t = as<Table>(Kind::Table);
    return t ? *t : none;
}

const MarkdownLine& RenderBlock::quote() const
{
    static const MarkdownLine none;
    const MarkdownLine* q = as<MarkdownLine>(Kind::BlockQuote);
    return q ? *q : none;
}

RenderBlock RenderBlock::text(StyledText text)
{
    return RenderBlock(Kind::Text, std::make_shared<const StyledText>(std::move(text)));
}

RenderBlock RenderBlock::code(QString language, QString code)
{
    return RenderBlock(Kind::Code, std::make_shared<const Code>(Code{Pair(std::move(language), std::move(code)), QString()}));
}

RenderBlock RenderBlock::cutCode(QString language, QString shown, QString whole)
{
    if (whole.isNull())
        whole = QStringLiteral(""); // not null: the mark of a cut block
    return RenderBlock(Kind::Code, std::make_shared<const Code>(Code{Pair(std::move(language), std::move(shown)), std::move(whole)}));
}

RenderBlock RenderBlock::image(QString url, QString alt)
{
    return RenderBlock(Kind::Image, std::make_shared<const Pair>(std::move(url), std::move(alt)));
}

RenderBlock RenderBlock::header(qint64 level, QString text)
{
    // The header's text goes into the second half of the pair; the first stays empty.
    return RenderBlock(Kind::Header, std::make_shared<const Header>(Header{level, Pair({}, std::move(text))}));
}

RenderBlock RenderBlock::table(QList<MarkdownLine> headers, QList<QList<MarkdownLine>> rows)
{
    return RenderBlock(Kind::Table, std::make_shared<const Table>(std::move(headers), std::move(rows)));
}

RenderBlock RenderBlock::blockQuote(MarkdownLine line)
{
    return RenderBlock(Kind::BlockQuote, std::make_shared<const MarkdownLine>(std::move(line)));
}

namespace markdown_render {

namespace {

TextStyle baseStyle(double size, int weight)
{
    TextStyle s;
    s.size = size;
    s.weight = weight;
    return s;
}

// Appends runs in one base style. Neighbouring links mostly repeat one target, whose
// check as a URL is then made once.
class RunStyler {
public:
    RunStyler(double size, int weight) : m_base(baseStyle(size, weight)) {}

    // An empty text whose style table starts with the base style. Every caller here uses
    // 14 points regular: those texts all share one table.
    StyledText newText() const
    {
        // Plain runs find their style in this table and add nothing, so such texts keep sharing
        // its storage and StyledText::append can copy their spans without mapping styles.
        static const QList<TextStyle> regular{baseStyle(14, QFont::Normal)};
        if (m_base == regular.first())
            return StyledText(regular);
        return StyledText(QList<TextStyle>{m_base});
    }

    // A text sized for these runs: a line of many runs is written without growing, and the
    // run list of a line of one run is one element, not the few a growing list starts with.
    // A line of one run keeps sharing that run's characters.
    StyledText newText(const QList<MarkdownInline>& runs) const
    {
        StyledText text = newText();
        // Stays 0 for a single run, so that append can share its characters. Otherwise the sum is
        // exact: a text run "ab" and a code run "x" need 2 + 3, because code is padded with a
        // space on each side.
        qsizetype characters = 0;
        if (runs.size() > 1)
            for (const MarkdownInline& run : runs)
                if (run.kind != MarkdownInline::Kind::Image)
                    characters += run.text.size() + (run.kind == MarkdownInline::Kind::Code ? 2 : 0);
        text.reserve(characters, runs.size());
        return text;
    }

    // Image runs add nothing here; attributedLine hands them back separately, while
    // attributedInlines drops them.
    void append(StyledText& out, const MarkdownInline& run)
    {
        TextStyle s = m_base;
        switch (run.kind) {
        case MarkdownInline::Kind::Text:
            out.append(run.text, s);
            break;
        case MarkdownInline::Kind::Bold:
            s.weight = QFont::Bold;
            out.append(run.text, s);
            break;
        case MarkdownInline::Kind::Code:
            s.monospace = true;
            s.size = m_base.size - 1;
            s.weight = QFont::Normal;
            s.color = MarkdownColor::Red;
            s.grayBackground = true;
            // The padding belongs to the text, so the grey background covers it and positions in
            // the text count it.
            out.append(QLatin1Char(' ') + run.text + QLatin1Char(' '), s);
            break;
        case MarkdownInline::Kind::Link:
            s.color = MarkdownColor::Blue;
            s.underline = true;
            // Any valid URL is stored, whatever its scheme; whether it may be opened is decided
            // later by isActivatableLink. An invalid one leaves the run looking like a link
            // without a target.
            if (isUrl(run.url))
                s.link = run.url;
            out.append(run.text, s);
            break;
        case MarkdownInline::Kind::Image:
            break;
        }
    }

private:
    bool isUrl(const QString& url)
    {
        if (url.isEmpty())
            return false;
        if (!m_checkedUrl || *m_checkedUrl != url) {
            m_checkedUrl = url;
            m_checkedIsUrl = QUrl(url, QUrl::StrictMode).isValid();
        }
        return m_checkedIsUrl;
    }

    TextStyle m_base;
    std::optional<QString> m_checkedUrl;
    bool m_checkedIsUrl = false;
};

StyledText attributedList(const QList<MarkdownLine>& items, bool ordered)
{
    RunStyler styler(14, QFont::Normal);
    StyledText out = styler.newText();
    const TextStyle prefix = baseStyle(14, QFont::Normal);
    for (qsizetype i = 0; i < items.size(); ++i) {
        // Numbers follow the position in the list, starting at 1. Items are separated by a feed
        // and none follows the last, so the list can be joined to other text by the caller's own
        // feed.
        out.append(ordered ? QString::number(i + 1) + QStringLiteral(". ") : QStringLiteral("• "), prefix);
        for (const MarkdownInline& run : items[i].items)
            styler.append(out, run);
        if (i + 1 < items.size())
            out.append(u"\n", std::nullopt);
    }
    return out;
}

} // namespace

// Returns the line's text and, apart from it, its images as URL and alternative text. An image
// between "a" and "b" gives the text "ab" plus one image, so its place within the line is not
// kept.
std::pair<StyledText, QList<std::pair<QString, QString>>> attributedLine(double size, int weight,
                                                                        const QList<MarkdownInline>& runs)
{
    RunStyler styler(size, weight);
    StyledText text = styler.newText(runs);
    QList<std::pair<QString, QString>> images;
    for (const MarkdownInline& run : runs) {
        if (run.kind == MarkdownInline::Kind::Image)
            images.append({run.url, run.text});
        else
            styler.append(text, run);
    }
    return {std::move(text), std::move(images)};
}

StyledText attributedInlines(double size, int weight, const QList<MarkdownInline>& runs)
{
    RunStyler styler(size, weight);
    StyledText text = styler.newText(runs);
    for (const MarkdownInline& run : runs)
        styler.append(text, run);
    return text;
}

StyledText attributedUnorderedList(const QList<MarkdownLine>& items)
{
    return attributedList(items, false);
}

StyledText attributedOrderedList(const QList<MarkdownLine>& items)
{
    return attributedList(items, true);
}

// Joins the raw text of every run, an image's included and code without its padding.
QString lineText(const MarkdownLine& line)
{
    QString out;
    for (const MarkdownInline& r : line.items)
        out += r.text;
    return out;
}

QList<RenderBlock> buildRenderBlocks(const MarkdownDocument& elements)
{
    return buildRenderBlocks(elements, 0, nullptr);
}

// Folds the elements from `from` on. For each element reached, and for the end, restartPoints gets
// the number of blocks made so far, or -1 while a text is still open. Header, line, line, code
// gives 0, 1, -1, -1 and 3 at the end. The numbers count from this call's first block, not from
// the document's.
QList<RenderBlock> buildRenderBlocks(const MarkdownDocument& elements, qsizetype from, QList<qsizetype>* restartPoints,
                                     const std::function<bool(const QList<RenderBlock>&)>& enough)
{
    using K = MarkdownElement::Kind;
    const ParagraphStyle shared;
    QList<RenderBlock> out;
    out.reserve(elements.size() - from);
    adviseHugePages(out.constData(), out.capacity() * qsizetype(sizeof(RenderBlock)));
    StyledText pending;
    if (restartPoints) {
        restartPoints->clear();
        restartPoints->reserve(elements.size() - from + 1);
        adviseHugePages(restartPoints->constData(), restartPoints->capacity() * qsizetype(sizeof(qsizetype)));
    }

    const auto flush = [&] {
        if (pending.isEmpty())
            return;
        // Set only here, because appending to the pending text keeps its paragraph style and
        // ignores that of the text appended.
        pending.setParagraphStyle(shared);
        out.append(RenderBlock::text(std::move(pending)));
        // The moved-from text is replaced so that the next element starts from a known empty one.
        pending = StyledText();
    };
    const auto standalone = [&](RenderBlock block) {
        // The open text comes earlier in the document, so it has to be appended first.
        flush();
        out.append(std::move(block));
    };
    const auto appendText = [&](const StyledText& t, bool onlyIfNonEmpty) {
        if (onlyIfNonEmpty && t.isEmpty())
            return;
        // The feed keeps joined elements in paragraphs of their own. A line holding only images is
        // dropped before this point, so it leaves no blank paragraph.
        if (!pending.isEmpty())
            pending.append(u"\n", std::nullopt);
        pending.append(t);
    };
    const auto markRestartPoint = [&] {
        if (restartPoints)
            restartPoints->append(pending.isEmpty() ? out.size() : -1);
    };

    for (qsizetype i = from; i < elements.size(); ++i) {
        // Asked only while no text is open, so stopping early never cuts a text block that later
        // elements would have joined.
        if (enough && pending.isEmpty() && enough(out))
            break;
        markRestartPoint();
        const MarkdownElement& e = elements[i];
        switch (e.kind) {
        case K::Header:
            standalone(RenderBlock::header(e.number, e.text));
            break;
        case K::Line: {
            const auto [text, images] = attributedLine(14, QFont::Normal, e.line.items);
            appendText(text, true);
            // Images follow the whole text of their line, and the next line starts a new text
            // block after them.
            if (!images.isEmpty()) {
                flush();
                for (const auto& [url, alt] : images)
                    standalone(RenderBlock::image(url, alt));
            }
            break;
        }
        case K::UnorderedList:
            appendText(attributedUnorderedList(e.items), false);
            break;
        case K::OrderedList:
            appendText(attributedOrderedList(e.items), false);
            break;
        case K::CodeBlock:
            standalone(RenderBlock::code(e.text, e.code));
            break;
        case K::LineBreak:
            standalone(RenderBlock::lineBreak());
            break;
        case K::BlockQuote:
            standalone(RenderBlock::blockQuote(e.line));
            break;
        case K::Table:
            standalone(RenderBlock::table(e.items, e.rows));
            break;
        case K::HorizontalRule:
            standalone(RenderBlock::horizontalRule());
            break;
        }
    }
    // Must come before the flush: a text still open at the end gives -1, since a line added to the
    // document later would join it. After the flush the end would look like a clean place to
    // restart, and that line would become a separate block.
    markRestartPoint();
    flush();
    return out;
}

} // namespace markdown_render
} // namespace tegu
