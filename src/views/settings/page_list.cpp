#include "views/settings/page_list.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlInfo>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>

namespace tegu {

namespace {

// The height a line counts at before any line was made, and at least after (rows of no
// height would otherwise all be made to fill the view).
constexpr qreal kFirstEstimate = 48;
constexpr qreal kLeastEstimate = 8;
// Rows are made this far beyond the view (at least), and let go of twice as far; the lines of
// the margin below are made a few a frame.
constexpr qreal kLeastMargin = 200;
constexpr int kMarginLinesPerFrame = 3;
// Items kept for reuse at most: about what a fast scroll lets go of in a frame.
constexpr size_t kMostKept = 48;

// Lays out now what the new delegate's positioners would lay out only at their next polish,
// so that its height is known when it is placed. A list inside it settles by itself.
void settle(QQuickItem* item)
{
    for (QQuickItem* child : item->childItems())
        if (!qobject_cast<PageList*>(child))
            settle(child);
    item->ensurePolished();
}

} // namespace

PageList::PageList(QQuickItem* parent) : QQuickItem(parent) {}

PageList::~PageList()
{
    for (auto& [row, cell] : m_cells)
        delete cell.item;
    for (Cell& cell : m_kept)
        delete cell.item;
}

void PageList::scrollMovedOrRested() { polish(); }

void PageList::setReuseItems(bool reuse)
{
    if (reuse == m_reuseItems)
        return;
    m_reuseItems = reuse;
    dropKept();
    emit layoutChanged();
}

void PageList::setModel(QAbstractItemModel* model)
{
    if (model == m_model)
        return;
    for (const QMetaObject::Connection& c : std::as_const(m_modelConnections))
        disconnect(c);
    m_modelConnections.clear();
    m_model = model;
    m_roles = model ? model->roleNames() : QHash<int, QByteArray>();
    if (model) {
        m_modelConnections = {
            connect(model, &QAbstractItemModel::rowsInserted, this, &PageList::rowsInserted),
            connect(model, &QAbstractItemModel::rowsRemoved, this, &PageList::rowsRemoved),
            connect(model, &QAbstractItemModel::rowsMoved, this, &PageList::rowsMoved),
            connect(model, &QAbstractItemModel::dataChanged, this, &PageList::dataChanged),
            connect(model, &QAbstractItemModel::modelReset, this, &PageList::reset),
            connect(model, &QAbstractItemModel::layoutChanged, this, &PageList::reset),
            connect(model, &QObject::destroyed, this, [this] { setModel(nullptr); }),
        };
    }
    reset();
    emit modelChanged();
}

void PageList::setDelegate(QQmlComponent* delegate)
{
    if (delegate == m_delegate)
        return;
    m_delegate = delegate;
    reset();
    emit delegateChanged();
}

void PageList::setSpacing(qreal spacing)
{
    if (spacing == m_spacing)
        return;
    m_spacing = spacing;
    m_topsValid = false;
    polish();
    emit layoutChanged();
}

void PageList::setColumns(int columns)
{
    columns = std::max(1, columns);
    if (columns == m_columns)
        return;
    m_columns = columns;
    reset();
    emit layoutChanged();
}

void PageList::setColumnSpacing(qreal spacing)
{
    if (spacing == m_columnSpacing)
        return;
    m_columnSpacing = spacing;
    polish();
    emit layoutChanged();
}

QQuickItem* PageList::itemAtRow(int row) const
{
    const auto it = m_cells.find(row);
    return it == m_cells.end() ? nullptr : it->second.item;
}

void PageList::componentComplete()
{
    QQuickItem::componentComplete();
    watchAncestors();
    polish();
}

void PageList::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    polish();
}

void PageList::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange) {
        disconnect(m_focusWatch);
        if (value.window)
            m_focusWatch = connect(value.window, &QQuickWindow::activeFocusItemChanged, this, &PageList::focusMoved);
    }
    if (change == ItemSceneChange || change == ItemParentHasChanged)
        watchAncestors();
    if (change == ItemSceneChange || change == ItemParentHasChanged || change == ItemVisibleHasChanged)
        polish();
}

// Whatever moves this item in its scroll (the scroll itself, a row or section above it that
// grows, a card of an outer list being placed) moves one of its ancestors.
void PageList::watchAncestors()
{
    for (const QMetaObject::Connection& c : std::as_const(m_watched))
        disconnect(c);
    m_watched.clear();
    m_viewport = nullptr;
    m_viewportScrolls = false;
    for (QQuickItem* p = parentItem(); p; p = p->parentItem()) {
        m_viewport = p;
        m_watched << connect(p, &QQuickItem::yChanged, this, &QQuickItem::polish)
                  << connect(p, &QQuickItem::parentChanged, this, [this] {
                         watchAncestors();
                         polish();
                     });
        if (p->inherits("QQuickFlickable") && p->property("interactive").toBool()) {
            m_viewportScrolls = true;
            // its rest lets go of the items kept for the scroll
            m_watched << connect(p, SIGNAL(movingChanged()), this, SLOT(scrollMovedOrRested()));
            break;
        }
    }
    if (m_viewport)
        m_watched << connect(m_viewport, &QQuickItem::heightChanged, this, &QQuickItem::polish);
}

QRectF PageList::shownRect() const
{
    if (!m_viewport)
        return {};
    return mapRectFromItem(m_viewport, QRectF(0, 0, m_viewport->width(), m_viewport->height()));
}

qreal PageList::cellWidth() const { return std::max<qreal>(0, (width() - (m_columns - 1) * m_columnSpacing) / m_columns); }

qreal PageList::lineHeight(int line) const
{
    const qreal h = m_heights[size_t(line)];
    return h >= 0 ? h : m_estimate;
}

void PageList::updateTops()
{
    if (m_topsValid)
        return;
    const int lines = lineCount();
    qreal sum = 0;
    int measured = 0;
    for (const qreal h : m_heights) {
        if (h >= 0) {
            sum += h;
            ++measured;
        }
    }
    // whole pixels, so that rows placed after estimated ones are drawn sharp
    m_estimate = measured > 0 ? std::max(kLeastEstimate, std::round(sum / measured)) : kFirstEstimate;
    m_tops.resize(size_t(lines) + 1);
    qreal y = 0;
    for (int line = 0; line < lines; ++line) {
        m_tops[size_t(line)] = y;
        y += lineHeight(line) + m_spacing;
    }
    m_tops[size_t(lines)] = y;
    m_topsValid = true;
}

qreal PageList::total() const
{
    const int lines = lineCount();
    return lines > 0 ? std::max<qreal>(0, m_origin + m_tops[size_t(lines)] - m_spacing) : 0;
}

int PageList::lineAt(qreal y) const
{
    const int lines = lineCount();
    if (lines == 0)
        return -1;
    const auto above = std::upper_bound(m_tops.begin(), m_tops.begin() + lines, y - m_origin);
    return std::clamp(int(above - m_tops.begin()) - 1, 0, lines - 1);
}

void PageList::updatePolish()
{
    if (!isComponentComplete())
        return;
    if (!isVisible())
        releaseAll(); // a hidden list holds no rows
    updateTops();
    if (!m_model || !m_delegate || !window() || !isVisible() || width() <= 0 || !m_viewport) {
        setImplicitHeight(total());
        return;
    }
    QRectF shown = shownRect();
    // Where the list ended as the view was last scrolled: rows measured now may shorten it
    // under a view that stood at its end, until the scroll follows.
    const qreal endBefore = total();

    // The row at the top of the view, where it stands before the rows are measured again
    // (rows made since the last measuring stand where an estimate put them, not yet drawn).
    int anchorLine = -1;
    qreal anchorY = 0;
    if (shown.top() > 0) {
        for (const auto& [row, cell] : m_cells) {
            const qreal h = m_heights[size_t(lineOf(row))];
            if (h >= 0 && cell.item->y() + h > shown.top()) {
                anchorLine = lineOf(row);
                anchorY = cell.item->y();
                break;
            }
        }
    }
    for (auto it = m_cells.begin(); it != m_cells.end();) {
        const int line = lineOf(it->first);
        qreal h = 0;
        for (; it != m_cells.end() && lineOf(it->first) == line; ++it)
            h = std::max(h, it->second.item->height());
        if (m_heights[size_t(line)] != h) {
            m_heights[size_t(line)] = h;
            m_topsValid = false;
        }
    }
    updateTops();
    if (anchorLine >= 0)
        m_origin = anchorY - m_tops[size_t(anchorLine)];

    // While the scroll rests, or once the first line may be made, the rows take their true
    // places; the scroll moves along so that the rows in view stay where they are drawn.
    const qreal margin = std::max(kLeastMargin, shown.height() / 2);
    const bool resting = !m_viewportScrolls || !m_viewport->property("moving").toBool();
    const bool nearTop = lineCount() > 0 && shown.top() - 2 * margin < std::max<qreal>(m_origin, 0) + lineHeight(0);
    if (m_origin != 0 && (resting || nearTop)) {
        const qreal shift = m_origin;
        m_origin = 0;
        if (m_viewportScrolls && shown.top() > 0) {
            const qreal was = m_viewport->property("contentY").toReal();
            const qreal now = std::max<qreal>(0, was - shift);
            m_viewport->setProperty("contentY", now);
            shown.translate(0, now - was);
        }
    }

    // Make the lines in view and in the margin above it now (rows above are measured before
    // the view reaches them, while the row at its top holds the rows in place), and those in
    // the margin below over the next frames, the nearest first, so that a page's first frame
    // makes no more rows than it shows. Rows made stand in one unbroken run around the view
    // (Tab goes from one to the next); those that join up with it stay while they lie not too
    // far outside.
    const int lines = lineCount();
    const qreal end = std::max(endBefore, total());
    // A view past the list's end keeps its last rows: the view may be on its way back (the
    // rows made last proved shorter than counted), and the rows below it would go otherwise.
    if (lines > 0 && shown.top() >= end)
        shown.moveBottom(end);
    const auto covers = [&](qreal from, qreal to) { return lines > 0 && to > m_origin && from < end; };
    const auto isMade = [&](int line) { return m_cells.count(line * m_columns) > 0; };
    bool made = false;
    bool marginLeft = false;
    int keepFirst = 0;
    int keepLast = -1;
    if (covers(shown.top() - margin, shown.bottom() + margin)) {
        // before any line was made the first one tells how tall lines are
        const bool guessing = std::all_of(m_heights.begin(), m_heights.end(), [](qreal h) { return h < 0; });
        const int first = lineAt(shown.top() - margin);
        const int viewLast = guessing ? first : lineAt(shown.bottom());
        for (int line = first; line <= viewLast; ++line)
            made = makeLine(line) || made;
        const int last = guessing ? viewLast : lineAt(shown.bottom() + margin);
        int budget = m_marginDue ? kMarginLinesPerFrame : 0;
        m_marginDue = false;
        for (int line = viewLast + 1; line <= last; ++line) {
            if (isMade(line))
                continue;
            if (budget > 0 && makeLine(line)) {
                made = true;
                --budget;
            } else {
                marginLeft = true;
                break;
            }
        }
        const int farFirst = lineAt(shown.top() - 2 * margin);
        const int farLast = lineAt(shown.bottom() + 2 * margin);
        keepFirst = first;
        while (keepFirst > farFirst && isMade(keepFirst - 1))
            --keepFirst;
        keepLast = viewLast;
        while (keepLast < farLast && isMade(keepLast + 1))
            ++keepLast;
    }
    keepLines(keepFirst, keepLast);
    if (marginLeft && !m_marginQueued) {
        m_marginQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_marginQueued = false;
                m_marginDue = true;
                polish();
            },
            Qt::QueuedConnection);
    }

    place();
    // kept items serve a scroll under way; a list at rest holds only its rows
    if (resting)
        dropKept();
    // the rows just made are measured and placed again, and more made if they fell short
    if (made)
        polish();
}

void PageList::place()
{
    const qreal w = cellWidth();
    for (const auto& [row, cell] : m_cells) {
        cell.item->setWidth(w);
        cell.item->setPosition(QPointF((row % m_columns) * (w + m_columnSpacing), lineTop(lineOf(row))));
    }
    setImplicitHeight(total());
}

// Tab and Backtab go to the lines beside the focused one before the view has followed the
// focus (and the next polish has made them): those lines are made at once.
void PageList::focusMoved()
{
    QQuickItem* inside = window() ? window()->activeFocusItem() : nullptr;
    while (inside && inside->parentItem() != this)
        inside = inside->parentItem();
    if (!inside || !m_model || !m_delegate)
        return;
    const auto cell = std::find_if(m_cells.begin(), m_cells.end(), [&](const auto& c) { return c.second.item == inside; });
    if (cell == m_cells.end())
        return;
    const int line = lineOf(cell->first);
    bool made = false;
    for (const int beside : {line - 1, line + 1})
        if (beside >= 0 && beside < lineCount())
            made = makeLine(beside) || made;
    if (!made)
        return;
    updateTops();
    place();
    polish();
}

bool PageList::makeLine(int line)
{
    bool made = false;
    for (int row = line * m_columns; row < std::min(m_count, (line + 1) * m_columns); ++row)
        if (!m_cells.count(row))
            made = makeCell(row) || made;
    return made;
}

bool PageList::makeCell(int row)
{
    if (reuseCell(row))
        return true;
    QQmlContext* context = m_delegate->creationContext() ? m_delegate->creationContext() : qmlContext(this);
    QObject* object = m_delegate->beginCreate(context);
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) {
        if (object) {
            m_delegate->completeCreate();
            delete object;
        }
        qmlWarning(this) << "a PageList delegate must be an Item" << m_delegate->errorString();
        return false;
    }
    Cell cell;
    cell.item = item;
    QVariantMap initial;
    const QMetaObject* meta = item->metaObject();
    const QModelIndex index = m_model->index(row, 0);
    for (auto role = m_roles.cbegin(); role != m_roles.cend(); ++role) {
        if (meta->indexOfProperty(role.value().constData()) < 0)
            continue;
        const QVariant value = m_model->data(index, role.key());
        initial.insert(QString::fromUtf8(role.value()), value);
        cell.shown.insert(role.key(), value);
    }
    cell.takesIndex = meta->indexOfProperty("index") >= 0;
    if (cell.takesIndex)
        initial.insert(QStringLiteral("index"), row);
    m_delegate->setInitialProperties(item, initial);
    item->setParent(this);
    item->setParentItem(this);
    item->setWidth(cellWidth());
    m_delegate->completeCreate();
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    settle(item);
    connect(item, &QQuickItem::heightChanged, this, &QQuickItem::polish);

    // the items stand in row order, so that Tab walks the rows in order
    const auto next = m_cells.upper_bound(row);
    if (next != m_cells.end())
        item->stackBefore(next->second.item);
    m_cells.emplace(row, std::move(cell));
    return true;
}

bool PageList::reuseCell(int row)
{
    if (m_kept.empty())
        return false;
    Cell cell = std::move(m_kept.back());
    m_kept.pop_back();
    QQuickItem* item = cell.item;
    const QModelIndex index = m_model->index(row, 0);
    for (auto shown = cell.shown.begin(); shown != cell.shown.end(); ++shown) {
        QVariant value = m_model->data(index, shown.key());
        if (value == shown.value())
            continue;
        shown.value() = value;
        item->setProperty(m_roles.value(shown.key()).constData(), value);
    }
    if (cell.takesIndex)
        item->setProperty("index", row);
    item->setWidth(cellWidth());
    item->setVisible(true);
    settle(item);
    const auto next = m_cells.upper_bound(row);
    if (next != m_cells.end())
        item->stackBefore(next->second.item);
    else if (!m_cells.empty())
        item->stackAfter(m_cells.rbegin()->second.item);
    m_cells.emplace(row, std::move(cell));
    return true;
}

void PageList::dropKept()
{
    for (Cell& cell : m_kept)
        releaseCell(cell);
    m_kept.clear();
}

void PageList::letGo(Cell& cell)
{
    // kept for the next row, unless it holds the keyboard (hidden, it would hand the focus on)
    const QQuickItem* focused = window() ? window()->activeFocusItem() : nullptr;
    const bool holdsFocus = focused && (focused == cell.item || cell.item->isAncestorOf(focused));
    if (!m_reuseItems || holdsFocus || m_kept.size() >= kMostKept) {
        releaseCell(cell);
        return;
    }
    cell.item->setVisible(false);
    m_kept.push_back(std::move(cell));
    cell.item = nullptr;
}

void PageList::releaseCell(Cell& cell)
{
    if (!cell.item)
        return;
    disconnect(cell.item, nullptr, this, nullptr);
    cell.item->setVisible(false);
    cell.item->setParentItem(nullptr);
    cell.item->deleteLater();
    cell.item = nullptr;
}

void PageList::releaseAll()
{
    for (auto& [row, cell] : m_cells)
        releaseCell(cell);
    m_cells.clear();
}

void PageList::restack()
{
    QQuickItem* before = nullptr;
    for (const auto& [row, cell] : m_cells) {
        if (before)
            cell.item->stackAfter(before);
        before = cell.item;
    }
}

void PageList::renumber(const std::function<int(int)>& to)
{
    std::map<int, Cell> moved;
    for (auto& [row, cell] : m_cells) {
        const int now = to(row);
        if (now < 0) {
            releaseCell(cell);
            continue;
        }
        if (now != row && cell.takesIndex)
            cell.item->setProperty("index", now);
        moved.emplace(now, std::move(cell));
    }
    m_cells = std::move(moved);
    m_topsValid = false;
}

void PageList::keepLines(int first, int last)
{
    // the row that holds the keyboard stays made though scrolled far away: the keyboard keeps
    // its place there, and Tab goes on from it
    const QQuickItem* focused = window() ? window()->activeFocusItem() : nullptr;
    for (auto it = m_cells.begin(); it != m_cells.end();) {
        const int line = lineOf(it->first);
        const QQuickItem* item = it->second.item;
        const bool holdsFocus = focused && item && (focused == item || item->isAncestorOf(focused));
        if ((line < first || line > last) && !holdsFocus) {
            letGo(it->second);
            it = m_cells.erase(it);
        } else {
            ++it;
        }
    }
}

void PageList::forgetFromLine(int line)
{
    keepLines(0, line - 1);
    m_heights.resize(size_t(lineCount()), -1);
    std::fill(m_heights.begin() + std::min<qsizetype>(line, qsizetype(m_heights.size())), m_heights.end(), -1);
    m_topsValid = false;
}

void PageList::rowsInserted(const QModelIndex& parent, int first, int last)
{
    if (parent.isValid())
        return;
    const int n = last - first + 1;
    m_count += n;
    renumber([&](int row) { return row >= first ? row + n : row; });
    if (m_columns == 1)
        m_heights.insert(m_heights.begin() + first, size_t(n), -1);
    else
        forgetFromLine(lineOf(first));
    emit countChanged();
    polish();
}

void PageList::rowsRemoved(const QModelIndex& parent, int first, int last)
{
    if (parent.isValid())
        return;
    Qt::FocusReason reason = Qt::OtherFocusReason;
    bool held = false;
    const QList<int> focusPath = focusPathIn(first, last, &reason, &held);
    const int n = last - first + 1;
    m_count -= n;
    renumber([&](int row) { return row < first ? row : row > last ? row - n : -1; });
    if (m_columns == 1)
        m_heights.erase(m_heights.begin() + first, m_heights.begin() + last + 1);
    else
        forgetFromLine(lineOf(first));
    emit countChanged();
    // the keyboard stays in the list: with the row that took the place of the one that went,
    // or the one before it at the end, rather than falling back to the page
    if (!focusPath.isEmpty() && m_count > 0)
        focusInRow(std::min(first, m_count - 1), focusPath, reason, held);
    polish();
}

QList<int> PageList::focusPathIn(int first, int last, Qt::FocusReason* reason, bool* held) const
{
    QQuickItem* focused = window() ? window()->activeFocusItem() : nullptr;
    // while a sheet has the keyboard, the control its closing gives it back to: the one that
    // has the focus in the list's focus scope
    QQuickItem* scope = parentItem();
    while (scope && !scope->isFocusScope())
        scope = scope->parentItem();
    *held = focused && scope && !scope->hasActiveFocus() && !isAncestorOf(focused);
    if (*held) {
        focused = scope->scopedFocusItem();
        while (focused && focused->isFocusScope() && focused->scopedFocusItem())
            focused = focused->scopedFocusItem();
    }
    QList<int> path;
    for (QQuickItem* item = focused; item; item = item->parentItem()) {
        QQuickItem* up = item->parentItem();
        if (up == this) {
            const auto cell = std::find_if(m_cells.begin(), m_cells.end(), [&](const auto& c) { return c.second.item == item; });
            if (cell == m_cells.end() || cell->first < first || cell->first > last)
                return {};
            path.prepend(-1); // the row itself
            const QVariant why = focused->property("focusReason");
            *reason = why.isValid() ? why.value<Qt::FocusReason>() : Qt::OtherFocusReason;
            return path;
        }
        if (!up)
            break;
        path.prepend(int(up->childItems().indexOf(item)));
    }
    return {};
}

void PageList::focusInRow(int row, const QList<int>& path, Qt::FocusReason reason, bool held)
{
    if (!m_cells.count(row) && makeLine(lineOf(row))) {
        updateTops();
        place();
    }
    const auto cell = m_cells.find(row);
    if (cell == m_cells.end())
        return;
    QQuickItem* rowItem = cell->second.item;
    QQuickItem* target = rowItem;
    for (const int i : path.mid(1)) {
        const QList<QQuickItem*> children = target ? target->childItems() : QList<QQuickItem*>();
        target = i >= 0 && i < children.size() ? children[i] : nullptr;
    }
    const auto takes = [](QQuickItem* item) { return item && item->isVisible() && item->isEnabled() && item->activeFocusOnTab(); };
    if (!takes(target)) {
        // the row's first control that takes the keyboard
        target = rowItem->nextItemInFocusChain(true);
        QQuickItem* up = target;
        while (up && up != rowItem)
            up = up->parentItem();
        if (!up)
            return;
    }
    if (held)
        target->setFocus(true, reason); // it takes the keyboard as its scope has it back
    else
        target->forceActiveFocus(reason);
}

void PageList::rowsMoved(const QModelIndex& parent, int start, int end, const QModelIndex& destination, int row)
{
    if (parent.isValid() || destination.isValid())
        return;
    const int n = end - start + 1;
    const auto to = [=](int r) {
        if (row > end) { // down: the rows between close up behind the block
            if (r >= start && r <= end)
                return r + (row - end - 1);
            if (r > end && r < row)
                return r - n;
        } else { // up: the rows between make way before it
            if (r >= start && r <= end)
                return r - (start - row);
            if (r >= row && r < start)
                return r + n;
        }
        return r;
    };
    if (m_columns == 1) {
        std::vector<qreal> heights(m_heights.size(), -1);
        for (int r = 0; r < int(m_heights.size()); ++r)
            heights[size_t(to(r))] = m_heights[size_t(r)];
        m_heights = std::move(heights);
    }
    renumber(to);
    restack();
    if (m_columns > 1)
        forgetFromLine(lineOf(std::min(start, row)));
    polish();
}

void PageList::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles)
{
    if (topLeft.parent().isValid() || !m_model)
        return;
    // collected first: a delegate's handlers may change the model in turn
    struct Write {
        QPointer<QQuickItem> item;
        QByteArray name;
        QVariant value;
    };
    QList<Write> writes;
    for (auto it = m_cells.lower_bound(topLeft.row()); it != m_cells.end() && it->first <= bottomRight.row(); ++it) {
        Cell& cell = it->second;
        const QModelIndex index = m_model->index(it->first, 0);
        for (auto shown = cell.shown.begin(); shown != cell.shown.end(); ++shown) {
            if (!roles.isEmpty() && !roles.contains(shown.key()))
                continue;
            QVariant value = m_model->data(index, shown.key());
            if (value == shown.value())
                continue;
            shown.value() = value;
            writes.append({cell.item, m_roles.value(shown.key()), std::move(value)});
        }
    }
    for (const Write& w : std::as_const(writes))
        if (w.item)
            w.item->setProperty(w.name.constData(), w.value);
}

void PageList::reset()
{
    releaseAll();
    // a new delegate or model: what was kept shows rows no longer there
    dropKept();
    const int count = m_model ? m_model->rowCount() : 0;
    const bool changed = count != m_count;
    m_count = count;
    m_heights.assign(size_t(lineCount()), -1);
    m_origin = 0;
    m_topsValid = false;
    if (changed)
        emit countChanged();
    polish();
}

} // namespace tegu
