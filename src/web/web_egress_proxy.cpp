#include "web/web_egress_proxy.h"

#include "platform/log.h"
#include "platform/text.h"
#include "web/page_load_failure.h"
#include "web/expiring_keys.h"
#include "web/web_lookup.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QNetworkProxy>
#include <QPointer>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>

namespace tegu::web_egress {

namespace {
const QString kTag = QStringLiteral("[WebEgress] ");

// --- grants (any thread) ---

struct GrantRecord {
    bool everyLocal = false;
    QSet<QString> origins;     // "host port"
    QSet<quint64> connections; // made under it and open (ids of the proxy thread)
};
struct Grants {
    QMutex mutex;
    QHash<QByteArray, GrantRecord> live; // by the base64 "user:password" of its credential
    QObject* server = nullptr;           // the proxy's server, while it runs
};
Grants& grants()
{
    static Grants g;
    return g;
}

QString originKey(QString host, int port)
{
    host = host.toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return host + QLatin1Char(' ') + QString::number(port);
}

bool covers(const GrantRecord& record, const QString& key)
{
    return record.everyLocal || record.origins.contains(key);
}

bool anyGrantCovers(const QString& key)
{
    Grants& g = grants();
    QMutexLocker lock(&g.mutex);
    return std::any_of(g.live.cbegin(), g.live.cend(), [&](const GrantRecord& r) { return covers(r, key); });
}

enum class Verdict { Pass, AskCredential, Refuse };

// Judged when the connection is made: a grant that passes it also learns of it, so that its
// end closes it.
Verdict judgeLocal(const QString& key, const QByteArray& credential, quint64 connection)
{
    Grants& g = grants();
    QMutexLocker lock(&g.mutex);
    const auto it = credential.isEmpty() ? g.live.end() : g.live.find(credential);
    if (it != g.live.end() && covers(*it, key)) {
        it->connections.insert(connection);
        return Verdict::Pass;
    }
    const bool covered = std::any_of(g.live.cbegin(), g.live.cend(), [&](const GrantRecord& r) { return covers(r, key); });
    return covered ? Verdict::AskCredential : Verdict::Refuse;
}

void forgetConnection(const QByteArray& credential, quint64 connection)
{
    Grants& g = grants();
    QMutexLocker lock(&g.mutex);
    const auto it = g.live.find(credential);
    if (it != g.live.end())
        it->connections.remove(connection);
}

void closeConnections(const QList<quint64>& ids); // proxy thread

// Hosts and ports refused as local lately.
constexpr qint64 kRefusalMemoryMs = 10000;
constexpr qsizetype kMaxRefusals = 256;
ExpiringKeys& refusals()
{
    static ExpiringKeys r(kRefusalMemoryMs, kMaxRefusals);
    return r;
}
void rememberRefusal(const QString& key) { refusals().remember(key); }

class Token : public GrantToken {
public:
    Token(bool everyLocal, QSet<QString> origins) : m_everyLocal(everyLocal), m_origins(std::move(origins))
    {
        m_user = QStringLiteral("tegu");
        QByteArray secret(16, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(secret.data()), secret.size() / 4);
        m_password = QString::fromLatin1(secret.toHex());
        m_credential = (m_user + QLatin1Char(':') + m_password).toLatin1().toBase64();
        Grants& g = grants();
        QMutexLocker lock(&g.mutex);
        g.live.insert(m_credential, GrantRecord{m_everyLocal, m_origins, {}});
    }
    ~Token() override
    {
        Grants& g = grants();
        QMutexLocker lock(&g.mutex);
        const QList<quint64> open = g.live.take(m_credential).connections.values();
        // Posted under the lock: the server does not go meanwhile.
        if (!open.isEmpty() && g.server)
            QMetaObject::invokeMethod(g.server, [open] { closeConnections(open); }, Qt::QueuedConnection);
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    QString user() const override { return m_user; }
    QString password() const override { return m_password; }
    bool coversRealm(const QString& realm) const override { return m_everyLocal || m_origins.contains(realm); }
    QByteArray credential() const { return m_credential; }

private:
    bool m_everyLocal;
    QSet<QString> m_origins;
    QString m_user;
    QString m_password;
    QByteArray m_credential;
};

// An address written as one, in any form the C library reads as one ("2130706433", "127.1").
QHostAddress literalAddress(const QString& host)
{
    const QHostAddress address(host);
    if (!address.isNull())
        return address;
    in_addr v4{};
    if (::inet_aton(host.toLatin1().constData(), &v4) != 0)
        return QHostAddress(quint32(ntohl(v4.s_addr)));
    return {};
}

// --- one client connection (proxy thread) ---

QByteArray errorAnswer(int status, const QByteArray& reason, const QString& text)
{
    const QByteArray body = text.toUtf8() + '\n';
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n" + body;
}

// Open client connections (proxy thread).
int g_open = 0;
quint64 g_lastId = 0;
std::atomic_int g_idleLimitMs{kIdleTimeoutMs};
std::atomic_int g_headLimitMs{kConnectTimeoutMs};
class ProxyConnection;
QHash<quint64, ProxyConnection*> g_connections;

class ProxyConnection : public QObject {
public:
    ProxyConnection(QTcpSocket* client, QObject* parent) : QObject(parent), m_client(client), m_id(++g_lastId)
    {
        ++g_open;
        g_connections.insert(m_id, this);
        m_client->setParent(this);
        m_client->setReadBufferSize(kMaxUnsentBytes);
        connect(m_client, &QTcpSocket::readyRead, this, &ProxyConnection::clientReadable);
        connect(m_client, &QTcpSocket::bytesWritten, this, &ProxyConnection::pumpUpstream);
        connect(m_client, &QTcpSocket::disconnected, this, &ProxyConnection::clientGone);
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, &ProxyConnection::deadlinePassed);
        // A head that never completes holds no slot for long.
        m_deadline.start(g_headLimitMs.load());
        // Nor does a connection with nothing to carry.
        m_idle.setSingleShot(true);
        connect(&m_idle, &QTimer::timeout, this, &ProxyConnection::close);
    }
    ~ProxyConnection() override
    {
        --g_open;
        g_connections.remove(m_id);
        if (m_registered)
            forgetConnection(m_credential, m_id);
    }

    // Its grant ended: whatever it carries stops at once.
    void close()
    {
        m_state = State::Closing;
        m_deadline.stop();
        if (m_upstream)
            m_upstream->abort();
        m_client->abort();
        deleteLater();
    }

private:
    enum class State { Head, LookingUp, Connecting, Piping, Closing };

    void deadlinePassed()
    {
        if (m_state == State::Head) {
            // The engine opens connections ahead of its requests: one that has asked nothing
            // yet gets no answer, which it would read as the next request's.
            if (m_head.isEmpty()) {
                close();
                return;
            }
            refuse(408, "Request Timeout", QStringLiteral("request head not complete in time"));
            return;
        }
        fail(504, "Gateway Timeout", QStringLiteral("no answer in time: ") + m_host);
    }

    void clientReadable()
    {
        if (m_state == State::Piping) {
            pumpClient();
            return;
        }
        if (m_state != State::Head)
            return; // the rest waits in the socket (bounded by its read buffer)
        m_head += m_client->read(kMaxHeadBytes + 1 - m_head.size());
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_head.size() > kMaxHeadBytes)
                refuse(431, "Request Header Fields Too Large", QStringLiteral("request head too large"));
            return;
        }
        m_rest = m_head.mid(end + 4);
        m_head.truncate(end + 2);
        parseHead();
    }

    void parseHead()
    {
        const qsizetype lineEnd = m_head.indexOf("\r\n");
        const QList<QByteArray> line = m_head.left(lineEnd).split(' ');
        if (line.size() != 3 || !line.at(2).startsWith("HTTP/1.")) {
            refuse(400, "Bad Request", QStringLiteral("not a proxy request"));
            return;
        }
        const QByteArray method = line.at(0);
        for (const QByteArray& header : m_head.mid(lineEnd + 2).split('\n')) {
            const qsizetype colon = header.indexOf(':');
            if (colon < 0 || header.left(colon).trimmed().toLower() != "proxy-authorization")
                continue;
            const QByteArray value = header.mid(colon + 1).trimmed();
            if (value.left(6).toLower() == "basic ")
                m_credential = value.mid(6).trimmed();
        }
        if (method == "CONNECT") {
            m_tunnel = true;
            const QUrl target(QStringLiteral("tunnel://") + QString::fromLatin1(line.at(1)));
            m_host = target.host();
            m_port = target.port(-1);
        } else {
            const QUrl target(QString::fromLatin1(line.at(1)), QUrl::StrictMode);
            if (!target.isValid() || target.scheme().toLower() != QLatin1String("http")) {
                refuse(400, "Bad Request", QStringLiteral("only http addresses go without a tunnel"));
                return;
            }
            m_host = target.host();
            m_port = target.port(80);
            // The upstream hears the origin form, once: one request per connection.
            QByteArray path = target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
            if (path.isEmpty())
                path = "/";
            QByteArray head = method + ' ' + path + ' ' + line.at(2) + "\r\n";
            for (const QByteArray& header : m_head.mid(lineEnd + 2).split('\n')) {
                const QByteArray name = header.left(header.indexOf(':')).trimmed().toLower();
                if (name.isEmpty() || name == "proxy-connection" || name == "proxy-authorization" ||
                    name == "connection" || name == "keep-alive")
                    continue;
                head += header.trimmed() + "\r\n";
            }
            m_rest = head + "Connection: close\r\n\r\n" + m_rest;
        }
        if (m_host.isEmpty() || m_port <= 0 || m_port > 65535) {
            refuse(400, "Bad Request", QStringLiteral("no host or port"));
            return;
        }
        judge();
    }

    void judge()
    {
        m_key = originKey(m_host, m_port);
        const QHostAddress literal = literalAddress(m_host);
        if (!literal.isNull()) {
            connectIfAllowed({literal}, false);
            return;
        }
        // "localhost" and its subdomains count as local whatever they resolve to; no grant
        // covering one, it is not even looked up.
        const bool namedLocal = literalHostIsLocal(m_host).value_or(false);
        if (namedLocal && !anyGrantCovers(m_key)) {
            refuseLocal();
            return;
        }
        m_state = State::LookingUp;
        // Whose look-up this is, as far as the proxy can tell: an approved page's (by its
        // credential), one of the names the pages' own checks found lately, or one of the rest
        // (a worker's names that no page asked for). Each takes its turns; the rest wait few
        // at a time: the others fail at once and hold none of the engine's connections to the
        // proxy meanwhile.
        QString asker = QStringLiteral("unknown names");
        int maxWaiting = web_lookup::kLookupThreads;
        if (!m_credential.isEmpty()) {
            asker = QStringLiteral("grant ") + QString::fromLatin1(m_credential);
            maxWaiting = web_lookup::kMaxWaitingPerAsker;
        } else if (web_lookup::answeredLately(m_host)) {
            asker = QStringLiteral("known names");
            maxWaiting = web_lookup::kMaxWaitingPerAsker;
        }
        web_lookup::lookUp(m_host, this, [this, namedLocal](const web_lookup::Answer& answer) {
            if (m_state != State::LookingUp)
                return;
            if (!answer.answered) {
                rememberUnreachable(m_host, m_port, text::networkErrorLabel(3) + QStringLiteral("：") + m_host +
                                                        QStringLiteral("（域名查询超时）"));
                fail(504, "Gateway Timeout", QStringLiteral("name not answered in time: ") + m_host);
                return;
            }
            if (answer.addresses.isEmpty()) {
                rememberUnreachable(m_host, m_port, text::networkErrorLabel(3) + QStringLiteral("：") + m_host);
                fail(502, "Bad Gateway", QStringLiteral("name not found: ") + m_host);
                return;
            }
            connectIfAllowed(answer.addresses, namedLocal);
        }, asker, maxWaiting);
    }

    // The grant is read here, with the addresses known, as the connection is made: one that
    // ended during the look-up lets nothing through.
    void connectIfAllowed(const QList<QHostAddress>& addresses, bool local)
    {
        // One local address among the answers makes the name local: which one the engine would
        // have used is not for the name's owner to choose.
        for (const QHostAddress& address : addresses)
            local = local || isLocalTarget(address);
        if (local) {
            switch (judgeLocal(m_key, m_credential, m_id)) {
            case Verdict::Pass:
                m_registered = true;
                break;
            case Verdict::AskCredential:
                askCredential();
                return;
            case Verdict::Refuse:
                refuseLocal();
                return;
            }
        }
        connectTo(addresses.first());
    }

    void connectTo(const QHostAddress& address)
    {
        m_state = State::Connecting;
        m_upstream = new QTcpSocket(this);
        m_upstream->setProxy(QNetworkProxy::NoProxy);
        m_upstream->setReadBufferSize(kMaxUnsentBytes);
        connect(m_upstream, &QTcpSocket::connected, this, [this] {
            m_deadline.stop();
            m_state = State::Piping;
            m_idle.start(g_idleLimitMs.load());
            if (m_tunnel)
                m_client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            if (!m_rest.isEmpty())
                m_upstream->write(std::exchange(m_rest, {}));
            pumpClient();
        });
        connect(m_upstream, &QTcpSocket::readyRead, this, &ProxyConnection::pumpUpstream);
        connect(m_upstream, &QTcpSocket::bytesWritten, this, &ProxyConnection::pumpClient);
        connect(m_upstream, &QTcpSocket::disconnected, this, &ProxyConnection::upstreamGone);
        connect(m_upstream, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (m_state != State::Connecting)
                return;
            // Said to the page whose load this was: the engine sees only a failed tunnel or a reset.
            rememberUnreachable(m_host, m_port, error == QAbstractSocket::ConnectionRefusedError
                                                    ? text::networkErrorLabel(1)
                                                    : text::networkErrorLabel(7));
            fail(502, "Bad Gateway", QStringLiteral("could not connect: ") + m_upstream->errorString());
        });
        m_deadline.start(kConnectTimeoutMs);
        m_upstream->connectToHost(address, quint16(m_port));
    }

    // Client to upstream, while the upstream takes it.
    void pumpClient()
    {
        if (m_state != State::Piping || !m_upstream)
            return;
        m_idle.start(g_idleLimitMs.load());
        while (m_client->bytesAvailable() > 0 && m_upstream->bytesToWrite() < kMaxUnsentBytes)
            m_upstream->write(m_client->read(kMaxUnsentBytes - m_upstream->bytesToWrite()));
    }

    // Upstream to client, while the client takes it.
    void pumpUpstream()
    {
        if (!m_upstream || (m_state != State::Piping && m_state != State::Closing))
            return;
        if (m_state == State::Piping)
            m_idle.start(g_idleLimitMs.load());
        while (m_upstream->bytesAvailable() > 0 && m_client->bytesToWrite() < kMaxUnsentBytes)
            m_client->write(m_upstream->read(kMaxUnsentBytes - m_client->bytesToWrite()));
        if (m_state == State::Closing && m_upstream->bytesAvailable() == 0)
            m_client->disconnectFromHost();
    }

    void upstreamGone()
    {
        if (m_state == State::Connecting)
            return; // errorOccurred answers
        m_state = State::Closing;
        pumpUpstream();
    }

    void clientGone()
    {
        m_state = State::Closing;
        if (m_upstream)
            m_upstream->abort();
        deleteLater();
    }

    void refuseLocal()
    {
        rememberRefusal(originKey(m_host, m_port));
        logLine(kTag + QStringLiteral("local address refused: ") + escapedForLog(m_host) + QLatin1Char(':') +
                QString::number(m_port));
        refuse(403, "Forbidden", QStringLiteral("refused: a local address needs the user's approval (") + m_host +
                                     QLatin1Char(':') + QString::number(m_port) + QLatin1Char(')'));
    }

    // Some page may reach this local origin: the one that holds its grant answers this.
    void askCredential()
    {
        if (m_state == State::Closing)
            return;
        m_state = State::Closing;
        m_deadline.stop();
        const QByteArray body = "a local address needs the credential of its page's approval\n";
        m_client->write("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"" +
                        m_key.toLatin1() + "\"\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n" +
                        body);
        m_client->disconnectFromHost();
    }

    // The site could not be reached. A plain request's answer would stand for the site's own
    // page, so the engine hears a reset connection instead, as without a proxy.
    void fail(int status, const QByteArray& reason, const QString& text)
    {
        if (m_tunnel || m_state == State::Head) {
            refuse(status, reason, text);
            return;
        }
        m_state = State::Closing;
        m_deadline.stop();
        if (m_upstream)
            m_upstream->abort();
        const linger reset{1, 0};
        ::setsockopt(int(m_client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        m_client->abort();
        deleteLater();
    }

    void refuse(int status, const QByteArray& reason, const QString& text)
    {
        if (m_state == State::Closing)
            return;
        m_state = State::Closing;
        m_deadline.stop();
        if (m_upstream)
            m_upstream->abort();
        m_client->write(errorAnswer(status, reason, text));
        m_client->disconnectFromHost();
    }

    QTcpSocket* m_client;
    const quint64 m_id;
    QByteArray m_credential; // of a grant, as the client sent it
    QString m_key;           // "host port" of the target
    bool m_registered = false; // a grant knows of this connection
    QTcpSocket* m_upstream = nullptr;
    State m_state = State::Head;
    QByteArray m_head;
    QByteArray m_rest; // what goes upstream first
    QString m_host;
    int m_port = -1;
    bool m_tunnel = false;
    QTimer m_deadline;
    QTimer m_idle;
};

// Whether the client end of a connection from 127.0.0.1:`peerPort` to the proxy's `ownPort`
// is a socket of this process, where the engine's network service runs (read from /proc).
bool fromThisProcess(quint16 peerPort, quint16 ownPort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const auto endpoint = [](quint16 port) {
        return "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    };
    const QByteArray client = endpoint(peerPort);
    const QByteArray server = endpoint(ownPort);
    QByteArray inode;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 9 && fields.at(1) == client && fields.at(2) == server) {
            inode = fields.at(9);
            break;
        }
    }
    if (inode.isEmpty() || inode == "0")
        return false;
    const QByteArray socket = "socket:[" + inode + "]";
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& fd : fds) {
        char target[64];
        const QByteArray path = "/proc/self/fd/" + fd.toLatin1();
        const ssize_t n = ::readlink(path.constData(), target, sizeof target);
        if (n > 0 && QByteArray(target, int(n)) == socket)
            return true;
    }
    return false;
}

void closeConnections(const QList<quint64>& ids)
{
    for (const quint64 id : ids) {
        if (ProxyConnection* connection = g_connections.value(id))
            connection->close();
    }
}

class ProxyServer : public QTcpServer {
protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket();
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // Half the slots taken: only the engine's own connections get the rest, so that
        // another process on this machine cannot shut the pages out.
        const bool refused = g_open >= kMaxConnections ||
                             (g_open >= kMaxConnections / 2 && !fromThisProcess(socket->peerPort(), serverPort()));
        if (refused) {
            socket->abort();
            delete socket;
            return;
        }
        new ProxyConnection(socket, this);
    }
};

// The proxy's own thread: the server lives and dies there.
class ProxyThread : public QThread {
public:
    QSemaphore ready;
    std::atomic<quint16> port{0};

protected:
    void run() override
    {
        {
            ProxyServer server;
            server.setProxy(QNetworkProxy::NoProxy);
            if (server.listen(QHostAddress::LocalHost))
                port.store(server.serverPort());
            {
                QMutexLocker lock(&grants().mutex);
                grants().server = &server;
            }
            ready.release();
            exec();
            QMutexLocker lock(&grants().mutex);
            grants().server = nullptr;
        } // the connections go with their server
    }
};

ProxyThread* g_thread = nullptr;

void stopProxy()
{
    if (!g_thread)
        return;
    g_thread->quit();
    g_thread->wait(5000);
}
} // namespace

bool routeEngineThroughProxy()
{
    if (g_thread)
        return g_thread->port.load() != 0;
    g_thread = new ProxyThread();
    g_thread->setObjectName(QStringLiteral("web-egress"));
    g_thread->start();
    // Our own thread binding a loopback port: no peer is waited for.
    g_thread->ready.acquire();
    qAddPostRoutine(stopProxy);
    const quint16 port = g_thread->port.load();
    if (port == 0)
        logLine(kTag + QStringLiteral("proxy could not listen: web pages get no network"));
    // Port 1 on loopback: nothing that speaks for a proxy, so the engine fails closed.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.isEmpty())
        flags += ' ';
    flags += "--proxy-server=http://127.0.0.1:" + QByteArray::number(port == 0 ? 1 : port) +
             " --proxy-bypass-list=<-loopback>"
             // WebRTC's own connections (a TURN server over TCP, say) go through the proxy too,
             // and none over UDP.
             " --force-webrtc-ip-handling-policy=disable_non_proxied_udp";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    return port != 0;
}

quint16 proxyPort()
{
    return g_thread ? g_thread->port.load() : 0;
}

Grant grantLocalAccess(const LocalAccess& access)
{
    if (access.allowed)
        return std::make_shared<Token>(true, QSet<QString>{});
    if (!access.origin)
        return {};
    return grantLocalOrigins({*access.origin});
}

Grant grantLocalOrigins(const QList<QUrl>& origins)
{
    QSet<QString> keys;
    for (const QUrl& origin : origins) {
        const QString scheme = origin.scheme().toLower();
        if (!origin.host().isEmpty())
            keys.insert(originKey(origin.host(), origin.port(scheme == QLatin1String("https") ? 443 : 80)));
    }
    if (keys.isEmpty())
        return {};
    return std::make_shared<Token>(false, std::move(keys));
}

ScopedIdleLimit::ScopedIdleLimit(int ms)
{
    g_idleLimitMs.store(ms);
}

ScopedIdleLimit::~ScopedIdleLimit()
{
    g_idleLimitMs.store(kIdleTimeoutMs);
}

ScopedHeadLimit::ScopedHeadLimit(int ms)
{
    g_headLimitMs.store(ms);
}

ScopedHeadLimit::~ScopedHeadLimit()
{
    g_headLimitMs.store(kConnectTimeoutMs);
}

bool refusedLately(const QString& host, int port)
{
    return refusals().holds(originKey(host, port));
}

QByteArray proxyAuthorization(const Grant& grant)
{
    const auto* token = dynamic_cast<const Token*>(grant.get());
    return token ? "Basic " + token->credential() : QByteArray();
}

} // namespace tegu::web_egress
