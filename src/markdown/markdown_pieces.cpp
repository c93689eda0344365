#include "markdown/markdown_pieces.h"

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

// A cut inside a line of `from`..`limit`: after its last space, else at the limit (a
// surrogate pair kept whole).
qsizetype cutInLine(QStringView text, qsizetype from, qsizetype limit)
{
    for (qsizetype i = limit - 1; i > from; --i)
        if (text[i - 1] == u' ')
            return i;
    if (limit < text.size() && text[limit - 1].isHighSurrogate() && limit - 1 > from)
        return limit - 1;
    return limit;
}

void splitFrom(QStringView text, qsizetype start, State state, bool inLine, QList<Piece>* out, qsizetype maxChars)
{
    const qsizetype n = text.size();
    Piece piece;
    const auto begin = [&](qsizetype at, const State& st) {
        piece = Piece();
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
    Cut lastAfterBlank;
    while (pos < n) {
        const qsizetype lineEnd = lineEndOf(text, pos);
        qsizetype unitEnd = nextLineOf(text, lineEnd);
        const QStringView t = trimmedLine(text.sliced(pos, lineEnd - pos));
        // a table ends at a line without a pipe: a cut there starts no table part
        if (!midLine && state.table && (t.isEmpty() || !hasPipe(t)))
            state.table = false;
        // no cut before a code block's closing fence: its next part would be empty
        if (pos > piece.from && !midLine && !(state.code && opensFence(t))) {
            last = {pos, state};
            if (lastBlank && !state.code && !state.table)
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
            }
        } else {
            if (state.table) {
                // a row
            } else if (opensFence(t)) {
                after.code = true;
                after.openFrom = pos;
                after.openTo = unitEnd;
                after.codeStart = out->size();
            } else if (hasPipe(t) && unitEnd < n) {
                const qsizetype sepEnd = lineEndOf(text, unitEnd);
                if (isSeparator(trimmedLine(text.sliced(unitEnd, sepEnd - unitEnd)))) {
                    // the header and its separator stay together
                    unitEnd = nextLineOf(text, sepEnd);
                    after.table = true;
                    after.openFrom = pos;
                    after.openTo = unitEnd;
                } else {
                    plain = true;
                }
            } else {
                plain = true;
            }
        }
        if (unitEnd - piece.from > maxChars) {
            const Cut cut = lastAfterBlank.at >= piece.from + maxChars / 2 ? lastAfterBlank : last;
            if (cut.at > piece.from) {
                end(cut.at, cut.state);
                begin(cut.at, cut.state);
                pos = cut.at;
                state = cut.state;
                midLine = false;
                lastBlank = false;
                last = lastAfterBlank = Cut();
                continue;
            }
            if (plain) {
                // one line longer than a piece: cut within it
                const qsizetype at = cutInLine(text, pos, piece.from + maxChars);
                end(at, state);
                begin(at, state);
                piece.inLine = true;
                pos = at;
                midLine = true;
                lastBlank = false;
                last = lastAfterBlank = Cut();
                continue;
            }
        }
        lastBlank = !midLine && t.isEmpty();
        midLine = false;
        state = after;
        pos = unitEnd;
        if (closesRun && pos < n) {
            // a code block over several pieces ends its piece
            end(pos, state);
            begin(pos, state);
            lastBlank = false;
            last = lastAfterBlank = Cut();
        }
    }
    end(n, State());
}

} // namespace

QList<Piece> split(QStringView text, qsizetype maxChars)
{
    QList<Piece> pieces;
    splitFrom(text, 0, State(), false, &pieces, maxChars);
    return pieces;
}

void grow(QStringView text, QList<Piece>* pieces, qsizetype maxChars)
{
    if (pieces->isEmpty() || pieces->last().from > text.size()) {
        *pieces = split(text, maxChars);
        return;
    }
    const Piece last = pieces->takeLast();
    State state;
    state.code = last.continuesCode;
    state.table = last.continuesTable;
    state.openFrom = last.openFrom;
    state.openTo = last.openTo;
    state.codeStart = last.codeStart;
    splitFrom(text, last.from, state, last.inLine, pieces, maxChars);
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

} // namespace tegu::markdown_pieces
