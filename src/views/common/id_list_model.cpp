#include "views/common/id_list_model.h"

#include <QSet>

namespace tegu {

void IdListModel::syncKeys(const QStringList& newKeys)
{
    const QSet<QString> wanted(newKeys.begin(), newKeys.end());
    // drop the rows that go, from the back so that rows keep their numbers
    for (int row = int(m_keys.size()) - 1; row >= 0; --row) {
        if (wanted.contains(m_keys[row]))
            continue;
        int first = row;
        while (first > 0 && !wanted.contains(m_keys[first - 1]))
            --first;
        beginRemoveRows({}, first, row);
        m_keys.remove(first, row - first + 1);
        endRemoveRows();
        row = first;
    }
    // then walk the new order: a key already here moves up, a new key is inserted
    QSet<QString> present(m_keys.begin(), m_keys.end());
    for (int i = 0; i < newKeys.size(); ++i) {
        if (i < m_keys.size() && m_keys[i] == newKeys[i])
            continue;
        const int from = int(m_keys.indexOf(newKeys[i], i));
        if (from > i) {
            beginMoveRows({}, from, from, {}, i);
            m_keys.move(from, i);
            endMoveRows();
        } else {
            int last = i;
            while (last + 1 < newKeys.size() && !present.contains(newKeys[last + 1]))
                ++last;
            beginInsertRows({}, i, last);
            for (int k = i; k <= last; ++k) {
                m_keys.insert(k, newKeys[k]);
                present.insert(newKeys[k]);
            }
            endInsertRows();
            i = last;
        }
    }
}

void IdListModel::keyChanged(const QString& key)
{
    const int row = rowOfKey(key);
    if (row < 0)
        return;
    emit dataChanged(index(row), index(row));
}

} // namespace tegu
