/*
 * Measures render blocks in characters plus fixed shares, and trims a list of them to what fits
 * the view's budget. Budget::add carries a running total across calls: it prices each block with
 * cost against the room left, appends it whole if it fits, and otherwise appends what cut returns
 * and marks the budget spent. When earlier blocks change, keep must run before add, since add
 * resumes from the last total still held.
 */
#include "markdown/shown_blocks.h"

namespace tegu::shown_blocks {

namespace {

// n characters of s, one fewer when the n-th is the first half of a surrogate pair.
QString leftOf(const QString& s, qsizetype n)
{
    if (n <= 0)
        return QString();
    // The size check comes first so that at(n - 1) stays in range; a cut between the two halves
    // would leave a lone surrogate at the end.
    if (n < s.size() && s.at(n - 1).isHighSurrogate())
        --n;
    return s.left(n);
}

qsizetype lineLength(const MarkdownLine& line)
{
    qsizetype n = 0;
    for (const MarkdownInline& item : line.items)
        n += item.text.size();
    return n;
}

qsizetype rowLength(const QList<MarkdownLine>& row)
{
    qsizetype n = kRowCost;
    for (const MarkdownLine& cell : row)
        n += lineLength(cell);
    return n;
}

MarkdownLine leftOf(const MarkdownLine& line, qsizetype n)
{
    MarkdownLine out;
    for (const MarkdownInline& item : line.items) {
        if (n <= 0)
            break;
        if (item.text.size() <= n) {
            out.items.append(item);
            n -= item.text.size();
            continue;
        }
        // With n = 5, runs "abc" and "defg" become "abc" and "de". An image run that doesn't fit
        // is dropped whole, since its text is not cut.
        if (item.kind != MarkdownInline::Kind::Image)
            out.items.append({item.kind, leftOf(item.text, n), item.url});
        break;
    }
    return out;
}

} // namespace

qsizetype cost(const RenderBlock& block, qsizetype limit)
{
    using K = RenderBlock::Kind;
    switch (block.kind()) {
    case K::Text:
        return kBlockCost + block.styledText().string().size();
    case K::Code:
        return kBlockCost + block.language().size() + block.code().size();
    case K::Image:
        return kBlockCost + block.url().size() + block.alt().size();
    case K::Header:
        return kBlockCost + block.headerText().size();
    case K::BlockQuote:
        return kBlockCost + lineLength(block.quote());
    case K::Table: {
        qsizetype n = kBlockCost + rowLength(block.headers());
        for (const QList<MarkdownLine>& row : block.rows()) {
            // Past the limit the sum is partial, good only for comparing with it. A table exactly
            // at the limit goes on, as a further row adds at least kRowCost.
            if (n > limit)
                break;
            n += rowLength(row);
        }
        return n;
    }
    case K::HorizontalRule:
    case K::LineBreak:
        break;
    }
    return kBlockCost;
}

RenderBlock cut(const RenderBlock& block, qsizetype room)
{
    using K = RenderBlock::Kind;
    const qsizetype chars = room - kBlockCost;
    switch (block.kind()) {
    case K::Text:
        // chars is negative when room is below kBlockCost.
        return RenderBlock::text(block.styledText().left(qMax<qsizetype>(chars, 0)));
    case K::Code:
        // the whole code stays with the part drawn: the block's copy and line count are of the whole
        return RenderBlock::cutCode(block.language(), leftOf(block.code(), chars - block.language().size()), block.code());
    case K::Header:
        return RenderBlock::header(block.level(), leftOf(block.headerText(), chars));
    case K::BlockQuote:
        return RenderBlock::blockQuote(leftOf(block.quote(), chars));
    case K::Table: {
        // whole rows, under the header that names their columns
        qsizetype left = chars - rowLength(block.headers());
        QList<QList<MarkdownLine>> rows;
        for (const QList<MarkdownLine>& row : block.rows()) {
            left -= rowLength(row);
            if (left < 0)
                break;
            rows.append(row);
        }
        return RenderBlock::table(block.headers(), std::move(rows));
    }
    case K::Image:
    case K::HorizontalRule:
    case K::LineBreak:
        break;
    }
    return block;
}

void Budget::keep(qsizetype from)
{
    from = qBound<qsizetype>(0, from, m_spent.size());
    m_spent.resize(from);
    // The cut block can only be the last drawn, so dropping any drawn row drops it too; otherwise
    // the flag must survive.
    if (m_rows > from) {
        m_rows = from;
        m_lastCut = false;
    }
}

bool Budget::add(const QList<RenderBlock>& blocks, QList<RenderBlock>* shown, qsizetype* firstRow)
{
    const qsizetype kept = m_spent.size();
    qsizetype spent = kept > 0 ? m_spent.last() : 0;
    const bool drawn = spent < kBudget;
    *firstRow = kept;
    shown->clear();
    for (const RenderBlock& block : blocks) {
        if (spent < kBudget) {
            const qsizetype room = kBudget - spent;
            const qsizetype c = cost(block, room);
            if (c <= room) {
                shown->append(block);
                spent += c;
            } else {
                shown->append(cut(block, room));
                m_lastCut = true;
                // After a block costing 20064, room is 9936; a text of 15000 characters is cut to
                // 9872 and the total becomes 30000.
                spent = kBudget;
            }
        }
        // Undrawn blocks get an entry too, so that keep can resume at any index.
        m_spent.append(spent);
    }
    // Budget left at the start means every kept block was drawn, so rows and blocks share indexes.
    if (drawn)
        m_rows = kept + shown->size();
    return drawn;
}

} // namespace tegu::shown_blocks
