#pragma once
// The model client's connections: one pool per proxy, kept while that proxy is the one in
// use, so calls to one host reuse their connections and TLS sessions. A pool's network managers
// each carry at most one call to a host at a time, so each holds at most one connection to it:
// whatever the network layer tells a reply about its connection is then about that reply's own
// (it says that a connection opens to the request first in its queue, which with several waiting
// may be taken by another). A call goes through the first manager without a call to its host,
// or a new one; beyond kConnectionsPerHost a manager closes once its last reply is gone. A
// stopped reply still closes its own connection: aborting a reply that has not finished takes
// its connection out of the pool.
//
// A request with a body is never sent again by the network layer itself (it would after a
// connection closed while the request waited for its answer, even when the server had read it or
// the answer had arrived whole); the caller decides, and sends it again on a new connection. Nor
// does that layer follow a redirect: the reply ends with the redirect's answer, and the caller
// sends the next hop as a request of its own (RedirectHops).
//
// Every reply leaves here bounded: what it buffers of its answer is capped from before any of
// the answer can be read, and its idle limit counts from the moment its request goes out (a
// request waiting for a connection is not silence from the server).

#include <QNetworkProxy>
#include <QString>
#include <QtGlobal>
#include <memory>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace tegu {
struct PreparedRequest;
}

namespace tegu::detail {

// The managers a pool keeps while they have no call: the connections to one host kept for
// calls to come.
inline constexpr int kConnectionsPerHost = 6;

// A close that meets a request on its way out of a kept connection is seen this long after the
// request has left at the most (a round trip, with room for a slow link).
inline constexpr int kCloseAsSentMs = 1000;

// The server closed reply's connection before any answer where it cannot have taken the
// request: the request went on a connection kept from an earlier exchange (no connection was
// opened for it), and the close came as it went out (while it was going out, or within
// kCloseAsSentMs after): a server closes a kept connection while it is idle, and its close meets
// a request sent meanwhile. On a connection opened for the request, or later on a kept one, the
// server may have read the request and run it. Only for a reply sent through ConnectionPools;
// call it once the reply has finished.
bool closedAsItWentOut(QNetworkReply* reply);

class ConnectionPools {
public:
    ConnectionPools();
    ~ConnectionPools();
    ConnectionPools(const ConnectionPools&) = delete;
    ConnectionPools& operator=(const ConnectionPools&) = delete;

    // Sends request through the pool of proxy (main thread). inUse is the proxy the setting
    // names now (NoProxy when none): a pool of another proxy ends once its replies are gone.
    // The direct pool stays. The reply buffers at most readBufferBytes of its answer before it
    // stops reading the connection until its owner reads; it is aborted after idleTimeoutMs
    // without a sign of the server once its request is on its way. newConnection: through a
    // new manager, which has no connection to reuse.
    QNetworkReply* send(const PreparedRequest& request, const QNetworkProxy& proxy, const QNetworkProxy& inUse,
                        int idleTimeoutMs, qint64 readBufferBytes, bool newConnection = false);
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
