// A speech-dispatcher that takes the connection and goes away without the answers the client
// waits for: the connection fails with its reason, soon and without ending the process.

#include "common/test_main.h"
#include "common/unix_socket_daemon.h"
#include "platform/speech_dispatcher.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <poll.h>
#include <unistd.h>

using namespace tegu;
using namespace tegu::test;

namespace {

// Takes one connection, answers its first `answered` commands as the daemon accepts a
// client's settings, then closes it after holdMs.
std::function<void(UnixSocketDaemon&)> leaving(int answered, int holdMs)
{
    return [answered, holdMs](UnixSocketDaemon& daemon) {
        int peer = -1;
        while (!daemon.stopping() && peer < 0)
            peer = daemon.accepted();
        QByteArray pending;
        for (int left = answered; !daemon.stopping() && peer >= 0 && left > 0;) {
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
        while (!daemon.stopping() && held.elapsed() < holdMs)
            QThread::msleep(10);
        if (peer >= 0)
            close(peer);
    };
}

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
        UnixSocketDaemon daemon(path, leaving(answered, holdMs));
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
