// A control that goes hidden while it holds the keyboard passes it on to the next control of
// the window's tab chain, marked as a focus from the keyboard when it came so; a change that
// gives the focus somewhere itself keeps that. A control only disabled keeps its place.
#include "common/qt_warnings.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "views/common/focus_hand_over.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

using namespace tegu;

class TestFocusHandOver : public QObject {
    Q_OBJECT

    static QQuickItem* named(QQuickWindow* window, const char* name)
    {
        return window->findChild<QQuickItem*>(QString::fromLatin1(name));
    }
    static QString focusedName(QQuickWindow* window)
    {
        const QQuickItem* item = window->activeFocusItem();
        return item ? item->objectName() + QLatin1Char(' ') + QString::fromLatin1(item->metaObject()->className())
                    : QStringLiteral("none");
    }

    // Three buttons (the middle one in a box) and a field, with the watcher; `change()` runs the
    // script given, `enable()` enables the middle button and its box again. The window has the
    // keyboard on the middle button, reached by Tab. Null when any of it fails.
    static QQuickWindow* middleButtonFocused(QQmlApplicationEngine& engine, const QString& change)
    {
        engine.loadData(R"(import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 300; height: 300; visible: true
    id: shown
    property int presses: 0
    function change() { )" + change.toUtf8() + R"( }
    function enable() { b.enabled = true; box.enabled = true }
    Column {
        Button { id: a; objectName: "a"; text: "a"; onClicked: shown.presses++ }
        Item { id: box; width: 80; height: 40; Button { id: b; objectName: "b"; text: "b"; onClicked: shown.presses++ } }
        Button { id: c; objectName: "c"; text: "c"; onClicked: shown.presses++ }
        TextField { id: field; objectName: "field" }
    }
})");
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        if (!window)
            return nullptr;
        passFocusFromHiddenControls(window);
        window->requestActivate();
        if (!QTest::qWaitForWindowActive(window))
            return nullptr;
        named(window, "a")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key_Tab);
        QQuickItem* b = named(window, "b");
        return b->hasActiveFocus() && b->property("visualFocus").toBool() ? window : nullptr;
    }

private slots:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
    }

    void passesTheFocusOn_data()
    {
        QTest::addColumn<QString>("change"); // what happens to the middle button
        QTest::addColumn<QString>("expected"); // who has the keyboard after
        QTest::newRow("hidden") << "b.visible = false" << "c";
        QTest::newRow("its parent hidden") << "box.visible = false" << "c";
        QTest::newRow("hidden, the focus given on") << "b.visible = false; field.forceActiveFocus()" << "field";
    }
    void passesTheFocusOn()
    {
        QFETCH(QString, change);
        QFETCH(QString, expected);
        QQmlApplicationEngine engine;
        QQuickWindow* window = middleButtonFocused(engine, change);
        QVERIFY(window);

        QVERIFY(QMetaObject::invokeMethod(window, "change"));
        QQuickItem* next = named(window, expected.toLatin1());
        QVERIFY2(test::waitUntil([&] { return next->hasActiveFocus(); }), qPrintable(focusedName(window)));
        QTest::qWait(50); // nothing moves it after
        QCOMPARE(window->activeFocusItem(), next);
        if (expected == QLatin1String("c")) {
            QVERIFY(next->property("visualFocus").toBool());
            // the keys go on from there
            QTest::keyClick(window, Qt::Key_Tab);
            QCOMPARE(window->activeFocusItem(), named(window, "field"));
        }
    }

    // A shown control disabled with the keyboard keeps its place: keys typed meanwhile press
    // no other control, it has the keyboard back (marked again) as it is enabled, and Tab or
    // Shift+Tab meanwhile go on from it, as they would from the control.
    void aDisabledControlKeepsItsPlace_data()
    {
        QTest::addColumn<QString>("disable"); // what takes the middle control's keys away
        QTest::addColumn<int>("key");          // pressed meanwhile; 0: the control is enabled again
        QTest::addColumn<QString>("expected"); // who has the keyboard after
        for (const char* how : {"b.enabled = false", "box.enabled = false"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, enabled again").arg(how))) << how << 0 << "b";
            QTest::newRow(qPrintable(QStringLiteral("%1, Tab").arg(how))) << how << int(Qt::Key_Tab) << "c";
            QTest::newRow(qPrintable(QStringLiteral("%1, Shift+Tab").arg(how))) << how << int(Qt::Key_Backtab) << "a";
        }
    }
    void aDisabledControlKeepsItsPlace()
    {
        QFETCH(QString, disable);
        QFETCH(int, key);
        QFETCH(QString, expected);
        QQmlApplicationEngine engine;
        QQuickWindow* window = middleButtonFocused(engine, disable);
        QVERIFY(window);

        QVERIFY(QMetaObject::invokeMethod(window, "change"));
        QTest::qWait(50); // the hand-over is queued: give it its turn
        QTest::keyClick(window, Qt::Key_Space);
        QTest::keyClick(window, Qt::Key_Return);
        QCOMPARE(window->property("presses").toInt(), 0);
        QCOMPARE(named(window, "field")->property("text").toString(), QString());
        if (key)
            QTest::keyClick(window, Qt::Key(key));
        QVERIFY(QMetaObject::invokeMethod(window, "enable"));
        QQuickItem* next = named(window, expected.toLatin1());
        QVERIFY2(test::waitUntil([&] { return next->hasActiveFocus(); }), qPrintable(focusedName(window)));
        QTest::qWait(50);
        QCOMPARE(window->activeFocusItem(), next);
        QVERIFY(next->property("visualFocus").toBool());
        QCOMPARE(window->property("presses").toInt(), 0);
    }

    // A focus a click gave is passed on without a keyboard mark.
    void aClickedFocusStaysUnmarked()
    {
        QQmlApplicationEngine engine;
        engine.loadData(R"(import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 300; height: 300; visible: true
    Column {
        Button { objectName: "a"; text: "a"; onClicked: visible = false }
        Button { objectName: "b"; text: "b" }
    }
})");
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        QVERIFY(window);
        passFocusFromHiddenControls(window);
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QQuickItem* a = named(window, "a");
        QTest::mouseClick(window, Qt::LeftButton, {}, a->mapToScene(QPointF(a->width() / 2, a->height() / 2)).toPoint());
        QQuickItem* b = named(window, "b");
        QVERIFY(test::waitUntil([&] { return b->hasActiveFocus(); }));
        QVERIFY(!b->property("visualFocus").toBool());
    }
};

TEGU_TEST_GUI_MAIN(TestFocusHandOver)
#include "test_focus_hand_over.moc"
