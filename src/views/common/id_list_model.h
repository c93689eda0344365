#pragma once
// A list model whose rows are identified by a key: a new order of keys is applied as row
// removals, insertions and moves, so that views keep their items (and scroll position)
// where a reset would rebuild every row.

#include <QAbstractListModel>
#include <QString>
#include <QStringList>

namespace tegu {

class IdListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_keys.size()); }
    const QStringList& keys() const { return m_keys; }
    int rowOfKey(const QString& key) const { return int(m_keys.indexOf(key)); }

protected:
    // Brings the rows to newKeys (keys unique) with the fewest signals this simple walk
    // finds; rows that stay are not reported changed (call keyChanged for that).
    void syncKeys(const QStringList& newKeys);
    // Every role of the row with this key changed; nothing when no row has it.
    void keyChanged(const QString& key);

private:
    QStringList m_keys;
};

} // namespace tegu
