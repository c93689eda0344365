#pragma once
// The model client's connections: one network manager per proxy, kept while that proxy is the
// one in use, so calls to one host reuse their connections and TLS sessions and start no
// thread of their own. A stopped reply still closes its own connection: aborting a reply that
// has not finished takes its connection out of the pool.

#include <QNetworkProxy>
#include <QString>
#include <memory>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace tegu {
struct PreparedRequest;
}

namespace tegu::detail {

class ConnectionPools {
public:
    ConnectionPools();
    ~ConnectionPools();
    ConnectionPools(const ConnectionPools&) = delete;
    ConnectionPools& operator=(const ConnectionPools&) = delete;

    // Sends request through the pool of proxy (main thread). inUse is the proxy the setting
    // names now (NoProxy when none): a pool of another proxy ends once its replies are gone.
    // The direct pool stays.
    QNetworkReply* send(const PreparedRequest& request, const QNetworkProxy& proxy, const QNetworkProxy& inUse,
                        int idleTimeoutMs);
    // Pools alive, ending ones included.
    int count() const;

    struct Pool;

private:
    std::shared_ptr<Pool> poolFor(const QNetworkProxy& proxy);
    static std::shared_ptr<Pool> makePool(const QNetworkProxy& proxy, const QString& key);
    void retire(std::shared_ptr<Pool> pool);

    std::shared_ptr<Pool> m_direct;
    std::shared_ptr<Pool> m_proxied;
    std::vector<std::shared_ptr<Pool>> m_ending;
};

} // namespace tegu::detail
