#pragma once
// Tab walks a list's rows in the order they are drawn. The window's tab chain follows the
// order of an item's children, and a list view adds a row's item where it makes it: a row
// inserted above the others (a new session at the top) was drawn first but reached last.
// Set on the item that holds the rows (a list view's contentItem), this keeps the rows'
// items, those with an `index`, stacked by it. Other children keep their places.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace tegu {

class RowTabOrder : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem* rows READ rows WRITE setRows NOTIFY rowsChanged)

public:
    using QObject::QObject;

    QQuickItem* rows() const { return m_rows; }
    void setRows(QQuickItem* rows);

signals:
    void rowsChanged();

private slots:
    // Rows made, taken away or renumbered: stacked again by their index.
    void restack();

private:
    void watchChildren();
    void restackOnce();

    QPointer<QQuickItem> m_rows;
    bool m_restacking = false;
    bool m_again = false; // a change came while restacking
};

} // namespace tegu
