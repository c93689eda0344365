#include "model_client/reply_guard.h"

#include "model_client/http_address.h"
#include "platform/log.h"

#include <QEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

namespace tegu::detail {

namespace {
const QString kTag = QStringLiteral("[AIService] ");
} // namespace

QString originOf(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':')
        + QString::number(url.port(defaultPort(scheme)));
}

bool sameOrigin(const QUrl& a, const QUrl& b) { return originOf(a) == originOf(b); }

std::optional<Result<QUrl, ModelError>> RedirectHops::next(QNetworkReply* reply, bool withBody)
{
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = code.isValid() ? code.toInt() : 0;
    if (reply->error() != QNetworkReply::NoError
        || (status != 301 && status != 302 && status != 303 && status != 307 && status != 308))
        return std::nullopt;
    const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    // Without an address to go to, the reply is what the server answered.
    if (!location.isValid() || location.isEmpty())
        return std::nullopt;
    const QUrl target = reply->url().resolved(location).adjusted(QUrl::RemoveFragment);
    if (!sameOrigin(reply->url(), target)) {
        const QString origin = originOf(target);
        logLine(m_logTag + QStringLiteral("Redirect to another origin refused: ") + escapedForLog(origin));
        return Result<QUrl, ModelError>::err(ModelError::fromService(AIServiceError::redirectBlocked(origin)));
    }
    // A 301, 302 or 303 turns a request with a body into a GET without it, which the endpoint
    // answers with an error that hides the cause: the address has moved.
    if (withBody && status != 307 && status != 308) {
        const QString shown = target.toString(QUrl::RemoveUserInfo);
        logLine(m_logTag + QStringLiteral("Redirect that would drop the request's body not followed: ")
                + escapedForLog(shown));
        return Result<QUrl, ModelError>::err(ModelError::fromService(AIServiceError::redirectDropsBody(status, shown)));
    }
    if (m_followed >= kMaxRedirectHops)
        return Result<QUrl, ModelError>::err(ModelError::fromService(AIServiceError::tooManyRedirects(m_followed)));
    ++m_followed;
    return Result<QUrl, ModelError>::ok(target);
}

namespace {
// Drops the queued calls into a stopped reply.
class StoppedReplyFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::MetaCall; }
};
} // namespace

void stopReply(QNetworkReply* reply)
{
    if (reply->isFinished() || reply->error() != QNetworkReply::NoError)
        return;
    reply->installEventFilter(new StoppedReplyFilter(reply));
    reply->abort();
}

ReplyGuard::ReplyGuard(QNetworkReply* reply, int totalMs, Body body, qint64 bodyLimit)
    : QObject(reply), m_reply(reply), m_origin(reply->url()), m_totalMs(totalMs), m_body(body),
      m_bodyLimit(bodyLimit), m_deadline(new QTimer(this))
{
    m_clock.start();
    // Qt has turned such a request into a GET by the time it reports the redirect. A read sent
    // under its own verb (a GET with an empty body the network layer may not send again) has none.
    const QByteArray verb = reply->request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    m_sentBody = reply->operation() == QNetworkAccessManager::PostOperation
        || reply->operation() == QNetworkAccessManager::PutOperation
        || (reply->operation() == QNetworkAccessManager::CustomOperation && verb != "GET" && verb != "HEAD");
    QObject::connect(reply, &QNetworkReply::redirected, this, [this](const QUrl& target) { onRedirected(target); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, this, [this] { onHead(); });
    if (m_body == Body::Buffered)
        QObject::connect(reply, &QNetworkReply::readyRead, this, [this] { onReadyRead(); });
    m_deadline->setSingleShot(true);
    QObject::connect(m_deadline, &QTimer::timeout, this, [this] { fail(ModelError::timedOut()); });
    m_deadline->start(totalMs);
}

void ReplyGuard::onRedirected(const QUrl& target)
{
    if (m_violation)
        return;
    if (sameOrigin(m_origin, target)) {
        // A request with a body is sent on once at the most: the network layer fails its
        // second redirect with an unknown error, which would hide a loop.
        const int allowed = m_sentBody ? 1 : m_reply->request().maximumRedirectsAllowed();
        if (++m_redirects > allowed) {
            fail(ModelError::fromService(AIServiceError::tooManyRedirects(m_redirects - 1)));
            return;
        }
        // A 301, 302 or 303 turns a request with a body into a GET without it, which the
        // endpoint answers with an error that hides the cause: the address has moved.
        const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (m_sentBody && (status == 301 || status == 302 || status == 303)) {
            const QString shown = target.toString(QUrl::RemoveUserInfo);
            logLine(kTag + QStringLiteral("Redirect that would drop the request's body not followed: ")
                    + escapedForLog(shown));
            fail(ModelError::fromService(AIServiceError::redirectDropsBody(status, shown)));
            return;
        }
        emit m_reply->redirectAllowed();
        return;
    }
    // The request carries the token, its headers and its body: none of it leaves the origin.
    const QString origin = originOf(target);
    logLine(kTag + QStringLiteral("Redirect to another origin refused: ") + escapedForLog(origin));
    fail(ModelError::fromService(AIServiceError::redirectBlocked(origin)));
}

void ReplyGuard::onHead()
{
    if (m_violation || !m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return;
    // The network layer reads a head whole, however long, before anything sees it. It sets aside
    // every field of a head with one over its own bound, which leaves the answer without its
    // length or framing: read on, it would be waited out until the idle limit.
    const QList<QNetworkReply::RawHeaderPair>& fields = m_reply->rawHeaderPairs();
    if (fields.isEmpty()) {
        logLine(kTag + QStringLiteral("Answer without a readable head refused"));
        fail(ModelError::fromService(AIServiceError::headTooLarge(kMaxHeadBytes, true)));
        return;
    }
    qint64 bytes = QByteArrayLiteral("HTTP/1.1 200 \r\n\r\n").size()
        + m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray().size();
    for (const auto& [name, value] : fields)
        bytes += name.size() + value.size() + 4; // ": " and the line's end
    if (bytes > kMaxHeadBytes) {
        logLine(kTag + QStringLiteral("Answer head of %1 bytes refused").arg(bytes));
        fail(ModelError::fromService(AIServiceError::headTooLarge(kMaxHeadBytes)));
    }
}

bool ReplyGuard::deadlinePassed()
{
    if (m_clock.elapsed() < m_totalMs)
        return false;
    fail(ModelError::timedOut());
    return true;
}

void ReplyGuard::onReadyRead()
{
    if (m_violation || !m_reply->isOpen())
        return;
    const QByteArray bytes = m_reply->readAll();
    if (admit(bytes.size()))
        m_buffer.append(bytes);
}

bool ReplyGuard::admit(qint64 bytes)
{
    if (m_violation)
        return false;
    // The deadline is checked as data arrives too: a busy peer can keep its timer waiting.
    if (deadlinePassed())
        return false;
    m_received += bytes;
    if (m_received > m_bodyLimit) {
        fail(ModelError::fromService(AIServiceError::replyTooLarge(QStringLiteral("响应数据"), m_bodyLimit)));
        return false;
    }
    return true;
}

QByteArray ReplyGuard::takeBody()
{
    onReadyRead();
    return std::move(m_buffer);
}

void ReplyGuard::fail(ModelError error)
{
    if (m_violation)
        return;
    m_violation = std::move(error);
    m_deadline->stop();
    m_buffer.clear();
    stopReply(m_reply);
}

void ReplyGuard::detach()
{
    m_deadline->stop();
    QObject::disconnect(m_reply, nullptr, this, nullptr);
}

} // namespace tegu::detail
