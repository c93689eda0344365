#include "platform/process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tegu {

namespace {
// Without a process file descriptor the exit is polled at this interval.
constexpr int kExitPollMs = 50;
// After the SIGKILL the group is checked again at this interval, at most kGroupKillRounds times.
constexpr int kGroupRecheckMs = 50;
constexpr int kGroupKillRounds = 200;

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A process of the group that has not ended yet: a zombie only waits for its parent.
bool groupHasLiveMembers(pid_t group)
{
    if (::kill(-group, 0) != 0 && errno == ESRCH)
        return false;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return true;
    bool live = false;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        char path[sizeof "/proc//stat" + sizeof e->d_name];
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        buffer[n] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
        const char* end = std::strrchr(buffer, ')');
        char state = 0;
        int ppid = 0;
        int pgrp = 0;
        if (end && std::sscanf(end + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group && state != 'Z'
            && state != 'X') {
            live = true;
            break;
        }
    }
    ::closedir(proc);
    return live;
}

// SIGKILL to the group after delayMs, and again until nothing of it is left (a member may
// fork while it is being killed). Independent of the ChildProcess, which its owner may
// delete as soon as the leader has ended.
void killGroupUntilEmpty(pid_t group, int delayMs, int rounds)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        ::kill(-group, SIGKILL);
        return;
    }
    QTimer::singleShot(delayMs, app, [group, rounds]() {
        if (!groupHasLiveMembers(group))
            return;
        ::kill(-group, SIGKILL);
        if (rounds > 0)
            killGroupUntilEmpty(group, kGroupRecheckMs, rounds - 1);
    });
}

int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}
} // namespace

ChildProcess::ChildProcess(QObject* parent)
    : QObject(parent)
{
}

ChildProcess::~ChildProcess()
{
    if (holdsGroup()) {
        ::kill(-pid_t(m_pid), SIGKILL);
        if (!m_exited) {
            int status = 0;
            while (::waitpid(pid_t(m_pid), &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    closePipe();
    if (m_pidFd >= 0)
        ::close(m_pidFd);
}

bool ChildProcess::start(const QString& program, const QStringList& arguments, const QString& workingDirectory)
{
    if (m_pid != 0 || !m_errorText.isEmpty()) {
        m_errorText = QStringLiteral("process already started");
        return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_errorText = systemErrorText(errno);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    const QByteArray dir = QFile::encodeName(workingDirectory);
    if (!workingDirectory.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.constData());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, default signal handling and no blocked signals, whatever this
    // process set up for itself.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    QList<QByteArray> argBytes;
    argBytes.append(QFile::encodeName(program));
    for (const QString& a : arguments)
        argBytes.append(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        m_errorText = systemErrorText(rc);
        return false;
    }
    m_pid = pid;
    m_pipeFd = fds[0];
    ::fcntl(m_pipeFd, F_SETFL, ::fcntl(m_pipeFd, F_GETFL) | O_NONBLOCK);
    m_pipeNotifier = new QSocketNotifier(m_pipeFd, QSocketNotifier::Read, this);
    connect(m_pipeNotifier, &QSocketNotifier::activated, this, &ChildProcess::readAvailable);

    m_pidFd = openPidFd(pid);
    if (m_pidFd >= 0) {
        m_exitNotifier = new QSocketNotifier(m_pidFd, QSocketNotifier::Read, this);
        connect(m_exitNotifier, &QSocketNotifier::activated, this, &ChildProcess::reap);
    } else {
        m_exitPoll = new QTimer(this);
        connect(m_exitPoll, &QTimer::timeout, this, &ChildProcess::reap);
        m_exitPoll->start(kExitPollMs);
    }
    return true;
}

void ChildProcess::readAvailable()
{
    if (m_pipeFd < 0)
        return;
    QByteArray buffer(m_chunkSize, Qt::Uninitialized);
    // Read what the pipe holds now; the notifier calls again when more arrives.
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = ::read(m_pipeFd, buffer.data(), size_t(buffer.size()));
        if (n > 0) {
            const QString text = m_decoder.decode(QByteArrayView(buffer.constData(), n));
            if (!text.isEmpty())
                emit output(text);
            if (m_pipeFd < 0) // a receiver may have ended this object's interest
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // End of file: bytes of a character the writer never finished are dropped.
        closePipe();
        checkEnded();
        return;
    }
}

void ChildProcess::closePipe()
{
    if (m_pipeNotifier) {
        m_pipeNotifier->setEnabled(false);
        m_pipeNotifier->deleteLater();
        m_pipeNotifier = nullptr;
    }
    if (m_pipeFd >= 0) {
        ::close(m_pipeFd);
        m_pipeFd = -1;
    }
}

void ChildProcess::reap()
{
    if (m_exited || m_pid <= 0)
        return;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_t(m_pid), &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return; // not yet
    m_exited = true;
    if (m_exitNotifier) {
        m_exitNotifier->setEnabled(false);
        m_exitNotifier->deleteLater();
        m_exitNotifier = nullptr;
    }
    if (m_exitPoll)
        m_exitPoll->stop();
    if (r < 0) {
        m_exitCode = -1; // reaped elsewhere: the status is lost
    } else if (WIFSIGNALED(status)) {
        m_exitSignal = WTERMSIG(status);
    } else {
        m_exitCode = WEXITSTATUS(status);
    }
    emit exited(m_exitCode, m_exitSignal);
    // Output already in the pipe comes before the end.
    readAvailable();
    checkEnded();
}

void ChildProcess::checkEnded()
{
    if (m_ended || !m_exited || m_pipeFd >= 0)
        return;
    m_ended = true;
    emit ended(m_exitCode, m_exitSignal);
}

void killProcessGroupsAfter(const QList<qint64>& groups, int graceMs)
{
    // Everything the forked copy needs is prepared here: after fork only async-signal-safe
    // calls are made.
    std::vector<pid_t> ids;
    for (const qint64 g : groups) {
        if (g > 0)
            ids.push_back(pid_t(g));
    }
    if (ids.empty())
        return;
    constexpr long kStepNs = 50L * 1000 * 1000;
    const int steps = std::max(0, graceMs) / 50;
    const pid_t child = ::fork();
    if (child < 0) {
        for (const pid_t g : ids)
            ::kill(-g, SIGKILL);
        return;
    }
    if (child == 0) {
        // No copy of this process's descriptors stays open: an agent waiting for the end of
        // its input must see it.
#ifdef SYS_close_range
        const bool closed = ::syscall(SYS_close_range, 3U, ~0U, 0U) == 0;
#else
        const bool closed = false;
#endif
        if (!closed) {
            for (int fd = 3; fd < 4096; ++fd)
                ::close(fd);
        }
        if (::fork() != 0)
            ::_exit(0); // the grandchild goes on, adopted by init
        const timespec step{0, kStepNs};
        for (int i = 0; i < steps; ++i) {
            bool any = false;
            for (const pid_t g : ids)
                any = any || ::kill(-g, 0) == 0;
            if (!any)
                ::_exit(0);
            ::nanosleep(&step, nullptr);
        }
        for (const pid_t g : ids) {
            if (::kill(-g, 0) == 0)
                ::kill(-g, SIGKILL);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

bool ChildProcess::signalGroup(int sig)
{
    if (!holdsGroup())
        return false;
    return ::kill(-pid_t(m_pid), sig) == 0;
}

void ChildProcess::terminateGroup(int graceMs)
{
    if (!signalGroup(SIGTERM))
        return;
    // Not only while the leader lives: what it started may outlive it and ignore SIGTERM.
    // Members that moved to a session or group of their own are out of reach.
    killGroupUntilEmpty(pid_t(m_pid), graceMs, kGroupKillRounds);
}

} // namespace tegu
