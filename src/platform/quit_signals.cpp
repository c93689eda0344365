/*
 * Turns termination signals into a normal end of the event loop. The handler only writes a byte to
 * one end of a socket pair; a notifier on the other end drains it on the application's thread and
 * quits.
 */
#include "platform/quit_signals.h"

#include "platform/log.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[App] ");
int g_pipe[2] = {-1, -1};

void onSignal(int)
{
    // Only async-signal-safe work here: one byte to wake the main thread.
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
}
} // namespace

void quitOnTerminationSignals()
{
    auto* app = QCoreApplication::instance();
    if (!app || g_pipe[0] != -1)
        return;
    // Non-blocking at both ends: a full buffer cannot stall the handler, and the drain loop below
    // stops once nothing is left.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) {
        logLine(kTag + QStringLiteral("⚠️ 无法安装退出信号处理"));
        return;
    }
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
        char buf[16];
        while (::read(g_pipe[0], buf, sizeof buf) > 0) {
        }
        QCoreApplication::quit();
    });
    // Installed last, so the handler never runs before its descriptor exists.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

} // namespace tegu
