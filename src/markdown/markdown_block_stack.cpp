/*
 * Stacks the visible, non-empty children and reports the result as the implicit size. Changes to a
 * child's size or visibility lead to a layout from that child on, while a removal or a new spacing
 * lays out everything. Until the component is complete nothing is placed; componentComplete then
 * does the first full pass.
 */
#include "markdown/markdown_block_stack.h"

namespace tegu {

namespace {

bool takesPlace(const QQuickItem* child)
{
    return child->isVisible() && child->width() != 0 && child->height() != 0;
}

} // namespace

MarkdownBlockStack::MarkdownBlockStack(QQuickItem* parent) : QQuickItem(parent) {}

void MarkdownBlockStack::setSpacing(qreal spacing)
{
    if (spacing == m_spacing)
        return;
    m_spacing = spacing;
    emit spacingChanged();
    if (isComponentComplete())
        layoutFrom(nullptr);
}

void MarkdownBlockStack::componentComplete()
{
    QQuickItem::componentComplete();
    layoutFrom(nullptr);
}

void MarkdownBlockStack::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemChildAddedChange) {
        QQuickItem* child = value.item;
        const auto changed = [this, child] {
            if (isComponentComplete())
                layoutFrom(child);
        };
        connect(child, &QQuickItem::heightChanged, this, changed);
        connect(child, &QQuickItem::widthChanged, this, changed);
        connect(child, &QQuickItem::visibleChanged, this, changed);
        if (isComponentComplete())
            layoutFrom(child);
    } else if (change == ItemChildRemovedChange) {
        // A removed child may live on under another parent, and its changes must no longer move
        // this stack.
        disconnect(value.item, nullptr, this, nullptr);
        if (isComponentComplete())
            layoutFrom(nullptr);
    }
}

void MarkdownBlockStack::layoutFrom(QQuickItem* from)
{
    const QList<QQuickItem*> children = childItems();
    qsizetype start = from ? children.indexOf(from) : 0;
    if (start < 0)
        start = 0;
    // A partial pass does not visit the earlier children, so it keeps the width found so far; only
    // a pass from the first child starts it afresh.
    if (start == 0)
        m_widest = 0;
    // where the last child placed before `from` ends
    qreal y = 0;
    bool first = true;
    // Children that take no place are stepped over, as their y is not kept up to date.
    for (qsizetype k = start - 1; k >= 0; --k) {
        if (takesPlace(children[k])) {
            y = children[k]->y() + children[k]->height();
            first = false;
            break;
        }
    }
    for (qsizetype k = start; k < children.size(); ++k) {
        QQuickItem* child = children[k];
        if (!takesPlace(child))
            continue;
        // Spacing goes only between placed children: with spacing 8 and heights 20, 0 and 30, the
        // third stands at 28 and the total is 58.
        if (!first)
            y += m_spacing;
        first = false;
        child->setY(y);
        y += child->height();
        m_widest = qMax(m_widest, child->width());
    }
    setImplicitSize(m_widest, y);
}

} // namespace tegu
