/*
 * Turns scripted FakeResponse values into raw HTTP/1.1 bytes on loopback sockets and records what
 * the clients sent. onNewConnection allocates the state of a connection, onReadable buffers until
 * one request is whole and picks its response, and answer frames that response and writes it piece
 * by piece on timers. A connection serves one request; whatever arrives after it is buffered but
 * not parsed. Everything runs on the event loop of the thread that owns the server, so a test has
 * to keep that loop turning, for example through waitForRequests.
 */
#include "common/fake_openai_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <memory>

namespace tegu::test {

// Gives the first match when a header was sent more than once. An absent header is nullopt, while
// one sent with an empty value is an empty array.
std::optional<QByteArray> RecordedRequest::header(QByteArrayView name) const
{
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return std::nullopt;
}

// A body that is not valid JSON, or whose top level is an array, gives an empty object, the same
// as a body of {}.
QJsonObject RecordedRequest::json() const { return QJsonDocument::fromJson(body).object(); }

QString RecordedRequest::path() const
{
    const qsizetype q = target.indexOf('?');
    return QString::fromUtf8(q < 0 ? target : target.left(q));
}

// --- responses ----------------------------------------------------------------------------------

FakeResponse FakeResponse::json(const QJsonValue& value, int status)
{
    FakeResponse r;
    r.status = status;
    r.headers.emplaceBack("Content-Type", "application/json");
    // QJsonDocument holds an array or an object only, so a bare string or number goes through
    // toObject() and is sent as {}.
    r.body = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    return r;
}

FakeResponse FakeResponse::text(const QByteArray& body, int status, const QByteArray& contentType)
{
    FakeResponse r;
    r.status = status;
    r.headers.emplaceBack("Content-Type", contentType);
    r.body = body;
    return r;
}

FakeResponse FakeResponse::sseRaw(const QByteArray& streamBytes)
{
    FakeResponse r;
    r.headers.emplaceBack("Content-Type", "text/event-stream");
    r.headers.emplaceBack("Cache-Control", "no-cache");
    r.body = streamBytes;
    // With no length announced, the client learns the end of the stream from the connection
    // closing.
    r.closeDelimited = true;
    return r;
}

FakeResponse FakeResponse::sse(const QList<QByteArray>& payloads, bool done)
{
    QByteArray bytes;
    // A payload goes in verbatim: a line break inside it would start a new line of the event
    // without the data prefix.
    for (const QByteArray& p : payloads)
        bytes += "data: " + p + "\n\n";
    if (done)
        bytes += "data: [DONE]\n\n";
    return sseRaw(bytes);
}

FakeResponse FakeResponse::sse(const QList<QJsonObject>& events, bool done)
{
    QList<QByteArray> payloads;
    for (const QJsonObject& e : events)
        payloads.append(QJsonDocument(e).toJson(QJsonDocument::Compact));
    return sse(payloads, done);
}

QJsonObject FakeResponse::chunk(const QJsonObject& delta)
{
    return QJsonObject{{QStringLiteral("id"), QStringLiteral("chatcmpl-fake")},
                       {QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
                       {QStringLiteral("model"), QStringLiteral("fake-model")},
                       {QStringLiteral("choices"),
                        QJsonArray{QJsonObject{{QStringLiteral("index"), 0}, {QStringLiteral("delta"), delta}}}}};
}

QJsonObject FakeResponse::usageChunk(qint64 promptTokens, qint64 completionTokens)
{
    // The choices array is present but empty, so a client that reads choices[0] without a check
    // trips over this event.
    return QJsonObject{{QStringLiteral("id"), QStringLiteral("chatcmpl-fake")},
                       {QStringLiteral("choices"), QJsonArray{}},
                       {QStringLiteral("usage"), QJsonObject{{QStringLiteral("prompt_tokens"), promptTokens},
                                                             {QStringLiteral("completion_tokens"), completionTokens}}}};
}

FakeResponse FakeResponse::completion(const QString& content, int status)
{
    const QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")}, {QStringLiteral("content"), content}};
    return json(QJsonObject{{QStringLiteral("id"), QStringLiteral("chatcmpl-fake")},
                            {QStringLiteral("object"), QStringLiteral("chat.completion")},
                            {QStringLiteral("choices"), QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                                                               {QStringLiteral("message"), message}}}}},
                status);
}

QList<QByteArray> FakeResponse::pieces() const
{
    QList<QByteArray> out;
    // Cuts win over pieceSize when both are set; with neither, the whole body is one piece.
    if (!cuts.isEmpty()) {
        qsizetype from = 0;
        for (qsizetype cut : cuts) {
            // Clamping keeps offsets inside the body and from running backwards. For 10 bytes with
            // cuts 5 and 3, the second cut becomes 5, which yields pieces of 5, 0 and 5 bytes, and
            // the empty one is dropped below.
            cut = qBound(from, cut, body.size());
            out.append(body.mid(from, cut - from));
            from = cut;
        }
        out.append(body.mid(from));
    } else if (pieceSize > 0) {
        for (qsizetype i = 0; i < body.size(); i += pieceSize)
            out.append(body.mid(i, pieceSize));
    } else {
        out.append(body);
    }
    // An empty piece must not reach chunked framing: it would be written as "0\r\n\r\n", which is
    // the end-of-body mark, and the client would stop reading early.
    out.removeIf([](const QByteArray& p) { return p.isEmpty(); });
    return out;
}

static QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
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

// --- server -------------------------------------------------------------------------------------

struct FakeOpenAIServer::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    // Set once a request is whole and not reset, which is what limits a connection to one request.
    bool answering = false;
    bool finished = false;
    // Tells an ending made by the server from one made by the client; the disconnected slot reads
    // it to count abandoned responses.
    bool closedByServer = false;
    // Context object of the pending single-shot timers. It is destroyed with the Connection, which
    // cancels any step still waiting.
    std::unique_ptr<QObject> timers = std::make_unique<QObject>();
};

FakeOpenAIServer::FakeOpenAIServer(QObject* parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, [this] { onNewConnection(); });
}

FakeOpenAIServer::~FakeOpenAIServer() { m_server->close(); }

// Port 0 lets the system choose a free port, so port() and url() are meaningful only after this
// succeeds.
bool FakeOpenAIServer::start() { return m_server->listen(QHostAddress::LocalHost, 0); }

quint16 FakeOpenAIServer::port() const { return m_server->serverPort(); }

QString FakeOpenAIServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void FakeOpenAIServer::enqueue(const FakeResponse& response) { m_queue.append(response); }

void FakeOpenAIServer::setHandler(Handler handler) { m_handler = std::move(handler); }

void FakeOpenAIServer::clear()
{
    // The handler and the count of open connections stay as they are.
    m_queue.clear();
    m_requests.clear();
    m_abandoned = 0;
}

bool FakeOpenAIServer::waitForRequests(int n, int timeoutMs)
{
    // The count covers all requests since the last clear(), not just new ones: after one request,
    // waiting for 2 returns when one more arrives.
    QDeadlineTimer deadline(timeoutMs);
    while (requestCount() < n && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return requestCount() >= n;
}

void FakeOpenAIServer::onNewConnection()
{
    // One newConnection signal may stand for several waiting sockets, so the queue is drained.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        // Turns off the delay that joins small writes, so that scripted pieces tend to leave
        // separately.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Owned by the disconnected slot below, which deletes it; the other slots only borrow the
        // pointer.
        auto* c = new Connection;
        c->socket = socket;
        ++m_open;
        connect(socket, &QTcpSocket::readyRead, this, [this, c] { onReadable(c); });
        connect(socket, &QTcpSocket::disconnected, this, [this, c, socket] {
            if (c->answering && !c->closedByServer)
                ++m_abandoned;
            --m_open;
            // The socket is emitting this signal, so its deletion waits for the event loop, while
            // the Connection can go at once.
            socket->deleteLater();
            delete c;
        });
    }
}

// Runs on each arrival and parses the head again from the start until head and body are both
// complete; nothing is recorded before that.
void FakeOpenAIServer::onReadable(Connection* c)
{
    c->buffer += c->socket->readAll();
    if (c->answering)
        return;
    const qsizetype headEnd = c->buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    RecordedRequest req;
    const QList<QByteArray> lines = c->buffer.left(headEnd).split('\n');
    // value() gives an empty array for a missing word, so a malformed request line leaves method
    // or target empty instead of going out of range.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    req.method = first.value(0);
    req.target = first.value(1);
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        // Skips lines without a colon and lines with an empty name.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        // Only the separator's blanks go: a value's own trailing blank stays visible.
        QByteArray value = line.mid(colon + 1);
        while (value.startsWith(' ') || value.startsWith('\t'))
            value.remove(0, 1);
        req.headers.emplaceBack(name, value);
        if (name.compare("content-length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
    }
    // A proxy forwards the absolute form: keep the path only.
    if (req.target.startsWith("http://") || req.target.startsWith("https://")) {
        const QUrl u(QString::fromUtf8(req.target));
        req.target = u.path(QUrl::FullyEncoded).toUtf8() + (u.hasQuery() ? "?" + u.query(QUrl::FullyEncoded).toUtf8() : QByteArray());
    }
    // The 4 is the blank-line mark after the head: with headEnd 100 and a length of 20, the
    // request is whole at 124 bytes.
    if (c->buffer.size() < headEnd + 4 + contentLength)
        return;
    req.body = c->buffer.mid(headEnd + 4, contentLength);
    // Set before the handler runs, so if the handler turns the event loop, further data on this
    // socket is not parsed as a new request.
    c->answering = true;
    m_requests.append(req);

    FakeResponse r;
    if (!m_queue.isEmpty())
        r = m_queue.takeFirst();
    else if (m_handler)
        r = m_handler(req);
    else
        r = FakeResponse::json(QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), QStringLiteral("no scripted response")}}}}, 404);
    answer(c, r);
}

void FakeOpenAIServer::answer(Connection* c, const FakeResponse& r)
{
    QPointer<QTcpSocket> socket = c->socket;
    QObject* timers = c->timers.get();
    if (r.dropWithoutAnswer) {
        // Set before disconnecting, because the disconnected signal can fire inside
        // disconnectFromHost() and would count the connection as abandoned.
        c->closedByServer = true;
        socket->disconnectFromHost();
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' '
        + (r.reason.isEmpty() ? reasonPhrase(r.status) : r.reason) + "\r\n";
    for (const auto& [k, v] : r.headers)
        head += k + ": " + v + "\r\n";
    // Chunked framing outranks closeDelimited, so an event stream made by sse() can also be sent
    // chunked.
    if (r.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (!r.closeDelimited)
        head += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";

    QList<QByteArray> parts;
    const QList<QByteArray> pieces = r.pieces();
    // Chunk sizes are hexadecimal: a piece of 26 bytes is sent after "1a\r\n".
    for (const QByteArray& p : pieces)
        parts.append(r.chunked ? QByteArray::number(p.size(), 16) + "\r\n" + p + "\r\n" : p);
    if (r.chunked)
        parts.append("0\r\n\r\n");
    // An empty body without chunking has no parts, yet the head needs one to travel in.
    if (parts.isEmpty())
        parts.append(QByteArray());
    // Head and first piece leave in one write, so headDelayMs holds back both.
    parts.first().prepend(head);

    const bool holdOpen = r.holdOpen;
    // Each step writes one part, then schedules the next; pending steps die with the connection.
    auto step = std::make_shared<std::function<void(qsizetype)>>();
    *step = [socket, timers, parts, holdOpen, delay = r.pieceDelayMs, c, weakStep = std::weak_ptr(step)](qsizetype i) {
        if (!socket)
            return;
        socket->write(parts.at(i));
        socket->flush();
        if (i + 1 < parts.size()) {
            // The function holds only a weak pointer to itself, which avoids a cycle; the waiting
            // timer holds the strong one that keeps it alive until the next step.
            QTimer::singleShot(delay, timers, [s = weakStep.lock(), i] { (*s)(i + 1); });
            return;
        }
        c->finished = true;
        // A held connection stays until the client leaves, and that then counts as abandoned.
        if (!holdOpen) {
            c->closedByServer = true;
            socket->disconnectFromHost();
        }
    };
    QTimer::singleShot(r.headDelayMs, timers, [step] { (*step)(0); });
}

} // namespace tegu::test
