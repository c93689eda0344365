/*
 * Plays scripted HTTP replies over plain or TLS loopback sockets, among them stalled, truncated
 * and endless ones, and counts what clients sent and took. LoopbackServer accepts sockets, onData
 * assembles requests from their bytes, and dispatch chooses who answers. The answer is written by
 * a LoopbackExchange, a child of its socket, so deleting the socket also ends the exchange and its
 * waiting timers. Preset replies for connect or for a finished head skip dispatch. Exchanges
 * report endless output through pointers to counters the server owns. All of it is driven by the
 * event loop of the owning thread.
 */
#include "common/loopback_server.h"

#include "common/wait.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tegu::test {

// An absent header and one sent with an empty value both come back empty; hasHeader or findHeader
// tells them apart. With duplicates, the first one wins.
QByteArray RecordedRequest::header(QByteArrayView name) const
{
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

bool RecordedRequest::hasHeader(QByteArrayView name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

std::optional<QByteArray> RecordedRequest::findHeader(QByteArrayView name) const
{
    if (!hasHeader(name))
        return std::nullopt;
    return header(name);
}

// Invalid JSON or a top-level array gives an empty object.
QJsonObject RecordedRequest::json() const { return QJsonDocument::fromJson(body).object(); }

// The query is cut off but percent escapes stay as sent, and routes are looked up by exactly this
// text.
QString RecordedRequest::path() const
{
    const qsizetype q = target.indexOf('?');
    return QString::fromUtf8(q < 0 ? target : target.left(q));
}

// --- replies ------------------------------------------------------------------------------------

ScriptedReply ScriptedReply::json(const QJsonValue& value, int status)
{
    ScriptedReply r;
    r.status = status;
    r.headers.emplaceBack("Content-Type", "application/json");
    // A bare string, number or null ends up as {}, since only arrays and objects can be a document
    // here.
    r.body = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    return r;
}

ScriptedReply ScriptedReply::text(const QByteArray& body, int status, const QByteArray& contentType)
{
    ScriptedReply r;
    r.status = status;
    r.headers.emplaceBack("Content-Type", contentType);
    r.body = body;
    return r;
}

ScriptedReply ScriptedReply::sseRaw(const QByteArray& streamBytes)
{
    ScriptedReply r;
    r.headers.emplaceBack("Content-Type", "text/event-stream");
    r.headers.emplaceBack("Cache-Control", "no-cache");
    r.body = streamBytes;
    // The end of the body is the end of the connection, so play() does not keep such a connection
    // alive unless the reply is also chunked.
    r.closeDelimited = true;
    return r;
}

ScriptedReply ScriptedReply::sse(const QList<QByteArray>& payloads, bool done)
{
    QByteArray bytes;
    // Payloads are not split at line breaks; each must be a single line to stay one well-formed
    // event.
    for (const QByteArray& p : payloads)
        bytes += "data: " + p + "\n\n";
    if (done)
        bytes += "data: [DONE]\n\n";
    return sseRaw(bytes);
}

ScriptedReply ScriptedReply::sse(const QList<QJsonObject>& events, bool done)
{
    QList<QByteArray> payloads;
    for (const QJsonObject& e : events)
        payloads.append(QJsonDocument(e).toJson(QJsonDocument::Compact));
    return sse(payloads, done);
}

QJsonObject ScriptedReply::chunk(const QJsonObject& delta)
{
    return QJsonObject{{QStringLiteral("id"), QStringLiteral("chatcmpl-fake")},
                       {QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
                       {QStringLiteral("model"), QStringLiteral("fake-model")},
                       {QStringLiteral("choices"),
                        QJsonArray{QJsonObject{{QStringLiteral("index"), 0}, {QStringLiteral("delta"), delta}}}}};
}

QJsonObject ScriptedReply::usageChunk(qint64 promptTokens, qint64 completionTokens)
{
    return QJsonObject{{QStringLiteral("id"), QStringLiteral("chatcmpl-fake")},
                       {QStringLiteral("choices"), QJsonArray{}},
                       {QStringLiteral("usage"), QJsonObject{{QStringLiteral("prompt_tokens"), promptTokens},
                                                             {QStringLiteral("completion_tokens"), completionTokens}}}};
}

QJsonObject ScriptedReply::toolCallChunk(int index, const QString& id, const QString& name, const QString& arguments)
{
    // The arguments travel as a string, not as nested JSON, so a test can send them in fragments
    // over several chunks that share an index.
    const QJsonObject function{{QStringLiteral("name"), name}, {QStringLiteral("arguments"), arguments}};
    return chunk(QJsonObject{{QStringLiteral("tool_calls"),
                              QJsonArray{QJsonObject{{QStringLiteral("index"), index},
                                                     {QStringLiteral("id"), id},
                                                     {QStringLiteral("type"), QStringLiteral("function")},
                                                     {QStringLiteral("function"), function}}}}});
}

ScriptedReply ScriptedReply::completion(const QString& content, int status)
{
    const QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")}, {QStringLiteral("content"), content}};
    return json(QJsonObject{{QStringLiteral("id"), QStringLiteral("chatcmpl-fake")},
                            {QStringLiteral("object"), QStringLiteral("chat.completion")},
                            {QStringLiteral("choices"), QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                                                               {QStringLiteral("message"), message}}}}},
                status);
}

ScriptedReply ScriptedReply::embedding(const QList<double>& vector)
{
    QJsonArray values;
    for (double v : vector)
        values.append(v);
    return json(QJsonObject{{QStringLiteral("data"), QJsonArray{QJsonObject{{QStringLiteral("embedding"), values}}}}});
}

ScriptedReply ScriptedReply::endlessLine(const QByteArray& start, const QByteArray& contentType)
{
    // The default start opens a JSON string that is not closed. The filler added by play() has no
    // line break either, so the client's current line just keeps growing.
    ScriptedReply r = text(start.isEmpty() ? QByteArray(R"(data: {"choices":[{"delta":{"content":")") : start, 200,
                           contentType);
    r.closeDelimited = true;
    r.endlessUnit = QByteArray(64 * 1024, 'x');
    return r;
}

ScriptedReply ScriptedReply::endlessStream(const QByteArray& unit, const QByteArray& contentType)
{
    // With no body of its own, the stream begins with the first unit. An empty unit turns the
    // endless part off, and play() then sends the head alone and finishes.
    ScriptedReply r = text({}, 200, contentType);
    r.closeDelimited = true;
    r.endlessUnit = unit;
    return r;
}

ScriptedReply ScriptedReply::redirect(int status, const QString& location)
{
    ScriptedReply r = text({}, status);
    r.headers.emplaceBack("Location", location.toUtf8());
    return r;
}

ScriptedReply ScriptedReply::headerEcho(int status)
{
    // The placeholder sits inside a JSON string, so play() fills it with text that headerLines has
    // already escaped.
    ScriptedReply r = text(R"({"error":{"message":"received {{headers}}"}})", status, "application/json");
    r.echoHeaders = true;
    return r;
}

QList<QByteArray> ScriptedReply::pieces() const
{
    QList<QByteArray> out;
    if (!cuts.isEmpty()) {
        qsizetype from = 0;
        for (qsizetype cut : cuts) {
            // Keeps each cut between the previous one and the end of the body. For 6 bytes with
            // cuts 2 and 40, the pieces are 2 and 4 bytes, and the empty rest is dropped.
            cut = qBound(from, cut, body.size());
            out.append(body.mid(from, cut - from));
            from = cut;
        }
        out.append(body.mid(from));
    } else if (pieceSize > 0) {
        // The last piece may be shorter: 10 bytes in pieces of 4 give 4, 4 and 2.
        for (qsizetype i = 0; i < body.size(); i += pieceSize)
            out.append(body.mid(i, pieceSize));
    } else {
        out.append(body);
    }
    // In chunked framing an empty piece would read as the closing chunk and cut the reply short.
    out.removeIf([](const QByteArray& p) { return p.isEmpty(); });
    return out;
}

static QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// The request's header lines as the inside of a JSON string.
static QByteArray headerLines(const RecordedRequest& request)
{
    QString lines;
    for (const auto& [k, v] : request.headers)
        lines += QString::fromUtf8(k + ": " + v + "\n");
    // Wrapped in an array because QJsonDocument does not serialize a bare string; the serializer
    // then escapes quotes and line breaks.
    const QByteArray quoted = QJsonDocument(QJsonArray{lines}).toJson(QJsonDocument::Compact);
    return quoted.mid(2, quoted.size() - 4); // ["…"] without the brackets and quotes
}

// --- one exchange -------------------------------------------------------------------------------

LoopbackExchange::LoopbackExchange(QTcpSocket* socket, QObject* parent, qint64* endlessTotal, qint64* endlessTaken)
    : QObject(parent), m_socket(socket), m_endlessTotal(endlessTotal), m_endlessTakenTotal(endlessTaken)
{
}

namespace {

// The descriptor of this process's socket from port `from` to port `to` on loopback; -1 when
// the client is not in this process.
int loopbackSocketOf(quint16 from, quint16 to)
{
    // Entries for sockets are links without a real file behind them, which Qt lists only when
    // QDir::System is asked for.
    for (const QString& name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System)) {
        bool number = false;
        const int fd = name.toInt(&number);
        if (!number)
            continue;
        sockaddr_in local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        // Files and pipes fail getsockname and are passed over. The local port must be the
        // client's: with client port 40000 and server port 8080, the server's own descriptor has
        // local port 8080 and does not match.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || local.sin_family != AF_INET
            || ntohs(local.sin_port) != from)
            continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 && ntohs(peer.sin_port) == to)
            return fd;
    }
    return -1;
}

} // namespace

// Works out how much of the endless output the client has read by subtracting whatever is still
// queued somewhere on the way. It needs the client in this process and does nothing otherwise.
void LoopbackExchange::noteTaken()
{
    if (!m_endlessTakenTotal || !isOpen())
        return;
    // Seen from the client, the ports swap: the peer port of this socket is the client's local
    // port.
    const int client = loopbackSocketOf(m_socket->peerPort(), m_socket->localPort());
    int unsent = 0, unread = 0;
    if (client < 0 || ::ioctl(int(m_socket->socketDescriptor()), TIOCOUTQ, &unsent) != 0
        || ::ioctl(client, FIONREAD, &unread) != 0)
        return;
    // Three queues are subtracted: Qt's write buffer, the system's send queue and the client's
    // receive queue. With 300000 sent and 100000, 50000 and 30000 waiting in them, 120000 were
    // taken. Chunk framing still in a queue is subtracted too, so the figure leans low.
    const qint64 taken = m_endlessSent - m_socket->bytesToWrite() - unsent - unread;
    // Only growth is added, so the shared total does not fall when a later reading comes out
    // lower.
    if (taken > m_endlessTaken) {
        *m_endlessTakenTotal += taken - m_endlessTaken;
        m_endlessTaken = taken;
    }
}

// False as soon as closing has begun, even while queued bytes are still going out.
bool LoopbackExchange::isOpen() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }

void LoopbackExchange::respond(int status, const QByteArray& contentType, const QByteArray& body,
                               const HeaderList& extraHeaders)
{
    ScriptedReply r = ScriptedReply::text(body, status, contentType);
    // An empty content type means no Content-Type header at all, rather than an empty one.
    if (contentType.isEmpty())
        r.headers.clear();
    r.headers += extraHeaders;
    play(r);
}

// Sends a head without a length, so the body is whatever write() adds until close() ends the
// connection.
void LoopbackExchange::startStream(int status, const QByteArray& contentType, const HeaderList& extraHeaders)
{
    if (!m_socket)
        return;
    m_started = true;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    head += "Content-Type: " + contentType + "\r\nCache-Control: no-cache\r\nConnection: close\r\n";
    for (const auto& [n, v] : extraHeaders)
        head += n + ": " + v + "\r\n";
    head += "\r\n";
    write(head);
}

void LoopbackExchange::write(const QByteArray& bytes)
{
    if (!m_socket)
        return;
    // From here on, a client that leaves before the server ends the reply counts as having
    // abandoned it.
    m_started = true;
    m_socket->write(bytes);
    m_socket->flush();
}

void LoopbackExchange::close()
{
    // Set first, since disconnectFromHost() can emit disconnected before it returns, and the
    // server's slot reads this flag. Bytes already queued are still sent before the socket closes.
    m_closedByServer = true;
    if (m_socket)
        m_socket->disconnectFromHost();
}

void LoopbackExchange::finish(bool holdOpen)
{
    // closedByServer stays unset, so the client's later departure is counted as abandoned.
    if (holdOpen)
        return;
    if (m_staysOpen) {
        m_closedByServer = true; // the whole reply is out; the connection waits for the next request
        return;
    }
    close();
}

void LoopbackExchange::play(const ScriptedReply& r, const RecordedRequest& request)
{
    if (!m_socket)
        return;
    m_started = true;
    if (r.dropWithoutAnswer) {
        close();
        return;
    }
    QByteArray body = r.body;
    // Filled in before the length is computed and the body is cut, so Content-Length and the
    // pieces match the expanded text.
    if (r.echoHeaders)
        body.replace("{{headers}}", headerLines(request));
    ScriptedReply shaped = r;
    shaped.body = body;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' '
        + (r.reason.isEmpty() ? reasonPhrase(r.status) : r.reason) + "\r\n";
    for (const auto& [k, v] : r.headers)
        head += k + ": " + v + "\r\n";
    // Chunked framing outranks the other two ways to mark the end. Otherwise claimedLength is
    // announced as given, and an unfinished reply claims one byte too many: a 10-byte body says
    // 11, and the connection closes one byte short.
    if (r.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (!r.closeDelimited)
        head += "Content-Length: "
            + QByteArray::number(r.claimedLength >= 0 ? r.claimedLength : body.size() + (r.unfinished ? 1 : 0)) + "\r\n";
    // A request that asks for its connection to close gets that, as from any server.
    const bool askedToClose = request.header("Connection").trimmed().compare("close", Qt::CaseInsensitive) == 0;
    // The connection is kept only if the client can tell where this reply ends without seeing a
    // close, so each deliberately broken, endless or held reply rules it out.
    m_staysOpen = m_keepAlive && !askedToClose && (r.chunked || !r.closeDelimited) && r.claimedLength < 0
        && !r.unfinished && r.endlessUnit.isEmpty() && !r.holdOpen && !r.stallAfterHead;
    head += m_staysOpen ? "\r\n" : "Connection: close\r\n\r\n";

    QList<QByteArray> parts;
    // A stalled reply gets no body parts, so only the head goes out and the connection is then
    // held open.
    if (!r.stallAfterHead) {
        for (const QByteArray& p : shaped.pieces())
            parts.append(r.chunked ? QByteArray::number(p.size(), 16) + "\r\n" + p + "\r\n" : p);
        // The closing chunk is left out when more is to follow or when the reply has to look cut
        // off.
        if (r.chunked && r.endlessUnit.isEmpty() && !r.unfinished)
            parts.append("0\r\n\r\n");
    }
    // The head needs a part to travel in even if there is no body.
    if (parts.isEmpty())
        parts.append(QByteArray());
    parts.first().prepend(head);

    const bool holdOpen = r.holdOpen || r.stallAfterHead;
    // Each step writes one part, then schedules the next; pending steps die with the exchange.
    auto step = std::make_shared<std::function<void(qsizetype)>>();
    *step = [this, parts, holdOpen, r, weakStep = std::weak_ptr(step)](qsizetype i) {
        // The socket may have gone while a delay was running.
        if (!m_socket)
            return;
        write(parts.at(i));
        if (i + 1 < parts.size()) {
            // The timer holds the strong reference that keeps the function alive between steps;
            // its own capture is weak, so it does not keep itself alive for good.
            QTimer::singleShot(r.pieceDelayMs, this, [s = weakStep.lock(), i] { (*s)(i + 1); });
            return;
        }
        // The endless part starts only after the whole scripted body has been written.
        if (!r.endlessUnit.isEmpty())
            pumpEndless(r.endlessUnit, r.chunked, r.endlessLimit, r.pieceDelayMs, holdOpen);
        else
            finish(holdOpen);
    };
    // With the exchange as context, the timer is dropped when the exchange is destroyed.
    QTimer::singleShot(r.headDelayMs, this, [step] { (*step)(0); });
}

void LoopbackExchange::pumpEndless(const QByteArray& unit, bool chunked, qint64 limit, int delayMs, bool holdOpen)
{
    // Each call makes one chunk, so in chunked mode every unit or block is framed by itself.
    const auto frame = [chunked](const QByteArray& bytes) {
        return chunked ? QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n" : bytes;
    };
    if (delayMs > 0) {
        // One unit per interval: a peer that is slow but never silent long enough to time out.
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, timer, unit, frame, limit, holdOpen] {
            // The limit is checked before a unit is sent, so the total can pass it by less than
            // one unit: a limit of 10 with units of 4 stops at 12.
            if (!isOpen() || m_endlessSent >= limit) {
                timer->stop();
                finish(holdOpen);
                return;
            }
            write(frame(unit));
            m_endlessSent += unit.size();
            if (m_endlessTotal)
                *m_endlessTotal += unit.size();
        });
        timer->start(delayMs);
        return;
    }
    // As fast as the client reads: refill whenever the socket's queue runs low, so that the
    // server itself never holds more than a few blocks.
    QByteArray block;
    // Only whole units are joined, so none is cut: a 100-byte unit is repeated 656 times, for
    // 65600 bytes. The unit must not be empty or this loop would not end; play() checks that
    // before calling.
    while (block.size() < 64 * 1024)
        block += unit;
    // rawSize is taken from the outer, unframed block, because a capture's name is not visible to
    // the captures after it. The counters and the limit therefore leave out chunk framing.
    const auto refill = [this, block = frame(block), rawSize = block.size(), limit, holdOpen] {
        if (!isOpen())
            return;
        // Measured on every refill, since bytesWritten is the sign that the queues have moved.
        noteTaken();
        // Writing stops once 1 MiB is queued, so the queue can exceed that by less than one block.
        while (m_socket->bytesToWrite() < 1024 * 1024) {
            if (m_endlessSent >= limit) {
                // Disconnected first, because the bytes still queued will emit bytesWritten as
                // they drain and would call finish() again.
                disconnect(m_socket, &QTcpSocket::bytesWritten, this, nullptr);
                finish(holdOpen);
                return;
            }
            m_socket->write(block);
            m_endlessSent += rawSize;
            if (m_endlessTotal)
                *m_endlessTotal += rawSize;
        }
    };
    connect(m_socket, &QTcpSocket::bytesWritten, this, refill);
    // The first fill is made by hand, as there may be nothing queued whose writing would trigger
    // the slot.
    refill();
}

// --- server -------------------------------------------------------------------------------------

LoopbackServer::LoopbackServer(QObject* parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, [this] { onConnection(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

bool LoopbackServer::listen(quint16 port)
{
    if (!m_server->listen(QHostAddress::LocalHost, port))
        return false;
    // Kept apart from the server object, so url() still gives the same address after stop(). With
    // port 0 this is the port the system chose.
    m_port = m_server->serverPort();
    return true;
}

bool LoopbackServer::listenTls(const QSslCertificate& certificate, const QSslKey& key, quint16 port)
{
    auto* server = new QSslServer(this);
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(certificate);
    conf.setPrivateKey(key);
    // Clients are not asked for a certificate of their own.
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    server->setSslConfiguration(conf);
    // A connection counts once its handshake is done.
    connect(server, &QSslServer::pendingConnectionAvailable, this, [this] { onConnection(); });
    // Replaces the plain server made by the constructor. Sockets that server had accepted are its
    // children and would go with it, so this belongs before any traffic.
    delete m_server;
    m_server = server;
    // Makes url() give https.
    m_tls = true;
    return listen(port);
}

void LoopbackServer::stop()
{
    // Listening ends first, so no new connection is accepted while the old ones are dropped.
    m_server->close();
    closeConnections();
}

void LoopbackServer::closeConnections()
{
    // Works on a copy, so the member list is already empty while the sockets are being torn down.
    const auto sockets = m_sockets;
    m_sockets.clear();
    for (const auto& s : sockets) {
        if (!s)
            continue;
        // Cut off before the abort, so the disconnected slot does not run: connections dropped by
        // the server are not counted as abandoned.
        s->disconnect(this);
        s->abort();
        s->deleteLater();
    }
    // Reset by hand because the slot that normally counts down was just disconnected.
    m_open = 0;
}

QString LoopbackServer::url(const QString& pathAndQuery) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(m_tls ? "https" : "http").arg(m_port).arg(pathAndQuery);
}

// Each queued reply is used once and goes before any route or handler.
void LoopbackServer::enqueue(const ScriptedReply& reply) { m_queue.append(reply); }

// A route answers any number of requests; a second one for the same path replaces the first.
void LoopbackServer::route(const QString& path, const ScriptedReply& reply) { m_routes.insert(path, reply); }

void LoopbackServer::answerWith(ReplyFunction function)
{
    // Takes the place of any handler set before, and passes the request on to play() so that
    // header echo and Connection: close work.
    handler = [function = std::move(function)](const RecordedRequest& r, LoopbackExchange* ex) { ex->play(function(r), r); };
}

QList<RecordedRequest> LoopbackServer::requestsTo(const QString& path) const
{
    QList<RecordedRequest> out;
    for (const auto& r : m_requests)
        if (r.path() == path)
            out.append(r);
    return out;
}

bool LoopbackServer::waitForRequests(int n, int timeoutMs)
{
    // Counts all requests since the last clear(), not just those that arrive during the wait.
    return waitUntil([&] { return requestCount() >= n; }, timeoutMs);
}

// Empties the queue, the record and these counters. Routes, the handler and the number of open
// connections stay as they are.
void LoopbackServer::clear()
{
    m_queue.clear();
    m_requests.clear();
    m_abandoned = 0;
    m_accepted = 0;
    m_endlessSent = 0;
    m_endlessTaken = 0;
    m_bytesHandled = 0;
}

void LoopbackServer::onConnection()
{
    // One signal may stand for several waiting connections.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_sockets.append(socket);
        ++m_open;
        ++m_accepted;
        // With an on-connect reply no slot reads the socket, so no request is parsed or recorded
        // for it.
        if (!m_onConnect)
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // A reply under way that the server did not end: the client gave up on it.
            // By its C++ type: the exchange has no meta-object of its own, so a search by meta-object
            // would also give the socket's other children (a TLS socket's plain one).
            for (const QObject* child : socket->children())
                if (const auto* ex = dynamic_cast<const LoopbackExchange*>(child); ex && ex->started() && !ex->closedByServer())
                    ++m_abandoned;
            --m_open;
            m_sockets.removeAll(socket);
            // Deferred because the socket is still emitting; its exchanges are children and go
            // with it.
            socket->deleteLater();
        });
        if (m_onConnect) {
            // The answer goes out at once; what the client sends is left unread.
            auto* exchange = new LoopbackExchange(socket, socket, &m_endlessSent, &m_endlessTaken);
            exchange->play(*m_onConnect);
            continue;
        }
        // Over TLS the request may have come with the end of the handshake.
        if (socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(this, [this, s = QPointer<QTcpSocket>(socket)] {
                // The call is queued, and the socket may be deleted before it runs.
                if (s)
                    onData(s);
            }, Qt::QueuedConnection);
    }
}

namespace {

// What has arrived of a connection's next request. Each read only appends to it: the search for
// the head's end resumes where the last one stopped, the head is parsed once, and the body is
// taken when whole.
struct PendingRequest {
    QByteArray buffer;
    // The part of the buffer before this offset is known not to begin the end mark of the head.
    qsizetype scanFrom = 0;
    std::optional<RecordedRequest> head; // parsed; its body still arriving
    qsizetype bodyStart = 0;
    qsizetype contentLength = 0;
    // Stays -1 for a request that is to be read in full.
    qsizetype cutAt = -1; // the connection closes once the buffer holds this much
};

// Parses the text before the blank line. contentLength ends up 0 if the header is missing or not a
// number, and the last one counts if it is repeated.
RecordedRequest parseHead(QByteArrayView headText, qsizetype* contentLength)
{
    const QList<QByteArray> lines = headText.toByteArray().split('\n');
    RecordedRequest req;
    req.requestLine = lines.value(0).trimmed();
    const QList<QByteArray> first = req.requestLine.split(' ');
    req.method = first.value(0);
    // value() yields an empty array for a missing word, so a malformed request line does not go
    // out of range.
    req.target = first.value(1);
    *contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        // Passes over lines with no colon or with nothing before it.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        // Only the separator's blanks go: a value's own trailing blank stays visible.
        QByteArray value = line.mid(colon + 1);
        while (value.startsWith(' ') || value.startsWith('\t'))
            value.remove(0, 1);
        req.headers.emplaceBack(name, value);
        if (name.compare("content-length", Qt::CaseInsensitive) == 0)
            *contentLength = value.toLongLong();
    }
    // A proxy forwards the absolute form: keep the path only.
    if (req.target.startsWith("http://") || req.target.startsWith("https://")) {
        const QUrl u(QString::fromUtf8(req.target));
        req.target = u.path(QUrl::FullyEncoded).toUtf8()
            + (u.hasQuery() ? "?" + u.query(QUrl::FullyEncoded).toUtf8() : QByteArray());
        if (req.target.isEmpty())
            req.target = "/";
    }
    return req;
}

} // namespace

void LoopbackServer::onData(QTcpSocket* socket)
{
    // The parse state hangs on the socket as a property, so it lasts from one read to the next and
    // is released with the socket, without a separate table to clean up.
    auto pending = socket->property("tegu_pending").value<std::shared_ptr<PendingRequest>>();
    if (!pending) {
        pending = std::make_shared<PendingRequest>();
        socket->setProperty("tegu_pending", QVariant::fromValue(pending));
    }
    PendingRequest& p = *pending;
    const QByteArray bytes = socket->readAll();
    p.buffer.append(bytes);
    // This counter grows with the work done, not just with the bytes received: it adds those read
    // here, those searched for the end of the head and those copied or moved once a body is whole.
    m_bytesHandled += bytes.size();
    // One read can hold several requests, so the loop goes on until the buffer has no complete one
    // left.
    for (;;) {
        if (!p.head) {
            const qsizetype headEnd = p.buffer.indexOf("\r\n\r\n", p.scanFrom);
            if (headEnd < 0) {
                m_bytesHandled += p.buffer.size() - p.scanFrom;
                // The 4-byte end mark may be split between reads, so the last 3 bytes are searched
                // again: a 100-byte buffer resumes at 97.
                p.scanFrom = qMax<qsizetype>(0, p.buffer.size() - 3);
                break;
            }
            m_bytesHandled += headEnd + 4 - p.scanFrom;
            p.head = parseHead(QByteArrayView(p.buffer).first(headEnd), &p.contentLength);
            p.bodyStart = headEnd + 4;
            if (m_onHead) {
                // Nothing more is read: what the client still sends stays in the system's buffer.
                socket->setReadBufferSize(1);
                // No more slots for this socket's data, so the request is recorded with its head
                // only and an empty body.
                disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
                m_requests.append(*p.head);
                auto* exchange = new LoopbackExchange(socket, socket, &m_endlessSent, &m_endlessTaken);
                exchange->play(*m_onHead, *p.head);
                return;
            }
            // Room for the whole request is taken once, so the buffer need not grow again and
            // again as the body arrives.
            p.buffer.reserve(p.bodyStart + p.contentLength);
            // Only uploads longer than the cut use up one of the planned cuts. With a body
            // starting at 200 and a cut after 1000 bytes, the connection closes once the buffer
            // holds 1200.
            if (m_uploadsToCut > 0 && p.contentLength > m_cutAfterBytes) {
                --m_uploadsToCut;
                p.cutAt = p.bodyStart + m_cutAfterBytes;
            }
        }
        // Tested on every read and before the check for a whole body, so a request marked for
        // cutting is not recorded or answered.
        if (p.cutAt >= 0 && p.buffer.size() >= p.cutAt) {
            ++m_uploadsCut;
            disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
            socket->close(); // with the rest unread, the system resets the connection
            return;
        }
        if (p.buffer.size() < p.bodyStart + p.contentLength)
            break;
        RecordedRequest req = std::move(*p.head);
        // Moving out of an optional leaves it engaged, so without the reset the next round would
        // skip parsing and reuse the emptied head.
        p.head.reset();
        req.body = p.buffer.mid(p.bodyStart, p.contentLength);
        // What remains is the start of the next request on this connection, so the search starts
        // again from 0.
        p.buffer.remove(0, p.bodyStart + p.contentLength);
        m_bytesHandled += req.body.size() + p.buffer.size();
        p.scanFrom = 0;
        // Recorded before the answer is chosen, so a handler that looks at the server's requests
        // finds this one among them.
        m_requests.append(req);
        auto* exchange = new LoopbackExchange(socket, socket, &m_endlessSent, &m_endlessTaken);
        // Has to come before dispatch, because play() reads the setting when it writes the head.
        exchange->setKeepAlive(m_keepAlive);
        dispatch(req, exchange);
    }
}

void LoopbackServer::dispatch(const RecordedRequest& request, LoopbackExchange* exchange)
{
    // The order is queue, route for the path, handler, then a 404 that names the cause. A queued
    // reply goes to whichever request comes first, whatever its path.
    if (!m_queue.isEmpty())
        exchange->play(m_queue.takeFirst(), request);
    else if (const auto route = m_routes.constFind(request.path()); route != m_routes.cend())
        exchange->play(*route, request);
    else if (handler)
        handler(request, exchange);
    else
        exchange->play(ScriptedReply::json(QJsonObject{{QStringLiteral("error"),
                                                        QJsonObject{{QStringLiteral("message"),
                                                                     QStringLiteral("no scripted response")}}}},
                                           404));
}

QSslCertificate TestCertificate::certificate() const { return QSslCertificate(certificatePem, QSsl::Pem); }

// The algorithm has to match the elliptic-curve key that makeTestCertificate asks for; a key of
// another kind would come back null.
QSslKey TestCertificate::key() const { return QSslKey(keyPem, QSsl::Ec, QSsl::Pem); }

std::optional<TestCertificate> makeTestCertificate(const QString& dir)
{
    const QString certPath = QDir(dir).filePath(QStringLiteral("loopback-cert.pem"));
    const QString keyPath = QDir(dir).filePath(QStringLiteral("loopback-key.pem"));
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    // The key is written without a passphrase so that it can be loaded directly. The address is
    // also a subject alternative name, which is where clients look when they connect to an IP
    // address.
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                   "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", keyPath, "-out",
                   certPath});
    // waitForFinished also returns false when the program could not be started, so a machine
    // without openssl gets nullopt.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return std::nullopt;
    QFile cert(certPath), key(keyPath);
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return std::nullopt;
    TestCertificate out{cert.readAll(), key.readAll()};
    // Both are parsed once here, so a caller that gets a value knows that Qt can read the two
    // files.
    if (out.certificate().isNull() || out.key().isNull())
        return std::nullopt;
    return out;
}

// Changes the default for the whole process, adding to the authorities already there; it affects
// connections that take up the default configuration afterwards.
void trustCertificate(const QSslCertificate& certificate)
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(conf);
}

QByteArray sseFrame(const QByteArray& data, const QByteArray& event)
{
    QByteArray out;
    // Without an event name the line is left out, and clients treat the frame as a plain message.
    // Data has to be a single line, as it is not split.
    if (!event.isEmpty())
        out += "event: " + event + "\n";
    out += "data: " + data + "\n\n";
    return out;
}

} // namespace tegu::test
