#include "protocols/sse_connection.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/text.h"
#include "protocols/mcp_http_exchange.h"
#include "protocols/mcp_http_post.h"
#include "protocols/mcp_http_stream.h"
#include "protocols/mcp_json_rpc.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QTimer>
#include <atomic>
#include <memory>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[SSE] ");
std::atomic<int> g_reconnectBaseMs{3000};
std::atomic<int> g_sseAnswerTimeoutMs{30000};
std::atomic<qsizetype> g_maxMessageBytes{kMaxPeerMessageBytes};
constexpr int kReconnectMaxMs = 60000;

const QString kConnectionLost = QStringLiteral("Connection lost");

// Diagnostics show at most this much of a server's data.
QString clipped(const QString& text, qsizetype n)
{
    return text.size() <= n ? text : text.left(n) + QStringLiteral("...");
}

bool isConnectionLost(const MCPError& e)
{
    return e.kind == MCPError::Kind::ServerError && e.detail == kConnectionLost;
}

// A stream's events are logged one by one only at first; then a line each time their count
// doubles says how many came, so a server that floods the stream writes a few lines to the
// log, not the flood.
constexpr qint64 kEventsLoggedOneByOne = 20;

// Handshakes one stream may start: each later endpoint event may start one after a failure.
constexpr int kHandshakeTriesPerStream = 3;
} // namespace

void SSEConnection::setReconnectBaseDelayMs(int ms) { g_reconnectBaseMs = ms; }
void SSEConnection::setAnswerTimeoutMs(int ms) { g_sseAnswerTimeoutMs = ms; }
void SSEConnection::setMaxMessageBytes(qsizetype bytes) { g_maxMessageBytes = bytes; }

namespace {
// Why an endpoint address is not used: longer than a stored service may keep.
QString endpointTooLongText(qint64 bytes)
{
    return QStringLiteral("服务器发送的 endpoint 地址过长（%1），超过 %2，未使用")
        .arg(text::formatFileSize(bytes), text::formatFileSize(MCPService::kMaxPeerIdBytes));
}
} // namespace

// What the reader worker hands the main thread.
struct SSEConnection::StreamMessage {
    enum class Kind { Endpoint, EndpointTooLong, Answer, TooLarge, End };
    Kind kind = Kind::End;
    QString endpoint;
    qint64 id = 0;
    QJsonObject answer;
    bool logged = true; // within the stream's log budget: its handling may be logged too
    qsizetype bytes = 0; // what the message holds, about (its event's data)
    qint64 refusedBytes = 0; // EndpointTooLong: the address's size
};

// The parser of one stream. The parser is the worker's; owner is the main thread's, cleared
// when the stream is given up so that what the worker still hands over is dropped.
struct SSEConnection::StreamReader {
    StreamReader(qsizetype maxBytes, QStringList secretValues)
        : parser(maxBytes)
        , secrets(std::move(secretValues))
    {
    }
    SSEParser parser;
    const QStringList secrets;
    std::atomic<bool> closed{false};
    std::atomic<bool> overflowed{false}; // nothing more is taken from the stream
    std::atomic<qsizetype> backlog{0};   // bytes handed to the worker, not yet read
    SSEConnection* owner = nullptr;
    qint64 eventsSeen = 0; // worker
    QString lastEndpoint;  // worker: the address the last endpoint event named

    // What the worker found and the main thread has not taken yet, in stream order. One
    // delivery at a time is on its way to the main thread, and only the latest endpoint waits
    // in it: however fast a server names addresses, the main thread gets one per turn.
    QMutex inboxMutex;
    QList<StreamMessage> inbox;         // guarded
    qsizetype inboxEndpoint = -1;       // guarded: the index of the endpoint in the inbox
    bool deliveryQueued = false;        // guarded
    std::atomic<qsizetype> undelivered{0}; // bytes of the inbox's messages

    // Worker: hands the messages to the main thread (after those still waiting there).
    static void post(const std::shared_ptr<StreamReader>& reader, QList<StreamMessage> messages)
    {
        QMutexLocker lock(&reader->inboxMutex);
        for (StreamMessage& m : messages) {
            reader->undelivered += m.bytes;
            if (m.kind == StreamMessage::Kind::Endpoint && reader->inboxEndpoint >= 0) {
                // Only the latest address matters: the one still waiting is replaced in place
                // (an answer behind it belongs to a request sent to an address already taken).
                StreamMessage& waiting = reader->inbox[reader->inboxEndpoint];
                reader->undelivered -= waiting.bytes;
                waiting = std::move(m);
                continue;
            }
            if (m.kind == StreamMessage::Kind::Endpoint)
                reader->inboxEndpoint = reader->inbox.size();
            reader->inbox.append(std::move(m));
        }
        if (reader->inbox.isEmpty() || std::exchange(reader->deliveryQueued, true))
            return;
        lock.unlock();
        postToMain([reader]() {
            if (reader->owner)
                reader->owner->deliver(reader);
        });
    }

    // Main thread: what the inbox holds, emptied.
    QList<StreamMessage> take()
    {
        QMutexLocker lock(&inboxMutex);
        deliveryQueued = false;
        inboxEndpoint = -1;
        return std::exchange(inbox, {});
    }

    // Worker: whether this event is logged on its own (see kEventsLoggedOneByOne).
    bool takeLogTurn()
    {
        ++eventsSeen;
        if (eventsSeen <= kEventsLoggedOneByOne)
            return true;
        if ((eventsSeen & (eventsSeen - 1)) == 0)
            logLine(kTag + QStringLiteral("已收到 ") + QString::number(eventsSeen)
                    + QStringLiteral(" 个事件，之后的事件不再逐条记录"));
        return false;
    }

    // Worker: the events in these bytes, logged, parsed and sorted; notifications and the
    // server's own requests end here. Each event logged is one line.
    QList<StreamMessage> read(QByteArrayView bytes)
    {
        QList<StreamMessage> out;
        for (const SSEEvent& e : parser.feed(bytes)) {
            const bool log = takeLogTurn();
            if (e.event == QLatin1String("endpoint")) {
                // The same address again changes nothing.
                if (e.data == lastEndpoint)
                    continue;
                lastEndpoint = e.data; // shared, not copied
                // Refused here, unread: the main thread gets its size, not its megabytes.
                if (e.data.size() > MCPService::kMaxPeerIdBytes) {
                    const qint64 size = e.data.toUtf8().size();
                    if (log)
                        logLine(kTag + QStringLiteral("解析数据: ") + endpointTooLongText(size));
                    out.append({StreamMessage::Kind::EndpointTooLong, {}, 0, {}, log, 0, size});
                    continue;
                }
                // The endpoint's query names the session: the address shows without it.
                if (log)
                    logLine(kTag + QStringLiteral("解析数据: ")
                            + redactText(urlForLog(QUrl(text::trimWhitespace(e.data))), secrets));
                out.append({StreamMessage::Kind::Endpoint, e.data, 0, {}, log, e.data.size() * qsizetype(sizeof(QChar))});
                continue;
            }
            QJsonParseError err;
            const QJsonDocument doc = QJsonDocument::fromJson(e.data.toUtf8(), &err);
            if (err.error != QJsonParseError::NoError || !doc.isObject()) {
                if (log)
                    logLine(kTag + QStringLiteral("解析数据: ")
                            + escapedForLog(redactText(clipped(e.data, 200), secrets)));
                continue;
            }
            const QJsonObject o = doc.object();
            if (log)
                logLine(kTag + QStringLiteral("收到 JSON 数据: ")
                        + escapedForLog(redactText(clipped(mcp::plainText(o), 500), secrets)));
            qint64 id = 0;
            if (!mcp::isIntegerId(o.value(QStringLiteral("id")), &id))
                continue; // a notification
            if (o.contains(QStringLiteral("method")))
                continue; // the server's own request, not an answer
            if (!o.contains(QStringLiteral("result")) && !o.contains(QStringLiteral("error")))
                continue;
            out.append({StreamMessage::Kind::Answer, {}, id, o, log, e.data.size() * qsizetype(sizeof(QChar))});
        }
        if (parser.overflowed() && !overflowed.exchange(true))
            out.append({StreamMessage::Kind::TooLarge, {}, 0, {}, true, 0});
        return out;
    }
};

SSEConnection::SSEConnection(const QUuid& serviceId, const QUrl& url, std::optional<QMap<QString, QString>> headers,
                             Callbacks callbacks, QObject* parent)
    : QObject(parent)
    , m_serviceId(serviceId)
    , m_url(url)
    , m_headers(std::move(headers))
    , m_callbacks(std::move(callbacks))
{
    m_secrets = mcp::headerSecrets(m_headers);
    m_reconnectTimer = new QTimer(this);
    m_reconnectTimer->setSingleShot(true);
    QObject::connect(m_reconnectTimer, &QTimer::timeout, this, [this]() {
        if (!m_shouldReconnect)
            return;
        logLine(kTag + QStringLiteral("执行自动重连..."));
        connect();
    });
    m_headTimer = new QTimer(this);
    m_headTimer->setSingleShot(true);
    QObject::connect(m_headTimer, &QTimer::timeout, this, [this]() {
        if (!m_stream || m_statusSeen)
            return;
        streamEnded(MCPError::timedOut(MCPError::Wait::Silent, m_headTimer->interval()), true);
    });
}

SSEConnection::~SSEConnection()
{
    m_shouldReconnect = false;
    closeReader();
    if (m_stream) {
        QObject::disconnect(m_stream, nullptr, this, nullptr);
        m_stream->abort();
        m_stream->deleteLater();
    }
    failAllPending(MCPError::serverError(kConnectionLost));
}

void SSEConnection::connect()
{
    if (m_stream) {
        QObject::disconnect(m_stream, nullptr, this, nullptr);
        m_stream->abort();
        m_stream->deleteLater();
    }
    mcp::HeaderList list{{QByteArrayLiteral("Accept"), QByteArrayLiteral("text/event-stream")},
                         {QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")}};
    list += mcp::customHeaderList(m_headers);
    closeReader();
    m_reader = std::make_shared<StreamReader>(g_maxMessageBytes.load(), m_secrets);
    m_reader->owner = this;
    m_handshake = Handshake::None;
    m_statusSeen = false;
    m_endpointRefused = false;
    m_failedHandshakes = 0;
    m_refusal.reset();
    // Read by the exchange of our own, whose head is given up past its bound as it arrives; an
    // idle stream stays open (no idle time-out).
    m_stream = new mcp::HttpExchange("GET", m_url, mcp::mergeHeaders(list), {}, 0, this);
    QObject::connect(m_stream, &mcp::HttpExchange::headRead, this, &SSEConnection::onMetaData);
    QObject::connect(m_stream, &mcp::HttpExchange::bodyRead, this, &SSEConnection::onReadyRead);
    QObject::connect(m_stream, &mcp::HttpExchange::finished, this, &SSEConnection::onStreamFinished);
    m_headTimer->start(mcp::requestTimeoutMs());
    logLine(kTag + QStringLiteral("连接到: ") + urlForLog(m_url));
}

void SSEConnection::onMetaData()
{
    if (m_statusSeen || !m_stream)
        return;
    const std::optional<int> status = m_stream->status();
    if (!status)
        return;
    m_statusSeen = true;
    m_headTimer->stop();
    const int code = *status;
    logLine(kTag + QStringLiteral("收到响应，状态码: ") + QString::number(code));
    if (code == 200) {
        m_isConnected = true;
        m_hadStream = true;
        return;
    }
    m_refusal = MCPError::serverError(QStringLiteral("HTTP ") + QString::number(code));
    reportError(*m_refusal);
    // The stream then ends, reported like any other end, but as the refusal. What the server
    // sends after such a head is not read.
    QPointer<mcp::HttpExchange> stream = m_stream;
    QTimer::singleShot(0, this, [this, stream]() {
        if (!stream || stream != m_stream || stream->isFinished())
            return; // its own end is on its way
        stream->abort();
        onStreamFinished();
    });
}

void SSEConnection::onReadyRead()
{
    if (!m_stream)
        return;
    // Past the size limit nothing more is read: the stream is given up as soon as the
    // worker's word reaches this thread.
    if (m_reader && m_reader->overflowed)
        return;
    if (m_reader && m_reader->backlog >= mcp::readerBacklogLimit())
        return; // the worker calls again once it has caught up
    if (m_reader && m_reader->undelivered >= mcp::readerBacklogLimit())
        return; // taken again once this thread has taken what the worker found
    const QByteArray bytes = m_stream->take();
    if (!m_isConnected || !m_reader)
        return; // the body of a refused stream is not an event stream
    queueBytes(bytes);
}

void SSEConnection::queueBytes(const QByteArray& bytes)
{
    std::shared_ptr<StreamReader> reader = m_reader;
    reader->backlog += bytes.size();
    mcp::onReader([reader, bytes]() {
        // Past the limit the main thread stopped taking bytes: it takes them again now.
        if (reader->backlog.fetch_sub(bytes.size()) >= mcp::readerBacklogLimit()) {
            postToMain([reader]() {
                if (reader->owner)
                    reader->owner->onReadyRead();
            });
        }
        if (reader->closed || reader->overflowed)
            return;
        QList<StreamMessage> messages = reader->read(bytes);
        if (!messages.isEmpty())
            StreamReader::post(reader, std::move(messages));
    });
}

void SSEConnection::closeReader()
{
    if (!m_reader)
        return;
    m_reader->closed = true;
    m_reader->owner = nullptr;
    m_reader.reset();
}

void SSEConnection::deliver(const std::shared_ptr<StreamReader>& reader)
{
    const QList<StreamMessage> messages = reader->take();
    qsizetype bytes = 0;
    for (const StreamMessage& m : messages)
        bytes += m.bytes;
    // Past the limit this thread stopped taking bytes from the stream: it takes them again after.
    const bool resume = reader->undelivered.fetch_sub(bytes) >= mcp::readerBacklogLimit();
    QPointer<SSEConnection> self(this);
    for (const StreamMessage& m : messages) {
        // A callback may have ended the stream, or the connection.
        if (!self || reader != m_reader || !m_stream)
            return;
        switch (m.kind) {
        case StreamMessage::Kind::Endpoint:
            handleEndpoint(m.endpoint, m.logged);
            break;
        case StreamMessage::Kind::EndpointTooLong:
            refuseEndpoint(m.refusedBytes, m.logged);
            break;
        case StreamMessage::Kind::Answer:
            // An answer to a request of ours is logged whatever the budget: there are no more
            // of them than requests.
            if (!m_pending.contains(m.id)) {
                if (m.logged)
                    logLine(kTag + QStringLiteral("未找到请求 id=") + QString::number(m.id) + QStringLiteral(" 的回调"));
                break;
            }
            logLine(kTag + QStringLiteral("处理 JSON-RPC 响应，id=") + QString::number(m.id));
            resolve(m.id, m.answer);
            break;
        case StreamMessage::Kind::TooLarge:
            streamEnded(MCPError::tooLarge());
            return;
        case StreamMessage::Kind::End:
            streamFinished();
            return;
        }
    }
    if (resume && self && reader == m_reader)
        onReadyRead();
}

void SSEConnection::refuseEndpoint(qint64 bytes, bool log)
{
    const QString text = endpointTooLongText(bytes);
    if (log)
        logLine(kTag + text);
    // Said once a stream: a server that keeps sending such addresses fills neither the log nor
    // the store.
    if (std::exchange(m_endpointRefused, true))
        return;
    reportError(MCPError::other(text));
}

void SSEConnection::handleEndpoint(const QString& data, bool log)
{
    const QString value = text::trimWhitespace(data);
    if (log)
        logLine(kTag + QStringLiteral("收到 endpoint: ") + redactText(urlForLog(QUrl(value)), m_secrets));
    QUrl endpoint;
    if (value.startsWith(QLatin1String("http://")) || value.startsWith(QLatin1String("https://")))
        endpoint = QUrl(value);
    else
        endpoint = m_url.resolved(QUrl(value));
    if (!endpoint.isValid() || endpoint.host().isEmpty()) {
        if (log)
            logLine(kTag + QStringLiteral("无效的 endpoint URL"));
        return;
    }
    // Resolved and encoded as it is stored, an address can be longer than the server's text.
    const QString stored = endpoint.toString(QUrl::FullyEncoded);
    if (stored.size() > MCPService::kMaxPeerIdBytes) {
        refuseEndpoint(stored.size(), log);
        return;
    }
    const bool changed = m_endpoint != endpoint;
    m_endpoint = endpoint;
    m_endpointSameOrigin = mcp::sameOrigin(endpoint, m_url);
    if (changed) {
        if (log)
            logLine(kTag + QStringLiteral("完整 endpoint URL: ") + redactText(urlForLog(endpoint), m_secrets));
        if (m_callbacks.onEndpointReceived)
            m_callbacks.onEndpointReceived(stored);
    }
    // One handshake per stream: later requests simply go to the new address.
    if (m_handshake != Handshake::None)
        return;
    m_handshake = Handshake::Running;
    startHandshake();
}

QList<QPair<QByteArray, QByteArray>> SSEConnection::postHeaders() const
{
    mcp::HeaderList list{{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
    // Custom headers may hold credentials: only the stream's own origin gets them.
    if (m_endpointSameOrigin)
        list += mcp::customHeaderList(m_headers);
    return mcp::mergeHeaders(list);
}

void SSEConnection::startHandshake()
{
    const quint64 generation = ++m_generation;
    const qint64 id = m_nextRequestId++;
    QPointer<SSEConnection> self(this);
    sendRequest(id, mcp::initializeBody(id), [self, generation](MCPResult<QJsonObject> answer) {
        if (!self || generation != self->m_generation)
            return;
        if (!answer) {
            // A later endpoint event may try again, a few times a stream: a server that names
            // addresses without end, none of which answers, is not asked at every one.
            if (++self->m_failedHandshakes < kHandshakeTriesPerStream)
                self->m_handshake = Handshake::None;
            else
                self->m_handshake = Handshake::Done;
            self->reportError(answer.error());
            return;
        }
        // Refused by the server: not asked again on this stream.
        if (auto refusal = mcp::initializeRefusal(answer.value())) {
            self->m_handshake = Handshake::Done;
            self->reportError(mcp::maskedError(*refusal, self->m_secrets));
            return;
        }
        mcp::postRPC(*self->m_endpoint, self->postHeaders(), mcp::initializedNotificationBody(), std::nullopt,
                     [self, generation](mcp::PostOutcome) {
                         if (self && generation == self->m_generation)
                             self->requestToolsList(generation);
                     });
    });
}

void SSEConnection::requestToolsList(quint64 generation)
{
    logLine(kTag + QStringLiteral("发送 tools/list 请求到: ") + urlForLog(*m_endpoint));
    const qint64 id = m_nextRequestId++;
    QPointer<SSEConnection> self(this);
    sendRequest(id, mcp::toolsListBody(id), [self, generation](MCPResult<QJsonObject> answer) {
        if (!self || generation != self->m_generation)
            return;
        self->m_handshake = Handshake::Done;
        if (!answer) {
            self->reportError(answer.error());
            return;
        }
        const QJsonObject& reply = answer.value();
        const QJsonValue tools = reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("tools"));
        if (!tools.isArray()) {
            const QJsonValue error = reply.value(QStringLiteral("error"));
            const QJsonValue message = error.toObject().value(QStringLiteral("message"));
            self->reportError(message.isString() ? MCPError::serverError(redactText(message.toString(), self->m_secrets))
                                                 : MCPError::invalidResponse());
            return;
        }
        logLine(kTag + QStringLiteral("解析工具列表..."));
        QList<MCPTool> list;
        for (const QJsonValue& v : tools.toArray()) {
            auto tool = mcp::parseMCPTool(v, self->m_serviceId);
            if (tool)
                list.append(std::move(tool).value());
        }
        if (list.isEmpty()) {
            self->reportError(MCPError::noTools());
            return;
        }
        logLine(kTag + QStringLiteral("解析到 ") + QString::number(list.size()) + QStringLiteral(" 个工具"));
        self->m_reconnectAttempts = 0;
        if (self->m_callbacks.onToolsReceived)
            self->m_callbacks.onToolsReceived(list);
    });
}

void SSEConnection::sendRequest(qint64 id, const QByteArray& body, AnswerHandler onAnswer)
{
    Pending pending;
    pending.onAnswer = std::move(onAnswer);
    pending.timer = new QTimer(this);
    pending.timer->setSingleShot(true);
    const int answerMs = g_sseAnswerTimeoutMs.load();
    QObject::connect(pending.timer, &QTimer::timeout, this, [this, id, answerMs]() {
        if (!m_pending.contains(id))
            return;
        logLine(kTag + QStringLiteral("请求超时: id=") + QString::number(id));
        resolve(id, makeErr(MCPError::timedOut(MCPError::Wait::Unanswered, answerMs)));
    });
    pending.timer->start(answerMs);
    m_pending.insert(id, std::move(pending));

    QPointer<SSEConnection> self(this);
    mcp::postRPC(*m_endpoint, postHeaders(), body, std::nullopt, [self, id](mcp::PostOutcome out) {
        if (!self || !self->m_pending.contains(id))
            return;
        if (out.transportError) {
            const MCPError error = mcp::maskedError(*out.transportError, self->m_secrets);
            logLine(kTag + QStringLiteral("POST 请求错误: ") + escapedForLog(error.errorDescription()));
            self->resolve(id, makeErr(error));
        } else if (out.status && *out.status >= 400) {
            // Refused by the server: no answer will come on the stream.
            self->resolve(id, makeErr(MCPError::serverError(QStringLiteral("HTTP ") + QString::number(*out.status))));
        }
    });
}

void SSEConnection::resolve(qint64 id, MCPResult<QJsonObject> answer)
{
    auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    Pending pending = std::move(it.value());
    m_pending.erase(it);
    if (pending.timer) {
        pending.timer->stop();
        pending.timer->deleteLater();
    }
    pending.onAnswer(std::move(answer));
}

void SSEConnection::failAllPending(const MCPError& error)
{
    const QList<qint64> ids = m_pending.keys();
    for (qint64 id : ids)
        resolve(id, makeErr(error));
}

void SSEConnection::reportError(const MCPError& error)
{
    if (isConnectionLost(error))
        return; // the drop itself has been reported
    if (m_callbacks.onError)
        m_callbacks.onError(error);
}

void SSEConnection::onStreamFinished()
{
    if (!m_stream || !m_reader)
        return;
    // What the stream still holds goes to the worker before its end.
    const QByteArray rest = m_stream->take();
    if (m_isConnected && !rest.isEmpty())
        queueBytes(rest);
    // Handled after the events still on their way from the worker.
    std::shared_ptr<StreamReader> reader = m_reader;
    mcp::onReader([reader]() { StreamReader::post(reader, {StreamMessage{}}); });
}

void SSEConnection::streamFinished()
{
    if (!m_stream)
        return;
    if (m_refusal)
        streamEnded(*std::exchange(m_refusal, std::nullopt));
    else if (m_stream->failure() == mcp::HttpExchange::Failure::network)
        streamEnded(MCPError::other(
            mcp::platformErrorText(m_stream->networkErrorCode(), m_stream->networkErrorText(), m_url)));
    else if (const QString text = m_stream->failureText(); !text.isEmpty())
        streamEnded(MCPError::other(text));
    else if (m_stream->failure() == mcp::HttpExchange::Failure::malformed)
        streamEnded(MCPError::invalidResponse());
    else
        streamEnded(std::nullopt);
}

void SSEConnection::streamEnded(const std::optional<MCPError>& error, bool reopen)
{
    mcp::HttpExchange* stream = m_stream;
    m_stream = nullptr;
    m_headTimer->stop();
    closeReader();
    QObject::disconnect(stream, nullptr, this, nullptr);
    stream->abort(); // nothing more is read from a stream given up on
    stream->deleteLater();
    m_isConnected = false;
    m_handshake = Handshake::None;
    ++m_generation;
    const bool tooLarge = error && *error == MCPError::tooLarge();
    // A server that sends too much is not asked again at the same pace, whatever worked in between.
    if (tooLarge)
        ++m_oversizeFailures;
    const bool willReconnect = (m_hadStream || reopen) && m_shouldReconnect;
    // A stream that never answered is said as its error while it is tried again: the loss goes first.
    if (reopen && m_callbacks.onDisconnected)
        m_callbacks.onDisconnected(willReconnect);
    if (error) {
        logLine(kTag + QStringLiteral("连接错误: ") + escapedForLog(redactText(error->errorDescription(), m_secrets)));
        if (m_callbacks.onError)
            m_callbacks.onError(*error);
    } else {
        logLine(kTag + QStringLiteral("连接关闭"));
    }
    // Answers to what was sent on this stream's session can no longer come.
    failAllPending(tooLarge ? *error : MCPError::serverError(kConnectionLost));
    if (!reopen && m_callbacks.onDisconnected)
        m_callbacks.onDisconnected(willReconnect);
    if (willReconnect)
        scheduleReconnect();
}

void SSEConnection::scheduleReconnect()
{
    const int base = g_reconnectBaseMs.load();
    const int shift = std::min(std::max(m_reconnectAttempts, m_oversizeFailures), 5);
    const int delay = std::min<qint64>(qint64(base) << shift, std::max(kReconnectMaxMs, base));
    ++m_reconnectAttempts;
    logLine(kTag + QStringLiteral("准备自动重连..."));
    m_reconnectTimer->start(delay);
}

void SSEConnection::disconnect()
{
    m_shouldReconnect = false;
    m_reconnectTimer->stop();
    m_headTimer->stop();
    closeReader();
    ++m_generation;
    if (m_stream) {
        QObject::disconnect(m_stream, nullptr, this, nullptr);
        m_stream->abort();
        m_stream->deleteLater();
        m_stream = nullptr;
    }
    m_isConnected = false;
    failAllPending(MCPError::serverError(kConnectionLost));
    logLine(kTag + QStringLiteral("断开连接: ") + urlForLog(m_url));
}

MCPResult<QString> SSEConnection::toolCallResult(const QJsonObject& reply) const
{
    const QJsonValue error = reply.value(QStringLiteral("error"));
    if (error.isObject()) {
        const QJsonValue message = error.toObject().value(QStringLiteral("message"));
        const QString text =
            message.isString() ? redactText(message.toString(), m_secrets) : QStringLiteral("Unknown error");
        logLine(kTag + QStringLiteral("工具调用错误: ") + escapedForLog(clipped(text, 500)));
        return makeErr(MCPError::serverError(text));
    }
    if (!reply.contains(QStringLiteral("result")))
        return makeErr(MCPError::serverError(QStringLiteral("No result in response")));
    return mcp::plainText(reply.value(QStringLiteral("result")));
}

void SSEConnection::callTool(const QString& toolName, const QJsonObject& arguments, CallCompletion completion)
{
    if (!m_endpoint) {
        postToMain(this, [completion = std::move(completion)]() {
            completion(makeErr(MCPError::serverError(QStringLiteral("No endpoint available"))));
        });
        return;
    }
    const qint64 id = m_nextRequestId++;
    logLine(kTag + QStringLiteral("发送工具调用到 endpoint: ") + urlForLog(*m_endpoint) + QStringLiteral(", id: ")
            + QString::number(id) + QStringLiteral(", tool: ") + escapedForLog(toolName));
    QPointer<SSEConnection> self(this);
    sendRequest(id, mcp::toolsCallBody(id, toolName, arguments),
                [self, completion = std::move(completion)](MCPResult<QJsonObject> answer) {
                    if (!answer) {
                        completion(makeErr(answer.error()));
                        return;
                    }
                    completion(self ? self->toolCallResult(answer.value())
                                    : makeErr(MCPError::serverError(kConnectionLost)));
                });
}

} // namespace tegu
