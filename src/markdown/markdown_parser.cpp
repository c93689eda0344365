#include "markdown/markdown_parser.h"

#include "markdown/markdown_chars.h"

namespace tegu {

using namespace mdchars;

namespace {

// A marker only counts when a space or tab follows it or the line ends there, so that
// prose such as "-5°C", "+86 10", "1.5kg" or "#hashtag" keeps its characters.
bool markerEndsAt(QStringView s, qsizetype i)
{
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

} // namespace

MarkdownParser::Lines MarkdownParser::splitLines(QStringView text)
{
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
        start = i + 1;
    }
    return lines;
}

MarkdownDocument MarkdownParser::parse(const QString& text) const
{
    const QStringView all = trimmed(QStringView(text), true);
    const Lines lines = splitLines(all);
    const qsizetype n = lines.size();

    MarkdownDocument doc;
    doc.reserve(n);
    qint64 emptyLines = 0;
    qsizetype i = 0;
    while (i < n) {
        const QStringView line = lines[i];
        const QStringView t = trimmed(line);
        if (t.isEmpty()) {
            doc.append(MarkdownElement::lineBreak(emptyLines++));
            ++i;
            continue;
        }
        if (isHorizontalRule(t)) {
            doc.append(MarkdownElement::horizontalRule());
            ++i;
            continue;
        }
        const char16_t first = t[0].unicode();
        if (first == u'`' && startsWithFence(t)) {
            BlockResult r = parseCodeBlock(lines, i);
            if (r.element)
                doc.append(std::move(*r.element));
            i = r.next;
            continue;
        }
        if (first == u'>' && isSolo(t, 0)) {
            BlockResult r = parseBlockQuote(lines, i);
            if (r.element)
                doc.append(std::move(*r.element));
            i = r.next;
            continue;
        }
        if (first == u'#' && isSolo(t, 0)) {
            if (auto h = parseHeader(t)) {
                doc.append(std::move(*h));
                ++i;
                continue;
            }
        }
        if ((first == u'-' || first == u'+') && isBulletLine(t)) {
            BlockResult r = parseUnorderedList(lines, i);
            if (r.element)
                doc.append(std::move(*r.element));
            i = r.next;
            continue;
        }
        if (isNumeric(codePointAt(t, 0))) {
            BlockResult r = parseOrderedList(lines, i);
            if (r.element) {
                doc.append(std::move(*r.element));
                i = r.next;
                continue;
            }
        }
        if (i + 1 < n && containsPipe(t) && isTableSeparator(trimmed(lines[i + 1]))) {
            BlockResult r = parseTable(lines, i);
            if (r.element)
                doc.append(std::move(*r.element));
            i = r.next;
            continue;
        }
        doc.append(MarkdownElement::paragraphLine(MarkdownLine{parseInline(line)}));
        ++i;
    }
    return doc;
}

bool MarkdownParser::isHorizontalRule(QStringView line) const
{
    const QStringView t = trimmed(line);
    if (t.size() < 3)
        return false;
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
        if (failed)
            return;
        const QStringView p = trimmed(piece);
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
    QString language;
    if (open.size() > 3)
        language = trimmed(open.sliced(3)).toString();

    const qsizetype n = lines.size();
    qsizetype i = start + 1;
    qsizetype end = n;
    qsizetype next = n;
    qsizetype total = 0;
    for (; i < n; ++i) {
        if (startsWithFence(trimmed(lines[i]))) {
            end = i;
            next = i + 1;
            break;
        }
        total += lines[i].size() + 1;
    }
    QString code;
    code.reserve(total);
    for (qsizetype k = start + 1; k < end; ++k) {
        if (k > start + 1)
            code.append(u'\n');
        code.append(lines[k]);
    }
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
        if (any)
            joined.append(u' ');
        joined.append(t.sliced(skipSpaces(t, 1)));
        any = true;
    }
    if (!any)
        return {std::nullopt, start + 1};
    return {MarkdownElement::blockQuote(MarkdownLine{parseInline(joined)}), i};
}

std::optional<MarkdownElement> MarkdownParser::parseHeader(QStringView t) const
{
    qsizetype hashes = 0;
    while (hashes < t.size() && t[hashes].unicode() == u'#')
        ++hashes;
    if (hashes < 1 || hashes > 6 || !isSolo(t, 0) || !markerEndsAt(t, hashes))
        return std::nullopt;
    const qsizetype p = skipSpaces(t, hashes);
    return MarkdownElement::header(hashes, inlinePlainText(t.sliced(p)));
}

MarkdownParser::BlockResult MarkdownParser::parseUnorderedList(const Lines& lines, qsizetype start) const
{
    const qsizetype n = lines.size();
    QList<MarkdownLine> items;
    qsizetype i = start;
    for (; i < n; ++i) {
        const QStringView t = trimmed(lines[i]);
        if (!isBulletLine(t))
            break;
        items.append(MarkdownLine{parseInline(t.sliced(skipSpaces(t, 1)))});
    }
    if (items.isEmpty())
        return {std::nullopt, start + 1};
    return {MarkdownElement::unorderedList(std::move(items)), i};
}

MarkdownParser::BlockResult MarkdownParser::parseOrderedList(const Lines& lines, qsizetype start) const
{
    const qsizetype n = lines.size();
    QList<MarkdownLine> items;
    qsizetype i = start;
    for (; i < n; ++i) {
        const QStringView t = trimmed(lines[i]);
        const qsizetype marker = t.isEmpty() ? 0 : orderedMarkerLength(t);
        if (marker == 0)
            break;
        items.append(MarkdownLine{parseInline(t.sliced(skipSpaces(t, marker)))});
    }
    if (items.isEmpty())
        return {std::nullopt, start + 1};
    return {MarkdownElement::orderedList(std::move(items)), i};
}

MarkdownParser::BlockResult MarkdownParser::parseTable(const Lines& lines, qsizetype start) const
{
    const auto cellsOf = [this](QStringView line) {
        QList<MarkdownLine> cells;
        forEachPiece(line, [&](QStringView piece) {
            cells.append(MarkdownLine{{MarkdownInline::plain(inlinePlainText(trimmed(piece)))}});
        });
        return cells;
    };
    const qsizetype n = lines.size();
    QList<MarkdownLine> headers = start < n ? cellsOf(lines[start]) : QList<MarkdownLine>{};
    qsizetype i = start + 1 < n ? start + 2 : start + 1;
    QList<QList<MarkdownLine>> rows;
    for (; i < n; ++i) {
        const QStringView t = trimmed(lines[i]);
        if (t.isEmpty() || !containsPipe(t))
            break;
        rows.append(cellsOf(lines[i]));
    }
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
        if (from >= 0 && p >= from && (found < 0 || found >= p))
            return found;
        from = p;
        found = search(p);
        return found;
    }
};

} // namespace

QList<MarkdownInline> MarkdownParser::parseInline(QStringView s) const
{
    QList<MarkdownInline> out;
    const qsizetype n = s.size();
    if (n == 0)
        return out;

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
            out.append(MarkdownInline::plain(s.sliced(pending, pos - pending).toString()));
        pending = pos;
    };
    // Target "(...)" right after a "]" at q; returns the index of ")" or -1.
    const auto targetAfter = [&](qsizetype q) -> qsizetype {
        if (q < 0 || !isChar(s, q + 1, u'('))
            return -1;
        return findParen(q + 2);
    };

    while (pos < n) {
        const char16_t c = s[pos].unicode();
        switch (c) {
        case u'`':
            if (isSolo(s, pos)) {
                flush();
                const qsizetype j = findTick(pos + 1);
                if (j >= 0) {
                    out.append(MarkdownInline::code(s.sliced(pos + 1, j - pos - 1).toString()));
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
                    out.append(MarkdownInline::image(s.sliced(pos + 2, q - pos - 2).toString(),
                                                     s.sliced(q + 2, r - q - 2).toString()));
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
                    out.append(MarkdownInline::bold(s.sliced(pos + 2, j - pos - 2).toString()));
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
                    out.append(MarkdownInline::link(s.sliced(pos + 1, q - pos - 1).toString(),
                                                    s.sliced(q + 2, r - q - 2).toString()));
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
        ++pos;
    }
    flush();
    return out;
}

QString MarkdownParser::inlinePlainText(QStringView text) const
{
    const QList<MarkdownInline> runs = parseInline(text);
    if (runs.size() == 1)
        return runs.first().text;
    QString out;
    for (const MarkdownInline& r : runs)
        out.append(r.text);
    return out;
}

} // namespace tegu
