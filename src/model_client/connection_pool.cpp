#include "model_client/connection_pool.h"

#include "model_client/chat_request.h"
#include "model_client/read_bound.h"
#include "model_client/reply_guard.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <limits>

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

void closeManager(QPointer<QNetworkAccessManager>& slot, bool later)
{
    QNetworkAccessManager* m = slot;
    slot = nullptr;
    if (!m)
        return;
    // Its idle connections and its network thread go with it.
    if (later || m->thread() != QThread::currentThread())
        m->deleteLater();
    else
        delete m;
}

// A body is handed to Qt's network thread whole, and its upload progress reaches its end once
// it is queued on the connection, not once it has left: the time it takes to leave at this rate
// is not the server's silence.
constexpr qint64 kMinUploadBytesPerSecond = 16 * 1024;

// Ends a reply whose server has given no sign for idleMs once its request is on its way: a
// request that waits for a connection is not waiting for the server. Qt's own idle limit starts
// with the request, before it has a connection.
class IdleWatch : public QObject {
public:
    IdleWatch(QNetworkReply* reply, int idleMs, bool withBody) : QObject(reply)
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, this, [reply] { stopReply(reply); });
        const auto restart = [this, idleMs] {
            const qint64 leaving = m_bodyLeaving.hasExpired() ? 0 : m_bodyLeaving.remainingTime();
            m_timer.start(int(qMin<qint64>(idleMs + leaving, std::numeric_limits<int>::max())));
        };
        QObject::connect(reply, &QNetworkReply::socketStartedConnecting, this, restart);
        QObject::connect(reply, &QNetworkReply::requestSent, this, restart);
        QObject::connect(reply, &QNetworkReply::uploadProgress, this, [this, restart](qint64 sent, qint64 total) {
            if (sent >= total && total > 0)
                m_bodyLeaving.setRemainingTime(total * 1000 / kMinUploadBytesPerSecond);
            restart();
        });
        // The server has answered: from here on only its silence counts.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, this, [this, restart] {
            m_bodyLeaving = QDeadlineTimer();
            restart();
        });
        QObject::connect(reply, &QNetworkReply::readyRead, this, restart);
        QObject::connect(reply, &QNetworkReply::downloadProgress, this, restart);
        QObject::connect(reply, &QNetworkReply::finished, &m_timer, &QTimer::stop);
        // A request without a body goes out on a kept connection as soon as the network thread
        // has it, with no word from Qt until the answer (a read sent with its empty body gets no
        // requestSent): its silence counts from now. One that opens a connection starts again then.
        if (!withBody)
            restart();
    }

private:
    QTimer m_timer;
    QDeadlineTimer m_bodyLeaving; // until then the body may still be leaving
};

// A request's body that the network layer may read from its start again only at an answer that
// redirects keeping the body (307, 308), which that layer asks for even though it follows no
// redirect (see send). Qt sends a request again by itself when its connection closes before the
// answer is being read: also after the server has read the request (a server that bills per
// request bills twice), several times over, and, when the close and the answer meet, after the
// whole answer has arrived. Refused, the reply ends with ContentReSendError, which the caller
// takes as a close before any answer (cutBeforeAnswer).
//
// The body reaches Qt's network thread whole, past this device (boundReadBuffer). As that thread
// reports it sent, Qt moves this device past the bytes it did not read from it, one getChar() a
// byte: some 60 ms of the main thread per 3 MB. Those bytes are never read from here unless the
// body starts again (a redirect's reset), so the device ends there: the first getChar() fails
// and Qt stops. Qt reports the progress (uploadProgress) just before it moves the device.
class OneSendBody : public QIODevice {
public:
    // Buffered: were the move ever made byte by byte, a buffered device answers it from its
    // buffer.
    OneSendBody(QByteArray body, QObject* parent) : QIODevice(parent), m_body(std::move(body))
    {
        open(QIODevice::ReadOnly);
    }
    void setReply(QNetworkReply* reply)
    {
        m_reply = reply;
        QObject::connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent) {
            // Sent beyond what Qt read from here: the rest went by the hand-over, to the end.
            if (sent > pos())
                m_handedOver = true;
        });
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_body.size(); }
    // Qt's network thread asks this from the main thread, in order after the reply's head if
    // one arrived: a redirect's status is known by then. Whether Qt has read this device tells
    // nothing (the body is mostly handed over whole, past it).
    bool reset() override
    {
        const QVariant status = m_reply ? m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
        if (!status.isValid() || (status.toInt() != 307 && status.toInt() != 308))
            return false;
        return QIODevice::reset();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (m_handedOver)
            return 0;
        const qint64 n = qMax<qint64>(0, qMin(maxSize, m_body.size() - m_read));
        std::memcpy(data, m_body.constData() + m_read, size_t(n));
        m_read += n;
        return n;
    }
    bool seek(qint64 position) override
    {
        if (!QIODevice::seek(position))
            return false;
        m_read = position;
        m_handedOver = false; // the body starts again from here (a redirect)
        return true;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_body;
    qint64 m_read = 0; // where readData goes on (pos() counts what the buffer has given out)
    bool m_handedOver = false; // the network thread has the rest of the body
    QPointer<QNetworkReply> m_reply;
};

} // namespace

struct ConnectionPools::Pool {
    // One network manager of the pool: at most one call in flight to each origin.
    struct Lane {
        QPointer<QNetworkAccessManager> manager; // null once closed
        QHash<QString, int> inFlight;
        // Replies answered, by origin: each may leave its connection kept for a request after it.
        QHash<QString, quint64> answered;
        int replies = 0; // alive, sent through this lane
        // Given no further call: a reply ended before its request went out, and the connection
        // opened for it may still come up with no request of ours. A request sent later on it
        // would look like one on a kept connection.
        bool retired = false;
    };

    QString key;
    QNetworkProxy proxy;
    std::vector<std::shared_ptr<Lane>> lanes;
    int replies = 0;     // alive, sent through this pool
    bool ending = false; // its proxy is no longer the one in use
    bool isClosed = false;

    // The first manager without a call to origin; a new one when every manager has one, or when
    // the request must go on a new connection.
    std::shared_ptr<Lane> laneFor(const QString& origin, bool newConnection = false)
    {
        if (!newConnection)
            for (const auto& lane : lanes)
                if (!lane->retired && lane->inFlight.value(origin) == 0)
                    return lane;
        auto lane = std::make_shared<Lane>();
        lane->manager = new QNetworkAccessManager;
        lane->manager->setProxy(proxy);
        lane->manager->setCookieJar(new RefusingCookieJar);
        lanes.push_back(lane);
        return lane;
    }

    // A manager has no call left: it closes when retired, or when more than the kept number
    // would stay.
    void dropIfSpare(const std::shared_ptr<Lane>& lane)
    {
        if (lane->replies > 0 || isClosed)
            return;
        const auto kept = std::count_if(lanes.begin(), lanes.end(), [](const auto& l) { return !l->retired; });
        if (!lane->retired && kept <= kConnectionsPerHost)
            return;
        closeManager(lane->manager, true); // it is still deleting this reply
        std::erase(lanes, lane);
    }

    void close(bool later)
    {
        isClosed = true;
        // Deleting a manager deletes its replies, whose leases look at the lanes.
        const auto all = std::exchange(lanes, {});
        for (const auto& lane : all)
            closeManager(lane->manager, later);
    }
    bool closed() const { return isClosed; }
};

namespace {

const QString kLeaseName = QStringLiteral("tegu-pool-lease");

// A child of each reply sent through a pool, found by its name: it counts the reply in flight on
// its manager until it finishes, and an ending pool closes when its last reply goes. It also
// notes how the request went out: whether a connection was opened for it, and when it had all
// been handed to its connection.
class PoolLease : public QObject {
public:
    using Lane = ConnectionPools::Pool::Lane;

    PoolLease(QNetworkReply* reply, std::shared_ptr<ConnectionPools::Pool> pool, std::shared_ptr<Lane> lane,
              QString origin, bool withBody)
        : QObject(reply), m_pool(std::move(pool)), m_lane(std::move(lane)), m_origin(std::move(origin))
    {
        setObjectName(kLeaseName);
        ++m_pool->replies;
        ++m_lane->replies;
        ++m_lane->inFlight[m_origin];
        QObject::connect(reply, &QNetworkReply::finished, this, [this, reply] {
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
                ++m_lane->answered[m_origin];
            if (reply->error() != QNetworkReply::NoError && !m_out.isValid())
                m_lane->retired = true;
            land();
        });
        // Qt's network thread tells the request first in its manager's queue for that origin,
        // the only one here. The notice passes through that thread's queue and may come after
        // the request went out, but before its end, which takes the same road.
        QObject::connect(reply, &QNetworkReply::socketStartedConnecting, this, [this] { m_connectionOpened = true; });
        // The next leg is a request of its own, which may wait for a connection.
        QObject::connect(reply, &QNetworkReply::redirectAllowed, this, [this] { m_out.invalidate(); });
        const auto out = [this] {
            if (!m_out.isValid())
                m_out.start();
        };
        if (withBody)
            QObject::connect(reply, &QNetworkReply::uploadProgress, this, [out](qint64 sent, qint64 total) {
                if (total > 0 && sent >= total)
                    out();
            });
        else
            QObject::connect(reply, &QNetworkReply::requestSent, this, out);
    }
    ~PoolLease() override
    {
        land();
        --m_lane->replies;
        m_pool->dropIfSpare(m_lane);
        if (--m_pool->replies == 0 && m_pool->ending)
            m_pool->close(true); // its manager is still deleting this reply
    }

    bool closedAsItWentOut() const
    {
        if (m_out.isValid() && m_out.elapsed() > kCloseAsSentMs)
            return false;
        if (m_connectionOpened)
            return false;
        // A connection is kept only after an answer on it.
        return m_lane->answered.value(m_origin) > 0;
    }

private:
    void land()
    {
        if (std::exchange(m_landed, true))
            return;
        if (--m_lane->inFlight[m_origin] <= 0)
            m_lane->inFlight.remove(m_origin);
    }

    std::shared_ptr<ConnectionPools::Pool> m_pool;
    std::shared_ptr<Lane> m_lane;
    QString m_origin;
    bool m_landed = false;
    bool m_connectionOpened = false;
    QElapsedTimer m_out; // since its request had all been handed over
};

} // namespace

bool closedAsItWentOut(QNetworkReply* reply)
{
    const auto* lease = static_cast<const PoolLease*>(reply->findChild<QObject*>(kLeaseName, Qt::FindDirectChildrenOnly));
    return lease && lease->closedAsItWentOut();
}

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
        n += p && !p->closed() ? 1 : 0;
    for (const auto& p : m_ending)
        n += p->closed() ? 0 : 1;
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
    pool->proxy = proxy;
    pool->laneFor(QString());
    return pool;
}

QNetworkReply* ConnectionPools::send(const PreparedRequest& request, const QNetworkProxy& proxy,
                                     const QNetworkProxy& inUse, int idleTimeoutMs, qint64 readBufferBytes,
                                     bool newConnection)
{
    std::erase_if(m_ending, [](const std::shared_ptr<Pool>& p) { return p->closed(); });
    if (m_proxied && m_proxied->key != keyOf(inUse))
        retire(std::exchange(m_proxied, nullptr));
    const std::shared_ptr<Pool> pool = poolFor(proxy);
    const QString origin = originOf(request.url);
    const std::shared_ptr<Pool::Lane> lane = pool->laneFor(origin, newConnection);
    QNetworkRequest r = request.toNetworkRequest();
    // The caller follows each redirect, as a request of its own (RedirectHops): the reply ends
    // with the redirect's answer. Followed by the network layer, the next hop of a request with
    // a body went out with the 307's status still on its reply, so a close under that hop let the
    // body start again: a third copy.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = nullptr;
    if (request.method == "GET") {
        // An empty body of the same kind: Qt sends a GET again by itself too, also after its whole
        // answer came in (one without a length, ended by the close), and that copy's end could
        // stand for the answer.
        auto* body = new OneSendBody(QByteArray(), nullptr);
        reply = lane->manager->sendCustomRequest(r, "GET", body);
        body->setParent(reply);
        body->setReply(reply);
    } else if (request.body.isEmpty()) {
        // Without a body Qt starts the request at once, as for a GET.
        r.setHeader(QNetworkRequest::ContentLengthHeader, 0);
        reply = lane->manager->sendCustomRequest(r, request.method);
    } else {
        // Every step of the upload is seen: a request sent again from its start is followed at once.
        r.setAttribute(QNetworkRequest::EmitAllUploadProgressSignalsAttribute, true);
        r.setHeader(QNetworkRequest::ContentLengthHeader, request.body.size());
        auto* body = new OneSendBody(request.body, nullptr);
        reply = lane->manager->post(r, body);
        body->setParent(reply);
        body->setReply(reply);
    }
    const bool withBody = request.method != "GET" && !request.body.isEmpty();
    boundReadBuffer(reply, readBufferBytes, withBody, request.body);
    if (idleTimeoutMs > 0)
        new IdleWatch(reply, idleTimeoutMs, withBody);
    new PoolLease(reply, pool, lane, origin, withBody);
    return reply;
}

} // namespace tegu::detail
