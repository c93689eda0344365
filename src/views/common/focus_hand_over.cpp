#include "views/common/focus_hand_over.h"

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace tegu {

namespace {

bool fromKeys(QQuickItem* item)
{
    const QVariant reason = item ? item->property("focusReason") : QVariant();
    const int r = reason.isValid() ? reason.toInt() : int(Qt::OtherFocusReason);
    return r == Qt::TabFocusReason || r == Qt::BacktabFocusReason || r == Qt::ShortcutFocusReason;
}

bool takesKeys(QQuickItem* item) { return item && item->isVisible() && item->isEnabled(); }

class FocusHandOver : public QObject {
public:
    explicit FocusHandOver(QQuickWindow* window) : QObject(window), m_window(window)
    {
        setObjectName(QStringLiteral("focusHandOver"));
        connect(window, &QQuickWindow::activeFocusItemChanged, this, &FocusHandOver::follow);
        follow();
    }

private:
    void follow()
    {
        for (const QMetaObject::Connection& c : std::as_const(m_watched))
            disconnect(c);
        m_watched.clear();
        QQuickItem* was = m_item;
        const bool wasFromKeys = m_fromKeys;
        m_item = m_window->activeFocusItem();
        m_fromKeys = fromKeys(m_item);
        // Qt takes the focus from a control as it is disabled, back to the control's focus
        // scope, which holds no control: the focus goes on from the control instead
        if (was && was != m_item && !takesKeys(was) && !(m_item && m_item->activeFocusOnTab())) {
            m_lost = was;
            m_lostFromKeys = wasFromKeys;
            m_fallback = m_item;
            queue();
        }
        if (!m_item)
            return;
        // checked once the change has settled: whatever hid the control may give the focus
        // somewhere itself (an editor shown in its place)
        m_watched << connect(m_item, &QQuickItem::visibleChanged, this, &FocusHandOver::queue)
                  << connect(m_item, &QQuickItem::enabledChanged, this, &FocusHandOver::queue);
    }

    void queue() { QMetaObject::invokeMethod(this, &FocusHandOver::passOn, Qt::QueuedConnection); }

    void passOn()
    {
        QQuickItem* current = m_window->activeFocusItem();
        QQuickItem* from = nullptr;
        bool keys = false;
        if (current && current == m_item && !takesKeys(current)) {
            from = current;
            keys = m_fromKeys;
        } else if (m_lost && current == m_fallback) {
            from = m_lost;
            keys = m_lostFromKeys;
        }
        m_lost = nullptr;
        if (!from || from->window() != m_window)
            return; // a control taken out of the window leaves no place to go on from
        // on from the outermost part that went hidden: the chain finds nothing inside it
        QQuickItem* start = from;
        while (start->parentItem() && !start->parentItem()->isVisible())
            start = start->parentItem();
        QQuickItem* next = start->nextItemInFocusChain(true);
        if (next && next != from && takesKeys(next))
            next->forceActiveFocus(keys ? Qt::TabFocusReason : Qt::OtherFocusReason);
    }

    QQuickWindow* m_window;
    QPointer<QQuickItem> m_item;
    bool m_fromKeys = false;
    // a control the focus was taken from as it was disabled, and where the focus fell
    QPointer<QQuickItem> m_lost;
    QPointer<QQuickItem> m_fallback;
    bool m_lostFromKeys = false;
    QList<QMetaObject::Connection> m_watched;
};

} // namespace

void passFocusFromHiddenControls(QQuickWindow* window)
{
    if (window && !window->findChild<QObject*>(QStringLiteral("focusHandOver"), Qt::FindDirectChildrenOnly))
        new FocusHandOver(window);
}

} // namespace tegu
