#pragma once
// One HTTP/1.1 request of the MCP client on a connection of its own, its reply read as it
// arrives (internal to the protocols folder). The network access manager reads a reply's head
// whole before anything sees it, however long a server makes it; here the head is given up as
// soon as it passes a bound, and the body is taken no faster than its reader takes it. A 307 or
// 308 within the request's origin (for a GET any redirect within it) is followed, method, body
// and headers unchanged, a few hops deep; any other redirect ends the exchange naming its address.

#include "protocols/mcp_json_rpc.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <optional>

class QSslSocket;

namespace tegu::mcp {

class HttpExchange : public QObject {
    Q_OBJECT
public:
    // Past this the head is not read on (as much as the network access manager would read of it).
    static constexpr qsizetype kMaxHeadBytes = 256000;
    // Body bytes read and not taken, past which nothing more is read from the connection.
    static constexpr qsizetype kBodyHoldBytes = qsizetype(1) << 20;

    // Redirects followed at most, as browsers and URL loaders follow a few.
    static constexpr int kMaxRedirects = 5;

    enum class Failure {
        none,
        idle,         // nothing sent or received for idleMs
        headTooLarge, // the head passed kMaxHeadBytes
        malformed,    // a head that is not HTTP
        network,      // the connection failed before any byte of the head came
        incomplete,   // the connection closed in the head or before the body's framing ended
        badChunk,     // a chunk-size line that is not one
        redirect,     // a redirect that is not followed: redirectTarget()
        tooManyRedirects,
    };

    // Starts at once: headers are sent as given (Host, Content-Length and Connection are the
    // exchange's own, though a Host given replaces its own). The connection goes to the address
    // itself, never through a proxy. idleMs 0: no idle time-out (a stream that may stay silent).
    HttpExchange(const QByteArray& method, const QUrl& url, const HeaderList& headers, const QByteArray& body,
                 int idleMs, QObject* parent = nullptr);
    ~HttpExchange() override;

    std::optional<int> status() const { return m_status; }
    const HeaderList& headers() const { return m_headers; }
    // The first field of that name, whatever its case.
    QByteArray header(const QByteArray& name) const;
    // The body bytes read so far and not taken yet; taking them lets more be read.
    QByteArray take();
    bool isFinished() const { return m_finished; }
    Failure failure() const { return m_failure; }
    // Failure::network: the platform's error number (QNetworkReply's) and text.
    int networkErrorCode() const { return m_errorCode; }
    QString networkErrorText() const { return m_errorText; }
    // Failure::redirect: where the server sent the request, and with which status.
    QUrl redirectTarget() const { return m_redirectTarget; }
    int redirectStatus() const { return m_redirectStatus; }
    // The words a user reads for the failures the exchange names itself (not idle or network).
    QString failureText() const;
    // Closes the connection; no signal follows.
    void abort();

signals:
    // Once: the final head is in (status() and headers() are set).
    void headRead();
    // take() has more.
    void bodyRead();
    // Once: the body is complete (or the connection ended it), or the exchange failed.
    void finished();

private:
    void open();
    // A redirect in the head just read: followed (true) or the exchange failed; false when the
    // head is no redirect of ours to handle.
    bool handleRedirect();

    enum class Phase { head, lengthBody, chunkSize, chunkData, chunkDataEnd, trailers, closeBody, done };

    void processInput();
    bool readHead();
    bool parseHead(const QByteArray& head);
    bool readBody();
    // A line of the chunked framing from the input, or nothing while it is incomplete.
    std::optional<QByteArray> takeLine(bool& tooLong);
    void fail(Failure failure, int code = 0, const QString& text = {});
    void finish();
    void onSocketError();
    void restartIdle();

    QByteArray m_method;
    QUrl m_url; // where the request goes now (after the redirects followed)
    HeaderList m_requestHeaders;
    QByteArray m_requestBody;
    int m_redirects = 0;
    QUrl m_redirectTarget;
    int m_redirectStatus = 0;
    bool m_redirectElsewhere = false; // to another origin
    QPointer<QSslSocket> m_socket;
    QTimer m_idle;
    Phase m_phase = Phase::head;
    QByteArray m_in; // read from the connection, not consumed yet
    qsizetype m_scanFrom = 0;
    qsizetype m_trailerBytes = 0;
    qint64 m_remaining = 0; // of the body or the chunk under way
    QByteArray m_body;
    bool m_peerClosed = false;
    bool m_finished = false;
    bool m_processing = false;
    std::optional<int> m_status;
    HeaderList m_headers;
    Failure m_failure = Failure::none;
    int m_errorCode = 0;
    QString m_errorText;
};

// Same scheme, host and port (the scheme's own port when none is given).
bool sameOrigin(const QUrl& a, const QUrl& b);

} // namespace tegu::mcp
