#pragma once
// The rows of a settings list: one per record, keyed by its id, each shown as one map (role
// "modelData") that is built only when a view asks for it. A new list of records moves,
// inserts and removes rows as the keys did and then reports every row changed; a view keeps
// the items of the rows it shows and redraws only those whose map differs.

#include "views/common/id_list_model.h"

#include <QHash>
#include <QList>
#include <QUuid>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace tegu {

class RowListModel : public IdListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings pages")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    using Builder = std::function<QVariantMap(qsizetype row)>;

    explicit RowListModel(QObject* parent = nullptr);

    int count() const { return rowCount(); }
    // keys: the records' ids in order (a repeated id is told apart by its place);
    // build: the map of the record at that place.
    void setRows(QStringList keys, Builder build);
    // The same from records: key(record) gives the id, row(record) the map. The records are
    // kept (shared, not copied) for the maps built later.
    template <class Record, class Key, class Row>
    void setRecords(QList<Record> records, Key key, Row row)
    {
        QStringList keys;
        keys.reserve(records.size());
        for (const Record& r : records)
            keys.append(key(r));
        setRows(std::move(keys), [records = std::move(records), row](qsizetype i) { return row(records[i]); });
    }

    // The same for records known by their `id`.
    template <class Record, class Row>
    void setRecords(QList<Record> records, Row row)
    {
        setRecords(std::move(records), [](const Record& r) { return r.id.toString(QUuid::WithoutBraces); }, std::move(row));
    }

    QVariantMap row(int row) const;
    // Every row's map, in order.
    QVariantList rows() const;

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    Builder m_build;
};

// The row lists inside the rows of another (the tools in each service's card): made when
// their parent's row is first built, filled again while the parent stays, dropped with it.
template <class Parent>
class NestedRowLists {
public:
    // fills a parent's list when it is made and while the parent stays
    using Fill = std::function<void(RowListModel&, const Parent&)>;

    NestedRowLists(QObject* owner, Fill fill) : m_owner(owner), m_fill(std::move(fill)) {}

    RowListModel* of(const Parent& parent)
    {
        RowListModel*& rows = m_lists[parent.id];
        if (!rows) {
            rows = new RowListModel(m_owner);
            m_fill(*rows, parent);
        }
        return rows;
    }
    // After the parents changed: the lists of those that stay are filled again.
    void follow(const QList<Parent>& parents)
    {
        QHash<QUuid, RowListModel*> kept;
        for (const Parent& parent : parents) {
            if (RowListModel* rows = m_lists.take(parent.id)) {
                m_fill(*rows, parent);
                kept.insert(parent.id, rows);
            }
        }
        // a card on its way out may still read its list until then
        for (RowListModel* gone : std::as_const(m_lists))
            gone->deleteLater();
        m_lists = std::move(kept);
    }

private:
    QObject* m_owner;
    Fill m_fill;
    QHash<QUuid, RowListModel*> m_lists;
};

} // namespace tegu
