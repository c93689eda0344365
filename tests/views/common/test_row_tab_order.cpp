// Tab walks a list's rows in the order they are drawn, from the moment the list has laid out
// its change: a row made above the others, or moved there, is reached in its drawn place
// even when Tab comes right behind the change, with no turn of the event loop between them.
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "views/common/row_tab_order.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>

using namespace tegu;

class TestRowTabOrder : public QObject {
    Q_OBJECT

    // A button above a list of rows a, b, c, d (each a Tab stop named after its model's name;
    // the one marked current drawn so).
    static QQuickWindow* listShown(QQmlApplicationEngine& engine)
    {
        engine.loadData(R"(import QtQuick
import QtQuick.Controls
import RowTabOrderTest
ApplicationWindow {
    width: 300; height: 400; visible: true
    property alias list: list
    property alias rows: rows
    function change(script) { eval(script) }
    Column {
        Button { objectName: "before"; text: "before" }
        ListView {
            id: list
            width: 300; height: 360
            model: ListModel {
                id: rows
                ListElement { name: "a"; current: true }
                ListElement { name: "b"; current: false }
                ListElement { name: "c"; current: false }
                ListElement { name: "d"; current: false }
            }
            RowTabOrder { rows: list.contentItem }
            delegate: Button {
                required property int index
                required property string name
                required property bool current
                objectName: name
                text: name
                highlighted: current
                width: 300
            }
        }
    }
})");
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        if (!window)
            return nullptr;
        window->requestActivate();
        return QTest::qWaitForWindowActive(window) ? window : nullptr;
    }

private slots:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        qmlRegisterType<RowTabOrder>("RowTabOrderTest", 1, 0, "RowTabOrder");
    }

    void tabFollowsTheDrawnRowsRightAfterAChange_data()
    {
        QTest::addColumn<QString>("change"); // run on the window: `rows` is the model
        QTest::addColumn<QStringList>("drawn"); // the rows top to bottom after it
        QTest::newRow("a row inserted at the top")
            << R"(rows.insert(0, {name: "n", current: false}))" << QStringList{"n", "a", "b", "c", "d"};
        QTest::newRow("a row inserted at the top while it becomes current")
            << R"(rows.insert(0, {name: "n", current: false}); rows.setProperty(0, "current", true);
                  rows.setProperty(1, "current", false))"
            << QStringList{"n", "a", "b", "c", "d"};
        QTest::newRow("a row inserted in the middle")
            << R"(rows.insert(2, {name: "n", current: false}))" << QStringList{"a", "b", "n", "c", "d"};
        QTest::newRow("a row moved to the top") << "rows.move(3, 0, 1)" << QStringList{"d", "a", "b", "c"};
        QTest::newRow("a row taken away and two inserted")
            << R"(rows.remove(1); rows.insert(0, {name: "n", current: false}); rows.append({name: "m", current: false}))"
            << QStringList{"n", "a", "c", "d", "m"};
    }
    void tabFollowsTheDrawnRowsRightAfterAChange()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, drawn);
        QQmlApplicationEngine engine;
        QQuickWindow* window = listShown(engine);
        QVERIFY(window);
        auto* list = window->property("list").value<QQuickItem*>();
        QVERIFY(list);
        QTRY_VERIFY(test::findItem(window->contentItem(), QStringLiteral("d")));

        QVERIFY(QMetaObject::invokeMethod(window, "change", Q_ARG(QVariant, change)));
        // the list lays the change out now, and Tab follows with no turn of the event loop
        QVERIFY(QMetaObject::invokeMethod(list, "forceLayout"));
        QList<QQuickItem*> rows;
        for (QQuickItem* child : list->property("contentItem").value<QQuickItem*>()->childItems())
            if (!child->objectName().isEmpty())
                rows << child;
        std::sort(rows.begin(), rows.end(), [](const QQuickItem* a, const QQuickItem* b) { return a->y() < b->y(); });
        QStringList laidOut;
        for (const QQuickItem* row : rows)
            laidOut << row->objectName();
        QCOMPARE(laidOut, drawn);

        test::findItem(window->contentItem(), QStringLiteral("before"))->forceActiveFocus(Qt::TabFocusReason);
        QStringList walked;
        for (qsizetype i = 0; i < drawn.size(); ++i) {
            QTest::keyClick(window, Qt::Key_Tab);
            walked << (window->activeFocusItem() ? window->activeFocusItem()->objectName() : QString());
        }
        QCOMPARE(walked, drawn);
        // and back up with Shift+Tab
        QStringList back;
        for (qsizetype i = 1; i < drawn.size(); ++i) {
            QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
            back.prepend(window->activeFocusItem() ? window->activeFocusItem()->objectName() : QString());
        }
        QCOMPARE(back, drawn.mid(0, drawn.size() - 1));
    }
};

TEGU_TEST_GUI_MAIN(TestRowTabOrder)
#include "test_row_tab_order.moc"
