#include "gateway/gateway_connection.h"

#include "platform/log.h"

#include <QSocketNotifier>
#include <cerrno>
#include <limits>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[ModelGateway] ");
constexpr qsizetype kReadSize = 64 * 1024;
// What one wake-up reads at most: a peer that keeps sending then waits its turn behind the
// other connections and gateways, which share this thread.
constexpr qsizetype kReadsPerTurn = 16;
// After the answer, what the peer still sends is read and dropped, so that closing with unread
// bytes does not reset the connection under the answer: a refused upload's sender mostly sends
// its whole body before it reads. For this long, and a second more for each minimum body rate's
// worth that comes meanwhile, within the bounds below; the peer's end of input closes at once.
constexpr int kLingerMs = 2000;
constexpr int kMaxLingerMs = 30 * 1000;
// Dropped after the answer at most: more than any request may hold.
constexpr qint64 kMaxLingerBytes = 64LL * 1024 * 1024;
// While the answer is awaited, what the peer sends after its request is read and dropped
// (so that its end can be seen behind it), up to this much; a peer that sends more is no
// longer read until the answer has gone out.
constexpr qsizetype kMaxDroppedBytes = 1024 * 1024;
} // namespace

GatewayConnection::GatewayConnection(qintptr descriptor, const GatewayLimits& limits, std::shared_ptr<int> openCount,
                                     QObject* parent, std::shared_ptr<BodyBudget> budget)
    : QObject(parent), m_fd(int(descriptor)),
      m_lease(budget ? std::make_unique<BodyLease>(std::move(budget)) : nullptr), m_reader(limits, m_lease.get()),
      m_openCount(std::move(openCount)), m_limits(limits)
{
    m_since.start();
    ++*m_openCount;
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &GatewayConnection::onReadable);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &GatewayConnection::onWritable);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &GatewayConnection::onDeadline);
    m_deadline.start(limits.requestDeadlineMs);
}

bool GatewayConnection::waitOn(qint64 elapsedMs, qint64 allowedMs)
{
    if (elapsedMs >= allowedMs)
        return false;
    m_deadline.start(int(qMin<qint64>(allowedMs - elapsedMs, std::numeric_limits<int>::max())));
    return true;
}

void GatewayConnection::onDeadline()
{
    // A second more for each minimum rate's worth of bytes that came.
    const qint64 rate = qMax<qint64>(1, m_limits.minBodyBytesPerSecond);
    if (m_phase == Phase::Lingering) {
        if (!waitOn(m_since.elapsed(), qMin<qint64>(kMaxLingerMs, kLingerMs + m_dropped * 1000 / rate)))
            closeNow();
        return;
    }
    if (m_phase == Phase::Answering) {
        // The answer waits for its client to take some of it.
        if (m_outOffset == m_out.size() || waitOn(m_lastProgress.elapsed(), m_limits.sendStallMs))
            return;
        logLine(kTag + QStringLiteral("客户端长时间未读取响应，连接已关闭"));
        peerLeft();
        return;
    }
    if (m_phase != Phase::Reading)
        return;
    // The head's deadline, and more for the body that came: a body arriving at the minimum rate
    // or faster is never cut.
    if (waitOn(m_since.elapsed(), m_limits.requestDeadlineMs + m_reader.bodyBytesReceived() * 1000 / rate))
        return;
    if (m_reader.isEmpty()) {
        closeNow(); // nothing was asked
        return;
    }
    logLine(kTag + QStringLiteral("请求接收超时，连接已关闭"));
    send(errorResponse(408, QStringLiteral("请求接收超时")), true);
}

GatewayConnection::~GatewayConnection()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_phase != Phase::Closed)
        --*m_openCount;
}

void GatewayConnection::onReadable()
{
    char buffer[kReadSize];
    for (qsizetype reads = 0; reads < kReadsPerTurn; ++reads) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            if (m_phase == Phase::Answering)
                peerLeft();
            else
                closeNow();
            return;
        }
        if (n == 0) {
            readEnded(true);
            return;
        }
        if (m_phase != Phase::Reading) {
            // Bytes after the request, or while lingering: dropped.
            m_dropped += n;
            if (m_phase == Phase::Answering && m_dropped > kMaxDroppedBytes) {
                m_readNotifier->setEnabled(false);
                return;
            }
            if (m_phase == Phase::Lingering && m_dropped > kMaxLingerBytes) {
                closeNow();
                return;
            }
            continue;
        }
        if (m_reader.feed(QByteArrayView(buffer, n)) != RequestReader::State::NeedMore) {
            readEnded(false);
            return;
        }
        if (m_reader.takeContinue()) {
            sendInterim(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
            if (m_phase == Phase::Closed)
                return;
        }
    }
}

void GatewayConnection::readEnded(bool peerFinished)
{
    if (m_phase == Phase::Lingering) {
        closeNow();
        return;
    }
    if (m_phase != Phase::Reading) {
        // The end of the peer's input after its whole request: an HTTP client has closed its
        // connection (none half-closes after a request), so its model call is stopped and its
        // place freed at once. A bare body has no framing: its sender may mark its end so,
        // and still gets its answer.
        if (m_reader.request().bare)
            m_readNotifier->setEnabled(false);
        else
            peerLeft();
        return;
    }
    if (peerFinished) {
        if (m_reader.isEmpty()) {
            closeNow();
            return;
        }
        m_reader.finish();
    }
    m_deadline.stop();
    m_phase = Phase::Answering;
    // Reading goes on while the answer is awaited, to see the peer leave; an end of input that
    // closed the request has been seen already.
    if (peerFinished)
        m_readNotifier->setEnabled(false);
    if (m_reader.state() == RequestReader::State::Failed) {
        const HttpError& error = m_reader.error();
        // No room for the body now: the client may come back in a moment.
        if (error.status == 503)
            logLine(kTag + QStringLiteral("请求体占用的内存已达上限，拒绝请求"));
        send(errorResponse(error.status, error.message, {}, error.status == 503 ? "Retry-After: 1\r\n" : ""), true);
        return;
    }
    if (onRequest)
        onRequest(this);
}

void GatewayConnection::peerLeft()
{
    const auto gone = std::move(onPeerGone);
    onPeerGone = nullptr;
    if (gone)
        logLine(kTag + QStringLiteral("客户端已断开，模型调用已取消"));
    closeNow();
    if (gone)
        gone();
}

void GatewayConnection::send(const QByteArray& bytes, bool closeAfter)
{
    if (m_phase == Phase::Closed || m_phase == Phase::Lingering || m_closeAfter)
        return;
    if (m_phase == Phase::Reading)
        m_deadline.stop();
    m_phase = Phase::Answering;
    m_out.append(bytes);
    m_closeAfter = closeAfter;
    flush();
}

void GatewayConnection::sendInterim(const QByteArray& bytes)
{
    m_out.append(bytes);
    flush();
}

void GatewayConnection::onWritable() { flush(); }

void GatewayConnection::flush()
{
    while (m_outOffset < m_out.size()) {
        const ssize_t n = ::send(m_fd, m_out.constData() + m_outOffset, size_t(m_out.size() - m_outOffset),
                                 MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                m_writeNotifier->setEnabled(true);
                // The answer waits for its client: how long it may is counted from the last
                // bytes it took.
                if (m_phase == Phase::Answering && !m_deadline.isActive()) {
                    m_lastProgress.start();
                    m_deadline.start(m_limits.sendStallMs);
                }
                return;
            }
            peerLeft();
            return;
        }
        m_outOffset += n;
        m_lastProgress.start();
        if (onWritten && m_phase == Phase::Answering)
            onWritten(n);
    }
    m_out.clear();
    m_outOffset = 0;
    m_writeNotifier->setEnabled(false);
    if (m_closeAfter)
        lingerThenClose();
}

void GatewayConnection::releaseBody()
{
    m_reader.takeBody();
    if (m_lease)
        m_lease->release();
}

void GatewayConnection::lingerThenClose()
{
    onPeerGone = nullptr;
    releaseBody();
    m_phase = Phase::Lingering;
    ::shutdown(m_fd, SHUT_WR);
    m_readNotifier->setEnabled(true);
    m_since.start();
    m_dropped = 0;
    m_deadline.start(kLingerMs);
}

void GatewayConnection::closeNow()
{
    if (m_phase == Phase::Closed)
        return;
    m_phase = Phase::Closed;
    --*m_openCount;
    releaseBody();
    m_deadline.stop();
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    ::close(m_fd);
    m_fd = -1;
    deleteLater();
}

} // namespace tegu
