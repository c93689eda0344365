#pragma once
// A small scriptable HTTP/1.1 server on 127.0.0.1 for the protocol tests: it records every
// request and lets the test answer at once, later, or as an open stream written in pieces.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <functional>

namespace tegu::test {

struct FixtureRequest {
    QByteArray method;
    QByteArray target; // path and query
    QList<QPair<QByteArray, QByteArray>> headers; // in arrival order
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    QJsonObject json() const;
    QByteArray path() const { return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')); }
};

// One request's reply.
class FixtureExchange : public QObject {
    Q_OBJECT
public:
    explicit FixtureExchange(QTcpSocket* socket, QObject* parent) : QObject(parent), m_socket(socket) {}
    // A whole reply; the connection is closed after it.
    void respond(int status, const QByteArray& contentType, const QByteArray& body,
                 const QList<QPair<QByteArray, QByteArray>>& extraHeaders = {});
    // The head of a reply whose body runs until close().
    void startStream(int status = 200, const QByteArray& contentType = "text/event-stream",
                     const QList<QPair<QByteArray, QByteArray>>& extraHeaders = {});
    void write(const QByteArray& bytes);
    void close();
    bool isOpen() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }

private:
    QPointer<QTcpSocket> m_socket;
};

class FixtureHttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const FixtureRequest&, FixtureExchange*)>;

    explicit FixtureHttpServer(QObject* parent = nullptr);
    bool listen(quint16 port = 0);
    void stop(); // closes the listener and every connection
    quint16 port() const { return m_port; }
    QUrl url(const QString& pathAndQuery) const;

    Handler handler;
    QList<FixtureRequest> requests;
    // Requests with this path, in arrival order.
    QList<FixtureRequest> requestsTo(const QByteArray& path) const;
    // Waits (spinning the event loop) until pred holds or timeoutMs passes.
    static bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000);

private:
    void onConnection();
    void onData(QTcpSocket* socket);

    QTcpServer m_server;
    quint16 m_port = 0;
    QList<QPointer<QTcpSocket>> m_sockets;
};

// An event-stream frame: "event: <name>\ndata: <data>\n\n" (no event line when name is empty).
QByteArray sseFrame(const QByteArray& data, const QByteArray& event = {});

} // namespace tegu::test
