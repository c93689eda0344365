#include "protocols/sse_connection.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/text.h"
#include "protocols/mcp_http_post.h"
#include "protocols/mcp_http_stream.h"
#include "protocols/mcp_json_rpc.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <atomic>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[SSE] ");
std::atomic<int> g_reconnectBaseMs{3000};
std::atomic<int> g_answerTimeoutMs{30000};
constexpr int kReconnectMaxMs = 60000;

const QString kConnectionLost = QStringLiteral("Connection lost");

int effectivePort(const QUrl& url)
{
    const int fallback = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
    return url.port(fallback);
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && effectivePort(a) == effectivePort(b);
}

// Diagnostics show at most this much of a server's data.
QString clipped(const QString& text, qsizetype n)
{
    return text.size() <= n ? text : text.left(n) + QStringLiteral("...");
}

bool isConnectionLost(const MCPError& e)
{
    return e.kind == MCPError::Kind::ServerError && e.detail == kConnectionLost;
}
} // namespace

void SSEConnection::setReconnectBaseDelayMs(int ms) { g_reconnectBaseMs = ms; }
void SSEConnection::setAnswerTimeoutMs(int ms) { g_answerTimeoutMs = ms; }

SSEConnection::SSEConnection(const QUuid& serviceId, const QUrl& url, std::optional<QMap<QString, QString>> headers,
                             Callbacks callbacks, QObject* parent)
    : QObject(parent)
    , m_serviceId(serviceId)
    , m_url(url)
    , m_headers(std::move(headers))
    , m_callbacks(std::move(callbacks))
{
    m_reconnectTimer = new QTimer(this);
    m_reconnectTimer->setSingleShot(true);
    QObject::connect(m_reconnectTimer, &QTimer::timeout, this, [this]() {
        if (!m_shouldReconnect)
            return;
        logLine(kTag + QStringLiteral("执行自动重连..."));
        connect();
    });
}

SSEConnection::~SSEConnection()
{
    m_shouldReconnect = false;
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
    QNetworkRequest request(m_url);
    mcp::HeaderList list{{QByteArrayLiteral("Accept"), QByteArrayLiteral("text/event-stream")},
                         {QByteArrayLiteral("Connection"), QByteArrayLiteral("keep-alive")}};
    list += mcp::customHeaderList(m_headers);
    for (const auto& [name, value] : mcp::mergeHeaders(list))
        request.setRawHeader(name, value);
    request.setTransferTimeout(0); // an idle stream stays open
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_parser.reset();
    m_statusSeen = false;
    m_stream = mcp::network().get(request);
    QObject::connect(m_stream, &QNetworkReply::metaDataChanged, this, &SSEConnection::onMetaData);
    QObject::connect(m_stream, &QNetworkReply::readyRead, this, &SSEConnection::onReadyRead);
    QObject::connect(m_stream, &QNetworkReply::finished, this, &SSEConnection::onStreamFinished);
    logLine(kTag + QStringLiteral("连接到: ") + urlForLog(m_url));
}

void SSEConnection::onMetaData()
{
    if (m_statusSeen || !m_stream)
        return;
    const QVariant status = m_stream->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    m_statusSeen = true;
    const int code = status.toInt();
    logLine(kTag + QStringLiteral("收到响应，状态码: ") + QString::number(code));
    if (code == 200) {
        m_isConnected = true;
        m_hadStream = true;
        return;
    }
    reportError(MCPError::serverError(QStringLiteral("HTTP ") + QString::number(code)));
    // The stream then ends with the cancellation, reported like any other end.
    QPointer<QNetworkReply> stream = m_stream;
    QTimer::singleShot(0, this, [stream]() {
        if (stream)
            stream->abort();
    });
}

void SSEConnection::onReadyRead()
{
    if (!m_stream)
        return;
    const QByteArray bytes = m_stream->readAll();
    if (!m_isConnected)
        return; // the body of a refused stream is not an event stream
    const QList<SSEEvent> events = m_parser.feed(bytes);
    for (const SSEEvent& e : events) {
        if (!m_stream)
            return; // a callback ended the connection
        handleEvent(e);
    }
    if (m_stream && m_parser.overflowed())
        streamEnded(MCPError::tooLarge());
}

void SSEConnection::handleEvent(const SSEEvent& e)
{
    if (e.event == QLatin1String("endpoint")) {
        // The endpoint's query names the session: the address shows without it.
        logLine(kTag + QStringLiteral("解析数据: ") + urlForLog(QUrl(text::trimWhitespace(e.data))));
        handleEndpoint(e.data);
        return;
    }
    logLine(kTag + QStringLiteral("解析数据: ") + redactText(clipped(e.data, 200)));
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(e.data.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return;
    const QJsonObject o = doc.object();
    logLine(kTag + QStringLiteral("收到 JSON 数据: ") + redactText(clipped(mcp::plainText(o), 500)));
    qint64 id = 0;
    if (!mcp::isIntegerId(o.value(QStringLiteral("id")), &id))
        return; // a notification
    if (o.contains(QStringLiteral("method")))
        return; // the server's own request, not an answer
    if (!o.contains(QStringLiteral("result")) && !o.contains(QStringLiteral("error")))
        return;
    logLine(kTag + QStringLiteral("处理 JSON-RPC 响应，id=") + QString::number(id));
    if (!m_pending.contains(id)) {
        logLine(kTag + QStringLiteral("未找到请求 id=") + QString::number(id) + QStringLiteral(" 的回调"));
        return;
    }
    resolve(id, o);
}

void SSEConnection::handleEndpoint(const QString& data)
{
    const QString value = text::trimWhitespace(data);
    logLine(kTag + QStringLiteral("收到 endpoint: ") + urlForLog(QUrl(value)));
    QUrl endpoint;
    if (value.startsWith(QLatin1String("http://")) || value.startsWith(QLatin1String("https://")))
        endpoint = QUrl(value);
    else
        endpoint = m_url.resolved(QUrl(value));
    if (!endpoint.isValid() || endpoint.host().isEmpty()) {
        logLine(kTag + QStringLiteral("无效的 endpoint URL"));
        return;
    }
    m_endpoint = endpoint;
    m_endpointSameOrigin = sameOrigin(endpoint, m_url);
    m_reconnectAttempts = 0;
    logLine(kTag + QStringLiteral("完整 endpoint URL: ") + urlForLog(endpoint));
    if (m_callbacks.onEndpointReceived)
        m_callbacks.onEndpointReceived(endpoint.toString(QUrl::FullyEncoded));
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
            self->reportError(answer.error());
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
        if (!answer) {
            self->reportError(answer.error());
            return;
        }
        const QJsonObject& reply = answer.value();
        const QJsonValue tools = reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("tools"));
        if (!tools.isArray()) {
            const QJsonValue error = reply.value(QStringLiteral("error"));
            const QJsonValue message = error.toObject().value(QStringLiteral("message"));
            self->reportError(message.isString() ? MCPError::serverError(message.toString())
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
    QObject::connect(pending.timer, &QTimer::timeout, this, [this, id]() {
        if (!m_pending.contains(id))
            return;
        logLine(kTag + QStringLiteral("请求超时: id=") + QString::number(id));
        resolve(id, makeErr(MCPError::serverError(QStringLiteral("Request timeout"))));
    });
    pending.timer->start(g_answerTimeoutMs.load());
    m_pending.insert(id, std::move(pending));

    QPointer<SSEConnection> self(this);
    mcp::postRPC(*m_endpoint, postHeaders(), body, std::nullopt, [self, id](mcp::PostOutcome out) {
        if (!self || !self->m_pending.contains(id))
            return;
        if (out.transportError) {
            logLine(kTag + QStringLiteral("POST 请求错误: ") + out.transportError->errorDescription());
            self->resolve(id, makeErr(*out.transportError));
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
    if (!m_stream)
        return;
    if (m_stream->error() != QNetworkReply::NoError)
        streamEnded(MCPError::other(mcp::platformErrorText(m_stream->errorString(), m_url)));
    else
        streamEnded(std::nullopt);
}

void SSEConnection::streamEnded(const std::optional<MCPError>& error)
{
    QNetworkReply* stream = m_stream;
    m_stream = nullptr;
    QObject::disconnect(stream, nullptr, this, nullptr);
    stream->abort(); // nothing more is read from a stream given up on
    stream->deleteLater();
    m_isConnected = false;
    ++m_generation;
    const bool tooLarge = error && *error == MCPError::tooLarge();
    if (error) {
        logLine(kTag + QStringLiteral("连接错误: ") + error->errorDescription());
        if (m_callbacks.onError)
            m_callbacks.onError(*error);
    } else {
        logLine(kTag + QStringLiteral("连接关闭"));
    }
    // Answers to what was sent on this stream's session can no longer come.
    failAllPending(tooLarge ? *error : MCPError::serverError(kConnectionLost));
    if (m_callbacks.onDisconnected)
        m_callbacks.onDisconnected();
    if (m_hadStream && m_shouldReconnect)
        scheduleReconnect();
}

void SSEConnection::scheduleReconnect()
{
    const int base = g_reconnectBaseMs.load();
    const int shift = std::min(m_reconnectAttempts, 5);
    const int delay = std::min<qint64>(qint64(base) << shift, std::max(kReconnectMaxMs, base));
    ++m_reconnectAttempts;
    logLine(kTag + QStringLiteral("准备自动重连..."));
    m_reconnectTimer->start(delay);
}

void SSEConnection::disconnect()
{
    m_shouldReconnect = false;
    m_reconnectTimer->stop();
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

MCPResult<QString> SSEConnection::toolCallResult(const QJsonObject& reply)
{
    const QJsonValue error = reply.value(QStringLiteral("error"));
    if (error.isObject()) {
        const QJsonValue message = error.toObject().value(QStringLiteral("message"));
        const QString text = message.isString() ? message.toString() : QStringLiteral("Unknown error");
        logLine(kTag + QStringLiteral("工具调用错误: ") + text);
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
            + QString::number(id) + QStringLiteral(", tool: ") + toolName);
    sendRequest(id, mcp::toolsCallBody(id, toolName, arguments),
                [completion = std::move(completion)](MCPResult<QJsonObject> answer) {
                    if (!answer) {
                        completion(makeErr(answer.error()));
                        return;
                    }
                    completion(toolCallResult(answer.value()));
                });
}

} // namespace tegu
