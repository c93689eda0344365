#include "protocols/mcp_http_stream.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/peer_limits.h"
#include "protocols/mcp_http_exchange.h"
#include "protocols/mcp_http_post.h"
#include "protocols/sse_manager.h"
#include "state/helpers.h"
#include "state/json_codec.h"
#include "platform/text.h"

#include <QNetworkReply>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <memory>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[MCP] ");
} // namespace

namespace mcp {

namespace {
std::atomic<int> g_requestTimeoutMs{60000};
std::atomic<int> g_requestTotalMs{300000};
std::atomic<int> g_toolCallDeadlineMs{60000};
std::atomic<qint64> g_nextId{3}; // 1 and 2 belong to the handshake
} // namespace

// A peer may send faster than the worker reads: past this much handed to the worker and not
// yet read, nothing more is taken from the reply (whose own buffer is bounded) until the
// worker has caught up.
qsizetype readerBacklogLimit() { return qsizetype(4) << 20; }

void setRequestTimeoutMs(int ms) { g_requestTimeoutMs = ms; }
int requestTimeoutMs() { return g_requestTimeoutMs; }
void setRequestTotalMs(int ms) { g_requestTotalMs = ms; }
int requestTotalMs() { return g_requestTotalMs; }
void setToolCallDeadlineMs(int ms) { g_toolCallDeadlineMs = ms; }
int toolCallDeadlineMs() { return g_toolCallDeadlineMs; }
qint64 nextRequestId() { return g_nextId.fetch_add(1); }

namespace {
// Main thread only, as every hand-over to the reader is.
bool g_readersStopped = false;
// Read by the reader's tasks: set before the thread is waited for, so what is queued behind the
// task under way ends at once.
std::atomic<bool> g_readerClosing{false};

QThreadPool& readerPool()
{
    // One thread, tasks in order. Never destroyed: stopReaders ends its thread.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setObjectName(QStringLiteral("mcp-readers"));
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}
} // namespace

void onReader(std::function<void()> task)
{
    if (g_readersStopped)
        return;
    readerPool().start([task = std::move(task)] {
        if (!g_readerClosing.load())
            task();
    });
}

void stopReaders()
{
    if (std::exchange(g_readersStopped, true))
        return;
    g_readerClosing = true;
    // Waits for the task under way, then joins the thread: it is gone before the exit
    // handlers destroy what its tasks use (the log's patterns, say).
    readerPool().waitForDone();
}

std::optional<QUrl> parseServiceURL(const QString& text)
{
    return httpURL(text);
}

QString platformErrorText(int code, QString text, const QUrl& url)
{
    // A socket's own text names no host: the address does.
    if (code == QNetworkReply::HostNotFoundError && !url.host().isEmpty())
        return text::networkErrorLabel(code) + QStringLiteral("：") + url.host();
    const QString shown = urlForLog(url);
    for (const QString& form : {url.toString(), url.toString(QUrl::FullyEncoded), url.toDisplayString()})
        text.replace(form, shown);
    return text::networkErrorText(code, text);
}

void postRPC(const QUrl& url, const HeaderList& headers, const QByteArray& body, std::optional<qint64> id,
             std::function<void(PostOutcome)> done, std::optional<int> totalMs)
{
    const int idleMs = requestTimeoutMs();
    const int deadlineMs = totalMs.value_or(requestTotalMs());
    auto* exchange = new HttpExchange("POST", url, headers, body, idleMs);

    // The reader is the worker's once created; everything else is the main thread's.
    struct State {
        std::optional<RPCReplyReader> reader;
        std::atomic<bool> readerDone{false}; // the worker has handed the answer over
        std::atomic<qsizetype> backlog{0};   // bytes handed to the worker, not yet read
        bool typed = false;
        bool finished = false;
        bool deadlinePassed = false;
        qsizetype unreadBytes = 0; // of a body nobody reads (the reply to a notification)
        std::function<void(PostOutcome)> done;
    };
    auto state = std::make_shared<State>();
    if (id)
        state->reader.emplace(*id);
    state->done = std::move(done);

    auto complete = [state, exchange, id, url, idleMs, deadlineMs](bool answeredEarly,
                                                                   std::optional<MCPResult<QJsonObject>> answer) {
        if (state->finished)
            return;
        state->finished = true;
        state->readerDone = true; // what the worker still holds is not read any more
        PostOutcome outcome;
        outcome.status = exchange->status();
        outcome.responseHeaders = exchange->headers();
        const HttpExchange::Failure failure = exchange->failure();
        const bool silent = !answeredEarly && failure == HttpExchange::Failure::idle;
        if (silent)
            logLine(kTag + QStringLiteral("请求超过空闲时限，已结束"));
        if (state->deadlinePassed) {
            outcome.transportError = MCPError::timedOut(
                outcome.status ? MCPError::Wait::Unfinished : MCPError::Wait::Unanswered, deadlineMs);
        } else if (silent) {
            outcome.transportError = MCPError::timedOut(MCPError::Wait::Silent, idleMs);
        } else if (state->unreadBytes > kMaxPeerMessageBytes) {
            outcome.transportError = MCPError::tooLarge();
        } else if (const QString text = exchange->failureText(); !text.isEmpty() && !answeredEarly) {
            // Cut, malformed framing, a head past its bound, a redirect not followed: said as
            // such, not as a body that does not parse.
            logLine(kTag + text);
            outcome.transportError = MCPError::other(text);
        } else if (!outcome.status && !answeredEarly) {
            if (failure == HttpExchange::Failure::network)
                outcome.transportError = MCPError::other(
                    platformErrorText(exchange->networkErrorCode(), exchange->networkErrorText(), url));
            else
                outcome.transportError = MCPError::invalidResponse();
        } else if (id) {
            outcome.answer = answer.value_or(makeErr(MCPError::invalidResponse()));
            // A refusal whose body is no answer (a proxy's 502 page, say) is said by its status.
            const int status = outcome.status.value_or(200);
            if (!*outcome.answer && (status < 200 || status >= 300))
                outcome.answer = makeErr(MCPError::serverError(QStringLiteral("HTTP ") + QString::number(status)));
        }
        // Ended before the body, or done with: nothing more is read from the connection.
        QObject::disconnect(exchange, nullptr, nullptr, nullptr);
        exchange->abort();
        exchange->deleteLater();
        auto doneFn = std::move(state->done);
        doneFn(std::move(outcome));
    };

    // Decoding and parsing happen on the reader worker, in arrival order; the main thread
    // gets the finished answer. atEnd: the body is complete.
    auto feed = [state, exchange, complete](const QByteArray& bytes, bool atEnd) {
        std::optional<QByteArray> contentType;
        if (!state->typed) {
            state->typed = true;
            contentType = exchange->header("content-type");
        }
        QPointer<HttpExchange> target(exchange);
        state->backlog += bytes.size();
        onReader([state, bytes, atEnd, contentType, target, complete]() {
            // Past the limit the main thread stopped taking bytes: it takes them again now.
            const bool resume = state->backlog.fetch_sub(bytes.size()) >= readerBacklogLimit();
            if (resume) {
                postToMain([target]() {
                    if (target)
                        QMetaObject::invokeMethod(target.data(), "bodyRead");
                });
            }
            if (state->readerDone)
                return;
            if (contentType)
                state->reader->setContentType(*contentType);
            const bool enough = state->reader->feed(bytes);
            if (!enough && !atEnd)
                return;
            state->readerDone = true;
            MCPResult<QJsonObject> answer = state->reader->finish();
            postToMain([state, target, complete, enough, answer = std::move(answer)]() {
                if (target && !state->finished)
                    complete(enough, answer);
            });
        });
    };

    // The idle time-out does not end a peer that sends a byte now and then: the whole request
    // has a deadline of its own.
    QTimer::singleShot(deadlineMs, exchange, [state, complete]() {
        if (state->finished)
            return;
        logLine(kTag + QStringLiteral("请求超过总时限，已结束"));
        state->deadlinePassed = true;
        complete(true, std::nullopt);
    });
    QObject::connect(exchange, &HttpExchange::bodyRead, exchange, [state, exchange, complete, feed]() {
        // Once the worker has found the answer or the limit, nothing more is read: the request
        // ends as soon as that reaches this thread.
        if (state->finished || state->readerDone)
            return;
        if (state->reader && state->backlog >= readerBacklogLimit())
            return; // the worker asks again once it has caught up
        const QByteArray bytes = exchange->take();
        if (!state->reader) {
            // Not read, but not followed for ever either.
            state->unreadBytes += bytes.size();
            if (state->unreadBytes > kMaxPeerMessageBytes)
                complete(true, std::nullopt);
            return;
        }
        feed(bytes, false);
    });
    QObject::connect(exchange, &HttpExchange::finished, exchange, [state, exchange, complete, feed]() {
        if (state->finished)
            return;
        const QByteArray rest = exchange->take();
        // Without a head there is no body to read, and a redirect's body is not the answer: the
        // failure is the outcome. A cut body is read still: the answer may be in it.
        const HttpExchange::Failure failure = exchange->failure();
        if (!state->reader || !exchange->status() || failure == HttpExchange::Failure::redirect
            || failure == HttpExchange::Failure::tooManyRedirects) {
            complete(false, std::nullopt);
            return;
        }
        feed(rest, true);
    });
}

} // namespace mcp

namespace {

const QByteArray kContentType = QByteArrayLiteral("Content-Type");
const QByteArray kAccept = QByteArrayLiteral("Accept");
const QByteArray kSessionHeader = QByteArrayLiteral("mcp-session-id");
const QByteArray kJSON = QByteArrayLiteral("application/json");
const QByteArray kAcceptBoth = QByteArrayLiteral("application/json,text/event-stream");

mcp::HeaderList handshakeHeaders(const MCPHeaders& custom, const std::optional<QString>& sessionId)
{
    mcp::HeaderList list{{kContentType, kJSON}, {kAccept, kAcceptBoth}};
    if (sessionId)
        list.append({kSessionHeader, sessionId->toUtf8()});
    list += mcp::customHeaderList(custom);
    return mcp::mergeHeaders(list);
}

mcp::HeaderList callHeaders(const MCPHeaders& custom, const std::optional<QString>& sessionId)
{
    mcp::HeaderList list{{kContentType, kJSON}, {kAccept, kAcceptBoth}};
    list += mcp::customHeaderList(custom);
    if (sessionId)
        list.append({kSessionHeader, sessionId->toUtf8()});
    return mcp::mergeHeaders(list);
}

// The session identifier named by the initialize reply's header fields; one too long for a
// stored service to keep is refused.
MCPResult<QString> sessionIdFromHeaders(const mcp::HeaderList& fields)
{
    std::optional<QByteArray> sessionId;
    std::optional<QByteArray> requestId;
    for (const auto& [name, value] : fields) {
        // Only the name: header values may carry secrets.
        logLine(kTag + QStringLiteral("Header: ") + escapedForLog(QString::fromLatin1(name.left(200))));
        const QByteArray lower = name.toLower();
        if (lower == "mcp-session-id") {
            sessionId = value;
            break;
        }
        if (lower == "x-request-id")
            requestId = value;
    }
    const bool named = sessionId.has_value();
    if (!named && requestId)
        sessionId = requestId;
    if (sessionId && sessionId->size() > MCPService::kMaxPeerIdBytes) {
        const QString text = QStringLiteral("服务器发送的会话 ID 过长（%1），超过 %2，未连接")
                                 .arg(text::formatFileSize(sessionId->size()),
                                      text::formatFileSize(MCPService::kMaxPeerIdBytes));
        logLine(kTag + text);
        return makeErr(MCPError::other(text));
    }
    const QString id = sessionId ? QString::fromUtf8(*sessionId) : json::uuidText(QUuid::createUuid());
    if (!named)
        logLine(kTag + QStringLiteral("警告: 未在响应头中找到 mcp-session-id，使用临时 ID: ") + redacted(id));
    logLine(kTag + QStringLiteral("收到会话 ID: ") + redacted(id));
    return id;
}

// The server no longer knows the session the request carried: a 404, or a 400 whose
// JSON-RPC error names the session (how some servers answer a session lost in a restart).
bool sessionIsGone(const mcp::PostOutcome& out)
{
    if (out.status == 404)
        return true;
    if (out.status != 400 || !out.answer || !out.answer->isOk())
        return false;
    const QJsonValue message =
        out.answer->value().value(QStringLiteral("error")).toObject().value(QStringLiteral("message"));
    return message.toString().contains(QLatin1String("session"), Qt::CaseInsensitive);
}

// initialize and notifications/initialized; yields the session identifier once the
// notification has been answered (servers may refuse requests before it).
void openSession(const QUrl& url, const MCPHeaders& headers, std::function<void(const QString&)> onSessionId,
                 std::function<void(MCPResult<QString>)> done)
{
    mcp::postRPC(url, handshakeHeaders(headers, std::nullopt), mcp::initializeBody(1), 1,
                 [url, headers, onSessionId = std::move(onSessionId), done = std::move(done)](mcp::PostOutcome out) {
                     if (out.transportError) {
                         done(makeErr(*out.transportError));
                         return;
                     }
                     // A server that answers initialize with an error refuses the session.
                     if (auto refusal = out.answer && out.answer->isOk() ? mcp::initializeRefusal(out.answer->value())
                                                                         : std::nullopt) {
                         done(makeErr(*refusal));
                         return;
                     }
                     const MCPResult<QString> named = sessionIdFromHeaders(out.responseHeaders);
                     if (!named) {
                         done(makeErr(named.error()));
                         return;
                     }
                     const QString sessionId = named.value();
                     if (onSessionId)
                         onSessionId(sessionId);
                     mcp::postRPC(url, handshakeHeaders(headers, sessionId), mcp::initializedNotificationBody(),
                                  std::nullopt, [sessionId, done](mcp::PostOutcome) { done(sessionId); });
                 });
}

void listTools(const QUrl& url, const QUuid& serviceId, const MCPHeaders& headers, const QString& sessionId,
               bool mayReopen, MCPSessionIdCallback onSessionId, MCPToolsCompletion completion)
{
    mcp::postRPC(
        url, handshakeHeaders(headers, sessionId), mcp::toolsListBody(2), 2,
        [=](mcp::PostOutcome out) {
            if (out.transportError) {
                completion(makeErr(*out.transportError));
                return;
            }
            if (mayReopen && sessionIsGone(out)) {
                openSession(url, headers, onSessionId, [=](MCPResult<QString> opened) {
                    if (!opened) {
                        completion(makeErr(opened.error()));
                        return;
                    }
                    listTools(url, serviceId, headers, opened.value(), false, onSessionId, completion);
                });
                return;
            }
            const MCPResult<QJsonObject>& answer = *out.answer;
            if (!answer) {
                completion(makeErr(answer.error()));
                return;
            }
            completion(mcp::parseToolsListResponse(answer.value(), serviceId));
        });
}

void sendToolCall(const QUrl& url, const MCPHeaders& headers, const std::optional<QString>& sessionId,
                  const QString& toolName, const QJsonObject& arguments, bool mayReopen,
                  MCPSessionIdCallback onNewSessionId, MCPCallCompletion completion)
{
    const qint64 id = mcp::nextRequestId();
    mcp::postRPC(url, callHeaders(headers, sessionId), mcp::toolsCallBody(id, toolName, arguments), id,
                 [=](mcp::PostOutcome out) {
                     if (out.transportError) {
                         completion(makeErr(*out.transportError));
                         return;
                     }
                     if (sessionId && mayReopen && sessionIsGone(out)) {
                         openSession(url, headers, onNewSessionId, [=](MCPResult<QString> opened) {
                             if (!opened) {
                                 completion(makeErr(opened.error()));
                                 return;
                             }
                             sendToolCall(url, headers, opened.value(), toolName, arguments, false, onNewSessionId,
                                          completion);
                         });
                         return;
                     }
                     const MCPResult<QJsonObject>& answer = *out.answer;
                     if (!answer) {
                         completion(makeErr(answer.error()));
                         return;
                     }
                     completion(mcp::parseToolCallResponse(answer.value()));
                 },
                 mcp::toolCallDeadlineMs());
}

// The completion with what a server echoed of the custom header values masked in its error:
// the text is logged and reaches the user.
template <typename T>
std::function<void(MCPResult<T>)> maskingErrors(const MCPHeaders& headers, std::function<void(MCPResult<T>)> completion)
{
    const QStringList secrets = mcp::headerSecrets(headers);
    if (secrets.isEmpty())
        return completion;
    return [secrets, completion = std::move(completion)](MCPResult<T> result) {
        if (!result)
            completion(makeErr(mcp::maskedError(result.error(), secrets)));
        else
            completion(std::move(result));
    };
}

} // namespace

void connectHTTPStream(const QUrl& url, const QUuid& serviceId, const MCPHeaders& headers,
                       MCPSessionIdCallback onSessionId, MCPToolsCompletion reported)
{
    MCPToolsCompletion completion = maskingErrors(headers, std::move(reported));
    openSession(url, headers, onSessionId, [=](MCPResult<QString> opened) {
        if (!opened) {
            completion(makeErr(opened.error()));
            return;
        }
        listTools(url, serviceId, headers, opened.value(), true, onSessionId, completion);
    });
}

void callMCPTool(const QUuid& serviceId, const QString& url, MCPService::MCPMode mode, const MCPHeaders& headers,
                 const std::optional<QString>& sessionId, const QString& toolName, const QJsonObject& arguments,
                 MCPCallCompletion completion, MCPSessionIdCallback onNewSessionId)
{
    if (mode == MCPService::MCPMode::sse) {
        SSEManager::shared().callTool(serviceId, toolName, arguments, std::move(completion));
        return;
    }
    const std::optional<QUrl> parsed = mcp::parseServiceURL(url);
    if (!parsed) {
        postToMain([completion = std::move(completion)]() { completion(makeErr(MCPError::invalidURL())); });
        return;
    }
    sendToolCall(*parsed, headers, sessionId, toolName, arguments, true, std::move(onNewSessionId),
                 maskingErrors(headers, std::move(completion)));
}

} // namespace tegu
