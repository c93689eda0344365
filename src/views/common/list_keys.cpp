#include "views/common/list_keys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickWindow>
#include <algorithm>

namespace tegu {

namespace {

// ListView.Contain: the row brought wholly into view, the view moved no more than that
constexpr int kContain = 4;

bool isStop(const QQuickItem* item) { return item->activeFocusOnTab() && item->isVisible() && item->isEnabled(); }

// The controls inside the item, in the order its children are drawn (a control's own parts
// are not walked into).
void collectStops(QQuickItem* item, QList<QQuickItem*>& out)
{
    if (!item || !item->isVisible())
        return;
    if (isStop(item)) {
        out << item;
        return;
    }
    for (QQuickItem* child : item->childItems())
        collectStops(child, out);
}

QList<QQuickItem*> stopsOf(QQuickItem* item)
{
    QList<QQuickItem*> out;
    collectStops(item, out);
    return out;
}

bool liesIn(const QQuickItem* item, const QQuickItem* area)
{
    for (; item; item = item->parentItem())
        if (item == area)
            return true;
    return false;
}

} // namespace

void ListKeys::setList(QQuickItem* list)
{
    if (m_list == list)
        return;
    if (m_list)
        m_list->removeEventFilter(this);
    m_list = list;
    if (m_list)
        m_list->installEventFilter(this);
    emit listChanged();
}

bool ListKeys::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_list || event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    switch (key->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
        step(key->key() == Qt::Key_Down);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return press();
    default:
        return false;
    }
}

void ListKeys::step(bool forward)
{
    QQuickWindow* window = m_list->window();
    QQuickItem* focused = window ? window->activeFocusItem() : nullptr;
    auto* content = m_list->property("contentItem").value<QQuickItem*>();
    auto* header = m_list->property("headerItem").value<QQuickItem*>();
    const int count = m_list->property("count").toInt();
    if (!content)
        return;
    const auto rowAt = [&](int index) -> QQuickItem* {
        QMetaObject::invokeMethod(m_list, "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, kContain));
        QQuickItem* row = nullptr;
        QMetaObject::invokeMethod(m_list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, index));
        return row;
    };
    const auto take = [this](QQuickItem* stop) {
        stop->forceActiveFocus(Qt::TabFocusReason);
        keepInView(stop);
    };

    // where the keyboard is: the header (-1), a row (its index), or none of them (count)
    QQuickItem* part = nullptr; // the header's or the row's item that holds the focused control
    for (QQuickItem* item = focused; item && item != m_list; item = item->parentItem())
        if (item->parentItem() == content)
            part = item;
    int at = count;
    if (part && part == header) {
        at = -1;
    } else if (part) {
        const QPointF middle = part->position() + QPointF(part->width() / 2, part->height() / 2);
        QMetaObject::invokeMethod(m_list, "indexAt", Q_RETURN_ARG(int, at), Q_ARG(qreal, middle.x()), Q_ARG(qreal, middle.y()));
        if (at < 0)
            at = count;
    }
    // on within the part first
    if (part && at != count) {
        const QList<QQuickItem*> stops = stopsOf(part);
        qsizetype here = -1;
        for (qsizetype i = 0; i < stops.size(); ++i)
            if (liesIn(focused, stops.at(i)))
                here = i;
        // (on the part itself, not on a control of it: going down, to its first control)
        const qsizetype next = here >= 0 ? here + (forward ? 1 : -1) : forward ? 0 : -1;
        if (next >= 0 && next < stops.size()) {
            if (at >= 0)
                rowAt(at);
            take(stops.at(next));
            return;
        }
    } else {
        // from the list itself, or a place outside its parts: from before the first or after the last
        at = forward ? -2 : count;
    }
    // then the next part with a control
    for (int index = at + (forward ? 1 : -1); index >= -1 && index < count; index += forward ? 1 : -1) {
        if (index == -1) {
            const QList<QQuickItem*> stops = stopsOf(header);
            if (stops.isEmpty())
                continue;
            QMetaObject::invokeMethod(m_list, "positionViewAtBeginning");
            take(forward ? stops.first() : stops.last());
            return;
        }
        const QList<QQuickItem*> stops = stopsOf(rowAt(index));
        if (!stops.isEmpty()) {
            take(forward ? stops.first() : stops.last());
            return;
        }
    }
}

void ListKeys::keepInView(QQuickItem* stop)
{
    // room for the ring drawn around the control, inside the list's clip
    constexpr qreal room = 4;
    const QRectF r = stop->mapRectToItem(m_list, QRectF(0, 0, stop->width(), stop->height())).adjusted(0, -room, 0, room);
    qreal shift = 0;
    if (r.top() < 0)
        shift = r.top();
    else if (r.bottom() > m_list->height())
        shift = std::min(r.bottom() - m_list->height(), r.top());
    if (shift == 0)
        return;
    const qreal y = m_list->property("contentY").toReal();
    const qreal first = m_list->property("originY").toReal() - m_list->property("topMargin").toReal();
    const qreal last = m_list->property("originY").toReal() + m_list->property("contentHeight").toReal()
                       + m_list->property("bottomMargin").toReal() - m_list->height();
    m_list->setProperty("contentY", std::clamp(y + shift, first, std::max(first, last)));
}

bool ListKeys::press()
{
    QQuickWindow* window = m_list->window();
    QQuickItem* focused = window ? window->activeFocusItem() : nullptr;
    if (!focused || focused == m_list || !liesIn(focused, m_list) || !focused->inherits("QQuickAbstractButton"))
        return false;
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QKeyEvent up(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QPointer<QQuickItem> button = focused;
    QCoreApplication::sendEvent(button, &down);
    if (button)
        QCoreApplication::sendEvent(button, &up);
    return true;
}

} // namespace tegu
