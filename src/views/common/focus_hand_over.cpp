#include "views/common/focus_hand_over.h"

#include <QKeyEvent>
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
        window->installEventFilter(this);
        follow();
    }

protected:
    // Tab while a shown control is disabled with the keyboard's place goes on from that place,
    // not from the start of the scope the focus fell back to.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_window || event->type() != QEvent::KeyPress || !holding())
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool back = key->key() == Qt::Key_Backtab
                          || (key->key() == Qt::Key_Tab && key->modifiers().testFlag(Qt::ShiftModifier));
        if ((key->key() != Qt::Key_Tab && !back) || (key->modifiers() & ~Qt::ShiftModifier & ~Qt::KeypadModifier))
            return false;
        QQuickItem* next = m_held->nextItemInFocusChain(!back);
        m_held = nullptr;
        if (!next || !takesKeys(next))
            return false;
        next->forceActiveFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        return true;
    }

private:
    // a shown control was disabled with the keyboard and the focus still sits where Qt put
    // it meanwhile (the control's scope); Qt gives it back as the control is enabled again
    bool holding() const
    {
        return m_held && m_held->isVisible() && !m_held->isEnabled() && m_held->window() == m_window
               && m_window->activeFocusItem() == m_heldScope;
    }

    void follow()
    {
        for (const QMetaObject::Connection& c : std::as_const(m_watched))
            disconnect(c);
        m_watched.clear();
        QQuickItem* was = m_item;
        const bool wasFromKeys = m_fromKeys;
        m_item = m_window->activeFocusItem();
        m_fromKeys = fromKeys(m_item);
        if (m_item && m_item == m_held && m_heldFromKeys && m_item->metaObject()->indexOfProperty("focusReason") >= 0) {
            // back on the control as it is enabled again, marked as the keyboard's again
            m_item->setProperty("focusReason", QVariant::fromValue(Qt::TabFocusReason));
            m_fromKeys = true;
        }
        if (m_item != m_heldScope)
            m_held = nullptr;
        // Qt takes the focus from a control as it is disabled or hidden, back to the control's
        // focus scope, which holds no control. A control only disabled keeps its place: Qt
        // gives the focus back to it as it is enabled again, and keys typed meanwhile reach
        // no other control. From a hidden one the focus goes on instead.
        if (was && was != m_item && !takesKeys(was) && !(m_item && m_item->activeFocusOnTab())) {
            if (was->isVisible()) {
                m_held = was;
                m_heldScope = m_item;
                m_heldFromKeys = wasFromKeys;
            } else {
                m_lost = was;
                m_lostFromKeys = wasFromKeys;
                m_fallback = m_item;
                queue();
            }
        }
        if (!m_item)
            return;
        // checked once the change has settled: whatever hid the control may give the focus
        // somewhere itself (an editor shown in its place)
        m_watched << connect(m_item, &QQuickItem::visibleChanged, this, &FocusHandOver::queue);
    }

    void queue() { QMetaObject::invokeMethod(this, &FocusHandOver::passOn, Qt::QueuedConnection); }

    void passOn()
    {
        QQuickItem* current = m_window->activeFocusItem();
        QQuickItem* from = nullptr;
        bool keys = false;
        if (current && current == m_item && !current->isVisible()) {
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
    // a hidden control the focus was taken from, and where the focus fell
    QPointer<QQuickItem> m_lost;
    QPointer<QQuickItem> m_fallback;
    bool m_lostFromKeys = false;
    // a shown control disabled with the focus, and where the focus fell meanwhile
    QPointer<QQuickItem> m_held;
    QPointer<QQuickItem> m_heldScope;
    bool m_heldFromKeys = false;
    QList<QMetaObject::Connection> m_watched;
};

} // namespace

void passFocusFromHiddenControls(QQuickWindow* window)
{
    if (window && !window->findChild<QObject*>(QStringLiteral("focusHandOver"), Qt::FindDirectChildrenOnly))
        new FocusHandOver(window);
}

} // namespace tegu
