#include "views/common/focus_in_view.h"

#include <QMetaProperty>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>

namespace tegu {

namespace {

// The item a popup (sheet, menu, alert) draws its content in, around the item; null outside
// popups.
QQuickItem* popupAround(QQuickItem* item)
{
    for (; item; item = item->parentItem())
        if (item->inherits("QQuickPopupItem"))
            return item;
    return nullptr;
}

class FocusInView : public QObject {
public:
    explicit FocusInView(QQuickWindow* window) : QObject(window), m_window(window)
    {
        setObjectName(QStringLiteral("focusInView"));
        // once the change has settled: the control's layout follows its focus and its text
        m_settle.setSingleShot(true);
        m_settle.setInterval(0);
        connect(&m_settle, &QTimer::timeout, this, &FocusInView::reveal);
        connect(window, &QQuickWindow::activeFocusItemChanged, this, &FocusInView::follow);
    }

private:
    void follow()
    {
        disconnect(m_caretWatch);
        m_item = m_window->activeFocusItem();
        if (!popupAround(m_item))
            return;
        // a field's caret, as it moves with what is typed
        const QMetaObject* meta = m_item->metaObject();
        const int caret = meta->indexOfProperty("cursorRectangle");
        if (caret >= 0 && meta->property(caret).hasNotifySignal()) {
            const QMetaObject* timer = m_settle.metaObject();
            m_caretWatch = connect(m_item, meta->property(caret).notifySignal(), &m_settle,
                                   timer->method(timer->indexOfSlot("start()")));
        }
        m_settle.start();
    }

    void reveal()
    {
        QQuickItem* item = m_item;
        QQuickItem* popup = popupAround(item);
        if (!popup || item != m_window->activeFocusItem() || !item->isVisible())
            return;
        // the forms laid out first, inner ones before the ones they stand in: a line shown
        // under the field by the key just typed counts
        for (QQuickItem* a = item; a && a != popup; a = a->parentItem())
            a->ensurePolished();
        // each area that scrolls, from the innermost out, shows what the one inside it shows
        QQuickItem* shown = item;
        for (QQuickItem* area = item->parentItem(); area && area != popup; area = area->parentItem()) {
            if (!area->inherits("QQuickFlickable"))
                continue;
            bringIntoView(area, shown, item);
            shown = area;
        }
    }

    static void bringIntoView(QQuickItem* area, QQuickItem* shown, QQuickItem* focused)
    {
        auto* content = area->property("contentItem").value<QQuickItem*>();
        const qreal view = area->height();
        if (!content || view <= 0 || !content->isAncestorOf(shown))
            return;
        // the outermost item around it, inside the area, that fits the view: the field with
        // its label and the notes under it, where they fit
        QQuickItem* whole = nullptr;
        for (QQuickItem* a = shown; a && a != content && a->height() <= view; a = a->parentItem())
            whole = a;
        QRectF part;
        const QQuickItem* of = whole;
        const QVariant caret = focused->property("cursorRectangle");
        if (whole) {
            part = QRectF(0, 0, whole->width(), whole->height());
        } else if (caret.isValid()) {
            part = caret.toRectF();
            of = focused;
        } else {
            part = QRectF(0, 0, shown->width(), view);
            of = shown;
        }
        const QRectF at = area->mapRectFromItem(of, part);
        qreal shift = 0;
        if (at.top() < 0)
            shift = at.top();
        else if (at.bottom() > view)
            shift = std::min(at.bottom() - view, at.top());
        if (shift == 0)
            return;
        const qreal origin = area->property("originY").toReal();
        const qreal first = origin - area->property("topMargin").toReal();
        const qreal last = origin + area->property("contentHeight").toReal() + area->property("bottomMargin").toReal() - view;
        area->setProperty("contentY", std::clamp(area->property("contentY").toReal() + shift, first, std::max(first, last)));
    }

    QQuickWindow* m_window;
    QPointer<QQuickItem> m_item;
    QTimer m_settle;
    QMetaObject::Connection m_caretWatch;
};

} // namespace

void keepFocusInViewInSheets(QQuickWindow* window)
{
    if (window && !window->findChild<QObject*>(QStringLiteral("focusInView"), Qt::FindDirectChildrenOnly))
        new FocusInView(window);
}

} // namespace tegu
