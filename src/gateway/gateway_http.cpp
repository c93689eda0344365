/*
 * Reads one request out of bytes cut at any point, and builds the answers sent back. Bytes enter
 * through feed(), or straight into the buffer through bodyRoom() followed by filled(); both end in
 * advance(), which settles whether the input is a bare JSON object or HTTP, then reads the head
 * and a body of announced length or in chunks. The reader stays at NeedMore until it reaches
 * Complete or Failed, and neither is left again. As a body grows its room is charged through a
 * lease to a budget that several requests can share. The remaining functions check loopback names
 * and format JSON and event-stream answers.
 */
#include "gateway/gateway_http.h"

#include <QJsonDocument>
#include <QStringDecoder>
#include <QUrl>

namespace tegu {

namespace {

const QString kBadFormat = QStringLiteral("无效的请求格式");
const QString kBusy = QStringLiteral("服务器繁忙，请稍后重试");

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Strict: one malformed sequence refuses the whole input instead of leaving replacement characters
// in it. Stateless makes a character cut short at the end an error too, rather than something kept
// for a next call.
std::optional<QString> decodeUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Strips only the two blanks HTTP allows around a header's value; QString::trimmed() would also
// take other Unicode white space. The second loop stops at from, so an all-blank text gives an
// empty string.
QString trimSpacesAndTabs(QStringView text)
{
    qsizetype from = 0, to = text.size();
    while (from < to && (text[from] == u' ' || text[from] == u'\t'))
        ++from;
    while (to > from && (text[to - 1] == u' ' || text[to - 1] == u'\t'))
        --to;
    return text.sliced(from, to - from).toString();
}

// An HTTP/1.1 client that waits to be told to send its body (an HTTP/1.0 one is never told).
bool asksToGoOn(const HttpRequest& request)
{
    return request.protocolVersion == QLatin1String("HTTP/1.1")
        && request.header(QStringLiteral("expect")).compare(QLatin1String("100-continue"), Qt::CaseInsensitive) == 0;
}

// With an empty origin the Allow-Origin line is left out, and a browser then keeps the answer from
// a page of another origin; the other two lines go out regardless.
QByteArray corsLines(const QString& allowOrigin)
{
    QByteArray lines;
    if (!allowOrigin.isEmpty())
        lines += "Access-Control-Allow-Origin: " + allowOrigin.toUtf8() + "\r\n";
    lines += "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
             "Access-Control-Allow-Headers: Content-Type\r\n";
    return lines;
}

} // namespace

// All or nothing, without a lock. When another thread changes m_held in between, the exchange
// fails and reloads held, so the capacity is checked again on the new value: with a capacity of 10
// and 6 held, two takes of 3 leave 9 held and one refusal.
bool BodyBudget::tryTake(qint64 bytes)
{
    qint64 held = m_held.load();
    do {
        if (held + bytes > m_capacity)
            return false;
    } while (!m_held.compare_exchange_weak(held, held + bytes));
    return true;
}

BodyLease::~BodyLease() { release(); }

// Setting the count to zero makes a second call harmless, which matters because the destructor
// releases again after an explicit release.
void BodyLease::release()
{
    if (m_held > 0)
        m_budget->giveBack(m_held);
    m_held = 0;
}

// Takes bytes as a total, not an addition, and asks the budget only for the difference. A refusal
// leaves what was already held in place; a smaller total gives nothing back.
bool BodyLease::cover(qint64 bytes)
{
    if (bytes <= m_held)
        return true;
    if (!m_budget->tryTake(bytes - m_held))
        return false;
    m_held = bytes;
    return true;
}

// The lease is borrowed and must outlive the reader; GatewayConnection declares its own ahead of
// the reader for that. With a null lease no room is counted and only the limits apply.
RequestReader::RequestReader(const GatewayLimits& limits, BodyLease* lease)
    : m_limits(limits), m_lease(lease)
{
}

// Called with the body's total so far, before more of it is kept. With 2 copies, 700,000 bytes
// need 1,400,000, rounded up to 2,097,152; if the announced length is 800,000, the request stops
// at 1,600,000. When the budget refuses the rounded figure, the exact need is tried, so rounding
// alone never turns a body away.
bool RequestReader::coverBody(qint64 bytes)
{
    // A body takes its room a megabyte at a time, not at every read, up to what it can come to:
    // its announced length, else the cap.
    constexpr qint64 kStep = 1024 * 1024;
    const qint64 copies = qMax(1, m_limits.bodyCopies);
    const qint64 needed = bytes * copies;
    if (!m_lease || needed <= m_lease->held())
        return true;
    const qint64 most = (m_request.hasContentLength ? m_contentLength : qint64(m_limits.maxBodyBytes)) * copies;
    const qint64 stepped = qMin<qint64>((needed + kStep - 1) / kStep * kStep, qMax<qint64>(needed, most));
    return m_lease->cover(stepped) || m_lease->cover(needed);
}

// Only asks and takes nothing, so a yes is no promise: other requests may use the room before the
// bytes arrive, and coverBody() can still refuse.
bool RequestReader::couldFitBody(qint64 bytes) const
{
    return !m_lease || m_lease->couldCover(bytes * qMax(1, m_limits.bodyCopies));
}

// Method and headers, if already parsed, stay readable for whoever writes the answer; only the
// bytes held are let go.
RequestReader::State RequestReader::fail(int status, const QString& message)
{
    m_error = {status, message};
    m_state = State::Failed;
    // Nothing of a failed request is used again.
    m_buffer = QByteArray();
    m_request.body = QByteArray();
    return m_state;
}

RequestReader::State RequestReader::feed(QByteArrayView bytes)
{
    if (m_state != State::NeedMore)
        return m_state; // bytes after the one request are not read
    m_buffer.append(bytes);
    m_received += bytes.size();
    return advance();
}

// Lets the caller read from the socket directly into the buffer, saving a copy. Offered only for
// an HTTP body of announced length, since elsewhere the end isn't known beforehand; a null pointer
// means use feed(). Until filled() is called the buffer's tail holds unwritten bytes, so filled()
// must come next, even after a failed read.
std::pair<char*, qsizetype> RequestReader::bodyRoom(qsizetype uncovered)
{
    if (m_state != State::NeedMore || m_mode != Mode::Http || m_bodyStart < 0 || m_request.chunked
        || !m_request.hasContentLength)
        return {nullptr, 0};
    const qsizetype size = m_buffer.size();
    qsizetype left = m_bodyStart + m_contentLength - size;
    if (m_lease) {
        // Room already paid for, counted in body bytes: 2 MB held for 2 copies covers 1 MB, and
        // with 600 KB arrived 424 KB are left. The caller may go past it by accepting up to
        // uncovered bytes, which are charged only once filled() runs.
        const qint64 covered = m_lease->held() / qMax(1, m_limits.bodyCopies) - (size - m_bodyStart);
        left = qMin<qint64>(left, qMax<qint64>(covered, uncovered));
    }
    if (left <= 0)
        return {nullptr, 0};
    // Within what the head reserved for the body: the buffer does not move.
    m_buffer.resize(size + left);
    m_roomFrom = size;
    return {m_buffer.data() + size, left};
}

// Cuts off the part of the offered room the read did not use. Zero or a negative n restores the
// buffer as it was before bodyRoom(), and a call without an offer changes nothing.
RequestReader::State RequestReader::filled(qsizetype n)
{
    const qsizetype from = std::exchange(m_roomFrom, -1);
    if (from < 0)
        return m_state;
    m_buffer.truncate(from + qMax<qsizetype>(0, n));
    if (n <= 0)
        return m_state;
    m_received += n;
    return advance();
}

// Counts what came over the wire, not the decoded body: chunk framing is included, as are blanks
// ahead of a bare object. It works from m_received because the buffer's front is dropped while
// chunks are read.
qsizetype RequestReader::bodyBytesReceived() const
{
    if (m_mode == Mode::Bare)
        return m_received;
    return m_bodyStart < 0 ? 0 : m_received - m_bodyStart;
}

// For the end of the peer's input: a request not complete by then can't become so. One already
// complete or failed keeps its state.
RequestReader::State RequestReader::finish()
{
    if (m_state == State::NeedMore)
        return fail(400, QStringLiteral("请求不完整"));
    return m_state;
}

RequestReader::State RequestReader::advance()
{
    // The first byte that isn't white space decides the mode for good. m_scanned persists between
    // calls, so blanks aren't scanned twice, and for a bare body it is left on the opening brace,
    // where completeBare() starts.
    if (m_mode == Mode::Unknown) {
        while (m_scanned < m_buffer.size() && isSpace(m_buffer[m_scanned]))
            ++m_scanned;
        if (m_scanned == m_buffer.size())
            return m_buffer.size() > m_limits.maxHeaderBytes ? fail(431, QStringLiteral("请求头过大")) : m_state;
        m_mode = m_buffer[m_scanned] == '{' ? Mode::Bare : Mode::Http;
    }
    if (m_mode == Mode::Bare)
        return completeBare();
    if (m_bodyStart < 0)
        return readHead();
    if (m_request.chunked)
        return readChunks();
    // Surplus bytes past the announced length are neither charged nor kept. A length of 0
    // completes at once with an empty body.
    const qint64 arrived = qMin<qint64>(m_buffer.size() - m_bodyStart, m_contentLength);
    if (!coverBody(arrived))
        return fail(503, kBusy);
    if (arrived < m_contentLength)
        return m_state;
    // The buffer becomes the body in place: a large body is not copied once more.
    m_buffer.remove(0, m_bodyStart);
    m_buffer.truncate(m_contentLength);
    m_request.body = std::move(m_buffer);
    m_buffer.clear();
    m_state = State::Complete;
    return m_state;
}

RequestReader::State RequestReader::completeBare()
{
    // The body ends where its object closes, whatever the reads' cuts: a read may end just
    // after an inner "}" or one inside a string. Only the bytes of this read are scanned.
    const qsizetype end = m_bareExtent.feed(QByteArrayView(m_buffer).sliced(m_scanned));
    if (end < 0) {
        m_scanned = m_buffer.size();
        if (m_buffer.size() > m_limits.maxBodyBytes)
            return fail(413, QStringLiteral("请求体过大"));
        return coverBody(m_buffer.size()) ? m_state : fail(503, kBusy);
    }
    // Bytes after the object are not part of the request.
    m_buffer.truncate(m_scanned + end);
    // Checked again here, after the cut, so that bytes following the object don't count against
    // the cap.
    if (m_buffer.size() > m_limits.maxBodyBytes)
        return fail(413, QStringLiteral("请求体过大"));
    if (!coverBody(m_buffer.size()))
        return fail(503, kBusy);
    // Ends on an ASCII byte, so an undecodable buffer cannot be waiting for the rest of a character.
    if (!decodeUtf8(m_buffer))
        return fail(400, kBadFormat);
    // Dressed as an ordinary JSON POST to "/", so it can be handled like an HTTP request; the bare
    // flag set below is what still tells them apart.
    m_request = HttpRequest{};
    m_request.method = QStringLiteral("POST");
    m_request.path = QStringLiteral("/");
    m_request.protocolVersion = QStringLiteral("HTTP/1.1");
    m_request.headers.insert(QStringLiteral("content-type"), QStringLiteral("application/json"));
    m_request.body = std::move(m_buffer);
    m_buffer.clear();
    m_request.bare = true;
    m_state = State::Complete;
    return m_state;
}

RequestReader::State RequestReader::readHead()
{
    const qsizetype end = m_buffer.indexOf("\r\n\r\n", m_headScanFrom);
    if (end < 0) {
        // Steps back three bytes because the four-byte separator may be split between reads: if
        // 200 bytes end in "\r\n\r", the next search starts at 197 and finds it once "\n" arrives.
        m_headScanFrom = qMax<qsizetype>(0, m_buffer.size() - 3);
        return m_buffer.size() > m_limits.maxHeaderBytes ? fail(431, QStringLiteral("请求头过大")) : m_state;
    }
    // Needed besides the check above, since one read can bring an oversized head together with its
    // end. Body bytes after the separator are not counted.
    if (end + 4 > m_limits.maxHeaderBytes)
        return fail(431, QStringLiteral("请求头过大"));
    qsizetype first = 0;
    while (first < end && isSpace(m_buffer[first]))
        ++first;
    auto parsed = parseHttpHead(QByteArrayView(m_buffer).sliced(first, end - first));
    if (!parsed)
        return fail(400, kBadFormat);
    m_request = std::move(*parsed);
    m_bodyStart = end + 4;

    const QString coding = m_request.header(QStringLiteral("transfer-encoding")).toLower();
    // Looked at before Content-Length, which is not read for a chunked request; hasContentLength
    // then stays false and coverBody() goes by the cap.
    if (m_request.headers.contains(QStringLiteral("transfer-encoding"))) {
        if (coding != QLatin1String("chunked"))
            return fail(501, QStringLiteral("不支持的传输编码"));
        m_request.chunked = true;
        m_buffer.remove(0, m_bodyStart); // the head is parsed; the chunks are read from the front
        const State state = readChunks();
        // Judged after the bytes that came along with the head were read: a client whose body is
        // already complete, or refused, needs no "100 Continue".
        m_continueDue = state == State::NeedMore && asksToGoOn(m_request);
        return state;
    }
    const auto length = m_request.headers.constFind(QStringLiteral("content-length"));
    if (length == m_request.headers.cend()) {
        // Completes with an empty body, but hasContentLength stays false, which tells a missing
        // header from an announced 0.
        m_contentLength = 0;
    } else {
        const QString& digits = length.value();
        // Eighteen digits always fit a qint64, whose largest value has nineteen, so neither the
        // conversion nor adding m_bodyStart can overflow. Signs and inner blanks fail the digit
        // test.
        bool ok = !digits.isEmpty() && digits.size() <= 18;
        for (QChar c : digits)
            ok = ok && c >= u'0' && c <= u'9';
        if (!ok)
            return fail(400, kBadFormat);
        m_contentLength = digits.toLongLong();
        m_request.hasContentLength = true;
        if (m_contentLength > m_limits.maxBodyBytes)
            return fail(413, QStringLiteral("请求体过大"));
        // Refused before its body is sent when it could never fit; its room is taken only as
        // its bytes arrive.
        if (!couldFitBody(m_contentLength))
            return fail(503, kBusy);
        m_buffer.reserve(m_bodyStart + m_contentLength);
    }
    // m_bodyStart is set by now, so this goes on to the body and does not come back into
    // readHead().
    const State state = advance();
    m_continueDue = state == State::NeedMore && asksToGoOn(m_request);
    return state;
}

// Resumable at any byte: m_chunkDataLeft, m_chunkEndDue and m_inTrailer say what is awaited, and
// the steps in the loop follow that order. For "5\r\nhello\r\n0\r\n\r\n", pos goes to 3 after the
// size line, 8 after the data, 10 after its line end and 13 after the zero size; the rest then
// starts with the empty line and the body is complete.
RequestReader::State RequestReader::readChunks()
{
    constexpr qsizetype kMaxChunkLine = 4096;
    // What this call reads of the buffer; everything before it is dropped on the way out, so
    // the buffer holds no more than one line still arriving. A chunk's data goes to the body
    // as it comes.
    qsizetype pos = 0;
    // Every return goes through here, so that pos is added to the raw count exactly when those
    // bytes leave the buffer; skipping it would read them twice. fail() has already set m_state,
    // so only Complete is stored.
    const auto done = [&](State state) {
        m_chunkedRawBytes += pos;
        if (state == State::NeedMore)
            m_buffer.remove(0, pos);
        else
            m_buffer = QByteArray();
        if (state == State::Complete)
            m_state = state;
        return m_state;
    };
    // Every byte of the framing counts against the body's cap, with the data: sizes and
    // extensions cost what they take to hold and scan, whatever little data they carry.
    const auto overCap = [&](qint64 more) { return m_chunkedRawBytes + pos + more > m_limits.maxBodyBytes; };
    for (;;) {
        if (m_chunkDataLeft > 0) {
            const qsizetype take = qMin<qint64>(m_chunkDataLeft, m_buffer.size() - pos);
            if (!coverBody(m_request.body.size() + take))
                return done(fail(503, kBusy));
            m_request.body.append(QByteArrayView(m_buffer).sliced(pos, take));
            pos += take;
            m_chunkDataLeft -= take;
            if (m_chunkDataLeft > 0)
                return done(m_state);
        }
        if (m_chunkEndDue) {
            if (m_buffer.size() - pos < 2)
                return done(m_state);
            if (QByteArrayView(m_buffer).sliced(pos, 2) != "\r\n")
                return done(fail(400, kBadFormat));
            pos += 2;
            m_chunkEndDue = false;
        }
        if (m_inTrailer) {
            // Optional trailer lines up to an empty line, held to the head's cap; they stay in
            // the buffer (from its front once the bytes before are dropped) until their end.
            const QByteArrayView rest = QByteArrayView(m_buffer).sliced(pos);
            // An empty line right away means no trailers; otherwise the blank line after the last
            // one ends them. Their content is discarded.
            if (rest.startsWith("\r\n") || rest.indexOf("\r\n\r\n", m_trailerScanFrom) >= 0)
                return done(State::Complete);
            m_trailerScanFrom = qMax<qsizetype>(0, rest.size() - 3);
            return done(rest.size() > m_limits.maxHeaderBytes ? fail(431, QStringLiteral("请求头过大")) : m_state);
        }
        const qsizetype lineEnd = m_buffer.indexOf("\r\n", pos);
        if (lineEnd < 0) {
            if (m_buffer.size() - pos > kMaxChunkLine)
                return done(fail(400, kBadFormat));
            return done(overCap(m_buffer.size() - pos) ? fail(413, QStringLiteral("请求体过大")) : m_state);
        }
        QByteArrayView sizeText = QByteArrayView(m_buffer).sliced(pos, lineEnd - pos);
        if (lineEnd - pos > kMaxChunkLine)
            return done(fail(400, kBadFormat));
        if (const qsizetype semicolon = sizeText.indexOf(';'); semicolon >= 0)
            sizeText.truncate(semicolon);
        sizeText = sizeText.trimmed();
        // Fifteen hex digits are at most 60 bits, so the size fits a qint64 and the sums in
        // overCap() can't overflow. Anything after a semicolon was cut off as an extension.
        bool ok = !sizeText.isEmpty() && sizeText.size() <= 15;
        const qint64 size = ok ? sizeText.toLongLong(&ok, 16) : -1;
        if (!ok || size < 0)
            return done(fail(400, kBadFormat));
        pos = lineEnd + 2;
        if (size == 0) {
            m_inTrailer = true;
            m_trailerScanFrom = 0;
            continue;
        }
        // Refused on the announced size, before the data is read; the 2 is the line end after it.
        // With a cap of 100 and 60 bytes spent, a chunk of 38 just passes and one of 39 does not.
        if (overCap(size + 2))
            return done(fail(413, QStringLiteral("请求体过大")));
        if (!couldFitBody(m_request.body.size() + size))
            return done(fail(503, kBusy));
        m_chunkDataLeft = size;
        m_chunkEndDue = true;
    }
}

// Expects the head without its closing blank line and without leading blanks, as readHead() cuts
// it. Undecodable text or a request line lacking one of its three parts gives nullopt; a header
// line without a colon is merely skipped.
std::optional<HttpRequest> parseHttpHead(QByteArrayView head)
{
    const auto text = decodeUtf8(head);
    if (!text)
        return std::nullopt;
    const QStringList lines = text->split(QStringLiteral("\r\n"));
    if (lines.isEmpty())
        return std::nullopt;

    // The request line: method, target and version, a run of spaces as one separator.
    const QString& requestLine = lines.first();
    QStringList parts;
    qsizetype at = 0;
    // Both method and target must be followed by a space, so "GET /a" fails here for want of a
    // version. What remains of the line becomes the version, whose value is not checked.
    while (parts.size() < 2) {
        while (at < requestLine.size() && requestLine[at] == u' ')
            ++at;
        const qsizetype space = requestLine.indexOf(u' ', at);
        if (at >= requestLine.size() || space < 0)
            return std::nullopt;
        parts.append(requestLine.mid(at, space - at));
        at = space;
    }
    while (at < requestLine.size() && requestLine[at] == u' ')
        ++at;
    if (at >= requestLine.size())
        return std::nullopt;

    HttpRequest request;
    request.method = parts[0];
    // The query is dropped: "/a?x=1" is kept as "/a".
    request.path = parts[1].section(u'?', 0, 0);
    request.protocolVersion = requestLine.mid(at);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (line.isEmpty())
            break;
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            continue;
        // Names are stored in lower case, so lookups must use lower case as well.
        request.headers.insert(trimSpacesAndTabs(QStringView(line).first(colon)).toLower(),
                               trimSpacesAndTabs(QStringView(line).sliced(colon + 1)));
    }
    return request;
}

// A status missing from this list still goes out with its number, but with "Unknown" as its
// reason.
QByteArray statusText(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

// Compares the whole text, so a name that merely resolves to this machine is refused. For port
// 8080 "localhost:8080" passes and "localhost" does not; the port may be left out only for 80,
// HTTP's default.
bool isLoopbackHost(const QString& host, quint16 port)
{
    const QString name = host.trimmed().toLower();
    const QString suffix = QLatin1Char(':') + QString::number(port);
    for (const char* loopback : {"127.0.0.1", "localhost", "[::1]"}) {
        const QString base = QLatin1String(loopback);
        if (name == base + suffix || (port == 80 && name == base))
            return true;
    }
    return false;
}

bool isLoopbackOrigin(const QString& origin)
{
    const QUrl url(origin.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return false;
    if (!url.userInfo().isEmpty() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    const QString host = url.host().toLower();
    // QUrl::host() gives an IPv6 address without its brackets, unlike the Host header compared
    // above.
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
}

// Type and code are the same whatever the status; only the message tells errors apart.
QJsonObject errorObject(const QString& message)
{
    return QJsonObject{{QStringLiteral("error"),
                        QJsonObject{{QStringLiteral("message"), message},
                                    {QStringLiteral("type"), QStringLiteral("invalid_request_error")},
                                    {QStringLiteral("code"), QStringLiteral("invalid_request")}}}};
}

// extraHeaders must be whole lines, each ended by "\r\n", because they are pasted in as they are.
// The length is taken from the encoded JSON: a Chinese character in a message counts as three
// bytes, not one.
QByteArray jsonResponse(int status, const QJsonObject& body, const QString& allowOrigin, const QByteArray& extraHeaders)
{
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Indented);
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + ' ' + statusText(status) + "\r\n"
                       "Content-Type: application/json\r\n"
                       "Content-Length: " + QByteArray::number(json.size()) + "\r\n";
    bytes += corsLines(allowOrigin);
    bytes += extraHeaders;
    bytes += "Connection: close\r\n\r\n";
    bytes += json;
    return bytes;
}

QByteArray errorResponse(int status, const QString& message, const QString& allowOrigin,
                         const QByteArray& extraHeaders)
{
    return jsonResponse(status, errorObject(message), allowOrigin, extraHeaders);
}

// Carries no Content-Length as the answer's size isn't known yet; the client learns of the end
// from the close, so the connection can't be reused.
QByteArray streamHead(const QString& allowOrigin)
{
    QByteArray bytes = "HTTP/1.1 200 OK\r\n"
                       "Content-Type: text/event-stream\r\n"
                       "Cache-Control: no-cache\r\n"
                       "Connection: close\r\n";
    bytes += corsLines(allowOrigin);
    bytes += "\r\n";
    return bytes;
}

QByteArray sseEvent(const QJsonObject& data, const QByteArray& eventName)
{
    QByteArray bytes;
    if (!eventName.isEmpty())
        bytes += "event: " + eventName + '\n';
    // Compact matters: line breaks inside strings are escaped, so the JSON stays on one data line.
    // Indented output would spread over lines lacking the "data: " prefix. The empty line is what
    // ends the event.
    bytes += "data: " + QJsonDocument(data).toJson(QJsonDocument::Compact) + "\n\n";
    return bytes;
}

// Not JSON, so a client has to compare this last event as text before parsing.
QByteArray sseDone() { return QByteArrayLiteral("data: [DONE]\n\n"); }

} // namespace tegu
