/*
 * Turns message text into block elements in two stages that work on views and make strings last.
 * The trimmed text is cut into line views, and parseLines tests each line in a fixed order and
 * hands runs of lines to the block methods, which report the line to go on from. Inline text goes
 * through a single scan that yields runs as views, and StringBlock then copies the runs of an
 * element into a shared buffer. The source text must therefore outlive the parse but not the
 * document. Parsing a growing text uses the same parseLines, started further down with the line
 * and blank-line counts restored.
 */
#include "markdown/markdown_parser.h"

#include "markdown/markdown_chars.h"

#include <QVarLengthArray>
#include <cstring>

namespace tegu {

using namespace mdchars;

namespace {

// A marker only counts when a space or tab follows it or the line ends there, so that
// prose such as "-5°C", "+86 10", "1.5kg" or "#hashtag" keeps its characters.
bool markerEndsAt(QStringView s, qsizetype i)
{
    // The end of the line counts as a marker end because callers pass trimmed lines: "- " arrives
    // as "-" and must still be a bullet with no text.
    return i >= s.size() || s[i].unicode() == u'\t' || isChar(s, i, u' ');
}

bool startsWithFence(QStringView t)
{
    return isChar(t, 0, u'`') && isChar(t, 1, u'`') && isChar(t, 2, u'`');
}

bool isBulletLine(QStringView t)
{
    return (isChar(t, 0, u'-') || isChar(t, 0, u'+')) && markerEndsAt(t, 1);
}

// Length of "digits." at the start of t (with the marker rule), or 0 when t is no list item.
qsizetype orderedMarkerLength(QStringView t)
{
    // For "12. a" p stops at the dot, index 2, and the result is 3, the dot included. For "1.5kg"
    // the dot is followed by "5", so the result is 0 and the line stays prose.
    qsizetype p = 0;
    int digits = 0;
    while (p < t.size() && isNumeric(codePointAt(t, p))) {
        p = nextCharacter(t, p);
        ++digits;
    }
    if (digits == 0 || !isChar(t, p, u'.'))
        return 0;
    ++p;
    return markerEndsAt(t, p) ? p : 0;
}

bool containsPipe(QStringView t)
{
    return findChar(t, u'|', 0) >= 0;
}

// Pieces between "|" characters, empty pieces dropped.
template <typename F>
void forEachPiece(QStringView line, F&& f)
{
    // The loop runs once more when start equals the size, which is harmless because an empty piece
    // is skipped. "|a||b|" gives "a" and "b", while "a| |b" gives three pieces since a blank piece
    // is not an empty one.
    qsizetype start = 0;
    while (start <= line.size()) {
        qsizetype bar = findChar(line, u'|', start);
        if (bar < 0)
            bar = line.size();
        if (bar > start)
            f(line.sliced(start, bar - start));
        start = bar + 1;
    }
}

// One inline run as views into the text being parsed, before its strings are made.
struct RunView {
    MarkdownInline::Kind kind;
    QStringView text;
    QStringView url;
};
using RunViews = QVarLengthArray<RunView, 16>;

bool hasUrl(MarkdownInline::Kind k)
{
    return k == MarkdownInline::Kind::Link || k == MarkdownInline::Kind::Image;
}

qsizetype unitsOf(const RunView* begin, const RunView* end)
{
    // Each text and each url needs one unit more for its terminator: a link with text "ab" and url
    // "cd" counts 3 + 3 = 6. Empty strings are counted too although they take no room, so the sum
    // is an upper bound.
    qsizetype n = 0;
    for (const RunView* r = begin; r != end; ++r)
        n += r->text.size() + 1 + (hasUrl(r->kind) ? r->url.size() + 1 : 0);
    return n;
}

// The strings of one element live in one allocation, each a terminated piece of it that
// holds a reference: building and freeing an element costs one allocation for all its
// text instead of one per run. A piece written to later detaches as any shared string
// does, and one element's buffer never keeps another element's text alive.
class StringBlock {
public:
    explicit StringBlock(qsizetype units)
    {
        // With zero units there is no buffer at all, and such a block may only be asked for empty
        // strings.
        if (units > 0) {
            QString buffer(units, Qt::Uninitialized);
            m_d = std::move(buffer.data_ptr());
        }
    }

    // Pieces are written one after another: open() starts one, add() extends it.
    void open() { m_start = m_used; }
    void add(QStringView s)
    {
        // The strict comparison keeps a unit free for the terminator that close() writes. Q_ASSERT
        // is gone in release builds, so the size given to the constructor must never be too small.
        Q_ASSERT(m_used + s.size() < m_d.size);
        std::memcpy(m_d.data() + m_used, s.data(), size_t(s.size()) * sizeof(char16_t));
        m_used += s.size();
    }
    void add(char16_t c)
    {
        Q_ASSERT(m_used + 1 < m_d.size);
        m_d.data()[m_used++] = c;
    }
    // The piece since open(); an empty one is null, as a text joined from nothing is.
    QString close()
    {
        const qsizetype n = m_used - m_start;
        // An empty piece uses no unit and takes no reference, which is why it also works on a
        // block without a buffer.
        if (n == 0)
            return QString();
        m_d.data()[m_used++] = u'\0';
        QString::DataPointer piece(m_d.d_ptr(), m_d.data() + m_start, n);
        // Building a data pointer from a raw header does not count a reference. Without this ref()
        // the first string destroyed would free the buffer under all the others.
        piece.ref();
        return QString(std::move(piece));
    }
    // A copy of s; empty views give the same empty text as QStringView::toString().
    QString take(QStringView s)
    {
        // This goes through open() and so moves the start of the piece. It must not be called
        // between an open() and its close().
        if (s.isEmpty())
            return s.toString();
        open();
        add(s);
        return close();
    }

private:
    QString::DataPointer m_d;
    qsizetype m_used = 0;
    qsizetype m_start = 0;
};

void appendRuns(QList<MarkdownInline>& out, StringBlock& block, const RunView* begin, const RunView* end)
{
    if (begin == end)
        return;
    // The list is reserved only when there are runs, so an empty line or item costs no allocation.
    out.reserve(end - begin);
    for (const RunView* r = begin; r != end; ++r)
        out.append(MarkdownInline{r->kind, block.take(r->text), hasUrl(r->kind) ? block.take(r->url) : QString()});
}

QList<MarkdownInline> runsOf(const RunViews& runs)
{
    // The block goes away on return, but the strings hold references of their own and keep the
    // buffer alive.
    StringBlock block(unitsOf(runs.cbegin(), runs.cend()));
    QList<MarkdownInline> out;
    appendRuns(out, block, runs.cbegin(), runs.cend());
    return out;
}

// The visible texts of runs joined: one run gives its own text (empty, not null), none a null text.
QString joinedText(StringBlock& block, const RunView* begin, const RunView* end)
{
    if (end - begin == 1)
        return block.take(begin->text);
    // Several runs become one string with one terminator: a bold "a" followed by the text " b"
    // gives "a b".
    block.open();
    for (const RunView* r = begin; r != end; ++r)
        block.add(r->text);
    return block.close();
}

// Declared ahead because ListItems and parseTable use these functions before their definitions
// further down.
void scanInline(QStringView s, RunViews& out);
template <typename Texts>
QList<QString> plainTexts(const Texts& texts);

// The items of one list, scanned as they come and made with one buffer for their texts.
class ListItems {
public:
    void add(QStringView text)
    {
        // The runs are views into text, so it must stay alive until lines() has been called.
        scanInline(text, m_runs);
        // Holds the total run count after each item: "a" and then "**b** c" give 1 and 3. An item
        // without text repeats the previous end and becomes a line with no runs.
        m_ends.append(m_runs.size());
    }
    bool isEmpty() const { return m_ends.isEmpty(); }
    QList<MarkdownLine> lines() const
    {
        StringBlock block(unitsOf(m_runs.cbegin(), m_runs.cend()));
        QList<MarkdownLine> out;
        out.reserve(m_ends.size());
        qsizetype from = 0;
        for (qsizetype end : m_ends) {
            MarkdownLine line;
            appendRuns(line.items, block, m_runs.cbegin() + from, m_runs.cbegin() + end);
            out.append(std::move(line));
            from = end;
        }
        return out;
    }

private:
    RunViews m_runs;
    QVarLengthArray<qsizetype, 16> m_ends;
};

} // namespace

MarkdownParser::Lines MarkdownParser::splitLines(QStringView text)
{
    // There is at least one line even for empty text, so parsing an empty text gives a single line
    // break element.
    Lines lines;
    const qsizetype n = text.size();
    qsizetype start = 0;
    while (true) {
        qsizetype i = findNewlineUnit(text, start);
        lines.append(text.sliced(start, i - start));
        if (i >= n)
            break;
        // CR LF is one line end.
        if (text[i].unicode() == u'\r' && i + 1 < n && text[i + 1].unicode() == u'\n')
            ++i;
        // For "a\r\nb" the break is found at 1, i moves on to 2 and the next line starts at 3.
        // Without that extra step the "\n" would add an empty line.
        start = i + 1;
    }
    return lines;
}

MarkdownDocument MarkdownParser::parse(const QString& text) const
{
    const QStringView all = trimmed(QStringView(text), true);
    MarkdownDocument doc;
    parseLines(all, splitLines(all), 0, 0, &doc, nullptr);
    return doc;
}

MarkdownDocument MarkdownParser::parseGrowing(const QString& text, Growth* growth) const
{
    const QStringView all = trimmed(QStringView(text), true);
    const qsizetype trimmedStart = all.data() - text.constData();
    MarkdownDocument doc;
    QList<Growth::Span> spans;
    qsizetype keep = 0;
    // Offsets in the spans count from the trimmed start, so they are only usable when that start
    // has not moved. It moves, for example, when the old text was all blank and its first visible
    // character comes later. If any condition fails, keep stays 0 and everything is parsed again.
    if (!growth->text.isEmpty() && growth->trimmedStart == trimmedStart && text.startsWith(growth->text)) {
        // An element stays when every line its parse read, the one after it included, was a
        // whole line before: the last line of the old text may go on in the new one.
        while (keep < growth->spans.size() && growth->spans[keep].next <= growth->lineCount - 2)
            ++keep;
        // At least one old span is left over because spans[keep] supplies the restart point below.
        // With no spans the inner minimum is -1 and the outer maximum brings it back to 0.
        keep = qMax<qsizetype>(0, qMin(keep, growth->spans.size() - 1));
    }
    qsizetype offset = 0;
    qsizetype lineBase = 0;
    qint64 emptyLines = 0;
    if (keep > 0) {
        const Growth::Span& from = growth->spans[keep];
        offset = from.offset;
        lineBase = from.startLine;
        // Restoring the count gives the line breaks after the restart the same indexes as a full
        // parse would.
        emptyLines = from.emptyLines;
    }
    const Lines lines = splitLines(all.sliced(offset));
    // room for all at once: growing the list later would move every element taken over
    doc.reserve(keep + lines.size());
    spans.reserve(keep + lines.size());
    doc.append(growth->doc.constBegin(), growth->doc.constBegin() + keep);
    spans.append(growth->spans.constBegin(), growth->spans.constBegin() + keep);
    parseLines(all, lines, lineBase, emptyLines, &doc, &spans);
    // The growth is overwritten only now, since the kept elements and the restart point were read
    // from it above.
    growth->text = text;
    growth->trimmedStart = trimmedStart;
    growth->lineCount = lineBase + lines.size();
    growth->doc = doc;
    growth->spans = std::move(spans);
    return doc;
}

// Every branch must move i forward, which is why the block methods return a next beyond their
// start even without an element. The order of tests matters: a line that fails as header or
// ordered item goes on to the later tests and ends as a paragraph if none fits.
void MarkdownParser::parseLines(QStringView all, const Lines& lines, qsizetype lineBase, qint64 emptyLines,
                                MarkdownDocument* out, QList<Growth::Span>* spans) const
{
    const qsizetype n = lines.size();
    MarkdownDocument& doc = *out;
    doc.reserve(doc.size() + n);
    qsizetype i = 0;
    // Each element appended with the lines it came from.
    const auto add = [&](MarkdownElement&& element, qsizetype start, qsizetype next, qint64 emptyBefore) {
        doc.append(std::move(element));
        // The offset is a pointer difference, so the lines must be views into all and not copies.
        // One span is added per element, which keeps spans and document index for index in step.
        if (spans)
            spans->append({lines[start].data() - all.data(), lineBase + start, lineBase + next, emptyBefore});
    };
    while (i < n) {
        const QStringView line = lines[i];
        const QStringView t = trimmed(line);
        // Taken before a blank line raises the counter, so that a restart at that very line
        // numbers it the same again.
        const qint64 emptyBefore = emptyLines;
        if (t.isEmpty()) {
            add(MarkdownElement::lineBreak(emptyLines++), i, i + 1, emptyBefore);
            ++i;
            continue;
        }
        if (isHorizontalRule(t)) {
            add(MarkdownElement::horizontalRule(), i, i + 1, emptyBefore);
            ++i;
            continue;
        }
        const char16_t first = t[0].unicode();
        if (first == u'`' && startsWithFence(t)) {
            BlockResult r = parseCodeBlock(lines, i);
            if (r.element)
                add(std::move(*r.element), i, r.next, emptyBefore);
            i = r.next;
            continue;
        }
        if (first == u'>' && isSolo(t, 0)) {
            BlockResult r = parseBlockQuote(lines, i);
            if (r.element)
                add(std::move(*r.element), i, r.next, emptyBefore);
            i = r.next;
            continue;
        }
        if (first == u'#' && isSolo(t, 0)) {
            if (auto h = parseHeader(t)) {
                add(std::move(*h), i, i + 1, emptyBefore);
                ++i;
                continue;
            }
        }
        if ((first == u'-' || first == u'+') && isBulletLine(t)) {
            BlockResult r = parseUnorderedList(lines, i);
            if (r.element)
                add(std::move(*r.element), i, r.next, emptyBefore);
            i = r.next;
            continue;
        }
        if (isNumeric(codePointAt(t, 0))) {
            BlockResult r = parseOrderedList(lines, i);
            // Here next is ignored when there is no element: a line such as "2024 | 5" begins with
            // a digit, is no list item and may still be the header of a table.
            if (r.element) {
                add(std::move(*r.element), i, r.next, emptyBefore);
                i = r.next;
                continue;
            }
        }
        // The only test that looks at the following line. This is why a paragraph's span counts
        // the line after it as read.
        if (i + 1 < n && containsPipe(t) && isTableSeparator(trimmed(lines[i + 1]))) {
            BlockResult r = parseTable(lines, i);
            if (r.element)
                add(std::move(*r.element), i, r.next, emptyBefore);
            i = r.next;
            continue;
        }
        // The untrimmed line is used, so a paragraph keeps its leading and trailing spaces.
        add(MarkdownElement::paragraphLine(MarkdownLine{parseInline(line)}), i, i + 1, emptyBefore);
        ++i;
    }
}

bool MarkdownParser::isHorizontalRule(QStringView line) const
{
    const QStringView t = trimmed(line);
    if (t.size() < 3)
        return false;
    // The whole line must repeat one character: "---" and "****" are rules, "- - -" is not and is
    // read as a bullet.
    const char16_t c = t[0].unicode();
    if (c != u'-' && c != u'*' && c != u'_')
        return false;
    for (qsizetype i = 1; i < t.size(); ++i)
        if (t[i].unicode() != c)
            return false;
    return true;
}

bool MarkdownParser::isTableSeparator(QStringView line) const
{
    bool anyPiece = false;
    bool passed = false;
    bool failed = false;
    forEachPiece(line, [&](QStringView piece) {
        anyPiece = true;
        // The callback cannot stop forEachPiece, so after a failure the remaining pieces are just
        // passed over.
        if (failed)
            return;
        const QStringView p = trimmed(piece);
        // Blank pieces neither pass nor fail. "|:--|--:|" is a separator, and so is a bare "---"
        // without any bar; "|::|" is not, as each piece that is not blank needs a dash.
        if (p.isEmpty())
            return;
        bool dash = false;
        for (QChar ch : p) {
            if (ch == u'-')
                dash = true;
            else if (ch != u':') {
                failed = true;
                return;
            }
        }
        if (!dash) {
            failed = true;
            return;
        }
        passed = true;
    });
    return anyPiece && !failed && passed;
}

MarkdownParser::BlockResult MarkdownParser::parseCodeBlock(const Lines& lines, qsizetype start) const
{
    const QStringView open = trimmed(lines[start]);
    const QStringView languageText = open.size() > 3 ? trimmed(open.sliced(3)) : QStringView();

    const qsizetype n = lines.size();
    qsizetype i = start + 1;
    // These defaults stand when no closing fence is found: the block then runs to the last line,
    // as it does while an answer is still streaming in.
    qsizetype end = n;
    qsizetype next = n;
    qsizetype total = 0;
    for (; i < n; ++i) {
        // Any line that starts with three backticks closes the block, whatever follows them.
        if (startsWithFence(trimmed(lines[i]))) {
            end = i;
            next = i + 1;
            break;
        }
        total += lines[i].size() + 1;
    }
    // Room for the language with its terminator, and for the code with one extra unit per line.
    // Lines "ab" and "c" make total 5, which covers "ab\nc" and its terminator.
    StringBlock block(languageText.size() + 1 + total + 1);
    QString language = open.size() > 3 ? block.take(languageText) : QString();
    block.open();
    // Lines are copied untrimmed to keep the indentation, and joined by "\n" whatever line end the
    // source had.
    for (qsizetype k = start + 1; k < end; ++k) {
        if (k > start + 1)
            block.add(u'\n');
        block.add(lines[k]);
    }
    QString code = block.close();
    if (code.isNull())
        code = QStringLiteral(""); // a block without lines still has its (empty) code
    return {MarkdownElement::codeBlock(std::move(language), std::move(code)), next};
}

MarkdownParser::BlockResult MarkdownParser::parseBlockQuote(const Lines& lines, qsizetype start) const
{
    const qsizetype n = lines.size();
    QString joined;
    bool any = false;
    qsizetype i = start;
    for (; i < n; ++i) {
        const QStringView t = trimmed(lines[i]);
        if (t.isEmpty())
            continue; // blank lines inside and right after a quote belong to it
        if (!isChar(t, 0, u'>'))
            break;
        // Quoted lines become a single line: "> a" and "> b" give "a b". A bare ">" adds an empty
        // part, so between those two it leaves two spaces.
        if (any)
            joined.append(u' ');
        joined.append(t.sliced(skipSpaces(t, 1)));
        any = true;
    }
    if (!any)
        return {std::nullopt, start + 1};
    // The runs own their text by the time parseInline returns, so the local joined string may go.
    return {MarkdownElement::blockQuote(MarkdownLine{parseInline(joined)}), i};
}

std::optional<MarkdownElement> MarkdownParser::parseHeader(QStringView t) const
{
    qsizetype hashes = 0;
    while (hashes < t.size() && t[hashes].unicode() == u'#')
        ++hashes;
    // Rejects "#######" for its seven hashes and "#tag" for its missing space; parseLines then
    // goes on with its other tests.
    if (hashes < 1 || hashes > 6 || !isSolo(t, 0) || !markerEndsAt(t, hashes))
        return std::nullopt;
    const qsizetype p = skipSpaces(t, hashes);
    // Only visible text is kept, so "## **a** b" becomes level 2 with the text "a b".
    return MarkdownElement::header(hashes, inlinePlainText(t.sliced(p)));
}

MarkdownParser::BlockResult MarkdownParser::parseUnorderedList(const Lines& lines, qsizetype start) const
{
    const qsizetype n = lines.size();
    ListItems items;
    qsizetype i = start;
    for (; i < n; ++i) {
        const QStringView t = trimmed(lines[i]);
        // Lines are tested trimmed, so indented bullets join the same flat list, and "-" and "+"
        // may be mixed. A blank line ends the list.
        if (!isBulletLine(t))
            break;
        items.add(t.sliced(skipSpaces(t, 1)));
    }
    if (items.isEmpty())
        return {std::nullopt, start + 1};
    return {MarkdownElement::unorderedList(items.lines()), i};
}

MarkdownParser::BlockResult MarkdownParser::parseOrderedList(const Lines& lines, qsizetype start) const
{
    const qsizetype n = lines.size();
    ListItems items;
    qsizetype i = start;
    for (; i < n; ++i) {
        const QStringView t = trimmed(lines[i]);
        const qsizetype marker = t.isEmpty() ? 0 : orderedMarkerLength(t);
        if (marker == 0)
            break;
        // The number itself is dropped: "3. a" and "7. b" give two items that no longer know 3 and
        // 7.
        items.add(t.sliced(skipSpaces(t, marker)));
    }
    if (items.isEmpty())
        return {std::nullopt, start + 1};
    return {MarkdownElement::orderedList(items.lines()), i};
}

MarkdownParser::BlockResult MarkdownParser::parseTable(const Lines& lines, qsizetype start) const
{
    // The cells' texts of the header and every row, made in one go; rowEnds[r] ends row r.
    QVarLengthArray<QStringView, 64> cells;
    QVarLengthArray<qsizetype, 16> rowEnds;
    const auto addRow = [&](QStringView line) {
        forEachPiece(line, [&](QStringView piece) { cells.append(trimmed(piece)); });
        // A header of two cells followed by a row of three gives the ends 2 and 5. Rows are not
        // padded or cut to the header's width.
        rowEnds.append(cells.size());
    };
    const qsizetype n = lines.size();
    if (start < n)
        addRow(lines[start]);
    // Steps over the separator line without looking at it; parseLines has already checked it.
    qsizetype i = start + 1 < n ? start + 2 : start + 1;
    for (; i < n; ++i) {
        const QStringView t = trimmed(lines[i]);
        if (t.isEmpty() || !containsPipe(t))
            break;
        addRow(lines[i]);
    }
    const QList<QString> texts = plainTexts(cells);
    const auto rowAt = [&](qsizetype r) {
        QList<MarkdownLine> row;
        const qsizetype from = r == 0 ? 0 : rowEnds[r - 1];
        row.reserve(rowEnds[r] - from);
        // Each cell is one plain run, with bold, code and link marks already taken out by
        // plainTexts.
        for (qsizetype c = from; c < rowEnds[r]; ++c)
            row.append(MarkdownLine{{MarkdownInline::plain(texts[c])}});
        return row;
    };
    QList<MarkdownLine> headers = start < n ? rowAt(0) : QList<MarkdownLine>{};
    QList<QList<MarkdownLine>> rows;
    for (qsizetype r = start < n ? 1 : 0; r < rowEnds.size(); ++r)
        rows.append(rowAt(r));
    // The qMin matters only for a start at or beyond the end, where i would otherwise point past
    // the last line.
    return {MarkdownElement::table(std::move(headers), std::move(rows)), qMin(i, n)};
}

namespace {

// Remembers the last answer of "next X at or after p" so that a left-to-right scan never
// searches the same stretch twice: a line of "[" or "`" stays linear.
struct NextFinder {
    qsizetype from = -1;
    qsizetype found = -1;

    template <typename Search>
    qsizetype find(qsizetype p, Search&& search)
    {
        // A remembered answer holds for any p from the old start up to the hit, or to the end when
        // nothing was found. In "[[[[" the first search for "]" reaches the end and the later ones
        // return -1 at once. Each finder must stay with one text and one target.
        if (from >= 0 && p >= from && (found < 0 || found >= p))
            return found;
        from = p;
        found = search(p);
        return found;
    }
};

// The inline scan, appending runs as views into s.
void scanInline(QStringView s, RunViews& out)
{
    const qsizetype n = s.size();
    if (n == 0)
        return;

    NextFinder tick, close, paren, stars;
    const auto findTick = [&](qsizetype p) { return tick.find(p, [&](qsizetype q) { return findChar(s, u'`', q); }); };
    const auto findClose = [&](qsizetype p) { return close.find(p, [&](qsizetype q) { return findChar(s, u']', q); }); };
    const auto findParen = [&](qsizetype p) { return paren.find(p, [&](qsizetype q) { return findChar(s, u')', q); }); };
    const auto findStars = [&](qsizetype p) {
        return stars.find(p, [&](qsizetype q) {
            while (true) {
                const qsizetype j = findChar(s, u'*', q);
                if (j < 0)
                    return qsizetype(-1);
                // A single star is skipped and the first pair closes. In "***a**" the search
                // starts at 2, passes the lone star there and stops at 4, so the bold text is
                // "*a".
                if (isChar(s, j + 1, u'*'))
                    return j;
                q = j + 1;
            }
        });
    };

    qsizetype pending = 0; // pending plain text is always s[pending, pos)
    qsizetype pos = 0;
    const auto flush = [&] {
        if (pos > pending)
            out.append({MarkdownInline::Kind::Text, s.sliced(pending, pos - pending), {}});
        pending = pos;
    };
    // Target "(...)" right after a "]" at q; returns the index of ")" or -1.
    const auto targetAfter = [&](qsizetype q) -> qsizetype {
        // The "(" must follow the "]" directly, so "[a] (b)" is plain text. The first ")" ends the
        // target, which makes the url of "[a](b(c))" the text "b(c".
        if (q < 0 || !isChar(s, q + 1, u'('))
            return -1;
        return findParen(q + 2);
    };

    while (pos < n) {
        const char16_t c = s[pos].unicode();
        switch (c) {
        case u'`':
            if (isSolo(s, pos)) {
                // Flushing before the search is fine even if it fails: pending then equals pos,
                // and the marker begins the next text run. "a**b" therefore gives two runs, "a"
                // and "**b".
                flush();
                const qsizetype j = findTick(pos + 1);
                if (j >= 0) {
                    out.append({MarkdownInline::Kind::Code, s.sliced(pos + 1, j - pos - 1), {}});
                    pos = pending = j + 1;
                    continue;
                }
            }
            break;
        case u'!':
            if (isSolo(s, pos) && isChar(s, pos + 1, u'[')) {
                flush();
                const qsizetype q = findClose(pos + 2);
                const qsizetype r = targetAfter(q);
                if (r >= 0) {
                    out.append({MarkdownInline::Kind::Image, s.sliced(pos + 2, q - pos - 2), s.sliced(q + 2, r - q - 2)});
                    pos = pending = r + 1;
                    continue;
                }
            }
            break;
        case u'*':
            if (isSolo(s, pos) && isChar(s, pos + 1, u'*')) {
                flush();
                const qsizetype j = findStars(pos + 2);
                if (j >= 0) {
                    out.append({MarkdownInline::Kind::Bold, s.sliced(pos + 2, j - pos - 2), {}});
                    pos = pending = j + 2;
                    continue;
                }
            }
            break;
        case u'[':
            if (isSolo(s, pos)) {
                flush();
                const qsizetype q = findClose(pos + 1);
                const qsizetype r = targetAfter(q);
                if (r >= 0) {
                    // For "[a](b)" q is 2 and r is 5, so the text is the unit at 1 and the url the
                    // unit at 4.
                    out.append({MarkdownInline::Kind::Link, s.sliced(pos + 1, q - pos - 1), s.sliced(q + 2, r - q - 2)});
                    pos = pending = r + 1;
                    continue;
                }
            }
            break;
        default:
            // Plain text: jump to the next character that may start a construct.
            pos = findInlineMarker(s, pos + 1);
            continue;
        }
        // Reached when a marker opened nothing. It stays inside the pending text and the scan goes
        // on one unit later.
        ++pos;
    }
    flush();
}

// The plain texts of several inline texts, in one allocation.
template <typename Texts>
QList<QString> plainTexts(const Texts& texts)
{
    RunViews runs;
    QVarLengthArray<qsizetype, 16> ends;
    for (QStringView t : texts) {
        scanInline(t, runs);
        ends.append(runs.size());
    }
    // The bound also counts urls and a terminator per run, although joined texts use neither, so
    // it is never too small.
    StringBlock block(unitsOf(runs.cbegin(), runs.cend()));
    QList<QString> out;
    out.reserve(ends.size());
    qsizetype from = 0;
    for (qsizetype end : ends) {
        out.append(joinedText(block, runs.cbegin() + from, runs.cbegin() + end));
        from = end;
    }
    return out;
}

} // namespace

QList<MarkdownInline> MarkdownParser::parseInline(QStringView s) const
{
    // The text is scanned into views first because the buffer's size is known only once all runs
    // are found.
    RunViews runs;
    scanInline(s, runs);
    return runsOf(runs);
}

QString MarkdownParser::inlinePlainText(QStringView text) const
{
    RunViews runs;
    scanInline(text, runs);
    StringBlock block(unitsOf(runs.cbegin(), runs.cend()));
    // Links and images leave their visible text: "see [docs](u)" gives "see docs". Empty input
    // gives a null string.
    return joinedText(block, runs.cbegin(), runs.cend());
}

} // namespace tegu
