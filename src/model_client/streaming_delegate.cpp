#include "model_client/streaming_delegate.h"

#include "model_client/ai_service.h"
#include "model_client/chat_response.h"
#include "model_client/reply_guard.h"
#include "platform/log.h"
#include "state/json_codec.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <utility>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[Streaming] ");
const QString kDelegateTag = QStringLiteral("[StreamingDelegate] ");

// A redirect's answer is no part of the stream: followed, the next hop's answer is; not
// followed, its status and body are what the call says.
bool isRedirect(int status) { return status >= 300 && status <= 399; }
} // namespace

qint64 StreamingDelegate::State::inFlight()
{
    QMutexLocker lock(&outboxMutex);
    return queuedBytes.load() + outboxBytes;
}

bool StreamingDelegate::State::post(const StreamPiece& piece)
{
    QMutexLocker lock(&outboxMutex);
    const bool joins = !outbox.isEmpty() && outbox.last().kind == piece.kind && piece.kind != StreamPiece::Kind::Error;
    if (joins)
        outbox.last().text += piece.text;
    else
        outbox.append(piece);
    outboxBytes += piece.text.size() * qint64(sizeof(QChar));
    return !std::exchange(deliveryQueued, true);
}

StreamingDelegate::StreamingDelegate(AIService& service, QElapsedTimer startTime, const QUuid& requestId,
                                     detail::ChunkForwarder chunks, bool hasChunkCallback, detail::AttemptReport report)
    : m_service(service.lifetime()), m_startTime(startTime), m_requestId(requestId), m_report(std::move(report)),
      m_hops(kTag)
{
    // Pieces wait in the outbox; one main-thread delivery takes all that arrived meanwhile,
    // in stream order. The main thread is reached from the parse (which may run on it) by a
    // posted call, never from inside it.
    m_state = std::make_shared<State>(StreamChunkParser::PieceSink());
    std::weak_ptr<State> weakState = m_state;
    m_state->parser = StreamChunkParser([weakState](const StreamPiece& piece) {
        const auto state = weakState.lock();
        if (state && state->post(piece))
            postToMain([state] { queueDelivery(state); });
    });
    m_state->chunks = std::move(chunks);
    m_queue = std::make_unique<SerialQueue>(QStringLiteral("com.tegu.streaming"), service.streamWorkers());
    logLine(kDelegateTag + QStringLiteral("Initialized with requestId ") + json::uuidText(requestId)
            + QStringLiteral(", onStream is ") + (hasChunkCallback ? QStringLiteral("SET") : QStringLiteral("NIL")));
}

StreamingDelegate::~StreamingDelegate()
{
    m_state->ended = true;
    if (m_reply) {
        if (m_guard)
            m_guard->detach();
        detail::stopReply(m_reply); // its connection closes rather than go back to the pool
        m_reply->deleteLater();
    }
    m_queue.reset(); // waits for a parse still running
}

void StreamingDelegate::start(const QNetworkProxy& proxy, const PreparedRequest& request, int idleMs, int totalMs)
{
    m_self = shared_from_this();
    m_secrets = request.secrets();
    m_state->parser.setSecrets(m_secrets);
    const std::weak_ptr<StreamingDelegate> weak = m_self;
    m_state->resume = [weak] {
        if (auto s = weak.lock())
            s->onData();
    };
    logLine(kTag + QStringLiteral("Creating data task..."));
    m_proxy = proxy;
    m_request = request;
    m_idleMs = idleMs;
    m_totalMs = totalMs;
    m_sentAt.start();
    send(totalMs);
    logLine(kTag + QStringLiteral("Task resumed for requestId ") + json::uuidText(m_requestId));
}

void StreamingDelegate::send(int totalMs)
{
    const std::weak_ptr<StreamingDelegate> weak = m_self;
    const auto service = m_service.lock();
    if (!service) {
        // the service and its workers are gone: nothing goes out, the call ends stopped
        m_state->ended = true;
        m_finishQueued = true;
        postToMain([weak] {
            if (auto s = weak.lock())
                s->endDelivery(ModelResult(makeErr(ModelError::cancelled())));
        });
        return;
    }
    m_reply = service->send(m_request, m_proxy, m_idleMs, kReplyReadBufferBytes,
                            m_resent ? AIService::Connection::New : AIService::Connection::Pooled);
    m_guard = new detail::ReplyGuard(m_reply, totalMs, detail::ReplyGuard::Body::CallerReads, kMaxStreamBytes);
    QObject::connect(m_reply, &QNetworkReply::metaDataChanged, m_guard, [weak] {
        if (auto s = weak.lock())
            s->checkServerStatus();
    });
    QObject::connect(m_reply, &QNetworkReply::readyRead, m_guard, [weak] {
        if (auto s = weak.lock())
            s->onData();
    });
    QObject::connect(m_reply, &QNetworkReply::finished, m_guard, [weak] {
        if (auto s = weak.lock())
            s->onFinished();
    });
}

std::optional<APIResponse> StreamingDelegate::abort()
{
    auto keep = shared_from_this();
    m_userAborted = true;
    // What arrived before the stop is the caller's text: the bytes still waiting for the parse
    // are parsed here, and every piece waiting for its delivery is handed over now, ahead of
    // the end. Nothing is delivered after this.
    m_state->resume = {};
    std::optional<APIResponse> ended;
    if (!m_state->ended) {
        ended = takeInWhatWasRead();
        deliverPieces(m_state);
    }
    m_state->stopped = true;
    m_state->ended = true;
    if (m_reply)
        detail::stopReply(m_reply);
    return ended;
}

std::optional<APIResponse> StreamingDelegate::takeInWhatWasRead()
{
    const std::weak_ptr<StreamingDelegate> weak = shared_from_this();
    consumeRead(*m_state, weak);
    QMutexLocker parse(&m_state->parseMutex);
    const bool errorBody = m_status && *m_status >= 400;
    // What the reply holds has reached us too (its buffer is bounded).
    const auto replyStatus = m_reply ? detail::httpStatusOf(m_reply) : std::nullopt;
    const bool redirect = replyStatus && isRedirect(*replyStatus);
    if (m_reply && !redirect && m_guard && !m_guard->violation() && !m_state->ended && m_reply->isOpen()) {
        const QByteArray held = m_reply->readAll();
        if (!held.isEmpty() && m_guard->admit(held.size())) {
            m_bytesRead += held.size();
            consume(*m_state, held, errorBody, weak);
        }
    }
    StreamChunkParser& parser = m_state->parser;
    if (m_state->ended || errorBody || parser.overflowed() || !parser.sawAnswerEnd())
        return std::nullopt;
    return parser.makeResponse(double(m_startTime.nsecsElapsed()) / 1e9, m_status.value_or(200));
}

void StreamingDelegate::holdReading(bool held)
{
    m_state->held = held;
    // What arrived while held waits in the reply, which says so no more.
    if (!held && m_state->resume)
        m_state->resume();
}

void StreamingDelegate::failWith(const ModelError& error)
{
    m_state->ended = true;
    if (m_guard)
        m_guard->fail(error);
}

void StreamingDelegate::checkServerStatus()
{
    if (!m_reply)
        return;
    const auto status = detail::httpStatusOf(m_reply);
    if (!status || isRedirect(*status) || m_status == status)
        return;
    m_status = status;
    if (*status < 500 || *status > 599)
        return;
    auto keep = shared_from_this();
    logLine(kTag + QStringLiteral("收到 5xx 服务器错误响应，状态码: %1").arg(*status));
    // No body is read. The reply is dropped rather than aborted: Qt raises the status's own
    // error on it later, and on an aborted reply that is a second error it warns about.
    m_state->ended = true;
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    // Only this stream's handlers go: Qt's own connections of the reply must stay, so that
    // deleting it still ends the request and closes its connection.
    if (m_guard)
        m_guard->detach();
    reply->deleteLater();
    queueEnd(ModelError::fromService(AIServiceError::serverError(*status)), *status);
}

void StreamingDelegate::onData()
{
    if (!m_reply || m_state->ended || !m_guard || m_guard->violation() || m_state->held)
        return;
    // Leave the rest in the reply (and so on the connection) while the queues are full.
    if (m_state->inFlight() > kMaxInFlightBytes) {
        m_state->paused = true;
        if (m_state->inFlight() > kMaxInFlightBytes)
            return;
        m_state->paused = false;
    }
    const QByteArray bytes = m_reply->readAll();
    if (bytes.isEmpty() || !m_guard->admit(bytes.size()))
        return;
    // A redirect's own answer is kept aside until it is known whether it is followed.
    if (const auto status = detail::httpStatusOf(m_reply); status && isRedirect(*status)) {
        m_redirectBody.append(bytes.left(kErrorBodyLimit - m_redirectBody.size()));
        return;
    }
    m_bytesRead += bytes.size();
    const bool errorBody = m_status && *m_status >= 400;
    // A little data with nothing queued ahead of it is parsed here: the hop to a worker and
    // back would take longer than the parse. With queuedBytes back to 0 every byte read
    // before is parsed, or is being parsed under the lock taken here.
    if (bytes.size() <= detail::kParseInPlaceBytes && m_state->queuedBytes.load() == 0) {
        QMutexLocker parse(&m_state->parseMutex);
        consume(*m_state, bytes, errorBody, shared_from_this());
        return;
    }
    queueRead(bytes, errorBody);
}

void StreamingDelegate::queueRead(const QByteArray& bytes, bool errorBody)
{
    m_state->queuedBytes += bytes.size();
    {
        QMutexLocker lock(&m_state->readMutex);
        m_state->read.append({bytes, errorBody});
    }
    m_queue->async([state = m_state, weak = std::weak_ptr<StreamingDelegate>(shared_from_this())] {
        consumeRead(*state, weak);
        if (state->paused.exchange(false))
            postToMain([state] {
                if (state->resume)
                    state->resume();
            });
    });
}

void StreamingDelegate::consumeRead(State& state, const std::weak_ptr<StreamingDelegate>& weak)
{
    // One piece of bytes at a time, taken under the parser's lock so that the worker and a
    // stop on the main thread parse them in the order read.
    for (;;) {
        QMutexLocker parse(&state.parseMutex);
        ReadBytes next;
        {
            QMutexLocker lock(&state.readMutex);
            if (state.read.isEmpty())
                return;
            next = state.read.takeFirst();
        }
        consume(state, next.bytes, next.errorBody, weak);
        state.queuedBytes -= next.bytes.size();
    }
}

void StreamingDelegate::consume(State& state, const QByteArray& bytes, bool errorBody,
                                const std::weak_ptr<StreamingDelegate>& weak)
{
    if (state.ended)
        return;
    if (errorBody) {
        if (state.errorBody.size() < kErrorBodyLimit)
            state.errorBody.append(bytes.left(kErrorBodyLimit - state.errorBody.size()));
    } else if (!state.parser.feed(bytes)) {
        state.ended = true;
        postToMain([weak] {
            if (auto s = weak.lock())
                s->failWith(ModelError::fromService(
                    AIServiceError::replyTooLarge(QStringLiteral("单行数据"), StreamLineSplitter::kMaxLineBytes)));
        });
    }
}

void StreamingDelegate::queueDelivery(const std::shared_ptr<State>& state)
{
    const qint64 since = state->lastDelivery.isValid() ? state->lastDelivery.elapsed() : kDeliveryIntervalMs;
    if (since >= kDeliveryIntervalMs)
        deliverPieces(state);
    else
        postAfter(int(kDeliveryIntervalMs - since), QCoreApplication::instance(), [state] { deliverPieces(state); });
}

void StreamingDelegate::deliverPieces(const std::shared_ptr<State>& state)
{
    {
        QMutexLocker lock(&state->outboxMutex);
        state->delivering.append(std::move(state->outbox));
        state->outbox.clear();
        state->outboxBytes = 0;
        state->deliveryQueued = false;
    }
    state->lastDelivery.start();
    // One piece at a time from the shared list: a stop during a piece's delivery hands over
    // the rest itself.
    while (!state->stopped && !state->delivering.isEmpty()) {
        const StreamPiece piece = state->delivering.takeFirst();
        if (state->chunks)
            state->chunks(piece);
    }
    if (state->paused.exchange(false) && state->resume)
        state->resume();
}

void StreamingDelegate::onFinished()
{
    auto keep = shared_from_this();
    if (!m_reply || m_finishQueued)
        return;
    checkServerStatus();
    if (!m_reply || m_finishQueued)
        return; // rejected by its status
    QNetworkReply* reply = m_reply;
    if (!m_userAborted && !m_state->ended && m_guard && !m_guard->violation()) {
        if (const auto hop = m_hops.next(reply, true)) {
            m_redirectBody.clear();
            m_reply = nullptr;
            m_guard->detach();
            reply->deleteLater();
            if (hop->isErr()) {
                m_state->ended = true;
                queueEnd(hop->error(), detail::httpStatusOf(reply).value_or(0));
                return;
            }
            m_request.url = hop->value();
            send(detail::remainingMs(m_totalMs, m_sentAt.elapsed()));
            return;
        }
    }
    // The rest the reply still holds, unless the call has already ended (a reply that timed
    // out is closed and holds nothing).
    QByteArray rest;
    if (!m_state->ended && m_guard && !m_guard->violation() && reply->isOpen()) {
        rest = reply->readAll();
        m_guard->admit(rest.size());
        m_bytesRead += rest.size();
    }
    m_reply = nullptr;
    if (m_guard)
        m_guard->detach();
    reply->deleteLater();
    if (!m_resent && !m_userAborted && !m_state->ended && m_guard && !m_guard->violation()
        && detail::mayResend(reply)) {
        m_resent = true;
        logLine(kTag + QStringLiteral("服务器在应答前关闭了连接，请求在新连接上再发一次"));
        send(detail::remainingMs(m_totalMs, m_sentAt.elapsed()));
        return;
    }

    std::optional<ModelError> error = m_guard ? m_guard->violation() : std::nullopt;
    // A network failure under the transfer: the lines that arrived before it are still
    // delivered, ahead of the error. A stop of our own drops them.
    const bool keepArrived = !error && !m_userAborted;
    if (!error)
        error = detail::transportErrorOf(reply, m_userAborted, false);
    if (error && !keepArrived)
        m_state->ended = true; // bytes still queued are dropped
    const int status = detail::httpStatusOf(reply).value_or(200);
    if (isRedirect(status)) {
        // Not followed (a 300, or no address to go to): said as an error status is.
        rest = m_redirectBody.append(rest.left(kErrorBodyLimit - m_redirectBody.size()));
        m_redirectBody.clear();
    }
    if (keepArrived && !rest.isEmpty())
        queueRead(rest, (m_status && *m_status >= 400) || isRedirect(status));
    logLine(kTag + QStringLiteral("Transfer ended, %1 bytes read").arg(m_bytesRead));
    queueEnd(error, status);
}

void StreamingDelegate::queueEnd(const std::optional<ModelError>& error, int status)
{
    m_finishQueued = true;
    const std::weak_ptr<StreamingDelegate> weak = shared_from_this();
    m_queue->async([state = m_state, error, status, start = m_startTime, secrets = m_secrets, weak] {
        QMutexLocker parse(&state->parseMutex);
        const double duration = double(start.nsecsElapsed()) / 1e9;
        logLine(kTag + QStringLiteral("Complete - Duration: ") + detail::durationText(duration)
                + QStringLiteral("s, Total content length: %1").arg(state->parser.fullContent().size()));
        std::optional<ModelResult> result;
        if (error) {
            logLine(kTag + QStringLiteral("Error: ") + escapedForLog(error->localizedDescription()));
            result = ModelResult(makeErr(*error));
        } else if (state->parser.overflowed()) {
            result = ModelResult(makeErr(ModelError::fromService(
                AIServiceError::replyTooLarge(QStringLiteral("单行数据"), StreamLineSplitter::kMaxLineBytes))));
        } else {
            state->parser.finish();
            logLine(kTag + QStringLiteral("Final HTTP Status Code: %1").arg(status));
            if (status >= 500 && status <= 599)
                result = ModelResult(makeErr(ModelError::fromService(AIServiceError::serverError(status))));
            else if (status >= 400 || isRedirect(status))
                result = ModelResult(makeErr(ModelError::fromService(chat_response::httpErrorOf(status, state->errorBody, secrets))));
            else if (state->parser.endedInsideEvent()) {
                // What arrived has been delivered; the end is not the answer's end.
                logLine(kTag + QStringLiteral("Stream ended inside an event, the answer is incomplete"));
                result = ModelResult(makeErr(ModelError::fromService(AIServiceError::incompleteStream())));
            } else if (!state->parser.sawAnswerEnd()) {
                // A server killed mid-answer, or a connection cut between events, closes as a
                // finished transfer would; only the server's own end marks the answer whole.
                logLine(kTag + QStringLiteral("Stream ended without [DONE] or a finish reason, the answer is incomplete"));
                result = ModelResult(makeErr(ModelError::fromService(AIServiceError::incompleteStream(true))));
            } else
                result = ModelResult(state->parser.makeResponse(duration, status));
        }
        postToMain([weak, r = *result] {
            if (auto s = weak.lock())
                s->endDelivery(r);
        });
    });
}

void StreamingDelegate::endDelivery(ModelResult result)
{
    auto keep = shared_from_this();
    // The last pieces before the end, whether or not their delivery was due yet.
    deliverPieces(m_state);
    if (const auto service = m_service.lock())
        service->removeStreamIfSame(m_requestId, this);
    auto report = std::move(m_report);
    release();
    if (report)
        report(std::move(result), true);
}

void StreamingDelegate::release()
{
    m_report = {};
    m_state->resume = {};
    m_self.reset();
}

} // namespace tegu
