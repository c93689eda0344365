#pragma once
// The keys of a list whose rows are controls (a menu's rows, the sessions), as menus take
// them. Set on the list view:
// - Up and Down move the keyboard to the control before or after the one that has it: the
//   controls of the list's header first, then those of its rows in their order; a row not made
//   yet is made and brought into view as it is reached. From the list itself Down goes to the
//   first control and Up to the last; at either end the keyboard stays where it is. The
//   control reached is marked as reached from the keyboard (its ring shows).
// - Return and Enter press the control that has the keyboard, as Space does.
// Keys a control of the list takes itself never reach this.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace tegu {

class ListKeys : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem* list READ list WRITE setList NOTIFY listChanged)

public:
    using QObject::QObject;

    QQuickItem* list() const { return m_list; }
    void setList(QQuickItem* list);

signals:
    void listChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Moves the keyboard one control on (forward) or back.
    void step(bool forward);
    // Moves the list as little as it must for the control and its ring to show.
    void keepInView(QQuickItem* stop);
    // Presses the control with the keyboard, when it is one of the list's; false: none is.
    bool press();

    QPointer<QQuickItem> m_list;
};

} // namespace tegu
