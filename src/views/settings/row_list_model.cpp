/*
 * Keeps a list of rows as keys and a function that builds each row's map on request. New records
 * pass through setRows, which makes the keys distinct, swaps the builder and brings the rows in
 * line with the keys.
 */
#include "views/settings/row_list_model.h"

#include <QHash>

namespace tegu {

RowListModel::RowListModel(QObject* parent) : IdListModel(parent) {}

void RowListModel::setRows(QStringList keys, Builder build)
{
    // a repeated id (a hand-edited file may hold one) is told apart by its place among its kind
    QHash<QString, int> seen;
    // The first of a kind keeps its id and later ones get their count, so "a", "a", "b" becomes
    // "a", "a#2", "b".
    seen.reserve(keys.size());
    for (QString& key : keys) {
        int& times = seen[key];
        if (times++ > 0)
            key += QLatin1Char('#') + QString::number(times);
    }
    const int before = rowCount();
    // Swapped before the keys are synced, so that a row asked for meanwhile comes from the new
    // builder.
    m_build = std::move(build);
    if (keys != this->keys())
        syncKeys(keys);
    if (rowCount() > 0)
        emit dataChanged(index(0), index(rowCount() - 1), {Qt::UserRole});
    if (rowCount() != before)
        emit countChanged();
}

QVariantMap RowListModel::row(int row) const
{
    return row >= 0 && row < rowCount() && m_build ? m_build(row) : QVariantMap();
}

QVariantList RowListModel::rows() const
{
    QVariantList out;
    out.reserve(rowCount());
    for (int i = 0; i < rowCount(); ++i)
        out.append(row(i));
    return out;
}

QVariant RowListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || role != Qt::UserRole)
        return {};
    return row(index.row());
}

QHash<int, QByteArray> RowListModel::roleNames() const { return {{Qt::UserRole, "modelData"}}; }

} // namespace tegu
