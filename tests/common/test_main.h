#pragma once
// Every test process runs against its own temporary HOME and XDG folders,
// so nothing touches the real user's store or caches.

#include "common/isolated_home.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTest>


#define TEGU_TEST_MAIN_IMPL(AppType, TestObject)                                                                   \
    int main(int argc, char** argv)                                                                                \
    {                                                                                                              \
        tegu::test::IsolatedHome isolatedHome;                                                                     \
        AppType app(argc, argv);                                                                                   \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                   \
        TestObject tc;                                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                                      \
    }

// Tests without a window.
#define TEGU_TEST_MAIN(TestObject) TEGU_TEST_MAIN_IMPL(QCoreApplication, TestObject)
// Tests that render (run under xvfb-run by the test command). Where widgets are linked,
// QtTest's key and mouse helpers take the application for a QApplication.
#ifdef QT_WIDGETS_LIB
#include <QApplication>
#define TEGU_TEST_GUI_MAIN(TestObject) TEGU_TEST_MAIN_IMPL(QApplication, TestObject)
#else
#define TEGU_TEST_GUI_MAIN(TestObject) TEGU_TEST_MAIN_IMPL(QGuiApplication, TestObject)
#endif
