#pragma once
// How much of an answer's blocks a view draws. Every block costs the characters it shows
// and a little for the items it makes; the blocks are drawn up to a budget, the one that
// crosses it cut (a text, a code block, a table by rows), and the rest left out. The view
// of a text of megabytes thus stays a bounded number of items and characters to lay out;
// the whole text stays in the message, for its copy.

#include "markdown/render_block.h"

namespace tegu::shown_blocks {

// What a view draws at most, in characters.
inline constexpr qsizetype kBudget = 30'000;
// The share of a block or of a table row beyond its characters: the items it makes.
inline constexpr qsizetype kBlockCost = 64;
inline constexpr qsizetype kRowCost = 64;

// What the block costs, counted up to `limit` only (a table of a million rows is not
// walked to its end to learn that it is over the budget).
qsizetype cost(const RenderBlock& block, qsizetype limit);
// The block cut to cost at most `room` (at least its own share); a table keeps its header,
// a code block its whole code beside the part drawn.
RenderBlock cut(const RenderBlock& block, qsizetype room);

// The budget's running count over the blocks of one view, block after block.
class Budget {
public:
    // Forgets the blocks from `from` on (their count comes again with the new ones).
    void keep(qsizetype from);
    // Counts the blocks after the kept ones: `shown` gets those drawn, the last maybe cut.
    // The view's rows from `firstRow` on are to become `shown`; false when nothing after
    // the kept blocks is drawn (the budget was spent before them), and the rows stay.
    bool add(const QList<RenderBlock>& blocks, QList<RenderBlock>* shown, qsizetype* firstRow);
    // Some of the text is not drawn.
    bool isCut() const { return m_rows < m_spent.size() || m_lastCut; }

private:
    QList<qsizetype> m_spent; // per block: the budget spent up to and with it, at most the budget
    qsizetype m_rows = 0;     // blocks drawn, whole or cut
    bool m_lastCut = false;   // the last drawn block is cut
};

} // namespace tegu::shown_blocks
