#pragma once
// The one HTTP/1.1 peer of the tests: a scriptable server on 127.0.0.1 (a free port) that
// records every request and answers it in one of four ways, tried in this order:
//
//   server.enqueue(ScriptedReply::completion("hi"));        // queued replies, used in order
//   server.route("/pic.png", ScriptedReply::text(png, 200, "image/png")); // by path, every time
//   server.answerWith([](const RecordedRequest& r) { return ScriptedReply::json(...); });
//   server.handler = [](const RecordedRequest& r, LoopbackExchange* ex) {   // by hand, e.g. an
//       ex->startStream(); ex->write(sseFrame("{}")); };                     // open event stream
//
// Nothing scripted: 404. A scripted reply can be cut at any byte (splitEvery, splitAt), delayed
// (withDelay, withHeadDelay), sent chunked or close-delimited, given any status, stalled after
// its head, announce a wrong length, stop before its framing's end (cutOff), or be dropped
// without a byte. Every reply closes its connection, unless the server keeps connections
// alive (setKeepAlive): then a reply whose end the client can tell (a length or chunks)
// leaves it open for the next request, unless the request asked to close (Connection: close). listenTls serves https (makeTestCertificate gives a
// certificate for 127.0.0.1).
//
// Hostile peers, for the readers that must bound what a peer can make them hold or wait for:
//   ScriptedReply::endlessLine()          "data: {...xxxx" that never reaches a line end
//   ScriptedReply::endlessStream(unit)    a valid unit (one SSE delta, say) repeated for ever
//   reply.drip(3000)                      the body one byte every 3 s (with endless*: one unit)
//   ScriptedReply::redirect(307, other.url("/v1/chat/completions"))
//                                         to another port of 127.0.0.1, i.e. another origin
//   ScriptedReply::headerEcho(400)        the reply names every request header, secrets too
//                                         (or any reply with echoHeaders and "{{headers}}" in
//                                         its body, e.g. an SSE error event)
//   server.answerOnConnect(reply)         every connection gets reply as soon as it is accepted,
//                                         before the request has arrived; the request is not read
//   server.answerOnHead(reply)            every request gets reply as soon as its head is in; its
//                                         body is left unread, so the close resets the connection
//                                         (as a server refuses a body)
//   server.cutUploads(n, bytes)           the next n requests whose body is larger: once that many
//                                         bytes of it are in, the connection is closed without a
//                                         word (as an upstream that drops an upload)
// Endless replies are written only as fast as the client reads them, and stop at
// `endlessLimit` bytes (512 MB by default) so that a client without a bound fails its test
// instead of taking the machine's memory. The server runs on the thread that created it
// (the test's): a client that blocks that thread also stops the server.

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QSslCertificate;
class QSslKey;
class QTcpServer;
class QTcpSocket;

namespace tegu::test {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct RecordedRequest {
    QByteArray requestLine; // as sent, e.g. "GET http://host/x HTTP/1.1" through a proxy
    QByteArray method;
    QByteArray target; // path and query (a proxy's absolute form reduced to them)
    HeaderList headers; // in arrival order; values keep their own trailing blanks
    QByteArray body;

    QByteArray header(QByteArrayView name) const; // name matched without case; empty when absent
    bool hasHeader(QByteArrayView name) const;
    std::optional<QByteArray> findHeader(QByteArrayView name) const; // none when absent
    QJsonObject json() const; // the body as a JSON object
    QString path() const;     // target without the query
};

struct ScriptedReply {
    int status = 200;
    QByteArray reason; // empty: a standard phrase
    HeaderList headers;
    QByteArray body;

    qsizetype pieceSize = 0;         // > 0: the body goes out in pieces of this many bytes
    QList<qsizetype> cuts;           // or: cut the body at these offsets (ascending)
    int pieceDelayMs = 0;            // pause before each piece after the first
    int headDelayMs = 0;             // pause before anything is sent
    bool chunked = false;            // Transfer-Encoding: chunked, one chunk per piece
    bool closeDelimited = false;     // no Content-Length: the body ends when the connection closes
    qint64 claimedLength = -1;       // >= 0: the Content-Length announced instead of the real one
    bool stallAfterHead = false;     // send the head, then nothing, and keep the connection open
    bool dropWithoutAnswer = false;  // close the connection without a byte
    bool holdOpen = false;           // after the last byte, keep the connection open
    QByteArray endlessUnit;          // after the body, this unit again and again
    qint64 endlessLimit = 512ll << 20; // an endless reply stops after this many bytes
    bool echoHeaders = false;        // "{{headers}}" in the body becomes the request's header lines
    bool unfinished = false;         // the framing never ends: chunked without its last chunk, or
                                     // a Content-Length past the body, then the connection closes

    static ScriptedReply json(const QJsonValue& value, int status = 200);
    static ScriptedReply text(const QByteArray& body, int status = 200,
                              const QByteArray& contentType = "text/plain; charset=utf-8");
    // A server-sent event stream: "data: <payload>\n\n" per payload, then "data: [DONE]\n\n".
    static ScriptedReply sse(const QList<QByteArray>& payloads, bool done = true);
    static ScriptedReply sse(const QList<QJsonObject>& events, bool done = true);
    static ScriptedReply sseRaw(const QByteArray& streamBytes);
    // A streamed chat chunk with the given delta.
    static QJsonObject chunk(const QJsonObject& delta);
    static QJsonObject usageChunk(qint64 promptTokens, qint64 completionTokens);
    // A streamed chat chunk that asks for one tool call, at `index` of the answer's calls.
    static QJsonObject toolCallChunk(int index, const QString& id, const QString& name, const QString& arguments);
    // A complete (non-streamed) chat completion.
    static ScriptedReply completion(const QString& content, int status = 200);
    // An embeddings answer holding one vector.
    static ScriptedReply embedding(const QList<double>& vector);

    // Hostile peers (see the top of this file).
    // `start` defaults to the opening of a streamed chat delta whose text never ends.
    static ScriptedReply endlessLine(const QByteArray& start = {}, const QByteArray& contentType = "text/event-stream");
    static ScriptedReply endlessStream(const QByteArray& unit, const QByteArray& contentType = "text/event-stream");
    static ScriptedReply redirect(int status, const QString& location);
    static ScriptedReply headerEcho(int status = 400);

    ScriptedReply& splitEvery(qsizetype size) { pieceSize = size; return *this; }
    ScriptedReply& splitAt(QList<qsizetype> offsets) { cuts = std::move(offsets); return *this; }
    ScriptedReply& withDelay(int ms) { pieceDelayMs = ms; return *this; }
    ScriptedReply& withHeadDelay(int ms) { headDelayMs = ms; return *this; }
    ScriptedReply& withChunked() { chunked = true; return *this; }
    ScriptedReply& withoutLength() { closeDelimited = true; return *this; }
    ScriptedReply& cutOff() { unfinished = true; closeDelimited = false; return *this; }
    ScriptedReply& claimingLength(qint64 length) { claimedLength = length; return *this; }
    ScriptedReply& stalled() { stallAfterHead = true; return *this; }
    ScriptedReply& drip(int intervalMs) { pieceSize = 1; pieceDelayMs = intervalMs; return *this; }
    ScriptedReply& withHeader(const QByteArray& name, const QByteArray& value)
    {
        headers.emplaceBack(name, value);
        return *this;
    }

    QList<QByteArray> pieces() const;
};

// One request's answer, written when and how the test likes.
class LoopbackExchange : public QObject {
public:
    // endlessTotal, when given, counts the bytes of endless replies across exchanges, and
    // endlessTaken what a client in this process has read of them.
    LoopbackExchange(QTcpSocket* socket, QObject* parent, qint64* endlessTotal = nullptr,
                     qint64* endlessTaken = nullptr);

    // A whole reply; the connection is closed after it.
    void respond(int status, const QByteArray& contentType, const QByteArray& body,
                 const HeaderList& extraHeaders = {});
    // The head of a reply whose body runs until close().
    void startStream(int status = 200, const QByteArray& contentType = "text/event-stream",
                     const HeaderList& extraHeaders = {});
    void write(const QByteArray& bytes);
    void close();
    bool isOpen() const;
    // A scripted reply, played out piece by piece; `request` fills a header echo.
    void play(const ScriptedReply& reply, const RecordedRequest& request = {});

    // The server closed, or the whole reply has been written.
    bool closedByServer() const { return m_closedByServer; }
    bool started() const { return m_started; }
    // A reply played whose end the client can tell leaves the connection open.
    void setKeepAlive(bool on) { m_keepAlive = on; }

private:
    void pumpEndless(const QByteArray& unit, bool chunked, qint64 limit, int delayMs, bool holdOpen);
    void finish(bool holdOpen);
    void noteTaken();

    QPointer<QTcpSocket> m_socket;
    bool m_started = false;
    bool m_closedByServer = false;
    bool m_keepAlive = false;
    bool m_staysOpen = false; // this reply's end leaves the connection to the next request
    qint64 m_endlessSent = 0;
    qint64* m_endlessTotal = nullptr;
    qint64 m_endlessTaken = 0;
    qint64* m_endlessTakenTotal = nullptr;
};

class LoopbackServer : public QObject {
public:
    using Handler = std::function<void(const RecordedRequest&, LoopbackExchange*)>;
    using ReplyFunction = std::function<ScriptedReply(const RecordedRequest&)>;

    explicit LoopbackServer(QObject* parent = nullptr);
    ~LoopbackServer() override;

    bool listen(quint16 port = 0); // 127.0.0.1; 0: a free port
    // The same over TLS with this certificate and key: url() gives https addresses.
    bool listenTls(const QSslCertificate& certificate, const QSslKey& key, quint16 port = 0);
    void stop();                   // closes the listener and every connection
    void closeConnections();       // closes every connection; the listener stays
    void setKeepAlive(bool on) { m_keepAlive = on; }
    quint16 port() const { return m_port; }
    // An address on this server; the chat endpoint when no path is given.
    QString url(const QString& pathAndQuery = QStringLiteral("/v1/chat/completions")) const;

    void enqueue(const ScriptedReply& reply);
    void route(const QString& path, const ScriptedReply& reply);
    void answerOnConnect(const ScriptedReply& reply) { m_onConnect = reply; }
    void answerOnHead(const ScriptedReply& reply) { m_onHead = reply; }
    void cutUploads(int count, qint64 afterBytes)
    {
        m_uploadsToCut = count;
        m_cutAfterBytes = afterBytes;
    }
    int cutUploadCount() const { return m_uploadsCut; }
    void answerWith(ReplyFunction function);
    Handler handler;

    QList<RecordedRequest> requests() const { return m_requests; }
    int requestCount() const { return int(m_requests.size()); }
    RecordedRequest lastRequest() const { return m_requests.isEmpty() ? RecordedRequest{} : m_requests.last(); }
    QList<RecordedRequest> requestsTo(const QString& path) const;
    // Runs the event loop until n requests have arrived in all.
    bool waitForRequests(int n, int timeoutMs = 5000);
    // Connections that the client closed while a reply was under way (the client gave up).
    int abandonedResponses() const { return m_abandoned; }
    int openConnections() const { return m_open; }
    // Connections accepted (over TLS: handshakes completed) since listening or clear().
    int acceptedConnections() const { return m_accepted; }
    // What endless replies have written so far: a client that bounds its buffer stops them early.
    // It counts what waits in the kernel's buffers of the connection as well, which can be
    // several MB on loopback.
    qint64 endlessBytesSent() const { return m_endlessSent; }
    // What a client in this process read of endless replies, measured whenever the server could
    // write more: what was sent less what waits in this server's socket, in the kernel's send
    // queue and in the client's receive queue.
    qint64 endlessBytesTaken() const { return m_endlessTaken; }
    // The bytes gathering requests has copied or scanned: each read's bytes, each body once
    // more, and what follows a request when it is taken off. A request costs work linear in its
    // size, however its client's writes cut it.
    qint64 bytesHandled() const { return m_bytesHandled; }
    // Forgets the queue, the recorded requests, the abandoned and accepted counts and the endless bytes.
    void clear();

private:
    void onConnection();
    void onData(QTcpSocket* socket);
    void dispatch(const RecordedRequest& request, LoopbackExchange* exchange);

    QTcpServer* m_server = nullptr;
    quint16 m_port = 0;
    QList<QPointer<QTcpSocket>> m_sockets;
    QList<ScriptedReply> m_queue;
    QMap<QString, ScriptedReply> m_routes;
    std::optional<ScriptedReply> m_onConnect;
    std::optional<ScriptedReply> m_onHead;
    QList<RecordedRequest> m_requests;
    int m_abandoned = 0;
    int m_open = 0;
    int m_accepted = 0;
    bool m_keepAlive = false;
    bool m_tls = false;
    qint64 m_endlessSent = 0;
    qint64 m_endlessTaken = 0;
    qint64 m_bytesHandled = 0;
    int m_uploadsToCut = 0;
    qint64 m_cutAfterBytes = 0;
    int m_uploadsCut = 0;
};

// A self-signed certificate for 127.0.0.1 (made by the openssl program into dir) and its key.
struct TestCertificate {
    QByteArray certificatePem;
    QByteArray keyPem;
    QSslCertificate certificate() const;
    QSslKey key() const;
};
std::optional<TestCertificate> makeTestCertificate(const QString& dir);
// Makes this process's TLS clients trust certificate (added to the default configuration).
void trustCertificate(const QSslCertificate& certificate);

// An event-stream frame: "event: <name>\ndata: <data>\n\n" (no event line when name is empty).
QByteArray sseFrame(const QByteArray& data, const QByteArray& event = {});

} // namespace tegu::test

Q_DECLARE_METATYPE(tegu::test::ScriptedReply)
