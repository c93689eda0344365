#include "web/web_http.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <memory>

namespace tegu {

std::optional<QByteArray> WebHTTPReply::header(const QByteArray& name) const
{
    for (const auto& [n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return std::nullopt;
}

void sendBoundedRequest(QNetworkAccessManager* network, const QNetworkRequest& request, bool post,
                        const QByteArray& body, qint64 maxBytes, int deadlineMs, QObject* context,
                        std::function<void(WebHTTPReply)> done)
{
    QNetworkReply* reply = post ? network->post(request, body) : network->get(request);
    struct State {
        QByteArray body;
        QString failure;
        bool finished = false;
    };
    auto state = std::make_shared<State>();
    QPointer<QObject> guard(context);
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply, state, deadlineMs] {
        state->failure = QStringLiteral("请求超时 (") + QString::number(deadlineMs / 1000) + QStringLiteral(" 秒)");
        reply->abort();
    });
    deadline->start(deadlineMs);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state, maxBytes] {
        state->body += reply->readAll();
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
        if (!guard)
            return;
        WebHTTPReply out;
        if (state->failure.isEmpty())
            state->body += reply->readAll();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!state->failure.isEmpty())
            out.transportError = state->failure;
        else if (!status.isValid())
            out.transportError = reply->errorString();
        else {
            out.status = status.toInt();
            out.headers = reply->rawHeaderPairs();
            out.body = state->body;
        }
        done(std::move(out));
    });
}

} // namespace tegu
