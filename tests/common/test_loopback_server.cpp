// The hostile replies of the shared loopback server do what the tests built on them assume:
// endless replies repeat their unit and stop at their limit, dripping is slow, a redirect
// names its target, a header echo carries the secrets it was sent, an answer on connect comes
// unasked.

#include "common/loopback_server.h"
#include "common/test_main.h"
#include "common/wait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpSocket>

using namespace tegu::test;

namespace {

struct RawReply {
    QByteArray head;
    QByteArray body;
    QList<qint64> arrivalsMs; // when each read brought body bytes
    bool closed = false;
};

// Sends one GET with the given extra header lines and reads until the server closes or
// `maxBody` bytes of body have come.
RawReply fetch(const LoopbackServer& server, const QByteArray& extraHeaders = {}, qint64 maxBody = 64 << 20,
               int timeoutMs = 10000)
{
    RawReply out;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, timeoutMs))
        return out;
    socket.write("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
    QByteArray all;
    qsizetype headEnd = -1; // searched for only until found, and only in what is new
    QElapsedTimer clock;
    clock.start();
    waitUntil(
        [&] {
            const QByteArray got = socket.readAll();
            if (!got.isEmpty()) {
                const qsizetype from = qMax<qsizetype>(0, all.size() - 3);
                all += got;
                if (headEnd < 0)
                    headEnd = all.indexOf("\r\n\r\n", from);
                if (headEnd >= 0 && all.size() > headEnd + 4)
                    out.arrivalsMs.append(clock.elapsed());
            }
            out.closed = socket.state() == QAbstractSocket::UnconnectedState && socket.bytesAvailable() == 0;
            return out.closed || (headEnd >= 0 && all.size() - headEnd - 4 >= maxBody);
        },
        timeoutMs);
    out.head = all.left(headEnd);
    out.body = headEnd < 0 ? QByteArray() : all.mid(headEnd + 4);
    return out;
}

} // namespace

class TestLoopbackServer : public QObject {
    Q_OBJECT

private slots:
    void endlessRepliesRepeatTheirUnitUpToTheLimit_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QByteArray>("unit");
        ScriptedReply line = ScriptedReply::endlessLine("data: ");
        line.endlessLimit = 3 << 20;
        QTest::newRow("endless line") << line << QByteArray("data: ") << QByteArray("x");
        ScriptedReply stream = ScriptedReply::endlessStream("data: {\"n\":1}\n\n");
        stream.endlessLimit = 3 << 20;
        QTest::newRow("endless stream") << stream << QByteArray() << QByteArray("data: {\"n\":1}\n\n");
    }
    void endlessRepliesRepeatTheirUnitUpToTheLimit()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, unit);
        LoopbackServer server;
        QVERIFY(server.listen());
        server.enqueue(reply);
        const RawReply got = fetch(server);
        QVERIFY(got.closed);
        QVERIFY(got.head.startsWith("HTTP/1.1 200"));
        QVERIFY(!got.head.contains("Content-Length"));
        QVERIFY(got.body.startsWith(start));
        const QByteArray rest = got.body.mid(start.size());
        // At least the limit, and not more than one block past it.
        QVERIFY2(rest.size() >= reply.endlessLimit && rest.size() <= reply.endlessLimit + (128 << 10),
                 QByteArray::number(rest.size()).constData());
        QCOMPARE(rest.count(unit) * unit.size(), rest.size());
    }

    void drippedBodyArrivesSlowly()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        server.enqueue(ScriptedReply::text("abcd").drip(150));
        const RawReply got = fetch(server);
        QCOMPARE(got.body, QByteArray("abcd"));
        QVERIFY(got.arrivalsMs.size() >= 2);
        QVERIFY2(got.arrivalsMs.last() - got.arrivalsMs.first() >= 400,
                 QByteArray::number(got.arrivalsMs.last() - got.arrivalsMs.first()).constData());
    }

    void endlessDripSendsOneUnitPerInterval()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        ScriptedReply slow = ScriptedReply::endlessStream("z").drip(100);
        slow.endlessLimit = 4;
        server.enqueue(slow);
        const RawReply got = fetch(server);
        QVERIFY(got.closed);
        QCOMPARE(got.body, QByteArray("zzzz"));
        QVERIFY(got.arrivalsMs.last() - got.arrivalsMs.first() >= 250);
    }

    void redirectNamesAnotherOrigin()
    {
        LoopbackServer server, other;
        QVERIFY(server.listen());
        QVERIFY(other.listen());
        server.enqueue(ScriptedReply::redirect(307, other.url("/v1/chat/completions")));
        const RawReply got = fetch(server);
        QVERIFY(got.head.startsWith("HTTP/1.1 307 Temporary Redirect"));
        QVERIFY(got.head.contains("\r\nLocation: http://127.0.0.1:" + QByteArray::number(other.port())
                                  + "/v1/chat/completions"));
        QVERIFY(server.port() != other.port());
    }

    void headerEchoCarriesTheRequestHeaders()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        server.enqueue(ScriptedReply::headerEcho(401));
        const RawReply got = fetch(server, "Authorization: Bearer sk-secret\r\nX-Custom: \"quoted\"\r\n");
        QVERIFY(got.head.startsWith("HTTP/1.1 401"));
        const QString message =
            QJsonDocument::fromJson(got.body).object().value("error").toObject().value("message").toString();
        QVERIFY2(message.contains("Authorization: Bearer sk-secret\n"), qPrintable(message));
        QVERIFY2(message.contains("X-Custom: \"quoted\"\n"), qPrintable(message));
    }

    // A request arriving in many small reads is gathered whole, and the next one on the same
    // connection after it, with work linear in what was sent: a large body must not cost its
    // size at every read.
    void requestInSmallWritesIsGatheredInLinearWork_data()
    {
        QTest::addColumn<qsizetype>("bodySize");
        QTest::addColumn<qsizetype>("writeSize");
        QTest::newRow("20 MB in 16 KB writes") << qsizetype(20 << 20) << qsizetype(16 << 10);
        QTest::newRow("4 KB in 7-byte writes") << qsizetype(4 << 10) << qsizetype(7);
    }
    void requestInSmallWritesIsGatheredInLinearWork()
    {
        QFETCH(qsizetype, bodySize);
        QFETCH(qsizetype, writeSize);
        LoopbackServer server;
        QVERIFY(server.listen());
        server.setKeepAlive(true);
        server.answerWith([](const RecordedRequest&) { return ScriptedReply::text("ok"); });
        QByteArray body(bodySize, 'x');
        for (qsizetype i = 0; i < body.size(); i += 1000)
            body[i] = char('a' + (i / 1000) % 26);
        const QByteArray first = "POST /large HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        const QByteArray sent = first + "GET /after HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        // Each write is read by the server before the next goes out.
        QDeadlineTimer deadline(120000);
        for (qsizetype at = 0; at < sent.size() && !deadline.hasExpired(); at += writeSize) {
            const qint64 handled = server.bytesHandled();
            socket.write(sent.mid(at, writeSize));
            while ((socket.bytesToWrite() > 0 || server.bytesHandled() == handled) && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        QVERIFY(server.waitForRequests(2));
        const QList<RecordedRequest> requests = server.requests();
        QCOMPARE(requests.at(0).target, QByteArray("/large"));
        QVERIFY(requests.at(0).body == body);
        QCOMPARE(requests.at(1).target, QByteArray("/after"));
        QVERIFY2(server.bytesHandled() <= 3 * sent.size(),
                 qPrintable(QStringLiteral("%1 bytes handled for %2 sent").arg(server.bytesHandled()).arg(sent.size())));
    }

    // A client that has sent nothing yet already has the answer, and what it sends is not
    // taken for a request.
    void answerOnConnectComesBeforeTheRequest()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        server.answerOnConnect(ScriptedReply::text("early"));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QByteArray got;
        QVERIFY(waitUntil([&] {
            got += socket.readAll();
            return got.endsWith("early");
        }));
        QVERIFY(got.startsWith("HTTP/1.1 200"));
        socket.write("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QVERIFY(waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
        QCOMPARE(server.requestCount(), 0);
    }
};

TEGU_TEST_MAIN(TestLoopbackServer)
#include "test_loopback_server.moc"
