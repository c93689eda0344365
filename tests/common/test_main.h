#pragma once
// Every test process runs against its own temporary HOME and XDG folders,
// so nothing touches the real user's store or caches.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>

namespace tegu::test {

class IsolatedHome {
public:
    IsolatedHome() : m_dir(QDir::tempPath() + QStringLiteral("/tegu-test-XXXXXX"))
    {
        const QByteArray root = m_dir.path().toUtf8();
        setenv("HOME", root.constData(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
        setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
        setenv("XDG_STATE_HOME", (root + "/state").constData(), 1);
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

} // namespace tegu::test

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
// Tests that render (run under xvfb-run by the test command).
#define TEGU_TEST_GUI_MAIN(TestObject) TEGU_TEST_MAIN_IMPL(QGuiApplication, TestObject)
