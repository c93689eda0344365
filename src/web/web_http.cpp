/*
 * Runs one GET or POST with limits on size, time and where it may go, and hands the outcome to a
 * callback. The first address is judged before a request is made; from then on the reply's signals
 * drive the work: redirects are judged before they are followed, the body is gathered as it
 * arrives, and a timer cuts the exchange off. A handler that gives up writes its reason into a
 * shared record and aborts, and the finished handler turns record and reply into the answer.
 */
#include "web/web_http.h"

#include "model_client/read_bound.h"
#include "platform/log.h"
#include "platform/text.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <memory>

namespace tegu {

namespace {
// Shared by the handlers of one reply. A non-empty failure outranks whatever the network layer
// reports.
struct Exchange {
    QByteArray body;
    QString failure;
    bool localRefused = false;
    bool finished = false;
};

QString nonWebRedirectText(const QString& scheme)
{
    return QStringLiteral("拒绝重定向到非网页地址 (") + scheme + QStringLiteral(":)");
}

int defaultPort(const QUrl& url)
{
    return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
}

// Decides on one redirect: allowed, or the exchange fails with a clear text.
void checkRedirect(QNetworkReply* reply, const std::shared_ptr<Exchange>& state, const QUrl& from, const QUrl& target,
                   bool sameOriginOnly, const LocalAccess& access)
{
    const auto fail = [reply, state](const QString& text) {
        // The text must be stored before the abort: abort() emits finished at once, and that
        // handler reads it.
        state->failure = text;
        reply->abort();
    };
    const QString scheme = target.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        fail(nonWebRedirectText(scheme));
        return;
    }
    if (sameOriginOnly && !sameOrigin(from, target)) {
        fail(QStringLiteral("拒绝重定向到其他来源: ") + urlForLog(target));
        return;
    }
    // An address the caller's access covers needs no further check; any other waits, unfollowed,
    // until the check below answers.
    if (access.covers(target)) {
        emit reply->redirectAllowed();
        return;
    }
    checkHostIsLocal(target.host(), reply, [reply, state, target, access, fail](bool local) {
        if (!local) {
            emit reply->redirectAllowed();
            return;
        }
        // Set before fail(), whose abort runs the finished handler that copies this flag into the
        // answer.
        state->localRefused = true;
        if (access.refused)
            access.refused(target);
        fail(localAddressRefusedText(target));
    });
}

// A redirect the network layer would not follow (a scheme it does not speak, too many).
QString unfollowedRedirectText(QNetworkReply* reply, int code)
{
    // Location may be relative: /login resolves against the reply's address and keeps its scheme
    // and host, so it is not mistaken for a non-web address.
    const QUrl target = reply->url().resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
    const QString scheme = target.scheme().toLower();
    if (!scheme.isEmpty() && scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return nonWebRedirectText(scheme);
    const QString stopped = QStringLiteral("重定向未能完成 (HTTP ") + QString::number(code) + QLatin1Char(')');
    switch (reply->error()) {
    case QNetworkReply::TooManyRedirectsError:
        return stopped + QStringLiteral("：重定向次数过多（超过 %1 次）").arg(reply->request().maximumRedirectsAllowed());
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::UnknownNetworkError: // what the network layer says of a redirected upload it gave up
        return stopped;
    default:
        // The next hop's own failure (refused, not found), in our words.
        return stopped + QStringLiteral("：") + text::networkErrorText(reply->error(), reply->errorString());
    }
}

void start(QNetworkAccessManager* network, QNetworkRequest request, bool post, const QByteArray& body,
           qint64 maxBytes, int deadlineMs, QPointer<QObject> guard, const LocalAccess& access,
           std::function<void(WebHTTPReply)> done)
{
    // Read before the next statement overwrites it. Under the user-verified policy the network
    // layer holds a redirect until redirectAllowed is emitted, so checkRedirect has to enforce the
    // same-origin wish.
    const bool sameOriginOnly = request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt() ==
                                QNetworkRequest::SameOriginRedirectPolicy;
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    QNetworkReply* reply = post ? network->post(request, body) : network->get(request);
    // Qt's network thread would read the answer without limit, ahead of the checks below.
    boundReadBuffer(reply, kReplyReadBufferBytes, post && !body.isEmpty());
    auto state = std::make_shared<Exchange>();
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply, state, deadlineMs] {
        state->failure = QStringLiteral("请求超时 (") + QString::number(deadlineMs / 1000) + QStringLiteral(" 秒)");
        reply->abort();
    });
    deadline->start(deadlineMs);
    // The origin compared is that of the first request, not of the previous hop: a same-origin
    // request from A through B back to A fails at B.
    QObject::connect(reply, &QNetworkReply::redirected, reply,
                     [reply, state, from = request.url(), sameOriginOnly, access](const QUrl& target) {
                         checkRedirect(reply, state, from, target, sameOriginOnly, access);
                     });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state, maxBytes] {
        state->body += reply->readAll();
        // Exactly maxBytes is still allowed: with a limit of 1048576, a body of 1048577 bytes
        // fails here.
        if (state->body.size() > maxBytes) {
            state->failure = QStringLiteral("回复超过 ") + QString::number(maxBytes / (1024 * 1024)) +
                             QStringLiteral(" MB 上限");
            state->body.clear();
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, state, guard, done = std::move(done)] {
        if (state->finished)
            return;
        state->finished = true;
        reply->deleteLater();
        // With the caller's context gone, the reply is still deleted but done is not called.
        if (!guard)
            return;
        WebHTTPReply out;
        // Takes what arrived since the last readyRead; after an abort the reply is closed and has
        // nothing to read.
        if (state->failure.isEmpty())
            state->body += reply->readAll();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int code = status.toInt();
        out.localAddressRefused = state->localRefused;
        // Our own reason comes first, since an aborted reply reports only a cancelled operation.
        // An HTTP error such as 404 is no transport error: it reaches the last branch with its
        // status, headers and body. So does a 304, which carries no network error.
        if (!state->failure.isEmpty())
            out.transportError = state->failure;
        else if (!status.isValid())
            out.transportError = text::networkErrorText(reply->error(), reply->errorString());
        else if (code == 204)
            out.transportError = QStringLiteral("服务器没有返回内容 (HTTP 204)");
        else if (code >= 300 && code < 400 && reply->error() != QNetworkReply::NoError)
            out.transportError = unfollowedRedirectText(reply, code);
        else {
            out.status = code;
            out.headers = reply->rawHeaderPairs();
            out.body = state->body;
        }
        done(std::move(out));
    });
}
} // namespace

std::optional<QByteArray> WebHTTPReply::header(const QByteArray& name) const
{
    // With repeated names the first one wins; no match gives nullopt, which differs from a header
    // that is present but empty.
    for (const auto& [n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return std::nullopt;
}

// An unwritten port counts as the scheme's own: https with no port and https with port 443 are one
// origin, http and https on one host are two.
bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && defaultPort(a) == defaultPort(b);
}

void sendBoundedRequest(QNetworkAccessManager* network, const QNetworkRequest& request, bool post,
                        const QByteArray& body, qint64 maxBytes, int deadlineMs, QObject* context,
                        const LocalAccess& access, std::function<void(WebHTTPReply)> done)
{
    QPointer<QObject> guard(context);
    if (access.covers(request.url())) {
        start(network, request, post, body, maxBytes, deadlineMs, guard, access, std::move(done));
        return;
    }
    const QUrl url = request.url();
    // The request is made only from this answer, so none goes to a refused address. The lambda is
    // mutable because it moves done on.
    checkHostIsLocal(url.host(), context,
                     [network, request, post, body, maxBytes, deadlineMs, guard, access, url,
                      done = std::move(done)](bool local) mutable {
                         if (!local) {
                             start(network, request, post, body, maxBytes, deadlineMs, guard, access, std::move(done));
                             return;
                         }
                         if (access.refused)
                             access.refused(url);
                         WebHTTPReply out;
                         out.transportError = localAddressRefusedText(url);
                         out.localAddressRefused = true;
                         done(std::move(out));
                     });
}

} // namespace tegu
