#include "model_client/connection_pool.h"

#include "model_client/chat_request.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>
#include <algorithm>

namespace tegu::detail {

namespace {

// Each call used to start with an empty jar; a shared manager would carry one call's cookies
// into the next (another model's, another key's). Calls keep none.
class RefusingCookieJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

QString keyOf(const QNetworkProxy& proxy)
{
    if (proxy.type() == QNetworkProxy::NoProxy)
        return {};
    return QString::number(int(proxy.type())) + QLatin1Char('|') + proxy.hostName() + QLatin1Char('|')
        + QString::number(proxy.port()) + QLatin1Char('|') + proxy.user() + QLatin1Char('|') + proxy.password();
}

} // namespace

struct ConnectionPools::Pool {
    QString key;
    QPointer<QNetworkAccessManager> manager; // null once closed
    int replies = 0;     // alive, sent through this pool
    bool ending = false; // its proxy is no longer the one in use

    void close(bool later)
    {
        QNetworkAccessManager* m = manager;
        manager = nullptr;
        if (!m)
            return;
        // Its idle connections and its network thread go with it.
        if (later || m->thread() != QThread::currentThread())
            m->deleteLater();
        else
            delete m;
    }
};

namespace {

// A child of each reply sent through a pool: an ending pool closes when its last reply goes.
class PoolLease : public QObject {
public:
    PoolLease(QNetworkReply* reply, std::shared_ptr<ConnectionPools::Pool> pool)
        : QObject(reply), m_pool(std::move(pool))
    {
        ++m_pool->replies;
    }
    ~PoolLease() override
    {
        if (--m_pool->replies == 0 && m_pool->ending)
            m_pool->close(true); // its manager is still deleting this reply
    }

private:
    std::shared_ptr<ConnectionPools::Pool> m_pool;
};

} // namespace

ConnectionPools::ConnectionPools() = default;

ConnectionPools::~ConnectionPools()
{
    std::vector<std::shared_ptr<Pool>> all = m_ending;
    for (const auto& p : {m_direct, m_proxied})
        if (p)
            all.push_back(p);
    for (const auto& p : all) {
        p->ending = false; // its replies go with it
        p->close(false);
    }
}

int ConnectionPools::count() const
{
    int n = 0;
    for (const auto& p : {m_direct, m_proxied})
        n += p && p->manager ? 1 : 0;
    for (const auto& p : m_ending)
        n += p->manager ? 1 : 0;
    return n;
}

void ConnectionPools::retire(std::shared_ptr<Pool> pool)
{
    pool->ending = true;
    if (pool->replies == 0)
        pool->close(false);
    else
        m_ending.push_back(std::move(pool));
}

std::shared_ptr<ConnectionPools::Pool> ConnectionPools::poolFor(const QNetworkProxy& proxy)
{
    const QString key = keyOf(proxy);
    if (key.isEmpty()) {
        if (!m_direct)
            m_direct = makePool(proxy, key);
        return m_direct;
    }
    if (m_proxied && m_proxied->key == key)
        return m_proxied;
    if (m_proxied)
        retire(std::exchange(m_proxied, nullptr));
    // Back to a proxy whose pool has not ended yet: it serves again.
    const auto again =
        std::find_if(m_ending.begin(), m_ending.end(), [&](const std::shared_ptr<Pool>& p) { return p->key == key; });
    if (again != m_ending.end()) {
        m_proxied = *again;
        m_proxied->ending = false;
        m_ending.erase(again);
    } else {
        m_proxied = makePool(proxy, key);
    }
    return m_proxied;
}

std::shared_ptr<ConnectionPools::Pool> ConnectionPools::makePool(const QNetworkProxy& proxy, const QString& key)
{
    auto pool = std::make_shared<Pool>();
    pool->key = key;
    pool->manager = new QNetworkAccessManager;
    pool->manager->setProxy(proxy);
    pool->manager->setCookieJar(new RefusingCookieJar);
    return pool;
}

QNetworkReply* ConnectionPools::send(const PreparedRequest& request, const QNetworkProxy& proxy,
                                     const QNetworkProxy& inUse, int idleTimeoutMs)
{
    std::erase_if(m_ending, [](const std::shared_ptr<Pool>& p) { return !p->manager; });
    if (m_proxied && m_proxied->key != keyOf(inUse))
        retire(std::exchange(m_proxied, nullptr));
    const std::shared_ptr<Pool> pool = poolFor(proxy);
    QNetworkReply* reply = request.send(*pool->manager, idleTimeoutMs);
    new PoolLease(reply, pool);
    return reply;
}

} // namespace tegu::detail
