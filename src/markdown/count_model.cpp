/*
 * Turns a new count into one insertion or removal at the end, leaving the rows before it alone.
 */
#include "markdown/count_model.h"

#include <algorithm>

namespace tegu {

void CountModel::setCount(int count)
{
    // A negative count is taken as 0.
    count = std::max(count, 0);
    if (count == m_count)
        return;
    if (count > m_count) {
        // Row ranges include both ends: going from 3 to 5 inserts rows 3 to 4. The count must
        // change between the begin and end calls.
        beginInsertRows({}, m_count, count - 1);
        m_count = count;
        endInsertRows();
    } else {
        beginRemoveRows({}, count, m_count - 1);
        m_count = count;
        endRemoveRows();
    }
    emit countChanged();
}

QVariant CountModel::data(const QModelIndex& index, int role) const
{
    // the row's number is all there is to show
    if (!checkIndex(index, CheckIndexOption::IndexIsValid) || role != Qt::DisplayRole)
        return {};
    return index.row();
}

} // namespace tegu
