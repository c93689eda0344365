// What a hostile or broken peer can do to the model client: redirect a request elsewhere,
// echo the token, send without end, or drip.
#include "common/qt_warnings.h"
#include "common/resident_memory.h"
#include "common/test_main.h"
#include "model_client/reply_guard.h"
#include "platform/log.h"
#include "service_test_support.h"

#include <QJsonDocument>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QThread>

using namespace tegu;
using namespace tegu::test;

namespace {

const QString kToken = QStringLiteral("sk-hostile-peer-7f3a");

ScriptedReply embeddingReply() { return ScriptedReply::json(QJsonObject{{"data", QJsonArray{QJsonObject{{"embedding", QJsonArray{1, 2}}}}}}); }

// What one bounded call may add to the peak: the 64 MB caps and their buffers, not the
// hundreds of MB an unbounded reader takes from an endless peer.
constexpr qint64 kPeakGrowthLimitMB = 400;
// How long a call that reads up to its 64 MB cap may take: with the sanitizers on a busy
// machine, over half a minute.
constexpr int kCappedCallWaitMs = 90000;

QString describe(const std::optional<ModelResult>& r)
{
    if (!r)
        return QStringLiteral("no result");
    return r->isOk() ? QStringLiteral("response: ") + r->value().content
                     : QStringLiteral("error: ") + r->error().localizedDescription();
}

} // namespace

class TestPeerLimits : public QObject, protected ServiceHarness {
    Q_OBJECT
private:
    std::unique_ptr<LoopbackServer> other; // a second origin: another port

    AIModel taskModel()
    {
        AIModel m = chatModel(server->url("/tasks"), kToken);
        m.type = AIModel::ModelType::asyncTask;
        m.taskStatusApi = server->url("/tasks/${id}");
        return m;
    }

    // One call on the given road; the outcome as a chat result (embeddings mapped onto it).
    std::optional<ModelResult> call(const QString& road, int timeoutMs = 10000)
    {
        if (road == "embedding") {
            EmbeddingModel m;
            m.address = server->url("/v1/embeddings");
            m.token = kToken;
            std::optional<EmbeddingResult> result;
            service.generateEmbedding("x", m, [&](EmbeddingResult r) { result = r; });
            QDeadlineTimer deadline(timeoutMs);
            while (!result && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (!result)
                return std::nullopt;
            if (result->isErr())
                return ModelResult(makeErr(result->error()));
            return ModelResult(APIResponse{});
        }
        const bool task = road.startsWith("task");
        auto rec = send(service, task ? taskModel() : chatModel(server->url(), kToken), road == "stream");
        if (!waitDone(rec, timeoutMs))
            return std::nullopt;
        return rec->result;
    }

    void setTiming(int idleMs, int totalMs)
    {
        AIService::Timing t = service.timing();
        t.requestIdleMs = idleMs;
        t.requestTotalMs = totalMs;
        t.streamIdleMs = idleMs;
        t.streamTotalMs = totalMs;
        service.setTiming(t);
    }

private Q_SLOTS:
    // Qt warns when a reply of ours is misused (an error raised twice on it, say).
    void initTestCase() { tegu::test::failOnQtWarnings(); }
    void init()
    {
        QVERIFY(startService());
        other = std::make_unique<LoopbackServer>();
        QVERIFY(other->listen());
        fx->store->setInteger("autoRetryCount", 0);
    }
    void cleanup()
    {
        other.reset();
        stopService();
    }

    // --- redirects ---------------------------------------------------------------------------------
    void redirectToAnotherOriginIsRefused_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<int>("status");
        QTest::newRow("stream 307") << "stream" << 307;
        QTest::newRow("stream 308") << "stream" << 308;
        QTest::newRow("plain 307") << "plain" << 307;
        QTest::newRow("plain 302 would become a GET") << "plain" << 302;
        QTest::newRow("embedding 308") << "embedding" << 308;
        QTest::newRow("task submit 307") << "task submit" << 307;
        QTest::newRow("task poll 307") << "task poll" << 307;
    }
    void redirectToAnotherOriginIsRefused()
    {
        QFETCH(QString, road);
        QFETCH(int, status);
        if (road == "task poll")
            server->enqueue(ScriptedReply::json(QJsonObject{{"id", "t1"}}));
        server->enqueue(ScriptedReply::redirect(status, other->url("/steal")));
        // Whatever the other origin would answer, it must never be asked.
        other->answerWith([](const RecordedRequest&) { return ScriptedReply::completion("stolen"); });

        const auto result = call(road);
        QVERIFY(result);
        QVERIFY2(result->isErr(), "a redirect to another origin must not succeed");
        QVERIFY(result->error().isService(AIServiceError::Case::RedirectBlocked));
        const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(other->port());
        QCOMPARE(result->error().service.text, origin);
        QVERIFY(result->error().localizedDescription().contains(origin));
        QTest::qWait(50);
        QCOMPARE(other->requestCount(), 0);
    }

    // Each hop within the origin is followed, the call's body sent again whole with its token,
    // as many hops as a poll follows.
    void sameOriginRedirectIsFollowed_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QList<int>>("hops");
        QTest::newRow("stream") << "stream" << QList<int>{308};
        QTest::newRow("plain") << "plain" << QList<int>{308};
        QTest::newRow("embedding") << "embedding" << QList<int>{308};
        QTest::newRow("stream, 307 twice") << "stream" << QList<int>{307, 307};
        QTest::newRow("plain, 307 then 308") << "plain" << QList<int>{307, 308};
        QTest::newRow("embedding, 308 then 307") << "embedding" << QList<int>{308, 307};
        QTest::newRow("task submit, 307 twice") << "task submit" << QList<int>{307, 307};
        QTest::newRow("stream, as deep as the bound")
            << "stream" << QList<int>(kMaxRedirectHops, 307);
    }
    void sameOriginRedirectIsFollowed()
    {
        QFETCH(QString, road);
        QFETCH(QList<int>, hops);
        for (qsizetype i = 0; i < hops.size(); ++i)
            server->enqueue(ScriptedReply::redirect(hops.at(i), server->url(QStringLiteral("/moved/%1").arg(i + 1))));
        server->enqueue(road == "stream"      ? ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", "ok"}})})
                        : road == "embedding" ? embeddingReply()
                        : road == "task submit" ? ScriptedReply::json(QJsonObject{{"id", "t1"}})
                                                : ScriptedReply::completion("ok"));
        if (road == "task submit")
            server->enqueue(ScriptedReply::json(QJsonObject{{"status", "succeeded"}}));
        const auto result = call(road);
        QVERIFY(result);
        QVERIFY2(result->isOk(), qPrintable(describe(result)));
        const QList<RecordedRequest> requests = server->requests();
        QCOMPARE(requests.size(), hops.size() + 1 + (road == "task submit" ? 1 : 0));
        for (qsizetype i = 1; i <= hops.size(); ++i) {
            const RecordedRequest& moved = requests.at(i);
            QCOMPARE(moved.path(), QStringLiteral("/moved/%1").arg(i));
            QCOMPARE(moved.method, QByteArray("POST"));
            QCOMPARE(moved.body, requests.first().body);
            QCOMPARE(moved.header("authorization"), "Bearer " + kToken.toUtf8());
        }
    }

    // A server that redirects within its origin without end: the call says so, counting the hops
    // it followed.
    void redirectLoopIsSaid_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("stream") << "stream";
        QTest::newRow("plain") << "plain";
        QTest::newRow("embedding") << "embedding";
        QTest::newRow("task submit") << "task submit";
    }
    void redirectLoopIsSaid()
    {
        QFETCH(QString, road);
        for (const QString& path : {QStringLiteral("/v1/chat/completions"), QStringLiteral("/v1/embeddings"),
                                   QStringLiteral("/tasks")})
            server->route(path, ScriptedReply::redirect(307, server->url(QStringLiteral("/elsewhere") + path)));
        for (const QString& path : {QStringLiteral("/v1/chat/completions"), QStringLiteral("/v1/embeddings"),
                                   QStringLiteral("/tasks")})
            server->route(QStringLiteral("/elsewhere") + path, ScriptedReply::redirect(307, server->url(path)));
        const auto result = call(road);
        QVERIFY(result);
        QVERIFY2(result->isErr(), qPrintable(describe(result)));
        QCOMPARE(result->error().localizedDescription(),
                 QStringLiteral("服务器重定向次数过多（%1 次），请求已停止").arg(kMaxRedirectHops));
        QCOMPARE(server->requestCount(), 1 + kMaxRedirectHops);
    }

    // A 301, 302 or 303 would send the call on as a GET without its body, which the endpoint
    // refuses with a message that hides the cause: the call stops and names where it was sent,
    // so that the address can be mended.
    void redirectThatDropsTheBodyNamesItsTarget_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<int>("status");
        QTest::newRow("plain 301") << "plain" << 301;
        QTest::newRow("plain 302") << "plain" << 302;
        QTest::newRow("stream 302") << "stream" << 302;
        QTest::newRow("stream 303") << "stream" << 303;
        QTest::newRow("embedding 301") << "embedding" << 301;
    }
    void redirectThatDropsTheBodyNamesItsTarget()
    {
        QFETCH(QString, road);
        QFETCH(int, status);
        const QString target = server->url("/api/v1/chat/completions");
        server->enqueue(ScriptedReply::redirect(status, target));
        server->route("/api/v1/chat/completions", errorReply(404, QStringLiteral("not found")));
        const auto result = call(road);
        QVERIFY(result);
        QVERIFY2(result->isErr(), qPrintable(describe(result)));
        const QString text = result->error().localizedDescription();
        QVERIFY2(text.contains(target) && text.contains(QStringLiteral("重定向")), qPrintable(text));
        QTest::qWait(50);
        QCOMPARE(server->requestCount(), 1);
    }

    void redirectedStreamReportsTheFinalStatus()
    {
        fx->store->setInteger("autoRetryCount", 1);
        server->enqueue(ScriptedReply::redirect(307, server->url("/moved")));
        server->enqueue(ScriptedReply::json(QJsonObject{{"error", QJsonObject{{"message", "down"}}}}, 500));
        server->enqueue(ScriptedReply::redirect(307, server->url("/moved")));
        server->enqueue(ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", "second try"}})}));
        auto rec = send(service, chatModel(server->url(), kToken), true);
        QVERIFY(waitDone(rec));
        // The 500 behind the redirect is a server error, so the call was sent again.
        QVERIFY2(rec->result->isOk(), qPrintable(rec->describe()));
        QCOMPARE(rec->response().content, QString("second try"));
        QCOMPARE(rec->response().status, 200);
        QCOMPARE(server->requestCount(), 4);
    }

    // An answer's head past the bound is refused as soon as it is in, on every road, rather than
    // waited out: one the network layer set aside (a Location of 1 MB: read on, the answer has
    // no length and its connection stays open), and one it took (its own bound is a little
    // higher) whose fields pass ours.
    void longHeadIsRefusedAtOnce_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<bool>("oneLongField");
        QTest::addColumn<QString>("text");
        const QString unreadable = QStringLiteral("服务器的响应头无法读取（过长或格式错误），已停止读取");
        const QString tooLarge = QStringLiteral("服务器的响应头过大（超过 256 KB），已停止读取");
        for (const QString road : {"stream", "plain", "embedding", "task submit"}) {
            QTest::newRow(qPrintable(road + ", a 307 to a Location of 1 MB")) << road << true << unreadable;
            QTest::newRow(qPrintable(road + ", 260 KB of fields")) << road << false << tooLarge;
        }
    }
    void longHeadIsRefusedAtOnce()
    {
        QFETCH(QString, road);
        QFETCH(bool, oneLongField);
        QFETCH(QString, text);
        setTiming(120000, 240000);
        ScriptedReply reply = road == "stream"      ? ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", "ok"}})})
                              : road == "embedding" ? embeddingReply()
                              : road == "task submit" ? ScriptedReply::json(QJsonObject{{"id", "t1"}})
                                                      : ScriptedReply::completion("ok");
        if (oneLongField) {
            reply = ScriptedReply::redirect(307, server->url("/" + QString(1 << 20, 'a')));
        } else {
            for (int i = 0; i < 64; ++i)
                reply.headers.emplaceBack("X-Filler-" + QByteArray::number(i), QByteArray(4050, 'f'));
        }
        reply.holdOpen = true; // what is read on waits for a close that never comes
        server->enqueue(reply);
        server->enqueue(ScriptedReply::json(QJsonObject{{"status", "succeeded"}}));
        // The network layer reads a head a byte at a time: a megabyte takes a while on a busy
        // machine, far less than the idle limit.
        const auto result = call(road, 30000);
        QVERIFY2(result, "no outcome within 30 s");
        QVERIFY2(result->isErr(), qPrintable(describe(result)));
        QCOMPARE(result->error().localizedDescription(), text);
        QCOMPARE(server->requestCount(), 1);
    }

    // --- secrets in diagnostics ---------------------------------------------------------------------
    void echoedSecretsAreMaskedInTheLog_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain reply") << "plain" << "[OpenAI Response]";
        QTest::newRow("error inside a stream") << "stream" << "[Streaming] Error from API: ";
        QTest::newRow("task submit reply") << "task submit" << "[AsyncTask] Received initial response";
    }
    void echoedSecretsAreMaskedInTheLog()
    {
        QFETCH(QString, road);
        QFETCH(QString, line);
        // The server echoes the request's headers, and the token once more on its own.
        const QByteArray echo = "{{headers}} key " + kToken.toUtf8();
        ScriptedReply reply = road == "stream" ? ScriptedReply::sseRaw(sseFrame(R"({"error":{"message":")" + echo + R"("}})"))
                              : road == "plain" ? ScriptedReply::completion(QString::fromUtf8(echo))
                                                : ScriptedReply::json(QJsonObject{{"id", "t1"}, {"echo", QString::fromUtf8(echo)}});
        reply.echoHeaders = true;
        server->enqueue(reply);
        server->answerWith([](const RecordedRequest&) { return ScriptedReply::json(QJsonObject{{"status", "succeeded"}}); });
        LogCapture log;
        const auto result = call(road);
        QVERIFY(result);
        QVERIFY(result->isOk());
        bool seen = false;
        for (const QString& l : log.lines()) {
            QVERIFY2(!l.contains(kToken), qPrintable(l));
            if (l.startsWith(line)) {
                seen = true;
                // Masked, the rest kept.
                QVERIFY2(l.contains("Authorization: ***") && l.contains("key ***") && l.contains("x-title: Tegu"),
                         qPrintable(l));
            }
        }
        QVERIFY(seen);
    }

    // --- unbounded input ---------------------------------------------------------------------------
    void endlessLineEndsTheStream()
    {
        server->enqueue(ScriptedReply::endlessLine());
        QVERIFY(resetPeakResident());
        const qint64 before = peakResidentMB();
        const auto result = call("stream", kCappedCallWaitMs);
        QVERIFY(result);
        QVERIFY2(result->isErr(), "a line over the limit must end the call");
        QVERIFY(result->error().isService(AIServiceError::Case::ReplyTooLarge));
        QVERIFY(result->error().localizedDescription().startsWith("单行数据超过上限（64 MB）"));
        QVERIFY2(peakResidentMB() - before < kPeakGrowthLimitMB, qPrintable(QString::number(peakResidentMB() - before)));
    }

    // What a reply holds is bounded from before its answer can arrive, whatever comes first:
    // the request going out or the answer (a peer that floods at once, without reading).
    void endlessBodyIsCapped_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<bool>("atOnce");
        QTest::addColumn<QString>("limit");
        const QString body = QStringLiteral("响应数据超过上限（64 MB）");
        QTest::newRow("plain") << "plain" << false << body;
        QTest::newRow("embedding") << "embedding" << false << body;
        QTest::newRow("task submit") << "task submit" << false << body;
        QTest::newRow("task poll") << "task poll" << false << body;
        QTest::newRow("plain, answered at once") << "plain" << true << body;
        QTest::newRow("embedding, answered at once") << "embedding" << true << body;
        QTest::newRow("task submit, answered at once") << "task submit" << true << body;
        QTest::newRow("stream, answered at once") << "stream" << true << QStringLiteral("单行数据超过上限（64 MB）");
    }
    void endlessBodyIsCapped()
    {
        QFETCH(QString, road);
        QFETCH(bool, atOnce);
        QFETCH(QString, limit);
        const ScriptedReply endless = road == "stream" ? ScriptedReply::endlessLine()
                                                       : ScriptedReply::endlessStream(QByteArray(1024, ' '), "application/json").withChunked();
        if (atOnce) {
            server->answerOnConnect(endless);
        } else {
            if (road == "task poll")
                server->enqueue(ScriptedReply::json(QJsonObject{{"id", "t1"}}));
            server->enqueue(endless);
        }
        QVERIFY(resetPeakResident());
        const qint64 before = peakResidentMB();
        const auto result = call(road, kCappedCallWaitMs);
        QVERIFY(result);
        QVERIFY(result->isErr());
        QVERIFY2(result->error().isService(AIServiceError::Case::ReplyTooLarge),
                 qPrintable(describe(result)));
        QVERIFY2(result->error().localizedDescription().startsWith(limit), qPrintable(describe(result)));
        QVERIFY2(peakResidentMB() - before < kPeakGrowthLimitMB, qPrintable(QString::number(peakResidentMB() - before)));
    }

    void slowDripHitsTheTotalDeadline_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("plain") << "plain";
        QTest::newRow("embedding") << "embedding";
        QTest::newRow("task submit") << "task submit";
        QTest::newRow("task poll") << "task poll";
        QTest::newRow("stream") << "stream";
    }
    void slowDripHitsTheTotalDeadline()
    {
        QFETCH(QString, road);
        // Each byte comes well within the idle limit; the whole would take twenty seconds.
        setTiming(2000, 1000);
        if (road == "task poll")
            server->enqueue(ScriptedReply::json(QJsonObject{{"id", "t1"}}));
        const ScriptedReply body = road == "stream" ? ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", "drip"}})})
                                                   : ScriptedReply::completion("drip");
        server->enqueue(ScriptedReply(body).drip(200));
        QElapsedTimer clock;
        clock.start();
        const auto result = call(road, 8000);
        QVERIFY2(result, "the call must end at its deadline");
        QVERIFY(result->isErr());
        QVERIFY2(result->error().isTimeout(), qPrintable(describe(result)));
        QVERIFY(clock.elapsed() < 6000);
    }

    void endlessValidStreamHitsTheTotalDeadline()
    {
        setTiming(2000, 1000);
        const QByteArray delta = QJsonDocument(ScriptedReply::chunk({{"content", "x"}})).toJson(QJsonDocument::Compact);
        server->enqueue(ScriptedReply::endlessStream(sseFrame(delta)));
        QElapsedTimer clock;
        clock.start();
        auto rec = send(service, chatModel(server->url(), kToken), true);
        QVERIFY2(waitDone(rec, 15000), "the stream must end at its deadline");
        QVERIFY2(rec->result->isErr() && rec->error().isTimeout(), qPrintable(rec->describe()));
        QVERIFY(!rec->chunks.isEmpty());
        QVERIFY(clock.elapsed() < 8000);
    }

    // A reply stopped while the error of its answer is on its way to it, or has reached it,
    // ends once, with one error (Qt warns when a reply is given a second).
    void stoppedReplyReportsOneError_data()
    {
        QTest::addColumn<bool>("errorSeen"); // stopped once the reply holds the error, else before
        QTest::newRow("error on its way") << false;
        QTest::newRow("error already seen") << true;
    }
    void stoppedReplyReportsOneError()
    {
        QFETCH(bool, errorSeen);
        server->enqueue(errorReply(500, QStringLiteral("down")));
        const PreparedRequest request{QUrl(server->url()), "POST", {{"Content-Type", "application/json"}}, "{}"};
        QNetworkReply* reply = service.send(request, QNetworkProxy(QNetworkProxy::NoProxy), 10000);
        int finished = 0;
        QObject::connect(reply, &QNetworkReply::finished, reply, [&] { ++finished; });
        if (errorSeen) {
            QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [reply] { detail::stopReply(reply); });
        } else {
            QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply] {
                reply->readAll();
                QThread::msleep(100); // Qt's network thread queues the status's error meanwhile
                detail::stopReply(reply);
            });
        }
        QTRY_COMPARE(finished, 1);
        QTest::qWait(100); // what Qt's network thread had queued for the reply
        QCOMPARE(finished, 1);
        QVERIFY(reply->error() != QNetworkReply::NoError);
        reply->deleteLater();
    }

    void embeddingCanBeCancelled()
    {
        ScriptedReply slow = embeddingReply();
        slow.headDelayMs = 5000;
        server->enqueue(slow);
        EmbeddingModel m;
        m.address = server->url("/v1/embeddings");
        int calls = 0;
        std::optional<EmbeddingResult> result;
        RequestHandle handle = service.generateEmbedding("x", m, [&](EmbeddingResult r) {
            ++calls;
            result = r;
        });
        QVERIFY(!handle.isNull());
        QVERIFY(server->waitForRequests(1));
        handle.cancel();
        QTRY_COMPARE(calls, 1);
        QVERIFY(result->isErr() && result->error().isCancelled());
        QTRY_COMPARE(server->abandonedResponses(), 1); // the connection was closed, not left waiting
        handle.cancel(); // a second cancel changes nothing
        QTest::qWait(50);
        QCOMPARE(calls, 1);
    }
};

TEGU_TEST_MAIN(TestPeerLimits)
#include "test_peer_limits.moc"
