/*
 * Carries out one HTTP/1.x request over a socket of its own and hands the answer over piece by
 * piece. Socket signals lead to processInput(), which calls readHead() and then readBody() for as
 * long as they make progress; m_phase says which part of the answer comes next, and m_in holds
 * bytes read but not yet framed. Decoded body bytes gather in m_body until the owner calls take(),
 * and reading pauses while too many are held. A run ends through finish() or fail(), which emit
 * finished() once, or silently through abort().
 */
#include "protocols/mcp_http_exchange.h"

#include "platform/log.h"
#include "platform/text.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslSocket>

namespace tegu::mcp {

namespace {

// A chunk-size line carries a hex number and perhaps extensions: no more than this.
constexpr qsizetype kMaxChunkLineBytes = 4096;
// What is read from the connection at once while the body is framed.
constexpr qint64 kReadStep = qint64(64) << 10;
// A redirect's address is shown up to this many characters.
constexpr qsizetype kShownAddressChars = 300;

// QNetworkReply's number for a socket's error, so that the user reads the same words as for
// the other requests.
int replyErrorCode(QAbstractSocket::SocketError error)
{
    // Errors not listed, such as those of a proxy, come out as UnknownNetworkError.
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return QNetworkReply::SslHandshakeFailedError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

// requestHead() writes these fields itself, so a caller's own values are left out and cannot
// contradict the body sent. The name has to be in lower case already.
bool isFraming(const QByteArray& lowerName)
{
    return lowerName == "content-length" || lowerName == "transfer-encoding" || lowerName == "connection";
}

QByteArray requestHead(const QByteArray& method, const QUrl& url, const HeaderList& headers, qsizetype bodySize)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // QUrl gives an IPv6 address without its brackets; "::1" has to be sent as "[::1]" or its
    // colons would run into the port.
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());
    bool hasAuthorization = false;
    for (const auto& [name, value] : headers) {
        const QByteArray lower = name.toLower();
        // A Host field from the caller replaces the one made from the address and is written once,
        // on the second line of the head.
        if (lower == "host")
            host = value;
        hasAuthorization = hasAuthorization || lower == "authorization";
    }

    QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : headers) {
        const QByteArray lower = name.toLower();
        if (lower != "host" && !isFraming(lower))
            head += name + ": " + value + "\r\n";
    }
    // Credentials in the address, as the network access manager takes them.
    if (!hasAuthorization && !url.userName().isEmpty()) {
        const QByteArray pair = url.userName().toUtf8() + ':' + url.password().toUtf8();
        head += "Authorization: Basic " + pair.toBase64() + "\r\n";
    }
    // A POST without a body still states a length of 0, while a GET without one sends no length at
    // all.
    if (bodySize > 0 || method != "GET")
        head += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
    // One connection serves one request, so nothing has to be left in step for a next one.
    head += "Connection: close\r\n\r\n";
    return head;
}

int defaultPort(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
}

} // namespace

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

HttpExchange::HttpExchange(const QByteArray& method, const QUrl& url, const HeaderList& headers,
                           const QByteArray& body, int idleMs, QObject* parent)
    : QObject(parent), m_method(method), m_url(url), m_requestHeaders(headers), m_requestBody(body)
{
    // The timer is set up before open(), which starts it. It measures silence and not the whole
    // duration; an interval of 0 or less turns it off in restartIdle().
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleMs);
    connect(&m_idle, &QTimer::timeout, this, [this]() { fail(Failure::idle); });
    open();
}

// Begins a connection to m_url, both at first and for each redirect that is followed. What belongs
// to one answer is reset; m_redirects is kept, since it counts across connections.
void HttpExchange::open()
{
    if (m_socket) {
        // Disconnected before the abort, so the old socket's last signals cannot mark the new
        // connection as closed. It is deleted later because this may run inside one of its own
        // signals.
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
    }
    m_phase = Phase::head;
    m_in.clear();
    m_scanFrom = 0;
    m_trailerBytes = 0;
    m_remaining = 0;
    m_body.clear();
    m_peerClosed = false;
    m_status.reset();
    m_headers.clear();

    m_socket = new QSslSocket(this);
    m_socket->setProxy(QNetworkProxy::NoProxy);
    // The connection's own buffer is bounded too: past it the peer waits.
    m_socket->setReadBufferSize(kBodyHoldBytes);
    // Bytes in either direction count as a sign of life, so a long upload does not run into the
    // idle limit while it moves.
    connect(m_socket, &QIODevice::readyRead, this, [this]() {
        restartIdle();
        processInput();
    });
    connect(m_socket, &QIODevice::bytesWritten, this, [this]() { restartIdle(); });
    connect(m_socket, &QAbstractSocket::disconnected, this, [this]() {
        // Bytes may still wait in the socket's buffer, so the close is noted and processInput()
        // decides after reading them.
        m_peerClosed = true;
        processInput();
    });
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this]() { onSocketError(); });

    const bool secure = m_url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const QString host = m_url.host();
    if (secure)
        m_socket->connectToHostEncrypted(host, quint16(m_url.port(443)));
    else
        m_socket->connectToHost(host, quint16(m_url.port(80)));
    // Written once the connection (and its encryption) is up.
    m_socket->write(requestHead(m_method, m_url, m_requestHeaders, m_requestBody.size()));
    m_socket->write(m_requestBody);
    restartIdle();
}

// Returns true when the answer has been dealt with, by a new connection or a failure, and false
// when the caller should treat it as an ordinary reply.
bool HttpExchange::handleRedirect()
{
    const int status = *m_status;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
        return false;
    const QByteArray location = header("location").trimmed();
    const QUrl target = location.isEmpty() ? QUrl() : m_url.resolved(QUrl::fromEncoded(location));
    // Without an address to go to, the reply is what the server answered.
    if (!target.isValid() || target.host().isEmpty())
        return false;
    // The method and the body go on only with a 307 or a 308 (a GET stays one whatever the
    // status), and the headers (credentials among them) and the body only to the origin they
    // were meant for.
    const bool keepsRequest = status == 307 || status == 308 || m_method == "GET";
    const bool elsewhere = !sameOrigin(target, m_url);
    if (!keepsRequest || elsewhere) {
        // Kept for failureText(), which names the target and says which of the two reasons stopped
        // the request.
        m_redirectTarget = target;
        m_redirectStatus = status;
        m_redirectElsewhere = elsewhere;
        fail(Failure::redirect);
        return true;
    }
    // Tested before the count goes up, so exactly kMaxRedirects redirects are followed and the
    // next one fails.
    if (m_redirects >= kMaxRedirects) {
        fail(Failure::tooManyRedirects);
        return true;
    }
    ++m_redirects;
    // A fragment is not part of a request. open() then clears m_status and m_headers, so nothing
    // after it may rely on them.
    m_url = target.adjusted(QUrl::RemoveFragment);
    open();
    return true;
}

QString HttpExchange::failureText() const
{
    switch (m_failure) {
    case Failure::headTooLarge:
        return QStringLiteral("服务器的响应头过大（超过 %1），已停止读取").arg(text::formatFileSize(kMaxHeadBytes));
    case Failure::incomplete:
        return QStringLiteral("服务器在响应完成前关闭了连接");
    case Failure::badChunk:
        return QStringLiteral("响应格式错误：分块传输的长度行无效");
    case Failure::tooManyRedirects:
        return QStringLiteral("服务器重定向次数过多（超过 %1 次），请求已停止").arg(kMaxRedirects);
    case Failure::redirect: {
        // One arg() for both: a "%2" in the address is not a place for the status.
        QString shown = urlForLog(m_redirectTarget);
        if (shown.size() > kShownAddressChars)
            shown = shown.left(kShownAddressChars) + QStringLiteral("…");
        if (m_redirectElsewhere)
            return QStringLiteral("服务器把请求重定向到另一个来源 %1（HTTP %2），为保护请求头和请求内容未跟随；"
                                  "请检查服务地址是否应改为该地址")
                .arg(shown, QString::number(m_redirectStatus));
        return QStringLiteral("服务器把请求重定向到 %1（HTTP %2），跟随会改变请求方法、丢掉请求的内容，未跟随；"
                              "请检查服务地址是否应改为该地址")
            .arg(shown, QString::number(m_redirectStatus));
    }
    // These kinds have no text here; for a network failure the socket's words are kept in
    // m_errorText.
    case Failure::none:
    case Failure::idle:
    case Failure::malformed:
    case Failure::network:
        break;
    }
    return {};
}

HttpExchange::~HttpExchange() { abort(); }

// The first field of that name wins. An absent field and an empty one both give an empty value.
QByteArray HttpExchange::header(const QByteArray& name) const
{
    for (const auto& [field, value] : m_headers) {
        if (field.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QByteArray HttpExchange::take()
{
    // Noted before the buffer is emptied: a full buffer means that readBody() had stopped reading.
    const bool held = m_body.size() >= kBodyHoldBytes;
    QByteArray out = std::exchange(m_body, {});
    if (held && !m_finished) {
        // readBody() stopped the timer while the owner held the data back, so the wait for the
        // peer begins anew. Reading has to be resumed by hand, as the socket may give no further
        // signal for bytes it already holds; the call is queued so that no signal reaches the
        // owner from inside take().
        restartIdle();
        QMetaObject::invokeMethod(this, &HttpExchange::processInput, Qt::QueuedConnection);
    }
    return out;
}

void HttpExchange::abort()
{
    // Set first, so that whatever the steps below set off finds the exchange over. No signal is
    // emitted, and body bytes already read can still be taken.
    m_finished = true;
    m_idle.stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void HttpExchange::restartIdle()
{
    if (!m_finished && m_idle.interval() > 0)
        m_idle.start();
}

void HttpExchange::fail(Failure failure, int code, const QString& text)
{
    // The first outcome stands: later failures change neither the recorded reason nor emit
    // finished() again.
    if (m_finished)
        return;
    m_failure = failure;
    m_errorCode = code;
    m_errorText = text;
    abort();
    emit finished();
}

void HttpExchange::finish()
{
    if (m_finished)
        return;
    m_phase = Phase::done;
    abort();
    emit finished();
}

void HttpExchange::onSocketError()
{
    if (!m_socket || m_finished)
        return;
    const QAbstractSocket::SocketError error = m_socket->error();
    // A peer closing is how a body without a length ends: what was read is taken first.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // The error may come before the disconnected signal; both lead to the same path, and
        // whether the answer was complete is decided there.
        m_peerClosed = true;
        processInput();
        return;
    }
    if (m_phase == Phase::head) {
        // Every problem with the certificate, not only the first the socket names.
        QStringList problems;
        // Collected while the socket still has them, before fail() aborts it. Without any, the
        // socket's general text is used.
        if (error == QAbstractSocket::SslHandshakeFailedError) {
            for (const QSslError& problem : m_socket->sslHandshakeErrors())
                problems.append(problem.errorString());
        }
        fail(Failure::network, replyErrorCode(error),
             problems.isEmpty() ? m_socket->errorString() : problems.join(QLatin1Char('\n')));
        return;
    }
    // Once the head has been read, other errors count as a close: the bytes that arrived are
    // framed first.
    m_peerClosed = true;
    processInput();
}

void HttpExchange::processInput()
{
    // The m_processing flag turns away nested calls, which could come from a receiver of headRead
    // while the loop below is still working on the same buffers.
    if (m_finished || m_processing || !m_socket)
        return;
    m_processing = true;
    // Remembered so that bodyRead goes out once for a whole run of the loop and not for each
    // piece.
    const qsizetype before = m_body.size();
    bool progressed = true;
    // Each step returns true when it read something or changed the phase, and false when it needs
    // more bytes, is held back or has ended the exchange.
    while (progressed && !m_finished) {
        if (m_phase == Phase::head) {
            progressed = readHead();
        } else {
            progressed = readBody();
        }
    }
    m_processing = false;
    if (m_finished)
        return;
    if (m_body.size() > before)
        emit bodyRead();
    // Nothing more will come: only a body without a length ends with what was read.
    if (m_peerClosed && m_body.size() < kBodyHoldBytes) {
        // Not one byte of a head came, so this is reported as a network failure. A head that was
        // cut off falls to the last branch and counts as incomplete.
        if (m_phase == Phase::head && m_in.isEmpty())
            fail(Failure::network, QNetworkReply::RemoteHostClosedError, QStringLiteral("服务器关闭了连接，未作任何应答"));
        else if (m_phase == Phase::closeBody)
            finish();
        else
            fail(Failure::incomplete);
    }
}

bool HttpExchange::readHead()
{
    // Never more than one past the bound is taken from the connection.
    const qint64 room = kMaxHeadBytes + 1 - m_in.size();
    if (room > 0 && m_socket->bytesAvailable() > 0)
        m_in += m_socket->read(room);
    // The head ends at an empty line (bare line feeds taken as line ends).
    qsizetype end = -1;
    // m_scanFrom is the start of the first line not yet finished, so complete lines are not
    // searched again at the next read. After "HTTP/1.1 200 OK" with its CR LF it is 17.
    qsizetype lineStart = m_scanFrom;
    for (qsizetype nl = m_in.indexOf('\n', m_scanFrom); nl >= 0; nl = m_in.indexOf('\n', lineStart)) {
        const qsizetype length = nl - lineStart;
        if (length == 0 || (length == 1 && m_in.at(lineStart) == '\r')) {
            end = nl + 1;
            break;
        }
        lineStart = nl + 1;
    }
    if (end < 0) {
        m_scanFrom = lineStart;
        // A head without an end is refused once it passes the limit; one that ends at exactly
        // kMaxHeadBytes is accepted.
        if (m_in.size() > kMaxHeadBytes) {
            fail(Failure::headTooLarge);
            return false;
        }
        return false;
    }
    const QByteArray head = m_in.left(end);
    // What follows the head stays in m_in and is the start of the body, or of the next head after
    // an interim answer.
    m_in.remove(0, end);
    m_scanFrom = 0;
    if (!parseHead(head)) {
        fail(Failure::malformed);
        return false;
    }
    return true;
}

// Returns false for a malformed head alone. True also covers an interim answer, a redirect and an
// exchange that has ended here; the caller's loop goes by m_phase and m_finished.
bool HttpExchange::parseHead(const QByteArray& head)
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    const QList<QByteArray> statusParts = lines.value(0).split(' ');
    // The reason phrase may be missing: "HTTP/1.1 200" has the two parts needed.
    if (statusParts.size() < 2 || !statusParts.at(0).startsWith("HTTP/1."))
        return false;
    bool ok = false;
    const int status = statusParts.at(1).toInt(&ok);
    if (!ok || status < 100 || status > 999)
        return false;
    HeaderList fields;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        if (line.isEmpty())
            continue;
        // An old-style continuation of the field before.
        if ((line.at(0) == ' ' || line.at(0) == '\t') && !fields.isEmpty()) {
            // The continuation is joined to the value by one blank.
            fields.last().second += ' ' + line.trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // A line without a name before the colon is skipped and does not spoil the rest of the
        // head.
        if (colon <= 0)
            continue;
        fields.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    // An interim answer (100 Continue and the like): the real head follows.
    if (status < 200 && status != 101)
        return true;
    m_status = status;
    m_headers = fields;
    // Comes before headRead, so the owner does not see the head of a redirect that is followed.
    if (handleRedirect())
        return true;
    emit headRead();
    // A receiver of headRead may have called abort(). It must not delete this object directly,
    // since members are still read here.
    if (m_finished)
        return true;

    // These answers have no body, whatever their length fields say.
    if (status == 204 || status == 304 || status == 101) {
        m_phase = Phase::done;
        finish();
        return true;
    }
    const QByteArray coding = header("transfer-encoding").toLower();
    // Tested before the length, as a transfer coding overrides it. If chunked is not the last
    // coding, the close of the connection marks the end.
    if (!coding.isEmpty()) {
        m_phase = coding.trimmed().endsWith("chunked") ? Phase::chunkSize : Phase::closeBody;
        return true;
    }
    const QByteArray length = header("content-length");
    if (!length.isEmpty()) {
        const qint64 n = length.trimmed().toLongLong(&ok);
        if (!ok || n < 0)
            return false;
        m_remaining = n;
        m_phase = Phase::lengthBody;
        // No byte would follow to set off another step, so an empty body is finished at once.
        if (n == 0)
            finish();
        return true;
    }
    m_phase = Phase::closeBody;
    return true;
}

// Gives the next line without its line end. A nullopt with tooLong false means that the line has
// not fully arrived; with tooLong true, kMaxChunkLineBytes are held and no line end is among them.
std::optional<QByteArray> HttpExchange::takeLine(bool& tooLong)
{
    tooLong = false;
    // This may read past the line; the surplus stays in m_in, where takeData and the next call
    // look first.
    if (m_in.indexOf('\n') < 0 && m_in.size() < kMaxChunkLineBytes && m_socket->bytesAvailable() > 0)
        m_in += m_socket->read(kMaxChunkLineBytes - m_in.size());
    const qsizetype nl = m_in.indexOf('\n');
    if (nl < 0) {
        tooLong = m_in.size() >= kMaxChunkLineBytes;
        return std::nullopt;
    }
    QByteArray line = m_in.left(nl);
    m_in.remove(0, nl + 1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

bool HttpExchange::readBody()
{
    if (m_body.size() >= kBodyHoldBytes) {
        m_idle.stop(); // held by the reader, not by the peer
        return false;
    }
    // Moves up to most bytes into m_body, first from m_in and then from the socket, which keeps
    // them in order. With most at 100 and 30 bytes in m_in, those 30 are taken and up to 70 are
    // read, fewer if the step or the hold limit is smaller.
    const auto takeData = [this](qint64 most) {
        qint64 taken = 0;
        if (!m_in.isEmpty()) {
            const qint64 n = std::min<qint64>(most, m_in.size());
            m_body += m_in.left(n);
            m_in.remove(0, n);
            taken = n;
        }
        const qint64 room = std::min<qint64>({most - taken, kReadStep, kBodyHoldBytes - m_body.size()});
        if (room > 0 && m_socket->bytesAvailable() > 0) {
            const QByteArray bytes = m_socket->read(room);
            m_body += bytes;
            taken += bytes.size();
        }
        return taken;
    };
    bool tooLong = false;
    switch (m_phase) {
    case Phase::lengthBody: {
        const qint64 n = takeData(m_remaining);
        m_remaining -= n;
        // Ends by count and does not wait for the peer to close; bytes beyond the length are not
        // read into the body.
        if (m_remaining == 0) {
            finish();
            return false;
        }
        return n > 0;
    }
    case Phase::closeBody:
        // The end of this body is not seen here; processInput() finishes it when the peer has
        // closed.
        return takeData(kReadStep) > 0;
    case Phase::chunkSize: {
        const std::optional<QByteArray> line = takeLine(tooLong);
        if (!line) {
            if (tooLong)
                fail(Failure::badChunk);
            return false;
        }
        bool ok = false;
        // The size is hexadecimal and anything after a semicolon is ignored: "1A;x=1" announces 26
        // bytes. An empty line is no number and fails.
        const qint64 size = line->split(';').value(0).trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0) {
            fail(Failure::badChunk);
            return false;
        }
        m_remaining = size;
        // A chunk of size 0 ends the data, so chunkData is entered with at least one byte to come.
        m_phase = size == 0 ? Phase::trailers : Phase::chunkData;
        return true;
    }
    case Phase::chunkData: {
        const qint64 n = takeData(m_remaining);
        m_remaining -= n;
        if (m_remaining == 0)
            m_phase = Phase::chunkDataEnd;
        return n > 0 || m_remaining == 0;
    }
    case Phase::chunkDataEnd: {
        // The line end that closes a chunk's data, nothing else.
        const std::optional<QByteArray> line = takeLine(tooLong);
        if (!line || !line->isEmpty()) {
            // A line with content means that the chunk was longer than announced; no line yet
            // means waiting for more.
            if (tooLong || line)
                fail(Failure::badChunk);
            return false;
        }
        m_phase = Phase::chunkSize;
        return true;
    }
    case Phase::trailers: {
        const std::optional<QByteArray> line = takeLine(tooLong);
        if (!line) {
            // The body is complete by now, so overlong trailers end the exchange as a success and
            // not as a failure.
            if (tooLong)
                finish();
            return false;
        }
        m_trailerBytes += line->size();
        // The empty line is the regular end. Trailer fields are counted and dropped, and their sum
        // is bounded so that a peer cannot go on sending them without end.
        if (line->isEmpty() || m_trailerBytes > kMaxHeadBytes)
            finish();
        return !m_finished;
    }
    case Phase::head:
    case Phase::done:
        break;
    }
    return false;
}

} // namespace tegu::mcp
