#pragma once
// What a user sees of the chat's message list, checked in a shown window: where the rows lie,
// whether the newest one is in view, what the window's pixels show of them, and the user's own
// wheel on the list.

#include "common/quick_items.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QWheelEvent>
#include <algorithm>
#include <functional>

namespace tegu::test {

// The shown rows of the list ("messageRow_<id>"), in no particular order.
inline QList<QQuickItem*> shownMessageRows(QQuickItem* list)
{
    QList<QQuickItem*> rows;
    QQuickItem* content = list ? list->property("contentItem").value<QQuickItem*>() : nullptr;
    if (!content)
        return rows;
    for (QQuickItem* row : content->childItems())
        if (row->objectName().startsWith(QLatin1String("messageRow_")) && row->isVisible())
            rows.append(row);
    return rows;
}

// Every shown row inside the list's width; the user's bubbles and action bars at the
// trailing edge, every other row's at the leading edge; cards inside their row. Empty when
// all holds, else one line per fault.
inline QStringList messageLayoutFaults(QQuickItem* list)
{
    QStringList faults;
    if (!list || !list->isVisible())
        return {QStringLiteral("the message list is not shown")};
    const QRect listRect = sceneRect(list);
    const QList<QQuickItem*> rows = shownMessageRows(list);
    if (rows.isEmpty())
        faults << QStringLiteral("no rows are shown");
    for (QQuickItem* row : rows) {
        const QRect r = sceneRect(row);
        const QString name = row->objectName().mid(11, 8);
        if (r.left() < listRect.left() || r.right() > listRect.right())
            faults << QStringLiteral("row %1 at x %2..%3 outside the list %4..%5")
                          .arg(name).arg(r.left()).arg(r.right()).arg(listRect.left()).arg(listRect.right());
        QObject* vm = row->property("viewModel").value<QObject*>();
        const bool user = vm && vm->property("isUser").toBool();
        for (const QString& part : {QStringLiteral("contentBubble"), QStringLiteral("loadingBubble"),
                                    QStringLiteral("toolCalls"), QStringLiteral("actionBar")}) {
            QQuickItem* piece = findItem(row, part);
            if (!piece || !piece->isVisible() || piece->width() <= 0)
                continue;
            const QRect p = sceneRect(piece);
            if (p.left() < r.left() - 1 || p.right() > r.right() + 1)
                faults << QStringLiteral("%1 of row %2 at x %3..%4 outside its row %5..%6")
                              .arg(part, name).arg(p.left()).arg(p.right()).arg(r.left()).arg(r.right());
            else if (part == QLatin1String("toolCalls"))
                continue;
            else if (user && qAbs(p.right() - r.right()) > 1)
                faults << QStringLiteral("%1 of the user's row %2 ends at %3, not at the trailing edge %4")
                              .arg(part, name).arg(p.right()).arg(r.right());
            else if (!user && qAbs(p.left() - r.left()) > 1)
                faults << QStringLiteral("%1 of row %2 starts at %3, not at the leading edge %4")
                              .arg(part, name).arg(p.left()).arg(r.left());
        }
    }
    return faults;
}

// The message row (a piece of a message) that holds the item; null: none.
inline QQuickItem* messageRowOf(QQuickItem* item)
{
    for (; item; item = item->parentItem())
        if (item->objectName().startsWith(QLatin1String("messageRow_")))
            return item;
    return nullptr;
}

// The row of the message's last piece (its only row for most messages), when it is made.
inline QQuickItem* lastPieceRow(QQuickItem* list, const QString& messageIdText)
{
    // (a row that knows nothing of pieces is its message's whole)
    for (QQuickItem* row : shownMessageRows(list)) {
        const QVariant last = row->property("lastPiece");
        if (row->objectName().startsWith(QStringLiteral("messageRow_") + messageIdText) && (!last.isValid() || last.toBool()))
            return row;
    }
    return nullptr;
}

// The end of that message (its last piece) lies in the list's visible area.
inline bool rowEndInView(QQuickItem* list, const QString& messageIdText)
{
    QQuickItem* row = lastPieceRow(list, messageIdText);
    if (!row || !row->isVisible())
        return false;
    const QRect l = sceneRect(list);
    const QRect r = sceneRect(row);
    return r.bottom() <= l.bottom() + 1 && r.bottom() >= l.top();
}

// The user scrolls over the item by `steps` (positive: towards the top) with a touchpad, as
// the window system hands such a scroll to the window: at the pointer's place, a begin, one
// update of pixels a step and an end, each a frame after the one before. Lists work out
// speeds from the events' times and drop events that arrive at the same moment, so each
// carries its own. (A notched wheel starts a flick whose length depends on that speed.)
inline void scrollOver(QQuickWindow* window, QQuickItem* over, int steps, int pixelsPerStep = 60)
{
    static QElapsedTimer clock;
    static quint64 last = 0;
    if (!clock.isValid())
        clock.start();
    const QPointF at = sceneRect(over).center();
    const auto send = [&](Qt::ScrollPhase phase, int pixels) {
        last = std::max<quint64>(last + 16, quint64(clock.elapsed()) + 1000);
        QWheelEvent wheel(at, window->mapToGlobal(at), QPoint(0, pixels), QPoint(0, pixels * 2), Qt::NoButton,
                          Qt::NoModifier, phase, false, Qt::MouseEventSynthesizedBySystem);
        wheel.setTimestamp(last);
        QCoreApplication::sendEvent(window, &wheel);
    };
    send(Qt::ScrollBegin, 0);
    for (int i = 0; i < qAbs(steps); ++i)
        send(Qt::ScrollUpdate, steps > 0 ? pixelsPerStep : -pixelsPerStep);
    send(Qt::ScrollEnd, 0);
}

// The user turns a mouse wheel over the item by `notches` clicks (positive: towards the top), all
// at once, as a wheel with notches sends them: angle units, no pixels, no phase.
inline void wheelClick(QQuickWindow* window, QQuickItem* over, int notches = 1)
{
    const QPointF at = sceneRect(over).center();
    QWheelEvent wheel(at, window->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window, &wheel);
}

// Whether some text item drawn in the list shows `marker` within the list's view.
inline bool markerInView(QQuickItem* list, const QString& marker)
{
    const QRect view = sceneRect(list);
    std::function<bool(QQuickItem*)> walk = [&](QQuickItem* item) {
        if (!item->isVisible())
            return false;
        if (item->inherits("QQuickTextEdit")) {
            QString text;
            QMetaObject::invokeMethod(item, "getText", Q_RETURN_ARG(QString, text), Q_ARG(int, 0),
                                      Q_ARG(int, item->property("length").toInt()));
            const qsizetype at = text.indexOf(marker);
            if (at >= 0) {
                QRectF r;
                QMetaObject::invokeMethod(item, "positionToRectangle", Q_RETURN_ARG(QRectF, r), Q_ARG(int, int(at)));
                const QPoint p = item->mapToScene(r.center()).toPoint();
                if (view.contains(p))
                    return true;
            }
        } else if (item->inherits("QQuickText") && item->property("text").toString().contains(marker)) {
            if (view.intersects(sceneRect(item)))
                return true;
        }
        for (QQuickItem* child : item->childItems())
            if (walk(child))
                return true;
        return false;
    };
    return walk(list);
}

// What the list draws, from the window's pixels: every shown row's part in view has ink (a
// pixel that stands out from the list's ground) in each band of `band` pixels, and the shown
// rows in view follow one another with no more than the list's spacing between them. Empty when
// all holds, else one line per fault.
inline QStringList drawnFaults(QQuickWindow* window, QQuickItem* list, int band = 120)
{
    QStringList faults;
    if (!list || !list->isVisible())
        return {QStringLiteral("the message list is not shown")};
    const QImage shot = window->grabWindow().convertToFormat(QImage::Format_RGB32);
    const QRect view = sceneRect(list) & shot.rect();
    // the ground: the list's left margin, where no row draws
    const QColor ground = shot.pixelColor(view.left() + 4, view.center().y());
    const auto inkIn = [&](QRect r) {
        r &= view;
        int ink = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); x += 2)
                ink += colorDistance(shot.pixelColor(x, y), ground) > 90;
        return ink;
    };
    QList<QRect> inView;
    for (QQuickItem* row : shownMessageRows(list)) {
        const QRect r = sceneRect(row) & view;
        if (r.height() <= 0)
            continue;
        inView << r;
        const QString name = row->objectName().mid(11, 8);
        for (int top = r.top(); top <= r.bottom(); top += band) {
            const QRect stripe(r.left(), top, r.width(), qMin(band, r.bottom() - top + 1));
            // a thin stripe at a row's edge may fall between its lines or on its padding
            if (stripe.height() < band / 2)
                continue;
            if (inkIn(stripe) < 8)
                faults << QStringLiteral("row %1 draws nothing at y %2..%3 (its part in view %4..%5)")
                              .arg(name).arg(stripe.top()).arg(stripe.bottom()).arg(r.top()).arg(r.bottom());
        }
    }
    if (inView.isEmpty())
        return faults << QStringLiteral("no row is drawn in the list");
    std::sort(inView.begin(), inView.end(), [](const QRect& a, const QRect& b) { return a.top() < b.top(); });
    const int spacing = list->property("spacing").toInt();
    for (qsizetype i = 1; i < inView.size(); ++i) {
        const int gap = inView.at(i).top() - inView.at(i - 1).bottom() - 1;
        if (gap > spacing + 2)
            faults << QStringLiteral("a gap of %1 px at y %2 between two rows").arg(gap).arg(inView.at(i - 1).bottom());
    }
    // rows above the first one in view or below the last leave no empty band at the list's edges
    // (the margins aside)
    const int margin = list->property("topMargin").toInt() + 2;
    if (inView.first().top() > view.top() + margin && inView.size() > 0) {
        QQuickItem* first = nullptr;
        for (QQuickItem* row : shownMessageRows(list))
            if (!first || row->y() < first->y())
                first = row;
        if (first && sceneRect(first).top() < inView.first().top())
            faults << QStringLiteral("nothing drawn above y %1 though rows lie there").arg(inView.first().top());
    }
    // nor below the lowest row in view while the list goes on under it (its rows not made)
    QQuickItem* lowest = nullptr;
    for (QQuickItem* row : shownMessageRows(list))
        if ((sceneRect(row) & view).height() > 0 && (!lowest || row->y() > lowest->y()))
            lowest = row;
    const qreal contentEnd = list->property("originY").toReal() + list->property("contentHeight").toReal();
    if (lowest && inView.last().bottom() + spacing + 2 < view.bottom() && lowest->y() + lowest->height() + spacing < contentEnd - 1)
        faults << QStringLiteral("nothing drawn below y %1 though the list goes on to %2 (under its lowest row at %3)")
                      .arg(inView.last().bottom()).arg(contentEnd).arg(lowest->y() + lowest->height());
    return faults;
}

} // namespace tegu::test
