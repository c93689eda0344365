#pragma once
// The gateway's small HTTP/1.1 layer: reading one request off a connection, parsing it,
// the loopback checks, and the bytes of every response it writes. Touches no socket.

#include "model_client/json_extent.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace tegu {

struct GatewayLimits {
    qsizetype maxHeaderBytes = 64 * 1024;        // request line and headers (431 beyond)
    qsizetype maxBodyBytes = 32 * 1024 * 1024;   // decoded body (413 beyond)
    // To receive a request's head: a connection that has not sent a whole head by then (a
    // trickle of bytes, or none) is closed, so that it does not keep a place from other callers.
    int requestDeadlineMs = 10 * 1000;
    // A body still arriving extends the deadline by a second for each this many bytes: a large
    // body is not cut while it keeps coming at this rate, a trickling one is.
    qint64 minBodyBytesPerSecond = 64 * 1024;
    // Calls at once, per gateway: connections that have sent a whole head (or the start of a
    // bare body), until closed. A call past it is answered 503 with Retry-After.
    int maxConnections = 64;
    // Connections still reading their head, per gateway, counted apart from the calls: those
    // that trickle or send nothing never keep a call out. At this many the one that has waited
    // longest for its head is closed to make room for a new one.
    int maxHeadConnections = 256;
    // An answer that its client takes nothing of for this long: the client is dropped and its
    // model call stopped. Meanwhile the call reads no more of the model's answer than the
    // client can be sent soon.
    // What the client takes is seen as the system's queues toward it shrink, not only as the
    // gateway writes: a client reading slowly keeps its answer however full the queues are.
    // A streamed answer so dropped ends with an error event once the client reads on; one
    // that cannot end so is reset, never closed as if whole.
    int sendStallMs = 60 * 1000;
    // Request bodies held at once by all the gateways of a service, counted by the bytes that
    // have arrived (times bodyCopies) until their answer has gone out. Nothing is counted for a
    // length only announced: a peer that announces much and sends little holds no room. A
    // request is answered 503 with Retry-After once its bytes do not fit, or at its head when
    // its announced length could not fit even alone.
    qint64 maxHeldBodyBytes = 128LL * 1024 * 1024;
    // What a body of n bytes comes to at most, in n's (measured with ASCII text, the worst
    // case): while the model is called, its messages in UTF-16 (2n), kept for a retry, the
    // request written from them and what the network layer holds of it while sending; about
    // as much while it is converted (the parsed document, the messages, the request built).
    int bodyCopies = 4;
};

// The room for request bodies that the connections of a service share. Any thread.
class BodyBudget {
public:
    explicit BodyBudget(qint64 capacity) : m_capacity(capacity) {}
    // False, taking nothing, when `bytes` more would pass the capacity.
    bool tryTake(qint64 bytes);
    void giveBack(qint64 bytes) { m_held -= bytes; }
    qint64 held() const { return m_held.load(); }
    qint64 capacity() const { return m_capacity; }

private:
    const qint64 m_capacity;
    std::atomic<qint64> m_held{0};
};

// One request's share of a budget, given back whole on release or destruction. One thread.
class BodyLease {
public:
    explicit BodyLease(std::shared_ptr<BodyBudget> budget) : m_budget(std::move(budget)) {}
    ~BodyLease();
    BodyLease(const BodyLease&) = delete;
    BodyLease& operator=(const BodyLease&) = delete;

    // Holds room for at least `bytes` of body in all; false when the budget has none.
    bool cover(qint64 bytes);
    // Whether `bytes` in all could ever fit; takes nothing.
    bool couldCover(qint64 bytes) const { return bytes <= m_budget->capacity(); }
    qint64 held() const { return m_held; }
    void release();

private:
    std::shared_ptr<BodyBudget> m_budget;
    qint64 m_held = 0;
};

struct HttpRequest {
    QString method;
    QString path; // cut before the first "?"
    QString protocolVersion;
    QHash<QString, QString> headers; // names in lower case, values trimmed; the last one wins
    QByteArray body;                 // decoded when it came chunked
    bool bare = false;               // a bare JSON body sent without any HTTP framing
    bool hasContentLength = false;
    bool chunked = false;

    QString header(const QString& lowerName) const { return headers.value(lowerName); }
};

struct HttpError {
    int status = 400;
    QString message;
};

// Reads one request as its bytes arrive. Every scan resumes where the last read left it, so
// a request costs time linear in its size however it is cut. The head is parsed once, when
// its end has arrived; after that only the body's bytes are counted (or its chunks decoded).
// What it holds is bounded by the caps: a chunked body's framing (sizes, extensions) counts
// against the body's cap with its data, and what was decoded is not kept twice.
class RequestReader {
public:
    enum class State { NeedMore, Complete, Failed };

    // With a lease, the body is read only as far as the lease covers it and its copies: a body
    // that does not fit fails with 503 (before any of it is read, when its length is known up
    // front and could not fit even alone). The lease, when given, outlives the reader.
    explicit RequestReader(const GatewayLimits& limits = {}, BodyLease* lease = nullptr);

    State feed(QByteArrayView bytes);
    // Where the next bytes of a body of announced length may be read in place, past what has
    // arrived, and how many (0: none; read them through feed()): what the body still lacks,
    // and with a lease no more than its room covers, or than `uncovered` past it, so that a
    // body refused for want of room has read no more than that first. The bytes are taken by
    // filled(n), the first n of them; nothing else may come between.
    std::pair<char*, qsizetype> bodyRoom(qsizetype uncovered);
    State filled(qsizetype n);
    // The peer has finished sending: an unfinished request fails with 400 "请求不完整".
    State finish();

    State state() const { return m_state; }
    bool isEmpty() const { return m_received == 0; }
    // The head is whole (or a bare body has begun): the request is a call from here on.
    bool headComplete() const { return m_mode == Mode::Bare || m_bodyStart >= 0; }
    qsizetype bytesReceived() const { return m_received; }
    // What has arrived of the body so far (a bare body's bytes from its first); 0 before the
    // head is whole.
    qsizetype bodyBytesReceived() const;
    // Once, when the head asked to be told to go on ("Expect: 100-continue" over HTTP/1.1) and
    // the body has not arrived whole with it: the interim answer is due.
    bool takeContinue() { return std::exchange(m_continueDue, false); }
    const HttpError& error() const { return m_error; }
    const HttpRequest& request() const { return m_request; } // when Complete
    // The body, handed over: the reader keeps no copy of it.
    QByteArray takeBody() { return std::exchange(m_request.body, QByteArray()); }

private:
    enum class Mode { Unknown, Bare, Http };

    State fail(int status, const QString& message);
    // Room for `bytes` of body that arrived, with their copies; false without a lease's room.
    bool coverBody(qint64 bytes);
    // Whether a body of `bytes` could ever fit, with its copies; takes nothing.
    bool couldFitBody(qint64 bytes) const;
    State advance();
    State readHead();
    State readChunks();
    State completeBare();

    GatewayLimits m_limits;
    BodyLease* m_lease = nullptr;
    State m_state = State::NeedMore;
    Mode m_mode = Mode::Unknown;
    QByteArray m_buffer;
    qsizetype m_received = 0;
    qsizetype m_scanned = 0;      // bytes already looked at by the leading-space or bare-body scan
    JsonExtent m_bareExtent;      // bare body: where its object closes
    qsizetype m_headScanFrom = 0;
    qsizetype m_trailerScanFrom = 0; // within the trailer, from its first byte
    qsizetype m_bodyStart = -1;
    qint64 m_contentLength = -1;
    qsizetype m_roomFrom = -1; // where the room handed out by bodyRoom() starts, until filled()
    bool m_continueDue = false;
    // Chunked body: the buffer holds only what is not read yet; what was read is counted here.
    qint64 m_chunkedRawBytes = 0;
    qint64 m_chunkDataLeft = 0; // of the chunk under way
    bool m_chunkEndDue = false; // the CRLF after a chunk's data
    bool m_inTrailer = false;   // after the last chunk
    HttpRequest m_request;
    HttpError m_error;
};

// The head text of a request, parsed; none when its request line has fewer than three parts
// or it is not UTF-8.
std::optional<HttpRequest> parseHttpHead(QByteArrayView head);

QByteArray statusText(int status);

// A loopback Host ("127.0.0.1", "localhost" or "[::1]") with the gateway's port; the port
// may be left out only when it is 80.
bool isLoopbackHost(const QString& host, quint16 port);
// An Origin on a loopback host, any port, http or https.
bool isLoopbackOrigin(const QString& origin);

// {"error":{"message":…,"type":"invalid_request_error","code":"invalid_request"}}
QJsonObject errorObject(const QString& message);

// One whole response: head (status, JSON type, length, CORS for a loopback origin that asked,
// the extra header lines, each ending in CRLF, Connection: close) and the pretty-printed body.
QByteArray jsonResponse(int status, const QJsonObject& body, const QString& allowOrigin = {},
                        const QByteArray& extraHeaders = {});
QByteArray errorResponse(int status, const QString& message, const QString& allowOrigin = {},
                         const QByteArray& extraHeaders = {});
// The head of an event stream; the stream ends when the connection closes.
QByteArray streamHead(const QString& allowOrigin = {});
// "data: <compact JSON>\n\n", with an "event: <name>" line first when a name is given.
QByteArray sseEvent(const QJsonObject& data, const QByteArray& eventName = {});
QByteArray sseDone(); // "data: [DONE]\n\n"

} // namespace tegu
