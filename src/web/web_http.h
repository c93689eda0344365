#pragma once
// One bounded HTTP exchange of the web services: the body is capped, the whole exchange
// has a deadline, and the answer comes once on the main thread. Redirects go only to http
// and https, to the same origin when the request asks for SameOriginRedirectPolicy, and to
// local addresses only when the request's LocalAccess allows it (checked after resolution,
// for the first address and every redirect).

#include "web/web_address_policy.h"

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
    // Set when no usable HTTP reply arrived (refused, timed out, too large, a redirect that
    // was not followed, no content).
    QString transportError;
    bool localAddressRefused = false; // the failure was a local address without approval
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
                        const LocalAccess& access, std::function<void(WebHTTPReply)> done);

// Same scheme, host and port.
bool sameOrigin(const QUrl& a, const QUrl& b);

} // namespace tegu
