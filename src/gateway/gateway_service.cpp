#include "gateway/gateway_service.h"

#include "gateway/gateway_api.h"
#include "gateway/gateway_connection.h"
#include "model_client/ai_service.h"
#include "platform/log.h"
#include "state/app_state.h"

#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QThreadPool>
#include <sys/socket.h>
#include <unistd.h>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[ModelGateway] ");
const QString kGatewayDomain = QStringLiteral("ModelGateway");
const QString kSocketDomain = QStringLiteral("QAbstractSocket");
// Connections the system holds for accepting: a burst of them (idle ones a local program
// opens, say) would otherwise fill the queue, and the system would drop the next callers'
// connection attempts, which retry only after a second or more.
constexpr int kListenBacklog = 1024;
// A body from this size on is parsed, and its model request built, on a worker of the
// service's own: megabytes of JSON would hold the server thread, which every connection
// shares, for as long. A smaller one is done in place, without the hop.
constexpr qsizetype kConvertInPlaceBytes = 256 * 1024;
// Large bodies converted at once: each holds several copies of its body meanwhile.
constexpr int kConverterThreads = 2;
// An answer's bytes handed over for writing and not yet taken by its client: past the first,
// its model call reads no more of the model's answer until they are down to the second. A
// client that reads slower than the model writes is not made to cost the difference.
constexpr qint64 kHoldReadingAbove = 1024 * 1024;
constexpr qint64 kReadOnBelow = 256 * 1024;
} // namespace

// The server thread's anchor, shared with the answers in flight: they post their writes to
// `host` only while the service is alive.
struct GatewayServerLink {
    QMutex mutex;
    QObject* host = nullptr;
    bool alive = true;
};

// Hands each accepted descriptor on instead of wrapping it in a socket object. Outside the file's
// anonymous namespace: the listener (declared in the header) holds a list of them.
class DescriptorServer : public QTcpServer {
public:
    std::function<void(qintptr)> onDescriptor;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (onDescriptor)
            onDescriptor(descriptor);
        else
            ::close(int(descriptor));
    }
};

namespace {

// Where one request's answer goes: usable from any thread, written on the server thread.
class ResponseChannel {
public:
    ResponseChannel(std::shared_ptr<GatewayServerLink> link, GatewayConnection* connection, QString allowOrigin)
        : m_link(std::move(link)), m_connection(connection), m_allowOrigin(std::move(allowOrigin))
    {
    }

    const QString& allowOrigin() const { return m_allowOrigin; }

    void send(const QByteArray& bytes, bool closeAfter)
    {
        QMutexLocker lock(&m_link->mutex);
        if (!m_link->alive)
            return;
        changeUnsent(bytes.size());
        QPointer<GatewayConnection> connection = m_connection;
        QMetaObject::invokeMethod(
            m_link->host,
            [connection, bytes, closeAfter] {
                if (connection)
                    connection->send(bytes, closeAfter);
            },
            Qt::QueuedConnection);
    }

    // What ends the answer, after what was sent, when its client stops taking it.
    void setStallNotice(const QByteArray& bytes)
    {
        QMutexLocker lock(&m_link->mutex);
        if (!m_link->alive)
            return;
        QPointer<GatewayConnection> connection = m_connection;
        QMetaObject::invokeMethod(
            m_link->host,
            [connection, bytes] {
                if (connection)
                    connection->setStallNotice(bytes);
            },
            Qt::QueuedConnection);
    }

    // Server thread: bytes of the answer have gone out.
    void written(qint64 bytes) { changeUnsent(-bytes); }

    // The model call of this answer; cancelled when the peer has gone away.
    void setCall(const RequestHandle& handle)
    {
        QMutexLocker lock(&m_mutex);
        m_handle = handle;
        if (m_peerGone)
            m_handle.cancel();
        else if (m_readingHeld)
            m_handle.holdReading(true);
    }
    void peerGone()
    {
        QMutexLocker lock(&m_mutex);
        m_peerGone = true;
        if (m_handle)
            m_handle.cancel();
    }
    bool hasPeerGone()
    {
        QMutexLocker lock(&m_mutex);
        return m_peerGone;
    }

    bool finished = false; // main thread: the last bytes have been sent

private:
    void changeUnsent(qint64 bytes)
    {
        QMutexLocker lock(&m_mutex);
        m_unsent += bytes;
        const bool hold = m_unsent > (m_readingHeld ? kReadOnBelow : kHoldReadingAbove);
        if (hold == m_readingHeld)
            return;
        m_readingHeld = hold;
        if (m_handle)
            m_handle.holdReading(hold);
    }

    std::shared_ptr<GatewayServerLink> m_link;
    QPointer<GatewayConnection> m_connection; // dereferenced on the server thread only
    QString m_allowOrigin;
    QMutex m_mutex;
    RequestHandle m_handle;
    bool m_peerGone = false;
    qint64 m_unsent = 0; // handed over for writing, not yet written
    bool m_readingHeld = false;
};

// The model call of one routed request, made on any thread; its callbacks run on the main
// thread and write back.
void callModel(const std::shared_ptr<ResponseChannel>& channel, ModelGateway::OutputType style, bool streamed,
               const QList<Message>& messages, const AIModel& model, double temperature)
{
    using namespace gateway_api;
    const bool openAI = style == ModelGateway::OutputType::openai;
    const auto streamError = [openAI](const QString& message) {
        return openAI ? sseEvent(openAIModelError(message)) : anthropicStreamError(message);
    };
    ChunkCallback onChunk;
    if (streamed) {
        onChunk = [channel, openAI, streamError](const StreamPiece& piece) {
            if (channel->finished)
                return;
            switch (piece.kind) {
            case StreamPiece::Kind::Answer:
                channel->send(openAI ? sseEvent(openAIChunk(piece.text)) : anthropicTextDelta(piece.text), false);
                break;
            case StreamPiece::Kind::Reasoning:
                if (openAI)
                    channel->send(sseEvent(openAIReasoningChunk(piece.text)), false);
                break;
            case StreamPiece::Kind::Error:
                channel->finished = true;
                channel->send(streamError(piece.text), true);
                break;
            }
        };
    }
    ModelCompletion completion = [channel, openAI, streamed, streamError](ModelResult result) {
        if (channel->finished)
            return;
        channel->finished = true;
        if (result.isOk()) {
            if (streamed)
                channel->send(openAI ? sseEvent(openAIFinalChunk()) + sseDone() : anthropicStreamEnd(result.value()), true);
            else
                channel->send(jsonResponse(200, openAI ? openAIReply(result.value()) : anthropicReply(result.value()),
                                           channel->allowOrigin()),
                              true);
            return;
        }
        const QString message = result.error().localizedDescription();
        logLine(kTag + QStringLiteral("模型调用失败: ") + escapedForLog(message));
        if (streamed) {
            channel->send(streamError(message), true);
            return;
        }
        // The model client has sent the call again already; a client that did the same on this
        // 500 would multiply the upstream's requests.
        channel->send(jsonResponse(500, openAI ? openAIModelError(message) : anthropicModelError(message),
                                   channel->allowOrigin(), result.error().retries > 0 ? "x-should-retry: false\r\n" : ""),
                      true);
    };
    const RequestHandle handle = AIService::shared().sendRequest(messages, std::nullopt, model, temperature,
                                                                 std::nullopt, std::nullopt, onChunk, completion);
    channel->setCall(handle);
}

bool isJsonMediaType(const QString& contentType)
{
    return contentType.section(u';', 0, 0).trimmed().toLower() == QLatin1String("application/json");
}

// The body of a routed request: parsed and turned into the model call, which the model client
// builds on this thread (the server thread or a worker) and sends from the main thread. Each
// form of the body is let go once the next is made: the parsed document once its messages are
// taken, the bytes once parsed or, where its long texts are taken as they came, once the model's
// request is built; a large body is held in as few copies as can be.
void convertAndCall(const std::shared_ptr<ResponseChannel>& channel, QByteArray bodyBytes,
                    ModelGateway::OutputType style, const AIModel& model)
{
    using namespace gateway_api;
    if (channel->hasPeerGone())
        return; // left while its body waited for a converter
    const auto refuse = [&channel](int status, const QString& message) {
        channel->send(errorResponse(status, message, channel->allowOrigin()), true);
    };
    auto body = parseRequestBody(std::exchange(bodyBytes, QByteArray()));
    if (!body) {
        logLine(kTag + QStringLiteral("解析请求体失败"));
        refuse(400, QStringLiteral("无效的请求体"));
        return;
    }
    const bool openAI = style == ModelGateway::OutputType::openai;
    const auto messages = openAI ? parseOpenAIMessages(*body) : parseAnthropicMessages(*body);
    if (!messages) {
        refuse(400, QStringLiteral("无效的消息格式"));
        return;
    }
    const bool streamed = wantsStream(body->object);
    const double bodyTemperature = temperature(body->object);
    // Until the model's request is built (here, on this thread): then the body's bytes go too.
    const auto arrivedTexts = body->holdArrivedTexts();
    body.reset();
    logLine(kTag + QStringLiteral("消息数: ") + QString::number(messages->size()) + QStringLiteral("，流式: ")
            + (streamed ? QStringLiteral("true") : QStringLiteral("false")));
    if (channel->hasPeerGone())
        return;
    if (streamed) {
        const QString stalled = QStringLiteral("客户端长时间未读取响应");
        channel->setStallNotice(openAI ? sseEvent(openAIModelError(stalled)) : anthropicStreamError(stalled));
        channel->send(streamHead(channel->allowOrigin()) + (openAI ? QByteArray() : anthropicStreamStart()), false);
    }
    callModel(channel, style, streamed, *messages, model, bodyTemperature);
}

// One complete request, on the server thread: checks, routing, the handler's own answers,
// and the hand-over of the rest: converted here for a small body, on a worker for a large one.
void routeRequest(GatewayConnection* connection, const std::shared_ptr<GatewayServerLink>& link,
                  const ModelGateway& gateway, const AIModel& model, quint16 port, QThreadPool& converters)
{
    using namespace gateway_api;
    const HttpRequest& request = connection->request();
    const QString origin = request.header(QStringLiteral("origin"));
    const bool hasOrigin = request.headers.contains(QStringLiteral("origin"));
    const auto refuse = [connection](int status, const QString& message, const QString& allowOrigin = {}) {
        connection->send(errorResponse(status, message, allowOrigin), true);
    };

    // Only programs on this machine: a web page's request names its own host or origin.
    if (!request.bare && (!isLoopbackHost(request.header(QStringLiteral("host")), port)
                          || (hasOrigin && !isLoopbackOrigin(origin)))) {
        logLine(kTag + QStringLiteral("拒绝非本机请求: ") + escapedForLog(request.method) + u' '
                + escapedForLog(request.path));
        refuse(403, QStringLiteral("只接受来自本机的请求"));
        return;
    }
    const QString allowOrigin = hasOrigin ? origin.trimmed() : QString();
    logLine(kTag + QStringLiteral("请求 ") + escapedForLog(request.method) + u' ' + escapedForLog(request.path)
            + QStringLiteral("，长度: ") + QString::number(request.body.size()));

    const bool openAI = gateway.outputType == ModelGateway::OutputType::openai;
    const QString apiPath = openAI ? QStringLiteral("/v1/chat/completions") : QStringLiteral("/v1/messages");
    if (request.method != QLatin1String("POST") || (request.path != apiPath && request.path != QLatin1String("/"))) {
        refuse(404, QStringLiteral("接口未找到"), allowOrigin);
        return;
    }
    if (!request.bare && !request.hasContentLength && !request.chunked) {
        refuse(411, QStringLiteral("缺少请求体长度"), allowOrigin);
        return;
    }
    if (!isJsonMediaType(request.header(QStringLiteral("content-type")))) {
        refuse(415, QStringLiteral("不支持的媒体类型"), allowOrigin);
        return;
    }
    auto channel = std::make_shared<ResponseChannel>(link, connection, allowOrigin);
    connection->onPeerGone = [channel] { channel->peerGone(); };
    connection->onWritten = [channel](qint64 bytes) { channel->written(bytes); };
    // From here on the connection is reached through the channel alone: the rest may run on a
    // worker, and the answer is written on this thread whenever it comes.
    const qsizetype bodySize = request.body.size();
    auto convert = [channel, body = connection->takeBody(), style = gateway.outputType, model]() mutable {
        convertAndCall(channel, std::exchange(body, QByteArray()), style, model);
    };
    if (bodySize < kConvertInPlaceBytes)
        convert();
    else
        converters.start(std::move(convert));
}

} // namespace

// One gateway's listeners and the connections still reading their request. Server thread.
class GatewayListener : public QObject {
public:
    GatewayListener(const ModelGateway& gateway, const AIModel& model, const GatewayLimits& limits,
                    std::shared_ptr<GatewayServerLink> link, QObject* host, QThreadPool& converters,
                    std::shared_ptr<BodyBudget> budget)
        : m_gateway(gateway), m_model(model), m_limits(limits), m_link(std::move(link)), m_host(host),
          m_converters(converters), m_budget(std::move(budget)), m_counts(std::make_shared<ConnectionCounts>())
    {
    }

    ~GatewayListener() override { stop(); }

    // The listener's error, or none once it listens.
    std::optional<ErrorInfo> listen()
    {
        auto* v4 = new DescriptorServer;
        v4->setListenBacklogSize(kListenBacklog);
        m_servers.append(v4);
        if (!v4->listen(QHostAddress::LocalHost, quint16(m_gateway.port)))
            return ErrorInfo{kSocketDomain, int(v4->serverError()), v4->errorString()};
        m_port = v4->serverPort();
        auto* v6 = new DescriptorServer;
        v6->setListenBacklogSize(kListenBacklog);
        m_servers.append(v6);
        // A system without IPv6 still serves the IPv4 loopback; a taken port is taken on both.
        if (!v6->listen(QHostAddress::LocalHostIPv6, m_port)) {
            if (v6->serverError() == QAbstractSocket::AddressInUseError && m_gateway.port != 0)
                return ErrorInfo{kSocketDomain, int(v6->serverError()), v6->errorString()};
            logLine(kTag + QStringLiteral("IPv6 回环地址不可用: ") + v6->errorString());
            delete m_servers.takeLast();
        }
        for (DescriptorServer* server : std::as_const(m_servers))
            server->onDescriptor = [this](qintptr descriptor) { accept(descriptor); };
        return std::nullopt;
    }

    quint16 port() const { return m_port; }

    void stop()
    {
        qDeleteAll(m_servers);
        m_servers.clear();
        const auto reading = m_reading;
        m_reading.clear();
        for (QObject* object : reading)
            if (auto* connection = static_cast<GatewayConnection*>(object); connection->isReading())
                connection->closeNow();
    }

private:
    void accept(qintptr descriptor)
    {
        if (m_counts->heads >= m_limits.maxHeadConnections && !makeRoomForHead()) {
            refuse(descriptor);
            return;
        }
        // Owned by the thread's host, so that an answer under way outlives a stop.
        auto* connection = new GatewayConnection(descriptor, m_limits, m_counts, m_host, m_budget);
        m_reading.insert(connection);
        connect(connection, &QObject::destroyed, this, [this, connection] { m_reading.remove(connection); });
        connection->onRequest = [this](GatewayConnection* c) {
            m_reading.remove(c);
            routeRequest(c, m_link, m_gateway, m_model, m_port, m_converters);
        };
    }

    // The connection that has waited longest for its head gives its place; false when every
    // head's place is held by an answer going out (an error, lingering).
    bool makeRoomForHead()
    {
        GatewayConnection* oldest = nullptr;
        for (QObject* object : std::as_const(m_reading)) {
            auto* connection = static_cast<GatewayConnection*>(object);
            if (connection->isReadingHead() && (!oldest || connection->acceptedAt() < oldest->acceptedAt()))
                oldest = connection;
        }
        if (!oldest)
            return false;
        oldest->makeRoom();
        return true;
    }

    // No room even for a head: 503 with the time to come back, written and closed at once.
    void refuse(qintptr descriptor)
    {
        logLine(kTag + QStringLiteral("连接数已达上限，拒绝新连接"));
        const QByteArray answer = errorResponse(503, QStringLiteral("连接数已达上限，请稍后重试"), {},
                                                "Retry-After: 1\r\n");
        ::send(int(descriptor), answer.constData(), size_t(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(int(descriptor));
    }

    ModelGateway m_gateway;
    AIModel m_model;
    GatewayLimits m_limits;
    std::shared_ptr<GatewayServerLink> m_link;
    QObject* m_host;
    QThreadPool& m_converters;
    std::shared_ptr<BodyBudget> m_budget;
    std::shared_ptr<ConnectionCounts> m_counts;
    QList<DescriptorServer*> m_servers;
    QSet<QObject*> m_reading;
    quint16 m_port = 0;
};

GatewayService& GatewayService::shared()
{
    // Never destroyed: answers in flight at exit may still hold its link.
    static auto* instance = new GatewayService;
    return *instance;
}

GatewayService::GatewayService(const GatewayLimits& limits, QObject* parent)
    : QObject(parent), m_limits(limits), m_link(std::make_shared<GatewayServerLink>()),
      m_budget(std::make_shared<BodyBudget>(limits.maxHeldBodyBytes))
{
    // Model calls are built off the main thread; the model client is made here, on it.
    AIService::shared();
    m_converters.setObjectName(QStringLiteral("tegu-gateway-convert"));
    m_converters.setMaxThreadCount(kConverterThreads);
    m_thread.setObjectName(QStringLiteral("tegu-gateway"));
    m_link->host = new QObject;
    m_link->host->moveToThread(&m_thread);
    m_thread.start();
}

GatewayService::~GatewayService()
{
    stopAll();
    {
        QMutexLocker lock(&m_link->mutex);
        m_link->alive = false;
    }
    QObject* host = m_link->host;
    QMetaObject::invokeMethod(host, [host] { qDeleteAll(host->children()); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    delete host;
}

VoidResult<ErrorInfo> GatewayService::startServer(const ModelGateway& gateway, const AIModel& model)
{
    if (m_runningServers.contains(gateway.id))
        return makeErr(ErrorInfo{kGatewayDomain, 1, QStringLiteral("服务器已在运行")});
    if (gateway.port < 0 || gateway.port > 65535)
        return makeErr(AppState::gatewayPortInvalidError());

    GatewayListener* listener = nullptr;
    std::optional<ErrorInfo> error;
    QMetaObject::invokeMethod(
        m_link->host,
        [&] {
            listener = new GatewayListener(gateway, model, m_limits, m_link, m_link->host, m_converters, m_budget);
            error = listener->listen();
            if (error) {
                delete listener;
                listener = nullptr;
            }
        },
        Qt::BlockingQueuedConnection);
    if (error) {
        logLine(kTag + QStringLiteral("服务器启动失败: ") + error->text);
        return makeErr(*error);
    }
    m_runningServers.insert(gateway.id, RunningServer{listener, listener->port()});
    logLine(kTag + QStringLiteral("服务器已启动，监听端口 ") + QString::number(gateway.port) + QStringLiteral("，类型: ")
            + ModelGateway::rawValue(gateway.outputType));
    emit runningChanged();
    return Unit{};
}

void GatewayService::stopServer(const QUuid& gatewayId)
{
    const auto it = m_runningServers.constFind(gatewayId);
    if (it == m_runningServers.cend())
        return;
    GatewayListener* listener = it->listener;
    m_runningServers.erase(it);
    QMetaObject::invokeMethod(m_link->host, [listener] { delete listener; }, Qt::BlockingQueuedConnection);
    logLine(kTag + QStringLiteral("服务器已停止"));
    emit runningChanged();
}

void GatewayService::stopAll()
{
    const auto ids = m_runningServers.keys();
    for (const QUuid& id : ids)
        stopServer(id);
}

quint16 GatewayService::listeningPort(const QUuid& gatewayId) const
{
    return m_runningServers.value(gatewayId).port;
}

} // namespace tegu
