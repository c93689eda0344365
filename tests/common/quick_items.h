#pragma once
// Finding and measuring items of a shown QML scene, for the tests that draw windows
// (they link Qt6::Quick themselves).

#include <QColor>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QPalette>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QRect>
#include <QString>
#include <QTemporaryFile>
#include <QTest>

#include <cmath>

namespace tegu::test {

// Items made by loaders and repeaters are found through the visual tree.
// A light or dark application palette, as screenshot tests set it.
inline QPalette themePalette(bool dark)
{
    QPalette p;
    const QColor window = dark ? QColor(0x1e, 0x1e, 0x1e) : QColor(Qt::white);
    const QColor text = dark ? QColor(0xe6, 0xe6, 0xe6) : QColor(0x1d, 0x1d, 0x1f);
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button})
        p.setColor(role, window);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(role, text);
    return p;
}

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

// The first item under root, root too, whose QML type's name starts with the prefix.
inline QQuickItem* findItemOfType(QQuickItem* root, const char* typePrefix)
{
    if (!root)
        return nullptr;
    if (QByteArray(root->metaObject()->className()).startsWith(typePrefix))
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItemOfType(child, typePrefix))
            return found;
    return nullptr;
}

// A settings card's test button: named on a model's card, the only TestButton on the embedding card.
inline QQuickItem* cardTestButton(QQuickItem* card)
{
    if (QQuickItem* named = findItem(card, QStringLiteral("testButton")))
        return named;
    return findItemOfType(card, "TestButton");
}

// How many items under root, root too, have a name that starts with the prefix: the rows a
// list has made, shown or not.
inline int countItemsNamed(QQuickItem* root, const QString& prefix)
{
    if (!root)
        return 0;
    int count = root->objectName().startsWith(prefix) ? 1 : 0;
    for (QQuickItem* child : root->childItems())
        count += countItemsNamed(child, prefix);
    return count;
}

// An item of a window by name: in its content or, where popups and menus are drawn, in the
// overlay beside the content.
inline QQuickItem* findInWindow(QQuickWindow* window, const QString& name)
{
    if (QQuickItem* found = findItem(window->contentItem(), name))
        return found;
    QQuickItem* top = window->contentItem()->parentItem();
    for (QQuickItem* child : top ? top->childItems() : QList<QQuickItem*>{})
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

// The item of the shown menu, sheet or alert of that name (drawn in the window's overlay) once
// it has opened; null while none is.
inline QQuickItem* openPopupItem(QQuickWindow* window, const QString& name)
{
    QList<QQuickItem*> items{window->contentItem()};
    while (!items.isEmpty()) {
        QQuickItem* item = items.takeFirst();
        QObject* popup = item->parent();
        if (item->inherits("QQuickPopupItem") && item->isVisible() && popup && popup->objectName() == name)
            return popup->property("opened").toBool() ? item : nullptr;
        items << item->childItems();
    }
    return nullptr;
}

// Where the item is drawn in the window, in pixels of a grab at device pixel ratio 1.
inline QRect sceneRect(const QQuickItem* item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
}

// Loads a scene the test writes into the view (through a temporary file: views load from a URL)
// and shows it. Empty when the scene is ready and exposed, else what went wrong.
inline QString showQml(QQuickView& view, const QByteArray& text)
{
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/scene-XXXXXX.qml"));
    if (!file.open() || file.write(text) != text.size() || !file.flush())
        return QStringLiteral("cannot write the scene: ") + file.errorString();
    view.setSource(QUrl::fromLocalFile(file.fileName()));
    if (view.status() != QQuickView::Ready)
        return view.errors().isEmpty() ? QStringLiteral("the scene is not ready") : view.errors().first().toString();
    view.show();
    return QTest::qWaitForWindowExposed(&view) ? QString() : QStringLiteral("the window was not exposed");
}

// The sum of the channel differences of two colours.
inline int colorDistance(const QColor& a, const QColor& b)
{
    return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue());
}

// A shown item under root whose text is the given one.
inline QQuickItem* findShownText(QQuickItem* root, const QString& text)
{
    if (!root || !root->isVisible())
        return nullptr;
    if (root->property("text").toString() == text)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findShownText(child, text))
            return found;
    return nullptr;
}

// The shown items under root, root too, that have that name.
inline QList<QQuickItem*> shownItems(QQuickItem* root, const QString& name)
{
    QList<QQuickItem*> out;
    if (!root || !root->isVisible())
        return out;
    if (root->objectName() == name)
        out << root;
    for (QQuickItem* child : root->childItems())
        out << shownItems(child, name);
    return out;
}

// An entry of a combo box's open list, by its text.
inline QQuickItem* listedEntry(QQuickItem* box, const QString& text)
{
    auto* popup = box->property("popup").value<QObject*>();
    return findShownText(popup ? popup->property("contentItem").value<QQuickItem*>() : nullptr, text);
}

// The text a combo box shows as its chosen entry: its content item's text, or empty when that
// draws nothing a user could read (no pixel of it stands out from the box's own ground).
inline QString drawnChoice(QQuickWindow* window, QQuickItem* box)
{
    auto* content = box->property("contentItem").value<QQuickItem*>();
    if (!content || !content->isVisible())
        return {};
    const QImage shot = window->grabWindow();
    const QRect area = sceneRect(content) & shot.rect();
    if (area.isEmpty())
        return {};
    const QColor ground = shot.pixelColor(area.left(), area.top());
    int standing = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            standing += colorDistance(shot.pixelColor(x, y), ground) > 200;
    return standing >= 10 ? content->property("text").toString() : QString();
}

// The contrast of two colours as the readability guidelines measure it (1 to 21).
inline double luminance(const QColor& c)
{
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

inline double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// What a stretch of drawn text reads as: its background is the colour most of its pixels
// have, its ink the pixel that stands out most from that.
struct Reading {
    QColor background;
    QColor ink;
    double ratio = 1;
};

inline Reading read(const QImage& image, QRect r)
{
    r &= image.rect();
    QHash<QRgb, int> counts;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[image.pixel(x, y)];
    Reading out;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most)
            most = it.value(), out.background = QColor(it.key());
    out.ink = out.background;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double ratio = contrast(QColor(it.key()), out.background);
        if (ratio > out.ratio)
            out.ratio = ratio, out.ink = QColor(it.key());
    }
    return out;
}

// The text item that draws `text` under root (a control's own text property is not what shows:
// its text item may cut it), shown; null when none is.
inline QQuickItem* findDrawnText(QQuickItem* root, const QString& text)
{
    if (!root || !root->isVisible())
        return nullptr;
    if (root->inherits("QQuickText") && root->property("text").toString() == text)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findDrawnText(child, text))
            return found;
    return nullptr;
}

} // namespace tegu::test
