#include "views/common/keyed_row_model.h"

#include <QSet>

#include <algorithm>

namespace tegu {

QStringList KeyedRowModel::keysOf(const QVariantList& rows) const
{
    QStringList keys;
    keys.reserve(rows.size());
    QHash<QString, int> seen;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QString base = m_keyField.isEmpty() ? QString::number(i) : rows.at(i).toMap().value(m_keyField).toString();
        const int repeat = seen[base]++;
        // a control character no shown key holds keeps the repeats apart from real keys
        keys << (repeat == 0 ? base : base + QChar(0x1f) + QString::number(repeat));
    }
    return keys;
}

void KeyedRowModel::setRows(const QVariantList& rows)
{
    const QStringList newKeys = keysOf(rows);
    // what stays and changes is reported once the rows stand in their new order
    QStringList changed;
    QHash<QString, QVariant> byKey;
    byKey.reserve(newKeys.size());
    for (qsizetype i = 0; i < newKeys.size(); ++i) {
        const auto old = m_byKey.constFind(newKeys.at(i));
        if (old != m_byKey.cend() && *old != rows.at(i))
            changed << newKeys.at(i);
        byKey.insert(newKeys.at(i), rows.at(i));
    }
    // rows that go are read no more; rows that come are read when they are inserted
    m_byKey.insert(byKey);
    m_rows = rows;
    syncKeys(newKeys);
    m_byKey = std::move(byKey);

    QList<int> positions;
    positions.reserve(changed.size());
    for (const QString& key : std::as_const(changed))
        positions << rowOfKey(key);
    std::sort(positions.begin(), positions.end());
    // neighbouring rows as one range
    for (qsizetype i = 0; i < positions.size();) {
        qsizetype last = i;
        while (last + 1 < positions.size() && positions.at(last + 1) == positions.at(last) + 1)
            ++last;
        emit dataChanged(index(positions.at(i)), index(positions.at(last)), {RowRole});
        i = last + 1;
    }
    emit rowsChanged();
}

void KeyedRowModel::setKeyField(const QString& field)
{
    if (field == m_keyField)
        return;
    m_keyField = field;
    emit keyFieldChanged();
    if (!m_rows.isEmpty()) {
        // the old keys mean nothing under the new field
        const QVariantList rows = m_rows;
        setRows({});
        setRows(rows);
    }
}

QVariant KeyedRowModel::data(const QModelIndex& index, int role) const
{
    if (role != RowRole || !index.isValid() || index.row() >= rowCount())
        return {};
    return m_byKey.value(keys().at(index.row()));
}

QHash<int, QByteArray> KeyedRowModel::roleNames() const { return {{RowRole, "modelData"}}; }

} // namespace tegu
