// A speech-dispatcher that takes the connection and goes away without the answers the client
// waits for: the connection fails with its reason, soon and without ending the process. One
// that is slow to list its voices: the connection opens all the same, and the list comes (or
// fails) on a connection of its own.

#include "common/test_main.h"
#include "common/unix_socket_daemon.h"
#include "platform/speech_dispatcher.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <poll.h>
#include <unistd.h>
#include <vector>

using namespace tegu;
using namespace tegu::test;

namespace {

// One connection: answers its first `answered` commands as the daemon accepts a client's
// settings, then closes it after holdMs.
void leaveOnce(UnixSocketDaemon& daemon, int answered, int holdMs)
{
    const int peer = daemon.accepted();
    if (peer < 0)
        return;
    QByteArray pending;
    for (int left = answered; !daemon.stopping() && left > 0;) {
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
    close(peer);
}

// Takes each connection in turn, answers its first `answered` commands as the daemon accepts
// a client's settings, then closes it after holdMs.
std::function<void(UnixSocketDaemon&)> leaving(int answered, int holdMs)
{
    return [answered, holdMs](UnixSocketDaemon& daemon) {
        while (!daemon.stopping())
            leaveOnce(daemon, answered, holdMs);
    };
}

// A daemon that hangs: its socket takes connections (into its queue) and nothing answers.
void hanging(UnixSocketDaemon& daemon)
{
    while (!daemon.stopping())
        QThread::msleep(10);
}

// This process's threads, and its open sockets.
int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}
int socketCount()
{
    int sockets = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& name : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[256] = {};
        const ssize_t n = readlink(QFile::encodeName(fds.filePath(name)).constData(), target, sizeof(target) - 1);
        sockets += n > 0 && QByteArray(target, int(n)).startsWith("socket:");
    }
    return sockets;
}

// Answers what a client says at its opening, on every connection it takes; the voice list
// only when `list` is set, never otherwise.
std::function<void(UnixSocketDaemon&)> answering(bool list)
{
    return [list](UnixSocketDaemon& daemon) {
        struct Peer {
            int fd;
            QByteArray pending;
        };
        std::vector<Peer> peers;
        while (!daemon.stopping()) {
            if (const int peer = daemon.accepted(5); peer >= 0)
                peers.push_back({peer, {}});
            for (Peer& p : peers) {
                pollfd ready{p.fd, POLLIN, 0};
                if (p.fd < 0 || poll(&ready, 1, 5) != 1)
                    continue;
                char buffer[512];
                const ssize_t n = read(p.fd, buffer, sizeof(buffer));
                if (n <= 0) {
                    close(std::exchange(p.fd, -1));
                    continue;
                }
                p.pending.append(buffer, n);
                for (qsizetype end; (end = p.pending.indexOf("\r\n")) >= 0;) {
                    const QByteArray command = p.pending.left(end);
                    p.pending.remove(0, end + 2);
                    QByteArray reply;
                    if (command.startsWith("SET SELF CLIENT_NAME"))
                        reply = "208 OK CLIENT NAME SET\r\n";
                    else if (command.startsWith("HISTORY GET CLIENT_ID"))
                        reply = "245-7\r\n245 OK CLIENT ID SENT\r\n";
                    else if (command.startsWith("SET SELF NOTIFICATION"))
                        reply = "261 OK NOTIFICATION SET\r\n";
                    else if (command.startsWith("LIST SYNTHESIS_VOICES") && list)
                        reply = "249-Afrikaans\taf\tnone\r\n249-Afrikaans+Adam\taf\tAdam\r\n"
                                "249-Chinese (Mandarin, latin as English)\tcmn\tnone\r\n249 OK VOICE LIST SENT\r\n";
                    else if (command.startsWith("QUIT"))
                        reply = "231 HAPPY HACKING\r\n";
                    if (!reply.isEmpty() && write(p.fd, reply.constData(), size_t(reply.size())) < 0)
                        close(std::exchange(p.fd, -1));
                }
            }
        }
        for (const Peer& p : peers)
            if (p.fd >= 0)
                close(p.fd);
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

    // Attempts at a daemon that takes connections and never answers: each fails at its
    // deadline and leaves no thread or socket behind.
    void attemptsAtAHangingDaemonLeaveNothingBehind()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("speechd.sock"));
        UnixSocketDaemon daemon(path, hanging);
        QVERIFY(daemon.listening());
        qputenv("SPEECHD_ADDRESS", ("unix_socket:" + path).toUtf8());
        const int threads = threadCount();
        const int sockets = socketCount();
        for (int attempt = 1; attempt <= 6; ++attempt) {
            auto dispatcher = std::make_unique<SpeechDispatcher>(300);
            QSignalSpy failed(dispatcher.get(), &SpeechDispatcher::failed);
            QVERIFY(failed.wait(10000));
            QCOMPARE(dispatcher->state(), SpeechDispatcher::State::Failed);
        }
        // No more than before (a thread of an earlier test may still have been ending then).
        QTRY_VERIFY2_WITH_TIMEOUT(threadCount() <= threads && socketCount() <= sockets,
                                  qPrintable(QStringLiteral("threads %1 (%2 before), sockets %3 (%4 before)")
                                                 .arg(threadCount())
                                                 .arg(threads)
                                                 .arg(socketCount())
                                                 .arg(sockets)),
                                  5000);
    }

    void openingDoesNotWaitForTheVoiceList_data()
    {
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QStringList>("voices");
        QTest::newRow("the list never comes") << false << QStringList();
        // Variants are left out.
        QTest::newRow("the list comes") << true
                                        << QStringList{QStringLiteral("Afrikaans af"),
                                                       QStringLiteral("Chinese (Mandarin, latin as English) cmn")};
    }
    void openingDoesNotWaitForTheVoiceList()
    {
        QFETCH(bool, listed);
        QFETCH(QStringList, voices);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("speechd.sock"));
        UnixSocketDaemon daemon(path, answering(listed));
        QVERIFY(daemon.listening());
        qputenv("SPEECHD_ADDRESS", ("unix_socket:" + path).toUtf8());

        SpeechDispatcher dispatcher(3000);
        QSignalSpy opened(&dispatcher, &SpeechDispatcher::opened);
        QSignalSpy failed(&dispatcher, &SpeechDispatcher::failed);
        QVERIFY(opened.wait(10000));
        QCOMPARE(failed.count(), 0);
        QCOMPARE(dispatcher.state(), SpeechDispatcher::State::Open);

        std::optional<std::pair<QStringList, QString>> answer;
        QObject context;
        SpeechDispatcher::listVoices(1000, &context, [&](const QList<SpeechDispatcher::Voice>& list, const QString& error) {
            QStringList names;
            for (const SpeechDispatcher::Voice& v : list)
                names << v.name + QLatin1Char(' ') + v.language;
            answer = {names, error};
        });
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000);
        QCOMPARE(answer->first, voices);
        QCOMPARE(answer->second.isEmpty(), listed);
        // A list that never came leaves the speaking connection as it was.
        QTest::qWait(100);
        QCOMPARE(dispatcher.state(), SpeechDispatcher::State::Open);
        QCOMPARE(failed.count(), 0);
    }
};

TEGU_TEST_MAIN(TestSpeechDispatcherPeer)
#include "test_speech_dispatcher_peer.moc"
