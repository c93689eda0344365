#pragma once
// A gateway started on a free loopback port, its model pointing at a loopback upstream, and a
// raw client that writes exactly the bytes a test gives and reads until the gateway closes.

#include "common/loopback_server.h"
#include "common/resident_memory.h"
#include "common/wait.h"
#include "gateway/gateway_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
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

    const QByteArray& received() const { return m_received; }
    bool closedByPeer() const { return m_closed; }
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

    explicit GatewayFixture(ModelGateway::OutputType type = ModelGateway::OutputType::openai,
                            const GatewayLimits& limits = {})
    {
        upstream.listen();
        service = std::make_unique<GatewayService>(limits);
        model.id = QUuid::createUuid();
        model.name = QStringLiteral("upstream");
        model.address = upstream.url();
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

} // namespace tegu::test
