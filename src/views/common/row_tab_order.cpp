#include "views/common/row_tab_order.h"

#include <QMetaProperty>
#include <algorithm>
#include <utility>

namespace tegu {

namespace {

// The row's place in the list; -1 for an item that is no row.
int rowIndex(const QQuickItem* item)
{
    bool ok = false;
    const int index = item->property("index").toInt(&ok);
    return ok ? index : -1;
}

} // namespace

void RowTabOrder::setRows(QQuickItem* rows)
{
    if (m_rows == rows)
        return;
    if (m_rows)
        disconnect(m_rows, nullptr, this, nullptr);
    m_rows = rows;
    if (m_rows) {
        connect(m_rows, &QQuickItem::childrenChanged, this, &RowTabOrder::restack);
        restack();
    }
    emit rowsChanged();
}

// At once, not on a later turn of the event loop: a Tab that comes right behind the list's
// layout (input queued behind a busy main thread) finds the rows already in their order. A
// layout renumbers its rows one by one; the last change restacks them as they end up.
void RowTabOrder::restack()
{
    if (!m_rows)
        return;
    if (m_restacking) {
        m_again = true;
        return;
    }
    m_restacking = true;
    do {
        m_again = false;
        watchChildren();
        restackOnce();
    } while (m_again && m_rows);
    m_restacking = false;
}

void RowTabOrder::watchChildren()
{
    static const QMetaMethod again = staticMetaObject.method(staticMetaObject.indexOfSlot("restack()"));
    for (QQuickItem* child : m_rows->childItems()) {
        const QMetaObject* meta = child->metaObject();
        const int at = meta->indexOfProperty("index");
        if (at >= 0 && meta->property(at).hasNotifySignal())
            connect(child, meta->property(at).notifySignal(), this, again, Qt::UniqueConnection);
    }
}

void RowTabOrder::restackOnce()
{
    QList<std::pair<int, QQuickItem*>> rows; // in their stacking order
    for (QQuickItem* child : m_rows->childItems())
        if (const int index = rowIndex(child); index >= 0)
            rows.append({index, child});
    const auto byIndex = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (std::is_sorted(rows.cbegin(), rows.cend(), byIndex))
        return;
    std::stable_sort(rows.begin(), rows.end(), byIndex);
    // only a row that stands before the one above it is moved, right after that one
    for (qsizetype i = 1; i < rows.size(); ++i) {
        const QList<QQuickItem*> children = m_rows->childItems();
        if (children.indexOf(rows[i].second) < children.indexOf(rows[i - 1].second))
            rows[i].second->stackAfter(rows[i - 1].second);
    }
}

} // namespace tegu
