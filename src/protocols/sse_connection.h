#pragma once
// One MCP service over server-sent events: a long-lived GET stream on which the server
// names the endpoint for POSTs and sends every answer. Lives on the main thread; the
// stream's bytes are decoded and parsed on the protocols' reader worker, which hands back
// only endpoints and answers.
//
// One handshake (initialize, initialized, tools/list) per stream: a later endpoint event
// only replaces the address that POSTs go to.

#include "protocols/mcp_error.h"
#include "protocols/sse_parser.h"
#include "state/tool_records.h"

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace tegu {

namespace mcp {
class HttpExchange;
} // namespace mcp

class SSEConnection : public QObject {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(const QString& endpoint)> onEndpointReceived;
        std::function<void(const QList<MCPTool>& tools)> onToolsReceived;
        std::function<void(const MCPError& error)> onError;
        // willReconnect: the stream had been open and is opened again after a delay; a stream
        // that was never accepted is not.
        std::function<void(bool willReconnect)> onDisconnected;
    };
    using CallCompletion = std::function<void(MCPResult<QString>)>;

    SSEConnection(const QUuid& serviceId, const QUrl& url, std::optional<QMap<QString, QString>> headers,
                  Callbacks callbacks, QObject* parent = nullptr);
    ~SSEConnection() override;

    // Opens the stream (again after a drop).
    void connect();
    // Ends the connection for good: no reconnection, no further callbacks; waiting calls
    // fail with "Connection lost".
    void disconnect();
    void callTool(const QString& toolName, const QJsonObject& arguments, CallCompletion completion);

    bool isConnected() const { return m_isConnected; }
    std::optional<QUrl> endpoint() const { return m_endpoint; }
    int pendingCount() const { return int(m_pending.size()); }

    // A stream whose head does not come within mcp::requestTimeoutMs() (the limit of a POST
    // without data) fails with that time-out and is opened again, as a lost stream is.
    // Test aids: the first reconnection delay (3 s; doubled after each failed try, at most
    // 60 s; after a message past the size limit doubled for each such failure, whatever
    // happened in between), the wait for an answer on the stream (30 s) and the size limit
    // of one line or event (kMaxPeerMessageBytes).
    static void setReconnectBaseDelayMs(int ms);
    static void setAnswerTimeoutMs(int ms);
    static void setMaxMessageBytes(qsizetype bytes);

private:
    using AnswerHandler = std::function<void(MCPResult<QJsonObject>)>;
    struct Pending {
        AnswerHandler onAnswer;
        QTimer* timer = nullptr;
    };

    struct StreamReader;
    struct StreamMessage;
    enum class Handshake { None, Running, Done };

    void onMetaData();
    void onReadyRead();
    void queueBytes(const QByteArray& bytes);
    void onStreamFinished();
    // What the reader worker found, in stream order, for the reader it came from.
    void deliver(const std::shared_ptr<StreamReader>& reader);
    void streamFinished();
    void closeReader();
    // The stream is over (error: why, when it failed); waiting calls fail, and a stream that
    // was accepted once is opened again later.
    // reopen: opened again though never accepted (a head that did not come in time).
    void streamEnded(const std::optional<MCPError>& error, bool reopen = false);
    // log: within the stream's log budget.
    void handleEndpoint(const QString& data, bool log);
    // An endpoint address of this many bytes, too long to keep: not used, and said once a stream.
    void refuseEndpoint(qint64 bytes, bool log);
    void startHandshake();
    void requestToolsList(quint64 generation);
    void sendRequest(qint64 id, const QByteArray& body, AnswerHandler onAnswer);
    void resolve(qint64 id, MCPResult<QJsonObject> answer);
    void failAllPending(const MCPError& error);
    void scheduleReconnect();
    QList<QPair<QByteArray, QByteArray>> postHeaders() const;
    MCPResult<QString> toolCallResult(const QJsonObject& reply) const;
    void reportError(const MCPError& error);

    QUuid m_serviceId;
    QUrl m_url;
    std::optional<QMap<QString, QString>> m_headers;
    Callbacks m_callbacks;

    QStringList m_secrets; // the custom header values, masked wherever a server echoes them
    QPointer<mcp::HttpExchange> m_stream;
    std::shared_ptr<StreamReader> m_reader; // of the current stream
    bool m_statusSeen = false;
    bool m_endpointRefused = false; // this stream named an address too long to keep
    int m_failedHandshakes = 0;     // of this stream
    // The refusal of the stream's last request (a status other than 200), which its end repeats.
    std::optional<MCPError> m_refusal;
    bool m_isConnected = false;
    bool m_hadStream = false; // a stream was accepted once: drops are reconnected
    bool m_shouldReconnect = true;
    int m_reconnectAttempts = 0;
    int m_oversizeFailures = 0;
    Handshake m_handshake = Handshake::None;
    QTimer* m_reconnectTimer = nullptr;
    QTimer* m_headTimer = nullptr; // the wait for the stream's head
    std::optional<QUrl> m_endpoint;
    bool m_endpointSameOrigin = false;
    quint64 m_generation = 0; // bumped by each endpoint and each drop: older handshakes stop
    qint64 m_nextRequestId = 1;
    QHash<qint64, Pending> m_pending;
};

} // namespace tegu
