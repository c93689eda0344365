#pragma once
// A loopback OpenAI-compatible test double on QTcpServer: it records every request and
// answers with scripted responses that can be cut into pieces at any byte, delayed,
// sent chunked or close-delimited, given any status, or dropped.

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace tegu::test {

struct RecordedRequest {
    QByteArray method;
    QByteArray target; // path and query as sent
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    std::optional<QByteArray> header(QByteArrayView name) const; // name matched without case
    QJsonObject json() const;                                     // the body as a JSON object
    QString path() const;                                         // target without the query
};

struct FakeResponse {
    int status = 200;
    QByteArray reason; // empty: a standard phrase
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    qsizetype pieceSize = 0;       // > 0: the body goes out in pieces of this many bytes
    QList<qsizetype> cuts;         // or: cut the body at these offsets (ascending)
    int pieceDelayMs = 0;          // pause before each piece after the first
    int headDelayMs = 0;           // pause before anything is sent
    bool chunked = false;          // Transfer-Encoding: chunked, one chunk per piece
    bool closeDelimited = false;   // no Content-Length: the body ends when the connection closes
    bool dropWithoutAnswer = false;// close the connection without a byte
    bool holdOpen = false;         // after the pieces, keep the connection open (never ends)

    static FakeResponse json(const QJsonValue& value, int status = 200);
    static FakeResponse text(const QByteArray& body, int status = 200,
                             const QByteArray& contentType = "text/plain; charset=utf-8");
    // A server-sent event stream: "data: <payload>\n\n" per payload, then "data: [DONE]\n\n".
    static FakeResponse sse(const QList<QByteArray>& payloads, bool done = true);
    static FakeResponse sse(const QList<QJsonObject>& events, bool done = true);
    static FakeResponse sseRaw(const QByteArray& streamBytes);
    // A streamed chat chunk with the given delta.
    static QJsonObject chunk(const QJsonObject& delta);
    static QJsonObject usageChunk(qint64 promptTokens, qint64 completionTokens);
    // A complete (non-streamed) chat completion.
    static FakeResponse completion(const QString& content, int status = 200);

    FakeResponse& splitEvery(qsizetype size) { pieceSize = size; return *this; }
    FakeResponse& splitAt(QList<qsizetype> offsets) { cuts = std::move(offsets); return *this; }
    FakeResponse& withDelay(int ms) { pieceDelayMs = ms; return *this; }
    FakeResponse& withHeadDelay(int ms) { headDelayMs = ms; return *this; }
    FakeResponse& withChunked() { chunked = true; return *this; }
    FakeResponse& withHeader(const QByteArray& name, const QByteArray& value)
    {
        headers.emplaceBack(name, value);
        return *this;
    }

    QList<QByteArray> pieces() const;
};

class FakeOpenAIServer : public QObject {
public:
    using Handler = std::function<FakeResponse(const RecordedRequest&)>;

    explicit FakeOpenAIServer(QObject* parent = nullptr);
    ~FakeOpenAIServer() override;

    bool start(); // 127.0.0.1 on a free port
    quint16 port() const;
    QString url(const QString& path = QStringLiteral("/v1/chat/completions")) const;

    // Responses are used in order; when none is queued the handler answers, else 404.
    void enqueue(const FakeResponse& response);
    void setHandler(Handler handler);

    QList<RecordedRequest> requests() const { return m_requests; }
    int requestCount() const { return int(m_requests.size()); }
    RecordedRequest lastRequest() const { return m_requests.isEmpty() ? RecordedRequest{} : m_requests.last(); }
    // Runs the event loop until n requests have arrived in all.
    bool waitForRequests(int n, int timeoutMs = 5000);
    // Connections that the client closed before the server did (the client gave up).
    int abandonedResponses() const { return m_abandoned; }
    int openConnections() const { return m_open; }
    void clear();

private:
    struct Connection;
    void onNewConnection();
    void onReadable(Connection* c);
    void answer(Connection* c, const FakeResponse& r);

    QTcpServer* m_server = nullptr;
    QList<FakeResponse> m_queue;
    Handler m_handler;
    QList<RecordedRequest> m_requests;
    int m_abandoned = 0;
    int m_open = 0;
};

} // namespace tegu::test
