#include "gateway/gateway_connection.h"

#include "platform/log.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[ModelGateway] ");
constexpr qsizetype kReadSize = 64 * 1024;
// What one wake-up reads at most: a peer that keeps sending then waits its turn behind the
// other connections and gateways, which share this thread.
constexpr qsizetype kReadsPerTurn = 16;
constexpr qsizetype kBytesPerTurn = kReadSize * kReadsPerTurn;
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
// Written bytes of the answer are let go once this many have gone out and they are half of
// what is held: a long answer to a slow client is not kept whole until its end.
constexpr qsizetype kCompactOutAbove = 1024 * 1024;

// How often a blocked answer looks whether its client took bytes: a tenth of the stall limit,
// within these bounds.
int progressLookMs(int stallMs) { return qBound(10, stallMs / 10, 5000); }

// What the client's socket holds of the answer and its program has not read yet; -1 when it
// cannot be told. The gateway listens on loopback only, so the client's socket is on this
// machine: the system is asked for it by its addresses. Reading from it is the client's
// progress, seen byte by byte; our own queue shrinks only when the client's window opens again,
// some 64 KB at a time on loopback, a minute at 1 KB/s.
qint64 peerUnreadBytes(int fd)
{
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0
        || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 || local.ss_family != peer.ss_family)
        return -1;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    inet_diag_req_v2& request = message.request;
    request.sdiag_family = __u8(local.ss_family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The client's socket: its source is our destination.
    if (local.ss_family == AF_INET) {
        const auto* ours = reinterpret_cast<const sockaddr_in*>(&local);
        const auto* theirs = reinterpret_cast<const sockaddr_in*>(&peer);
        request.id.idiag_sport = theirs->sin_port;
        request.id.idiag_dport = ours->sin_port;
        std::memcpy(request.id.idiag_src, &theirs->sin_addr, sizeof theirs->sin_addr);
        std::memcpy(request.id.idiag_dst, &ours->sin_addr, sizeof ours->sin_addr);
    } else if (local.ss_family == AF_INET6) {
        const auto* ours = reinterpret_cast<const sockaddr_in6*>(&local);
        const auto* theirs = reinterpret_cast<const sockaddr_in6*>(&peer);
        request.id.idiag_sport = theirs->sin6_port;
        request.id.idiag_dport = ours->sin6_port;
        std::memcpy(request.id.idiag_src, &theirs->sin6_addr, sizeof theirs->sin6_addr);
        std::memcpy(request.id.idiag_dst, &ours->sin6_addr, sizeof ours->sin6_addr);
    } else {
        return -1;
    }
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0)
        return -1;
    qint64 unread = -1;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        == ssize_t(sizeof message)) {
        // The answer is queued before the request's send returns: nothing is waited for.
        alignas(nlmsghdr) char answer[4096];
        const ssize_t n = ::recv(diag, answer, sizeof answer, MSG_DONTWAIT);
        nlmsghdr header{};
        if (n >= ssize_t(sizeof header))
            std::memcpy(&header, answer, sizeof header);
        if (n >= ssize_t(sizeof header + sizeof(inet_diag_msg)) && header.nlmsg_type == SOCK_DIAG_BY_FAMILY
            && header.nlmsg_len >= sizeof header + sizeof(inet_diag_msg)) {
            inet_diag_msg found{};
            std::memcpy(&found, answer + sizeof header, sizeof found);
            unread = found.idiag_rqueue;
        }
    }
    ::close(diag);
    return unread;
}
} // namespace

GatewayConnection::GatewayConnection(qintptr descriptor, const GatewayLimits& limits,
                                     std::shared_ptr<ConnectionCounts> counts, QObject* parent,
                                     std::shared_ptr<BodyBudget> budget)
    : QObject(parent), m_fd(int(descriptor)),
      m_lease(budget ? std::make_unique<BodyLease>(std::move(budget)) : nullptr), m_reader(limits, m_lease.get()),
      m_counts(std::move(counts)), m_limits(limits)
{
    m_since.start();
    m_acceptedAt = m_since.msecsSinceReference();
    ++m_counts->heads;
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
        if (m_outOffset == m_out.size())
            return;
        if (clientTookMore())
            m_lastProgress.start();
        const qint64 left = m_limits.sendStallMs - m_lastProgress.elapsed();
        if (left > 0) {
            m_deadline.start(int(qMin<qint64>(left, progressLookMs(m_limits.sendStallMs))));
            return;
        }
        onStalled();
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

bool GatewayConnection::clientTookMore()
{
    int queued = 0;
    if (::ioctl(m_fd, SIOCOUTQ, &queued) != 0)
        return false;
    const qint64 taken = m_handed - queued - qMax<qint64>(0, peerUnreadBytes(m_fd));
    if (taken <= m_taken)
        return false;
    m_taken = taken;
    return true;
}

void GatewayConnection::onStalled()
{
    if (m_stalled || m_stallNotice.isEmpty() || m_pieceEnds.empty()) {
        // Nothing the client could still read would end the answer: it is reset (closeNow).
        logLine(kTag + QStringLiteral("客户端长时间未读取响应，连接已关闭"));
        peerLeft();
        return;
    }
    logLine(kTag + QStringLiteral("客户端长时间未读取响应，模型调用已取消"));
    // The model call stops. What was sent stays, up to the end of the piece under way, and the
    // error event after it, for the client to read when it reads on: for as long again.
    m_stalled = true;
    const auto gone = std::move(onPeerGone);
    onPeerGone = nullptr;
    if (gone)
        gone();
    if (m_phase != Phase::Answering)
        return;
    m_out.truncate(m_pieceEnds.front());
    m_pieceEnds.clear();
    m_out.append(m_stallNotice);
    m_pieceEnds.push_back(m_out.size());
    m_closeAfter = true;
    m_lastProgress.start();
    m_deadline.start(progressLookMs(m_limits.sendStallMs));
}

bool GatewayConnection::becomeCall()
{
    releaseCount();
    if (m_counts->calls < m_limits.maxConnections) {
        ++m_counts->calls;
        m_pool = Pool::Call;
        return true;
    }
    logLine(kTag + QStringLiteral("连接数已达上限，拒绝新连接"));
    const QByteArray answer =
        errorResponse(503, QStringLiteral("连接数已达上限，请稍后重试"), {}, "Retry-After: 1\r\n");
    // The refusal lingers like any answer, so that a sender still sending reads it, while the
    // refusals under way stay within a cap of their own; past that it is written and closed.
    if (m_counts->refusing < m_limits.maxConnections) {
        ++m_counts->refusing;
        m_pool = Pool::Refusing;
        send(answer, true);
    } else {
        ::send(m_fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        closeNow();
    }
    return false;
}

void GatewayConnection::releaseCount()
{
    switch (std::exchange(m_pool, Pool::None)) {
    case Pool::Head: --m_counts->heads; break;
    case Pool::Call: --m_counts->calls; break;
    case Pool::Refusing: --m_counts->refusing; break;
    case Pool::None: break;
    }
}

void GatewayConnection::makeRoom()
{
    if (!isReadingHead())
        return;
    if (!m_reader.isEmpty()) {
        const QByteArray answer = errorResponse(408, QStringLiteral("请求接收超时"));
        ::send(m_fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    closeNow();
}

GatewayConnection::~GatewayConnection()
{
    if (m_fd >= 0) {
        if (m_phase == Phase::Answering && (!m_closeAfter || m_outOffset < m_out.size())) {
            const linger reset{1, 0};
            ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(m_fd);
    }
    releaseCount();
}

void GatewayConnection::onReadable()
{
    char buffer[kReadSize];
    qsizetype turnLeft = kBytesPerTurn;
    for (qsizetype reads = 0; reads < kReadsPerTurn && turnLeft > 0; ++reads) {
        // A body of announced length is read in place, in reads as large as the turn allows:
        // not through this buffer, a copy more and a read each 64 KB.
        const auto [room, roomSize] =
            m_phase == Phase::Reading ? m_reader.bodyRoom(kReadSize) : std::pair<char*, qsizetype>(nullptr, 0);
        const bool inPlace = roomSize > 0;
        const ssize_t n = inPlace ? ::recv(m_fd, room, size_t(qMin(roomSize, turnLeft)), 0)
                                  : ::recv(m_fd, buffer, size_t(qMin(kReadSize, turnLeft)), 0);
        const int readError = errno;
        // The room is given back whatever the read did; the bytes it got are taken.
        const RequestReader::State inPlaceState = inPlace ? m_reader.filled(n) : RequestReader::State::NeedMore;
        if (n < 0) {
            if (readError == EINTR)
                continue;
            if (readError == EAGAIN || readError == EWOULDBLOCK)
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
        turnLeft -= n;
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
        const RequestReader::State state = inPlace ? inPlaceState : m_reader.feed(QByteArrayView(buffer, n));
        if (m_pool == Pool::Head && m_reader.headComplete() && !becomeCall())
            return;
        if (state != RequestReader::State::NeedMore) {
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
    m_pieceEnds.push_back(m_out.size());
    m_closeAfter = closeAfter;
    flush();
}

void GatewayConnection::sendInterim(const QByteArray& bytes)
{
    m_out.append(bytes);
    m_pieceEnds.push_back(m_out.size());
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
                if (m_outOffset >= kCompactOutAbove && m_outOffset * 2 >= m_out.size()) {
                    m_out.remove(0, m_outOffset);
                    for (qsizetype& end : m_pieceEnds)
                        end -= m_outOffset;
                    m_outOffset = 0;
                }
                // The answer waits for its client: how long it may is counted from the last
                // bytes it took, looked at now and then.
                if (m_phase == Phase::Answering && !m_deadline.isActive()) {
                    m_lastProgress.start();
                    clientTookMore();
                    m_deadline.start(progressLookMs(m_limits.sendStallMs));
                }
                return;
            }
            peerLeft();
            return;
        }
        m_outOffset += n;
        m_handed += n;
        while (!m_pieceEnds.empty() && m_pieceEnds.front() < m_outOffset)
            m_pieceEnds.pop_front();
        m_lastProgress.start();
        if (onWritten && m_phase == Phase::Answering)
            onWritten(n);
    }
    m_out.clear();
    m_pieceEnds.clear();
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
    // An answer cut short is reset rather than closed: its client must not take what it got
    // for the whole answer.
    if (m_phase == Phase::Answering && (!m_closeAfter || m_outOffset < m_out.size())) {
        const linger reset{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    m_phase = Phase::Closed;
    releaseCount();
    releaseBody();
    m_deadline.stop();
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    ::close(m_fd);
    m_fd = -1;
    deleteLater();
}

} // namespace tegu
