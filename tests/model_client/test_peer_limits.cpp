// What a hostile or broken peer can do to the model client: redirect a request elsewhere,
// echo the token, send without end, or drip.
#include "common/test_main.h"
#include "model_client/reply_limits.h"
#include "platform/log.h"
#include "service_test_support.h"

#include <QJsonDocument>

using namespace tegu;
using namespace tegu::test;

namespace {

const QString kToken = QStringLiteral("sk-hostile-peer-7f3a");

FakeResponse redirectTo(const QString& target, int status = 307)
{
    FakeResponse r = FakeResponse::text("", status);
    r.headers.emplaceBack("Location", target.toUtf8());
    return r;
}

FakeResponse embeddingReply() { return FakeResponse::json(QJsonObject{{"data", QJsonArray{QJsonObject{{"embedding", QJsonArray{1, 2}}}}}}); }

QString describe(const std::optional<ModelResult>& r)
{
    if (!r)
        return QStringLiteral("no result");
    return r->isOk() ? QStringLiteral("response: ") + r->value().content
                     : QStringLiteral("error: ") + r->error().localizedDescription();
}

QByteArray bodyOf(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

} // namespace

class TestPeerLimits : public QObject, protected ServiceHarness {
    Q_OBJECT
private:
    std::unique_ptr<FakeOpenAIServer> other; // a second origin: another port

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
    void init()
    {
        QVERIFY(startService());
        other = std::make_unique<FakeOpenAIServer>();
        QVERIFY(other->start());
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
            server->enqueue(FakeResponse::json(QJsonObject{{"id", "t1"}}));
        server->enqueue(redirectTo(other->url("/steal"), status));
        // Whatever the other origin would answer, it must never be asked.
        other->setHandler([](const RecordedRequest&) { return FakeResponse::completion("stolen"); });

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

    void sameOriginRedirectIsFollowed_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("stream") << "stream";
        QTest::newRow("plain") << "plain";
        QTest::newRow("embedding") << "embedding";
    }
    void sameOriginRedirectIsFollowed()
    {
        QFETCH(QString, road);
        server->enqueue(redirectTo(server->url("/moved"), 308));
        server->enqueue(road == "stream"      ? FakeResponse::sse(QList<QJsonObject>{FakeResponse::chunk({{"content", "ok"}})})
                        : road == "embedding" ? embeddingReply()
                                              : FakeResponse::completion("ok"));
        const auto result = call(road);
        QVERIFY(result);
        QVERIFY2(result->isOk(), qPrintable(describe(result)));
        QCOMPARE(server->requestCount(), 2);
        const RecordedRequest moved = server->lastRequest();
        QCOMPARE(moved.path(), QString("/moved"));
        QCOMPARE(moved.method, QByteArray("POST"));
        QCOMPARE(moved.body, server->requests().first().body);
        QCOMPARE(moved.header("authorization"), std::optional<QByteArray>("Bearer " + kToken.toUtf8()));
    }

    void redirectedStreamReportsTheFinalStatus()
    {
        fx->store->setInteger("autoRetryCount", 1);
        server->enqueue(redirectTo(server->url("/moved")));
        server->enqueue(FakeResponse::json(QJsonObject{{"error", QJsonObject{{"message", "down"}}}}, 500));
        server->enqueue(redirectTo(server->url("/moved")));
        server->enqueue(FakeResponse::sse(QList<QJsonObject>{FakeResponse::chunk({{"content", "second try"}})}));
        auto rec = send(service, chatModel(server->url(), kToken), true);
        QVERIFY(waitDone(rec));
        // The 500 behind the redirect is a server error, so the call was sent again.
        QVERIFY2(rec->result->isOk(), qPrintable(rec->describe()));
        QCOMPARE(rec->response().content, QString("second try"));
        QCOMPARE(rec->response().status, 200);
        QCOMPARE(server->requestCount(), 4);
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
        // The server echoes the request's headers: the token whole and bare.
        server->setHandler([road](const RecordedRequest& r) {
            const QString echo = QString::fromUtf8(r.header("authorization").value_or("")) + " / "
                + QString::fromUtf8(r.header("authorization").value_or("").mid(7)) + " / " + QString::fromUtf8(r.header("x-title").value_or(""));
            if (road == "stream")
                return FakeResponse::sseRaw("data: " + bodyOf(QJsonObject{{"error", QJsonObject{{"message", echo}}}}) + "\n\n");
            if (r.method == "GET")
                return FakeResponse::json(QJsonObject{{"status", "succeeded"}});
            if (road == "task submit")
                return FakeResponse::json(QJsonObject{{"id", "t1"}, {"echo", echo}});
            return FakeResponse::completion(echo);
        });
        LogCapture log;
        const auto result = call(road);
        QVERIFY(result);
        QVERIFY(result->isOk());
        bool seen = false;
        for (const QString& l : log.lines()) {
            QVERIFY2(!l.contains(kToken), qPrintable(l));
            if (l.startsWith(line)) {
                seen = true;
                QVERIFY2(l.contains("*** / *** / Tegu"), qPrintable(l)); // masked, the rest kept
            }
        }
        QVERIFY(seen);
    }

    // --- unbounded input ---------------------------------------------------------------------------
    void endlessLineEndsTheStream()
    {
        // One line longer than any line may be, sent as fast as the connection takes it.
        const QByteArray line = "data: " + QByteArray(kMaxMessageBytes + (1 << 20), 'a');
        server->enqueue(FakeResponse::sseRaw(line).splitEvery(1 << 20).withChunked());
        const auto result = call("stream", 30000);
        QVERIFY(result);
        QVERIFY2(result->isErr(), "a line over the limit must end the call");
        QVERIFY(result->error().isService(AIServiceError::Case::ReplyTooLarge));
        QVERIFY(result->error().localizedDescription().startsWith("单行数据超过上限（64 MB）"));
    }

    void endlessBodyIsCapped_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("plain") << "plain";
        QTest::newRow("embedding") << "embedding";
        QTest::newRow("task submit") << "task submit";
    }
    void endlessBodyIsCapped()
    {
        QFETCH(QString, road);
        server->enqueue(FakeResponse::text(QByteArray(kMaxMessageBytes + (1 << 20), ' '), 200, "application/json")
                            .splitEvery(1 << 20)
                            .withChunked());
        const auto result = call(road, 30000);
        QVERIFY(result);
        QVERIFY(result->isErr());
        QVERIFY2(result->error().isService(AIServiceError::Case::ReplyTooLarge),
                 qPrintable(describe(result)));
        QVERIFY(result->error().localizedDescription().startsWith("响应数据超过上限（64 MB）"));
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
            server->enqueue(FakeResponse::json(QJsonObject{{"id", "t1"}}));
        const FakeResponse body = road == "stream" ? FakeResponse::sse(QList<QJsonObject>{FakeResponse::chunk({{"content", "drip"}})})
                                                   : FakeResponse::completion("drip");
        server->enqueue(FakeResponse(body).splitEvery(1).withDelay(200));
        QElapsedTimer clock;
        clock.start();
        const auto result = call(road, 8000);
        QVERIFY2(result, "the call must end at its deadline");
        QVERIFY(result->isErr());
        QVERIFY2(result->error().isTimeout(), qPrintable(describe(result)));
        QVERIFY(clock.elapsed() < 6000);
    }

    void embeddingCanBeCancelled()
    {
        FakeResponse slow = embeddingReply();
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
