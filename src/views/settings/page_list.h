#pragma once
// A list inside the settings page's one scroll. It stands as tall as all its rows, but makes
// the delegates of only the rows the scroll shows and a margin around them, so that a list of
// any length costs the page a screenful of items. Rows never made count at the average
// height of those made (and keep their own height once made). The row at the top of the view
// stays where it is when rows above it turn out taller or shorter; the difference is settled
// by moving the scroll as the list's top comes near.
//
// Delegates take the model's roles (and `index`) as required properties, e.g.
// `required property var modelData`. With `columns` above one, rows fill lines of that many
// cells, each line as tall as its tallest cell. With `reuseItems`, a row's item let go of is
// kept hidden and given the next row to be made (its roles and index written anew), for a dense
// grid of small rows that a scroll passes many of at a time: a delegate that keeps state of its
// own beyond its roles must not reuse.

#include <QAbstractItemModel>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>
#include <map>
#include <vector>

namespace tegu {

class PageList : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QAbstractItemModel* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QQmlComponent* delegate READ delegate WRITE setDelegate NOTIFY delegateChanged)
    Q_PROPERTY(qreal spacing READ spacing WRITE setSpacing NOTIFY layoutChanged)
    Q_PROPERTY(int columns READ columns WRITE setColumns NOTIFY layoutChanged)
    Q_PROPERTY(qreal columnSpacing READ columnSpacing WRITE setColumnSpacing NOTIFY layoutChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool reuseItems READ reuseItems WRITE setReuseItems NOTIFY layoutChanged)

public:
    explicit PageList(QQuickItem* parent = nullptr);
    ~PageList() override;

    QAbstractItemModel* model() const { return m_model; }
    void setModel(QAbstractItemModel* model);
    QQmlComponent* delegate() const { return m_delegate; }
    void setDelegate(QQmlComponent* delegate);
    qreal spacing() const { return m_spacing; }
    void setSpacing(qreal spacing);
    int columns() const { return m_columns; }
    void setColumns(int columns);
    qreal columnSpacing() const { return m_columnSpacing; }
    void setColumnSpacing(qreal spacing);
    int count() const { return m_count; }
    bool reuseItems() const { return m_reuseItems; }
    void setReuseItems(bool reuse);

    // The delegate made for the row, null while the row is not made.
    Q_INVOKABLE QQuickItem* itemAtRow(int row) const;

signals:
    void modelChanged();
    void delegateChanged();
    void layoutChanged();
    void countChanged();

protected:
    void componentComplete() override;
    void updatePolish() override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private slots:
    void scrollMovedOrRested();

private:
    struct Cell {
        QQuickItem* item = nullptr;
        // what each role last gave the delegate, so that a row reported changed is only
        // written to when its values differ
        QHash<int, QVariant> shown;
        bool takesIndex = false;
    };

    int lineCount() const { return (m_count + m_columns - 1) / m_columns; }
    int lineOf(int row) const { return row / m_columns; }
    qreal cellWidth() const;
    void updateTops();
    qreal lineTop(int line) const { return m_origin + m_tops[size_t(line)]; }
    qreal lineHeight(int line) const;
    qreal total() const;
    // The line that holds y (or the gap below it), within the lines there are.
    int lineAt(qreal y) const;
    // The part of the list that the scroll (or the window) shows, in this item's coordinates.
    QRectF shownRect() const;

    // Places the made rows where the lines' heights put them; the list's height follows.
    void place();
    void focusMoved();
    bool makeCell(int row);
    // A kept item made into the row's; false when none is kept.
    bool reuseCell(int row);
    void dropKept();
    // Makes the line's rows not made yet; true when it made any.
    bool makeLine(int line);
    void releaseCell(Cell& cell);
    // A row leaving the range made: its item kept for reuse, or released.
    void letGo(Cell& cell);
    void releaseAll();
    // Lets go of the made rows outside these lines.
    void keepLines(int first, int last);
    void restack();
    // Moves the made rows to new numbers (-1: released) and tells them their index.
    void renumber(const std::function<int(int)>& to);
    // From this line on, lines are measured anew (rows moved between the lines of a grid).
    void forgetFromLine(int line);
    void watchAncestors();

    // The path from a row's item down to the control that has the keyboard, when one of
    // these rows holds it, or that has it back when a sheet over the list closes (held);
    // empty otherwise.
    QList<int> focusPathIn(int first, int last, Qt::FocusReason* reason, bool* held) const;
    // Gives the keyboard to the control at that path in the row (or the row's first control),
    // or, held, the focus it gets the keyboard back with.
    void focusInRow(int row, const QList<int>& path, Qt::FocusReason reason, bool held);

    void rowsInserted(const QModelIndex& parent, int first, int last);
    void rowsRemoved(const QModelIndex& parent, int first, int last);
    void rowsMoved(const QModelIndex& parent, int start, int end, const QModelIndex& destination, int row);
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles);
    void reset();

    QPointer<QAbstractItemModel> m_model;
    QPointer<QQmlComponent> m_delegate;
    QHash<int, QByteArray> m_roles;
    QList<QMetaObject::Connection> m_modelConnections;
    QList<QMetaObject::Connection> m_watched;
    QMetaObject::Connection m_focusWatch;
    QPointer<QQuickItem> m_viewport;
    bool m_viewportScrolls = false;
    qreal m_spacing = 0;
    qreal m_columnSpacing = 0;
    int m_columns = 1;
    int m_count = 0;
    // per line: its height once made, < 0 before
    std::vector<qreal> m_heights;
    // per line and one past the last: the heights and gaps of the lines above it
    std::vector<qreal> m_tops;
    bool m_topsValid = false;
    qreal m_estimate = 0;
    // where line 0 begins; other than 0 only while the rows above the view differ from
    // their estimate and the list's top is far from the view
    qreal m_origin = 0;
    std::map<int, Cell> m_cells;
    bool m_reuseItems = false;
    // items let go of, hidden, for the rows made next
    std::vector<Cell> m_kept;
    // the margin's lines may be made in this pass; a pass that left some asks for the next
    bool m_marginDue = false;
    bool m_marginQueued = false;
};

} // namespace tegu
