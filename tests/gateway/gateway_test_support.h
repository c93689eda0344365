#pragma once
// A gateway started on a free loopback port, its model pointing at a loopback upstream, and a
// raw client that writes exactly the bytes a test gives and reads until the gateway closes.

#include "common/loopback_server.h"
#include "common/resident_memory.h"
#include "common/wait.h"
#include "gateway/gateway_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>
#include <QTcpSocket>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tegu::test {

// A client socket that the event loop keeps turning while it waits, so the gateway's model
// calls (made on this thread) go on.
class RawClient {
public:
    explicit RawClient(quint16 port, bool ipv6 = false)
    {
        m_fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int rc = -1;
        if (ipv6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            rc = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        m_connected = rc == 0;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        // The event loop wakes when the socket can be read or written, and at least every 50 ms.
        m_readable = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        m_writable = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
        m_writable->setEnabled(false);
        m_wake.start(50);
    }
    ~RawClient()
    {
        m_readable.reset();
        m_writable.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_connected; }

    bool write(const QByteArray& bytes)
    {
        qsizetype offset = 0;
        QElapsedTimer timer;
        timer.start();
        while (offset < bytes.size() && timer.elapsed() < 30000) {
            const ssize_t n = ::send(m_fd, bytes.constData() + offset, size_t(bytes.size() - offset), MSG_NOSIGNAL);
            if (n > 0) {
                offset += n;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
            m_writable->setEnabled(true);
            pump();
            m_writable->setEnabled(false);
        }
        return offset == bytes.size();
    }
    // Writes what the socket takes now, without waiting; the count written (0 when full).
    qsizetype writeSome(QByteArrayView bytes)
    {
        const ssize_t n = ::send(m_fd, bytes.data(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n > 0 ? n : 0;
    }
    void finishSending() { ::shutdown(m_fd, SHUT_WR); }
    // Waits until the socket takes more bytes or has something to read, at most timeoutMs.
    void waitReadyToWrite(int timeoutMs)
    {
        pollfd p{m_fd, POLLOUT | POLLIN, 0};
        ::poll(&p, 1, timeoutMs);
    }

    // Reads until the gateway closes; false when it did not within the time.
    bool readUntilClosed(int timeoutMs = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (readAvailable())
                return true;
            pump();
        }
        return false;
    }
    // Reads until `needle` has arrived (or the gateway closed).
    bool readUntil(const QByteArray& needle, int timeoutMs = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        qsizetype from = 0; // what was searched already is not searched again
        while (timer.elapsed() < timeoutMs) {
            const bool closed = readAvailable();
            if (m_received.indexOf(needle, from) >= 0)
                return true;
            from = qMax<qsizetype>(0, m_received.size() - needle.size() + 1);
            if (closed)
                return false;
            pump();
        }
        return false;
    }

    // Reads at most maxBytes of what has arrived, without waiting; the count read.
    qsizetype readSome(qsizetype maxBytes)
    {
        QByteArray buffer(maxBytes, Qt::Uninitialized);
        const ssize_t n = ::recv(m_fd, buffer.data(), size_t(maxBytes), 0);
        if (n > 0) {
            m_received.append(buffer.constData(), n);
            return n;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            m_reset = m_reset || (n < 0 && errno == ECONNRESET);
            m_closed = true;
        }
        return 0;
    }

    const QByteArray& received() const { return m_received; }
    bool closedByPeer() const { return m_closed; }
    // The gateway reset the connection rather than closing it.
    bool resetByPeer() const { return m_reset; }
    QByteArray head() const { return m_received.left(m_received.indexOf("\r\n\r\n") + 4); }
    QByteArray body() const { return m_received.mid(m_received.indexOf("\r\n\r\n") + 4); }
    int status() const
    {
        const QList<QByteArray> parts = m_received.left(m_received.indexOf("\r\n")).split(' ');
        return parts.size() >= 2 ? parts[1].toInt() : 0;
    }
    QJsonObject json() const { return QJsonDocument::fromJson(body()).object(); }

    // Reads what has arrived without waiting; true once the peer has closed.
    bool readAvailable()
    {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                m_received.append(buffer, n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                m_reset = m_reset || (n < 0 && errno == ECONNRESET);
                m_closed = true;
                return true;
            }
            return false;
        }
    }
    // Runs the event loop until something happened: this socket, the gateway's answers on
    // this thread, or the 50 ms wake-up.
    static void pump() { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents); }

private:

    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    bool m_reset = false;
    QByteArray m_received;
    std::unique_ptr<QSocketNotifier> m_readable;
    std::unique_ptr<QSocketNotifier> m_writable;
    QTimer m_wake;
};

// A request whose head is followed by `piece` over and over, until the gateway answers or
// `limit` bytes went out: what came back and what the process's peak resident memory grew by.
struct FloodOutcome {
    int status = 0; // 0: no answer
    QByteArray message;
    qint64 sentBytes = 0;
    qint64 peakGrowthMB = -1;
};

inline FloodOutcome floodRequest(quint16 port, const QByteArray& head, const QByteArray& piece, qint64 limit)
{
    FloodOutcome outcome;
    const qint64 before = resetPeakResident() ? peakResidentMB() : -1;
    {
        RawClient client(port);
        if (!client.connected() || !client.write(head))
            return outcome;
        const QByteArray block = piece.repeated(qMax<qsizetype>(1, 256 * 1024 / piece.size()));
        qsizetype offset = 0;
        QElapsedTimer timer;
        timer.start();
        while (outcome.sentBytes < limit && timer.elapsed() < 60000) {
            if (client.readAvailable() || !client.received().isEmpty())
                break;
            const qsizetype n = client.writeSome(QByteArrayView(block).sliced(offset));
            outcome.sentBytes += n;
            offset = (offset + n) % block.size();
            if (n == 0)
                client.waitReadyToWrite(50);
        }
        client.finishSending();
        client.readUntilClosed(10000);
        outcome.status = client.status();
        outcome.message = client.json().value(QStringLiteral("error")).toObject().value(QStringLiteral("message"))
                              .toString().toUtf8();
    }
    if (before >= 0)
        outcome.peakGrowthMB = peakResidentMB() - before;
    return outcome;
}

// An upstream, a gateway service and one started gateway of either style.
struct GatewayFixture {
    LoopbackServer upstream;
    std::unique_ptr<GatewayService> service;
    ModelGateway gateway;
    AIModel model;
    quint16 port = 0;

    // modelAddress: the model's address, when not the fixture's own upstream.
    explicit GatewayFixture(ModelGateway::OutputType type = ModelGateway::OutputType::openai,
                            const GatewayLimits& limits = {}, const QString& modelAddress = {})
    {
        upstream.listen();
        service = std::make_unique<GatewayService>(limits);
        model.id = QUuid::createUuid();
        model.name = QStringLiteral("upstream");
        model.address = modelAddress.isEmpty() ? upstream.url() : modelAddress;
        model.model = QStringLiteral("fake-model");
        model.token = QStringLiteral("sk-upstream");
        gateway.id = QUuid::createUuid();
        gateway.title = QStringLiteral("test");
        gateway.port = 0;
        gateway.outputType = type;
        gateway.modelId = model.id;
        gateway.isEnabled = true;
        const auto started = service->startServer(gateway, model);
        if (started.isOk())
            port = service->listeningPort(gateway.id);
    }

    QByteArray host() const { return "127.0.0.1:" + QByteArray::number(port); }
    // A POST with Host, Content-Type and Content-Length.
    QByteArray post(const QByteArray& path, const QByteArray& body, const QByteArray& extraHeaders = {}) const
    {
        return "POST " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\n"
               + extraHeaders + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
};

inline QByteArray chatBody(const QString& text, bool stream = false)
{
    QJsonObject body{{QStringLiteral("model"), QStringLiteral("any")},
                     {QStringLiteral("messages"),
                      QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                             {QStringLiteral("content"), text}}}}};
    if (stream)
        body.insert(QStringLiteral("stream"), true);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// The "data: " payloads of an event stream, with the "event: " name before each (or empty).
inline QList<QPair<QByteArray, QByteArray>> sseEvents(const QByteArray& stream)
{
    QList<QPair<QByteArray, QByteArray>> events;
    QByteArray name;
    for (const QByteArray& line : stream.split('\n')) {
        if (line.startsWith("event: "))
            name = line.mid(7);
        else if (line.startsWith("data: ")) {
            events.append({name, line.mid(6)});
            name.clear();
        }
    }
    return events;
}

// An upstream for floods of large requests: it reads each body without keeping it and answers
// a completion "<marker> <body size>", the marker ("marker-<digits>") being the first found in
// the body's first 64 KB; so an answer shows whose request it is and that the whole body came.
// It holds little whatever it is sent, so the process's memory is the gateway's.
class DiscardingUpstream : public QObject {
public:
    bool listen(quint16 port = 0)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                m_exchanges.insert(socket, {});
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
                connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                    m_exchanges.remove(socket);
                    socket->deleteLater();
                });
            }
        });
        return m_server.listen(QHostAddress::LocalHost, port);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(m_server.serverPort()); }
    int answered() const { return m_answered; }
    // Each answer waits this long after its whole body came, as a model thinks: the gateway
    // holds the calls meanwhile.
    void setAnswerDelay(int ms) { m_answerDelayMs = ms; }

private:
    struct Exchange {
        QByteArray head;
        qint64 left = -1; // of the body; -1 until the head is whole
        qint64 size = 0;
        QByteArray start;
        bool answered = false;
    };

    void onData(QTcpSocket* socket)
    {
        Exchange& e = m_exchanges[socket];
        QByteArray bytes = socket->readAll();
        if (e.answered)
            return;
        if (e.left < 0) {
            e.head += bytes;
            const qsizetype end = e.head.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            bytes = e.head.mid(end + 4);
            const QRegularExpression length(QStringLiteral("(?im)^content-length:\\s*(\\d+)"));
            e.left = length.match(QString::fromLatin1(e.head.left(end))).captured(1).toLongLong();
            e.size = e.left;
            e.head.clear();
        }
        if (e.start.size() < 64 * 1024)
            e.start += bytes.left(64 * 1024 - e.start.size());
        e.left -= bytes.size();
        if (e.left > 0)
            return;
        e.answered = true;
        const QString marker = QRegularExpression(QStringLiteral("marker-\\d+")).match(QString::fromUtf8(e.start)).captured(0);
        const QJsonObject reply{
            {QStringLiteral("choices"),
             QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                    {QStringLiteral("message"),
                                     QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                                 {QStringLiteral("content"), marker + u' ' + QString::number(e.size)}}},
                                    {QStringLiteral("finish_reason"), QStringLiteral("stop")}}}}};
        const QByteArray body = QJsonDocument(reply).toJson(QJsonDocument::Compact);
        const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                  + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        QTimer::singleShot(m_answerDelayMs, socket, [this, socket, answer] {
            socket->write(answer);
            socket->disconnectFromHost();
            ++m_answered;
        });
    }

    QTcpServer m_server;
    QHash<QTcpSocket*, Exchange> m_exchanges;
    int m_answered = 0;
    int m_answerDelayMs = 0;
};

// What became of a flood of large requests sent at once.
struct LargeFloodOutcome {
    int answered = 0;      // 200, naming its own request and the whole body's size upstream
    int refused = 0;       // 503 with Retry-After
    QStringList wrong;     // any other outcome, described
    bool stopped = false;  // resident memory passed the bound: the flood was stopped there
    qint64 peakMB = -1;    // the process's peak resident memory while it ran
    qint64 beforeMB = -1;  // resident before
    qint64 afterMB = -1;   // resident once the answers are out and the connections closed
};

// `clients` POST requests to the gateway at `port`, each a chat message of `textBytes` (with a
// marker of its own at its start), written at once over as many connections, all from one
// shared buffer. Each is read to its end; the flood stops when the process's resident memory
// passes stopAboveMB (what an unbounded gateway would otherwise take of the machine).
inline LargeFloodOutcome floodLargeRequests(quint16 port, int clients, qint64 textBytes, qint64 stopAboveMB)
{
    LargeFloodOutcome outcome;
    const QByteArray filler(textBytes, 'x');
    const QByteArray suffix = "\"}]}";
    const auto prefix = [](int i) {
        return QByteArray("{\"model\":\"any\",\"messages\":[{\"role\":\"user\",\"content\":\"marker-")
               + QByteArray::number(1000 + i) + ' ';
    };
    const qint64 bodySize = prefix(0).size() + filler.size() + suffix.size();
    const QByteArray head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(bodySize)
                            + "\r\n\r\n";
    struct Client {
        int fd = -1;
        QList<QByteArray> parts; // head and prefix of its own, the shared filler and suffix
        int part = 0;
        qsizetype offset = 0;
        bool sending = true;
        bool closed = false;
        QByteArray received;
    };
    QList<Client> all(clients);
    for (int i = 0; i < clients; ++i) {
        Client& c = all[i];
        c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            c.closed = true;
        ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
        c.parts = {head + prefix(i), filler, suffix};
    }
    outcome.beforeMB = residentBytes() >> 20;
    resetPeakResident();
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QList<pollfd> fds;
        QList<int> which;
        for (int i = 0; i < clients; ++i) {
            if (all[i].closed)
                continue;
            fds.append(pollfd{all[i].fd, short(POLLIN | (all[i].sending ? POLLOUT : 0)), 0});
            which.append(i);
        }
        if (fds.isEmpty() || timer.elapsed() > 240000)
            break;
        ::poll(fds.data(), nfds_t(fds.size()), 5);
        for (qsizetype k = 0; k < fds.size(); ++k) {
            Client& c = all[which[k]];
            if (c.sending && (fds[k].revents & POLLOUT)) {
                while (c.part < c.parts.size()) {
                    const QByteArray& part = c.parts[c.part];
                    const ssize_t n = ::send(c.fd, part.constData() + c.offset, size_t(part.size() - c.offset),
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n < 0) {
                        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                            c.sending = false; // refused under the body: its answer is still read
                        break;
                    }
                    c.offset += n;
                    if (c.offset == part.size()) {
                        ++c.part;
                        c.offset = 0;
                    }
                }
                if (c.part == c.parts.size())
                    c.sending = false;
            }
            if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[65536];
                for (;;) {
                    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        c.received.append(buffer, n);
                        continue;
                    }
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                        c.closed = true;
                    break;
                }
                // Answered before its body was all sent: the rest is not sent.
                if (c.received.contains("\r\n\r\n"))
                    c.sending = false;
            }
        }
        QCoreApplication::processEvents();
        if (residentBytes() > (stopAboveMB << 20)) {
            outcome.stopped = true;
            break;
        }
    }
    outcome.peakMB = peakResidentMB();
    for (int i = 0; i < clients; ++i) {
        Client& c = all[i];
        ::close(c.fd);
        const QByteArray head = c.received.left(c.received.indexOf("\r\n\r\n") + 4);
        const QList<QByteArray> statusLine = c.received.left(c.received.indexOf("\r\n")).split(' ');
        const int status = statusLine.size() >= 2 ? statusLine[1].toInt() : 0;
        const QString expected = QStringLiteral("marker-%1 ").arg(1000 + i);
        if (status == 200) {
            const QString content = QJsonDocument::fromJson(c.received.mid(head.size())).object()
                                        .value(QStringLiteral("choices")).toArray().first().toObject()
                                        .value(QStringLiteral("message")).toObject().value(QStringLiteral("content")).toString();
            if (content.startsWith(expected) && content.mid(expected.size()).toLongLong() >= textBytes)
                ++outcome.answered;
            else
                outcome.wrong.append(QStringLiteral("%1: answered \"%2\"").arg(i).arg(content.left(80)));
        } else if (status == 503 && head.contains("\r\nRetry-After: ")) {
            ++outcome.refused;
        } else {
            outcome.wrong.append(QStringLiteral("%1: %2").arg(i).arg(QString::fromLatin1(c.received.left(200))));
        }
    }
    all.clear();
    // The answers' connections linger a little after their last byte; then what they held is back.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 4000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    outcome.afterMB = residentBytes() >> 20;
    return outcome;
}


// Connections that keep places without ever finishing a request: a byte every two seconds of
// a head, of a body or of blank lines before a request, or nothing at all (a quarter each).
// Until the gateway has closed them all (at most waitMs), each sends its byte when due; then
// `calls` small requests are sent one after the other beside them. whileHeld runs once they
// hold every place.
struct TrickleOutcome {
    int firstCallStatus = 0;   // a call made while they had just opened
    int closed = 0;            // by the gateway within the wait
    int timedOut = 0;          // of those that sent bytes: answered 408 "请求接收超时"
    int closedSilently = 0;    // of those that sent nothing: closed without a word
    QList<int> callStatuses;   // of the calls made after the wait
};

inline TrickleOutcome trickleBesideCalls(quint16 port, int tricklers, const QByteArray& call, int calls, int waitMs,
                                         const std::function<void()>& whileHeld = {})
{
    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    const QByteArray headStart = "POST /v1/chat/completions HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ";
    const QByteArray bodyHead = "POST /v1/chat/completions HTTP/1.1\r\nHost: " + host
                                + "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
    const auto callStatus = [&] {
        RawClient client(port);
        client.write(call);
        client.readUntilClosed();
        return client.status();
    };
    std::vector<std::unique_ptr<RawClient>> slow;
    QList<QByteArray> drips; // what each sends, a byte at a time, over and over; empty: nothing
    for (int i = 0; i < tricklers; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        const int kind = i % 4;
        if (kind == 1)
            slow.back()->write(bodyHead); // the head whole at once: its body is what trickles
        drips.append(kind == 0 ? headStart : kind == 1 ? QByteArray(" ") : kind == 2 ? QByteArray("\r\n") : QByteArray());
    }
    int tick = 0;
    const auto drip = [&] {
        for (int i = 0; i < tricklers; ++i)
            if (!drips[i].isEmpty() && !slow[i]->closedByPeer())
                slow[i]->writeSome(QByteArrayView(drips[i]).sliced(tick % drips[i].size(), 1));
        ++tick;
    };
    drip();
    TrickleOutcome outcome;
    outcome.firstCallStatus = callStatus();
    if (whileHeld)
        whileHeld();
    QElapsedTimer timer;
    timer.start();
    QElapsedTimer sinceDrip;
    sinceDrip.start();
    const auto allClosed = [&] {
        return std::all_of(slow.begin(), slow.end(), [](const auto& c) { return c->closedByPeer() || c->readAvailable(); });
    };
    while (!allClosed() && timer.elapsed() < waitMs) {
        if (sinceDrip.elapsed() >= 2000) {
            drip();
            sinceDrip.restart();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    for (int i = 0; i < tricklers; ++i) {
        if (!slow[i]->closedByPeer())
            continue;
        ++outcome.closed;
        const QJsonObject error = slow[i]->json().value(QStringLiteral("error")).toObject();
        if (drips[i].isEmpty())
            outcome.closedSilently += slow[i]->received().isEmpty() ? 1 : 0;
        else if (slow[i]->status() == 408 && error.value(QStringLiteral("message")).toString() == QStringLiteral("请求接收超时"))
            ++outcome.timedOut;
    }
    for (int i = 0; i < calls; ++i) {
        outcome.callStatuses.append(callStatus());
        drip();
    }
    return outcome;
}

// A stream that never ends by itself: deltas of 4,000 "x" each, as fast as the gateway reads
// them, up to `limit` bytes; then the upstream closes (without the stream's end).
inline ScriptedReply endlessAnswer(qint64 limit)
{
    const QJsonObject delta{{QStringLiteral("content"), QString(4000, u'x')}};
    ScriptedReply reply = ScriptedReply::endlessStream(
        "data: " + QJsonDocument(ScriptedReply::chunk(delta)).toJson(QJsonDocument::Compact) + "\n\n");
    reply.endlessLimit = limit;
    return reply;
}

// The streamed answer to `request` while its client reads nothing but the head, until the
// upstream has sent nothing more for two seconds (or at most watchMs): what the upstream sent
// meanwhile, and how much the process's heap grew at most.
struct UnreadStreamOutcome {
    bool headArrived = false;
    qint64 upstreamSentMB = 0;
    qint64 heapGrowthMB = 0;
};

inline UnreadStreamOutcome streamToAClientThatReadsNothing(RawClient& client, const QByteArray& request,
                                                           const LoopbackServer& upstream, int watchMs)
{
    UnreadStreamOutcome outcome;
    const qint64 before = heapInUseBytes();
    qint64 peak = before;
    client.write(request);
    outcome.headArrived = client.readUntil("\r\n\r\n", 10000);
    QElapsedTimer timer;
    timer.start();
    QElapsedTimer still;
    still.start();
    qint64 sent = -1;
    while (timer.elapsed() < watchMs && still.elapsed() < 2000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
        peak = qMax(peak, heapInUseBytes());
        if (upstream.endlessBytesSent() != sent) {
            sent = upstream.endlessBytesSent();
            still.restart();
        }
    }
    outcome.upstreamSentMB = upstream.endlessBytesSent() >> 20;
    outcome.heapGrowthMB = (peak - before) >> 20;
    return outcome;
}

// A client that sends its whole body before it reads anything: `head`, then bodyBytes of body
// in pieces of 256 KB, 50 ms apart (a few seconds in all), as Content-Length bytes or as
// chunks; then it reads the answer. False when a write failed (the gateway closed under it).
inline bool uploadThenRead(RawClient& client, const QByteArray& head, qint64 bodyBytes, bool chunked)
{
    const QByteArray piece(256 * 1024, 'x');
    if (!client.write(head))
        return false;
    for (qint64 sent = 0; sent < bodyBytes; sent += piece.size()) {
        const QByteArray framed = chunked ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" : piece;
        if (!client.write(framed))
            return false;
        QTest::qWait(50);
    }
    if (chunked && !client.write("0\r\n\r\n"))
        return false;
    return client.readUntilClosed();
}

} // namespace tegu::test
