#pragma once
// A stand-in daemon on a unix socket: it listens at the path and runs `serve` on a thread of
// its own, which is to return once stopping() holds; joined, and the socket closed, when it goes.

#include <QFile>
#include <QString>
#include <atomic>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tegu::test {

class UnixSocketDaemon {
public:
    UnixSocketDaemon(const QString& path, std::function<void(UnixSocketDaemon&)> serve)
    {
        m_listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof(address.sun_path));
        m_listening = bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
                      && listen(m_listener, 8) == 0;
        m_thread = std::thread([this, serve = std::move(serve)] { serve(*this); });
    }
    ~UnixSocketDaemon()
    {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    UnixSocketDaemon(const UnixSocketDaemon&) = delete;
    UnixSocketDaemon& operator=(const UnixSocketDaemon&) = delete;

    bool listening() const { return m_listening; }
    bool stopping() const { return m_stop; }
    // A connection that came within waitMs; -1 when none did.
    int accepted(int waitMs = 20)
    {
        pollfd ready{m_listener, POLLIN, 0};
        return poll(&ready, 1, waitMs) == 1 ? accept(m_listener, nullptr, nullptr) : -1;
    }

private:
    int m_listener = -1;
    bool m_listening = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace tegu::test
