// A speech-dispatcher that takes the connection and goes away without the answers the client
// waits for: the connection fails with its reason, soon and without ending the process.

#include "common/test_main.h"
#include "platform/speech_dispatcher.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace tegu;

namespace {

// Accepts one connection on a unix socket, answers the first `answered` commands as the
// daemon accepts a client's settings, then closes it, after holdMs.
class LeavingDispatcher {
public:
    LeavingDispatcher(const QString& path, int answered, int holdMs)
    {
        m_listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof(address.sun_path));
        m_listening = bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
                      && listen(m_listener, 4) == 0;
        m_thread = std::thread([this, answered, holdMs] {
            int peer = -1;
            while (!m_stop && peer < 0) {
                pollfd ready{m_listener, POLLIN, 0};
                if (poll(&ready, 1, 20) == 1)
                    peer = accept(m_listener, nullptr, nullptr);
            }
            QByteArray pending;
            for (int left = answered; !m_stop && peer >= 0 && left > 0;) {
                pollfd ready{peer, POLLIN, 0};
                if (poll(&ready, 1, 20) != 1)
                    continue;
                char buffer[512];
                const ssize_t n = read(peer, buffer, sizeof(buffer));
                if (n <= 0)
                    break;
                pending.append(buffer, n);
                for (qsizetype end; left > 0 && (end = pending.indexOf("\r\n")) >= 0; --left) {
                    pending.remove(0, end + 2);
                    const char ok[] = "208 OK CLIENT NAME SET\r\n";
                    if (write(peer, ok, sizeof(ok) - 1) < 0)
                        left = 1;
                }
            }
            QElapsedTimer held;
            held.start();
            while (!m_stop && held.elapsed() < holdMs)
                QThread::msleep(10);
            if (peer >= 0)
                close(peer);
        });
    }
    ~LeavingDispatcher()
    {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    bool listening() const { return m_listening; }

private:
    int m_listener = -1;
    bool m_listening = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class TestSpeechDispatcherPeer : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { qunsetenv("SPEECHD_ADDRESS"); }

    void leavingDaemonFailsTheConnection_data()
    {
        QTest::addColumn<int>("answered");
        QTest::addColumn<int>("holdMs");
        QTest::newRow("closes at once") << 0 << 0;
        QTest::newRow("closes unanswered after a while") << 0 << 300;
        QTest::newRow("answers the client's name, then closes") << 1 << 0;
    }
    void leavingDaemonFailsTheConnection()
    {
        QFETCH(int, answered);
        QFETCH(int, holdMs);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("speechd.sock"));
        LeavingDispatcher daemon(path, answered, holdMs);
        QVERIFY(daemon.listening());
        qputenv("SPEECHD_ADDRESS", ("unix_socket:" + path).toUtf8());

        // A deadline far beyond the wait below: the failure must be the connection's own.
        SpeechDispatcher dispatcher(60000);
        QSignalSpy opened(&dispatcher, &SpeechDispatcher::opened);
        QSignalSpy failed(&dispatcher, &SpeechDispatcher::failed);
        QVERIFY(failed.wait(10000));
        QCOMPARE(opened.count(), 0);
        QCOMPARE(dispatcher.state(), SpeechDispatcher::State::Failed);
        QVERIFY(!failed.first().first().toString().isEmpty());
        // The connection's thread is done with the library: nothing of it ends the process later.
        QTest::qWait(300);
    }
};

TEGU_TEST_MAIN(TestSpeechDispatcherPeer)
#include "test_speech_dispatcher_peer.moc"
