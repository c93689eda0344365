#pragma once
// A message text cut into pieces of a few thousand characters, each drawn as one row of the
// message list: the list then makes only the rows in view, whatever the length of the answer.
// Pieces end at a line, after an empty line where one is near, and not where a bold, code or
// link span goes on into a later line of a quote (whose lines are read as one text) unless the
// piece has no other line to end at; a line longer than a piece is text (it opens no table)
// cut at a space, one outside inline code, emphasis and links where there is one near (at any
// character when it has none). A line is judged by its first characters, as many as a piece
// holds. A code block goes on across pieces by
// its lines, each part opened again with the block's fence line and closed by a fence; a table
// by its rows, each part under the table's header. A piece that follows a code block run over
// several pieces starts after that block, so that the block's parts can be folded away whole.

#include <QList>
#include <QString>
#include <QStringView>
#include <utility>

namespace tegu::markdown_pieces {

// The characters a piece holds at most (a single code or table line may be longer).
inline constexpr qsizetype kPieceChars = 4000;

struct Piece {
    qsizetype from = 0; // the piece's part of the text
    qsizetype to = 0;
    // the opening line(s) of the code block or table the piece goes on with (empty: none)
    qsizetype openFrom = 0;
    qsizetype openTo = 0;
    bool continuesCode = false; // its first block is the rest of a code block
    bool codeGoesOn = false;    // its last block is a code block that goes on in the next piece
    bool continuesTable = false;
    bool tableGoesOn = false;
    // the piece the code block it continues began in (-1: none)
    qsizetype codeStart = -1;
    bool inLine = false; // it starts inside a line cut for its length
    // the lines of the code block that goes on across pieces (the one it continues or goes on
    // with) that lie in this piece
    qsizetype codeLines = 0;
    bool operator==(const Piece&) const = default;
};

// What a cut read of its text: the characters its scans went over, a few times the text's
// length at most, however long its lines.
struct Reading {
    qsizetype chars = 0;
};

// Whether a text has all it will have, or may still grow at its end (an answer streaming in).
enum class TextEnd { reached, open };

// The pieces of `text`, in order; at least one (empty for an empty text).
QList<Piece> split(QStringView text, qsizetype maxChars = kPieceChars, Reading* reading = nullptr);
// `pieces` of a text that has grown at its end to `text`: the pieces before the last stay. While
// the text is open, a line is judged only once it is whole or longer than a piece, so that the
// pieces before the last are the whole text's whatever arrives next; the last holds the rest.
void grow(QStringView text, QList<Piece>* pieces, TextEnd end, qsizetype maxChars = kPieceChars,
          Reading* reading = nullptr);
// The Markdown a piece draws: its part, opened and closed as a block of its own.
QString pieceText(QStringView text, const Piece& piece);

// The pieces, first and last, of the code block over several pieces that piece `k` draws a part
// of (first -1: none).
std::pair<qsizetype, qsizetype> codeRun(const QList<Piece>& pieces, qsizetype k);
// That block's lines, all parts together (0: none).
qsizetype codeRunLines(const QList<Piece>& pieces, qsizetype k);
// That block's whole code, as the block drawn in one piece would hold it (null: none).
QString codeRunCode(QStringView text, const QList<Piece>& pieces, qsizetype k);

// The first part of a table over several pieces, which sets its columns' widths for every part:
// its header lines and its rows in the piece it begins in. `k` is a piece of the table; the
// table it continues (`goesOn` false) or the one it goes on with (`goesOn` true). Empty: none.
struct TablePart {
    qsizetype from = -1; // where the table begins, which names it
    qsizetype to = -1;
};
TablePart tableFirstPart(const QList<Piece>& pieces, qsizetype k, bool goesOn);

} // namespace tegu::markdown_pieces
