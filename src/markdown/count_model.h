#pragma once
// A model of `count` rows and no data, for a Repeater that makes one item per row (a table's
// rows). A Repeater given a number remakes all its items when the number changes; given this,
// it makes only the rows added and drops only the rows removed, as a streamed table grows.

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

namespace tegu {

class CountModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int count READ count WRITE setCount NOTIFY countChanged)

public:
    using QAbstractListModel::QAbstractListModel;

    int count() const { return m_count; }
    void setCount(int count);

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : m_count; }
    QVariant data(const QModelIndex& index, int role) const override;

signals:
    void countChanged();

private:
    int m_count = 0;
};

} // namespace tegu
