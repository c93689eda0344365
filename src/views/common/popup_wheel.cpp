#include "views/common/popup_wheel.h"

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWheelEvent>
#include <algorithm>

namespace tegu {

namespace {

QQuickItem* overlayOfWindow(QQuickWindow* window)
{
    QQuickItem* root = window->contentItem();
    for (QQuickItem* child : root ? root->childItems() : QList<QQuickItem*>{})
        if (child->inherits("QQuickOverlay"))
            return child;
    return nullptr;
}

// The child drawn on top at the point of the scene (childAt() goes by the order the children
// were added, not by their stacking: it found a popup's ground below its list).
QQuickItem* drawnAt(QQuickItem* item, const QPointF& at)
{
    QList<QQuickItem*> children = item->childItems();
    std::stable_sort(children.begin(), children.end(), [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
    for (auto it = children.crbegin(); it != children.crend(); ++it)
        if ((*it)->isVisible() && (*it)->contains((*it)->mapFromScene(at)))
            return *it;
    return nullptr;
}

bool isModal(const QQuickItem* popupItem) { return popupItem->parent() && popupItem->parent()->property("modal").toBool(); }

class PopupWheel : public QObject {
public:
    explicit PopupWheel(QQuickWindow* window) : QObject(window), m_window(window)
    {
        setObjectName(QStringLiteral("popupWheel"));
        // before the window's own filters, the overlay's among them, whenever that was made
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_window || event->type() != QEvent::Wheel)
            return false;
        const auto* wheel = static_cast<QWheelEvent*>(event);
        QQuickItem* list = listUnder(wheel->position());
        if (!list)
            return false;
        QWheelEvent passed(list->mapFromScene(wheel->position()), wheel->globalPosition(), wheel->pixelDelta(),
                           wheel->angleDelta(), wheel->buttons(), wheel->modifiers(), wheel->phase(), wheel->inverted(),
                           wheel->source(), wheel->pointingDevice());
        passed.setTimestamp(wheel->timestamp());
        QCoreApplication::sendEvent(list, &passed);
        return true;
    }

private:
    // The innermost list under the point in the topmost shown popup there, when that popup is
    // not modal and a modal one is open; null otherwise (Qt delivers the wheel itself then).
    QQuickItem* listUnder(const QPointF& at) const
    {
        QQuickItem* overlay = overlayOfWindow(m_window);
        if (!overlay)
            return nullptr;
        QList<QQuickItem*> popups;
        for (QQuickItem* item : overlay->childItems())
            if (item->inherits("QQuickPopupItem") && item->isVisible())
                popups << item;
        if (std::none_of(popups.cbegin(), popups.cend(), isModal))
            return nullptr;
        // drawn in the order of their stacking, the last on top
        std::stable_sort(popups.begin(), popups.end(), [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
        QQuickItem* top = nullptr;
        for (auto it = popups.crbegin(); it != popups.crend() && !top; ++it)
            if ((*it)->contains((*it)->mapFromScene(at)))
                top = *it;
        if (!top || isModal(top))
            return nullptr;
        QQuickItem* list = nullptr;
        for (QQuickItem* item = top; item;) {
            if (item->inherits("QQuickFlickable"))
                list = item;
            item = drawnAt(item, at);
        }
        return list;
    }

    QQuickWindow* m_window;
};

} // namespace

void passWheelToPopupLists(QQuickWindow* window)
{
    if (window && !window->findChild<QObject*>(QStringLiteral("popupWheel"), Qt::FindDirectChildrenOnly))
        new PopupWheel(window);
}

} // namespace tegu
