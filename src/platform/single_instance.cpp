#include "platform/single_instance.h"

#include "platform/log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <chrono>
#include <thread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[SingleInstance] ");
constexpr QByteArrayView kRequest = "activate\n";
constexpr QByteArrayView kAnswer = "activated\n";
// Longer lines are not a request of ours.
constexpr qint64 kMaxLine = 64;
// How often a waiting start looks at the lock again.
constexpr auto kRetryInterval = std::chrono::milliseconds(100);
// How long a holder is waited for before the start says that it waits.
constexpr int kAnswerPollMs = 250;

constexpr std::size_t kSocketPathCapacity = sizeof(sockaddr_un::sun_path);

enum class Asked { Forwarded, NoAnswer };

// Asks the holder listening on `path` to come forward and waits for its answer, for as long
// as it keeps the request: one that quits or dies drops it, which ends the wait.
Asked askHolder(const QByteArray& path, const std::function<void()>& slow)
{
    if (path.isEmpty() || std::size_t(path.size()) >= kSocketPathCapacity)
        return Asked::NoAnswer;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Asked::NoAnswer;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 || ::send(fd, kRequest.data(), std::size_t(kRequest.size()), MSG_NOSIGNAL) != kRequest.size()) {
        ::close(fd);
        return Asked::NoAnswer;
    }
    QByteArray reply;
    while (!reply.contains('\n') && reply.size() <= kMaxLine) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, kAnswerPollMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready == 0) {
            if (slow)
                slow();
            continue;
        }
        char buffer[kMaxLine];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reply.append(buffer, n);
    }
    ::close(fd);
    return reply.startsWith(kAnswer) ? Asked::Forwarded : Asked::NoAnswer;
}

} // namespace

QString SingleInstance::lockPath(const QString& folder)
{
    return QDir(folder).filePath(QStringLiteral("instance.lock"));
}

QString SingleInstance::socketPath(const QString& folder)
{
    const QString beside = QDir(folder).filePath(QStringLiteral("instance.socket"));
    if (std::size_t(QFile::encodeName(beside).size()) < kSocketPathCapacity)
        return beside;
    // A socket's path is short: a deep data folder's goes to the user's runtime folder instead,
    // named after the folder.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return beside;
    const QByteArray name = QCryptographicHash::hash(QFile::encodeName(QDir(folder).absolutePath()),
                                                     QCryptographicHash::Sha256).toHex().left(24);
    return QDir(runtime).filePath(QStringLiteral("tegu-") + QString::fromLatin1(name) + QStringLiteral(".socket"));
}

SingleInstance::Start SingleInstance::claim(const QString& folder, const std::function<void()>& waiting)
{
    // The lock is kept until the process ends, so a second claim in this process finds it.
    static QMutex mutex;
    static QHash<QString, int> held;
    const QMutexLocker locker(&mutex);
    const QString key = QDir(folder).absolutePath();
    if (held.contains(key))
        return Start::First;

    const QString lock = lockPath(folder);
    // Never inherited: a child that outlives this process must not keep the folder.
    const int fd = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        logLine(kTag + QStringLiteral("❌ 无法创建实例锁 ") + lock + QStringLiteral(": ") + qt_error_string(errno));
        return Start::First;
    }
    bool announced = false;
    const auto announce = [&] {
        if (announced)
            return;
        announced = true;
        if (waiting)
            waiting();
    };
    const QByteArray socket = QFile::encodeName(socketPath(folder));
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            held.insert(key, fd);
            return Start::First;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            logLine(kTag + QStringLiteral("❌ 无法锁定 ") + lock + QStringLiteral(": ") + qt_error_string(errno));
            ::close(fd);
            return Start::First;
        }
        if (askHolder(socket, announce) == Asked::Forwarded) {
            ::close(fd);
            return Start::Forwarded;
        }
        announce();
        std::this_thread::sleep_for(kRetryInterval);
    }
}

SingleInstance::SingleInstance(const QString& folder, QObject* parent) : QObject(parent), m_folder(folder) {}

SingleInstance::~SingleInstance()
{
    stopListening();
}

bool SingleInstance::listen()
{
    if (isListening())
        return true;
    const QString path = socketPath(m_folder);
    // One a killed holder left behind; the lock says no process answers on it.
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    if (!m_server->listen(path)) {
        logLine(kTag + QStringLiteral("❌ 无法监听 ") + path + QStringLiteral(": ") + m_server->errorString());
        delete m_server;
        m_server = nullptr;
        return false;
    }
    return true;
}

bool SingleInstance::isListening() const
{
    return m_server && m_server->isListening();
}

void SingleInstance::stopListening()
{
    if (!m_server)
        return;
    while (QLocalSocket* pending = m_server->nextPendingConnection())
        pending->abort();
    for (QLocalSocket* taken : m_server->findChildren<QLocalSocket*>())
        taken->abort();
    m_server->close();
    m_server->deleteLater();
    m_server = nullptr;
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxLine)
                    socket->abort();
                return;
            }
            if (socket->readLine(kMaxLine + 1) == kRequest.toByteArray()) {
                emit activationRequested();
                socket->write(kAnswer.data(), kAnswer.size());
                socket->flush();
            }
            socket->disconnectFromServer();
        });
    }
}

} // namespace tegu
