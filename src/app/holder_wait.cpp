#include "app/holder_wait.h"

#include "platform/log.h"
#include "platform/quit_signals.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <cstdio>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[App] ");
// How the window's process ends.
constexpr int kGiveUp = 3;
constexpr int kKeepWaiting = 4;
constexpr int kParentGone = 5;
// The window's end of the state channel, once the window's process has closed every other.
constexpr int kStateFd = 3;

// Forking is safe only while this process has one thread.
bool singleThreaded()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed() == "1";
    return false;
}

// The window's process: shows the window and ends with the user's choice.
[[noreturn]] void runWindow(int& argc, char** argv, SingleInstance::Holder holder, const QString& folder)
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    quitOnTerminationSignals();
    QMessageBox box;
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(QStringLiteral("TEGU"));
    box.setText(HolderWait::headline(holder));
    box.setInformativeText(HolderWait::details(folder));
    QPushButton* keep = box.addButton(QStringLiteral("继续等待"), QMessageBox::AcceptRole);
    QPushButton* giveUp = box.addButton(QStringLiteral("放弃"), QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    // Escape and the window's close give up, as 放弃 does.
    box.setEscapeButton(giveUp);
    QObject::connect(&box, &QMessageBox::buttonClicked, &app,
                     [&](QAbstractButton* clicked) { app.exit(clicked == keep ? kKeepWaiting : kGiveUp); });
    QSocketNotifier changes(kStateFd, QSocketNotifier::Read);
    QObject::connect(&changes, &QSocketNotifier::activated, &app, [&] {
        char states[16];
        const ssize_t n = ::read(kStateFd, states, sizeof states);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            app.exit(kParentGone);
            return;
        }
        if (n > 0)
            box.setText(HolderWait::headline(SingleInstance::Holder(states[n - 1])));
    });
    box.show();
    logLine(kTag + QStringLiteral("已显示等待窗口：") + box.text());
    const int result = app.exec();
    std::fflush(stdout);
    // The choice, and a quit asked by a signal (the session ends) gives up.
    ::_exit(result == kKeepWaiting || result == kParentGone ? result : kGiveUp);
}

} // namespace

HolderWait::HolderWait(int& argc, char** argv, QString folder) : m_argc(argc), m_argv(argv), m_folder(std::move(folder))
{
}

HolderWait::~HolderWait()
{
    closeWindow();
}

QString HolderWait::headline(SingleInstance::Holder holder)
{
    using Holder = SingleInstance::Holder;
    switch (holder) {
    case Holder::Starting:
        return QStringLiteral("另一个 TEGU 正占用这些数据：它正在启动。");
    case Holder::Quitting:
        return QStringLiteral("另一个 TEGU 正占用这些数据：它正在退出，正在写入最后的更改。");
    case Holder::Running:
    case Holder::Unreachable:
        return QStringLiteral("另一个 TEGU 正占用这些数据：它没有响应。");
    case Holder::Unknown:
        break;
    }
    return QStringLiteral("另一个 TEGU 正占用这些数据：它正在启动、正在退出或没有响应。");
}

QString HolderWait::details(const QString& folder)
{
    return QStringLiteral("数据文件夹：%1\n它让出这些数据后，TEGU 会自动打开。").arg(folder);
}

bool HolderWait::operator()(const SingleInstance::Waiting& now)
{
    if (!m_logged) {
        m_logged = true;
        logLine(kTag + QStringLiteral("另一个 TEGU 进程正在启动或退出：等它响应或结束后再打开"));
    }
    // The window's end first: one that ended reads no state.
    int status = 0;
    if (m_window > 0 && ::waitpid(m_window, &status, WNOHANG) == m_window) {
        m_window = -1;
        ::close(m_toWindow);
        m_toWindow = -1;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == kGiveUp) {
            logLine(kTag + QStringLiteral("已放弃等待另一个 TEGU"));
            return false;
        }
        if (code == kKeepWaiting) {
            m_showAt = now.waited + kShowAgainAfter;
        } else {
            m_windowFailed = true;
            logLine(kTag + QStringLiteral("⚠️ 等待窗口无法显示，继续等待"));
        }
    }
    if (now.holder != m_holder) {
        m_holder = now.holder;
        const char state = char(m_holder);
        // The window may end at any moment: a send to its closed end fails without a signal,
        // and one that does not read does not hold the wait.
        if (m_toWindow >= 0 && ::send(m_toWindow, &state, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
            // The window went, or is busy: its end is read at the next call.
        }
    }
    if (m_window < 0 && !m_windowFailed && now.waited >= m_showAt)
        openWindow(now.holder);
    return true;
}

void HolderWait::openWindow(SingleInstance::Holder holder)
{
    if (!singleThreaded()) {
        m_windowFailed = true;
        logLine(kTag + QStringLiteral("⚠️ 等待窗口无法显示（进程已有线程），继续等待"));
        return;
    }
    // A socket, not a pipe: a send can be told not to raise SIGPIPE.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        m_windowFailed = true;
        return;
    }
    const pid_t parent = ::getpid();
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        // The window ends with this process, and keeps none of its files: above all not the
        // lock, whose claim must stay this process's alone.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(kParentGone);
        if (::dup2(ends[0], kStateFd) < 0)
            ::_exit(kParentGone);
        ::close_range(kStateFd + 1, ~0U, 0);
        runWindow(m_argc, m_argv, holder, m_folder);
    }
    ::close(ends[0]);
    if (child < 0) {
        ::close(ends[1]);
        m_windowFailed = true;
        return;
    }
    m_window = child;
    m_toWindow = ends[1];
}

void HolderWait::closeWindow()
{
    if (m_window <= 0)
        return;
    ::kill(m_window, SIGKILL);
    ::waitpid(m_window, nullptr, 0);
    m_window = -1;
    ::close(m_toWindow);
    m_toWindow = -1;
}

} // namespace tegu
