#include "model_client/streaming_delegate.h"

#include "model_client/ai_service.h"
#include "model_client/chat_response.h"
#include "platform/log.h"
#include "state/json_codec.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>

namespace tegu {

StreamingDelegate::StreamingDelegate(AIService& service, QElapsedTimer startTime, const QUuid& requestId,
                                     detail::ChunkForwarder chunks, bool hasChunkCallback, detail::AttemptReport report)
    : m_service(service), m_startTime(startTime), m_requestId(requestId), m_report(std::move(report))
{
    // Pieces are handed over as copies; the main thread runs them in stream order.
    m_state = std::make_shared<State>([chunks = std::move(chunks)](const QString& piece) {
        postToMain([chunks, piece] { chunks(piece); });
    });
    m_queue = std::make_unique<SerialQueue>(QStringLiteral("com.tegu.streaming"));
    logLine(QStringLiteral("[StreamingDelegate] Initialized with requestId ") + json::uuidText(requestId)
            + QStringLiteral(", onStream is ") + (hasChunkCallback ? QStringLiteral("SET") : QStringLiteral("NIL")));
}

StreamingDelegate::~StreamingDelegate()
{
    if (m_reply) {
        QObject::disconnect(m_reply, nullptr, nullptr, nullptr);
        m_reply->abort();
    }
    if (m_manager)
        m_manager->deleteLater(); // takes its reply and its connection with it
    m_queue.reset(); // waits for a parse still running
}

void StreamingDelegate::start(const QNetworkProxy& proxy, const PreparedRequest& request, int idleMs, int totalMs)
{
    m_self = shared_from_this();
    m_manager = new QNetworkAccessManager;
    m_manager->setProxy(proxy);
    logLine(QStringLiteral("[Streaming] Creating data task..."));
    m_reply = m_manager->post(request.toNetworkRequest(idleMs), request.body);
    const std::weak_ptr<StreamingDelegate> weak = m_self;
    QObject::connect(m_reply, &QNetworkReply::metaDataChanged, m_reply, [weak] {
        if (auto s = weak.lock())
            s->checkServerStatus();
    });
    QObject::connect(m_reply, &QNetworkReply::readyRead, m_reply, [weak] {
        if (auto s = weak.lock())
            s->onData();
    });
    QObject::connect(m_reply, &QNetworkReply::finished, m_reply, [weak] {
        if (auto s = weak.lock())
            s->onFinished();
    });
    m_totalTimer = std::make_unique<QTimer>();
    m_totalTimer->setSingleShot(true);
    QObject::connect(m_totalTimer.get(), &QTimer::timeout, [weak] {
        if (auto s = weak.lock()) {
            s->m_timedOut = true;
            if (s->m_reply)
                s->m_reply->abort();
        }
    });
    m_totalTimer->start(totalMs);
    logLine(QStringLiteral("[Streaming] Task resumed for requestId ") + json::uuidText(m_requestId));
}

void StreamingDelegate::abort()
{
    auto keep = shared_from_this();
    m_userAborted = true;
    if (m_reply)
        m_reply->abort();
}

void StreamingDelegate::checkServerStatus()
{
    if (m_statusChecked || !m_reply)
        return;
    const auto status = detail::httpStatusOf(m_reply);
    if (!status)
        return;
    m_statusChecked = true;
    m_status = status;
    if (*status < 500 || *status > 599)
        return;
    auto keep = shared_from_this();
    logLine(QStringLiteral("[Streaming] 收到 5xx 服务器错误响应，状态码: %1").arg(*status));
    m_rejected = true;
    const std::weak_ptr<StreamingDelegate> weak = keep;
    const int code = *status;
    postToMain([weak, code] {
        if (auto s = weak.lock())
            s->failWithServerError(code);
    });
    m_reply->abort(); // no body is read
}

void StreamingDelegate::onData()
{
    checkServerStatus();
    if (m_rejected || !m_reply)
        return;
    const QByteArray bytes = m_reply->readAll();
    if (bytes.isEmpty())
        return;
    const bool keepErrorBody = m_status && *m_status >= 400;
    m_queue->async([state = m_state, bytes, keepErrorBody] {
        state->parser.feed(bytes);
        if (keepErrorBody && state->errorBody.size() < kErrorBodyLimit)
            state->errorBody.append(bytes.left(kErrorBodyLimit - state->errorBody.size()));
    });
}

void StreamingDelegate::onFinished()
{
    auto keep = shared_from_this();
    if (m_totalTimer)
        m_totalTimer->stop();
    if (!m_reply || m_finishQueued)
        return;
    checkServerStatus();
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    if (m_rejected)
        return; // failWithServerError reports, once

    const std::optional<ModelError> error = detail::transportErrorOf(reply, m_userAborted, m_timedOut);
    if (!error) {
        const QByteArray rest = reply->readAll();
        const bool keepErrorBody = m_status && *m_status >= 400;
        if (!rest.isEmpty())
            m_queue->async([state = m_state, rest, keepErrorBody] {
                state->parser.feed(rest);
                if (keepErrorBody && state->errorBody.size() < kErrorBodyLimit)
                    state->errorBody.append(rest.left(kErrorBodyLimit - state->errorBody.size()));
            });
    }
    m_finishQueued = true;
    const int status = m_status.value_or(200);
    const std::weak_ptr<StreamingDelegate> weak = keep;
    m_queue->async([state = m_state, error, status, start = m_startTime, weak] {
        const double duration = double(start.nsecsElapsed()) / 1e9;
        logLine(QStringLiteral("[Streaming] Complete - Duration: ") + detail::durationText(duration)
                + QStringLiteral("s, Total content length: %1").arg(state->parser.fullContent().size()));
        std::optional<ModelResult> result;
        if (error) {
            logLine(QStringLiteral("[Streaming] Error: ") + error->localizedDescription());
            result = ModelResult(makeErr(*error));
        } else {
            state->parser.finish();
            logLine(QStringLiteral("[Streaming] Final HTTP Status Code: %1").arg(status));
            // An error object instead of an event stream: the user sees the server's reason.
            std::optional<QString> message;
            if (status >= 400)
                message = chat_response::errorMessageOf(state->errorBody);
            if (message)
                result = ModelResult(makeErr(ModelError::fromService(AIServiceError::httpError(status, *message))));
            else
                result = ModelResult(state->parser.makeResponse(duration, status));
        }
        postToMain([weak, r = *result] {
            if (auto s = weak.lock())
                s->endDelivery(r);
        });
    });
}

void StreamingDelegate::failWithServerError(int status)
{
    auto keep = shared_from_this();
    m_service.removeStreamIfSame(m_requestId, this);
    auto report = std::move(m_report);
    release();
    if (report)
        report(makeErr(ModelError::fromService(AIServiceError::serverError(status))), true);
}

void StreamingDelegate::endDelivery(ModelResult result)
{
    auto keep = shared_from_this();
    m_service.removeStreamIfSame(m_requestId, this);
    auto report = std::move(m_report);
    release();
    if (report)
        report(std::move(result), true);
}

void StreamingDelegate::release()
{
    m_report = {};
    m_totalTimer.reset();
    if (m_manager)
        m_manager->deleteLater();
    m_self.reset();
}

} // namespace tegu
