#include "markdown/markdown_pieces.h"

#include "markdown/markdown_chars.h"
#include "markdown/markdown_parser.h"

namespace tegu::markdown_pieces {

namespace {

bool isSpace(QChar c) { return c == u' ' || c == u'\t' || c == u'\r'; }

QStringView trimmedLine(QStringView line)
{
    qsizetype a = 0;
    qsizetype b = line.size();
    while (a < b && isSpace(line[a]))
        ++a;
    while (b > a && isSpace(line[b - 1]))
        --b;
    return line.sliced(a, b - a);
}

bool opensFence(QStringView t) { return t.startsWith(u"```"); }
bool hasPipe(QStringView t) { return t.contains(u'|'); }

// A table's second line: pipes, colons and dashes only, with a dash.
bool isSeparator(QStringView t)
{
    bool dash = false;
    for (QChar c : t) {
        if (c == u'-')
            dash = true;
        else if (c != u'|' && c != u':' && !isSpace(c))
            return false;
    }
    return dash;
}

// Where the scan stands at a line's start.
struct State {
    bool code = false;
    bool table = false;
    qsizetype openFrom = 0; // the fence line, or the table's header and separator lines
    qsizetype openTo = 0;
    qsizetype codeStart = -1; // the piece the code block began in
    qsizetype codeLines = 0;  // the code block's lines since it opened or the piece began
};

struct Cut {
    qsizetype at = -1;
    State state;
};

qsizetype lineEndOf(QStringView text, qsizetype from)
{
    const qsizetype end = text.indexOf(u'\n', from);
    return end < 0 ? text.size() : end;
}
qsizetype nextLineOf(QStringView text, qsizetype end) { return end < text.size() ? end + 1 : end; }

bool isWordChar(QChar c) { return c.isLetterOrNumber(); }

// The inline spans (code, emphasis, links) open at a point of a left-to-right scan: a cut
// where one is open leaves its markup on both sides. A delimiter that opens counts as open
// until its closer, whether or not one comes, so that the scan never reads ahead.
struct SpanScan {
    qsizetype codeRun = 0;       // the backtick run that opened the code span in, 0: none
    QList<QStringView> emphasis; // the delimiter runs open, innermost last
    int brackets = 0;
    bool inTarget = false; // in a link's target: "](" .. ")"

    bool open() const { return codeRun > 0 || !emphasis.isEmpty() || brackets > 0 || inTarget; }

    // Takes in the markup at i (within limit); where the next one starts.
    qsizetype step(QStringView text, qsizetype i, qsizetype limit)
    {
        const QChar c = text[i];
        const auto runOf = [&] {
            qsizetype j = i;
            while (j < limit && text[j] == c)
                ++j;
            return j - i;
        };
        if (c == u'`') {
            const qsizetype run = runOf();
            if (codeRun == 0)
                codeRun = run;
            else if (codeRun == run)
                codeRun = 0;
            return i + run;
        }
        if (codeRun > 0)
            return i + 1;
        if (c == u'\\')
            return i + 2; // an escaped character is no markup
        if (c == u'*' || c == u'_' || c == u'~') {
            const qsizetype run = runOf();
            const QChar before = i > 0 ? text[i - 1] : QChar(u' ');
            const QChar after = i + run < text.size() ? text[i + run] : QChar(u' ');
            bool opens = !after.isSpace();
            bool closes = !before.isSpace();
            if (c == u'_') {
                // inside a word (snake_case) an underscore is a letter
                opens = opens && !isWordChar(before);
                closes = closes && !isWordChar(after);
            }
            const QStringView delimiter = text.sliced(i, run);
            if (closes && !emphasis.isEmpty() && emphasis.last() == delimiter)
                emphasis.removeLast();
            else if (opens)
                emphasis.append(delimiter);
            return i + run;
        }
        if (c == u'[') {
            ++brackets;
        } else if (c == u']' && brackets > 0) {
            --brackets;
            if (i + 1 < limit && text[i + 1] == u'(') {
                inTarget = true;
                return i + 2;
            }
        } else if (c == u')' && inTarget) {
            inTarget = false;
        }
        return i + 1;
    }
};

// The last space of `from`..`limit` outside inline spans, after which a cut leaves the markup
// of both sides whole; -1 when there is none.
qsizetype lastSpaceOutsideSpans(QStringView text, qsizetype from, qsizetype limit)
{
    SpanScan spans;
    qsizetype found = -1;
    for (qsizetype i = from; i < limit;) {
        if (text[i] == u' ' && !spans.open() && i > from)
            found = i;
        i = spans.step(text, i, limit);
    }
    return found;
}

// A quote's lines are read as one text, so a span can run from one of its lines into a later
// one: this follows the quote the scan is in, since the start of the piece (which is read on
// its own).
struct QuoteSpans {
    bool inQuote = false;
    SpanScan spans;

    // A cut before the line `t` leaves no span of a quote open.
    bool clearBefore(QStringView t) const
    {
        return !(inQuote && spans.open() && (t.isEmpty() || t.startsWith(u'>')));
    }
    // Takes in the line `line` (trimmed: `t`), of plain text or not.
    void take(QStringView text, QStringView line, QStringView t, bool plain)
    {
        if (t.isEmpty())
            return; // empty lines inside a quote and right after it belong to it
        if (!plain || !t.startsWith(u'>')) {
            *this = QuoteSpans();
            return;
        }
        inQuote = true;
        const qsizetype from = t.data() - text.data() + 1;
        const qsizetype to = line.data() - text.data() + line.size();
        for (qsizetype i = from; i < to;)
            i = spans.step(text, i, to);
    }
};

// A cut inside a line of `from`..`limit`: after its last space outside inline spans when that
// keeps the piece at least half full, else after its last space, else at the limit (a surrogate
// pair kept whole).
qsizetype cutInLine(QStringView text, qsizetype from, qsizetype limit)
{
    const qsizetype outside = lastSpaceOutsideSpans(text, from, limit);
    if (outside >= 0 && outside + 1 > from + (limit - from) / 2)
        return outside + 1;
    for (qsizetype i = limit - 1; i > from; --i)
        if (text[i - 1] == u' ')
            return i;
    if (limit < text.size() && text[limit - 1].isHighSurrogate() && limit - 1 > from)
        return limit - 1;
    return limit;
}

// Cuts a text into pieces from a point where the scan stands at a line's start (or inside a
// line cut for its length). A line is judged by its first maxChars characters and by whether it
// is longer than that, so that a line still arriving is judged once that much of it is there:
// a text still growing (`ended` false) has its last line judged only then, and its pieces come
// out as the whole text's. Each line's end is looked for once, however many pieces it is cut in.
class Cutter {
public:
    Cutter(QStringView text, bool ended, qsizetype maxChars, QList<Piece>* out, Reading* reading)
        : m_text(text), m_ended(ended), m_max(maxChars), m_out(out), m_reading(reading)
    {
    }

    void run(qsizetype start, State state, bool inLine);

private:
    // Where the line that `from` lies in ends (the line feed, or the text's end).
    qsizetype lineEnd(qsizetype from)
    {
        if (from >= m_knownFrom && from <= m_knownEnd)
            return m_knownEnd;
        const qsizetype end = lineEndOf(m_text, from);
        read(end - from + 1);
        // the farthest line met is kept: a cut goes back only to lines of the piece before it
        if (from > m_knownEnd) {
            m_knownFrom = from;
            m_knownEnd = end;
        }
        return end;
    }
    // What a line is judged by: its first maxChars characters, trimmed.
    QStringView head(qsizetype from, qsizetype end)
    {
        const qsizetype size = qMin(end - from, m_max);
        read(size);
        return trimmedLine(m_text.sliced(from, size));
    }
    // The line at `from` ending at `end` is judged as the whole text's would be: it is whole, or
    // longer than what it is judged by.
    bool settled(qsizetype from, qsizetype end) const { return m_ended || end < m_text.size() || end - from > m_max; }
    void read(qsizetype chars)
    {
        if (m_reading)
            m_reading->chars += chars;
    }

    QStringView m_text;
    bool m_ended;
    qsizetype m_max;
    QList<Piece>* m_out;
    Reading* m_reading;
    qsizetype m_knownFrom = -1;
    qsizetype m_knownEnd = -2;
};

void Cutter::run(qsizetype start, State state, bool inLine)
{
    const QStringView text = m_text;
    const qsizetype maxChars = m_max;
    QList<Piece>* out = m_out;
    const qsizetype n = text.size();
    Piece piece;
    QuoteSpans quote;
    const auto begin = [&](qsizetype at, const State& st) {
        piece = Piece();
        quote = QuoteSpans();
        piece.from = at;
        piece.continuesCode = st.code;
        piece.continuesTable = st.table;
        if (st.code || st.table) {
            piece.openFrom = st.openFrom;
            piece.openTo = st.openTo;
        }
        piece.codeStart = st.code ? st.codeStart : -1;
    };
    const auto end = [&](qsizetype at, const State& st) {
        piece.to = at;
        piece.codeLines = st.code || piece.continuesCode ? st.codeLines : 0;
        piece.codeGoesOn = st.code;
        piece.tableGoesOn = st.table;
        out->append(piece);
    };
    begin(start, state);
    piece.inLine = inLine;
    qsizetype pos = start;
    bool midLine = inLine; // pos is inside a line cut for its length
    bool lastBlank = false;
    Cut last;
    Cut lastClear; // where no span of a quote goes on
    Cut lastAfterBlank;
    while (pos < n) {
        const qsizetype lineEnd = this->lineEnd(pos);
        // the rest of a line cut for its length is text whatever comes; any other line waits
        // until it is judged as it will stay
        if (!midLine && !settled(pos, lineEnd)) {
            // the last piece counts a line of code still arriving, as the code so far shows it
            if (state.code && !opensFence(head(pos, lineEnd)))
                ++state.codeLines;
            break;
        }
        qsizetype unitEnd = nextLineOf(text, lineEnd);
        const QStringView t = midLine ? QStringView() : head(pos, lineEnd);
        const bool longLine = lineEnd - pos > maxChars;
        // a table ends at a line without a pipe: a cut there starts no table part
        if (!midLine && state.table && (t.isEmpty() || !hasPipe(t)))
            state.table = false;
        // no cut before a code block's closing fence: its next part would be empty
        if (pos > piece.from && !midLine && !(state.code && opensFence(t))) {
            last = {pos, state};
            const bool clear = quote.clearBefore(t);
            if (clear)
                lastClear = last;
            if (lastBlank && !state.code && !state.table && clear)
                lastAfterBlank = last;
        }
        // what the line is, and the state after it
        State after = state;
        bool plain = false;
        bool closesRun = false;
        if (midLine) {
            plain = true;
        } else if (state.code) {
            if (opensFence(t)) {
                after.code = false;
                closesRun = state.codeStart < out->size();
            } else {
                ++after.codeLines;
            }
        } else {
            if (state.table) {
                // a row
            } else if (opensFence(t)) {
                after.code = true;
                after.openFrom = pos;
                after.openTo = unitEnd;
                after.codeStart = out->size();
                after.codeLines = 0;
            } else if (hasPipe(t) && !longLine && unitEnd < n) {
                // a line longer than a piece is text, cut for its length
                const qsizetype sepEnd = this->lineEnd(unitEnd);
                if (!settled(unitEnd, sepEnd))
                    break;
                if (isSeparator(head(unitEnd, sepEnd))) {
                    // the header and its separator stay together
                    unitEnd = nextLineOf(text, sepEnd);
                    after.table = true;
                    after.openFrom = pos;
                    after.openTo = unitEnd;
                } else {
                    plain = true;
                }
            } else if (hasPipe(t) && !longLine && !m_ended) {
                break; // the line after it may make it a table's header
            } else {
                plain = true;
            }
        }
        if (unitEnd - piece.from > maxChars) {
            // after an empty line when that keeps the piece half full, else where no span goes
            // on, else at the last line (a quote's span that never closes holds no piece longer)
            const Cut cut = lastAfterBlank.at >= piece.from + maxChars / 2 ? lastAfterBlank
                            : lastClear.at > piece.from                   ? lastClear
                                                                          : last;
            if (cut.at > piece.from) {
                end(cut.at, cut.state);
                begin(cut.at, cut.state);
                pos = cut.at;
                state = cut.state;
                state.codeLines = 0;
                midLine = false;
                lastBlank = false;
                last = lastClear = lastAfterBlank = Cut();
                continue;
            }
            if (plain) {
                // one line longer than a piece: cut within it
                const qsizetype at = cutInLine(text, pos, piece.from + maxChars);
                read(2 * (piece.from + maxChars - pos));
                end(at, state);
                begin(at, state);
                piece.inLine = true;
                pos = at;
                midLine = true;
                lastBlank = false;
                last = lastClear = lastAfterBlank = Cut();
                continue;
            }
        }
        if (midLine) {
            quote = QuoteSpans(); // the rest of a cut line is no quote's line
        } else {
            read(lineEnd - pos);
            quote.take(text, text.sliced(pos, lineEnd - pos), t, plain);
        }
        lastBlank = !midLine && t.isEmpty();
        midLine = false;
        state = after;
        pos = unitEnd;
        if (closesRun && pos < n) {
            // a code block over several pieces ends its piece
            end(pos, state);
            state.codeLines = 0;
            begin(pos, state);
            lastBlank = false;
            last = lastClear = lastAfterBlank = Cut();
        }
    }
    // nothing goes on after the text's end; a block still open there has its lines so far
    State atEnd;
    atEnd.codeLines = state.codeLines;
    end(n, atEnd);
}

} // namespace

QList<Piece> split(QStringView text, qsizetype maxChars, Reading* reading)
{
    QList<Piece> pieces;
    Cutter(text, true, maxChars, &pieces, reading).run(0, State(), false);
    return pieces;
}

void grow(QStringView text, QList<Piece>* pieces, TextEnd end, qsizetype maxChars, Reading* reading)
{
    if (pieces->isEmpty() || pieces->last().from > text.size()) {
        pieces->clear();
        Cutter(text, end == TextEnd::reached, maxChars, pieces, reading).run(0, State(), false);
        return;
    }
    const Piece last = pieces->takeLast();
    State state;
    state.code = last.continuesCode;
    state.table = last.continuesTable;
    state.openFrom = last.openFrom;
    state.openTo = last.openTo;
    state.codeStart = last.codeStart;
    Cutter(text, end == TextEnd::reached, maxChars, pieces, reading).run(last.from, state, last.inLine);
}

QString pieceText(QStringView text, const Piece& piece)
{
    QString out;
    const QStringView open = piece.continuesCode || piece.continuesTable
                                 ? text.sliced(piece.openFrom, piece.openTo - piece.openFrom)
                                 : QStringView();
    const QStringView part = text.sliced(piece.from, piece.to - piece.from);
    out.reserve(open.size() + part.size() + 5);
    out += open;
    if (!open.isEmpty() && !open.endsWith(u'\n'))
        out += u'\n';
    out += part;
    if (piece.codeGoesOn) {
        if (!out.endsWith(u'\n'))
            out += u'\n';
        out += QStringLiteral("```");
    }
    return out;
}

std::pair<qsizetype, qsizetype> codeRun(const QList<Piece>& pieces, qsizetype k)
{
    if (k < 0 || k >= pieces.size())
        return {-1, -1};
    const Piece& piece = pieces.at(k);
    qsizetype first = -1;
    if (piece.continuesCode && piece.codeStart >= 0 && piece.codeStart < k)
        first = piece.codeStart;
    else if (piece.codeGoesOn && k + 1 < pieces.size())
        first = k;
    if (first < 0)
        return {-1, -1};
    qsizetype last = k;
    while (last + 1 < pieces.size() && pieces.at(last).codeGoesOn)
        ++last;
    return {first, last};
}

qsizetype codeRunLines(const QList<Piece>& pieces, qsizetype k)
{
    const auto [first, last] = codeRun(pieces, k);
    if (first < 0)
        return 0;
    qsizetype lines = 0;
    for (qsizetype i = first; i <= last; ++i)
        lines += pieces.at(i).codeLines;
    return lines;
}

QString codeRunCode(QStringView text, const QList<Piece>& pieces, qsizetype k)
{
    const auto [first, last] = codeRun(pieces, k);
    if (first < 0)
        return {};
    // from the block's fence line, which every later part opens with, to its closing fence
    const qsizetype from = pieces.at(first + 1).openFrom;
    const qsizetype to = qMin(pieces.at(last).to, text.size());
    if (from < 0 || from >= to)
        return {};
    // a closed block whose lines all end in a line feed: its code is the text between its
    // fences, taken as it is (a parse of megabytes would hold the window for a moment)
    const qsizetype codeFrom = pieces.at(first + 1).openTo;
    const QStringView region = text.sliced(codeFrom, to - codeFrom);
    const qsizetype lastLine = region.chopped(region.endsWith(u'\n') ? 1 : 0).lastIndexOf(u'\n') + 1;
    if (region.size() > 0 && opensFence(trimmedLine(region.sliced(lastLine)))) {
        bool plainLines = true;
        for (qsizetype i = mdchars::findNewlineUnit(region, 0); i < region.size(); i = mdchars::findNewlineUnit(region, i + 1))
            if (region[i] != u'\n') {
                plainLines = false;
                break;
            }
        if (plainLines)
            return lastLine == 0 ? QStringLiteral("") : region.left(lastLine - 1).toString();
    }
    const MarkdownDocument doc = MarkdownParser().parse(text.sliced(from, to - from).toString());
    for (const MarkdownElement& e : doc)
        if (e.kind == MarkdownElement::Kind::CodeBlock)
            return e.code;
    return {};
}

TablePart tableFirstPart(const QList<Piece>& pieces, qsizetype k, bool goesOn)
{
    if (k < 0 || k >= pieces.size())
        return {};
    qsizetype header = -1;
    if (goesOn && pieces.at(k).tableGoesOn && k + 1 < pieces.size())
        header = pieces.at(k + 1).openFrom;
    else if (!goesOn && pieces.at(k).continuesTable)
        header = pieces.at(k).openFrom;
    if (header < 0)
        return {};
    // the piece the table begins in: the one its header lies in
    qsizetype first = k;
    while (first > 0 && pieces.at(first).from > header)
        --first;
    return {header, pieces.at(first).to};
}

} // namespace tegu::markdown_pieces
