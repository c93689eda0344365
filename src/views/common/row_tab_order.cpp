#include "views/common/row_tab_order.h"

#include <QMetaProperty>
#include <algorithm>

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
        connect(m_rows, &QQuickItem::childrenChanged, this, &RowTabOrder::schedule);
        schedule();
    }
    emit rowsChanged();
}

void RowTabOrder::schedule()
{
    if (m_pending)
        return;
    m_pending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pending = false;
            if (!m_rows)
                return;
            watchChildren();
            restack();
        },
        Qt::QueuedConnection);
}

void RowTabOrder::watchChildren()
{
    static const QMetaMethod again = staticMetaObject.method(staticMetaObject.indexOfSlot("schedule()"));
    for (QQuickItem* child : m_rows->childItems()) {
        const QMetaObject* meta = child->metaObject();
        const int at = meta->indexOfProperty("index");
        if (at >= 0 && meta->property(at).hasNotifySignal())
            connect(child, meta->property(at).notifySignal(), this, again, Qt::UniqueConnection);
    }
}

void RowTabOrder::restack()
{
    QList<QQuickItem*> rows;
    for (QQuickItem* child : m_rows->childItems())
        if (rowIndex(child) >= 0)
            rows.append(child);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const QQuickItem* a, const QQuickItem* b) { return rowIndex(a) < rowIndex(b); });
    // only a row that stands before the one above it is moved, right after that one
    for (qsizetype i = 1; i < rows.size(); ++i) {
        const QList<QQuickItem*> children = m_rows->childItems();
        if (children.indexOf(rows[i]) < children.indexOf(rows[i - 1]))
            rows[i]->stackAfter(rows[i - 1]);
    }
}

} // namespace tegu
