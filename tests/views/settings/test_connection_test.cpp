/*
 * Drives ConnectionTest against a scripted loopback server and checks both sides: the status and
 * text the test object ends with, and the requests the server recorded. A typical case queues a
 * reply, starts a chat or embedding test, and waits for the status to leave Testing before it
 * reads a result. The settings store handed to the shared AIService lasts for the whole run, while
 * the server is stopped and made to listen again around each test function and data row.
 */
#include "common/loopback_server.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "model_client/ai_service.h"
#include "model_client/reply_limits.h"
#include "platform/user_defaults.h"
#include "views/settings/connection_test.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::ScriptedReply;
using Status = ConnectionTest::Status;

class TestConnectionTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Declared after m_dir, so it is destroyed first and the database is closed before its
    // directory is removed. AIService gets only a raw pointer to it.
    std::unique_ptr<UserDefaults> m_store;
    LoopbackServer m_server;

    // Gives false when the time runs out instead of failing here, because a QVERIFY inside a
    // helper would leave only the helper. The 15000 ms must stay above ConnectionTest::kTimeoutMs,
    // or the rows that end by timeout would fail in this wait.
    bool waitDone(ConnectionTest& test)
    {
        return test::waitUntil([&] { return test.status() != Status::Testing; }, 15000);
    }

private slots:
    void initTestCase()
    {
        m_store = std::make_unique<UserDefaults>(m_dir.filePath("defaults.sqlite3"));
        AIService::shared().setDefaults(m_store.get());
    }
    void init()
    {
        // cleanup() stopped the server after the previous row, so it has to listen again. Tests
        // ask url() for the address while they run and do not keep one from an earlier row.
        QVERIFY(m_server.listen());
        m_server.clear();
    }
    void cleanup() { m_server.stop(); }

    void outcomes_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QString>("text");
        // The body carries an error object and the row still expects success, so the status code
        // alone decides.
        QTest::newRow("200 is success, whatever the body")
            << ScriptedReply::json(QJsonObject{{"error", QJsonObject{{"message", "bad"}}}}, 200) << Status::Success << "";
        QTest::newRow("401 with a JSON error")
            << ScriptedReply::json(QJsonObject{{"error", QJsonObject{{"message", "invalid key"}}}}, 401)
            << Status::Failed << "请求失败 (HTTP 401): invalid key";
        // The masked word is the token that outcomes() sends, "sk-test". The two literals must
        // stay equal, or this row no longer exercises the masking.
        QTest::newRow("a message that echoes the token is masked")
            << ScriptedReply::json(QJsonObject{{"error", QJsonObject{{"message", "key sk-test is invalid"}}}}, 401)
            << Status::Failed << "请求失败 (HTTP 401): key *** is invalid";
        // The body has no error message to extract, so the body itself, "{}", follows the colon.
        QTest::newRow("201 is not 200") << ScriptedReply::json(QJsonObject{}, 201) << Status::Failed << "请求失败 (HTTP 201): {}";
        // Port 1 makes this another origin although the host is the same. The expected text names
        // the origin only, without the path.
        QTest::newRow("a redirect to another origin is not followed")
            << ScriptedReply::redirect(307, "http://127.0.0.1:1/v1/chat/completions") << Status::Failed
            << "服务器把请求重定向到另一个地址（http://127.0.0.1:1），为保护 API 密钥，请求已停止";
        // The network layer sets aside every field of a head with more fields than it takes: read
        // on, the answer would have been waited out.
        QTest::newRow("a head with too many fields to read")
            << [] {
                   // The target lies within the same origin, so this redirect would be followed if
                   // its head could be read. The 150 filler fields prevent that, and holdOpen
                   // keeps the connection from ending the reply by closing.
                   ScriptedReply r = ScriptedReply::redirect(307, "/v1/chat/completions");
                   for (int i = 0; i < 150; ++i)
                       r.headers.emplaceBack("X-Filler-" + QByteArray::number(i), "f");
                   r.holdOpen = true;
                   return r;
               }()
            << Status::Failed << "服务器的响应头无法读取（过长或格式错误），已停止读取";
    }
    void outcomes()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(Status, status);
        QFETCH(QString, text);
        m_server.enqueue(reply);
        ConnectionTest test;
        test.testChatModel(m_server.url(), "sk-test", "gpt-test");
        // The call only starts the request. Its outcome arrives while waitDone() runs the event
        // loop, so the status must still be Testing here.
        QCOMPARE(test.status(), Status::Testing);
        QVERIFY(waitDone(test));
        QCOMPARE(test.status(), status);
        if (status == Status::Success) {
            QVERIFY(test.testDuration().has_value());
            // The measured time differs from run to run, so only the text around it is compared;
            // the "text" column is not used for success.
            QVERIFY(test.resultText().startsWith("连接成功 · 耗时 "));
            QVERIFY(test.resultText().endsWith("ms"));
        } else {
            QCOMPARE(test.resultText(), text);
        }
        const auto request = m_server.lastRequest();
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer sk-test"));
        const QJsonObject body = request.json();
        // Counting the fields makes an extra one fail too, which the three checks below would not
        // notice.
        QCOMPARE(body.size(), 3);
        QCOMPARE(body["model"].toString(), "gpt-test");
        QCOMPARE(body["max_tokens"].toInt(), 5);
        QCOMPARE(body["messages"][0]["content"].toString(), "hello");
    }

    // Redirects are followed as the chat follows them: 307 and 308 within the address's origin,
    // the body and the key sent again each time, as deep as the chat's bound, with its texts.
    void redirectsAreFollowedAsInTheChat_data()
    {
        QTest::addColumn<bool>("embedding");
        QTest::addColumn<QList<int>>("hops");
        QTest::addColumn<int>("last"); // the status after the hops
        // The first request plus one for each redirect followed: two 307s and a 200 give 3, while
        // the refused 302 gives 1.
        QTest::addColumn<int>("asked"); // requests the server hears
        QTest::addColumn<QString>("text"); // the failure; "" for success
        QTest::newRow("chat, 307 twice") << false << QList<int>{307, 307} << 200 << 3 << "";
        QTest::newRow("embedding, 307 twice") << true << QList<int>{307, 307} << 200 << 3 << "";
        QTest::newRow("chat, 308 then 307") << false << QList<int>{308, 307} << 200 << 3 << "";
        QTest::newRow("embedding, 307 then a 401")
            << true << QList<int>{307} << 401 << 2 << "请求失败 (HTTP 401): invalid key";
        // {moved/1} is filled in by the test. Qt Test calls this data function before init(), when
        // the server's address for the row is not settled yet.
        QTest::newRow("chat, a 302 would drop the body")
            << false << QList<int>{302} << 200 << 1
            << "服务器把请求重定向到 {moved/1}（HTTP 302），跟随会丢掉请求的内容，请求已停止；请检查 API 地址是否应改为该地址";
        // One redirect more than the bound is queued. Were the bound 3, requests 1 to 4 would each
        // get a redirect and the fourth would be refused, leaving 4 requests heard, which is the
        // bound plus one.
        QTest::newRow("embedding, one hop past the bound")
            << true << QList<int>(kMaxRedirectHops + 1, 307) << 200 << kMaxRedirectHops + 1
            << QStringLiteral("服务器重定向次数过多（%1 次），请求已停止").arg(kMaxRedirectHops);
    }
    void redirectsAreFollowedAsInTheChat()
    {
        QFETCH(bool, embedding);
        QFETCH(QList<int>, hops);
        QFETCH(int, last);
        QFETCH(int, asked);
        QFETCH(QString, text);
        // Replies are handed out in queue order, not by path. Redirect i points to /moved/(i + 1),
        // so the path of each later request shows which redirect led to it.
        for (qsizetype i = 0; i < hops.size(); ++i)
            m_server.enqueue(ScriptedReply::redirect(hops.at(i), m_server.url(QStringLiteral("/moved/%1").arg(i + 1))));
        // In the 302 row and the row past the bound, the test stops before any request reaches
        // this reply.
        m_server.enqueue(last == 200 ? ScriptedReply::json(QJsonObject{})
                                     : ScriptedReply::json(QJsonObject{{"error", QJsonObject{{"message", "invalid key"}}}}, last));
        ConnectionTest test;
        if (embedding)
            test.testEmbeddingModel(m_server.url("/v1/embeddings"), "sk-test", "embed");
        else
            test.testChatModel(m_server.url(), "sk-test", "gpt-test");
        QVERIFY(waitDone(test));
        if (text.isEmpty()) {
            QVERIFY2(test.status() == Status::Success, qPrintable(test.resultText()));
        } else {
            QCOMPARE(test.status(), Status::Failed);
            QCOMPARE(test.resultText(), QString(text).replace("{moved/1}", m_server.url("/moved/1")));
        }
        // Leaves a moment for a surplus request to arrive, so that the count below would catch it.
        QTest::qWait(50);
        const QList<test::RecordedRequest> requests = m_server.requests();
        QCOMPARE(requests.size(), asked);
        // Starts at 1 because request 0 is the original, whose body the others are compared with.
        for (qsizetype i = 1; i < requests.size(); ++i) {
            QCOMPARE(requests.at(i).path(), QStringLiteral("/moved/%1").arg(i));
            QCOMPARE(requests.at(i).method, QByteArray("POST"));
            QCOMPARE(requests.at(i).body, requests.first().body);
            QCOMPARE(requests.at(i).header("Authorization"), QByteArray("Bearer sk-test"));
        }
    }

    // Tests of models on one host, from one card or several, go over one kept connection, as
    // the chat's calls do; a redirect's connection is not kept.
    void testsOfOneHostShareAConnection()
    {
        m_server.setKeepAlive(true);
        ConnectionTest first;
        ConnectionTest second;
        for (int i = 0; i < 3; ++i) {
            // Each test ends before the next begins. Overlapping requests could need a second
            // connection, and the count of 1 below would not hold: three rounds of two cards make
            // 6 requests.
            for (ConnectionTest* test : {&first, &second}) {
                m_server.enqueue(ScriptedReply::json(QJsonObject{}));
                test->testChatModel(m_server.url(), "sk-test", "gpt-test");
                QVERIFY(waitDone(*test));
                QCOMPARE(test->status(), Status::Success);
            }
        }
        QCOMPARE(m_server.requestCount(), 6);
        QCOMPARE(m_server.acceptedConnections(), 1);
        // The server is shared with the tests that follow, so the setting is put back.
        m_server.setKeepAlive(false);
    }

    void emptyTokenStillSendsHeader()
    {
        m_server.enqueue(ScriptedReply::json(QJsonObject{}));
        ConnectionTest test;
        test.testEmbeddingModel(m_server.url("/v1/embeddings"), "", "embed");
        QVERIFY(waitDone(test));
        QVERIFY(m_server.lastRequest().hasHeader("Authorization"));
        // With no token nothing follows the scheme, so a trailing space may remain; trimming makes
        // the comparison independent of it.
        QCOMPARE(m_server.lastRequest().header("Authorization").trimmed(), QByteArray("Bearer"));
        QCOMPARE(m_server.lastRequest().json()["input"].toString(), "hello");
    }

    void noAnswerFailsWithTransportText_data()
    {
        QTest::addColumn<bool>("stall");
        QTest::newRow("refused") << false;
        QTest::newRow("timeout") << true;
    }
    void noAnswerFailsWithTransportText()
    {
        QFETCH(bool, stall);
        // Read while the server is listening, since the refused row stops it and still needs the
        // address.
        QString url = m_server.url();
        if (stall)
            m_server.handler = [](const test::RecordedRequest&, test::LoopbackExchange*) {}; // never answers
        else
            m_server.stop();
        ConnectionTest test;
        test.testChatModel(url, "k", "m");
        QVERIFY(waitDone(test));
        // Put back before the checks, which return early on failure and would otherwise leave the
        // silent handler on the shared server.
        m_server.handler = nullptr;
        QCOMPARE(test.status(), Status::Failed);
        // in our own words alone
        if (stall)
            QVERIFY2(test.resultText().startsWith("请求超时"), qPrintable(test.resultText()));
        else
            QCOMPARE(test.resultText(), QStringLiteral("无法连接到服务器（连接被拒绝）"));
    }

    // A peer that keeps the connection busy cannot keep the test running: the whole test
    // ends at its deadline, and an endless body is not buffered while the test waits.
    void busyPeerEndsAtTheDeadline_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        // At one byte each 1000 ms, 1000 bytes take about 1000 seconds, so only a deadline for the
        // whole exchange can end this row in time.
        QTest::newRow("one byte a second") << ScriptedReply::text(QByteArray(1000, 'x'), 500).drip(1000);
        QTest::newRow("endless body") << ScriptedReply::endlessStream(QByteArray(4096, ' '), "application/json");
    }
    void busyPeerEndsAtTheDeadline()
    {
        QFETCH(ScriptedReply, reply);
        m_server.enqueue(reply);
        ConnectionTest test;
        QElapsedTimer clock;
        clock.start();
        test.testChatModel(m_server.url(), "k", "m");
        QVERIFY(waitDone(test));
        // The 3000 ms above the deadline is slack for a slow machine.
        QVERIFY2(clock.elapsed() < ConnectionTest::kTimeoutMs + 3000, qPrintable(QString::number(clock.elapsed())));
        // The limit is 64 MiB (64 << 20 = 67108864 bytes). What the server managed to send shows
        // how much was taken from it, since sending stalls once a client stops reading and the
        // socket buffers fill.
        QVERIFY2(m_server.endlessBytesSent() < 64 << 20, qPrintable(QString::number(m_server.endlessBytesSent())));
    }

    // There is no wait here: the failure must be in place by the time testChatModel() returns.
    void invalidAddressFailsAtOnce()
    {
        ConnectionTest test;
        test.testChatModel("", "k", "m");
        QCOMPARE(test.status(), Status::Failed);
        QVERIFY(!test.resultText().isEmpty());
    }

    // The card went away: the request is cancelled, and nothing arrives afterwards.
    void destroyedTestCancels()
    {
        m_server.handler = [](const test::RecordedRequest&, test::LoopbackExchange*) {};
        auto test = std::make_unique<ConnectionTest>();
        test->testChatModel(m_server.url(), "k", "m");
        // The request must have reached the server before the object is destroyed; otherwise the
        // count of open connections could be 0 without anything having been cancelled.
        QVERIFY(m_server.waitForRequests(1));
        test.reset();
        // The test object is gone, so the cancellation is observed from the server's side, as its
        // connection closing.
        QVERIFY(test::waitUntil([&] { return m_server.openConnections() == 0; }));
        m_server.handler = nullptr;
    }

    void twoTestsRunSideBySide()
    {
        // The answer is chosen by the model in the request, because the two requests may arrive in
        // either order and a queue could swap their replies.
        m_server.answerWith([](const test::RecordedRequest& r) {
            return r.json()["model"].toString() == "a" ? ScriptedReply::json(QJsonObject{})
                                                       : ScriptedReply::json(QJsonObject{}, 500);
        });
        ConnectionTest a, b;
        a.testChatModel(m_server.url(), "k", "a");
        b.testChatModel(m_server.url(), "k", "b");
        // Waiting for a also runs the event loop for b, so b may already be done when its own wait
        // starts.
        QVERIFY(waitDone(a) && waitDone(b));
        QCOMPARE(a.status(), Status::Success);
        QCOMPARE(b.resultText(), "请求失败 (HTTP 500): {}");
    }
};

TEGU_TEST_MAIN(TestConnectionTest)
#include "test_connection_test.moc"
