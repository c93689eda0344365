/*
 * Drives asynchronous generation tasks against a scripted local HTTP server: a task is submitted
 * by POST, a status address is filled in from the reply, and that address is polled by GET until
 * the task ends. The first tests call the pure helpers directly; the rest send through the service
 * and compare the final record with the requests the server saw. Replies come from a queue in
 * order of arrival, or from a handler or route when the number of requests can't be known
 * beforehand. Timing and settings have to be changed before the send. Several tests wait after the
 * end and count again, to show that nothing more was asked.
 */
#include "common/test_main.h"
#include "common/wait.h"
#include "model_client/async_task.h"
#include "platform/log.h"
#include "service_test_support.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSet>
#include <QTimer>
#include <algorithm>

using namespace tegu;
using namespace tegu::test;


namespace {
// Tests for an array first because object() on an array document gives an empty object. Text that
// isn't JSON also ends up as an empty object, not as an error, so a mistyped literal looks like a
// reply without the wanted key.
QJsonValue parse(const char* json) { return QJsonDocument::fromJson(json).isArray() ? QJsonValue(QJsonDocument::fromJson(json).array()) : QJsonValue(QJsonDocument::fromJson(json).object()); }

// Serves for submit replies as well as poll replies; only the JSON and the HTTP code differ. A
// second argument of 400, for example, gives an error reply that still has a JSON body.
ScriptedReply status(const QJsonObject& o, int code = 200) { return ScriptedReply::json(o, code); }
} // namespace

class TestAsyncTask : public QObject, protected ServiceHarness {
    Q_OBJECT
private:
    // The submit address is fixed and on the test server, so a test varies only the status
    // template and the token. The template is stored unfilled, with its ${...} parts still in it.
    AIModel taskModel(const QString& templ, const QString& token = "sk-task")
    {
        AIModel m = chatModel(server->url("/api/v3/contents/generations/tasks"), token);
        m.type = AIModel::ModelType::asyncTask;
        m.model = "video-gen";
        m.taskStatusApi = templ;
        return m;
    }
    // Has the same scheme, host and port as the submit address. The id is taken from the JSON that
    // answers the submit.
    QString statusTemplate() const { return server->url("/api/v3/contents/generations/tasks/${id}"); }
    // Counts GET requests as the server received them. Each redirect hop and each resend therefore
    // counts as one more, while submits, being POST, don't.
    int statusRequests() const
    {
        int n = 0;
        for (const auto& r : server->requests())
            n += r.method == "GET" ? 1 : 0;
        return n;
    }

private Q_SLOTS:
    // Qt Test runs this before each test function and again before each data row, so every row
    // starts its own service and server. The _data functions run earlier than this, and so their
    // rows can't ask the server for an address.
    void init() { QVERIFY(startService()); }
    void cleanup() { stopService(); }

    // --- pure helpers -----------------------------------------------------------------------------
    void fillTemplate_data()
    {
        QTest::addColumn<QString>("templ");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("filled"); // empty: fails
        QTest::addColumn<QString>("failedPath");

        const QString base = "https://api.example.org/tasks/";
        // The base has no placeholder of its own, so only the part after the last slash shows what
        // was filled in.
        QTest::newRow("top-level id") << base + "${id}" << QByteArray(R"({"id":"cgt-123"})") << base + "cgt-123" << "";
        QTest::newRow("nested number") << base + "${data.task.n}" << QByteArray(R"({"data":{"task":{"n":7}}})") << base + "7" << "";
        QTest::newRow("array index") << base + "${items.0.id}" << QByteArray(R"({"items":[{"id":"a"},{"id":"b"}]})") << base + "a" << "";
        // With one item the only valid index is 0. The error names the whole path, items.1.id, and
        // not just the step that failed.
        QTest::newRow("index out of range") << base + "${items.1.id}" << QByteArray(R"({"items":[{"id":"a"}]})") << "" << "items.1.id";
        QTest::newRow("two placeholders") << base + "${a}/x/${b}" << QByteArray(R"({"a":"1","b":"2"})") << base + "1/x/2" << "";
        // The reply holds an error, but with nothing to look up the template comes back unchanged.
        QTest::newRow("no placeholder") << base + "fixed" << QByteArray(R"({"error":{"message":"bad"}})") << base + "fixed" << "";
        QTest::newRow("missing") << base + "${id}" << QByteArray(R"({"task_id":"x"})") << "" << "id";
        // A key that is present with null counts as missing, just like an absent key.
        QTest::newRow("null") << base + "${id}" << QByteArray(R"({"id":null})") << "" << "id";
        // Booleans are written as 1 and 0, not as true and false.
        QTest::newRow("booleans") << base + "${t}-${f}" << QByteArray(R"({"t":true,"f":false})") << base + "1-0" << "";
        QTest::newRow("fraction") << base + "${v}" << QByteArray(R"({"v":1.5})") << base + "1.5" << "";
        // The literal is split after \x23 because a hex escape takes every hex digit that follows,
        // and the next letter, e, is one. The slashes, space, question mark and hash must come out
        // encoded, so that a value stays one path segment and can't start a query or fragment.
        QTest::newRow("value percent-encoded") << base + "${id}" << QByteArray("{\"id\":\"a/../b c?d\x23" "e\"}")
                                               << base + "a%2F..%2Fb%20c%3Fd%23e" << "";
        // An object is written as compact JSON, {"k":1}, and then percent-encoded like any other
        // value.
        QTest::newRow("object value encoded") << base + "${o}" << QByteArray(R"({"o":{"k":1}})")
                                              << base + "%7B%22k%22%3A1%7D" << "";
        // Splitting .a..b. at the dots gives an empty step, a, another empty one, b and a last
        // empty one. Only a and b are followed, which leads to v.
        QTest::newRow("empty steps dropped") << base + "${.a..b.}" << QByteArray(R"({"a":{"b":"v"}})") << base + "v" << "";
        // The reply is itself an array, so the first step is already an index. A leading plus sign
        // is accepted as part of the number, and +0 means item 0.
        QTest::newRow("signed index") << base + "${+0}" << QByteArray(R"(["first"])") << base + "first" << "";
        // The whole step has to be a number to index an array: 0x is not cut down to 0.
        QTest::newRow("index with letters") << base + "${0x}" << QByteArray(R"(["first"])") << "" << "0x";
    }

    void fillTemplate()
    {
        QFETCH(QString, templ);
        QFETCH(QByteArray, reply);
        QFETCH(QString, filled);
        QFETCH(QString, failedPath);
        // An empty expected address selects the error branch, so no row can expect an empty string
        // as a successful result.
        auto r = async_task::fillStatusApiPlaceholders(templ, parse(reply.constData()));
        if (filled.isEmpty()) {
            QVERIFY(r.isErr());
            // Compares the whole error, including the path it carries, so that a failure naming
            // another placeholder doesn't pass.
            QCOMPARE(r.error(), AIServiceError::asyncTaskPlaceholderMissing(failedPath));
        } else {
            QVERIFY(r.isOk());
            QCOMPARE(r.value(), filled);
        }
    }

    void findString()
    {
        // The outer status is the number 7, which is not a string. The search must go on past it,
        // into the array and past its first item, to reach "running".
        const QJsonValue v = parse(R"({"data":{"status":7,"inner":[{"x":1},{"status":"running"}]}})");
        QCOMPARE(async_task::findStringValue("status", v), std::optional<QString>("running"));
        // An object's own key wins over a nested one. QJsonObject keeps its keys sorted, so a
        // comes before status, and a plain walk that goes into each value in turn would meet
        // "deep" first.
        QCOMPARE(async_task::findStringValue("status", parse(R"({"status":"top","a":{"status":"deep"}})")),
                 std::optional<QString>("top"));
        QCOMPARE(async_task::findStringValue("nope", v), std::nullopt);
        // The message sits inside error, next to a code. The search goes down by itself, with no
        // path given.
        QCOMPARE(async_task::findStringValue("message", parse(R"({"status":"failed","error":{"code":"E1","message":"quota"}})")),
                 std::optional<QString>("quota"));
    }

    // An origin is scheme, host and port together. The rows change one of these at a time, or only
    // the path, which doesn't matter.
    void origin_data()
    {
        QTest::addColumn<QString>("templ");
        QTest::addColumn<QString>("filled");
        QTest::addColumn<bool>("same");
        QTest::newRow("path placeholder") << "https://a.example.org/t/${id}" << "https://a.example.org/t/9" << true;
        // An https address without a port means 443, so writing the port out leaves the origin the
        // same.
        QTest::newRow("default port spelled out") << "https://a.example.org/t/${id}" << "https://a.example.org:443/t/9" << true;
        // The host is not fixed by the template but comes from the reply, so the origin can't be
        // said to be kept.
        QTest::newRow("host placeholder") << "https://${host}/t" << "https://evil.example.net/t" << false;
        QTest::newRow("other port") << "http://127.0.0.1:8000/${id}" << "http://127.0.0.1:9000/x" << false;
        QTest::newRow("scheme changed") << "https://a.example.org/${id}" << "http://a.example.org/x" << false;
    }
    void origin()
    {
        QFETCH(QString, templ);
        QFETCH(QString, filled);
        QFETCH(bool, same);
        // The template goes in as raw text, since it may hold a placeholder where the host
        // belongs; only the filled address is a QUrl.
        QCOMPARE(async_task::keepsOrigin(templ, QUrl(filled)), same);
    }

    // --- polling end to end -------------------------------------------------------------------------
    void pollsUntilSucceeded()
    {
        // This first reply answers the submit and the next three answer polls. Its own "queued"
        // doesn't end anything.
        server->enqueue(status({{"id", "cgt-1"}, {"status", "queued"}}));
        server->enqueue(status({{"id", "cgt-1"}, {"status", "queued"}}));
        server->enqueue(status({{"id", "cgt-1"}, {"status", "running"}}));
        // The capital S checks that states are compared without regard to case. The video address
        // lies two objects deep, under content.
        server->enqueue(status({{"status", "Succeeded"}, {"content", QJsonObject{{"video", QJsonObject{{"video_url", "https://cdn.example.org/v.mp4"}}}}}}));
        LogCapture log;
        auto rec = send(service, taskModel(statusTemplate()), true); // a chunk callback does not make it stream
        QVERIFY(waitDone(rec));
        QVERIFY2(rec->result->isOk(), qPrintable(rec->describe()));
        QCOMPARE(rec->response().videoUrls, std::optional<QStringList>(QStringList{"https://cdn.example.org/v.mp4"}));
        // When a video address is found the text stays empty. The raw reply becomes the content
        // only when there is no video, as the first row of outcomes_data shows.
        QCOMPARE(rec->response().content, QString());
        QCOMPARE(rec->response().status, 200);
        QVERIFY(!rec->response().inputTokens);
        QVERIFY(rec->chunks.isEmpty());
        // Four replies less one for the submit: queued, running and Succeeded make three polls.
        QCOMPARE(statusRequests(), 3);
        const auto reqs = server->requests();
        QCOMPARE(reqs.first().method, QByteArray("POST"));
        // The submit must ask for a plain reply even though the caller passed a chunk callback.
        QCOMPARE(reqs.first().json().value("stream"), QJsonValue(false));
        QVERIFY(!reqs.first().json().contains("stream_options"));
        QCOMPARE(reqs.at(1).path(), QString("/api/v3/contents/generations/tasks/cgt-1"));
        QCOMPARE(reqs.at(1).findHeader("authorization"), std::optional<QByteArray>("Bearer sk-task")); // same origin
        QVERIFY(log.contains("[AsyncTask] Received initial response for async task requestId "));
        QCOMPARE(service.streamCount(), 0);
    }

    // Each row is the reply to the single poll of one task. For failures the text is the complete
    // description shown to the user, prefix included.
    void outcomes_data()
    {
        QTest::addColumn<QJsonObject>("statusReply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text"); // content, or the error description

        // The reply has no video, so the whole of it becomes the content, as indented JSON. The
        // expected text lists the keys in another order, which makes no difference because
        // QJsonObject sorts them.
        QTest::newRow("succeeded without video")
            << QJsonObject{{"status", "succeeded"}, {"b", 1}, {"a", "x"}} << true
            << QString::fromUtf8(QJsonDocument(QJsonObject{{"a", "x"}, {"b", 1}, {"status", "succeeded"}}).toJson(QJsonDocument::Indented));
        // Only the message is shown; the code E1 is left out of the description.
        QTest::newRow("failed with error object")
            << QJsonObject{{"status", "failed"}, {"error", QJsonObject{{"code", "E1"}, {"message", "content rejected"}}}} << false
            << "任务失败: content rejected";
        // Covers two things at once: the state in capitals, and an error that is plain text
        // instead of an object.
        QTest::newRow("failed with error text") << QJsonObject{{"status", "FAILED"}, {"error", "boom"}} << false << "任务失败: boom";
        QTest::newRow("cancelled") << QJsonObject{{"status", "cancelled"}, {"message", "by user"}} << false << "任务失败: by user";
        // There is neither a message nor an error to quote, so the description falls back to the
        // whole reply as indented JSON.
        QTest::newRow("expired") << QJsonObject{{"status", "expired"}, {"reason", 1}} << false
                                 << "任务失败: " + QString::fromUtf8(QJsonDocument(QJsonObject{{"reason", 1}, {"status", "expired"}}).toJson(QJsonDocument::Indented));
    }

    void outcomes()
    {
        QFETCH(QJsonObject, statusReply);
        QFETCH(bool, ok);
        QFETCH(QString, text);
        // The submit reply needs nothing but the id that the template asks for.
        server->enqueue(status({{"id", "t"}}));
        server->enqueue(status(statusReply));
        auto rec = send(service, taskModel(statusTemplate()), false);
        QVERIFY(waitDone(rec));
        QCOMPARE(rec->result->isOk(), ok);
        if (ok) {
            QCOMPARE(rec->response().content, text);
            // The list must be absent, not merely empty, when the reply names no video.
            QVERIFY(!rec->response().videoUrls);
        } else {
            QCOMPARE(rec->error().localizedDescription(), text);
        }
    }

    void submitFailures_data()
    {
        QTest::addColumn<QString>("templ");
        QTest::addColumn<ScriptedReply>("submitReply");
        QTest::addColumn<int>("errorCase");
        // A template of white space only counts as none at all. The test still expects one
        // request, so this error is reported after the submit has gone out, not instead of it.
        QTest::newRow("blank status api") << QString(" \n\t ") << status({{"id", "x"}}) << int(AIServiceError::Case::AsyncTaskMissingStatusApi);
        // The reply does have an id, but the template asks for task_id, and no similar key is
        // tried in its place.
        QTest::newRow("placeholder missing") << QString("${task_id}") << status({{"id", "x"}}) << int(AIServiceError::Case::AsyncTaskPlaceholderMissing);
        QTest::newRow("not JSON") << QString("${id}") << ScriptedReply::text("<html/>") << int(AIServiceError::Case::ParseError);
        // The placeholder is filled without trouble here; it is the scheme of the resulting
        // address that is refused.
        QTest::newRow("filled address not http") << QString("ftp://x/${id}") << status({{"id", "x"}}) << int(AIServiceError::Case::InvalidURL);
    }
    void submitFailures()
    {
        QFETCH(QString, templ);
        QFETCH(ScriptedReply, submitReply);
        QFETCH(int, errorCase);
        server->enqueue(submitReply);
        // Rows that begin with a placeholder get the server's address put in front here, because
        // the port isn't known when the rows are built. The blank and ftp rows go through as they
        // are, since a prefix would hide the very thing they check.
        auto rec = send(service, taskModel(templ.startsWith("${") ? server->url("/t/") + templ : templ), false);
        QVERIFY(waitDone(rec));
        QVERIFY2(rec->error().isService(AIServiceError::Case(errorCase)), qPrintable(rec->describe()));
        QCOMPARE(server->requestCount(), 1); // no status request
    }

    // A 400 on the submit doesn't end the task by itself. The template needs nothing from the
    // reply, so it can be filled and the status is polled as usual.
    void templateWithoutPlaceholdersAfter400()
    {
        server->enqueue(status({{"error", QJsonObject{{"message", "bad"}}}}, 400));
        server->enqueue(status({{"status", "succeeded"}, {"video_url", "v"}}));
        auto rec = send(service, taskModel(server->url("/fixed/status")), false);
        QVERIFY(waitDone(rec));
        QCOMPARE(rec->response().videoUrls, std::optional<QStringList>(QStringList{"v"}));
        QCOMPARE(server->lastRequest().path(), QString("/fixed/status"));
    }

    // Only known final states end a task. A reply without a state, the near miss "success", and
    // "completed" with a 404 each lead to another poll, and the fourth poll brings the result.
    void statusWithoutStateAndOddStatesPollAgain()
    {
        server->enqueue(status({{"id", "t"}}));
        server->enqueue(status({{"progress", 10}}));
        server->enqueue(status({{"status", "success"}}));
        server->enqueue(ScriptedReply::json(QJsonObject{{"status", "completed"}}, 404));
        server->enqueue(status({{"status", "succeeded"}, {"video_url", "v"}}));
        auto rec = send(service, taskModel(statusTemplate()), false);
        QVERIFY(waitDone(rec));
        QVERIFY(rec->result->isOk());
        QCOMPARE(statusRequests(), 4);
    }

    void serverErrorOnPollNeverResubmits()
    {
        // Retries are allowed on purpose: the test shows that a server error on a poll never uses
        // them to submit the task a second time.
        fx->store->setInteger("autoRetryCount", 5);
        AIService::Timing t = service.timing();
        // The limit is for errors in a row. The first 503 counts 1 and the running reply sets the
        // count back to 0; then 502 counts 1, 503 counts 2, and 500 counts 3, which is over the
        // limit of 2 and ends the task.
        t.pollServerErrorLimit = 2;
        service.setTiming(t);
        server->enqueue(status({{"id", "t"}}));
        server->enqueue(errorReply(503));
        server->enqueue(status({{"status", "running"}}));
        server->enqueue(errorReply(502));
        server->enqueue(errorReply(503));
        server->enqueue(errorReply(500)); // third in a row: gives up
        auto rec = send(service, taskModel(statusTemplate()), false);
        QVERIFY(waitDone(rec));
        QVERIFY(rec->error().isService(AIServiceError::Case::ServerError));
        // The status reported is that of the last poll, not of the first one that failed.
        QCOMPARE(rec->error().service.statusCode, 500);
        // Gives a late second submit time to arrive before the requests are counted.
        QTest::qWait(200);
        int submits = 0;
        for (const auto& r : server->requests())
            submits += r.method == "POST" ? 1 : 0;
        QCOMPARE(submits, 1);
        // Four errors and one running reply: all the scripted polls were used up and none came
        // after them.
        QCOMPARE(statusRequests(), 5);
    }

    // A submit that met a server error may be sent again, unlike a task that already has an id.
    // The three requests are two submits and one poll.
    void serverErrorOnSubmitIsRetried()
    {
        server->enqueue(errorReply(503));
        server->enqueue(status({{"id", "t"}}));
        server->enqueue(status({{"status", "succeeded"}, {"video_url", "v"}}));
        auto rec = send(service, taskModel(statusTemplate()), false);
        QVERIFY(waitDone(rec));
        QVERIFY(rec->result->isOk());
        QCOMPARE(server->requestCount(), 3);
    }

    // How many polls fit in the limit is the machine's affair (a loaded one answers the first
    // after it): the task ends once the limit has passed, not before, and then polls no more.
    void pollingHasATimeLimit()
    {
        AIService::Timing t = service.timing();
        t.asyncTaskLimitMs = 300;
        service.setTiming(t);
        // A function answers here instead of a queue, because the number of polls depends on
        // timing and a queue could run dry before the limit passes.
        server->answerWith([](const RecordedRequest& r) {
            return r.method == "POST" ? status({{"id", "t"}}) : status({{"status", "running"}});
        });
        QElapsedTimer sent;
        sent.start();
        auto rec = send(service, taskModel(statusTemplate()), false);
        QVERIFY(waitDone(rec, 10000));
        QVERIFY(rec->error().isService(AIServiceError::Case::AsyncTaskFailed));
        QVERIFY2(rec->error().localizedDescription().contains(QStringLiteral("等待任务完成超时")), qPrintable(rec->describe()));
        // The clock started before the send, so it can only read longer than the task's own time.
        // That makes this lower bound hold on a slow machine too.
        QVERIFY2(sent.elapsed() >= t.asyncTaskLimitMs, qPrintable(QString::number(sent.elapsed())));
        const int polls = statusRequests();
        QVERIFY(polls >= 1);
        QTest::qWait(200);
        QCOMPARE(statusRequests(), polls); // and then it stops
    }

    // A status poll is a read: a redirect within its origin (a trailing slash added, the task
    // moved) is followed as any read's, and the task ends with its result.
    void pollRedirectedWithinItsOriginIsFollowed_data()
    {
        QTest::addColumn<QList<int>>("redirects"); // the statuses met one after another
        QTest::newRow("301") << QList<int>{301};
        QTest::newRow("302") << QList<int>{302};
        QTest::newRow("303") << QList<int>{303};
        QTest::newRow("307") << QList<int>{307};
        QTest::newRow("308") << QList<int>{308};
        QTest::newRow("307 then 302") << QList<int>{307, 302};
        QTest::newRow("302 then 307") << QList<int>{302, 307};
        QTest::newRow("308, 303, 301") << QList<int>{308, 303, 301};
    }
    void pollRedirectedWithinItsOriginIsFollowed()
    {
        QFETCH(QList<int>, redirects);
        // Several hops can share one connection this way, so the end of one reply and the start of
        // the next request on it are tried as well.
        server->setKeepAlive(true);
        server->enqueue(status({{"id", "t"}}));
        QString path = "/api/v3/contents/generations/tasks/t";
        for (const int code : redirects) {
            // Each hop adds one slash, so every address in the chain is different. For 307 then
            // 302 the path ends in t/ and then t//, and the final path proves that both hops were
            // followed.
            path += "/";
            server->enqueue(ScriptedReply::redirect(code, server->url(path)));
        }
        server->enqueue(status({{"status", "succeeded"}, {"video_url", "https://cdn.example.org/v.mp4"}}));
        auto rec = send(service, taskModel(statusTemplate()), false);
        QVERIFY(waitDone(rec));
        // Collected before the check so that a failure can show which requests were really made.
        QStringList asked;
        for (const RecordedRequest& r : server->requests())
            asked.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path());
        QVERIFY2(rec->result->isOk(), qPrintable(rec->describe() + QStringLiteral("; asked: ") + asked.join(QStringLiteral(", "))));
        QCOMPARE(rec->response().videoUrls, std::optional<QStringList>(QStringList{"https://cdn.example.org/v.mp4"}));
        // Hops are GET requests too: 308, 303, 301 makes one first poll and three hops, four in
        // all.
        QCOMPARE(statusRequests(), 1 + redirects.size());
        QCOMPARE(server->lastRequest().path(), path);
        // No status code in the chain may change the method or add a body.
        QCOMPARE(server->lastRequest().method, QByteArray("GET"));
        QVERIFY(server->lastRequest().body.isEmpty());
    }

    // Many tasks at once, each poll redirected twice within its origin (a 307 then a 302), or
    // answered with its head (and some of its body) and then cut: every task ends with its own
    // result, submitted once.
    void manyTasksAtOnceKeepTheirResults_data()
    {
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QString>("poll"); // what each task's first poll meets
        QTest::addColumn<int>("cutAfterMs"); // the cut comes this long after the head
        QTest::newRow("redirected 307 then 302") << false << "redirects" << 0;
        QTest::newRow("redirected 307 then 302, kept connections") << true << "redirects" << 0;
        QTest::newRow("cut after its head") << false << "head" << 0;
        QTest::newRow("cut after its head, kept connections") << true << "head" << 0;
        QTest::newRow("cut a moment after its head, kept connections") << true << "head" << 60;
        QTest::newRow("cut in its body a moment after its head") << true << "body" << 60;
        QTest::newRow("chunked, cut a moment after its head") << true << "chunked head" << 60;
        QTest::newRow("chunked, cut in its body") << true << "chunked body" << 60;
    }
    void manyTasksAtOnceKeepTheirResults()
    {
        QFETCH(bool, kept);
        QFETCH(QString, poll);
        QFETCH(int, cutAfterMs);
        constexpr int kTasks = 20;
        server->setKeepAlive(kept);
        int submitted = 0;
        QHash<QString, int> polled; // by task
        server->handler = [&](const RecordedRequest& r, LoopbackExchange* ex) {
            if (r.method == "POST") {
                // Ids are given out in order of arrival, t0 to t19, and need not match the order
                // in which the tasks were sent. Only the result address built from the id ties a
                // task to its answer.
                ex->play(status({{"id", QStringLiteral("t%1").arg(submitted++)}}), r);
                return;
            }
            const QStringList parts = r.path().split(QLatin1Char('/'), Qt::SkipEmptyParts); // tasks, id[, hop]
            const QString id = parts.value(1);
            const ScriptedReply result =
                status({{"status", "succeeded"}, {"video_url", QStringLiteral("https://cdn.example.org/%1.mp4").arg(id)}});
            if (poll == QLatin1String("redirects")) {
                // The length of the path tells the stage. /tasks/t3 is sent on to /tasks/t3/a by
                // an absolute address, that to /tasks/t3/b by a relative one, and the last gives
                // the result.
                if (parts.size() == 2)
                    ex->play(ScriptedReply::redirect(307, server->url(QStringLiteral("/tasks/%1/a").arg(id))), r);
                else if (parts.value(2) == QLatin1String("a"))
                    ex->play(ScriptedReply::redirect(302, QStringLiteral("/tasks/%1/b").arg(id)), r);
                else
                    ex->play(result, r);
                return;
            }
            // A missing entry counts as 0, so the first poll of each task goes on to be cut below
            // and every later one gets the result.
            if (polled[id]++ > 0) {
                ex->play(result, r);
                return;
            }
            // The head says what is coming; the connection closes before all of it.
            const QByteArray body = R"({"status":"running","progress":50})";
            const bool chunked = poll.startsWith(QLatin1String("chunked"));
            QByteArray bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                + (chunked ? QByteArray("Transfer-Encoding: chunked\r\n")
                           : "Content-Length: " + QByteArray::number(body.size()) + "\r\n")
                + "\r\n";
            // The body is 34 bytes long, 22 in hex, and only its first 12 are sent. In the chunked
            // case the size line promises the full chunk, so either way the client can tell that
            // the answer is incomplete.
            if (poll.endsWith(QLatin1String("body")))
                bytes += chunked ? QByteArray::number(body.size(), 16) + "\r\n" + body.left(12) : body.left(12);
            ex->write(bytes);
            // The exchange is the timer's context, so the close is dropped if the exchange is gone
            // by then. Even a delay of 0 closes it only on a later turn of the event loop, after
            // the write.
            QTimer::singleShot(cutAfterMs, ex, [ex] { ex->close(); });
        };
        QList<std::shared_ptr<CallRecord>> records;
        for (int i = 0; i < kTasks; ++i)
            records.append(send(service, taskModel(server->url("/tasks/${id}")), false));
        // Waits for all the tasks under one common limit; waiting for each in turn would add the
        // limits up.
        QVERIFY(waitUntil([&] {
            return std::all_of(records.cbegin(), records.cend(), [](const auto& rec) { return rec->completions > 0; });
        }, 30000));
        QSet<QString> results;
        QStringList failures;
        for (const auto& rec : records) {
            QVERIFY(waitDone(rec));
            // Failures are gathered instead of stopping at the first, so that the message tells
            // how many of the tasks were lost and how.
            if (!rec->result->isOk() || !rec->response().videoUrls || rec->response().videoUrls->size() != 1) {
                failures.append(rec->describe());
                continue;
            }
            results.insert(rec->response().videoUrls->first());
        }
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 lost: ").arg(failures.size()) + failures.join(QStringLiteral("; "))));
        // The addresses are kept in a set, so two tasks ending with the same video would leave 19
        // entries and fail here.
        QCOMPARE(results.size(), kTasks); // each its own
        QCOMPARE(submitted, kTasks);
    }

    // A redirect within the origin without end ends the task, saying so, after a few hops; a
    // poll is never sent round the loop for ever.
    void pollRedirectLoopIsSaid()
    {
        server->setKeepAlive(true);
        server->enqueue(status({{"id", "t"}}));
        // Routes answer the same path again and again, which a queued reply, used up once, would
        // not.
        server->route("/loop/a", ScriptedReply::redirect(302, server->url("/loop/b")));
        server->route("/loop/b", ScriptedReply::redirect(307, server->url("/loop/a")));
        // The id goes into the query so that the path stays /loop/a and meets the route.
        auto rec = send(service, taskModel(server->url("/loop/a?id=${id}")), false);
        QVERIFY(waitDone(rec));
        QVERIFY2(rec->result->isErr(), qPrintable(rec->describe()));
        QVERIFY2(rec->error().localizedDescription().contains(QStringLiteral("服务器重定向次数过多")), qPrintable(rec->describe()));
        // The first poll plus every hop that is allowed. The redirect after the last hop ends the
        // task and isn't treated as a failed poll to be asked again, which the second count
        // confirms.
        QCOMPARE(statusRequests(), 1 + kMaxRedirectHops);
        QTest::qWait(200);
        QCOMPARE(statusRequests(), 1 + kMaxRedirectHops);
    }

    // A poll the server takes and never answers is ended by the idle bound of any request, and
    // the task polls again, ending with its result.
    void silentPollIsEndedByTheIdleBound_data()
    {
        QTest::addColumn<bool>("kept");
        QTest::addColumn<bool>("afterHead"); // the head comes, then nothing
        QTest::newRow("silent") << false << false;
        QTest::newRow("silent, kept connections") << true << false;
        QTest::newRow("silent after its head, kept connections") << true << true;
    }
    void silentPollIsEndedByTheIdleBound()
    {
        QFETCH(bool, kept);
        QFETCH(bool, afterHead);
        AIService::Timing t = service.timing();
        // Shortened so that two silent polls can run into the bound well within the test's own
        // wait.
        t.requestIdleMs = 500;
        service.setTiming(t);
        server->setKeepAlive(kept);
        int polls = 0;
        server->handler = [&](const RecordedRequest& r, LoopbackExchange* ex) {
            if (r.method == "POST") {
                ex->play(status({{"id", "t"}}), r);
            } else if (polls++ < 2) {
                // The first two polls stall and the third gets the result. With the head sent
                // first, the bound has to work in the middle of an answer and not only before it.
                if (afterHead)
                    ex->play(status({{"status", "running"}}).stalled(), r);
                // else: taken and never answered, the connection left open
            } else {
                ex->play(status({{"status", "succeeded"}, {"video_url", "v"}}), r);
            }
        };
        auto rec = send(service, taskModel(statusTemplate()), false);
        QVERIFY(waitDone(rec, 20000));
        QVERIFY2(rec->result->isOk(), qPrintable(rec->describe()));
        QCOMPARE(rec->response().videoUrls, std::optional<QStringList>(QStringList{"v"}));
        QCOMPARE(polls, 3);
        // Everything that wasn't a poll was a submit, and there must be just one.
        QCOMPARE(server->requestCount() - statusRequests(), 1);
    }

    // A poll that fails on its way (closed before any answer, or in the middle of it), once or
    // several times in a row, is asked again at the next poll: the task runs on at the
    // provider, and ends with its result. It is never submitted again.
    void failedPollIsAskedAgainAtTheNextPoll_data()
    {
        QTest::addColumn<bool>("kept"); // connections kept: a poll cut as it goes out is sent once more at once
        QTest::addColumn<int>("cuts");
        QTest::addColumn<bool>("midAnswer"); // else before any byte of the answer
        QTest::newRow("cut once") << false << 1 << false;
        QTest::newRow("cut twice in a row") << false << 2 << false;
        QTest::newRow("cut twice, kept connections") << true << 2 << false;
        QTest::newRow("cut four times, kept connections") << true << 4 << false;
        QTest::newRow("answer cut in the middle twice") << false << 2 << true;
    }
    void failedPollIsAskedAgainAtTheNextPoll()
    {
        QFETCH(bool, kept);
        QFETCH(int, cuts);
        QFETCH(bool, midAnswer);
        server->setKeepAlive(kept);
        // The row with four cuts goes beyond this 3 and still has to end with its result, so
        // failed polls are not held to the retry setting.
        fx->store->setInteger("autoRetryCount", 3);
        server->enqueue(status({{"id", "t"}}));
        // The padding makes the body long enough to be broken off in its middle.
        ScriptedReply cut = midAnswer ? status({{"status", "running"}, {"pad", QString(400, 'x')}}).cutOff()
                                      : status({{"status", "running"}});
        if (!midAnswer)
            cut.dropWithoutAnswer = true;
        for (int i = 0; i < cuts; ++i)
            server->enqueue(cut);
        server->enqueue(status({{"status", "succeeded"}, {"video_url", "v"}}));
        auto rec = send(service, taskModel(statusTemplate()), false);
        QVERIFY(waitDone(rec));
        QVERIFY2(rec->result->isOk(), qPrintable(rec->describe()));
        QCOMPARE(rec->response().videoUrls, std::optional<QStringList>(QStringList{"v"}));
        // Each cut uses up one queued reply, whether the next request is an immediate resend or
        // the next regular poll. Four cuts therefore give five GET requests with kept connections
        // as well.
        QCOMPARE(statusRequests(), cuts + 1);
        QCOMPARE(server->requestCount() - statusRequests(), 1); // one submit
    }

    // Polls that keep failing end the task at its own deadline, with what the last one met.
    void pollsThatKeepFailingEndAtTheTasksDeadline()
    {
        // Short, so that the deadline is what ends the task: no poll here ever gets an answer.
        AIService::Timing t = service.timing();
        t.asyncTaskLimitMs = 400;
        service.setTiming(t);
        server->answerWith([](const RecordedRequest& r) {
            ScriptedReply reply = r.method == "POST" ? status({{"id", "t"}}) : status({{"status", "running"}});
            // The submit is answered as normal, since the task must have an id before any poll can
            // fail.
            reply.dropWithoutAnswer = r.method != "POST";
            return reply;
        });
        QElapsedTimer sent;
        sent.start();
        auto rec = send(service, taskModel(statusTemplate()), false);
        QVERIFY(waitDone(rec, 10000));
        QVERIFY(rec->error().isService(AIServiceError::Case::AsyncTaskFailed));
        const QString text = rec->error().localizedDescription();
        // The description has to carry both parts: that the wait timed out, and that the last poll
        // met a closed connection.
        QVERIFY2(text.contains("等待任务完成超时") && text.contains("服务器关闭了连接"), qPrintable(text));
        QVERIFY2(sent.elapsed() >= t.asyncTaskLimitMs, qPrintable(QString::number(sent.elapsed())));
        QVERIFY(statusRequests() >= 1);
        const int polls = statusRequests();
        QTest::qWait(200);
        QCOMPARE(statusRequests(), polls); // and then it stops
    }

    void cancelStopsPolling()
    {
        // The task never ends by itself, so only the cancel can complete it.
        server->answerWith([](const RecordedRequest& r) {
            return r.method == "POST" ? status({{"id", "t"}}) : status({{"status", "running"}});
        });
        RequestHandle handle;
        auto rec = send(service, taskModel(statusTemplate()), false, std::nullopt, &handle);
        // Waits for a second poll so that the cancel falls in the middle of regular polling and
        // not during the submit.
        QTRY_VERIFY(statusRequests() >= 2);
        const int asked = statusRequests();
        handle.cancel();
        QVERIFY(waitDone(rec));
        QVERIFY(rec->error().isCancelled());
        // A poll already on its way may still reach the server; none follows it.
        QTest::qWait(300);
        // Counted only after a pause, when a poll that was under way at the cancel has had time to
        // land. The second pause then has to leave the count unchanged.
        const int polls = statusRequests();
        QVERIFY2(polls <= asked + 1, qPrintable(QStringLiteral("%1 then %2").arg(asked).arg(polls)));
        QTest::qWait(300);
        QCOMPARE(statusRequests(), polls);
    }

    void tokenOnlyForTheTemplatesOrigin_data()
    {
        QTest::addColumn<QString>("token");
        // A flag and not a template, because the address needs the server's port, which isn't
        // known when the rows are built.
        QTest::addColumn<bool>("hostPlaceholder");
        QTest::addColumn<QByteArray>("statusAuthorization"); // empty: none
        QTest::newRow("same origin") << "k" << false << QByteArray("Bearer k");
        QTest::newRow("empty token") << "" << false << QByteArray();
        QTest::newRow("host from the reply") << "k" << true << QByteArray();
    }
    void tokenOnlyForTheTemplatesOrigin()
    {
        QFETCH(QString, token);
        QFETCH(bool, hostPlaceholder);
        QFETCH(QByteArray, statusAuthorization);
        // With the host taken from this reply, the poll still reaches the same server. The token
        // is held back because the template left the host open, not because the request went
        // elsewhere.
        server->enqueue(status({{"id", "t"}, {"host", "localhost"}}));
        server->enqueue(status({{"status", "succeeded"}, {"video_url", "v"}}));
        // Only %1 is replaced by arg(); the ${host} and ${id} parts stay in place for the service
        // to fill.
        const QString templ = hostPlaceholder ? QStringLiteral("http://${host}:%1/tasks/${id}").arg(server->port()) : statusTemplate();
        auto rec = send(service, taskModel(templ, token), false);
        QVERIFY(waitDone(rec));
        QVERIFY2(rec->result->isOk(), qPrintable(rec->describe()));
        // The submit carries the header even when the token is empty, whereas a poll with an empty
        // token carries none.
        QCOMPARE(server->requests().first().findHeader("authorization"), std::optional<QByteArray>("Bearer " + token.toUtf8()));
        const auto auth = server->lastRequest().findHeader("authorization");
        // Whether the header is there is compared first, so that a missing one fails here and is
        // never read below.
        QCOMPARE(auth.has_value(), !statusAuthorization.isEmpty());
        if (auth)
            QCOMPARE(*auth, statusAuthorization);
    }
};


TEGU_TEST_MAIN(TestAsyncTask)
#include "test_async_task.moc"
