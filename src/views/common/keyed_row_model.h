#pragma once
// Rows of maps for a QML list, each known by one of its fields (or by its position): a new
// list is applied as row removals, insertions, moves and changes, so that the view keeps its
// place and the rows it made, where a new array would rebuild it from the top. Delegates
// read a row as `modelData`.

#include "views/common/id_list_model.h"

#include <QHash>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tegu {

class KeyedRowModel : public IdListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList rows READ rows WRITE setRows NOTIFY rowsChanged)
    // The field that names a row; empty: its position.
    Q_PROPERTY(QString keyField READ keyField WRITE setKeyField NOTIFY keyFieldChanged)

public:
    enum Role { RowRole = Qt::UserRole + 1 };

    using IdListModel::IdListModel;

    QVariantList rows() const { return m_rows; }
    void setRows(const QVariantList& rows);
    QString keyField() const { return m_keyField; }
    void setKeyField(const QString& field);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void rowsChanged();
    void keyFieldChanged();

private:
    // Keys in row order; a key that repeats gets its occurrence appended, so keys stay unique.
    QStringList keysOf(const QVariantList& rows) const;

    QVariantList m_rows;
    QString m_keyField;
    QHash<QString, QVariant> m_byKey;
};

} // namespace tegu
