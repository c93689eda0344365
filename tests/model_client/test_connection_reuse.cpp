// Model calls reuse their connections: against a server that keeps connections alive, calls one
// after another go over one connection (one TLS handshake over https), each request in one piece,
// and a stopped or timed-out stream still closes its own connection, which the server sees.

#include "common/test_main.h"
#include "common/wait.h"
#include "model_client/connection_pool.h"
#include "service_test_support.h"

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslKey>
#include <QThread>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tegu;
using namespace tegu::test;

namespace {

// The head and first event of a stream that would keep its connection (chunked, no close),
// left open: only the client can end it.
void startOpenStream(LoopbackExchange* ex)
{
    const QByteArray event = sseFrame(QJsonDocument(ScriptedReply::chunk({{"content", "partial"}})).toJson(QJsonDocument::Compact));
    ex->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
              + QByteArray::number(event.size(), 16) + "\r\n" + event + "\r\n");
}

// Threads of this process that network managers started.
int networkManagerThreads()
{
    int n = 0;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("QNetworkAccess"))
            ++n;
    }
    return n;
}

// A keep-alive HTTP server on a thread of its own, blocked in recv(), that notes how each request
// arrived: in how many reads. A request the client writes in one piece arrives in one read; a
// piece written later (a last byte held back until the server acknowledges the rest) arrives in
// a read of its own.
class ArrivalRecorder {
public:
    ArrivalRecorder()
    {
        m_listener = listenOnLoopback(m_port);
        if (m_port != 0)
            m_thread = std::thread([this] { serve(); });
    }
    ~ArrivalRecorder()
    {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        {
            std::lock_guard lock(m_mutex);
            if (m_connection >= 0)
                ::shutdown(m_connection, SHUT_RDWR);
        }
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }
    // Reads per request, in arrival order.
    QList<int> readsPerRequest() const
    {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }
    int connections() const { return m_connections; }
    // Bytes of requests received so far, heads included.
    qint64 bytesReceived() const { return m_bytes; }

private:
    void serve()
    {
        while (!m_stopping) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            {
                std::lock_guard lock(m_mutex);
                m_connection = fd;
            }
            ++m_connections;
            converse(fd);
            {
                std::lock_guard lock(m_mutex);
                m_connection = -1;
            }
            ::close(fd);
        }
    }
    void converse(int fd)
    {
        static const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        QByteArray pending;
        int reads = 0;
        qsizetype headEnd = -1, bodyLength = 0; // of the request arriving
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            pending.append(buffer, n);
            m_bytes += n;
            ++reads;
            if (headEnd < 0) {
                headEnd = pending.indexOf("\r\n\r\n");
                if (headEnd < 0)
                    continue;
                const QByteArray head = pending.first(headEnd).toLower();
                const qsizetype lengthAt = head.indexOf("content-length:");
                const qsizetype lengthEnd = head.indexOf("\r\n", lengthAt);
                bodyLength = lengthAt < 0 ? 0 : head.mid(lengthAt + 15, lengthEnd - lengthAt - 15).trimmed().toLongLong();
            }
            if (pending.size() < headEnd + 4 + bodyLength)
                continue;
            pending.remove(0, headEnd + 4 + bodyLength);
            headEnd = -1;
            {
                std::lock_guard lock(m_mutex);
                m_reads.append(reads);
            }
            reads = pending.isEmpty() ? 0 : 1;
            if (::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL) != answer.size())
                return;
        }
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stopping = false;
    std::atomic<int> m_connections = 0;
    std::atomic<qint64> m_bytes = 0;
    mutable std::mutex m_mutex;
    int m_connection = -1;
    QList<int> m_reads;
};

// A server on a thread of its own that reads slowly, at most 32 KB every 25 ms through a small
// receive buffer: a large body leaves the client at its pace (about 1 MB/s), as over a slow
// line. It answers once the request is whole.
class SlowReader {
public:
    SlowReader()
    {
        m_listener = listenOnLoopback(m_port, 32 * 1024);
        if (m_port != 0)
            m_thread = std::thread([this] { serve(); });
    }
    ~SlowReader()
    {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    void serve()
    {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        QByteArray pending;
        qsizetype headEnd = -1, bodyLength = 0;
        std::vector<char> buffer(32 * 1024);
        while (!m_stopping) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            pending.append(buffer.data(), n);
            if (headEnd < 0 && (headEnd = pending.indexOf("\r\n\r\n")) >= 0) {
                const QByteArray head = pending.first(headEnd).toLower();
                const qsizetype at = head.indexOf("content-length:");
                bodyLength = head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
            }
            if (headEnd >= 0 && pending.size() >= headEnd + 4 + bodyLength) {
                static const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
                ::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ::close(fd);
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stopping = false;
};

} // namespace

class TestConnectionReuse : public QObject, protected ServiceHarness {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        QVERIFY(startService());
        server->setKeepAlive(true);
    }
    void cleanup()
    {
        QTRY_COMPARE(service.streamCount(), 0);
        stopService();
    }

    void sequentialCallsShareOneConnection_data()
    {
        QTest::addColumn<int>("mode"); // 0 plain, 1 streamed, 2 the two in turn
        QTest::addColumn<bool>("tls");
        QTest::newRow("plain") << 0 << false;
        QTest::newRow("stream") << 1 << false;
        QTest::newRow("plain and stream") << 2 << false;
        QTest::newRow("plain, https") << 0 << true;
        QTest::newRow("stream, https") << 1 << true;
    }
    void sequentialCallsShareOneConnection()
    {
        QFETCH(int, mode);
        QFETCH(bool, tls);
        if (tls)
            QVERIFY(serveOverTls());
        server->answerWith([](const RecordedRequest& r) {
            const QString text = r.json().value("messages").toArray().last().toObject().value("content").toString();
            return r.json().value("stream").toBool()
                ? ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", text}})}).withChunked()
                : ScriptedReply::completion(text);
        });
        for (int i = 0; i < 20; ++i) {
            const QString text = QStringLiteral("call %1").arg(i);
            const bool streaming = mode == 1 || (mode == 2 && i % 2 == 1);
            auto rec = send(service, chatModel(server->url()), streaming, std::nullopt, nullptr, {userMessage(text)});
            // The next call goes as soon as this one is done, as a busy caller's would.
            QDeadlineTimer deadline(10000);
            while (rec->completions == 0 && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
            QCOMPARE(rec->completions, 1);
            QVERIFY2(rec->result->isOk(), qPrintable(rec->describe()));
            QCOMPARE(rec->response().content, text);
        }
        QCOMPARE(server->requestCount(), 20);
        QTest::qWait(50); // a connection closed at the end would show as well
        // Over https each connection is one handshake.
        QCOMPARE(server->acceptedConnections(), 1);
        QCOMPARE(server->abandonedResponses(), 0);
    }

    // A request leaves in the writes Qt makes for a body held in memory: one, for a body of a few
    // KB. A piece written after the rest would wait on a kept connection for the server's delayed
    // acknowledgement (Nagle's algorithm), some 40 ms a call. And the connection stays for the
    // next call however soon the answer comes (this server answers from a thread of its own the
    // moment the request is whole).
    void requestLeavesInOnePiece_data()
    {
        QTest::addColumn<int>("bodyBytes");
        QTest::newRow("short body") << 40;
        QTest::newRow("body of a few KB") << 6000;
    }
    void requestLeavesInOnePiece()
    {
        QFETCH(int, bodyBytes);
        constexpr int kCalls = 40;
        ArrivalRecorder recorder;
        QVERIFY(recorder.port() != 0);
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(recorder.port()));
        for (int i = 0; i < kCalls; ++i) {
            const QByteArray body = "{\"call\":" + QByteArray::number(i) + ",\"pad\":\"" + QByteArray(bodyBytes, 'x') + "\"}";
            const PreparedRequest request{url, "POST", {{"Content-Type", "application/json"}}, body};
            QNetworkReply* reply = service.send(request, QNetworkProxy(QNetworkProxy::NoProxy), 10000);
            QSignalSpy finished(reply, &QNetworkReply::finished);
            QVERIFY(finished.wait(10000));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(reply->readAll(), QByteArray("{}"));
            reply->deleteLater();
        }
        QCOMPARE(recorder.readsPerRequest(), QList<int>(kCalls, 1));
        QCOMPARE(recorder.connections(), 1);
    }

    // A large body crosses to Qt's network thread whole, not in 16 KB steps that each wait for
    // the main thread: it leaves whole while this thread is busy.
    void largeBodyLeavesWhileTheMainThreadIsBusy()
    {
        ArrivalRecorder recorder;
        QVERIFY(recorder.port() != 0);
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(recorder.port()));
        const QByteArray body = "{\"pad\":\"" + QByteArray(8 << 20, 'x') + "\"}";
        const PreparedRequest request{url, "POST", {{"Content-Type", "application/json"}}, body};
        QNetworkReply* reply = service.send(request, QNetworkProxy(QNetworkProxy::NoProxy), 30000);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(waitUntil([&] { return recorder.bytesReceived() > 0; }));
        // No events from here on until the body is in.
        QDeadlineTimer deadline(10000);
        while (recorder.bytesReceived() < body.size() && !deadline.hasExpired())
            QThread::msleep(5);
        QVERIFY2(recorder.bytesReceived() > body.size(),
                 qPrintable(QStringLiteral("%1 of %2 bytes arrived").arg(recorder.bytesReceived()).arg(body.size())));
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        reply->deleteLater();
    }

    // The upload's progress ends when the body is queued on the connection, not when it has
    // left: a body still leaving a slow line is not the server's silence.
    void bodyLeavingSlowlyIsNotSilence()
    {
        SlowReader reader;
        QVERIFY(reader.port() != 0);
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(reader.port()));
        // The reader takes at most 32 KB every 25 ms: 12 MB need 10 s or more, well past the idle
        // limit. Before the body is with the connection the time is the machine's own (connecting,
        // copying 12 MB), so the limit leaves a loaded machine seconds for that.
        const QByteArray body = "{\"pad\":\"" + QByteArray(12 << 20, 'x') + "\"}";
        const PreparedRequest request{url, "POST", {{"Content-Type", "application/json"}}, body};
        QNetworkReply* reply = service.send(request, QNetworkProxy(QNetworkProxy::NoProxy), 4000);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(90000));
        QVERIFY2(reply->error() == QNetworkReply::NoError, qPrintable(reply->errorString()));
        QCOMPARE(reply->readAll(), QByteArray("{}"));
        reply->deleteLater();
    }

    // A body of megabytes arrives whole and in order, also when it is sent again behind a
    // redirect, and over https.
    void largeBodyArrivesWhole_data()
    {
        QTest::addColumn<int>("redirect"); // 0: none
        QTest::addColumn<bool>("tls");
        QTest::newRow("plain") << 0 << false;
        QTest::newRow("behind a 307") << 307 << false;
        QTest::newRow("https") << 0 << true;
    }
    void largeBodyArrivesWhole()
    {
        QFETCH(int, redirect);
        QFETCH(bool, tls);
        if (tls)
            QVERIFY(serveOverTls());
        QString text;
        for (int i = 0; text.size() < 5 << 20; ++i)
            text += QStringLiteral("%1;").arg(i);
        if (redirect)
            server->enqueue(ScriptedReply::redirect(redirect, server->url("/moved")));
        server->enqueue(ScriptedReply::completion("ok"));
        auto rec = send(service, chatModel(server->url()), false, std::nullopt, nullptr, {userMessage(text)});
        QVERIFY(waitDone(rec, 30000));
        QVERIFY2(rec->result->isOk(), qPrintable(rec->describe()));
        QCOMPARE(server->requestCount(), redirect ? 2 : 1);
        for (const RecordedRequest& r : server->requests())
            QCOMPARE(r.json().value("messages").toArray().last().toObject().value("content").toString(), text);
    }

    // More calls at once than one host keeps connections for: none waits for
    // another to end, and none fails for the time it waited (the idle limit counts from the
    // moment its request goes out). The server holds each request a little less than that limit.
    void callsBeyondOneHostsConnectionLimitAllGoOut_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::newRow("plain") << false;
        QTest::newRow("stream") << true;
    }
    void callsBeyondOneHostsConnectionLimitAllGoOut()
    {
        QFETCH(bool, streaming);
        constexpr int kCalls = 20;
        constexpr int kHoldMs = 1200;
        AIService::Timing t = service.timing();
        t.requestIdleMs = 2000;
        t.streamIdleMs = 2000;
        service.setTiming(t);
        fx->store->setInteger("autoRetryCount", 0);
        server->answerWith([](const RecordedRequest& r) {
            const QString text = r.json().value("messages").toArray().last().toObject().value("content").toString();
            ScriptedReply reply = r.json().value("stream").toBool()
                ? ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", text}})}).withChunked()
                : ScriptedReply::completion(text);
            return reply.withHeadDelay(kHoldMs);
        });
        QList<std::shared_ptr<CallRecord>> calls;
        for (int i = 0; i < kCalls; ++i)
            calls.append(send(service, chatModel(server->url()), streaming, std::nullopt, nullptr,
                              {userMessage(QStringLiteral("call %1").arg(i))}));
        // All are at the server before the first answer is due.
        QVERIFY2(server->waitForRequests(kCalls, kHoldMs - 200),
                 qPrintable(QStringLiteral("%1 of %2 requests arrived").arg(server->requestCount()).arg(kCalls)));
        for (int i = 0; i < kCalls; ++i) {
            QVERIFY2(waitDone(calls[i]), qPrintable(QString::number(i)));
            QVERIFY2(calls[i]->result->isOk(), qPrintable(QStringLiteral("%1: %2").arg(i).arg(calls[i]->describe())));
            QCOMPARE(calls[i]->response().content, QStringLiteral("call %1").arg(i));
        }
        QCOMPARE(server->requestCount(), kCalls);
        // Each manager carried one call to the host at a time; those beyond the kept number close
        // with their last reply.
        QTRY_COMPARE(networkManagerThreads(), detail::kConnectionsPerHost);
    }

    // Calls share a pool, not cookies: what one reply sets is not sent with the next call.
    void callsCarryNoCookies()
    {
        server->enqueue(ScriptedReply::completion("first").withHeader("Set-Cookie", "session=abc; Path=/"));
        server->enqueue(ScriptedReply::completion("second"));
        for (int i = 0; i < 2; ++i) {
            auto rec = send(service, chatModel(server->url()), false);
            QVERIFY(waitDone(rec));
            QVERIFY2(rec->result->isOk(), qPrintable(rec->describe()));
        }
        QCOMPARE(server->acceptedConnections(), 1);
        QVERIFY(!server->lastRequest().hasHeader("cookie"));
    }

    void stoppedStreamClosesItsConnection_data()
    {
        QTest::addColumn<bool>("timedOut"); // else cancelled by its caller
        QTest::newRow("cancelled") << false;
        QTest::newRow("timed out") << true;
    }
    void stoppedStreamClosesItsConnection()
    {
        QFETCH(bool, timedOut);
        if (timedOut) {
            AIService::Timing t = service.timing();
            t.streamTotalMs = 400;
            service.setTiming(t);
        }
        // A finished call leaves a pooled connection, which the stream then takes.
        server->enqueue(ScriptedReply::completion("first"));
        auto first = send(service, chatModel(server->url()), false);
        QVERIFY(waitDone(first));
        QVERIFY2(first->result->isOk(), qPrintable(first->describe()));

        server->handler = [](const RecordedRequest&, LoopbackExchange* ex) { startOpenStream(ex); };
        RequestHandle handle;
        auto stream = send(service, chatModel(server->url()), true, std::nullopt, &handle);
        QTRY_COMPARE(stream->chunks, QStringList{"partial"});
        QCOMPARE(server->acceptedConnections(), 1);
        if (!timedOut)
            handle.cancel();
        QVERIFY(waitDone(stream));
        QCOMPARE(stream->error().transportCode, timedOut ? ModelError::kTimeout : ModelError::kOperationCanceled);
        // The server sees the stream's connection close: its generation can stop.
        QTRY_COMPARE(server->abandonedResponses(), 1);
        QTRY_COMPARE(server->openConnections(), 0);

        server->handler = {};
        server->enqueue(ScriptedReply::completion("after"));
        auto next = send(service, chatModel(server->url()), false);
        QVERIFY(waitDone(next));
        QVERIFY2(next->result->isOk(), qPrintable(next->describe()));
        QCOMPARE(next->response().content, QString("after"));
        QCOMPARE(server->acceptedConnections(), 2);
    }

private:
    // The test's server again, speaking TLS with a certificate the client trusts.
    bool serveOverTls()
    {
        const auto certificate = makeTestCertificate(fx->dir.path());
        if (!certificate) {
            qWarning("openssl could not make a certificate");
            return false;
        }
        trustCertificate(certificate->certificate());
        server = std::make_unique<LoopbackServer>();
        server->setKeepAlive(true);
        return server->listenTls(certificate->certificate(), certificate->key());
    }
};

TEGU_TEST_MAIN(TestConnectionReuse)
#include "test_connection_reuse.moc"
