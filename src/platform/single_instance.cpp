#include "platform/single_instance.h"

#include "platform/log.h"
#include "platform/paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <QScopeGuard>
#include <QTimer>
#include <chrono>
#include <thread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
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
// How long a request to the holder waits before the start is told that it still waits.
constexpr int kAnswerPollMs = 250;

constexpr std::size_t kSocketPathCapacity = sizeof(sockaddr_un::sun_path);

// The lock file holds one line of this size that says how its holder is: "tegu <state> <pid>",
// written in place with one call, so that a reader never sees two states mixed.
constexpr std::size_t kRecordSize = 48;

void writeRecord(int fd, SingleInstance::Holder holder)
{
    char record[kRecordSize];
    std::memset(record, ' ', sizeof record);
    const int n = std::snprintf(record, sizeof record, "tegu %s %lld", SingleInstance::holderWord(holder), qlonglong(::getpid()));
    record[n] = ' ';
    record[kRecordSize - 1] = '\n';
    if (::pwrite(fd, record, sizeof record, 0) != ssize_t(sizeof record))
        logLine(kTag + QStringLiteral("⚠️ 无法在实例锁里写下状态: ") + qt_error_string(errno));
}

SingleInstance::Holder readRecord(int fd)
{
    char record[kRecordSize + 1] = {};
    const ssize_t n = ::pread(fd, record, kRecordSize, 0);
    if (n <= 0)
        return SingleInstance::Holder::Unknown;
    const QList<QByteArray> words = QByteArray(record, n).simplified().split(' ');
    if (words.size() < 2 || words.at(0) != "tegu")
        return SingleInstance::Holder::Unknown;
    for (const auto holder : {SingleInstance::Holder::Starting, SingleInstance::Holder::Running,
                              SingleInstance::Holder::Unreachable, SingleInstance::Holder::Quitting})
        if (words.at(1) == SingleInstance::holderWord(holder))
            return holder;
    return SingleInstance::Holder::Unknown;
}

// The locks this process holds, by folder, until it ends.
struct Held {
    int fd = -1;
    bool writable = false;
    // The store file's lock: the lock file can be deleted apart from the store, this one cannot.
    int storeFd = -1;
    SingleInstance::Holder state = SingleInstance::Holder::Starting; // as last written
};
QMutex heldMutex;
QHash<QString, Held> held;

QString heldKey(const QString& folder)
{
    return QDir(folder).absolutePath();
}

void recordHolder(const QString& folder, SingleInstance::Holder holder)
{
    const QMutexLocker locker(&heldMutex);
    const auto it = held.find(heldKey(folder));
    if (it == held.end())
        return;
    it->state = holder;
    if (it->writable)
        writeRecord(it->fd, holder);
}

// Whether `path` names the file open as `fd`.
bool sameFile(const QByteArray& path, int fd)
{
    struct stat now {};
    struct stat mine {};
    return fd >= 0 && ::stat(path.constData(), &now) == 0 && ::fstat(fd, &mine) == 0 && now.st_dev == mine.st_dev
        && now.st_ino == mine.st_ino;
}

// Locks the store file for this process: its descriptor, or -1 with the cause in `error`
// (EWOULDBLOCK: another process holds it; ENOENT: there is none). The lock is a flock(), which
// the database's own record locks never meet; the descriptor stays open for as long as the
// process may use that file, as closing it would drop the database's locks too.
int lockStoreFile(const QByteArray& path, int* error)
{
    int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

QString ownerName(uid_t uid)
{
    if (const passwd* entry = ::getpwuid(uid))
        return QString::fromLocal8Bit(entry->pw_name);
    return QString::number(uid);
}

// "tegu-<hash>.socket": the socket's name, the same length for every folder.
constexpr std::size_t kSocketNameLength = 5 + 24 + 7;

// A folder only this user may enter: not a link, its owner, nobody else's permissions.
bool isPrivateFolder(const QByteArray& path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & 077) == 0;
}

// Where the user's sockets go: the runtime folder when it is private and short enough, else
// a folder of the user's own under /tmp, which is always short. Empty, with the cause in
// `problem`, when that folder is not the user's alone and cannot be made so.
QByteArray socketFolder(QString* problem = nullptr)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.startsWith('/') && std::size_t(runtime.size()) + 1 + kSocketNameLength < kSocketPathCapacity
        && isPrivateFolder(runtime))
        return runtime;
    const QByteArray own = "/tmp/tegu-" + QByteArray::number(qulonglong(::geteuid()));
    const QString name = QFile::decodeName(own);
    const auto fail = [&](const QString& why) {
        if (problem)
            *problem = why;
        return QByteArray();
    };
    if (::mkdir(own.constData(), 0700) != 0 && errno != EEXIST)
        return fail(QStringLiteral("无法创建存放本地套接字的文件夹 %1（%2）").arg(name, qt_error_string(errno)));
    struct stat st {};
    if (::lstat(own.constData(), &st) != 0)
        return fail(QStringLiteral("无法读取 %1（%2）").arg(name, qt_error_string(errno)));
    if (!S_ISDIR(st.st_mode))
        return fail(QStringLiteral("%1 不是文件夹").arg(name));
    if (st.st_uid != ::geteuid())
        return fail(QStringLiteral("存放本地套接字的文件夹 %1 属于用户 %2，不是你的").arg(name, ownerName(st.st_uid)));
    if ((st.st_mode & 077) != 0 && ::chmod(own.constData(), 0700) != 0)
        return fail(QStringLiteral("%1 别人也能进入，且无法改为只属于你（%2）").arg(name, qt_error_string(errno)));
    return own;
}

enum class Asked { Forwarded, NoAnswer, GaveUp };

// Asks the holder listening on `path` to come forward and waits for its answer, for as long
// as it keeps the request (one that quits or dies drops it, which ends the wait) and `still`
// says to go on waiting.
Asked askHolder(const QByteArray& path, const std::function<bool()>& still)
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
    bool gaveUp = false;
    while (!reply.contains('\n') && reply.size() <= kMaxLine) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, kAnswerPollMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready == 0) {
            if (!still()) {
                gaveUp = true;
                break;
            }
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
    if (reply.startsWith(kAnswer))
        return Asked::Forwarded;
    return gaveUp ? Asked::GaveUp : Asked::NoAnswer;
}

} // namespace

const char* SingleInstance::holderWord(Holder holder)
{
    switch (holder) {
    case SingleInstance::Holder::Starting:
        return "starting";
    case SingleInstance::Holder::Running:
        return "running";
    case SingleInstance::Holder::Unreachable:
        return "unreachable";
    case SingleInstance::Holder::Quitting:
        return "quitting";
    case SingleInstance::Holder::Unknown:
        break;
    }
    return "unknown";
}

QString SingleInstance::lockPath(const QString& folder)
{
    return QDir(folder).filePath(QStringLiteral("instance.lock"));
}

QString SingleInstance::storePath(const QString& folder)
{
    return QDir(folder).filePath(QStringLiteral("defaults.sqlite3"));
}

QString SingleInstance::socketPath(const QString& folder)
{
    // Named after the folder, so that each data folder has its own.
    const QByteArray name = "tegu-"
        + QCryptographicHash::hash(QFile::encodeName(QDir(folder).absolutePath()), QCryptographicHash::Sha256)
              .toHex()
              .left(24)
        + ".socket";
    Q_ASSERT(std::size_t(name.size()) == kSocketNameLength);
    const QByteArray place = socketFolder();
    if (place.isEmpty())
        return {};
    return QFile::decodeName(place + '/' + name);
}

QString SingleInstance::socketProblem()
{
    QString problem;
    socketFolder(&problem);
    return problem;
}

SingleInstance::Start SingleInstance::claim(const QString& folder, const WaitCallback& waiting, QString* refusal)
{
    // The lock is kept until the process ends, so a second claim in this process finds it.
    const QMutexLocker locker(&heldMutex);
    const QString key = heldKey(folder);
    if (held.contains(key))
        return Start::First;

    const auto refuse = [&](const QString& why) {
        logLine(kTag + QStringLiteral("❌ ") + why + QStringLiteral("：不打开数据，以免两个进程同时写入"));
        if (refusal)
            *refusal = why;
        return Start::Refused;
    };
    const QString lock = lockPath(folder);
    const QByteArray native = QFile::encodeName(lock);
    // Never inherited: a child that outlives this process must not keep the folder.
    int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const int openError = errno;
    bool writable = fd >= 0;
    // A lock file this user may only read locks as well: flock() needs no write access.
    if (fd < 0 && (openError == EACCES || openError == EPERM || openError == EROFS))
        fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return refuse(QStringLiteral("无法创建实例锁 ") + lock + QStringLiteral(": ") + qt_error_string(openError));
    if (!writable)
        logLine(kTag + QStringLiteral("⚠️ 实例锁 ") + lock + QStringLiteral(" 只能读取: ") + qt_error_string(openError));

    const auto began = std::chrono::steady_clock::now();
    const auto stillWaiting = [&] {
        if (!waiting)
            return true;
        Waiting now;
        now.holder = readRecord(fd);
        now.waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        return waiting(now);
    };
    const QByteArray socket = QFile::encodeName(socketPath(folder));
    const QByteArray store = QFile::encodeName(storePath(folder));
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The lock file may have been made anew here, its holder's deleted while it runs: the
            // store's own lock says whether another process writes it.
            // A store not made yet is locked once made (claimAgain()).
            int storeError = 0;
            const int storeFd = lockStoreFile(store, &storeError);
            if (storeFd >= 0 || storeError == ENOENT) {
                held.insert(key, Held{fd, writable, storeFd});
                if (writable)
                    writeRecord(fd, Holder::Starting);
                return Start::First;
            }
            ::flock(fd, LOCK_UN);
            if (storeError != EWOULDBLOCK) {
                ::close(fd);
                return refuse(QStringLiteral("无法锁定数据文件 ") + storePath(folder) + QStringLiteral(": ")
                              + qt_error_string(storeError));
            }
            // Its holder is asked like any: it takes this lock file as its own at its next look.
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EWOULDBLOCK) {
            const int lockError = errno;
            ::close(fd);
            return refuse(QStringLiteral("无法锁定 ") + lock + QStringLiteral(": ") + qt_error_string(lockError));
        }
        // A holder that quits or cannot listen answers no request.
        const Holder holder = readRecord(fd);
        // Nor can any while no socket of the user's can be had: waiting would not end. One
        // that quits gives the folder up soon.
        if (socket.isEmpty() && holder != Holder::Quitting) {
            ::close(fd);
            const QString problem = socketProblem();
            logLine(kTag + QStringLiteral("❌ 另一个 TEGU 正占用这些数据，但无法请它到前面：") + problem);
            if (refusal)
                *refusal = problem;
            return Start::Unreachable;
        }
        const Asked asked = holder == Holder::Quitting || holder == Holder::Unreachable ? Asked::NoAnswer
                                                                                         : askHolder(socket, stillWaiting);
        if (asked == Asked::Forwarded) {
            ::close(fd);
            return Start::Forwarded;
        }
        if (asked == Asked::GaveUp || !stillWaiting()) {
            ::close(fd);
            return Start::GaveUp;
        }
        std::this_thread::sleep_for(kRetryInterval);
    }
}

bool SingleInstance::claimAgain(const QString& folder, QString* why)
{
    const QMutexLocker locker(&heldMutex);
    const auto it = held.find(heldKey(folder));
    if (it == held.end())
        return true;
    const auto fail = [&](const QString& cause) {
        if (why)
            *why = cause;
        return false;
    };
    const QByteArray store = QFile::encodeName(storePath(folder));
    // The store this process locked is still the one there: nobody else can write it, whatever
    // became of the lock file.
    const bool storeHeld = sameFile(store, it->storeFd);
    const QString lock = lockPath(folder);
    const QByteArray native = QFile::encodeName(lock);
    if (!sameFile(native, it->fd)) {
        if (!paths::ensurePrivateDir(folder))
            return fail(QStringLiteral("无法重新创建数据文件夹 %1").arg(folder));
        const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return fail(QStringLiteral("无法重新创建实例锁 %1: %2").arg(lock, qt_error_string(errno)));
        int rc;
        do
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int error = errno;
            ::close(fd);
            // A start that made the lock file anew finds the store locked, lets the lock go and
            // asks this process: taken at the next look.
            if (error == EWOULDBLOCK && storeHeld)
                return true;
            return fail(error == EWOULDBLOCK
                            ? QStringLiteral("数据文件夹 %1 被删除后，另一个 TEGU 已在那里启动").arg(folder)
                            : QStringLiteral("无法锁定 %1: %2").arg(lock, qt_error_string(error)));
        }
        // The old one locks a file nobody finds any more.
        ::close(it->fd);
        it->fd = fd;
        it->writable = true;
        writeRecord(fd, it->state);
        logLine(kTag + QStringLiteral("⚠️ 实例锁 %1 已不在（被删除，或随数据文件夹被删除或移走）：已重新创建并锁定").arg(lock));
    }
    if (storeHeld || !QFileInfo::exists(storePath(folder)))
        return true; // a store made again is locked once made
    // Another file where the store was: one this process put there (a rewrite swapped in, a
    // store made again), or one a start made that took the folder meanwhile.
    int error = 0;
    const int storeFd = lockStoreFile(store, &error);
    if (storeFd < 0) {
        if (error == ENOENT)
            return true;
        return fail(error == EWOULDBLOCK ? QStringLiteral("数据文件夹 %1 被删除后，另一个 TEGU 已在那里启动").arg(folder)
                                         : QStringLiteral("无法锁定数据文件 %1: %2").arg(storePath(folder), qt_error_string(error)));
    }
    // The old descriptor is not closed: the database may still have that file open, and its
    // locks would go with it.
    it->storeFd = storeFd;
    return true;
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
    m_stopped = false;
    if (!m_checks) {
        // One check at a time on this thread: a check never overlaps the one before.
        m_checks = new QTimer(this);
        m_checks->setInterval(kCheckIntervalMs);
        connect(m_checks, &QTimer::timeout, this, &SingleInstance::check);
    }
    m_checks->start();
    return makeServer();
}

bool SingleInstance::makeServer()
{
    const auto failed = [this](const QString& why) {
        // Said once, not at every check that tries again.
        if (why != m_lastFailure)
            logLine(kTag + QStringLiteral("❌ 无法监听：") + why + QStringLiteral("；以后的启动无法请本窗口到前面，稍后重试"));
        m_lastFailure = why;
        recordHolder(m_folder, Holder::Unreachable);
        return false;
    };
    const QString path = socketPath(m_folder);
    if (path.isEmpty())
        return failed(socketProblem());
    // One a killed holder left behind; the lock says no process answers on it.
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    if (!m_server->listen(path)) {
        const QString why = path + QStringLiteral(": ") + m_server->errorString();
        delete m_server;
        m_server = nullptr;
        return failed(why);
    }
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        m_socketDevice = quint64(st.st_dev);
        m_socketInode = quint64(st.st_ino);
    }
    if (!m_lastFailure.isEmpty())
        logLine(kTag + QStringLiteral("✓ 已重新开始监听 ") + path);
    m_lastFailure.clear();
    recordHolder(m_folder, Holder::Running);
    return true;
}

// The lock first: a socket is made again only while this process holds the folder.
void SingleInstance::check()
{
    if (m_stopped)
        return;
    const auto looked = qScopeGuard([this] { emit checked(); });
    QString why;
    if (!claimAgain(m_folder, &why)) {
        if (!m_lostFolder)
            logLine(kTag + QStringLiteral("❌ ") + why + QStringLiteral("：本进程不再应答以后的启动"));
        m_lostFolder = true;
        return;
    }
    m_lostFolder = false;
    if (isListening()) {
        struct stat st {};
        const QByteArray path = QFile::encodeName(m_server->fullServerName());
        if (::lstat(path.constData(), &st) == 0 && S_ISSOCK(st.st_mode) && quint64(st.st_dev) == m_socketDevice
            && quint64(st.st_ino) == m_socketInode)
            return;
        logLine(kTag + QStringLiteral("⚠️ 本地套接字 %1 已被删除或替换：重新监听").arg(m_server->fullServerName()));
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
    makeServer();
}

bool SingleInstance::isListening() const
{
    return m_server && m_server->isListening();
}

void SingleInstance::stopListening()
{
    m_stopped = true;
    if (m_checks)
        m_checks->stop();
    recordHolder(m_folder, Holder::Quitting);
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
