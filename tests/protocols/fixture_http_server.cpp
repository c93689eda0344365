/*
 * Serves canned HTTP/1.1 replies on the loopback address and records what clients sent. Bytes from
 * a connection gather in a buffer until a whole request is there; it is then parsed, added to the
 * recorded list and passed to the handler with an exchange for answering, or answered 404 when no
 * handler is set. The exchange sends one full reply, or opens a stream that is written piece by
 * piece and then closed. Everything runs on Qt signals, so events must be processed for requests
 * to arrive, and listen() must succeed before url() gives a usable address.
 */
#include "fixture_http_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QThread>

namespace tegu::test {

QByteArray FixtureRequest::header(const QByteArray& name) const
{
    // The first match wins when a header is repeated. An empty result means either absent or
    // empty; hasHeader() tells the two apart.
    for (const auto& [n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

bool FixtureRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QJsonObject FixtureRequest::json() const
{
    // A body that is not valid JSON, or whose top level is not an object, gives an empty object.
    return QJsonDocument::fromJson(body).object();
}

static QByteArray reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

void FixtureExchange::respond(int status, const QByteArray& contentType, const QByteArray& body,
                              const QList<QPair<QByteArray, QByteArray>>& extraHeaders)
{
    if (!m_socket)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " " + reasonFor(status) + "\r\n";
    if (!contentType.isEmpty())
        head += "Content-Type: " + contentType + "\r\n";
    for (const auto& [n, v] : extraHeaders)
        head += n + ": " + v + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    m_socket->write(head + body);
    m_socket->flush();
    // Closes only after the pending bytes are written, so the reply is not cut short.
    m_socket->disconnectFromHost();
}

void FixtureExchange::startStream(int status, const QByteArray& contentType,
                                  const QList<QPair<QByteArray, QByteArray>>& extraHeaders)
{
    if (!m_socket)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " " + reasonFor(status) + "\r\n";
    // No Content-Length is sent, so the client sees the end of the body only when close() drops
    // the connection.
    head += "Content-Type: " + contentType + "\r\nCache-Control: no-cache\r\nConnection: close\r\n";
    for (const auto& [n, v] : extraHeaders)
        head += n + ": " + v + "\r\n";
    head += "\r\n";
    m_socket->write(head);
    m_socket->flush();
}

void FixtureExchange::write(const QByteArray& bytes)
{
    if (!m_socket)
        return;
    m_socket->write(bytes);
    m_socket->flush();
}

void FixtureExchange::close()
{
    if (m_socket)
        m_socket->disconnectFromHost();
}

FixtureHttpServer::FixtureHttpServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &FixtureHttpServer::onConnection);
}

bool FixtureHttpServer::listen(quint16 port)
{
    if (!m_server.listen(QHostAddress::LocalHost, port))
        return false;
    // Read back from the socket because port 0 lets the system choose one.
    m_port = m_server.serverPort();
    return true;
}

void FixtureHttpServer::stop()
{
    m_server.close();
    for (const auto& s : m_sockets) {
        if (s)
            s->abort();
    }
    m_sockets.clear();
}

QUrl FixtureHttpServer::url(const QString& pathAndQuery) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(pathAndQuery));
}

QList<FixtureRequest> FixtureHttpServer::requestsTo(const QByteArray& path) const
{
    QList<FixtureRequest> out;
    for (const auto& r : requests) {
        if (r.path() == path)
            out.append(r);
    }
    return out;
}

bool FixtureHttpServer::waitFor(const std::function<bool()>& pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        // The condition is tested before the deadline, so it is checked at least once even with a
        // timeout of 0.
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

void FixtureHttpServer::onConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        m_sockets.append(socket);
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onData(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void FixtureHttpServer::onData(QTcpSocket* socket)
{
    // A request may arrive in several reads; the unparsed rest is kept on the socket itself, so
    // connections do not mix.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            break;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        FixtureRequest request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = value.toLongLong();
        }
        // With headEnd 40 and length 5, the body starts at 44 and 49 bytes are needed. With fewer,
        // the loop stops and the next read parses the head again; with 60, the 11 left over start
        // the next request.
        if (buffer.size() < headEnd + 4 + length)
            break;
        request.body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);
        // Recorded before the handler runs, so the handler already finds this request in the list.
        requests.append(request);
        auto* exchange = new FixtureExchange(socket, socket);
        if (handler)
            handler(request, exchange);
        else
            exchange->respond(404, "text/plain", "no handler");
    }
    socket->setProperty("buffer", buffer);
}

QByteArray sseFrame(const QByteArray& data, const QByteArray& event)
{
    QByteArray out;
    if (!event.isEmpty())
        out += "event: " + event + "\n";
    // The blank line ends the frame: data "hi" with event "x" gives "event: x\ndata: hi\n\n". The
    // data gets a single prefix, so it must be one line.
    out += "data: " + data + "\n\n";
    return out;
}

} // namespace tegu::test
