// The gateway server over raw sockets against a loopback upstream: request reading and its
// limits, the loopback checks, routing, both API styles plain and streamed, and the
// listener's lifecycle.

#include "common/test_main.h"
#include "gateway/gateway_api.h"
#include "gateway_test_support.h"
#include "model_client/streaming_delegate.h"
#include "platform/log.h"

#include <QJsonArray>
#include <QTcpServer>

using namespace tegu;
using namespace tegu::test;

namespace {

// The stream with each event in a write of its own, further apart than the model client joins
// the pieces that arrive together in: each event is relayed as one of its own.
ScriptedReply eventsApart(ScriptedReply reply)
{
    QList<qsizetype> cuts;
    for (qsizetype at = reply.body.indexOf("\n\n"); at >= 0 && at + 2 < reply.body.size();
         at = reply.body.indexOf("\n\n", at + 2))
        cuts.append(at + 2);
    return reply.splitAt(cuts).withDelay(3 * StreamingDelegate::kDeliveryIntervalMs);
}

const QByteArray kNotFoundBody = "{\n"
                                 "    \"error\": {\n"
                                 "        \"code\": \"invalid_request\",\n"
                                 "        \"message\": \"接口未找到\",\n"
                                 "        \"type\": \"invalid_request_error\"\n"
                                 "    }\n"
                                 "}\n";

QJsonObject streamChunk(const QString& text) { return ScriptedReply::chunk({{QStringLiteral("content"), text}}); }

// A row for each API style, in the column "outputType".
void styleRows()
{
    QTest::addColumn<int>("outputType");
    QTest::newRow("openai") << int(ModelGateway::OutputType::openai);
    QTest::newRow("anthropic") << int(ModelGateway::OutputType::anthropic);
}

} // namespace

class TestGatewayServer : public QObject {
    Q_OBJECT

private slots:
    // Raw requests written as given, in one or more writes, answered with their status and message.
    void rawRequests_data()
    {
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<bool>("halfClose");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message"); // the error's message, or the user text the upstream saw

        const QByteArray body = chatBody(QStringLiteral("你好，网关"));
        const QByteArray head = "POST /v1/chat/completions HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                                "Content-Length: "
                                + QByteArray::number(body.size()) + "\r\n\r\n";
        const qsizetype inside = body.indexOf("你") + 1; // cuts the character's three bytes
        QTest::newRow("head and body in two writes") << QList<QByteArray>{head, body} << false << 200 << "你好，网关";
        // Read on while the model answers, to see the client leave; what it sends meanwhile is dropped.
        QTest::newRow("bytes after the request")
            << QList<QByteArray>{head + body, "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n"} << false << 200 << "你好，网关";
        QTest::newRow("body split inside a character")
            << QList<QByteArray>{head + body.left(inside), body.mid(inside)} << false << 200 << "你好，网关";
        // The body is read in place up to its length: what follows it in the same write is
        // not part of it.
        QTest::newRow("the next request in the same write")
            << QList<QByteArray>{head + body + "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n"} << false << 200
            << "你好，网关";
        QTest::newRow("half-close before the body is whole")
            << QList<QByteArray>{head + body.left(10)} << true << 400 << "请求不完整";
        QTest::newRow("bare JSON body") << QList<QByteArray>{body} << false << 200 << "你好，网关";
        // Without framing, the end of its sender's input may be how it marks the body's end.
        QTest::newRow("bare JSON body, then half-close") << QList<QByteArray>{body} << true << 200 << "你好，网关";
        QTest::newRow("bare JSON body cut off, then half-close")
            << QList<QByteArray>{body.left(body.size() - 1)} << true << 400 << "请求不完整";
        // A read that ends on a "}" ends the body only when that closes its object; a quote
        // after a backslash does not end a string, even when the two arrive apart.
        const QString braces = QStringLiteral("一个引号 \" 和 } 之后");
        const QByteArray bracesBody = chatBody(braces);
        const qsizetype innerClose = bracesBody.indexOf("}]") + 1;
        const qsizetype closeInString = bracesBody.indexOf("} ") + 1;
        const qsizetype escape = bracesBody.indexOf("\\\"") + 1;
        QTest::newRow("bare JSON body split after an inner }")
            << QList<QByteArray>{bracesBody.left(innerClose), bracesBody.mid(innerClose)} << false << 200 << braces;
        QTest::newRow("bare JSON body split after a } in a string, behind an escaped quote")
            << QList<QByteArray>{bracesBody.left(closeInString), bracesBody.mid(closeInString)} << false << 200
            << braces;
        QTest::newRow("bare JSON body split inside an escape")
            << QList<QByteArray>{bracesBody.left(escape), bracesBody.mid(escape)} << false << 200 << braces;
        // Megabytes in one write arrive in many reads, most of them ending after some "}".
        const QString nested = QStringLiteral("{\"a\":[1]}").repeated(190000);
        QTest::newRow("large bare JSON body in one write") << QList<QByteArray>{chatBody(nested)} << false << 200
                                                           << nested;

        QByteArray chunked = "POST /v1/chat/completions HTTP/1.1\r\nhost: {host}\r\ncontent-type: application/json\r\n"
                             "transfer-encoding: chunked\r\n\r\n";
        chunked += QByteArray::number(10, 16) + "\r\n" + body.left(10) + "\r\n";
        chunked += QByteArray::number(body.size() - 10, 16) + ";ext=1\r\n" + body.mid(10) + "\r\n0\r\n\r\n";
        QTest::newRow("lower-case chunked") << QList<QByteArray>{chunked} << false << 200 << "你好，网关";
        // Cut inside a size line, inside an extension, inside a chunk's data, between the CR and
        // LF after it, and inside the trailer's end.
        QByteArray trailed = chunked;
        trailed.chop(2);
        trailed += "X-Checksum: 1\r\n\r\n";
        QList<QByteArray> cuts;
        qsizetype from = 0;
        const qsizetype headEnd = trailed.indexOf("\r\n\r\n") + 4;
        for (const qsizetype at : {headEnd + 1, trailed.indexOf(";ext") + 2, trailed.indexOf(";ext") + 20,
                                   trailed.lastIndexOf("\r\n0\r\n") + 1, trailed.size() - 3}) {
            cuts.append(trailed.mid(from, at - from));
            from = at;
        }
        cuts.append(trailed.mid(from));
        QTest::newRow("chunked with a trailer, cut everywhere") << cuts << false << 200 << "你好，网关";
        // Megabytes in chunks of a few kilobytes, each with an extension: framing well within the cap.
        const QString large = QStringLiteral("大块正文").repeated(300000);
        const QByteArray largeBody = chatBody(large);
        QByteArray manyChunks = chunked.left(chunked.indexOf("\r\n\r\n") + 4);
        for (qsizetype at = 0; at < largeBody.size(); at += 3000) {
            const QByteArray piece = largeBody.mid(at, 3000);
            manyChunks += QByteArray::number(piece.size(), 16) + ";name=value\r\n" + piece + "\r\n";
        }
        manyChunks += "0\r\n\r\n";
        QTest::newRow("megabytes in small chunks with extensions") << QList<QByteArray>{manyChunks} << false << 200
                                                                   << large;
        // Megabytes of an announced length, in writes cut at odd places: each read lands where
        // the one before ended.
        const QByteArray largeHead = QByteArray(head).replace(QByteArray::number(body.size()) + "\r\n",
                                                              QByteArray::number(largeBody.size()) + "\r\n");
        QTest::newRow("megabytes with a length in uneven writes")
            << QList<QByteArray>{largeHead + largeBody.left(7), largeBody.mid(7, 1000003), largeBody.mid(1000010)}
            << false << 200 << large;

        const auto with = [&](const QByteArray& extra) {
            QByteArray h = head;
            return QList<QByteArray>{h.insert(h.indexOf("Content-Length"), extra) + body};
        };
        QTest::newRow("media type in other case, with charset")
            << QList<QByteArray>{QByteArray(head).replace("application/json", "Application/JSON; charset=utf-8") + body}
            << false << 200 << "你好，网关";
        QTest::newRow("loopback origin") << with("Origin: http://localhost:3000\r\n") << false << 200 << "你好，网关";
        QTest::newRow("foreign origin") << with("Origin: https://example.com\r\n") << false << 403
                                        << "只接受来自本机的请求";
        QTest::newRow("null origin") << with("Origin: null\r\n") << false << 403 << "只接受来自本机的请求";
        QTest::newRow("wrong host") << QList<QByteArray>{QByteArray(head).replace("{host}", "evil.example:80") + body}
                                    << false << 403 << "只接受来自本机的请求";
        QTest::newRow("loopback host with another port")
            << QList<QByteArray>{QByteArray(head).replace("{host}", "localhost:1") + body} << false << 403
            << "只接受来自本机的请求";
        QTest::newRow("empty host") << QList<QByteArray>{QByteArray(head).replace("{host}", "") + body} << false << 403
                                    << "只接受来自本机的请求";
        QTest::newRow("no content type")
            << QList<QByteArray>{QByteArray(head).replace("Content-Type: application/json\r\n", "") + body} << false
            << 415 << "不支持的媒体类型";
        QTest::newRow("text content type")
            << QList<QByteArray>{QByteArray(head).replace("application/json", "text/plain") + body} << false << 415
            << "不支持的媒体类型";
        QTest::newRow("no length") << QList<QByteArray>{QByteArray(head).replace(
                                          "Content-Length: " + QByteArray::number(body.size()) + "\r\n", "")}
                                   << false << 411 << "缺少请求体长度";
        QTest::newRow("body over the limit")
            << QList<QByteArray>{QByteArray(head).replace(QByteArray::number(body.size()) + "\r\n", "33554433\r\n")}
            << false << 413 << "请求体过大";
        QTest::newRow("head over the limit")
            << QList<QByteArray>{"POST / HTTP/1.1\r\nX-Filler: " + QByteArray(70 * 1024, 'a')} << false << 431
            << "请求头过大";
        QTest::newRow("request line of two parts") << QList<QByteArray>{"POST /v1/chat/completions\r\n\r\n"} << false
                                                   << 400 << "无效的请求格式";
        QTest::newRow("not JSON") << QList<QByteArray>{QByteArray(head).replace(QByteArray::number(body.size()) + "\r\n",
                                                                                 "3\r\n")
                                                       + "abc"}
                                  << false << 400 << "无效的请求体";
        QTest::newRow("another style's path")
            << QList<QByteArray>{QByteArray(head).replace("/v1/chat/completions", "/v1/messages") + body} << false << 404
            << "接口未找到";
        QTest::newRow("lower-case method") << QList<QByteArray>{QByteArray(head).replace("POST", "post") + body} << false
                                           << 404 << "接口未找到";
        QTest::newRow("query is not part of the path")
            << QList<QByteArray>{QByteArray(head).replace("completions", "completions?x=1") + body} << false << 200
            << "你好，网关";
    }

    void rawRequests()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(bool, halfClose);
        QFETCH(int, status);
        QFETCH(QString, message);

        GatewayFixture f;
        QVERIFY(f.port != 0);
        f.upstream.answerWith([](const RecordedRequest&) { return ScriptedReply::completion(QStringLiteral("答复")); });
        RawClient client(f.port);
        QVERIFY(client.connected());
        for (QByteArray bytes : writes) {
            QVERIFY(client.write(bytes.replace("{host}", f.host())));
            // Lets the gateway read each write on its own.
            QTest::qWait(20);
        }
        if (halfClose)
            client.finishSending();
        QVERIFY2(client.readUntilClosed(), client.received().constData());
        QCOMPARE(client.status(), status);
        QVERIFY(client.head().contains("\r\nConnection: close\r\n"));
        QVERIFY(!client.head().contains("Access-Control-Allow-Origin: *"));
        const QByteArray length = "\r\nContent-Length: " + QByteArray::number(client.body().size()) + "\r\n";
        QVERIFY2(client.head().contains(length), client.head().constData());
        const QJsonObject reply = client.json();
        if (status == 200) {
            QCOMPARE(f.upstream.requestCount(), 1);
            const QJsonArray sent = f.upstream.lastRequest().json().value(QStringLiteral("messages")).toArray();
            QCOMPARE(sent.last().toObject().value(QStringLiteral("content")).toString(), message);
            QCOMPARE(reply.value(QStringLiteral("choices")).toArray().first().toObject()
                         .value(QStringLiteral("message")).toObject().value(QStringLiteral("content")).toString(),
                     QStringLiteral("答复"));
        } else {
            QCOMPARE(f.upstream.requestCount(), 0);
            const QJsonObject error = reply.value(QStringLiteral("error")).toObject();
            QCOMPARE(error.value(QStringLiteral("message")).toString(), message);
            QCOMPARE(error.value(QStringLiteral("type")).toString(), QStringLiteral("invalid_request_error"));
            QCOMPARE(error.value(QStringLiteral("code")).toString(), QStringLiteral("invalid_request"));
        }
    }

    // A chunked body that sends little data with much framing, or framing without end, is
    // refused once its raw bytes pass a cap; what the gateway holds meanwhile stays small.
    void chunkedFloodIsRefusedWithinItsCaps_data()
    {
        QTest::addColumn<QByteArray>("afterHead");
        QTest::addColumn<QByteArray>("piece");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("1-byte chunks, each with a 4,000-byte extension")
            << QByteArray() << "1;" + QByteArray(4000, 'x') + "\r\nA\r\n" << 413 << "请求体过大";
        QTest::newRow("1-byte chunks") << QByteArray() << QByteArray("1\r\nA\r\n") << 413 << "请求体过大";
        QTest::newRow("a size line without end") << QByteArray() << QByteArray("0") << 400 << "无效的请求格式";
        QTest::newRow("trailer lines without end")
            << QByteArray("0\r\n") << "X-Trailer: " + QByteArray(1000, 't') + "\r\n" << 431 << "请求头过大";
    }

    void chunkedFloodIsRefusedWithinItsCaps()
    {
        QFETCH(QByteArray, afterHead);
        QFETCH(QByteArray, piece);
        QFETCH(int, status);
        QFETCH(QString, message);
        GatewayFixture f;
        QVERIFY(f.port != 0);
        const QByteArray head = "POST /v1/chat/completions HTTP/1.1\r\nHost: " + f.host()
                                + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Far more than any cap: an unbounded reader holds all of it, and never answers.
        const FloodOutcome flood = floodRequest(f.port, head + afterHead, piece, 200 * 1024 * 1024);
        qInfo("answered %d after %lld bytes sent, peak resident memory +%lld MB", flood.status,
              qlonglong(flood.sentBytes), qlonglong(flood.peakGrowthMB));
        QCOMPARE(flood.status, status);
        QCOMPARE(QString::fromUtf8(flood.message), message);
        QVERIFY2(flood.sentBytes < 100 * 1024 * 1024, QByteArray::number(flood.sentBytes));
        QVERIFY(flood.peakGrowthMB >= 0);
        QVERIFY2(flood.peakGrowthMB < 100, QByteArray::number(flood.peakGrowthMB));
        QCOMPARE(f.upstream.requestCount(), 0);
    }

    // 64 bodies of 30 MB sent at once: the gateway holds only as many as its budget has room
    // for, with the copies each makes, and answers the rest 503 with Retry-After; every answer
    // is its own request's, and the memory comes back after. An unbounded gateway held them
    // all, several times over: gigabytes.
    void largeBodiesAtOnceStayWithinTheBudget()
    {
        DiscardingUpstream upstream;
        QVERIFY(upstream.listen());
        GatewayFixture f(ModelGateway::OutputType::openai, {}, upstream.url());
        QVERIFY(f.port != 0);
        constexpr int kClients = 64;
        constexpr qint64 kText = 30LL << 20;
        const qint64 boundMB = 1024 + (kSanitizerHeldBytes >> 20);
        const LargeFloodOutcome flood = floodLargeRequests(f.port, kClients, kText, boundMB);
        qInfo("%d answered, %d refused; resident %lld MB before, peak %lld MB, %lld MB after", flood.answered,
              flood.refused, qlonglong(flood.beforeMB), qlonglong(flood.peakMB), qlonglong(flood.afterMB));
        QVERIFY2(!flood.stopped, "resident memory passed 1 GB");
        QVERIFY2(flood.wrong.isEmpty(), qPrintable(flood.wrong.join(u'\n')));
        QCOMPARE(flood.answered + flood.refused, kClients);
        // As many as the budget has room for, with their copies, are served at once.
        const GatewayLimits limits;
        QVERIFY2(flood.answered >= int(limits.maxHeldBodyBytes / ((kText + 1024) * limits.bodyCopies)),
                 QByteArray::number(flood.answered));
        QCOMPARE(upstream.answered(), flood.answered);
        QVERIFY2(flood.peakMB > 0 && flood.peakMB < boundMB, QByteArray::number(flood.peakMB));
        // What the allocator keeps for reuse stays; the bodies' copies do not.
        QVERIFY2(flood.afterMB - flood.beforeMB < 150 + (kSanitizerHeldBytes >> 20),
                 QByteArray::number(flood.afterMB - flood.beforeMB));
    }

    // Large bodies whose model calls take a while: what the gateway holds for them, the bodies
    // and every copy made of each on the way to the model, stays within the budget. Counting
    // the bodies alone let four of 30 MB in at once, which held 500 MB more.
    void bodiesHeldDuringTheirCallsStayWithinTheBudget()
    {
        DiscardingUpstream upstream;
        upstream.setAnswerDelay(1500);
        QVERIFY(upstream.listen());
        GatewayFixture f(ModelGateway::OutputType::openai, {}, upstream.url());
        QVERIFY(f.port != 0);
        constexpr int kClients = 6;
        constexpr qint64 kText = 30LL << 20;
        const qint64 budgetMB = GatewayLimits{}.maxHeldBodyBytes >> 20;
        const LargeFloodOutcome flood = floodLargeRequests(f.port, kClients, kText, 2048 + (kSanitizerHeldBytes >> 20));
        qInfo("%d answered, %d refused; resident %lld MB before, peak %lld MB", flood.answered, flood.refused,
              qlonglong(flood.beforeMB), qlonglong(flood.peakMB));
        QVERIFY2(flood.wrong.isEmpty(), qPrintable(flood.wrong.join(u'\n')));
        QCOMPARE(flood.answered + flood.refused, kClients);
        QVERIFY(flood.answered >= 1);
        // Besides the budget, room for the passing copies of the one body being converted and
        // written for the model, which the allocator keeps for reuse after.
        const qint64 grownMB = flood.peakMB - flood.beforeMB;
        QVERIFY2(grownMB < 2 * budgetMB + (kSanitizerHeldBytes >> 20), QByteArray::number(grownMB));
    }

    // Bodies announced large that come slowly hold room only for what has arrived of them:
    // small calls beside them are answered. Taken by the announced length, four bodies of
    // 32 MB that sent a byte held all of it, and every other call was refused 503.
    void slowBodiesHoldOnlyWhatArrived_data()
    {
        QTest::addColumn<QByteArray>("framing"); // after the head's common lines
        const QByteArray size = QByteArray::number(GatewayLimits{}.maxBodyBytes);
        QTest::newRow("announced length") << "Content-Length: " + size + "\r\n\r\n{";
        QTest::newRow("announced chunk") << "Transfer-Encoding: chunked\r\n\r\n"
                                                + QByteArray::number(GatewayLimits{}.maxBodyBytes - 16, 16) + "\r\n{";
    }
    void slowBodiesHoldOnlyWhatArrived()
    {
        QFETCH(QByteArray, framing);
        GatewayFixture f;
        QVERIFY(f.port != 0);
        f.upstream.answerWith([](const RecordedRequest&) { return ScriptedReply::completion(QStringLiteral("答复")); });
        std::vector<std::unique_ptr<RawClient>> slow;
        for (int i = 0; i < 4; ++i) {
            slow.push_back(std::make_unique<RawClient>(f.port));
            QVERIFY(slow.back()->write("POST /v1/chat/completions HTTP/1.1\r\nHost: " + f.host()
                                       + "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n" + framing));
            // The interim answer: the gateway has read the head and what came with it.
            QVERIFY(slow.back()->readUntil("HTTP/1.1 100 Continue\r\n\r\n"));
        }
        for (int i = 0; i < 5; ++i) {
            RawClient client(f.port);
            QVERIFY(client.write(f.post("/v1/chat/completions", chatBody(QStringLiteral("你好")))));
            QVERIFY(client.readUntilClosed());
            QCOMPARE(client.status(), 200);
        }
        QCOMPARE(f.upstream.requestCount(), 5);
        for (const auto& client : slow)
            QVERIFY(!client->closedByPeer() && client->received() == "HTTP/1.1 100 Continue\r\n\r\n");
    }

    // A body past the room left for bodies is refused 503 with Retry-After: one of known length
    // on its head alone, before any of it is sent; one of unknown length (chunked, bare) once
    // what arrived passes the room. Nothing of it reaches the model.
    void bodiesPastTheRoomAreRefused_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("piece"); // repeated after the head; empty: the head alone
        const QByteArray post = "POST /v1/chat/completions HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n";
        QTest::newRow("length past the room, head alone") << post + "Content-Length: 2097152\r\n\r\n" << QByteArray();
        QTest::newRow("chunked") << post + "Transfer-Encoding: chunked\r\n\r\n"
                                 << "10000\r\n" + QByteArray(0x10000, 'x') + "\r\n";
        QTest::newRow("bare") << QByteArray("{\"messages\":[{\"role\":\"user\",\"content\":\"") << QByteArray(0x10000, 'x');
    }
    void bodiesPastTheRoomAreRefused()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, piece);
        GatewayLimits limits;
        limits.maxHeldBodyBytes = 1 << 20;
        GatewayFixture f(ModelGateway::OutputType::openai, limits);
        head.replace("{host}", f.host());
        RawClient client(f.port);
        QVERIFY(client.write(head));
        if (!piece.isEmpty()) {
            const qint64 limit = 64LL << 20;
            for (qint64 sent = 0; sent < limit && !client.readAvailable() && client.received().isEmpty();
                 sent += piece.size())
                QVERIFY(client.write(piece));
        }
        QVERIFY(client.readUntilClosed());
        QCOMPARE(client.status(), 503);
        QVERIFY2(client.head().contains("\r\nRetry-After: 1\r\n"), client.head().constData());
        QCOMPARE(client.json().value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString(),
                 QStringLiteral("服务器繁忙，请稍后重试"));
        QCOMPARE(f.upstream.requestCount(), 0);
    }

    // The room is one for every gateway of a service: a body whose answer is under way on one
    // leaves too little for a second on another, and its room comes back once it is answered.
    void roomIsSharedAndComesBack()
    {
        GatewayLimits limits;
        // Room for one body of 2 MB with its copies, not for two.
        limits.maxHeldBodyBytes = qint64(limits.bodyCopies) * (3 << 20);
        GatewayFixture f(ModelGateway::OutputType::openai, limits);
        ScriptedReply slow = ScriptedReply::completion(QStringLiteral("慢"));
        slow.headDelayMs = 1500;
        f.upstream.enqueue(slow);
        f.upstream.answerWith([](const RecordedRequest&) { return ScriptedReply::completion(QStringLiteral("快")); });
        ModelGateway other = f.gateway;
        other.id = QUuid::createUuid();
        QVERIFY(f.service->startServer(other, f.model).isOk());
        const quint16 otherPort = f.service->listeningPort(other.id);
        const QByteArray body = chatBody(QString(2 << 20, u'x'));
        const QByteArray toOther = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(otherPort)
                                   + "\r\nContent-Type: application/json\r\nContent-Length: "
                                   + QByteArray::number(body.size()) + "\r\n\r\n" + body;

        RawClient first(f.port);
        QVERIFY(first.write(f.post("/v1/chat/completions", body)));
        QVERIFY(f.upstream.waitForRequests(1, 10000));
        RawClient second(otherPort);
        QVERIFY(second.write(toOther));
        QVERIFY(second.readUntilClosed());
        QCOMPARE(second.status(), 503);
        QVERIFY(first.readUntilClosed());
        QCOMPARE(first.status(), 200);
        QVERIFY(first.body().contains("慢"));
        RawClient third(otherPort);
        QVERIFY(third.write(toOther));
        QVERIFY(third.readUntilClosed());
        QCOMPARE(third.status(), 200);
        QVERIFY(third.body().contains("快"));
        QCOMPARE(f.upstream.requestCount(), 2);
    }

    // What a peer sends is logged escaped, on the one line it belongs to.
    void peerValuesAreLoggedOnOneLine_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("logged");
        QTest::newRow("line feed in the path") << QByteArray("POST /v1/x\n[ModelGateway] HTTP/1.1\r\nHost: {host}\r\n\r\n")
                                               << QStringLiteral("[ModelGateway] 请求 POST /v1/x\\n[ModelGateway]，长度: 0");
        QTest::newRow("refused, terminal escape in the method")
            << QByteArray("P\x1b[2J /\r HTTP/1.1\r\nHost: evil.example\r\n\r\n")
            << QStringLiteral("[ModelGateway] 拒绝非本机请求: P\\x1b[2J /\\r");
    }
    void peerValuesAreLoggedOnOneLine()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, logged);
        GatewayFixture f;
        LogCapture log;
        RawClient client(f.port);
        QVERIFY(client.write(request.replace("{host}", f.host())));
        QVERIFY(client.readUntilClosed());
        QVERIFY(client.status() == 404 || client.status() == 403);
        const QStringList lines = log.lines();
        QVERIFY2(lines.contains(logged), qPrintable(lines.join(u'\n')));
        for (const QString& line : lines)
            QVERIFY2(!line.contains(u'\n') && !line.contains(u'\r') && !line.contains(QChar(0x1b)), qPrintable(line));
    }

    // The whole answer to a GET, byte for byte.
    void getIsNotFoundWithExactHead()
    {
        GatewayFixture f;
        RawClient client(f.port);
        QVERIFY(client.write("GET /v1/chat/completions HTTP/1.1\r\nHost: " + f.host() + "\r\n\r\n"));
        QVERIFY(client.readUntilClosed());
        const QByteArray expected = "HTTP/1.1 404 Not Found\r\n"
                                    "Content-Type: application/json\r\n"
                                    "Content-Length: "
                                    + QByteArray::number(kNotFoundBody.size())
                                    + "\r\n"
                                      "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
                                      "Access-Control-Allow-Headers: Content-Type\r\n"
                                      "Connection: close\r\n\r\n"
                                    + kNotFoundBody;
        QCOMPARE(client.received(), expected);
    }

    void loopbackOriginIsNamedBack()
    {
        GatewayFixture f;
        RawClient client(f.port);
        QVERIFY(client.write(f.post("/v1/chat/completions", "{}", "Origin: http://127.0.0.1:5173\r\n")));
        QVERIFY(client.readUntilClosed());
        QCOMPARE(client.status(), 400);
        QVERIFY(client.head().contains("\r\nAccess-Control-Allow-Origin: http://127.0.0.1:5173\r\n"));
    }

    void ipv6LoopbackIsServed()
    {
        GatewayFixture f;
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHostIPv6)) {
            // Without IPv6 the gateway serves IPv4 alone, and still serves it.
            RawClient v4(f.port);
            QVERIFY(v4.write("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(f.port) + "\r\n\r\n"));
            QVERIFY(v4.readUntilClosed());
            QCOMPARE(v4.status(), 404);
            return;
        }
        probe.close();
        RawClient client(f.port, true);
        QVERIFY(client.connected());
        QVERIFY(client.write("GET / HTTP/1.1\r\nHost: [::1]:" + QByteArray::number(f.port) + "\r\n\r\n"));
        QVERIFY(client.readUntilClosed());
        QCOMPARE(client.status(), 404);
    }

    // The head has its deadline; a body's grows with what arrives of it, so one that keeps
    // coming above the minimum rate is served however long it takes, and one that trickles is cut.
    // A cut request is answered 408; a connection that sent nothing is closed without a word.
    void requestDeadline_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("pieces");
        QTest::addColumn<int>("status"); // 0: nothing received
        const QByteArray chat = chatBody(QString(256 * 1024, u'x'));
        const QByteArray chatHead = "POST /v1/chat/completions HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json"
                                    "\r\nContent-Length: " + QByteArray::number(chat.size()) + "\r\n\r\n";
        QTest::newRow("idle connection") << QByteArray() << QByteArray() << 0 << 0;
        QTest::newRow("head not finished") << QByteArray("POST /v1/chat/completions HTTP/1.1\r\nHost: ") << QByteArray()
                                           << 0 << 408;
        QTest::newRow("body trickling") << chatHead << chat.first(10) << 1 << 408;
        QTest::newRow("body coming past the head's deadline") << chatHead << chat << 16 << 200;
    }
    void requestDeadline()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, body);
        QFETCH(int, pieces);
        QFETCH(int, status);
        GatewayLimits limits;
        limits.requestDeadlineMs = 300;
        limits.minBodyBytesPerSecond = 4 * 1024; // a 16 KB piece gives four seconds more
        GatewayFixture f(ModelGateway::OutputType::openai, limits);
        f.upstream.answerWith([](const RecordedRequest&) { return ScriptedReply::completion(QStringLiteral("答")); });
        RawClient client(f.port);
        QVERIFY(client.write(head.replace("{host}", f.host())));
        // The body in pieces 100 ms apart: all of it arrives well after the head's deadline.
        const qsizetype pieceSize = pieces > 0 ? (body.size() + pieces - 1) / pieces : 0;
        for (qsizetype at = 0; at < body.size(); at += pieceSize) {
            QVERIFY(client.write(body.mid(at, pieceSize)));
            if (at + pieceSize < body.size())
                QTest::qWait(100);
        }
        QVERIFY(client.readUntilClosed());
        QCOMPARE(client.status(), status);
        if (status == 0)
            QCOMPARE(client.received(), QByteArray());
        if (status == 408)
            QCOMPARE(client.json().value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString(),
                     QStringLiteral("请求接收超时"));
        if (status == 200)
            QVERIFY(client.body().contains("答"));
    }

    // A client that asks to be told before it sends its body is told to go on at once ("100
    // Continue"), or refused with the final answer when its declared body is over the limit.
    // An HTTP/1.0 client is never sent an interim answer.
    void expectContinue_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<qint64>("declaredLength"); // -1: the body's own
        QTest::addColumn<bool>("interim");
        QTest::addColumn<int>("status");
        QTest::newRow("HTTP/1.1") << QByteArray("HTTP/1.1") << qint64(-1) << true << 200;
        QTest::newRow("over the body limit") << QByteArray("HTTP/1.1") << qint64(64 << 20) << false << 413;
        QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0") << qint64(-1) << false << 200;
    }
    void expectContinue()
    {
        QFETCH(QByteArray, version);
        QFETCH(qint64, declaredLength);
        QFETCH(bool, interim);
        QFETCH(int, status);
        GatewayFixture f;
        f.upstream.answerWith([](const RecordedRequest&) { return ScriptedReply::completion(QStringLiteral("答")); });
        const QByteArray body = chatBody(QStringLiteral("问"));
        RawClient client(f.port);
        QVERIFY(client.write("POST /v1/chat/completions " + version + "\r\nHost: " + f.host()
                             + "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: "
                             + QByteArray::number(declaredLength < 0 ? body.size() : declaredLength) + "\r\n\r\n"));
        const QByteArray goOn = "HTTP/1.1 100 Continue\r\n\r\n";
        if (interim) {
            QVERIFY2(client.readUntil(goOn, 10000), client.received().constData());
            QCOMPARE(client.received(), goOn);
        } else if (status == 200) {
            QTest::qWait(200); // the time a client waits before it sends the body anyway
        }
        if (status == 200)
            QVERIFY(client.write(body));
        QVERIFY(client.readUntilClosed());
        const QByteArray final = client.received().mid(interim ? goOn.size() : 0);
        QVERIFY2(final.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), client.received().constData());
        if (status == 200)
            QVERIFY(final.contains("答"));
    }

    // Idle connections hold their places only until the read deadline, however many there are,
    // and never keep a call out: heads are read under a cap of their own (256), where the one
    // that waited longest makes room. Every one is closed without a word, none refused, and a
    // call made while they are all open is answered.
    void connectionsPastTheLimit_data()
    {
        QTest::addColumn<int>("clients");
        QTest::newRow("65 idle connections") << 65;
        QTest::newRow("a thousand idle connections") << 1000;
    }
    void connectionsPastTheLimit()
    {
        QFETCH(int, clients);
        GatewayLimits limits;
        limits.requestDeadlineMs = 3000; // longer than all the connections take to open
        QCOMPARE(limits.maxConnections, 64);
        QCOMPARE(limits.maxHeadConnections, 256);
        GatewayFixture f(ModelGateway::OutputType::openai, limits);
        std::vector<std::unique_ptr<RawClient>> idle;
        for (int i = 0; i < clients; ++i) {
            idle.push_back(std::make_unique<RawClient>(f.port));
            QVERIFY(idle.back()->connected());
        }
        RawClient beside(f.port);
        QVERIFY(beside.write("GET / HTTP/1.1\r\nHost: " + f.host() + "\r\n\r\n"));
        QVERIFY(beside.readUntilClosed());
        QCOMPARE(beside.status(), 404);

        int answered = 0;
        QVERIFY(waitUntil(
            [&] {
                answered = 0;
                for (const auto& client : idle) {
                    if (!client->closedByPeer() && !client->readAvailable())
                        return false;
                    answered += client->received().isEmpty() ? 0 : 1;
                }
                return true;
            },
            30000));
        QCOMPARE(answered, 0);
    }

    // Past the cap of 64 calls at once (connections that sent their whole head), a call is
    // answered 503 with the time to come back, not dropped; the places are free again once
    // the calls' clients leave.
    void callsPastTheCapAreRefused()
    {
        const GatewayLimits limits;
        GatewayFixture f;
        QVERIFY(f.port != 0);
        f.upstream.handler = [](const RecordedRequest&, LoopbackExchange*) {}; // thinks for ever
        const QByteArray request = f.post("/v1/chat/completions", chatBody(QStringLiteral("问")));
        {
            std::vector<std::unique_ptr<RawClient>> calls;
            for (int i = 0; i < limits.maxConnections; ++i) {
                calls.push_back(std::make_unique<RawClient>(f.port));
                QVERIFY(calls.back()->write(request));
            }
            QVERIFY(f.upstream.waitForRequests(limits.maxConnections));
            RawClient past(f.port);
            QVERIFY(past.write(request));
            QVERIFY(past.readUntilClosed());
            QCOMPARE(past.status(), 503);
            QVERIFY2(past.head().contains("\r\nRetry-After: 1\r\n"), past.head().constData());
            QVERIFY(past.head().contains("\r\nConnection: close\r\n"));
            QCOMPARE(past.json().value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString(),
                     QStringLiteral("连接数已达上限，请稍后重试"));
        }
        // Their places are free again.
        QVERIFY(waitUntil([&] { return f.upstream.openConnections() == 0; }));
        RawClient next(f.port);
        QVERIFY(next.write("GET / HTTP/1.1\r\nHost: " + f.host() + "\r\n\r\n"));
        QVERIFY(next.readUntilClosed());
        QCOMPARE(next.status(), 404);
    }

    // Local connections that hold places by sending a byte of a head every five seconds, and
    // connect again at once whenever they are cut, never keep calls out: calls beside them are
    // all served, before and after the head's deadline cuts them and they come back. With one
    // count for both, they took every place back as soon as one was freed, and every call was
    // refused 503.
    void reconnectingHoldersLeaveRoomForCalls()
    {
        const GatewayLimits limits;
        QCOMPARE(limits.requestDeadlineMs, 10000);
        GatewayFixture f; // the real limits
        QVERIFY(f.port != 0);
        f.upstream.answerWith([](const RecordedRequest&) { return ScriptedReply::completion(QStringLiteral("答")); });
        const QByteArray call = f.post("/v1/chat/completions", chatBody(QStringLiteral("你好")));
        const QByteArray drip = "POST /v1/chat/completions HTTP/1.1\r\nHost: " + f.host() + "\r\nX-Slow: "
                                + QByteArray(64, 'z');
        struct Holder {
            std::unique_ptr<RawClient> client;
            qsizetype sent = 0;
        };
        std::vector<Holder> holders(limits.maxConnections);
        int connects = 0;
        const auto connectHolder = [&](Holder& h) {
            h.client = std::make_unique<RawClient>(f.port);
            h.sent = h.client->writeSome(drip.first(1));
            ++connects;
        };
        for (Holder& h : holders)
            connectHolder(h);
        constexpr int kCalls = 10;
        constexpr int kCallEveryMs = 1500; // the calls span the deadline that cuts the holders
        QList<int> statuses;
        QElapsedTimer timer;
        timer.start();
        QElapsedTimer sinceDrip;
        sinceDrip.start();
        while (statuses.size() < kCalls) {
            for (Holder& h : holders)
                if (h.client->closedByPeer() || h.client->readAvailable())
                    connectHolder(h);
            if (sinceDrip.elapsed() >= 5000) {
                for (Holder& h : holders)
                    h.sent += h.client->writeSome(QByteArrayView(drip).sliced(h.sent % drip.size(), 1));
                sinceDrip.restart();
            }
            if (timer.elapsed() >= statuses.size() * kCallEveryMs) {
                RawClient client(f.port);
                QVERIFY(client.write(call));
                QVERIFY(client.readUntilClosed(10000));
                statuses.append(client.status());
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(20);
        }
        QStringList said;
        for (const int status : statuses)
            said.append(QString::number(status));
        qInfo("calls beside the holders: %s; holders connected %d times", qPrintable(said.join(u' ')), connects);
        QCOMPARE(statuses, QList<int>(kCalls, 200));
        // They were cut at the deadline and came back while the calls went on.
        QVERIFY2(connects >= 2 * limits.maxConnections, QByteArray::number(connects));
        QCOMPARE(f.upstream.requestCount(), kCalls);
    }

    // Connections that trickle bytes (of a head, of a body, blank lines before a request) or
    // send none keep their places only until the head's deadline, ten seconds by default: then
    // they are closed, those that sent something with 408. Calls beside them are served all
    // along: those still reading their head never keep a call's place. With a deadline of
    // thirty seconds, 64 of them kept every place for half a minute and every other call was
    // refused 503.
    void tricklingConnectionsGiveTheirPlacesBack()
    {
        const GatewayLimits limits;
        QCOMPARE(limits.requestDeadlineMs, 10000);
        GatewayFixture f; // the real limits
        QVERIFY(f.port != 0);
        f.upstream.answerWith([](const RecordedRequest&) { return ScriptedReply::completion(QStringLiteral("答")); });
        const QByteArray call = f.post("/v1/chat/completions", chatBody(QStringLiteral("你好")));
        QElapsedTimer timer;
        timer.start();
        const TrickleOutcome outcome = trickleBesideCalls(f.port, limits.maxConnections, call, 10, 25000);
        QStringList statuses;
        for (const int status : outcome.callStatuses)
            statuses.append(QString::number(status));
        qInfo("first call %d; %d closed (%d with 408, %d silently); calls after %lld ms: %s", outcome.firstCallStatus,
              outcome.closed, outcome.timedOut, outcome.closedSilently, qlonglong(timer.elapsed()),
              qPrintable(statuses.join(u' ')));
        QCOMPARE(outcome.firstCallStatus, 200); // beside them while they had just opened
        QCOMPARE(outcome.closed, limits.maxConnections);
        QCOMPARE(outcome.timedOut, limits.maxConnections * 3 / 4);
        QCOMPARE(outcome.closedSilently, limits.maxConnections / 4);
        QCOMPARE(outcome.callStatuses, QList<int>(10, 200));
        QCOMPARE(f.upstream.requestCount(), 1 + 10);
    }

    // A client that reads nothing of a streamed answer: the model's answer is read only as far
    // as the client can soon be sent it, so neither the upstream's 200 MB nor the process's
    // memory follow; and after the stall limit (a minute by default) the client is dropped and
    // its call stopped. A client that stops a while and then reads on gets the whole answer.
    void clientThatReadsNothingHoldsTheUpstreamBack_data()
    {
        QTest::addColumn<bool>("readsOn");
        QTest::addColumn<qint64>("streamBytes");
        QTest::newRow("reads nothing") << false << qint64(200LL << 20);
        QTest::newRow("stops, then reads on") << true << qint64(24LL << 20);
    }
    void clientThatReadsNothingHoldsTheUpstreamBack()
    {
        QFETCH(bool, readsOn);
        QFETCH(qint64, streamBytes);
        QCOMPARE(GatewayLimits{}.sendStallMs, 60000);
        GatewayLimits limits;
        limits.sendStallMs = 10000;
        GatewayFixture f(ModelGateway::OutputType::openai, limits);
        QVERIFY(f.port != 0);
        f.upstream.answerWith([streamBytes](const RecordedRequest&) { return endlessAnswer(streamBytes); });
        RawClient client(f.port);
        const UnreadStreamOutcome unread = streamToAClientThatReadsNothing(
            client, f.post("/v1/chat/completions", chatBody(QStringLiteral("写很长"), true)), f.upstream, 30000);
        qInfo("while unread: upstream sent %lld MB, heap grew by %lld MB at most", qlonglong(unread.upstreamSentMB),
              qlonglong(unread.heapGrowthMB));
        QVERIFY(unread.headArrived);
        if (!readsOn) {
            QVERIFY2(unread.upstreamSentMB < 64, QByteArray::number(unread.upstreamSentMB));
            QVERIFY2(unread.heapGrowthMB < 96 + (kSanitizerHeldBytes >> 20), QByteArray::number(unread.heapGrowthMB));
            // Dropped: the model call stops under its answer, and the client gets no more than
            // was under way to it.
            QVERIFY(waitUntil([&] { return f.upstream.abandonedResponses() == 1; }, 20000));
            QVERIFY(client.readUntilClosed());
            QVERIFY2(client.received().size() < (64LL << 20), QByteArray::number(client.received().size()));
            QVERIFY(!client.body().contains("[DONE]"));
            return;
        }
        QVERIFY(client.readUntilClosed(120000));
        QVERIFY(f.upstream.endlessBytesSent() >= streamBytes);
        qint64 text = 0;
        for (const auto& [name, data] : sseEvents(client.body()))
            text += QJsonDocument::fromJson(data).object().value(QStringLiteral("choices")).toArray().first().toObject()
                        .value(QStringLiteral("delta")).toObject().value(QStringLiteral("content")).toString().size();
        const qint64 unitBytes = endlessAnswer(0).endlessUnit.size();
        QCOMPARE(text, f.upstream.endlessBytesSent() / unitBytes * 4000);
    }

    // Long strings of a body (a long message, an image's data) reach the model as Qt's JSON
    // parser reads them, whatever they hold (escapes of every kind, pairs and lone halves of
    // surrogates, raw UTF-8, byte order marks, control characters), in either style, as a
    // message or as parts, and written as Qt's writer writes them, whether they came so or not;
    // one that is not a valid string is refused as a short one is.
    void longStringsAreReadAsSent_data()
    {
        QTest::addColumn<int>("outputType");
        QTest::addColumn<QByteArray>("piece"); // as it stands in the body, repeated past 64 KB
        QTest::addColumn<bool>("asParts");
        QTest::addColumn<int>("status");
        const auto rows = [](const QByteArray& name, int type) {
            QTest::newRow(name + ", ASCII") << type << QByteArray("plain text ") << false << 200;
            QTest::newRow(name + ", escapes")
                << type << QByteArray(R"(\"q\" \\ \/ \b\f\n\r\t \u00e9\u4e2d \ud83e\udd8e \ud800x \udc00 )") << false << 200;
            QTest::newRow(name + ", raw UTF-8 and controls") << type << QByteArray("蜥蜴 héllo 🦎 \x01\t\x7f ") << false
                                                             << 200;
            QTest::newRow(name + ", byte order marks") << type << QByteArray("\xEF\xBB\xBF" "a\\n" "\xEF\xBB\xBF" "b ")
                                                        << false << 200;
            QTest::newRow(name + ", an escape past the usual ones") << type << QByteArray(R"(a\xb \' )") << false << 200;
            QTest::newRow(name + ", as parts") << type << QByteArray(R"(part \"one\"\n)") << true << 200;
            QTest::newRow(name + ", invalid UTF-8") << type << QByteArray("ok \xff bad ") << false << 400;
            QTest::newRow(name + ", cut unicode escape") << type << QByteArray(R"(ok \u12 bad )") << false << 400;
        };
        rows("openai", int(ModelGateway::OutputType::openai));
        rows("anthropic", int(ModelGateway::OutputType::anthropic));
    }
    void longStringsAreReadAsSent()
    {
        QFETCH(int, outputType);
        QFETCH(QByteArray, piece);
        QFETCH(bool, asParts);
        QFETCH(int, status);
        const auto type = ModelGateway::OutputType(outputType);
        const bool openAI = type == ModelGateway::OutputType::openai;
        GatewayFixture f(type);
        QVERIFY(f.port != 0);
        f.upstream.answerWith([](const RecordedRequest&) { return ScriptedReply::completion(QStringLiteral("答")); });
        // Past the length from which the model client writes a text into its request directly.
        const QByteArray literal = '"' + piece.repeated(200 * 1024 / piece.size() + 1) + '"';
        const QByteArray content =
            asParts ? R"([{"type":"text","text":)" + literal + R"(},{"type":"text","text":"short"}])" : literal;
        const QByteArray body = R"({"model":"any","max_tokens":10,"messages":[{"role":"user","content":)" + content + "}]}";
        RawClient client(f.port);
        QVERIFY(client.write(f.post(openAI ? "/v1/chat/completions" : "/v1/messages", body)));
        QVERIFY(client.readUntilClosed());
        QCOMPARE(client.status(), status);
        if (status != 200) {
            QCOMPARE(f.upstream.requestCount(), 0);
            return;
        }
        // What Qt's parser reads of the same body.
        const QJsonValue parsed = QJsonDocument::fromJson(body).object().value(QStringLiteral("messages")).toArray()
                                      .first().toObject().value(QStringLiteral("content"));
        QString expected = parsed.toString();
        if (asParts)
            expected = parsed.toArray().first().toObject().value(QStringLiteral("text")).toString()
                       + (openAI ? QStringLiteral("\nshort") : QString());
        QVERIFY(expected.size() > 64 * 1024);
        const QJsonArray sent = f.upstream.lastRequest().json().value(QStringLiteral("messages")).toArray();
        QVERIFY(!sent.isEmpty());
        const QString got = sent.first().toObject().value(QStringLiteral("content")).toString();
        QCOMPARE(got.size(), expected.size());
        QVERIFY(got == expected);
        const QByteArray written = QJsonDocument(QJsonArray{expected}).toJson(QJsonDocument::Compact);
        QVERIFY(f.upstream.lastRequest().body.contains(QByteArrayView(written).sliced(1, written.size() - 2)));
    }

    // A client that reads its stream slowly but steadily, 1 KB a second (far slower than the
    // model writes), keeps it past the stall limit many times over: what it takes is its
    // progress, though the system's queues toward it stay full and the gateway can write nothing
    // for minutes (a full queue on loopback takes some 64 KB before it takes more). Then it reads
    // the rest quickly and has the whole answer.
    void slowReaderKeepsItsStream()
    {
        GatewayLimits limits;
        limits.sendStallMs = 3000;
        GatewayFixture f(ModelGateway::OutputType::openai, limits);
        QVERIFY(f.port != 0);
        // More than the queues on the way hold (some tens of MB), little enough to read whole.
        constexpr qint64 kStreamBytes = 96LL << 20;
        f.upstream.answerWith([](const RecordedRequest&) { return endlessAnswer(kStreamBytes); });
        RawClient client(f.port);
        QVERIFY(client.write(f.post("/v1/chat/completions", chatBody(QStringLiteral("写很长"), true))));
        QElapsedTimer timer;
        timer.start();
        constexpr int kSlowMs = 5 * 3000;
        qint64 slowBytes = 0;
        while (timer.elapsed() < kSlowMs && !client.closedByPeer()) {
            slowBytes += client.readSome(1024);
            const qint64 nextRead = timer.elapsed() + 1000;
            while (timer.elapsed() < nextRead)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        qInfo("read %lld bytes in %lld ms; the upstream sent %lld MB meanwhile", qlonglong(slowBytes),
              qlonglong(timer.elapsed()), qlonglong(f.upstream.endlessBytesSent() >> 20));
        QVERIFY(!client.closedByPeer());
        QCOMPARE(f.upstream.abandonedResponses(), 0);
        // The client was the slow end all along: the stream waited for it.
        QVERIFY2(f.upstream.endlessBytesSent() < kStreamBytes, QByteArray::number(f.upstream.endlessBytesSent()));

        QVERIFY(client.readUntilClosed(120000));
        QVERIFY(!client.resetByPeer());
        QVERIFY(!client.body().contains("客户端长时间未读取响应"));
        qint64 text = 0;
        for (const auto& [name, data] : sseEvents(client.body()))
            text += QJsonDocument::fromJson(data).object().value(QStringLiteral("choices")).toArray().first().toObject()
                        .value(QStringLiteral("delta")).toObject().value(QStringLiteral("content")).toString().size();
        const qint64 unitBytes = endlessAnswer(0).endlessUnit.size();
        QCOMPARE(text, f.upstream.endlessBytesSent() / unitBytes * 4000);
    }

    // A streamed answer whose client takes nothing for the stall limit: its model call stops,
    // and the stream it reads on ends with an error event in the API's own shape, never as if
    // whole. A client that still takes nothing for as long again is reset: what it read has no
    // end either way.
    void droppedStreamEndsWithAnError_data()
    {
        QTest::addColumn<int>("outputType");
        QTest::addColumn<bool>("readsOn");
        QTest::newRow("openai, reads on") << int(ModelGateway::OutputType::openai) << true;
        QTest::newRow("anthropic, reads on") << int(ModelGateway::OutputType::anthropic) << true;
        QTest::newRow("openai, never reads on") << int(ModelGateway::OutputType::openai) << false;
    }
    void droppedStreamEndsWithAnError()
    {
        QFETCH(int, outputType);
        QFETCH(bool, readsOn);
        const auto type = ModelGateway::OutputType(outputType);
        const bool openAI = type == ModelGateway::OutputType::openai;
        GatewayLimits limits;
        limits.sendStallMs = 3000;
        GatewayFixture f(type, limits);
        QVERIFY(f.port != 0);
        // More than the queues on the way hold: the model is still writing when the client stops.
        f.upstream.answerWith([](const RecordedRequest&) { return endlessAnswer(200LL << 20); });
        RawClient client(f.port);
        QVERIFY(client.write(
            f.post(openAI ? "/v1/chat/completions" : "/v1/messages", chatBody(QStringLiteral("写很长"), true))));
        QVERIFY(client.readUntil("\r\n\r\n", 10000));
        QVERIFY(waitUntil([&] { return f.upstream.abandonedResponses() == 1; }, 30000));
        if (!readsOn) {
            QElapsedTimer idle;
            idle.start();
            while (idle.elapsed() < 2 * limits.sendStallMs)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        QVERIFY(client.readUntilClosed(60000));
        QVERIFY(!client.body().contains("[DONE]"));
        QVERIFY(!client.body().contains("message_stop"));
        if (!readsOn) {
            QVERIFY(client.resetByPeer());
            return;
        }
        QVERIFY(!client.resetByPeer());
        const auto events = sseEvents(client.body());
        QVERIFY(events.size() > 1);
        const QJsonObject last = QJsonDocument::fromJson(events.last().second).object();
        QString said;
        if (openAI) {
            const QJsonObject error = last.value(QStringLiteral("error")).toObject();
            QCOMPARE(error.value(QStringLiteral("type")).toString(), QStringLiteral("server_error"));
            said = error.value(QStringLiteral("message")).toString();
        } else {
            QCOMPARE(events.last().first, QByteArray("error"));
            QCOMPARE(last.value(QStringLiteral("type")).toString(), QStringLiteral("error"));
            said = last.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString();
        }
        QCOMPARE(said, QStringLiteral("客户端长时间未读取响应"));
        // Every event before it is whole.
        QVERIFY(client.body().endsWith("\n\n"));
        for (qsizetype i = 0; i + 1 < events.size(); ++i)
            QVERIFY2(!QJsonDocument::fromJson(events[i].second).isNull(), events[i].second.left(200).constData());
    }

    // A client whose upload is refused 503 while it still sends (most send their whole body
    // before they read) is read and dropped from until it is done, so it reads the refusal and
    // its Retry-After rather than a reset connection; closed two seconds after the answer,
    // the upload failed under its sender.
    void refusedUploadStillSendingReadsTheRefusal_data()
    {
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<bool>("pastConnectionCap"); // else: past the room for bodies
        QTest::addColumn<QString>("message");
        QTest::newRow("announced length past the room") << false << false << QStringLiteral("服务器繁忙，请稍后重试");
        QTest::newRow("chunked past the room") << true << false << QStringLiteral("服务器繁忙，请稍后重试");
        QTest::newRow("past the connection cap") << false << true << QStringLiteral("连接数已达上限，请稍后重试");
    }
    void refusedUploadStillSendingReadsTheRefusal()
    {
        QFETCH(bool, chunked);
        QFETCH(bool, pastConnectionCap);
        QFETCH(QString, message);
        GatewayLimits limits;
        limits.maxHeldBodyBytes = pastConnectionCap ? limits.maxHeldBodyBytes : 1 << 20;
        limits.maxConnections = pastConnectionCap ? 1 : limits.maxConnections;
        GatewayFixture f(ModelGateway::OutputType::openai, limits);
        QVERIFY(f.port != 0);
        // Keeps the one call's place while the upload is refused: its head is whole, its body
        // still to come.
        RawClient holder(f.port);
        QVERIFY(holder.write("POST /v1/chat/completions HTTP/1.1\r\nHost: " + f.host()
                             + "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"));
        QTest::qWait(50);
        constexpr qint64 kBody = 16LL << 20;
        const QByteArray head = "POST /v1/chat/completions HTTP/1.1\r\nHost: " + f.host()
                                + "\r\nContent-Type: application/json\r\n"
                                + (chunked ? QByteArray("Transfer-Encoding: chunked")
                                           : "Content-Length: " + QByteArray::number(kBody))
                                + "\r\n\r\n";
        RawClient client(f.port);
        QVERIFY2(uploadThenRead(client, head, kBody, chunked), "the upload failed under its sender");
        QCOMPARE(client.status(), 503);
        QVERIFY2(client.head().contains("\r\nRetry-After: 1\r\n"), client.head().constData());
        QCOMPARE(client.json().value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString(),
                 message);
        QCOMPARE(f.upstream.requestCount(), 0);
    }

    // A client that closes its connection while the model thinks ends its model call and frees
    // its place at once, streamed or not: the upstream connections close, and as many fresh
    // calls as there are places are all served.
    void clientThatLeavesEndsItsCall_data()
    {
        QTest::addColumn<bool>("streamed");
        QTest::newRow("plain") << false;
        QTest::newRow("streamed") << true;
    }
    void clientThatLeavesEndsItsCall()
    {
        QFETCH(bool, streamed);
        GatewayLimits limits;
        limits.maxConnections = 8;
        GatewayFixture f(ModelGateway::OutputType::openai, limits);
        f.upstream.handler = [](const RecordedRequest&, LoopbackExchange*) {}; // thinks for ever
        const QByteArray request = f.post("/v1/chat/completions", chatBody(QStringLiteral("问"), streamed));
        {
            std::vector<std::unique_ptr<RawClient>> leaving;
            for (int i = 0; i < limits.maxConnections; ++i) {
                leaving.push_back(std::make_unique<RawClient>(f.port));
                QVERIFY(leaving.back()->write(request));
            }
            QVERIFY(f.upstream.waitForRequests(limits.maxConnections));
            for (const auto& client : leaving)
                QVERIFY(streamed ? client->readUntil("\r\n\r\n", 10000) : !client->readAvailable());
        }
        QVERIFY2(waitUntil([&] { return f.upstream.openConnections() == 0; }),
                 qPrintable(QStringLiteral("%1 upstream calls still open").arg(f.upstream.openConnections())));

        f.upstream.answerWith([streamed](const RecordedRequest&) {
            return streamed ? ScriptedReply::sse(QList<QJsonObject>{streamChunk(QStringLiteral("答"))})
                            : ScriptedReply::completion(QStringLiteral("答"));
        });
        std::vector<std::unique_ptr<RawClient>> fresh;
        for (int i = 0; i < limits.maxConnections; ++i) {
            fresh.push_back(std::make_unique<RawClient>(f.port));
            QVERIFY(fresh.back()->write(request));
        }
        for (const auto& client : fresh) {
            QVERIFY(client->readUntilClosed());
            QCOMPARE(client->status(), 200);
            QVERIFY(client->body().contains("答"));
        }
    }

    // A bare body of a brace and megabytes of spaces, still arriving, costs time in step with
    // its size and leaves the thread that all gateways share to the others in turn: another
    // gateway answers meanwhile, and the body is refused once its sender stops.
    void bodyStillArrivingDoesNotStallTheOtherGateways()
    {
        GatewayFixture f;
        f.upstream.answerWith([](const RecordedRequest&) { return ScriptedReply::completion(QStringLiteral("答复")); });
        ModelGateway second = f.gateway;
        second.id = QUuid::createUuid();
        QVERIFY(f.service->startServer(second, f.model).isOk());
        const quint16 secondPort = f.service->listeningPort(second.id);

        RawClient bare(f.port);
        QVERIFY(bare.write("{"));
        RawClient other(secondPort);
        const QByteArray body = chatBody(QStringLiteral("另一个"));
        const QByteArray request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(secondPort)
                                   + "\r\nContent-Type: application/json\r\nContent-Length: "
                                   + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        const QByteArray spaces(256 * 1024, ' ');
        constexpr qint64 kAtMost = 30 * 1024 * 1024; // under the body limit
        qint64 sent = 0;
        bool asked = false;
        QElapsedTimer timer;
        timer.start();
        while (sent < kAtMost && timer.elapsed() < 30000) {
            sent += bare.writeSome(QByteArrayView(spaces).first(qMin<qint64>(spaces.size(), kAtMost - sent)));
            if (!asked && sent >= 2 * 1024 * 1024) {
                QVERIFY(other.write(request));
                asked = true;
            }
            if (asked && other.readAvailable())
                break;
            QCoreApplication::processEvents();
        }
        QVERIFY(asked);
        QVERIFY2(other.closedByPeer() && sent < kAtMost,
                 qPrintable(QStringLiteral("the other gateway had not answered after %1 bytes").arg(sent)));
        QCOMPARE(other.status(), 200);
        QCOMPARE(f.upstream.requestCount(), 1);

        bare.finishSending();
        QVERIFY(bare.readUntilClosed());
        QCOMPARE(bare.status(), 400);
        QCOMPARE(bare.json().value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString(),
                 QStringLiteral("请求不完整"));
    }

    // A large request is parsed and converted away from the threads that every call needs: a
    // small call sent once the large one has been read is answered before the large one's model
    // call has even begun (the upstream has accepted the small call's connection alone), and the
    // large one is served after it.
    void smallCallIsNotHeldBehindALargeOne()
    {
        GatewayFixture f;
        f.upstream.answerWith([](const RecordedRequest& r) {
            return ScriptedReply::completion(r.body.size() > 1024 * 1024 ? QStringLiteral("大") : QStringLiteral("小"));
        });
        constexpr int kMessages = 200;
        QJsonArray messages;
        const QString text(100 * 1024, u'x');
        for (int i = 0; i < kMessages; ++i)
            messages.append(QJsonObject{{QStringLiteral("role"), i % 2 ? QStringLiteral("assistant") : QStringLiteral("user")},
                                        {QStringLiteral("content"), text}});
        const QByteArray largeBody = QJsonDocument(QJsonObject{{QStringLiteral("messages"), messages}}).toJson(QJsonDocument::Compact);
        LogCapture log;
        RawClient large(f.port);
        QVERIFY(large.write(f.post("/v1/chat/completions", largeBody)));
        QVERIFY(waitUntil([&] { return log.contains(QStringLiteral("，长度: %1").arg(largeBody.size())); }));

        RawClient small(f.port);
        QVERIFY(small.write(f.post("/v1/chat/completions", chatBody(QStringLiteral("问")))));
        QVERIFY(small.readUntilClosed());
        QCOMPARE(small.status(), 200);
        QVERIFY(small.body().contains("小"));
        QCOMPARE(f.upstream.acceptedConnections(), 1);

        // The large call's 20 MB pass through the gateway, the model client and the upstream:
        // on a machine many times oversubscribed that takes its time, which is not what is tested.
        QVERIFY(large.readUntilClosed(120000));
        QCOMPARE(large.status(), 200);
        QVERIFY(large.body().contains("大"));
        QCOMPARE(f.upstream.requestCount(), 2);
        QCOMPARE(f.upstream.lastRequest().json().value(QStringLiteral("messages")).toArray().size(), kMessages);
    }

    // A streamed OpenAI-style answer: head, chunks in order, reasoning apart, final chunk, [DONE], close.
    void openAIStream()
    {
        GatewayFixture f;
        const QString reasoningPiece = QStringLiteral("想一想");
        f.upstream.enqueue(eventsApart(ScriptedReply::sse(QList<QJsonObject>{
            ScriptedReply::chunk({{QStringLiteral("reasoning_content"), reasoningPiece}}),
            streamChunk(QStringLiteral("一")), streamChunk(QStringLiteral("二")), streamChunk(QStringLiteral("三"))})));
        RawClient client(f.port);
        QVERIFY(client.write(f.post("/v1/chat/completions", chatBody(QStringLiteral("数"), true))));
        QVERIFY(client.readUntilClosed());
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                                "Connection: close\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
                                "Access-Control-Allow-Headers: Content-Type\r\n\r\n";
        QCOMPARE(client.head(), head);
        const auto events = sseEvents(client.body());
        QCOMPARE(events.size(), 6);
        QCOMPARE(events.last().second, QByteArray("[DONE]"));
        QString text;
        QSet<QString> ids;
        for (int i = 0; i < 5; ++i) {
            const QJsonObject chunk = QJsonDocument::fromJson(events[i].second).object();
            QCOMPARE(chunk.value(QStringLiteral("object")).toString(), QStringLiteral("chat.completion.chunk"));
            QCOMPARE(chunk.value(QStringLiteral("model")).toString(), QStringLiteral("tegu-model"));
            ids.insert(chunk.value(QStringLiteral("id")).toString());
            const QJsonObject choice = chunk.value(QStringLiteral("choices")).toArray().first().toObject();
            const QJsonObject delta = choice.value(QStringLiteral("delta")).toObject();
            if (i == 0) {
                QCOMPARE(delta.value(QStringLiteral("reasoning_content")).toString(), reasoningPiece);
                QVERIFY(!delta.contains(QStringLiteral("content")));
            } else if (i < 4) {
                QCOMPARE(delta.value(QStringLiteral("role")).toString(), QStringLiteral("assistant"));
                QVERIFY(choice.value(QStringLiteral("finish_reason")).isNull());
                QVERIFY(chunk.value(QStringLiteral("usage")).isNull());
                text += delta.value(QStringLiteral("content")).toString();
            } else {
                QVERIFY(delta.value(QStringLiteral("role")).isNull());
                QCOMPARE(delta.value(QStringLiteral("content")).toString(), QString());
                QCOMPARE(choice.value(QStringLiteral("finish_reason")).toString(), QStringLiteral("stop"));
                QCOMPARE(chunk.value(QStringLiteral("usage")).toObject().value(QStringLiteral("total_tokens")).toInt(-1), 0);
            }
        }
        QCOMPARE(text, QStringLiteral("一二三"));
        QCOMPARE(ids.size(), 5);
        QVERIFY(f.upstream.lastRequest().json().value(QStringLiteral("stream")).toBool());
    }

    // A failure after the stream head: an in-band error event, then the close; never a second
    // response, nor the end of a whole answer. An upstream stream that stops after a whole event
    // without saying the answer ends (killed mid-answer, its connection cut) is such a failure.
    void streamFailures_data()
    {
        QTest::addColumn<int>("outputType");
        QTest::addColumn<int>("failure"); // 0: upstream status; 1: error inside the stream; 2: cut between events
        QTest::addColumn<QString>("message");
        for (const auto type : {ModelGateway::OutputType::openai, ModelGateway::OutputType::anthropic}) {
            const QByteArray style = type == ModelGateway::OutputType::openai ? "openai" : "anthropic";
            QTest::newRow(style + ", upstream status") << int(type) << 0 << QStringLiteral("坏了");
            QTest::newRow(style + ", error inside the stream") << int(type) << 1 << QStringLiteral("坏了");
            QTest::newRow(style + ", stream cut between events")
                << int(type) << 2 << QStringLiteral("响应数据流在回答结束前断开");
        }
    }
    void streamFailures()
    {
        QFETCH(int, outputType);
        QFETCH(int, failure);
        QFETCH(QString, message);
        const auto type = ModelGateway::OutputType(outputType);
        GatewayFixture f(type);
        f.upstream.answerWith([&](const RecordedRequest&) {
            if (failure == 0)
                return ScriptedReply::json(QJsonObject{{QStringLiteral("error"),
                                                        QJsonObject{{QStringLiteral("message"), QStringLiteral("坏了")}}}},
                                           400);
            QList<QByteArray> events{QJsonDocument(streamChunk(QStringLiteral("半"))).toJson(QJsonDocument::Compact)};
            if (failure == 1)
                events.append(R"({"error":{"message":"坏了"}})");
            return ScriptedReply::sse(events, false);
        });
        const bool openAI = type == ModelGateway::OutputType::openai;
        RawClient client(f.port);
        QVERIFY(client.write(f.post(openAI ? "/v1/chat/completions" : "/v1/messages", chatBody(QStringLiteral("x"), true))));
        QVERIFY(client.readUntilClosed());
        QCOMPARE(client.status(), 200);
        QCOMPARE(client.received().count("HTTP/1.1"), 1);
        const auto events = sseEvents(client.body());
        QVERIFY(!events.isEmpty());
        const QJsonObject last = QJsonDocument::fromJson(events.last().second).object();
        QString said;
        if (openAI) {
            const QJsonObject error = last.value(QStringLiteral("error")).toObject();
            QCOMPARE(error.value(QStringLiteral("type")).toString(), QStringLiteral("server_error"));
            QCOMPARE(error.value(QStringLiteral("code")).toString(), QStringLiteral("model_error"));
            said = error.value(QStringLiteral("message")).toString();
        } else {
            QCOMPARE(events.last().first, QByteArray("error"));
            QCOMPARE(last.value(QStringLiteral("type")).toString(), QStringLiteral("error"));
            QCOMPARE(last.value(QStringLiteral("error")).toObject().value(QStringLiteral("type")).toString(),
                     QStringLiteral("api_error"));
            said = last.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString();
        }
        QVERIFY2(said.contains(message), qPrintable(said));
        QVERIFY(!client.body().contains("[DONE]"));
        QVERIFY(!client.body().contains("finish_reason\":\"stop"));
        QVERIFY(!client.body().contains("message_stop"));
    }

    // Answer text that starts like the model client's notices of an error or of reasoning is
    // passed on as answer text, and the answer ends as usual.
    void answerTextLikeANoticeStaysText_data()
    {
        styleRows();
    }
    void answerTextLikeANoticeStaysText()
    {
        QFETCH(int, outputType);
        const auto type = ModelGateway::OutputType(outputType);
        const bool openAI = type == ModelGateway::OutputType::openai;
        const QStringList pieces{QChar(0x02) + QStringLiteral("REASONING:这只是回答"), QStringLiteral("\n\n错误: 也是回答"),
                                 QStringLiteral("完")};
        GatewayFixture f(type);
        f.upstream.enqueue(eventsApart(ScriptedReply::sse(
            QList<QJsonObject>{streamChunk(pieces[0]), streamChunk(pieces[1]), streamChunk(pieces[2])})));
        RawClient client(f.port);
        QVERIFY(client.write(f.post(openAI ? "/v1/chat/completions" : "/v1/messages", chatBody(QStringLiteral("x"), true))));
        QVERIFY(client.readUntilClosed());
        QCOMPARE(client.status(), 200);
        QStringList texts;
        for (const auto& [name, data] : sseEvents(client.body())) {
            const QJsonObject object = QJsonDocument::fromJson(data).object();
            QVERIFY2(!object.contains(QStringLiteral("error")) && name != "error", data.constData());
            if (openAI && data != "[DONE]") {
                const QJsonObject delta = object.value(QStringLiteral("choices")).toArray().first().toObject()
                                              .value(QStringLiteral("delta")).toObject();
                QVERIFY2(!delta.contains(QStringLiteral("reasoning_content")), data.constData());
                if (const QString text = delta.value(QStringLiteral("content")).toString(); !text.isEmpty())
                    texts.append(text);
            } else if (name == "content_block_delta") {
                texts.append(object.value(QStringLiteral("delta")).toObject().value(QStringLiteral("text")).toString());
            }
        }
        QCOMPARE(texts, pieces);
        QVERIFY(openAI ? client.body().endsWith("data: [DONE]\n\n") : client.body().contains("event: message_stop"));
    }

    // The Anthropic event sequence, each with its event line.
    void anthropicStream()
    {
        GatewayFixture f(ModelGateway::OutputType::anthropic);
        f.upstream.enqueue(eventsApart(ScriptedReply::sse(QList<QJsonObject>{
            ScriptedReply::chunk({{QStringLiteral("reasoning_content"), QStringLiteral("思考")}}),
            streamChunk(QStringLiteral("甲")), streamChunk(QStringLiteral("乙")),
            ScriptedReply::usageChunk(7, 2)})));
        RawClient client(f.port);
        const QByteArray body = R"({"model":"x","max_tokens":10,"stream":true,"messages":[{"role":"user","content":[{"type":"text","text":"问"},{"type":"image"}]}]})";
        QVERIFY(client.write(f.post("/v1/messages", body)));
        QVERIFY(client.readUntilClosed());
        const auto events = sseEvents(client.body());
        QList<QByteArray> names;
        QString text;
        for (const auto& [name, data] : events) {
            names.append(name);
            const QJsonObject object = QJsonDocument::fromJson(data).object();
            QCOMPARE(object.value(QStringLiteral("type")).toString().toUtf8(), name);
            if (name == "content_block_delta") {
                const QJsonObject delta = object.value(QStringLiteral("delta")).toObject();
                QCOMPARE(delta.value(QStringLiteral("type")).toString(), QStringLiteral("text_delta"));
                text += delta.value(QStringLiteral("text")).toString();
            }
            if (name == "message_start") {
                const QJsonObject message = object.value(QStringLiteral("message")).toObject();
                QCOMPARE(message.value(QStringLiteral("model")).toString(), QStringLiteral("tegu-model"));
                QCOMPARE(message.value(QStringLiteral("role")).toString(), QStringLiteral("assistant"));
                QVERIFY(message.value(QStringLiteral("stop_reason")).isNull());
            }
            if (name == "message_delta")
                QCOMPARE(object.value(QStringLiteral("delta")).toObject().value(QStringLiteral("stop_reason")).toString(),
                         QStringLiteral("end_turn"));
        }
        QCOMPARE(names, (QList<QByteArray>{"message_start", "content_block_start", "content_block_delta",
                                           "content_block_delta", "content_block_stop", "message_delta", "message_stop"}));
        QCOMPARE(text, QStringLiteral("甲乙"));
        const QJsonArray sent = f.upstream.lastRequest().json().value(QStringLiteral("messages")).toArray();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().toObject().value(QStringLiteral("content")).toString(), QStringLiteral("问"));
    }

    // Plain replies of both styles with the upstream's token counts.
    void plainReplies_data()
    {
        styleRows();
    }
    void plainReplies()
    {
        QFETCH(int, outputType);
        const auto type = ModelGateway::OutputType(outputType);
        GatewayFixture f(type);
        ScriptedReply reply = ScriptedReply::completion(QStringLiteral("好的"));
        QJsonObject json = QJsonDocument::fromJson(reply.body).object();
        json.insert(QStringLiteral("usage"), QJsonObject{{QStringLiteral("prompt_tokens"), 12}, {QStringLiteral("completion_tokens"), 30}});
        f.upstream.enqueue(ScriptedReply::json(json));
        const bool openAI = type == ModelGateway::OutputType::openai;
        RawClient client(f.port);
        const QByteArray body = R"({"temperature":0.25,"messages":[{"role":"System","content":"规则"},{"role":"robot","content":"x"},{"role":"user","content":"问"}]})";
        QVERIFY(client.write(f.post(openAI ? "/v1/chat/completions" : "/", body)));
        QVERIFY(client.readUntilClosed());
        QCOMPARE(client.status(), 200);
        const QJsonObject answer = client.json();
        QCOMPARE(answer.value(QStringLiteral("model")).toString(), QStringLiteral("tegu-model"));
        const QJsonObject usage = answer.value(QStringLiteral("usage")).toObject();
        if (openAI) {
            QCOMPARE(answer.value(QStringLiteral("object")).toString(), QStringLiteral("chat.completion"));
            QCOMPARE(usage.value(QStringLiteral("total_tokens")).toInt(), 42);
        } else {
            QCOMPARE(answer.value(QStringLiteral("stop_reason")).toString(), QStringLiteral("end_turn"));
            QCOMPARE(answer.value(QStringLiteral("content")).toArray().first().toObject().value(QStringLiteral("text")).toString(),
                     QStringLiteral("好的"));
            QCOMPARE(usage.value(QStringLiteral("input_tokens")).toInt(), 12);
            QCOMPARE(usage.value(QStringLiteral("output_tokens")).toInt(), 30);
        }
        const QJsonObject sent = f.upstream.lastRequest().json();
        QCOMPARE(sent.value(QStringLiteral("temperature")).toDouble(), 0.25);
        const QJsonArray messages = sent.value(QStringLiteral("messages")).toArray();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[0].toObject().value(QStringLiteral("role")).toString(), QStringLiteral("system"));
        QCOMPARE(messages[1].toObject().value(QStringLiteral("content")).toString(), QStringLiteral("问"));
    }


    // An upstream answer cut short fails the plain call with one line that says so, typed as a
    // server-side failure in each style; what arrived is in the log, escaped and masked.
    void cutPlainAnswer_data()
    {
        QTest::addColumn<int>("outputType");
        QTest::addColumn<bool>("shortOfLength"); // else: whole as announced, its JSON cut
        QTest::addColumn<QString>("logged");
        for (const auto type : {ModelGateway::OutputType::openai, ModelGateway::OutputType::anthropic}) {
            const QByteArray style = type == ModelGateway::OutputType::openai ? "openai" : "anthropic";
            QTest::newRow(style + ", body shorter than its length")
                << int(type) << true << QStringLiteral("[OpenAI] 响应数据在中途断开");
            QTest::newRow(style + ", JSON cut short")
                << int(type) << false << QStringLiteral("[OpenAI Response] 响应数据在中途断开");
        }
    }
    void cutPlainAnswer()
    {
        QFETCH(int, outputType);
        QFETCH(bool, shortOfLength);
        QFETCH(QString, logged);
        const auto type = ModelGateway::OutputType(outputType);
        GatewayFixture f(type);
        const ScriptedReply whole = ScriptedReply::completion(QStringLiteral("一个被截断的回答"));
        const QByteArray part = whole.body.left(whole.body.indexOf("截断") + 3);
        const ScriptedReply cut = shortOfLength ? ScriptedReply::text(part, 200, "application/json").claimingLength(whole.body.size())
                                                : ScriptedReply::text(part, 200, "application/json");
        f.upstream.answerWith([cut](const RecordedRequest&) { return cut; });
        LogCapture log;
        RawClient client(f.port);
        QVERIFY(client.write(f.post("/", chatBody(QStringLiteral("问题里有 sk-upstream")))));
        QVERIFY(client.readUntilClosed());
        QCOMPARE(client.status(), 500);
        const QJsonObject reply = client.json();
        const QJsonObject error = reply.value(QStringLiteral("error")).toObject();
        QCOMPARE(error.value(QStringLiteral("message")).toString(), QStringLiteral("响应数据在中途断开，回答不完整"));
        if (type == ModelGateway::OutputType::openai) {
            QCOMPARE(error.value(QStringLiteral("type")).toString(), QStringLiteral("server_error"));
        } else {
            QCOMPARE(reply.value(QStringLiteral("type")).toString(), QStringLiteral("error"));
            QCOMPARE(error.value(QStringLiteral("type")).toString(), QStringLiteral("api_error"));
        }
        QVERIFY2(log.contains(logged), qPrintable(log.lines().join(u'\n')));
        QVERIFY(log.contains("[ModelGateway] 模型调用失败: 响应数据在中途断开，回答不完整"));
        QVERIFY(!log.contains("sk-upstream"));
        if (!shortOfLength)
            QVERIFY2(log.contains("问题里有 ***"), qPrintable(log.lines().join(u'\n')));
    }

    void failedPlainCallIs500()
    {
        GatewayFixture f;
        f.upstream.answerWith([](const RecordedRequest&) { return ScriptedReply::text("no", 503); });
        RawClient client(f.port);
        QVERIFY(client.write(f.post("/", chatBody(QStringLiteral("x")))));
        QVERIFY(client.readUntilClosed());
        QCOMPARE(client.status(), 500);
        QVERIFY(!client.json().value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString().isEmpty());
        // The model client's own retry was made; the caller is told not to add its own.
        QCOMPARE(f.upstream.requestCount(), 2);
        QVERIFY2(client.head().contains("\r\nx-should-retry: false\r\n"), client.head().constData());
    }

    void startAndStop()
    {
        GatewayFixture f;
        QVERIFY(f.service->isRunning(f.gateway.id));
        QSignalSpy running(f.service.get(), &GatewayService::runningChanged);
        // Twice: refused, the first keeps listening.
        const auto again = f.service->startServer(f.gateway, f.model);
        QVERIFY(again.isErr());
        QCOMPARE(again.error(), (ErrorInfo{QStringLiteral("ModelGateway"), 1, QStringLiteral("服务器已在运行")}));
        QCOMPARE(running.size(), 0);

        // The same port for another gateway fails at once, with the listener's error.
        ModelGateway other = f.gateway;
        other.id = QUuid::createUuid();
        other.port = f.port;
        const auto taken = f.service->startServer(other, f.model);
        QVERIFY(taken.isErr());
        QCOMPARE(taken.error().code, int(QAbstractSocket::AddressInUseError));
        QVERIFY(!f.service->isRunning(other.id));

        // A stop closes a connection still reading; a new start on the same port works.
        RawClient reading(f.port);
        QVERIFY(reading.write("POST / HTTP/1.1\r\n"));
        QTest::qWait(50);
        f.service->stopServer(f.gateway.id);
        QCOMPARE(running.size(), 1);
        QVERIFY(!f.service->isRunning(f.gateway.id));
        QVERIFY(reading.readUntilClosed());
        QCOMPARE(reading.received(), QByteArray());
        QVERIFY(f.service->startServer(other, f.model).isOk());
        QCOMPARE(f.service->listeningPort(other.id), f.port);
        QCOMPARE(running.size(), 2);
    }

    // A stop while an answer streams does not cut it.
    void stopDoesNotCutAnAnswerUnderWay()
    {
        GatewayFixture f;
        f.upstream.handler = [](const RecordedRequest&, LoopbackExchange* exchange) {
            exchange->startStream();
            exchange->write("data: " + QJsonDocument(streamChunk(QStringLiteral("前"))).toJson(QJsonDocument::Compact) + "\n\n");
            QTimer::singleShot(300, exchange, [exchange] {
                exchange->write("data: " + QJsonDocument(streamChunk(QStringLiteral("后"))).toJson(QJsonDocument::Compact)
                                + "\n\ndata: [DONE]\n\n");
                exchange->close();
            });
        };
        RawClient client(f.port);
        QVERIFY(client.write(f.post("/v1/chat/completions", chatBody(QStringLiteral("x"), true))));
        QVERIFY(client.readUntil("前"));
        f.service->stopServer(f.gateway.id);
        QVERIFY(client.readUntilClosed());
        QVERIFY(client.body().contains("后"));
        QVERIFY(client.body().endsWith("data: [DONE]\n\n"));
    }
};

TEGU_TEST_MAIN(TestGatewayServer)
#include "test_gateway_server.moc"
