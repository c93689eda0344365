#include "views/common/focus_hand_over.h"

#include <QKeyEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <utility>

namespace tegu {

namespace {

bool fromKeys(QQuickItem* item)
{
    const QVariant reason = item ? item->property("focusReason") : QVariant();
    const int r = reason.isValid() ? reason.toInt() : int(Qt::OtherFocusReason);
    return r == Qt::TabFocusReason || r == Qt::BacktabFocusReason || r == Qt::ShortcutFocusReason;
}

bool takesKeys(QQuickItem* item) { return item && item->isVisible() && item->isEnabled(); }

bool inPopup(QQuickItem* item)
{
    for (; item; item = item->parentItem())
        if (item->inherits("QQuickPopupItem"))
            return true;
    return false;
}

bool hasFocusReason(QQuickItem* item) { return item && item->metaObject()->indexOfProperty("focusReason") >= 0; }

// The control an area names as the keyboard's place once a control in it goes (hidden, taken
// away, or disabled with nothing left to enable it from the keyboard): the nearest
// `keyboardHome` of the control or of the items it lies in.
QQuickItem* homeOf(QQuickItem* item)
{
    for (; item; item = item->parentItem()) {
        const QVariant home = item->property("keyboardHome");
        if (home.isValid())
            return home.value<QQuickItem*>();
    }
    return nullptr;
}

// A multi-line field, where Tab types a tab.
bool takesTab(QQuickItem* item) { return item && item->inherits("QQuickTextEdit"); }

bool inside(QQuickItem* item, const QQuickItem* area)
{
    for (; item; item = item->parentItem())
        if (item == area)
            return true;
    return false;
}

// The nearest shown area around the item (the item too) that is one Tab stop and walks the
// keyboard through its own controls: it names the one after a control (null: the keyboard
// leaves it) with `tabFrom(item, back)`.
QQuickItem* walkingArea(QQuickItem* item)
{
    for (; item; item = item->parentItem())
        if (item->metaObject()->indexOfMethod("tabFrom(QVariant,QVariant)") >= 0)
            return item->isVisible() ? item : nullptr;
    return nullptr;
}

// Shift+Tab from outside into an area that names where it is entered backwards (a list: its
// current row, not the last row it made), with `enteredBack()`: that control; else null.
QQuickItem* enteredBackAt(QQuickItem* next, QQuickItem* from)
{
    for (QQuickItem* area = next; area; area = area->parentItem()) {
        if (area->metaObject()->indexOfMethod("enteredBack()") < 0)
            continue;
        if (!area->isVisible() || inside(from, area))
            return nullptr;
        QVariant named;
        QMetaObject::invokeMethod(area, "enteredBack", Q_RETURN_ARG(QVariant, named));
        QQuickItem* entry = named.value<QQuickItem*>();
        return takesKeys(entry) && entry->activeFocusOnTab() && inside(entry, area) ? entry : nullptr;
    }
    return nullptr;
}

// The area holding the keyboard now gives it back itself to the control that went (`keepsKeyboard()`:
// a list whose row was made again with the keyboard on one of its controls).
bool keptByArea(QQuickItem* item)
{
    QQuickItem* area = walkingArea(item);
    if (!area || area->metaObject()->indexOfMethod("keepsKeyboard()") < 0)
        return false;
    QVariant kept;
    QMetaObject::invokeMethod(area, "keepsKeyboard", Q_RETURN_ARG(QVariant, kept));
    return kept.toBool();
}

// The window's stop before or after the area, none of its own controls.
QQuickItem* stopAround(QQuickItem* area, bool back)
{
    QQuickItem* next = area;
    // (a chain that comes back round to the area holds no other stop)
    for (int i = 0; i < 10000; ++i) {
        next = next->nextItemInFocusChain(!back);
        if (!next || next == area)
            return nullptr;
        if (!inside(next, area))
            return next;
    }
    return nullptr;
}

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
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_window || event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
        if (!tab || (mods & ~(Qt::ShiftModifier | Qt::ControlModifier)))
            return false;
        const bool back = key->key() == Qt::Key_Backtab || mods.testFlag(Qt::ShiftModifier);
        QQuickItem* focused = m_window->activeFocusItem();
        const Qt::FocusReason reason = back ? Qt::BacktabFocusReason : Qt::TabFocusReason;
        // inside an area that is one stop: its controls in its own order, then out of it
        if (!mods.testFlag(Qt::ControlModifier) && !holding()) {
            if (QQuickItem* area = walkingArea(focused)) {
                m_held = nullptr;
                QVariant named;
                QMetaObject::invokeMethod(area, "tabFrom", Q_RETURN_ARG(QVariant, named),
                                          Q_ARG(QVariant, QVariant::fromValue(focused)), Q_ARG(QVariant, back));
                QQuickItem* next = named.value<QQuickItem*>();
                if (!next)
                    next = stopAround(area, back);
                if (QQuickItem* entry = back && next ? enteredBackAt(next, focused) : nullptr)
                    next = entry;
                if (next && next != focused && takesKeys(next))
                    next->forceActiveFocus(reason);
                return true;
            }
        }
        QQuickItem* from = nullptr;
        if (holding())
            from = m_held; // Tab goes on from the place a disabled control keeps
        else if (mods.testFlag(Qt::ControlModifier))
            from = focused; // Ctrl+Tab and Ctrl+Shift+Tab leave a field that takes Tab
        else if (back && takesTab(focused))
            from = focused; // Shift+Tab leaves it backwards: a tab can't be typed backwards
        m_held = nullptr;
        QQuickItem* start = from ? from : focused;
        QQuickItem* next = start ? start->nextItemInFocusChain(!back) : nullptr;
        // an area that is one stop is entered as one, from either side, not at a control of it
        // (nor at the one of its controls that had the keyboard last, which its scope keeps)
        if (QQuickItem* area = walkingArea(next); area && start && !inside(start, area)) {
            next = area;
            if (QQuickItem* kept = area->scopedFocusItem())
                kept->setFocus(false);
        } else if (QQuickItem* entry = back && next ? enteredBackAt(next, start) : nullptr) {
            next = entry;
        } else if (!from) {
            return false; // Qt's own chain
        }
        if (next && next != from && takesKeys(next))
            next->forceActiveFocus(reason);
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
        const QPointer<QQuickItem> wasHome = m_home;
        const bool hadItem = m_hadItem;
        m_item = m_window->activeFocusItem();
        m_fromKeys = fromKeys(m_item);
        m_hadItem = m_item != nullptr;
        m_home = homeOf(m_item);
        if (m_item && m_item == m_held && m_heldFromKeys)
            markFromKeys(); // back on the control as it is enabled again
        // a sheet, menu or alert closed gives the keyboard back to the window's control (the
        // one that opened it, or the one a list put in its place): marked as the keyboard's
        // when the keyboard had it as the popup opened (the focus may pass through the
        // window's root, which holds no control, on its way back)
        const bool isInPopup = inPopup(m_item);
        const bool isControl = m_item && (m_item->activeFocusOnTab() || hasFocusReason(m_item));
        if (isInPopup && !m_inPopup) {
            m_inPopup = true;
            m_beforePopupFromKeys = m_lastControlFromKeys;
            m_beforePopupHome = m_lastControlHome;
        } else if (!isInPopup && m_inPopup && isControl) {
            if (m_beforePopupFromKeys && m_item->property("focusReason").toInt() == int(Qt::PopupFocusReason))
                markFromKeys();
            m_inPopup = false;
        } else if (!isInPopup && m_inPopup && m_beforePopupHome) {
            // the control it would go back to is gone (its row made again): to that control's
            // home, unless the focus still finds a control once the change has settled
            m_homeBound = m_beforePopupHome;
            m_homeFromKeys = m_beforePopupFromKeys;
            m_homeFallback = m_item;
            queue();
        }
        if (!isInPopup && isControl) {
            m_lastControlFromKeys = m_fromKeys;
            m_lastControlHome = m_home;
        }
        // Qt takes the focus from a control as it is disabled or hidden, back to the control's
        // focus scope, which holds no control. A control only disabled keeps its place: Qt
        // gives the focus back to it as it is enabled again, and keys typed meanwhile reach
        // no other control. From a hidden one the focus goes on instead.
        // A control of an area with a home hands the keyboard to it instead: what the area
        // does next is typed there (a bar answered, a row made again, Stop that turns into a
        // send button only text can enable). The home itself disabled has the keyboard back
        // as it is enabled again.
        const bool gone = (was && was != m_item && !takesKeys(was)) || (!was && hadItem);
        if (gone && keptByArea(m_item)) {
            // the area gives the keyboard back to the control's place once it is made again
        } else if (gone && wasHome && was != wasHome && !(m_item && m_item->activeFocusOnTab())) {
            m_homeBound = wasHome;
            m_homeFromKeys = wasFromKeys;
            m_homeFallback = m_item;
            queue();
        } else if (was && was != m_item && !takesKeys(was) && !(m_item && m_item->activeFocusOnTab())) {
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

    void markFromKeys()
    {
        if (!hasFocusReason(m_item))
            return;
        m_item->setProperty("focusReason", QVariant::fromValue(Qt::TabFocusReason));
        m_fromKeys = true;
    }

    void queue() { QMetaObject::invokeMethod(this, &FocusHandOver::passOn, Qt::QueuedConnection); }

    void passOn()
    {
        QQuickItem* current = m_window->activeFocusItem();
        if (QPointer<QQuickItem> home = std::exchange(m_homeBound, nullptr)) {
            // unless something gave the keyboard a place meanwhile
            if (current == m_homeFallback && home->window() == m_window && home->isVisible())
                home->forceActiveFocus(m_homeFromKeys ? Qt::TabFocusReason : Qt::OtherFocusReason);
            return;
        }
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
    bool m_hadItem = false; // a control had the keyboard: it is null now only if taken away
    QPointer<QQuickItem> m_home; // of the control with the keyboard
    // the home the keyboard goes to, and where the focus fell meanwhile
    QPointer<QQuickItem> m_homeBound;
    QPointer<QQuickItem> m_homeFallback;
    bool m_homeFromKeys = false;
    // a hidden control the focus was taken from, and where the focus fell
    QPointer<QQuickItem> m_lost;
    QPointer<QQuickItem> m_fallback;
    bool m_lostFromKeys = false;
    // a shown control disabled with the focus, and where the focus fell meanwhile
    QPointer<QQuickItem> m_held;
    QPointer<QQuickItem> m_heldScope;
    bool m_heldFromKeys = false;
    // whether the control that had the keyboard as a popup took it had it from the keyboard
    bool m_beforePopupFromKeys = false;
    bool m_inPopup = false;
    bool m_lastControlFromKeys = false; // of the last control outside popups with the keyboard
    QPointer<QQuickItem> m_lastControlHome; // and its home
    QPointer<QQuickItem> m_beforePopupHome;
    QList<QMetaObject::Connection> m_watched;
};

} // namespace

void passFocusFromHiddenControls(QQuickWindow* window)
{
    if (window && !window->findChild<QObject*>(QStringLiteral("focusHandOver"), Qt::FindDirectChildrenOnly))
        new FocusHandOver(window);
}

} // namespace tegu
