#pragma once
// A home of its own for a test or benchmark process: HOME and the XDG folders under a
// temporary folder, so nothing touches the real user's store or caches.

#include <QDir>
#include <QList>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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
        // Removed at exit, not when main returns: the settings store lives in a function static
        // and writes its last values as the process ends, making the folder again if it is gone.
        m_dir.setAutoRemove(false);
        if (m_dir.isValid())
            removeAtExit(m_dir.path().toStdString());
        for (const auto& [name, value] : isolatedVariables(m_dir.path()))
            setenv(name.toUtf8().constData(), value.toUtf8().constData(), 1);
    }
    QString path() const { return m_dir.path(); }

private:
    static void removeAtExit(std::string path)
    {
        // the list before the handler, so that it outlives the handler's run
        static std::vector<std::string> paths;
        if (paths.empty())
            std::atexit([] {
                for (const std::string& p : paths) {
                    std::error_code ignored;
                    std::filesystem::remove_all(p, ignored);
                }
            });
        paths.push_back(std::move(path));
    }

    QTemporaryDir m_dir;
};

} // namespace tegu::test
