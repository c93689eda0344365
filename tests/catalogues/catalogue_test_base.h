#pragma once
// What every catalogue service test starts from: a store in a fresh folder for each test
// function, and the loopback server standing in for the catalogue's address.

#include "common/loopback_server.h"
#include "common/wait.h"
#include "platform/user_defaults.h"

#include <QObject>
#include <QTemporaryDir>
#include <memory>
#include <optional>

namespace tegu::test {

class CatalogueTestBase : public QObject {
protected:
    using SetAddress = void (*)(const QString&);

    // setAddress points the service at its catalogue; path is where the server serves it.
    CatalogueTestBase(SetAddress setAddress, QString path) : m_setAddress(setAddress), m_path(std::move(path)) {}

    // For init(): a new store, the server listening with nothing scripted, the address on it.
    bool startCase()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_store = std::make_unique<UserDefaults>(m_dir->filePath(QStringLiteral("defaults.sqlite3")));
        if (!m_server.listen())
            return false;
        m_server.clear();
        m_setAddress(m_server.url(m_path));
        return true;
    }
    // For cleanup(): the server stopped, the store closed, the built-in address back.
    void endCase()
    {
        m_server.stop();
        m_store.reset();
        m_setAddress({});
    }

    // Runs a refresh to its end; the completion's value, or nullopt when it never came.
    template <typename Service>
    static std::optional<bool> fetch(Service& service)
    {
        std::optional<bool> result;
        service.fetchProviders([&](bool ok) { result = ok; });
        waitUntil([&] { return result.has_value() && !service.isLoading(); }, 20000);
        return result;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<UserDefaults> m_store;
    LoopbackServer m_server;

private:
    SetAddress m_setAddress;
    QString m_path;
};

} // namespace tegu::test
