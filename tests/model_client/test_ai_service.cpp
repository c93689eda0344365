/*
 * Runs AIService end to end against an HTTP server on the loopback interface. A typical case puts
 * settings into the store, tells the server how to answer, sends a call, then waits for the record
 * in which the harness collects pieces, completion and thread. Settings and server behaviour have
 * to be in place before the send, since the request may go out at once. Service, server and store
 * come from the harness and are started and stopped around each table row. Two of the redirect and
 * large-body tests go below the service and drive the connection pools directly, because they
 * check the network reply itself.
 */
#include "common/pool_gate.h"
#include "common/qt_warnings.h"
#include "common/test_main.h"
#include "model_client/chat_request.h"
#include "model_client/connection_pool.h"
#include "model_client/stream_chunk_parser.h"
#include "platform/log.h"
#include "service_test_support.h"
#include "state/json_codec.h"

#include <QJsonDocument>
#include <QThread>
#include <QTimer>

using namespace tegu;
using namespace tegu::test;


namespace {

// One answer with a bit of everything: reasoning, text spread over two events, a tool call spread
// over two events, and token usage. The Chinese characters take three bytes in UTF-8 and the emoji
// four, so a split into small pieces lands inside a character as well as inside a line.
QList<QJsonObject> chatEvents()
{
    // The two tool call events are halves of one call. They share index 0, and only the first has
    // the id and the name, so the reader has to join the arguments by index: {"q": followed by
    // "x"} gives {"q":"x"}.
    return {ScriptedReply::chunk({{"role", "assistant"}, {"reasoning_content", QString::fromUtf8("先想 🤔")}}),
            ScriptedReply::chunk({{"content", QString::fromUtf8("蜥蜴")}}),
            ScriptedReply::chunk({{"content", QString::fromUtf8(" says héllo 🦎")}}),
            ScriptedReply::chunk({{"tool_calls", QJsonArray{QJsonObject{{"index", 0}, {"id", "call_1"}, {"function", QJsonObject{{"name", "search"}, {"arguments", "{\"q\":"}}}}}}}),
            ScriptedReply::chunk({{"tool_calls", QJsonArray{QJsonObject{{"index", 0}, {"function", QJsonObject{{"arguments", "\"x\"}"}}}}}}}),
            ScriptedReply::usageChunk(21, 8)};
}

// The smallest good reply in the form the call asked for. Both forms carry the text "ok", so a
// table test can check one content for streamed and plain calls alike.
ScriptedReply successFor(bool streaming)
{
    return streaming ? ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", "ok"}})})
                     : ScriptedReply::completion("ok");
}

} // namespace

// Qt Test calls the private slots as test functions and takes the rows of a test from the slot of
// the same name with _data added. A new test needs nothing more than its slot here. The harness is
// a protected base, so its members are used below without a prefix.
class TestAIService : public QObject, protected ServiceHarness {
    Q_OBJECT
private Q_SLOTS:
    // Qt warns when a reply of ours is misused (an error raised twice on it, say).
    void initTestCase() { tegu::test::failOnQtWarnings(); }
    // Runs before every row, not once per test function, so settings, queued replies and request
    // counts do not carry over from one row to the next. When the check fails, Qt Test does not
    // run the row's test function.
    void init() { QVERIFY(startService()); }
    void cleanup()
    {
        // Turns the event loop until the registry of streams is empty. A stream that is still
        // registered then fails the row that left it behind, rather than disturbing a later one.
        QTRY_COMPARE(service.streamCount(), 0);
        stopService();
    }

    // --- retries ------------------------------------------------------------------------------
    void retryTable_data()
    {
        // Text columns rather than a bool and a number, because a row must also be able to say
        // that the key is missing or that it holds a value of the wrong type.
        QTest::addColumn<QString>("enabled"); // "unset", "true", "false", "text"
        QTest::addColumn<QString>("count");   // "unset", a number, "text"
        QTest::addColumn<QList<int>>("statuses");
        // Requests the server is to see, the first one included: a retry count of 2 with failures
        // throughout gives 3.
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("outcome"); // 200 success, 5xx that server error, 0 another error

        // Holds the rows once, so that the loop at the end can register each of them for both the
        // plain and the streamed call.
        struct Row {
            const char* name;
            QString enabled, count;
            QList<int> statuses;
            int attempts, outcome;
        };
        // Without settings there is one retry: 503, 503 makes two attempts and ends with the
        // second 503. Many rows queue a success behind the last expected attempt, so that one
        // attempt too many changes the result as well as the count. With count 2 and 500, 500,
        // 500, 200, a third retry would turn the expected error into a success.
        const QList<Row> rows{
            {"defaults, 503 twice", "unset", "unset", {503, 503}, 2, 503},
            {"defaults, 502 then success", "unset", "unset", {502, 200}, 2, 200},
            {"count 0", "true", "0", {503, 200}, 1, 503},
            {"disabled", "false", "3", {503, 200}, 1, 503},
            {"count 2, three failures", "true", "2", {500, 500, 500, 200}, 3, 500},
            {"count 2, success third", "unset", "2", {500, 504, 200}, 3, 200},
            {"599 retried", "unset", "unset", {599, 200}, 2, 200},
            {"count stored as text uses 1", "unset", "text", {503, 503, 503}, 2, 503},
            {"enabled stored as text uses true", "text", "unset", {503, 200}, 2, 200},
            {"429 not retried", "unset", "5", {429, 200}, 1, 0},
            {"400 not retried", "unset", "5", {400, 200}, 1, 0},
        };
        // The suffix does more than name the row: retryTable reads it back from the row's tag to
        // choose the mode. Change it in both places or the streamed rows run as plain ones.
        for (bool streaming : {false, true})
            for (const Row& r : rows)
                QTest::newRow(qPrintable(QString::fromLatin1(r.name) + (streaming ? " (stream)" : "")))
                    << r.enabled << r.count << r.statuses << r.attempts << r.outcome;
    }

    void retryTable()
    {
        QFETCH(QString, enabled);
        QFETCH(QString, count);
        QFETCH(QList<int>, statuses);
        QFETCH(int, attempts);
        QFETCH(int, outcome);
        const bool streaming = QString::fromLatin1(QTest::currentDataTag()).endsWith("(stream)");

        // "unset" writes nothing, which leaves the default in force. "text" puts a string under a
        // key that normally holds a bool, and the row then expects the same behaviour as without
        // the key.
        if (enabled == "true" || enabled == "false")
            fx->store->setBool("autoRetryEnabled", enabled == "true");
        else if (enabled == "text")
            fx->store->setString("autoRetryEnabled", "yes");
        if (count == "text")
            fx->store->setString("autoRetryCount", "3");
        else if (count != "unset")
            fx->store->setInteger("autoRetryCount", count.toLongLong());

        // Queued in the order in which the attempts are to meet them. The statuses that are not
        // 200 become error replies, and 200 becomes a reply in the form that fits the mode.
        for (int status : statuses)
            server->enqueue(status == 200 ? successFor(streaming) : errorReply(status));

        LogCapture log;
        const QUuid id = QUuid::createUuid();
        auto rec = send(service, chatModel(server->url()), streaming, id);
        QVERIFY(waitDone(rec));
        QTest::qWait(100); // a wrongly scheduled extra attempt would show up here
        QCOMPARE(server->requestCount(), attempts);
        // The expected outcome doubles as a status: from 500 up it must be the code of the last
        // attempt made. 0 stands for the 4xx rows, which have to fail as something other than a
        // server error.
        if (outcome == 200) {
            QVERIFY(rec->result->isOk());
            QCOMPARE(rec->response().content, QString("ok"));
        } else if (outcome >= 500) {
            QVERIFY(rec->error().isService(AIServiceError::Case::ServerError));
            QCOMPARE(rec->error().service.statusCode, outcome);
        } else {
            QVERIFY(rec->result->isErr());
            QVERIFY(!rec->error().isService(AIServiceError::Case::ServerError));
        }
        // One line is logged per retry, not per attempt, so three attempts leave two lines. The
        // text checked after the loop quotes the first status, because the first retry answers the
        // first reply.
        int retryLines = 0;
        for (const QString& l : log.lines())
            retryLines += l.startsWith("[AIService] 收到 ") ? 1 : 0;
        QCOMPARE(retryLines, attempts - 1);
        if (attempts > 1)
            QVERIFY(log.contains(QStringLiteral("[AIService] 收到 %1 错误，将进行第 1 次重试（共 ").arg(statuses.first())));
        // Every attempt of one call shares its request id.
        if (streaming) {
            int initialised = 0;
            for (const QString& l : log.lines())
                initialised += l.contains("[StreamingDelegate] Initialized with requestId " + json::uuidText(id)) ? 1 : 0;
            QCOMPARE(initialised, attempts);
        }
        // Nothing from a rejected attempt may reach the chunk callback. A caller that had already
        // shown such text would see the next attempt's answer appended to it.
        QVERIFY(rec->chunks.isEmpty() || outcome == 200);
    }

    // --- the completion contract ------------------------------------------------------------------
    void completionContract_data()
    {
        // Five ways for a call to end, each for the plain and the streamed path, which makes ten
        // rows under the same contract.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("streaming");
        for (bool s : {false, true}) {
            const QString suffix = s ? " (stream)" : "";
            for (const char* k : {"success", "invalid address", "server error", "connection refused", "not an http address"})
                QTest::newRow(qPrintable(k + suffix)) << QString(k) << s;
        }
    }

    void completionContract()
    {
        QFETCH(QString, kind);
        QFETCH(bool, streaming);
        // With retries off, the single queued 500 ends the call. With the default of one retry a
        // second request would go out, and there is no reply queued for it.
        fx->store->setInteger("autoRetryCount", 0);
        // The bad addresses fail at different stages. "not a url" has no scheme, and the file
        // address is a well-formed URL of the wrong scheme; both are refused before a request
        // exists. The unused port is a proper HTTP address, so that call starts and fails in the
        // network layer.
        QString address = server->url();
        if (kind == "success")
            server->enqueue(successFor(streaming));
        else if (kind == "server error")
            server->enqueue(errorReply(500));
        else if (kind == "invalid address")
            address = "not a url";
        else if (kind == "not an http address")
            address = "file:///etc/hosts";
        else
            address = QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(unusedPort());

        RequestHandle handle;
        auto rec = send(service, chatModel(address), streaming, std::nullopt, &handle);
        // The completion must not run inside the call, even when the address is refused at once,
        // or the caller would be told of the end before it holds the handle. The event loop has
        // not turned since the send, so a count above 0 here would mean a direct call.
        QVERIFY(!rec->completedBeforeReturn);
        QCOMPARE(rec->completions, 0);
        QVERIFY(waitDone(rec));
        QVERIFY(rec->allOnMain);
        QVERIFY(!rec->chunkAfterCompletion);
        const bool early = kind == "invalid address" || kind == "not an http address";
        // No request was started for a refused address, so there is nothing to cancel and the
        // handle is null. A refused connection still gives a handle, because that request did
        // start.
        QCOMPARE(handle.isNull(), early);
        if (early) {
            QVERIFY(rec->error().isService(AIServiceError::Case::InvalidURL));
            QCOMPARE(server->requestCount(), 0);
        } else if (kind == "connection refused") {
            QCOMPARE(rec->error().source, ModelError::Source::Transport);
        } else if (kind == "success") {
            QVERIFY(rec->result->isOk());
        }
        // Cancelling after the end changes nothing.
        handle.cancel();
        // Turns the event loop, so that a second completion still queued would be delivered and
        // counted before the check.
        QTest::qWait(30);
        QCOMPARE(rec->completions, 1);
    }

    // The worker has no event loop of its own, and the main thread is blocked in wait() while the
    // call is made. The call must therefore return without help from the main thread, or the wait
    // runs into its 5 s. The record is read only after the worker has ended, so the write to it is
    // seen.
    void callFromWorkerThreadCompletesOnMain()
    {
        server->enqueue(successFor(true));
        std::shared_ptr<CallRecord> rec;
        std::unique_ptr<QThread> worker(QThread::create([&] { rec = send(service, chatModel(server->url()), true); }));
        worker->start();
        QVERIFY(worker->wait(5000));
        QVERIFY(waitDone(rec));
        QVERIFY(rec->allOnMain);
        QCOMPARE(rec->chunks, QStringList{"ok"});
    }

    void requestIdsAreFreshPerCall()
    {
        server->enqueue(successFor(true));
        server->enqueue(successFor(true));
        RequestHandle a, b;
        // Passing no id leaves the choice to the service. The calls overlap, so a shared id would
        // let them meet in the registry of streams.
        auto ra = send(service, chatModel(server->url()), true, std::nullopt, &a);
        auto rb = send(service, chatModel(server->url()), true, std::nullopt, &b);
        QVERIFY(!a.requestId().isNull());
        QVERIFY(a.requestId() != b.requestId());
        QVERIFY(waitDone(ra) && waitDone(rb));
    }

    // --- streaming end to end -----------------------------------------------------------------------
    void streamSplitOnTheWire_data()
    {
        // Bytes per write on the wire, with 0 for the whole body at once. A piece of 1 byte
        // separates every character sequence and every pair of line feeds. The three columns
        // together vary how the bytes are cut, how the body's end is marked and how the reads are
        // spaced.
        QTest::addColumn<int>("pieceSize");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<int>("delayMs");
        QTest::newRow("1 byte, close-delimited") << 1 << false << 0;
        QTest::newRow("1 byte, chunked, delayed") << 1 << true << 1;
        QTest::newRow("7 bytes, chunked") << 7 << true << 2;
        QTest::newRow("64 bytes") << 64 << false << 3;
        QTest::newRow("whole") << 0 << true << 0;
    }

    void streamSplitOnTheWire()
    {
        QFETCH(int, pieceSize);
        QFETCH(bool, chunked);
        QFETCH(int, delayMs);
        ScriptedReply r = ScriptedReply::sse(chatEvents()).splitEvery(pieceSize).withDelay(delayMs);
        // Without chunks the connection's close marks the end of the body, so both ways of ending
        // a transfer go through the same checks.
        if (chunked)
            r.withChunked();
        server->enqueue(r);
        const QUuid id = QUuid::createUuid();
        auto rec = send(service, chatModel(server->url()), true, id);
        QVERIFY(waitDone(rec));
        QVERIFY(rec->result->isOk());
        // How many pieces arrive depends on how the reads fell, so neighbours of one kind are
        // joined before the comparison. What stays fixed is the order, reasoning before answer,
        // and that no character was broken at a cut.
        QCOMPARE(joinedPieces(rec->pieces), (QList<StreamPiece>{{StreamPiece::Kind::Reasoning, QString::fromUtf8("先想 🤔")},
                                                                {StreamPiece::Kind::Answer, QString::fromUtf8("蜥蜴 says héllo 🦎")}}));
        const APIResponse& a = rec->response();
        QCOMPARE(a.content, QString::fromUtf8("蜥蜴 says héllo 🦎"));
        QCOMPARE(a.reasoningContent, std::optional<QString>(QString::fromUtf8("先想 🤔")));
        // Two events carried this call. A size of 2 would mean that the second half of the
        // arguments was taken for a call of its own.
        QCOMPARE(a.toolCalls->size(), 1);
        QCOMPARE(a.toolCalls->first(), (APIResponse::ToolCall{"call_1", "search", "{\"q\":\"x\"}"}));
        QCOMPARE(a.inputTokens, std::optional<qint64>(21));
        QCOMPARE(a.outputTokens, std::optional<qint64>(8));
        QCOMPARE(a.status, 200);
        QVERIFY(a.duration > 0);
        // The entry is already gone when the caller learns of the end, so a caller may start
        // another stream under the same id from there.
        QVERIFY(!service.hasStream(id));

        // The request itself.
        const RecordedRequest req = server->lastRequest();
        QCOMPARE(req.method, QByteArray("POST"));
        QCOMPARE(req.path(), QString("/v1/chat/completions"));
        QCOMPARE(req.findHeader("authorization"), std::optional<QByteArray>("Bearer sk-test"));
        QCOMPARE(req.json().value("stream"), QJsonValue(true));
        // Asks the server for the closing usage event, which is where the token counts checked
        // above come from in a stream.
        QCOMPARE(req.json().value("stream_options").toObject().value("include_usage"), QJsonValue(true));
    }

    // Reads over a size are parsed on a worker, smaller ones where they arrive unless some are
    // still queued: however the reads fall, the pieces come whole and in order (those that
    // arrive together joined).
    void streamOfLargeAndSmallReadsKeepsOrder_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::newRow("back to back") << 0;
        QTest::newRow("apart") << 20;
    }
    void streamOfLargeAndSmallReadsKeepsOrder()
    {
        QFETCH(int, delayMs);
        QList<QJsonObject> events;
        QStringList expected;
        QList<qsizetype> eventEnds; // one piece on the wire per event
        qsizetype at = 0;
        for (int i = 0; i < 8; ++i) {
            // Even events are large and odd ones tiny: event 0 has 153601 characters and event 1
            // is "1xxx". The leading number makes the texts differ, so a small event that
            // overtakes a large one shows up in the joined text.
            const QString text = QString::number(i) + QString(i % 2 == 0 ? 150 * 1024 : 3, QLatin1Char('x'));
            events.append(ScriptedReply::chunk({{"content", text}}));
            expected.append(text);
            // Adds up the frame sizes to get the byte offset at which each event ends in the body.
            // The offsets hold only while the frames built here are byte for byte the ones the
            // scripted reply writes, hence the compact JSON.
            at += sseFrame(QJsonDocument(events.last()).toJson(QJsonDocument::Compact)).size();
            eventEnds.append(at);
        }
        server->enqueue(ScriptedReply::sse(events).withChunked().splitAt(eventEnds).withDelay(delayMs));
        auto rec = send(service, chatModel(server->url()), true);
        QVERIFY(waitDone(rec));
        QVERIFY2(rec->result->isOk(), qPrintable(rec->describe()));
        QCOMPARE(rec->chunks.join(QString()), expected.join(QString()));
        // each delivery ends where an event ends
        QList<qsizetype> eventTextEnds;
        // The argument both adds to the running end and passes it on. The first ends are 153601,
        // 153605 and 307206.
        for (qsizetype end = 0; const QString& text : std::as_const(expected))
            eventTextEnds.append(end += text.size());
        // A delivery may join several events but may not stop inside one. A first chunk of 153605
        // characters is fine, as it is events 0 and 1 together; one of 153603 would have cut
        // "1xxx" and is not in the list.
        for (qsizetype end = 0; const QString& chunk : std::as_const(rec->chunks))
            QVERIFY(eventTextEnds.contains(end += chunk.size()));
        QCOMPARE(rec->response().content, expected.join(QString()));
    }

    // A burst of many small events, as a buffering proxy or a fast local model sends them: the
    // main thread takes them in a few deliveries, not one per event, whole and in order.
    void burstOfEventsIsDeliveredTogether()
    {
        QList<QJsonObject> events;
        QString whole;
        for (int i = 0; i < 20000; ++i) {
            // The number makes a lost or swapped event visible in the joined text, and the last
            // character takes several bytes, so reads can end inside it.
            const QString text = QStringLiteral(" %1蜥").arg(i);
            whole += text;
            events.append(ScriptedReply::chunk({{"content", text}}));
        }
        server->enqueue(ScriptedReply::sse(events));
        auto rec = send(service, chatModel(server->url()), true);
        // Twenty thousand events may take long on a slow machine, so the wait is far more generous
        // than elsewhere. The speed is judged by the number of deliveries, not by the clock.
        QVERIFY(waitDone(rec, 60000));
        QVERIFY2(rec->result->isOk(), qPrintable(rec->describe()));
        QCOMPARE(rec->chunks.join(QString()), whole);
        QCOMPARE(rec->response().content, whole);
        qInfo() << events.size() << "events in" << rec->deliveries << "deliveries," << rec->chunks.size() << "pieces";
        // The bound is loose on purpose, as the number depends on the machine. Fewer than 100
        // deliveries for 20000 events still means more than 200 events in each on average.
        QVERIFY2(rec->deliveries < 100, qPrintable(QString::number(rec->deliveries)));
        // The events hold answer text and no reasoning, so one piece of each kind comes to one
        // piece per delivery.
        QCOMPARE(rec->chunks.size(), rec->deliveries); // one piece of each kind per delivery
    }

    // The second event stops at its closing brace, without even one line feed, so a reader that
    // works line by line still holds it when the transfer ends. Its text, finish reason and usage
    // must all be taken in then; the token count of 2 shows that the whole line was parsed.
    void lastLineWithoutLineFeedCounts()
    {
        server->enqueue(ScriptedReply::sseRaw("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
                                             "data: {\"choices\":[{\"delta\":{\"content\":\"tail\"},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}"));
        auto rec = send(service, chatModel(server->url()), true);
        QVERIFY(waitDone(rec));
        QCOMPARE(rec->chunks.join(QString()), QString("atail"));
        QCOMPARE(rec->response().content, QString("atail"));
        QCOMPARE(rec->response().outputTokens, std::optional<qint64>(2));
    }

    // Where the transfer ends decides: inside an event the answer is cut, and what arrived
    // has still reached the caller; after a whole event it is the answer's end only when the
    // server said so ("[DONE]" or a finish reason); without either the answer was cut between
    // events (a server killed mid-answer, a connection cut).
    void streamEnds_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<int>("errorCase"); // -1: a response; -2: a transport error; -3: either failure below
        QTest::addColumn<QString>("text");  // the error's description, when it is known

        // Every row sends one whole event with the text "a", so the test can demand the same chunk
        // however the stream ends. The variant below it differs in its finish reason alone.
        const QByteArray a = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
        const QByteArray finished = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}]}\n\n";
        const QByteArray done = "data: [DONE]\n\n";
        const QByteArray cutJSON = "data: {\"choices\":[{\"delta\":{\"content\":\"ans";
        const int cut = int(AIServiceError::Case::IncompleteStream);
        // Both descriptions belong to the same error case. Only the text tells a cut inside an
        // event from one between events, which is why the rows carry it.
        const QString insideEvent = QStringLiteral("响应数据流在一条数据中途断开");
        const QString betweenEvents = QStringLiteral("响应数据流在回答结束前断开");
        QTest::newRow("mid-JSON, connection closed") << ScriptedReply::sseRaw(a + cutJSON) << cut << insideEvent;
        // Two bytes of a field name are enough to count as being inside an event.
        QTest::newRow("mid-line, connection closed") << ScriptedReply::sseRaw(a + "da") << cut << insideEvent;
        // The line is complete but its JSON is not, and nothing follows it, so it counts as the
        // place of the cut. The last row has broken JSON too, but whole events come after it, and
        // there the line is passed over.
        QTest::newRow("JSON cut short, its line ended")
            << ScriptedReply::sseRaw(a + "data: {\"choices\":[{\"del\n") << cut << insideEvent;
        // The network layer reports this cut as a closed connection, or, when it sees the close
        // before its last read, as a body that ended: then the event cut short tells.
        QTest::newRow("mid-JSON, chunked without its last chunk")
            << ScriptedReply::sseRaw(a + cutJSON).splitAt({qsizetype(a.size())}).withChunked().cutOff() << -3 << QString();
        // The body stops short of its announced length. The network layer notices that by itself,
        // so the error is a transport error and not one found by the reader of the stream.
        QTest::newRow("whole event, length never reached") << ScriptedReply::sseRaw(a).cutOff() << -2 << QString();
        // With neither length nor chunks, a close looks like a normal end to the network layer.
        // Only the missing end mark in the stream shows that the answer was cut.
        QTest::newRow("whole event, then closed") << ScriptedReply::sseRaw(a) << cut << betweenEvents;
        QTest::newRow("whole event, then closed, chunked") << ScriptedReply::sseRaw(a).withChunked() << cut << betweenEvents;
        // Many servers send a finish reason of null with every event, so the key being there
        // proves nothing. It has to hold a value.
        QTest::newRow("whole events, a null finish reason, then closed")
            << ScriptedReply::sseRaw(a + "data: {\"choices\":[{\"delta\":{},\"finish_reason\":null}]}\n\n") << cut
            << betweenEvents;
        QTest::newRow("finish reason without [DONE]") << ScriptedReply::sseRaw(finished) << -1 << QString();
        QTest::newRow("finish reason without [DONE], chunked") << ScriptedReply::sseRaw(finished).withChunked() << -1 << QString();
        QTest::newRow("[DONE] without a finish reason") << ScriptedReply::sseRaw(a + done) << -1 << QString();
        QTest::newRow("[DONE] without its line feed") << ScriptedReply::sseRaw(a + "data: [DONE]") << -1 << QString();
        // Dropping one byte removes the blank line and keeps the data line's own line feed. The
        // event counts although the blank line that should close it never came.
        QTest::newRow("data line without its blank line") << ScriptedReply::sseRaw(finished.chopped(1)) << -1 << QString();
        // After the replacement the body ends in CR LF CR LF, and dropping one byte leaves a lone
        // CR at the end. That remainder must not be taken for the start of another event.
        QTest::newRow("CRLF lines, the last LF missing")
            << ScriptedReply::sseRaw(QByteArray(finished).replace("\n", "\r\n").chopped(1)) << -1 << QString();
        // Broken JSON in the middle does not end the call. The events after it are still read, and
        // [DONE] completes the answer.
        QTest::newRow("a broken line before a whole event")
            << ScriptedReply::sseRaw("data: {\"choices\":[\n\n" + a + done) << -1 << QString();
    }

    void streamEnds()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(int, errorCase);
        QFETCH(QString, text);
        // Each row queues one reply and looks at a single attempt, so retries are off.
        fx->store->setInteger("autoRetryCount", 0);
        server->enqueue(reply);
        const QUuid id = QUuid::createUuid();
        auto rec = send(service, chatModel(server->url()), true, id);
        QVERIFY(waitDone(rec));
        QCOMPARE(rec->completions, 1);
        QVERIFY(!service.hasStream(id));
        // Compared as a list and not as joined text. An event with an empty delta must not produce
        // an empty chunk, and the text that arrived before a cut must have been delivered.
        QCOMPARE(rec->chunks, QStringList{"a"});
        if (errorCase == -1) {
            QVERIFY2(rec->result->isOk(), qPrintable(rec->describe()));
            QCOMPARE(rec->response().content, QString("a"));
        } else if (errorCase == -2) {
            QVERIFY2(!rec->result->isOk(), qPrintable(rec->describe()));
            QCOMPARE(rec->error().source, ModelError::Source::Transport);
        } else if (errorCase == -3) {
            // Either view of the cut is allowed, but not a success: a half-received event may not
            // pass for a finished answer.
            QVERIFY2(!rec->result->isOk(), qPrintable(rec->describe()));
            QVERIFY2(rec->error().source == ModelError::Source::Transport ||
                         rec->error().isService(AIServiceError::Case::IncompleteStream),
                     qPrintable(rec->describe()));
        } else {
            QVERIFY2(!rec->result->isOk(), qPrintable(rec->describe()));
            // The column holds the error case as a number, because the negative values have
            // meanings of their own. Those were dealt with above, so the cast back gets a real
            // case here.
            QVERIFY(rec->error().isService(AIServiceError::Case(errorCase)));
        }
        if (!text.isEmpty())
            QCOMPARE(rec->error().localizedDescription(), text);
    }

    // A model that sends its answer's head and closes before the rest: the call says so in the
    // user's words, never in the network layer's English.
    void answerCutAfterItsHeadIsSaidInWords_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<bool>("chunked"); // else a length that is never reached
        QTest::addColumn<int>("cutAfterMs"); // the close comes this long after the head
        QTest::newRow("stream, length") << true << false << 0;
        QTest::newRow("stream, length, a moment later") << true << false << 60;
        QTest::newRow("stream, chunked, a moment later") << true << true << 60;
        QTest::newRow("plain, length") << false << false << 0;
        QTest::newRow("plain, chunked, a moment later") << false << true << 60;
    }
    void answerCutAfterItsHeadIsSaidInWords()
    {
        QFETCH(bool, streaming);
        QFETCH(bool, chunked);
        QFETCH(int, cutAfterMs);
        fx->store->setInteger("autoRetryCount", 0);
        // Written by hand because the reply has to stop after its head: a 200 whose body is
        // announced, by chunks or by a length of 200, and of which not one byte follows.
        server->handler = [&](const RecordedRequest&, LoopbackExchange* ex) {
            ex->write("HTTP/1.1 200 OK\r\nContent-Type: " + QByteArray(streaming ? "text/event-stream" : "application/json")
                      + "\r\n" + (chunked ? QByteArray("Transfer-Encoding: chunked") : QByteArray("Content-Length: 200"))
                      + "\r\n\r\n");
            // The exchange is the timer's context object, so the callback is dropped if the
            // exchange is destroyed first. Even a delay of 0 goes through the event loop, which
            // puts the close after the handler's return.
            QTimer::singleShot(cutAfterMs, ex, [ex] { ex->close(); });
        };
        auto rec = send(service, chatModel(server->url()), streaming);
        QVERIFY(waitDone(rec));
        QVERIFY2(rec->result->isErr(), qPrintable(rec->describe()));
        const QString text = rec->error().localizedDescription();
        // The close seen as the transfer's end leaves the cut to the reader of the answer.
        const QStringList cuts{QStringLiteral("服务器在响应完成前关闭了连接"), QStringLiteral("响应数据流在回答结束前断开"),
                               QStringLiteral("响应数据在中途断开，回答不完整")};
        // Which of the texts appears depends on who notices the cut, the network layer or the
        // reader of the body, and that can vary with timing. The test therefore accepts any one of
        // them and rejects everything else.
        QVERIFY2(cuts.contains(text), qPrintable(text));
    }

    void streamStatuses_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<int>("errorCase"); // -1: a response
        QTest::addColumn<int>("status");
        // For an error this is its description, and for a response (-1) it is the content.
        QTest::addColumn<QString>("text");

        // For a 5xx the description stops at the status. The body is quoted for the other failed
        // statuses below.
        QTest::newRow("503 rejected") << errorReply(503) << int(AIServiceError::Case::ServerError) << 503 << "服务器错误 (HTTP 503)";
        // When the body is JSON with an error in it, the message alone is shown. It is found both
        // as error.message, as here, and as a plain string under error, as in the next row.
        QTest::newRow("401 error object")
            << errorReply(401, "Incorrect API key provided") << int(AIServiceError::Case::HTTPError) << 401
            << "请求失败 (HTTP 401): Incorrect API key provided";
        QTest::newRow("403 error text")
            << ScriptedReply::json(QJsonObject{{"error", "forbidden region"}}, 403) << int(AIServiceError::Case::HTTPError) << 403
            << "请求失败 (HTTP 403): forbidden region";
        QTest::newRow("404 html page") << ScriptedReply::text("<html>nope</html>", 404, "text/html")
                                       << int(AIServiceError::Case::HTTPError) << 404 << "请求失败 (HTTP 404): <html>nope</html>";
        // Text that is not such JSON is quoted as it came, but put on one line: each line feed
        // between the tags becomes a space.
        QTest::newRow("429 html page, lines folded")
            << ScriptedReply::text("<html>\n<b>slow down</b>\n</html>", 429, "text/html")
            << int(AIServiceError::Case::HTTPError) << 429 << "请求失败 (HTTP 429): <html> <b>slow down</b> </html>";
        QTest::newRow("418 empty body") << ScriptedReply::text("", 418) << int(AIServiceError::Case::HTTPError) << 418
                                        << "请求失败 (HTTP 418): （无响应内容）";
        // The lambda is called on the spot, to set the status on a reply that is otherwise built
        // as a stream. With a failed status the body is quoted as text and not read as events, and
        // the line feeds at its end are dropped.
        QTest::newRow("422 stream with api error")
            << [] { ScriptedReply r = ScriptedReply::sseRaw("data: {\"error\":{\"message\":\"bad\"}}\n\n"); r.status = 422; return r; }()
            << int(AIServiceError::Case::HTTPError) << 422 << "请求失败 (HTTP 422): data: {\"error\":{\"message\":\"bad\"}}";
        // The body is too long for its message to be picked out, so the raw text is quoted up to
        // 300 characters. The head has 21 characters, which leaves 279 of the x, and the ellipsis
        // marks the cut.
        const QByteArray head = "{\"error\":{\"message\":\"";
        QTest::newRow("400 error body over 1 MB, excerpt capped")
            << ScriptedReply::text(head + QByteArray(2 << 20, 'x') + "\"}}", 400, "application/json")
            << int(AIServiceError::Case::HTTPError) << 400
            << "请求失败 (HTTP 400): " + QString::fromLatin1(head) + QString(300 - head.size(), 'x') + "…";
        // The token sent with the request comes back in the server's message. The description may
        // quote the message but must show *** in the token's place.
        QTest::newRow("401 echoing the token, masked")
            << errorReply(401, "key sk-test is not valid") << int(AIServiceError::Case::HTTPError) << 401
            << "请求失败 (HTTP 401): key *** is not valid";
        // A redirect that is not followed is the answer: its status and body, as for an error.
        const auto withLocation = [](ScriptedReply r, const QByteArray& location) {
            r.headers.emplaceBack("Location", location);
            return r;
        };
        QTest::newRow("300 with a Location")
            << withLocation(ScriptedReply::json(QJsonObject{{"error", QJsonObject{{"message", "pick one"}}}}, 300),
                            "/v1/other")
            << int(AIServiceError::Case::HTTPError) << 300 << "请求失败 (HTTP 300): pick one";
        QTest::newRow("300 with a Location, empty body")
            << withLocation(ScriptedReply::text("", 300), "/v1/other") << int(AIServiceError::Case::HTTPError) << 300
            << "请求失败 (HTTP 300): （无响应内容）";
        QTest::newRow("307 without a Location")
            << ScriptedReply::text("moved, but not said where", 307) << int(AIServiceError::Case::HTTPError) << 307
            << "请求失败 (HTTP 307): moved, but not said where";
        // A Location header without a value is handled like a missing one: the body is reported
        // under the status that came.
        QTest::newRow("307 with an empty Location")
            << withLocation(ScriptedReply::text("<html>moved</html>", 307, "text/html"), "")
            << int(AIServiceError::Case::HTTPError) << 307 << "请求失败 (HTTP 307): <html>moved</html>";
        // An error event inside a 200 stream does not fail the call. Its message is added to the
        // text so far after a blank line, and the call succeeds although neither [DONE] nor a
        // finish reason came.
        QTest::newRow("200 api error inside stream")
            << ScriptedReply::sseRaw("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"error\":{\"message\":\"overloaded\"}}\n\n")
            << -1 << 200 << "a\n\n错误: overloaded";
        // The message lands in the answer's content here and not in an error, so the masking has
        // to cover this path as well.
        QTest::newRow("200 api error inside stream echoing the token, masked")
            << ScriptedReply::sseRaw("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
                                     "data: {\"error\":{\"message\":\"key sk-test is not valid\"}}\n\n")
            << -1 << 200 << "a\n\n错误: key *** is not valid";
    }

    void streamStatuses()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(int, errorCase);
        QFETCH(int, status);
        QFETCH(QString, text);
        // The 503 row queues one reply. A retry would find the queue empty, and the row would no
        // longer be about the 503.
        fx->store->setInteger("autoRetryCount", 0);
        server->enqueue(reply);
        const QUuid id = QUuid::createUuid();
        auto rec = send(service, chatModel(server->url()), true, id);
        QVERIFY(waitDone(rec));
        QVERIFY(!service.hasStream(id));
        if (errorCase >= 0) {
            QVERIFY(rec->error().isService(AIServiceError::Case(errorCase)));
            QCOMPARE(rec->error().service.statusCode, status);
            QCOMPARE(rec->error().localizedDescription(), text);
            // A server error is one of the statuses that can be retried, so nothing of its body
            // may have been handed out as answer text.
            if (status >= 500)
                QVERIFY(rec->chunks.isEmpty());
        } else {
            QVERIFY(rec->result->isOk());
            QCOMPARE(rec->response().status, status);
            QCOMPARE(rec->response().content, text);
        }
    }

    // A server that answers before it has read a large body and then resets the connection
    // (as servers refuse a body): the answer that arrived is what the call reports, as it is
    // when the server reads the body first; never a failed connection.
    void answerBeforeTheBodyIsReported_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<bool>("bodyRead");
        QTest::newRow("plain") << false << false;
        QTest::newRow("streamed") << true << false;
        QTest::newRow("plain, body read first") << false << true;
        QTest::newRow("streamed, body read first") << true << true;
    }
    void answerBeforeTheBodyIsReported()
    {
        QFETCH(bool, streaming);
        QFETCH(bool, bodyRead);
        fx->store->setInteger("autoRetryCount", 0);
        const ScriptedReply refusal = errorReply(413, QStringLiteral("request body too large"));
        if (bodyRead)
            server->answerWith([refusal](const RecordedRequest&) { return refusal; });
        else
            server->answerOnHead(refusal);
        // Two megabytes, so that the body is still on its way out when the answer to the request's
        // head comes back.
        const QList<Message> messages{userMessage(QString(2 << 20, u'x'))};
        // Whether the answer or the reset is noticed first depends on timing, so a single good
        // call would prove little. The calls also follow one another on the same service, each
        // after the previous connection was refused.
        for (int call = 0; call < 4; ++call) {
            auto rec = send(service, chatModel(server->url()), streaming, std::nullopt, nullptr, messages);
            QVERIFY(waitDone(rec, 30000));
            // The source tells the two outcomes apart: Service means the answer was read,
            // Transport that the connection's failure hid it. The description is cut to 300
            // characters because a plain call's error includes the request, here two megabytes of
            // it.
            QVERIFY2(rec->result->isErr() && rec->error().source == ModelError::Source::Service,
                     qPrintable(QStringLiteral("call %1: %2").arg(call).arg(rec->describe().left(300))));
            if (streaming) {
                QCOMPARE(rec->error().service.kind, AIServiceError::Case::HTTPError);
                QCOMPARE(rec->error().localizedDescription(), QStringLiteral("请求失败 (HTTP 413): request body too large"));
            } else {
                // The plain call shows the answer beside its request.
                QCOMPARE(rec->error().service.kind, AIServiceError::Case::InvalidResponseWithData);
                QVERIFY(rec->error().localizedDescription().contains(QStringLiteral("request body too large")));
            }
        }
    }

    // An upstream that closes the connection while a large request is still going out, before
    // any answer. On a connection kept from a call before, the close met the request on its way
    // (the server cannot have taken it): it is sent once more on a new connection, and only once.
    // On a new connection the server may have read all it wanted: the close is reported.
    void uploadCutByThePeer_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<int>("cuts"); // of the next requests, each after its first MB
        QTest::newRow("plain, kept connection, cut once") << false << true << 1;
        QTest::newRow("streamed, kept connection, cut once") << true << true << 1;
        QTest::newRow("plain, kept connection, cut every time") << false << true << 3;
        QTest::newRow("streamed, kept connection, cut every time") << true << true << 3;
        QTest::newRow("plain, new connection, cut once") << false << false << 1;
        QTest::newRow("streamed, new connection, cut once") << true << false << 1;
    }
    void uploadCutByThePeer()
    {
        QFETCH(bool, streaming);
        QFETCH(bool, kept);
        QFETCH(int, cuts);
        // Turns off the retry that answers error statuses. The second copy of the request seen
        // below is not one of those: it goes out even with the count at 0.
        fx->store->setInteger("autoRetryCount", 0);
        // A stream in chunks: its end leaves the connection kept.
        server->answerWith([streaming](const RecordedRequest&) {
            ScriptedReply reply = successFor(streaming);
            return streaming ? reply.withChunked() : reply;
        });
        // The first call opens a connection and leaves it idle for the next one to use. Clearing
        // the server's records afterwards keeps that call out of the counts below; the answering
        // rule set above has to survive this, as it also answers the call under test.
        if (kept) {
            server->setKeepAlive(true);
            auto warm = send(service, chatModel(server->url()), streaming);
            QVERIFY(waitDone(warm));
            QVERIFY2(warm->result->isOk(), qPrintable(warm->describe()));
            server->clear();
        }
        // Each cut comes after 1 MB of a body of 3 MB, so the close always meets an upload that is
        // still running.
        server->cutUploads(cuts, 1 << 20);
        const QString text(3 << 20, u'x');
        auto rec = send(service, chatModel(server->url()), streaming, std::nullopt, nullptr, {userMessage(text)});
        QVERIFY(waitDone(rec, 60000));
        // The first copy dies on the kept connection and the second arrives whole on a new one. A
        // cut upload has a count of its own and is not a request, hence one of each. The
        // comparison of the content shows that the second copy started from the beginning of the
        // body.
        if (kept && cuts == 1) {
            QVERIFY2(rec->result->isOk(), qPrintable(rec->describe().left(300)));
            QCOMPARE(rec->response().content, QStringLiteral("ok"));
            QCOMPARE(server->cutUploadCount(), 1);
            QCOMPARE(server->requestCount(), 1); // the whole request, once
            QCOMPARE(server->lastRequest().json().value("messages").toArray().last().toObject().value("content").toString(),
                     text);
        } else {
            // The close, however the network layer saw it under the body (a closed connection,
            // or a write that failed, which it calls an unknown error), is said as a close.
            QVERIFY(rec->result->isErr());
            QCOMPARE(rec->error().source, ModelError::Source::Transport);
            QCOMPARE(rec->error().localizedDescription(), QStringLiteral("服务器关闭了连接，未作任何应答"));
            // On a kept connection the first copy and its one repeat are both cut, and the third
            // cut on offer is never used, which gives 2. On a new connection there is no repeat,
            // which gives 1. No request arrived whole in either case.
            QCOMPARE(server->cutUploadCount(), kept ? 2 : 1);
            QCOMPARE(server->requestCount(), 0);
        }
    }

    // A large body crosses to the network thread whole, past its device. The network layer
    // then walks its device past what it took that way, one byte a call (some 60 ms of the main
    // thread per 3 MB): the device is read no further than the pieces the layer asked it for.
    // Behind a redirect, the next hop is a request of its own, as every caller sends it.
    void largeBodyIsNotWalkedThrough_data()
    {
        QTest::addColumn<bool>("kept");
        QTest::addColumn<int>("redirect"); // the first copy of each call is sent on by it; 0: none
        QTest::newRow("new connection") << false << 0;
        QTest::newRow("kept connection") << true << 0;
        QTest::newRow("behind a 307") << true << 307;
        QTest::newRow("behind a 308") << false << 308;
    }
    void largeBodyIsNotWalkedThrough()
    {
        QFETCH(bool, kept);
        QFETCH(int, redirect);
        server->setKeepAlive(kept);
        const QString moved = server->url(QStringLiteral("/moved"));
        // The path decides the answer, so that the hop to /moved, which the loop below sends as a
        // separate request, ends the chain instead of being redirected again.
        server->answerWith([redirect, moved](const RecordedRequest& request) {
            if (redirect != 0 && request.path() != QStringLiteral("/moved"))
                return ScriptedReply::redirect(redirect, moved);
            return ScriptedReply::completion(QStringLiteral("ok"));
        });
        PreparedRequest request;
        request.headers = chat_request::headers(QStringLiteral("sk-test"));
        request.body = QByteArray(3 << 20, 'x');
        // The pools are used without the service, because the check needs the network reply and
        // the device under it. They live through the three calls of the row, so a kept connection
        // can be used again by the later calls.
        detail::ConnectionPools pools;
        for (int call = 0; call < 3; ++call) {
            // Starts the request count afresh, so that it can be compared with the hop number
            // inside each call.
            server->clear();
            const QList<QUrl> hops = redirect != 0 ? QList<QUrl>{QUrl(server->url()), QUrl(moved)}
                                                   : QList<QUrl>{QUrl(server->url())};
            for (qsizetype hop = 0; hop < hops.size(); ++hop) {
                request.url = hops.at(hop);
                QNetworkReply* reply = pools.send(request, QNetworkProxy(QNetworkProxy::NoProxy),
                                                  QNetworkProxy(QNetworkProxy::NoProxy), 30000, 1 << 20);
                // The device that holds the body is found as a direct child of the reply whose
                // size is that of the body. How far it was read is compared below with 64 KB,
                // which is four pieces of 16 KB and a small part of the 3 MB; a walk through the
                // whole body would end far beyond it.
                QIODevice* body = nullptr;
                for (QIODevice* child : reply->findChildren<QIODevice*>(QString(), Qt::FindDirectChildrenOnly))
                    if (child->size() == request.body.size())
                        body = child;
                QVERIFY(body);
                QSignalSpy finished(reply, &QNetworkReply::finished);
                QVERIFY(finished.wait(30000));
                QVERIFY2(reply->error() == QNetworkReply::NoError, qPrintable(reply->errorString()));
                // Every hop but the last must end with the redirect's own status, which shows that
                // the reply was handed back and not followed further down.
                if (hop + 1 < hops.size())
                    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), redirect);
                else
                    QVERIFY(reply->readAll().contains("ok"));
                // One request per hop: a body sent twice would raise the count even though each
                // copy arrived complete.
                QCOMPARE(server->requestCount(), hop + 1);
                QVERIFY(server->lastRequest().body == request.body);
                // The pieces the layer asks for are 16 KB; one is asked for at most before the
                // whole body is with the network thread.
                QVERIFY2(body->pos() <= 64 * 1024,
                         qPrintable(QStringLiteral("call %1, hop %2: the body's device was read to %3")
                                        .arg(call)
                                        .arg(hop)
                                        .arg(body->pos())));
                // The body's device is a child of the reply and goes with it, so its position has
                // to be read before this line. Deleting here also ends one hop before the next one
                // starts.
                delete reply;
            }
        }
    }

    // The network layer follows no redirect, whatever the request asks (its consent given): a hop
    // it followed went out with the redirect's status still on its reply, which let a close under
    // that hop start the body again, a third copy. The reply ends with the redirect's answer, for
    // the caller to follow by a request of its own.
    void networkLayerFollowsNoRedirect_data()
    {
        QTest::addColumn<int>("redirect");
        QTest::newRow("307") << 307;
        QTest::newRow("308") << 308;
    }
    void networkLayerFollowsNoRedirect()
    {
        QFETCH(int, redirect);
        server->setKeepAlive(true);
        const QString moved = server->url(QStringLiteral("/moved"));
        // The target would answer with a success, so a redirect that was followed would show in
        // the status as well as in the request count.
        server->answerWith([redirect, moved](const RecordedRequest& request) {
            if (request.path() != QStringLiteral("/moved"))
                return ScriptedReply::redirect(redirect, moved);
            return ScriptedReply::completion(QStringLiteral("ok"));
        });
        PreparedRequest request;
        request.url = QUrl(server->url());
        request.headers = chat_request::headers(QStringLiteral("sk-test"));
        request.body = QByteArray(64 * 1024, 'x');
        request.callerFollowsRedirects = false;
        detail::ConnectionPools pools;
        QNetworkReply* reply = pools.send(request, QNetworkProxy(QNetworkProxy::NoProxy),
                                          QNetworkProxy(QNetworkProxy::NoProxy), 30000, 1 << 20);
        // Consent, were the layer to ask for it.
        QObject::connect(reply, &QNetworkReply::redirected, reply, &QNetworkReply::redirectAllowed);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(30000));
        // Leaves time for a hop that was followed after all to reach the server and be counted.
        QTest::qWait(100);
        QCOMPARE(server->requestCount(), 1);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), redirect);
        // The caller gets the target from this attribute, already resolved to a full address, and
        // needs it to build the next request itself.
        QCOMPARE(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(), QUrl(moved));
        delete reply;
    }

    void streamLogLines()
    {
        server->enqueue(successFor(true));
        // Starts before the send, since the first of the lines checked below are written while the
        // request is being set up.
        LogCapture log;
        const QUuid id = QUuid::createUuid();
        auto rec = send(service, chatModel(server->url()), true, id);
        QVERIFY(waitDone(rec));
        const QString idText = json::uuidText(id);
        QVERIFY(log.contains("[OpenAI] Using streaming request with requestId " + idText));
        QVERIFY(log.contains("[StreamingDelegate] Initialized with requestId " + idText + ", onStream is SET"));
        QVERIFY(log.contains("[Streaming] Task resumed for requestId " + idText));
        QVERIFY(log.contains("[Streaming] Stream complete"));
        QVERIFY(log.contains("[Streaming] Final HTTP Status Code: 200"));
        QVERIFY(log.contains("[Streaming] Complete - Duration: "));
        for (const QString& l : log.lines())
            QVERIFY2(!l.contains("sk-test"), qPrintable(l)); // the token never reaches a log line
    }

    // --- cancellation -----------------------------------------------------------------------------
    void cancelWhileStreaming()
    {
        // The false leaves the end mark out and holdOpen keeps the connection up, so this stream
        // does not end by itself. Whatever ends it has to be the cancel.
        ScriptedReply r = ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", "first"}})}, false);
        r.holdOpen = true;
        server->enqueue(r);
        RequestHandle handle;
        const QUuid id = QUuid::createUuid();
        auto rec = send(service, chatModel(server->url()), true, id, &handle);
        // Waiting for the first chunk makes sure that the cancel meets a running stream and not a
        // request still on its way.
        QTRY_COMPARE(rec->chunks, QStringList{"first"});
        QVERIFY(service.hasStream(id));
        handle.cancel();
        QVERIFY(waitDone(rec));
        QVERIFY(rec->error().isCancelled());
        QVERIFY(!rec->chunkAfterCompletion);
        QTRY_VERIFY(!service.hasStream(id));
        // The server sees its open response dropped, so the cancel closed the connection and did
        // not merely stop listening to it.
        QTRY_COMPARE(server->abandonedResponses(), 1);
    }

    // A client that goes away right after a stream's stop, before the stream's end has come
    // back to the main thread: that end reaches no freed client, and the call ends once,
    // cancelled.
    void aStoppedStreamEndsAfterItsClientIsGone()
    {
        ScriptedReply r = ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", "first"}})}, false);
        r.holdOpen = true;
        server->enqueue(r);
        // A client of its own, because the harness still needs its service after the test. It
        // starts without settings, so it is given the harness's store.
        auto client = std::make_unique<AIService>();
        client->setDefaults(fx->store.get());
        RequestHandle handle;
        const QUuid id = QUuid::createUuid();
        auto rec = send(*client, chatModel(server->url()), true, id, &handle);
        QTRY_COMPARE(rec->chunks, QStringList{"first"});
        QVERIFY(client->hasStream(id));
        // No event loop may turn between the cancel and the reset. Only then is the stream's end
        // still on its way to the main thread when the client is destroyed, which is the case
        // under test.
        handle.cancel();
        client.reset();
        QVERIFY(waitDone(rec));
        QVERIFY(rec->error().isCancelled());
        QVERIFY(!rec->chunkAfterCompletion);
        QTRY_COMPARE(server->abandonedResponses(), 1);
    }

    // The stream's bytes all read while its parse is held back (a busy machine): a cancel on
    // the main thread hands every one of them to the chunk callback before it returns, in
    // order. When the answer's end was among them, the answer is complete: the cancel returns
    // it and the completion gets it; otherwise the completion is the cancellation.
    void cancelTakesInEveryByteRead_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("complete");
        QTest::newRow("[DONE]") << QStringLiteral("done") << true;
        QTest::newRow("finish reason only") << QStringLiteral("finish") << true;
        QTest::newRow("cut before its end") << QString() << false;
    }
    void cancelTakesInEveryByteRead()
    {
        QFETCH(QString, end);
        QFETCH(bool, complete);
        QList<QJsonObject> events;
        QString whole;
        // Enough text that most of it is still waiting for the parse when the transfer ends. The
        // running number exposes a lost or swapped piece.
        for (int i = 0; whole.size() < 100'000; ++i) {
            const QString piece = QStringLiteral("蜥蜴 %1 ").arg(i);
            whole += piece;
            events.append(ScriptedReply::chunk({{"content", piece}}));
        }
        // The finish row ends with an event that has a reason and no text, so the expected text is
        // the same in all rows. The row named "done" gets the end mark through the flag below, and
        // the last row gets neither.
        if (end == QLatin1String("finish"))
            events.append(QJsonObject{
                {"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", QJsonObject{}}, {"finish_reason", "stop"}}}}});
        const ScriptedReply reply = ScriptedReply::sse(events, end == QLatin1String("done"));
        server->enqueue(reply);
        // Keeps the service's parse workers busy until it is released, so that the bytes read pile
        // up unparsed. It has to be in place before the send, or the first reads could be parsed
        // as usual.
        PoolGate parsing(service.streamWorkers());
        LogCapture log;
        RequestHandle handle;
        auto rec = send(service, chatModel(server->url()), true, std::nullopt, &handle);
        // Waits for the log line that names the exact size of the body. That proves the whole
        // answer has been read, which a fixed delay could not do.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Transfer ended, %1 bytes read").arg(reply.body.size())), 30000);
        // Smaller and not empty, because the first small reads may have been parsed where they
        // arrived, without a worker.
        QVERIFY(rec->chunks.join(QString()).size() < whole.size()); // most of it waits for the parse

        // The gate is still shut, so the workers cannot help: the cancel itself has to parse what
        // was read. The chunks are compared right after it, before the event loop can turn, which
        // shows that they were delivered before it returned.
        const std::optional<APIResponse> answer = handle.cancel();
        QCOMPARE(rec->chunks.join(QString()).size(), whole.size());
        QVERIFY(rec->chunks.join(QString()) == whole);
        QCOMPARE(answer.has_value(), complete);
        if (answer)
            QVERIFY(answer->content == whole);
        // The workers go on only now, after the cancel has taken everything in. Whatever they
        // still find to do must not deliver a piece a second time, which the last check would
        // notice.
        parsing.release();
        QVERIFY(waitDone(rec));
        QVERIFY2(rec->result->isOk() == complete, qPrintable(rec->describe()));
        if (complete)
            QVERIFY(rec->response().content == whole);
        else
            QVERIFY(rec->error().isCancelled());
        QVERIFY(!rec->chunkAfterCompletion);
    }

    // The main thread is blocked in wait() while the worker cancels, so the cancel must not need
    // the main thread to return. The completion follows on the main thread once its event loop
    // turns again.
    void cancelFromWorkerThread()
    {
        ScriptedReply r = ScriptedReply::sse(QList<QJsonObject>{}, false);
        r.holdOpen = true;
        server->enqueue(r);
        RequestHandle handle;
        auto rec = send(service, chatModel(server->url()), true, std::nullopt, &handle);
        QVERIFY(server->waitForRequests(1));
        // The handle is captured by value: a copy cancels the same call as the original.
        std::unique_ptr<QThread> worker(QThread::create([handle] { handle.cancel(); }));
        worker->start();
        QVERIFY(worker->wait(5000));
        QVERIFY(waitDone(rec));
        QVERIFY(rec->error().isCancelled());
        QVERIFY(rec->allOnMain);
    }

    void cancelStopsWaitingRetry()
    {
        // Copied, changed and set back as a whole, so that the limits not under test keep their
        // values.
        AIService::Timing t = service.timing();
        t.retryDelayMs = 400;
        service.setTiming(t);
        server->enqueue(errorReply(503));
        server->enqueue(successFor(false));
        RequestHandle handle;
        auto rec = send(service, chatModel(server->url()), false, std::nullopt, &handle);
        QVERIFY(server->waitForRequests(1));
        QTest::qWait(100); // the 503 has been read; the retry waits
        handle.cancel();
        QVERIFY(waitDone(rec));
        QVERIFY(rec->error().isCancelled());
        // With a delay of 400 ms, the cancel comes about 100 ms after the request and this wait
        // runs to about 700 ms. A retry whose timer had survived would have been sent well within
        // that time.
        QTest::qWait(600);
        QCOMPARE(server->requestCount(), 1); // the retry never went out
        QCOMPARE(rec->completions, 1);
    }

    void cancelNonStreaming()
    {
        ScriptedReply slow = successFor(false);
        // Longer than the 2 s allowed for the completion below, so a call that ends in time was
        // ended by the cancel and not by the reply.
        slow.headDelayMs = 3000;
        server->enqueue(slow);
        RequestHandle handle;
        auto rec = send(service, chatModel(server->url()), false, std::nullopt, &handle);
        QVERIFY(server->waitForRequests(1));
        handle.cancel();
        QVERIFY(waitDone(rec, 2000));
        QVERIFY(rec->error().isCancelled());
        QTRY_COMPARE(server->abandonedResponses(), 1); // the connection was closed
    }

    // --- the registry -----------------------------------------------------------------------------
    void sameRequestIdNeverRemovesAnotherStream()
    {
        const QUuid id = QUuid::createUuid();
        // Both streams are held open, so neither removes its own entry before the cancels do.
        ScriptedReply first = ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", "A"}})}, false);
        first.holdOpen = true;
        server->enqueue(first);
        ScriptedReply second = ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", "B"}})}, false);
        second.holdOpen = true;
        server->enqueue(second);

        RequestHandle ha, hb;
        auto a = send(service, chatModel(server->url()), true, id, &ha);
        QTRY_COMPARE(a->chunks, QStringList{"A"});
        auto b = send(service, chatModel(server->url()), true, id, &hb);
        QTRY_COMPARE(b->chunks, QStringList{"B"});
        // The registry has one entry per id, and the later stream took the place of the earlier
        // one. The first stream goes on without an entry and can still be cancelled through its
        // handle.
        QCOMPARE(service.streamCount(), 1);

        ha.cancel(); // the first stream ends: the entry belongs to the second
        QVERIFY(waitDone(a));
        // Gives the first stream's late clean-up time to run. If it removed by id alone, it would
        // take the second stream's entry away here.
        QTest::qWait(50);
        QVERIFY(service.hasStream(id));
        QCOMPARE(b->completions, 0);

        hb.cancel();
        QVERIFY(waitDone(b));
        QTRY_VERIFY(!service.hasStream(id));
    }

    void nonStreamingLeavesNoEntry()
    {
        ScriptedReply slow = successFor(false);
        // Holds the answer back for long enough to look at the registry while the call is under
        // way.
        slow.headDelayMs = 200;
        server->enqueue(slow);
        const QUuid id = QUuid::createUuid();
        auto rec = send(service, chatModel(server->url()), false, id);
        QVERIFY(server->waitForRequests(1));
        QVERIFY(!service.hasStream(id));
        QCOMPARE(service.streamCount(), 0);
        QVERIFY(waitDone(rec));
    }

    // --- time limits -----------------------------------------------------------------------------
    void streamTotalLimit()
    {
        AIService::Timing t = service.timing();
        // Past the first whole event even where a busy machine delivers the first pieces hundreds of
        // milliseconds late, and well short of the transfer's 7 s.
        t.streamTotalMs = 2000;
        service.setTiming(t);
        // Data keeps arriving, but the whole transfer takes too long.
        QList<QJsonObject> many;
        for (int i = 0; i < 100; ++i)
            many.append(ScriptedReply::chunk({{"content", "x"}}));
        // At 30 ms a piece, a transfer of 7 s is about 233 pieces of 40 bytes. The gaps are short,
        // so this is about the limit on the whole transfer and not about the one on silence.
        server->enqueue(ScriptedReply::sse(many).splitEvery(40).withDelay(30));
        auto rec = send(service, chatModel(server->url()), true);
        QVERIFY(waitDone(rec));
        QVERIFY(rec->error().isTimeout());
        // Text delivered before the limit stays delivered, although the call then ends in an
        // error.
        QVERIFY(!rec->chunks.isEmpty());
    }

    void idleLimit_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::newRow("plain") << false;
        QTest::newRow("stream") << true;
    }
    void idleLimit()
    {
        QFETCH(bool, streaming);
        // Both idle limits are lowered, so each row meets the one that applies to its path without
        // having to say which.
        AIService::Timing t = service.timing();
        t.requestIdleMs = 300;
        t.streamIdleMs = 300;
        service.setTiming(t);
        ScriptedReply r = successFor(streaming);
        // The server stays silent for 5 s and the completion is awaited for 3 s, so it can only
        // come from the 300 ms limit.
        r.headDelayMs = 5000;
        server->enqueue(r);
        auto rec = send(service, chatModel(server->url()), streaming);
        QVERIFY(waitDone(rec, 3000));
        QVERIFY2(rec->error().isTimeout(), qPrintable(rec->describe()));
    }

    // --- non-streaming end to end ----------------------------------------------------------------------
    // Error texts of a plain request quote the reply; what it echoed of the token is masked.
    void nonStreamingErrorsMaskTheToken_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<int>("errorCase");
        // A plain call reports a 401 as an unexpected response that includes its data, where a
        // stream reports the same status as an HTTP error.
        QTest::newRow("not the expected shape")
            << errorReply(401, "key sk-test is not valid") << int(AIServiceError::Case::InvalidResponseWithData);
        // The status is 200 here, so the failure comes from parsing the body and not from the
        // status.
        QTest::newRow("not JSON") << ScriptedReply::text("denied for sk-test", 200, "text/plain")
                                  << int(AIServiceError::Case::ParseErrorWithRequest);
    }
    void nonStreamingErrorsMaskTheToken()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(int, errorCase);
        fx->store->setInteger("autoRetryCount", 0);
        server->enqueue(reply);
        auto rec = send(service, chatModel(server->url()), false);
        QVERIFY(waitDone(rec));
        QVERIFY(rec->error().isService(AIServiceError::Case(errorCase)));
        const QString text = rec->error().localizedDescription();
        QVERIFY2(!text.contains("sk-test"), qPrintable(text));
        // Shows that the quoted text was masked. A description that left the reply out altogether
        // would pass the check before this one.
        QVERIFY2(text.contains("***"), qPrintable(text));
    }

    // A null content beside a tool call is a normal answer and becomes an empty text, not an
    // error. The body comes in pieces of 5 bytes, so it has to be gathered in full before it is
    // parsed.
    void nonStreamingEndToEnd()
    {
        const QJsonObject message{{"role", "assistant"},
                                  {"content", QJsonValue::Null},
                                  {"tool_calls", QJsonArray{QJsonObject{{"id", "c1"}, {"type", "function"}, {"function", QJsonObject{{"name", "f"}, {"arguments", "{}"}}}}}}};
        server->enqueue(ScriptedReply::json(QJsonObject{{"choices", QJsonArray{QJsonObject{{"message", message}}}},
                                                       {"usage", QJsonObject{{"prompt_tokens", 4}, {"completion_tokens", 5}}}})
                            .splitEvery(5));
        LogCapture log;
        auto rec = send(service, chatModel(server->url()), false);
        QVERIFY(waitDone(rec));
        QVERIFY(rec->result->isOk());
        QCOMPARE(rec->response().content, QString());
        QCOMPARE(rec->response().toolCalls->size(), 1);
        QCOMPARE(rec->response().inputTokens, std::optional<qint64>(4));
        QCOMPARE(server->lastRequest().json().value("stream"), QJsonValue(false));
        QVERIFY(!server->lastRequest().json().contains("stream_options"));
        QVERIFY(log.contains("[OpenAI] Using non-streaming request"));
        QVERIFY(log.contains("[OpenAI Response]:\n"));

        // The second call, on the same service, takes the failing path and must quote the server's
        // message in its description.
        server->enqueue(errorReply(401, "bad key"));
        auto bad = send(service, chatModel(server->url()), false);
        QVERIFY(waitDone(bad));
        QVERIFY(bad->error().isService(AIServiceError::Case::InvalidResponseWithData));
        QVERIFY(bad->error().localizedDescription().contains("bad key"));
    }

    // --- embeddings -----------------------------------------------------------------------------
    void embeddings_data()
    {
        QTest::addColumn<bool>("custom");
        QTest::addColumn<QString>("token");
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<QList<double>>("vector");
        QTest::addColumn<int>("errorCase"); // -1 none
        // Empty means that the header must be missing altogether. "Bearer " with nothing after it
        // is a header that was sent.
        QTest::addColumn<QByteArray>("authorization");

        const ScriptedReply good = ScriptedReply::json(QJsonObject{{"data", QJsonArray{QJsonObject{{"embedding", QJsonArray{0.5, -1, 2}}}}}});
        QTest::newRow("openai") << false << "k" << good << QList<double>{0.5, -1, 2} << -1 << QByteArray("Bearer k");
        // With an empty token the two kinds differ: this one still sends the header with an empty
        // token, while the custom one below leaves it out.
        QTest::newRow("openai empty token") << false << "" << good << QList<double>{0.5, -1, 2} << -1 << QByteArray("Bearer ");
        QTest::newRow("custom empty token") << true << "" << good << QList<double>{0.5, -1, 2} << -1 << QByteArray();
        QTest::newRow("401 is invalid response") << false << "k" << errorReply(401) << QList<double>{}
                                                 << int(AIServiceError::Case::InvalidResponse) << QByteArray("Bearer k");
        // Only one reply is queued and the retry settings keep their defaults. A chat call would
        // try again after a 500; for an embedding the test expects a single request.
        QTest::newRow("500 is not retried") << true << "k" << errorReply(500) << QList<double>{}
                                            << int(AIServiceError::Case::InvalidResponse) << QByteArray("Bearer k");
    }

    void embeddings()
    {
        QFETCH(bool, custom);
        QFETCH(QString, token);
        QFETCH(ScriptedReply, reply);
        QFETCH(QList<double>, vector);
        QFETCH(int, errorCase);
        QFETCH(QByteArray, authorization);
        server->enqueue(reply);
        EmbeddingModel m;
        m.address = server->url("/v1/embeddings");
        m.model = "emb";
        m.token = token;
        int calls = 0;
        // The callback sets early when it runs before the call has returned. It refers to these
        // locals, so the test waits for it before leaving.
        bool onMain = false, returned = false, early = false;
        std::optional<EmbeddingResult> result;
        auto done = [&](EmbeddingResult r) {
            ++calls;
            onMain = isMainThread();
            early = !returned;
            result = r;
        };
        if (custom)
            service.generateCustomEmbedding("text", m, done);
        else
            service.generateEmbedding("text", m, done);
        returned = true;
        QTRY_COMPARE(calls, 1);
        QTest::qWait(30);
        QCOMPARE(calls, 1);
        QVERIFY(onMain && !early);
        QCOMPARE(server->requestCount(), 1);
        const auto auth = server->lastRequest().findHeader("Authorization");
        QCOMPARE(auth.has_value(), !authorization.isEmpty());
        if (auth)
            QCOMPARE(*auth, authorization);
        // The body has to hold these two fields and nothing else. The outer parentheses keep the
        // commas inside the braces from splitting the macro's arguments.
        QCOMPARE(server->lastRequest().json(), (QJsonObject{{"input", "text"}, {"model", "emb"}}));
        if (errorCase < 0)
            QCOMPARE(result->value(), vector);
        else
            QVERIFY(result->error().isService(AIServiceError::Case(errorCase)));
    }

    // Unlike a chat call, which reports a refused address only after it has returned, an embedding
    // calls back from within the call. The count is therefore checked without turning the event
    // loop.
    void embeddingBadAddressCompletesAtOnce()
    {
        EmbeddingModel m;
        m.address = "ftp://example.org/emb";
        int calls = 0;
        service.generateEmbedding("x", m, [&](EmbeddingResult r) {
            ++calls;
            QVERIFY(r.error().isService(AIServiceError::Case::InvalidURL));
        });
        QCOMPARE(calls, 1); // before the call returned
    }

    // The address is valid, so this failure arrives later, through the event loop, and has the
    // network layer as its source.
    void embeddingTransportError()
    {
        EmbeddingModel m;
        m.address = QStringLiteral("http://127.0.0.1:%1/emb").arg(unusedPort());
        std::optional<EmbeddingResult> result;
        service.generateEmbedding("x", m, [&](EmbeddingResult r) { result = r; });
        QTRY_VERIFY(result.has_value());
        QCOMPARE(result->error().source, ModelError::Source::Transport);
    }

    // Beyond the slots of one origin, embedding requests go in turn, in order; one cancelled
    // while it waits leaves the queue unsent, and another origin has slots of its own.
    void embeddingsBeyondTheSlotsGoInTurn()
    {
        constexpr int kSlots = AIService::kEmbeddingsPerOrigin;
        // The handler keeps the exchanges unanswered, so the slots stay taken until the test
        // answers. The pointers turn null when an exchange is destroyed, which the loop further
        // down checks.
        QList<QPointer<LoopbackExchange>> held;
        QStringList arrived;
        server->handler = [&](const RecordedRequest& r, LoopbackExchange* exchange) {
            arrived.append(r.json().value("input").toString());
            held.append(exchange);
        };
        const QByteArray vector = R"({"data":[{"embedding":[1]}]})";
        // Listens on a port of its own, which makes it another origin with its own slots.
        LoopbackServer other;
        other.answerWith([](const RecordedRequest&) { return ScriptedReply::embedding({2}); });
        QVERIFY(other.listen());
        EmbeddingModel m;
        m.address = server->url("/v1/embeddings");
        m.model = "emb";

        // Two more requests than slots: with the texts numbered from 0, e0 up to the one before
        // kSlots go out, and the last two wait. The list has its full size from the start, so each
        // callback can write to its own place.
        QList<std::optional<EmbeddingResult>> results(kSlots + 2);
        QList<RequestHandle> handles;
        for (int i = 0; i < kSlots + 2; ++i)
            handles.append(service.generateEmbedding(QStringLiteral("e%1").arg(i), m,
                                                     [&results, i](EmbeddingResult r) { results[i] = r; }));
        QTRY_COMPARE(arrived.size(), kSlots);
        // A request beyond the slots would arrive during this wait and raise the count checked
        // next.
        QTest::qWait(200);
        QCOMPARE(arrived.size(), kSlots);

        EmbeddingModel elsewhere = m;
        elsewhere.address = other.url("/v1/embeddings");
        std::optional<EmbeddingResult> fromOther;
        // Sent while all slots of the first origin are taken, so its answer shows that it did not
        // have to wait behind them.
        service.generateEmbedding("x", elsewhere, [&](EmbeddingResult r) { fromOther = r; });
        QTRY_VERIFY(fromOther.has_value());
        QCOMPARE(fromOther->value(), QList<double>{2});

        // The first of the two waiting requests. It must report the cancel while the slots are
        // still full, without waiting for its turn.
        handles[kSlots].cancel();
        QTRY_VERIFY(results[kSlots].has_value());
        QVERIFY(results[kSlots]->error().isCancelled());
        // One answer frees one slot. The next to arrive has to be the last request, since the one
        // ahead of it was cancelled.
        held[0]->respond(200, "application/json", vector);
        QTRY_COMPARE(arrived.size(), kSlots + 1);
        QCOMPARE(arrived.last(), QStringLiteral("e%1").arg(kSlots + 1));
        // Answers whatever is still open. The exchange answered above has already started its
        // reply, and one that is gone is null, so both are passed over.
        for (const auto& exchange : std::as_const(held))
            if (exchange && !exchange->started())
                exchange->respond(200, "application/json", vector);
        QTRY_VERIFY(std::all_of(results.cbegin(), results.cend(), [](const auto& r) { return r.has_value(); }));
        for (int i = 0; i < kSlots + 2; ++i)
            QCOMPARE(results[i]->isOk(), i != kSlots);
        // All requests but the cancelled one reached the server, so that one was not sent even
        // after slots became free.
        QCOMPARE(arrived.size(), kSlots + 1);
    }
};


// The class with Q_OBJECT is defined in this source file and not in a header, so the generated
// .moc has to be included here, after the class.
TEGU_TEST_MAIN(TestAIService)
#include "test_ai_service.moc"
