#pragma once
// What a user sees of the chat's message list, checked in a shown window: where the rows lie,
// whether the newest one is in view, and the user's own wheel on the list.

#include "common/quick_items.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QWheelEvent>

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

} // namespace tegu::test
