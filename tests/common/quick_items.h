#pragma once
// Finding and measuring items of a shown QML scene, for the tests that draw windows
// (they link Qt6::Quick themselves).

#include <QColor>
#include <QQuickItem>
#include <QRect>
#include <QString>

namespace tegu::test {

// Items made by loaders and repeaters are found through the visual tree.
inline QQuickItem* findItem(QQuickItem* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

// Where the item is drawn in the window, in pixels of a grab at device pixel ratio 1.
inline QRect sceneRect(const QQuickItem* item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
}

// The sum of the channel differences of two colours.
inline int colorDistance(const QColor& a, const QColor& b)
{
    return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue());
}

} // namespace tegu::test
