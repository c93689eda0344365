#pragma once
// One bounded HTTP exchange of the web services: the body is capped, the whole exchange
// has a deadline, and the answer comes once on the main thread.

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QObject;

namespace tegu {

struct WebHTTPReply {
    QString transportError; // set when no HTTP reply arrived (refused, timed out, too large)
    std::optional<int> status;
    QList<QPair<QByteArray, QByteArray>> headers; // as received
    QByteArray body;

    // The header's value, its name matched without regard to case.
    std::optional<QByteArray> header(const QByteArray& name) const;
};

// GET when body is empty and post is false, else POST. The reply completes once, even when
// `context` is destroyed first it is dropped silently.
void sendBoundedRequest(QNetworkAccessManager* network, const QNetworkRequest& request, bool post,
                        const QByteArray& body, qint64 maxBytes, int deadlineMs, QObject* context,
                        std::function<void(WebHTTPReply)> done);

} // namespace tegu
