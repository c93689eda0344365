#pragma once
// Every benchmark process runs against its own temporary HOME and XDG folders, so that
// nothing it or Qt writes (QML caches, settings) lands in the real user's folders.

#include <QByteArray>
#include <QTemporaryDir>
#include <cstdlib>

namespace tegu::bench {

class IsolatedHome {
public:
    IsolatedHome()
    {
        const QByteArray root = m_dir.path().toUtf8();
        setenv("HOME", root.constData(), 1);
        for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
            setenv(name, (root + '/' + name).constData(), 1);
    }

private:
    QTemporaryDir m_dir;
};

} // namespace tegu::bench
