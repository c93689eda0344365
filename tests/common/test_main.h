#pragma once
// Every test process runs against its own temporary HOME and XDG folders,
// so nothing touches the real user's store or caches.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QList>
#include <QPair>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>

namespace tegu::test {

// HOME and the XDG folders of a home rooted at `root`, as variable name and value.
inline QList<QPair<QString, QString>> isolatedVariables(const QString& root)
{
    return {{QStringLiteral("HOME"), root},
            {QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data")},
            {QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache")},
            {QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config")},
            {QStringLiteral("XDG_STATE_HOME"), root + QStringLiteral("/state")}};
}

// This process's environment with HOME and the XDG folders moved under `root`, for a child
// process that must keep its files in a home of the test's choosing.
inline QProcessEnvironment isolatedEnvironment(const QString& root)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : isolatedVariables(root))
        env.insert(name, value);
    return env;
}

class IsolatedHome {
public:
    IsolatedHome() : m_dir(QDir::tempPath() + QStringLiteral("/tegu-test-XXXXXX"))
    {
        for (const auto& [name, value] : isolatedVariables(m_dir.path()))
            setenv(name.toUtf8().constData(), value.toUtf8().constData(), 1);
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
