#pragma once
// What every reply of the model client is held to, whatever road it takes: a redirect is
// followed only within the request's origin, at most kMaxRedirectHops deep, and never where it
// would drop the request's body, the whole transfer has a deadline besides the
// idle one, an answer's head is no longer than kMaxHeadBytes, and what is kept of a body is
// capped.

#include "model_client/api_response.h"
#include "model_client/reply_limits.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QUrl>
#include <optional>

class QNetworkReply;
class QTimer;

namespace tegu::detail {

// Aborts a reply that has not finished, which closes its connection. Nothing Qt's network
// thread still has on its way to the reply reaches it afterwards: an error found there
// meanwhile would be a second one for the reply. A reply that already holds an error is left to
// finish by itself (its end is on its way; aborting it would report a second error too).
void stopReply(QNetworkReply* reply);

// "scheme://host:port", the port always written.
QString originOf(const QUrl& url);
bool sameOrigin(const QUrl& a, const QUrl& b);

// The redirects of one request that follows them itself, one request of ours per hop (the
// network layer sent a body on by one redirect at the most, and a read several times over). A
// hop stays within the request's origin, which its token, headers and body were meant for; a
// request with a body goes on only where it keeps its method and body (307, 308), the body sent
// again whole.
class RedirectHops {
public:
    explicit RedirectHops(QString logTag) : m_logTag(std::move(logTag)) {}
    // For a finished reply: nothing when it is not a redirect (it is the answer), else the
    // address of the next hop or the error that ends the request.
    std::optional<Result<QUrl, ModelError>> next(QNetworkReply* reply, bool withBody);
    // A new request starts with no hop followed.
    void restart() { m_followed = 0; }

private:
    QString m_logTag;
    int m_followed = 0;
};

// Watches one reply from the moment it is sent until it finishes; a child of the reply.
// A reply whose redirects the network layer follows must have been sent with the user-verified
// redirect policy (PreparedRequest does that), so that each waits for the guard's consent; one
// whose caller follows them (RedirectHops) ends at each. Main thread.
class ReplyGuard : public QObject {
public:
    enum class Body {
        Buffered,    // the guard collects the body, up to bodyLimit
        CallerReads, // the owner reads and reports its byte counts through admit()
    };

    ReplyGuard(QNetworkReply* reply, int totalMs, Body body, qint64 bodyLimit = kMaxMessageBytes);

    // Why the guard ended the reply: a redirect to another origin, the deadline or a body
    // over its limit. An owner reports this before anything the reply itself says.
    const std::optional<ModelError>& violation() const { return m_violation; }
    // Buffered: the whole body (the rest still in the reply included). Take it before asking
    // violation(): the rest may pass the limit.
    QByteArray takeBody();
    // CallerReads: count bytes as they are read; false once the reply has been ended.
    bool admit(qint64 bytes);
    // Ends the reply with error (also for the owner's own limits); the first reason stays.
    void fail(ModelError error);
    // The owner connects its handlers of the reply with the guard as their context: this ends
    // them and the guard's own. Qt's own connections of the reply must stay, so that an abort
    // still reaches its connection, which then closes rather than go back to the pool.
    void detach();

private:
    void onRedirected(const QUrl& target);
    void onHead();
    void onReadyRead();
    bool deadlinePassed();

    QNetworkReply* m_reply;
    QUrl m_origin;
    QElapsedTimer m_clock;
    int m_totalMs;
    Body m_body;
    qint64 m_bodyLimit;
    qint64 m_received = 0;
    int m_redirects = 0;
    bool m_sentBody = false; // its request was sent with a body (GET and HEAD have none)
    QByteArray m_buffer;
    QTimer* m_deadline;
    std::optional<ModelError> m_violation;
};

} // namespace tegu::detail
