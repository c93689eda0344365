#include "views/common/popup_palettes.h"

#include <QColor>
#include <QMetaProperty>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

namespace tegu {

namespace {

// Set on a popup's item once its showing is followed.
constexpr const char* kWatched = "teguPaletteFollowed";

QObject* paletteOf(QObject* holder)
{
    return holder ? holder->property("palette").value<QObject*>() : nullptr;
}

// Where shown popups are drawn: the overlay beside the window's content, once a popup made it;
// none while the window takes its items down.
QQuickItem* overlayOf(QQuickWindow* window)
{
    QQuickItem* root = window->contentItem();
    for (QQuickItem* child : root ? root->childItems() : QList<QQuickItem*>{})
        if (child->inherits("QQuickOverlay"))
            return child;
    return nullptr;
}

// Each colour of `from` that `to` lacks: only the ones that differ are written, so a popup
// shown again in the same appearance costs a comparison and moves nothing.
void copyColours(QObject* from, QObject* to)
{
    const QMetaObject* meta = from->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty role = meta->property(i);
        if (role.metaType() != QMetaType::fromType<QColor>() || !role.isWritable())
            continue;
        const QVariant colour = role.read(from);
        if (role.read(to) != colour)
            role.write(to, colour);
    }
}

void givePaletteToPopup(QQuickWindow* window, QQuickItem* popupItem)
{
    QObject* palette = paletteOf(window);
    if (!palette)
        return;
    for (QQuickItem* held : popupItem->childItems())
        if (QObject* target = paletteOf(held))
            copyColours(palette, target);
}

void givePaletteToPopups(QQuickWindow* window, QQuickItem* overlay)
{
    for (QQuickItem* popupItem : overlay->childItems()) {
        if (!popupItem->inherits("QQuickPopupItem"))
            continue;
        givePaletteToPopup(window, popupItem);
        // Shown again, a popup is not always added to the overlay anew (then no change of its
        // children tells of it), and it kept the colours it was given last: given them again
        // as it shows.
        if (!popupItem->property(kWatched).toBool()) {
            popupItem->setProperty(kWatched, true);
            QObject::connect(popupItem, &QQuickItem::visibleChanged, popupItem, [window, popupItem] {
                if (popupItem->isVisible() && popupItem->window() == window)
                    givePaletteToPopup(window, popupItem);
            });
        }
    }
}

} // namespace

void followPaletteInPopups(QQuickWindow* window)
{
    QQuickItem* root = window ? window->contentItem() : nullptr;
    if (!root)
        return;
    const auto give = [window] {
        if (QQuickItem* overlay = overlayOf(window))
            givePaletteToPopups(window, overlay);
    };
    QObject::connect(window, &QQuickWindow::paletteChanged, window, give);
    // the overlay is made as the first popup is shown; each popup shown is added to it
    auto watched = std::make_shared<QPointer<QQuickItem>>();
    const auto watchOverlay = [window, watched, give] {
        QQuickItem* overlay = overlayOf(window);
        if (!overlay || *watched == overlay)
            return;
        *watched = overlay;
        QObject::connect(overlay, &QQuickItem::childrenChanged, overlay, give);
        give();
    };
    QObject::connect(root, &QQuickItem::childrenChanged, window, watchOverlay);
    watchOverlay();
}

} // namespace tegu
