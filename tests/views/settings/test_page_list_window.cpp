// The list that settings pages put in their one scroll, in a window under xvfb: a header,
// six hundred rows of differing heights (in one column or two) and a footer in a flickable. Only
// the rows in view are made; rows stand in order one below the other wherever the scroll goes,
// the row at the view's top stays put while rows above it turn out taller or shorter than
// counted, and the list's first row takes its place under the header when the scroll comes
// back. Row changes keep the items of the other rows; Tab walks the rows in order.

#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "settings_window_support.h"
#include "views/settings/page_list.h"
#include "views/settings/row_list_model.h"

#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QTest>
#include <limits>

using namespace tegu;
using tegu::test::findItem;

namespace {

constexpr int kRows = 600;

// Rows of differing heights; the height of a row is counted only once it is made.
int heightOf(int row, int shift) { return 24 + (row * 37 + shift) % 90; }

QByteArray scene(int columns)
{
    return R"(import QtQuick
import Tegu.Views.Settings
Flickable {
    objectName: "flick"
    width: 420; height: 300
    contentHeight: column.height
    Column {
        id: column
        width: parent.width
        Rectangle { objectName: "header"; width: parent.width; height: 120; color: "gray" }
        PageList {
            objectName: "list"
            width: parent.width
            spacing: 4
            columnSpacing: 6
            columns: )" + QByteArray::number(columns) + R"(
            model: rows
            delegate: Rectangle {
                required property var modelData
                required property int index
                property int writes: 0
                objectName: "row_" + modelData.id
                height: modelData.height
                color: "lightblue"
                activeFocusOnTab: true
                onModelDataChanged: writes++
            }
        }
        Rectangle { objectName: "footer"; width: parent.width; height: 80; color: "gray" }
    }
})";
}

} // namespace

class TestPageListWindow : public QObject {
    Q_OBJECT
    RowListModel m_rows;
    int m_shift = 0;
    QStringList m_keys;

    void setRows(const QStringList& keys, int shift = 0)
    {
        m_keys = keys;
        m_shift = shift;
        m_rows.setRows(keys, [keys, shift](qsizetype i) {
            return QVariantMap{{"id", keys[i]}, {"height", heightOf(keys[i].toInt(), shift)}};
        });
    }
    static QStringList numbered(int n)
    {
        QStringList keys;
        for (int i = 0; i < n; ++i)
            keys << QString::number(i);
        return keys;
    }

    std::unique_ptr<QQuickView> show(int columns)
    {
        auto view = std::make_unique<QQuickView>();
        view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view->rootContext()->setContextProperty("rows", &m_rows);
        const QString error = test::showQml(*view, scene(columns));
        if (!error.isEmpty()) {
            qWarning("%s", qPrintable(error));
            return nullptr;
        }
        m_view = view.get();
        return view;
    }
    QQuickView* m_view = nullptr;
    // until the view has drawn the change
    bool settle() { return test::drawnAfter(m_view, m_view->rootObject()); }

    // Where the item is drawn, in whole pixels (the scene's mapping leaves a little dust).
    static QRect drawn(const QQuickItem* item)
    {
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        return QRect(QPoint(qRound(r.left()), qRound(r.top())), QPoint(qRound(r.right()), qRound(r.bottom())));
    }
    // The made rows stand in order, one line below the other with the spacing between, a
    // line's cells side by side; the first line under the header when row 0 is made.
    static QByteArray layoutFault(PageList* list, int columns)
    {
        QQuickItem* before = nullptr;
        int lineTop = 0;
        for (int row = 0; row < list->count(); ++row) {
            QQuickItem* item = list->itemAtRow(row);
            if (!item) {
                before = nullptr;
                continue;
            }
            const QRect r = drawn(item);
            if (row % columns == 0) {
                if (before) {
                    int lineEnd = std::numeric_limits<int>::min();
                    for (int c = row - columns; c < row; ++c)
                        lineEnd = std::max(lineEnd, drawn(list->itemAtRow(c)).bottom());
                    if (r.top() != lineEnd + 4)
                        return "row " + QByteArray::number(row) + " at " + QByteArray::number(r.top())
                               + " under a line ending at " + QByteArray::number(lineEnd);
                } else if (row == 0 && r.top() != drawn(list).top()) {
                    return "row 0 at " + QByteArray::number(r.top()) + ", the list's top at " + QByteArray::number(drawn(list).top());
                }
                lineTop = r.top();
            } else if (r.top() != lineTop || r.left() != drawn(before).right() + 6) {
                return "row " + QByteArray::number(row) + " beside its line's first at " + QByteArray::number(r.left());
            }
            before = item;
        }
        return {};
    }
    static int made(PageList* list)
    {
        int n = 0;
        for (int row = 0; row < list->count(); ++row)
            n += list->itemAtRow(row) != nullptr;
        return n;
    }
    // The made row at the top of the view, and where it is drawn.
    static std::pair<int, int> topRow(PageList* list, QQuickItem* flick)
    {
        const QRect view = drawn(flick);
        for (int row = 0; row < list->count(); ++row)
            if (QQuickItem* item = list->itemAtRow(row); item && drawn(item).bottom() >= view.top())
                return {row, drawn(item).top()};
        return {-1, 0};
    }

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }
    void init() { setRows(numbered(kRows)); }

    void scrollsThrough_data()
    {
        QTest::addColumn<int>("columns");
        QTest::newRow("one column") << 1;
        QTest::newRow("two columns") << 2;
    }
    void scrollsThrough()
    {
        QFETCH(int, columns);
        auto view = show(columns);
        QVERIFY(view);
        QQuickItem* flick = view->rootObject();
        auto* list = qobject_cast<PageList*>(findItem(flick, "list"));
        QVERIFY(list);
        QVERIFY(test::waitUntil([&] { return list->itemAtRow(0) != nullptr; }));
        QVERIFY(settle());
        // the view and a margin of rows, from the first
        QVERIFY2(layoutFault(list, columns).isEmpty(), layoutFault(list, columns));
        QVERIFY2(made(list) > 0 && made(list) < 60, QByteArray::number(made(list)));
        const int firstMade = made(list);

        // to the end, its height settling as the rows there are measured
        for (int i = 0; i < 50 && !(flick->property("atYEnd").toBool() && list->itemAtRow(kRows - 1)); ++i) {
            flick->setProperty("contentY", flick->property("contentHeight").toReal() - flick->height());
            QVERIFY(settle());
        }
        QVERIFY(list->itemAtRow(kRows - 1));
        QVERIFY(flick->property("atYEnd").toBool());
        QVERIFY2(layoutFault(list, columns).isEmpty(), layoutFault(list, columns));
        int lastLineEnd = 0;
        for (int row = (kRows - 1) / columns * columns; row < kRows; ++row)
            lastLineEnd = std::max(lastLineEnd, drawn(list->itemAtRow(row)).bottom());
        QCOMPARE(drawn(findItem(flick, "footer")).top(), lastLineEnd);
        QVERIFY2(made(list) < 60, QByteArray::number(made(list)));

        // Up in small steps: the rows above are made as they come into view and are taller or
        // shorter than counted, and the rows shown move with the scroll alone.
        while (flick->property("contentY").toReal() > 0) {
            const auto [row, top] = topRow(list, flick);
            const qreal was = flick->property("contentY").toReal();
            const qreal moved = was - std::max(0.0, was - 250);
            flick->setProperty("contentY", was - moved);
            QVERIFY(settle());
            QVERIFY(list->itemAtRow(row));
            QVERIFY2(qAbs(drawn(list->itemAtRow(row)).top() - (top + moved)) <= 1,
                     qPrintable(QStringLiteral("row %1 drawn at %2, not %3").arg(row).arg(drawn(list->itemAtRow(row)).top()).arg(top + moved)));
            QVERIFY2(layoutFault(list, columns).isEmpty(), layoutFault(list, columns));
            QVERIFY2(made(list) < 60, QByteArray::number(made(list)));
        }
        // back at the top the rows stand as they did at first, under the header
        QCOMPARE(drawn(list->itemAtRow(0)).top(), drawn(findItem(flick, "header")).bottom());
        QVERIFY(made(list) <= firstMade + columns * 8);
    }

    // A new list of rows: the items of the rows that stay are kept, a changed row alone is
    // written to, and the row at the top of the view stays put when rows come or go above it.
    void rowChanges()
    {
        setRows(numbered(300));
        auto view = show(1);
        QVERIFY(view);
        QQuickItem* flick = view->rootObject();
        auto* list = qobject_cast<PageList*>(findItem(flick, "list"));
        QVERIFY(test::waitUntil([&] { return list->itemAtRow(0) != nullptr; }));
        flick->setProperty("contentY", 2000);
        QVERIFY(settle());
        const auto [anchor, anchorTop] = topRow(list, flick);
        QVERIFY(anchor > 10);
        QPointer<QQuickItem> anchorItem = list->itemAtRow(anchor);
        QQuickItem* below = list->itemAtRow(anchor + 1);
        QVERIFY(anchorItem && below);
        const int anchorWrites = anchorItem->property("writes").toInt();
        const int belowWrites = below->property("writes").toInt();

        // one row's height changes: it alone gets its new values
        QStringList keys = m_keys;
        m_rows.setRows(keys, [keys, changed = anchor + 1](qsizetype i) {
            return QVariantMap{{"id", keys[i]}, {"height", i == changed ? 200 : heightOf(keys[i].toInt(), 0)}};
        });
        QVERIFY(settle());
        QCOMPARE(list->itemAtRow(anchor + 1), below);
        QCOMPARE(below->height(), 200.0);
        QCOMPARE(below->property("writes").toInt(), belowWrites + 1);
        QCOMPARE(anchorItem->property("writes").toInt(), anchorWrites);
        QCOMPARE(drawn(anchorItem).top(), anchorTop);
        QCOMPARE(drawn(below).top(), drawn(anchorItem).bottom() + 4);

        // rows removed and added above the view, and one moved there: the rows shown stay
        keys.remove(2, 3);
        keys.insert(0, QStringLiteral("900"));
        keys.insert(0, QStringLiteral("901"));
        keys.move(anchor - 2, 1);
        setRows(keys);
        QVERIFY(settle());
        QCOMPARE(list->itemAtRow(int(keys.indexOf(QString::number(anchor)))), anchorItem);
        QCOMPARE(anchorItem->property("index").toInt(), int(keys.indexOf(QString::number(anchor))));
        QCOMPARE(drawn(anchorItem).top(), anchorTop);
        QCOMPARE(anchorItem->property("writes").toInt(), anchorWrites);
        QVERIFY2(layoutFault(list, 1).isEmpty(), layoutFault(list, 1));

        // the row shown goes: the rows after it close up, and the list's count follows
        keys.removeAll(QString::number(anchor));
        setRows(keys);
        QVERIFY(settle());
        QVERIFY(!anchorItem); // let go of
        QCOMPARE(list->count(), keys.size());
        QVERIFY2(layoutFault(list, 1).isEmpty(), layoutFault(list, 1));

        // back at the top, the new first rows are under the header
        flick->setProperty("contentY", 0);
        QVERIFY(settle());
        QVERIFY(list->itemAtRow(0));
        QCOMPARE(list->itemAtRow(0)->property("modelData").toMap().value("id").toString(), "901");
        QCOMPARE(drawn(list->itemAtRow(0)).top(), drawn(findItem(flick, "header")).bottom());
    }

    // Rows made above those there are (scrolling up) come before them in the focus chain.
    void tabWalksTheRowsInOrder()
    {
        auto view = show(1);
        QVERIFY(view);
        QQuickItem* flick = view->rootObject();
        auto* list = qobject_cast<PageList*>(findItem(flick, "list"));
        QVERIFY(test::waitUntil([&] { return list->itemAtRow(0) != nullptr; }));
        const auto madeRange = [&] {
            int first = -1;
            int last = -1;
            for (int row = 0; row < kRows; ++row) {
                if (list->itemAtRow(row)) {
                    first = first < 0 ? row : first;
                    last = row;
                }
            }
            return std::pair{first, last};
        };
        flick->setProperty("contentY", 30000);
        QVERIFY(settle());
        const int before = madeRange().first;
        flick->setProperty("contentY", 29700);
        QVERIFY(settle());
        const auto [first, last] = madeRange();
        QVERIFY(first < before && last >= before);
        for (int row = first; row < last; ++row)
            QCOMPARE(list->itemAtRow(row)->nextItemInFocusChain(true), list->itemAtRow(row + 1));
    }
};

TEGU_TEST_GUI_MAIN(TestPageListWindow)
#include "test_page_list_window.moc"
