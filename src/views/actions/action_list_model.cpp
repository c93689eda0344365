/*
 * Turns a list of actions into keyed rows and reports what changed since the last sync. When the
 * ids and their order are the same it updates rows in place; otherwise it builds new keys, has the
 * base class move to them, then reports kept rows whose content differs. Reads go from row number
 * to key to stored row, so the key list and the map have to agree.
 */
#include "views/actions/action_list_model.h"

namespace tegu {

namespace {

QString keyText(const QUuid& id) { return id.toString(QUuid::WithoutBraces); }

} // namespace

void ActionListModel::sync(const QList<Action>& actions, const std::optional<QUuid>& selected)
{
    const auto rowOf = [&](const Action& a) { return Row{a.id, a.name, selected == a.id}; };
    // the same actions in the same order: only names and the mark can have changed
    bool sameIds = actions.size() == m_ids.size();
    for (qsizetype i = 0; sameIds && i < actions.size(); ++i)
        sameIds = actions.at(i).id == m_ids.at(i);
    if (sameIds) {
        for (qsizetype i = 0; i < actions.size(); ++i) {
            Row& row = m_byKey[keys().at(i)];
            const Row now = rowOf(actions.at(i));
            if (row == now)
                continue;
            row = now;
            emit dataChanged(index(int(i)), index(int(i)));
        }
        return;
    }

    QStringList newKeys;
    newKeys.reserve(actions.size());
    QHash<QString, Row> byKey;
    byKey.reserve(actions.size());
    QHash<QString, int> seen;
    QStringList changed;
    for (const Action& a : actions) {
        const QString base = keyText(a.id);
        // With ids A, B, A the keys become A, B, and A followed by the separator and 1, so they
        // stay unique.
        const int repeat = seen[base]++;
        // a stored list that repeats an id still gets one row per action
        const QString key = repeat == 0 ? base : base + QChar(0x1f) + QString::number(repeat);
        const Row row = rowOf(a);
        if (const auto old = m_byKey.constFind(key); old != m_byKey.cend() && *old != row)
            changed << key;
        newKeys << key;
        byKey.insert(key, row);
    }
    // rows that come are read as they are inserted, rows that go no more
    m_byKey.insert(byKey);
    // During this call the map holds both old and new rows, so a read finds its row whichever key
    // list is current; the next line drops the old ones.
    syncKeys(newKeys);
    m_byKey = std::move(byKey);
    m_ids.clear();
    m_ids.reserve(actions.size());
    for (const Action& a : actions)
        m_ids << a.id;
    // Held back until now because the row numbers are final only after syncKeys().
    for (const QString& key : std::as_const(changed)) {
        const int row = rowOfKey(key);
        emit dataChanged(index(row), index(row));
    }
}

QVariant ActionListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Row row = m_byKey.value(keys().at(index.row()));
    switch (role) {
    case IdRole:
        return keyText(row.id);
    case NameRole:
        return row.name;
    case SelectedRole:
        return row.selected;
    }
    return {};
}

QHash<int, QByteArray> ActionListModel::roleNames() const
{
    return {{IdRole, "actionId"}, {NameRole, "actionName"}, {SelectedRole, "isSelected"}};
}

} // namespace tegu
