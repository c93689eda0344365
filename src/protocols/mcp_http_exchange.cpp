#include "protocols/mcp_http_exchange.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslSocket>

namespace tegu::mcp {

namespace {

// A chunk-size line carries a hex number and perhaps extensions: no more than this.
constexpr qsizetype kMaxChunkLineBytes = 4096;
// What is read from the connection at once while the body is framed.
constexpr qint64 kReadStep = qint64(64) << 10;

// QNetworkReply's number for a socket's error, so that the user reads the same words as for
// the other requests.
int replyErrorCode(QAbstractSocket::SocketError error)
{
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

bool isFraming(const QByteArray& lowerName)
{
    return lowerName == "content-length" || lowerName == "transfer-encoding" || lowerName == "connection";
}

QByteArray requestHead(const QUrl& url, const HeaderList& headers, qsizetype bodySize)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());
    bool hasAuthorization = false;
    for (const auto& [name, value] : headers) {
        const QByteArray lower = name.toLower();
        if (lower == "host")
            host = value;
        hasAuthorization = hasAuthorization || lower == "authorization";
    }

    QByteArray head = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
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
    head += "Content-Length: " + QByteArray::number(bodySize) + "\r\nConnection: close\r\n\r\n";
    return head;
}

} // namespace

HttpExchange::HttpExchange(const QUrl& url, const HeaderList& headers, const QByteArray& body, int idleMs,
                           QObject* parent)
    : QObject(parent), m_socket(new QSslSocket(this))
{
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleMs);
    connect(&m_idle, &QTimer::timeout, this, [this]() { fail(Failure::idle); });

    m_socket->setProxy(QNetworkProxy::NoProxy);
    // The connection's own buffer is bounded too: past it the peer waits.
    m_socket->setReadBufferSize(kBodyHoldBytes);
    connect(m_socket, &QIODevice::readyRead, this, [this]() {
        restartIdle();
        processInput();
    });
    connect(m_socket, &QIODevice::bytesWritten, this, [this]() { restartIdle(); });
    connect(m_socket, &QAbstractSocket::disconnected, this, [this]() {
        m_peerClosed = true;
        processInput();
    });
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this]() { onSocketError(); });

    const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const QString host = url.host();
    if (secure)
        m_socket->connectToHostEncrypted(host, quint16(url.port(443)));
    else
        m_socket->connectToHost(host, quint16(url.port(80)));
    // Written once the connection (and its encryption) is up.
    m_socket->write(requestHead(url, headers, body.size()));
    m_socket->write(body);
    m_idle.start();
}

HttpExchange::~HttpExchange() { abort(); }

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
    const bool held = m_body.size() >= kBodyHoldBytes;
    QByteArray out = std::exchange(m_body, {});
    if (held && !m_finished) {
        restartIdle();
        QMetaObject::invokeMethod(this, &HttpExchange::processInput, Qt::QueuedConnection);
    }
    return out;
}

void HttpExchange::abort()
{
    m_finished = true;
    m_idle.stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void HttpExchange::restartIdle()
{
    if (!m_finished)
        m_idle.start();
}

void HttpExchange::fail(Failure failure, int code, const QString& text)
{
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
        m_peerClosed = true;
        processInput();
        return;
    }
    if (m_phase == Phase::head) {
        fail(Failure::network, replyErrorCode(error), m_socket->errorString());
        return;
    }
    m_peerClosed = true;
    processInput();
}

void HttpExchange::processInput()
{
    if (m_finished || m_processing || !m_socket)
        return;
    m_processing = true;
    const qsizetype before = m_body.size();
    bool progressed = true;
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
    // Nothing more will come: the body ends with what was read.
    if (m_peerClosed && m_body.size() < kBodyHoldBytes) {
        if (m_phase == Phase::head) {
            fail(Failure::network, QNetworkReply::RemoteHostClosedError, m_socket->errorString());
            return;
        }
        finish();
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
        if (m_in.size() > kMaxHeadBytes) {
            fail(Failure::headTooLarge);
            return false;
        }
        return false;
    }
    const QByteArray head = m_in.left(end);
    m_in.remove(0, end);
    m_scanFrom = 0;
    if (!parseHead(head)) {
        fail(Failure::malformed);
        return false;
    }
    return true;
}

bool HttpExchange::parseHead(const QByteArray& head)
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    const QList<QByteArray> statusParts = lines.value(0).split(' ');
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
            fields.last().second += ' ' + line.trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        fields.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    // An interim answer (100 Continue and the like): the real head follows.
    if (status < 200 && status != 101)
        return true;
    m_status = status;
    m_headers = fields;

    if (status == 204 || status == 304 || status == 101) {
        m_phase = Phase::done;
        finish();
        return true;
    }
    const QByteArray coding = header("transfer-encoding").toLower();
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
        if (n == 0)
            finish();
        return true;
    }
    m_phase = Phase::closeBody;
    return true;
}

std::optional<QByteArray> HttpExchange::takeLine(bool& tooLong)
{
    tooLong = false;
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
        if (m_remaining == 0) {
            finish();
            return false;
        }
        return n > 0;
    }
    case Phase::closeBody:
        return takeData(kReadStep) > 0;
    case Phase::chunkSize: {
        const std::optional<QByteArray> line = takeLine(tooLong);
        if (!line) {
            if (tooLong)
                finish(); // not a chunked body: what was read is all there is
            return false;
        }
        bool ok = false;
        const qint64 size = line->split(';').value(0).trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0) {
            finish();
            return false;
        }
        m_remaining = size;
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
        if (!takeLine(tooLong)) {
            if (tooLong)
                finish();
            return false;
        }
        m_phase = Phase::chunkSize;
        return true;
    }
    case Phase::trailers: {
        const std::optional<QByteArray> line = takeLine(tooLong);
        if (!line) {
            if (tooLong)
                finish();
            return false;
        }
        m_trailerBytes += line->size();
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
