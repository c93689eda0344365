// The event-stream parser and the JSON-RPC reading shared by both MCP transports.

#include "common/test_main.h"
#include "protocols/mcp_json_rpc.h"
#include "protocols/sse_parser.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace tegu;

// The data tables hold event lists in typed columns, which go through Qt's meta-type system. The
// macro has to stand outside any namespace and before the first use of the type.
Q_DECLARE_METATYPE(QList<tegu::SSEEvent>)

namespace {
// Arguments run data, event, id so that rows can leave out the defaults, while SSEEvent itself is
// filled as event, data, id. "message" is the type an event has when the stream names none.
SSEEvent ev(const QString& data, const QString& event = QStringLiteral("message"), const QString& id = {})
{
    return SSEEvent{event, data, id};
}
} // namespace

// Qt Test runs the private slots as tests and calls a slot ending in _data first to fill the table
// for its partner, which then runs once per row. Readers are fed the same bytes in different
// pieces, since network reads can split anywhere. In expected texts a leading "!" marks an error
// description instead of a value.
class TestMcpWire : public QObject {
    Q_OBJECT
private slots:
    void sseEvents_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QList<SSEEvent>>("expected");
        QTest::newRow("lf") << QByteArray("event: endpoint\ndata: /m?s=1\n\ndata: {\"a\":1}\n\n")
                            << QList<SSEEvent>{ev("/m?s=1", "endpoint"), ev("{\"a\":1}")};
        // CR LF has to count as one line end. Taken as two, it would put a blank line after
        // "event: endpoint", closing an event without data, and "/m" would come out as "message".
        QTest::newRow("crlf") << QByteArray("event: endpoint\r\ndata: /m\r\n\r\ndata: x\r\n\r\n")
                              << QList<SSEEvent>{ev("/m", "endpoint"), ev("x")};
        // With CR alone as the line end, the first CR ends the data line and the second makes the
        // blank line that closes the event.
        QTest::newRow("lone cr") << QByteArray("data: a\r\rdata: b\r\r") << QList<SSEEvent>{ev("a"), ev("b")};
        QTest::newRow("multi-line data") << QByteArray("data: one\ndata: two\n\n") << QList<SSEEvent>{ev("one\ntwo")};
        // The comment and retry lines leave no trace in the event, the id is kept, and "data:x"
        // shows that the space after the colon is optional.
        QTest::newRow("comments, id, retry") << QByteArray(": ping\nid: 7\nretry: 10\ndata:x\n\n")
                                             << QList<SSEEvent>{ev("x", "message", "7")};
        QTest::newRow("event name only applies once")
            << QByteArray("event: endpoint\ndata: a\n\ndata: b\n\n") << QList<SSEEvent>{ev("a", "endpoint"), ev("b")};
        // The dropped event must also take its name with it: "y" comes out as "message", not "x".
        QTest::newRow("event without data is dropped") << QByteArray("event: x\n\ndata: y\n\n") << QList<SSEEvent>{ev("y")};
        // The literal is split because a hex escape takes in all the hex digits that follow;
        // "\xBFda" would be read as one oversized escape.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF" "data: z\n\n") << QList<SSEEvent>{ev("z")};
        // The two characters take six bytes, so the split runs below cut inside a character. Text
        // cannot be decoded piece by piece without keeping the leftover bytes.
        QTest::newRow("utf-8 text") << QByteArray("data: 你好\n\n") << QList<SSEEvent>{ev(QStringLiteral("你好"))};
        // The last newline ends the line but not the event, so feed alone must not report "b".
        QTest::newRow("incomplete event is held") << QByteArray("data: a\n\ndata: b\n") << QList<SSEEvent>{ev("a")};
    }

    // Whatever the chunking, the same events come out.
    void sseEvents()
    {
        QFETCH(QByteArray, input);
        QFETCH(QList<SSEEvent>, expected);
        {
            SSEParser p;
            QCOMPARE(p.feed(input), expected);
        }
        // Both ends are included, so one of the two pieces can be empty. Each cut needs a fresh
        // parser because unfinished lines and event names stay in it between calls.
        for (qsizetype cut = 0; cut <= input.size(); ++cut) {
            SSEParser p;
            QList<SSEEvent> got = p.feed(QByteArrayView(input).first(cut));
            got += p.feed(QByteArrayView(input).sliced(cut));
            // The cut position goes into the failure text. In the crlf row some cuts fall between
            // CR and LF, which must still give one line end.
            QVERIFY2(got == expected, qPrintable(QStringLiteral("cut at %1").arg(cut)));
        }
        SSEParser p;
        QList<SSEEvent> got;
        // One byte per call puts a boundary at every position at once, so state has to survive
        // many calls, not just one.
        for (char c : input)
            got += p.feed(QByteArrayView(&c, 1));
        QCOMPARE(got, expected);
    }

    // One line, and one event's data, may not pass the limit (16 bytes here); events
    // before the overflow still come out, and nothing after it.
    void sseLimit_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QList<SSEEvent>>("expected");
        QTest::addColumn<bool>("overflowed");
        // "data: " is 6 bytes and the digits 10, exactly 16. The line end itself is not counted.
        QTest::newRow("line at the limit") << QByteArray("data: 0123456789\n\n") << QList<SSEEvent>{ev("0123456789")} << false;
        QTest::newRow("line one byte over") << QByteArray("data: 01234567890\n\n") << QList<SSEEvent>{} << true;
        // There is no newline at all, so the limit must be checked while the line is still
        // growing, not when it ends.
        QTest::newRow("line that never ends") << QByteArray("data: ") + QByteArray(100, 'x') << QList<SSEEvent>{} << true;
        // Comments yield nothing but still count: this line is 22 bytes, and the valid event after
        // it is lost.
        QTest::newRow("comment over the limit") << QByteArray(": ") + QByteArray(20, 'x') + "\ndata: a\n\n" << QList<SSEEvent>{} << true;
        // Each line is at most 13 bytes, but the joined data is 7 + 1 + 7 + 1 + 1 = 17. Without
        // the joining newlines it would be 15 and pass.
        QTest::newRow("event data over the limit in short lines")
            << QByteArray("data: 0123456\ndata: 0123456\ndata: 0\n\n") << QList<SSEEvent>{} << true;
        QTest::newRow("events before the overflow")
            << QByteArray("data: a\n\ndata: b\n\ndata: ") + QByteArray(100, 'x') + "\n\ndata: c\n\n"
            << QList<SSEEvent>{ev("a"), ev("b")} << true;
        // The input is 20 times 18 bytes, 360 in all. The limit holds for a line or an event, not
        // for the whole stream.
        QTest::newRow("many events, each small") << QByteArray("data: 0123456789\n\n").repeated(20)
                                                 << QList<SSEEvent>(20, ev("0123456789")) << false;
    }

    void sseLimit()
    {
        QFETCH(QByteArray, input);
        QFETCH(QList<SSEEvent>, expected);
        QFETCH(bool, overflowed);
        for (const qsizetype piece : {input.size(), qsizetype(1), qsizetype(7)}) {
            SSEParser p(16);
            QList<SSEEvent> got;
            // The last piece may be shorter, hence the min. Feeding goes on after an overflow, so
            // the later calls must add no events.
            for (qsizetype i = 0; i < input.size(); i += piece)
                got += p.feed(QByteArrayView(input).sliced(i, std::min(piece, input.size() - i)));
            QCOMPARE(p.overflowed(), overflowed);
            // After an overflow, finish must not turn the cut-off rest into an event.
            got += p.finish();
            QVERIFY2(got == expected, qPrintable(QStringLiteral("pieces of %1").arg(piece)));
            // Nothing may stay buffered after finish, whether the input overflowed or not.
            QVERIFY(p.pendingBytes() == 0);
        }
    }

    void sseFinishTakesTheLastEvent()
    {
        SSEParser p;
        // Without a newline neither the line nor the event is complete. finish treats the end of
        // the stream as the end of both.
        QVERIFY(p.feed("data: {\"id\":1}").isEmpty());
        QCOMPARE(p.finish(), QList<SSEEvent>{ev("{\"id\":1}")});
    }

    void replyReader_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expectedResult"); // compact "result", or "!" + error text
        // The id 5 matches the one replyReader gives to its reader; the rows with other ids rely
        // on this.
        const QByteArray answer = R"({"jsonrpc":"2.0","id":5,"result":{"ok":1}})";
        QTest::newRow("plain json") << QByteArray("application/json") << answer << QStringLiteral("{\"ok\":1}");
        QTest::newRow("one event") << QByteArray("text/event-stream") << "event: message\ndata: " + answer + "\n\n"
                                   << QStringLiteral("{\"ok\":1}");
        // The third message has id 5 too, but it is a request from the server, as its "method"
        // shows. Matching the id alone would take it for the answer.
        QTest::newRow("notification and other id first, crlf")
            << QByteArray("text/event-stream")
            << QByteArray("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\r\n\r\n"
                          "data: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{\"other\":1}}\r\n\r\n"
                          "data: {\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"roots/list\"}\r\n\r\n"
                          "data: ")
                   + answer + "\r\n\r\n"
            << QStringLiteral("{\"ok\":1}");
        QTest::newRow("event without blank line at the end") << QByteArray("text/event-stream") << "data: " + answer
                                                             << QStringLiteral("{\"ok\":1}");
        // With no content type the reader has to tell the framing from the body, even when the
        // first piece holds just part of "event:".
        QTest::newRow("no content type, event framing") << QByteArray() << "event: message\ndata: " + answer + "\n\n"
                                                        << QStringLiteral("{\"ok\":1}");
        QTest::newRow("batch") << QByteArray("application/json")
                               << "[{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":1}," + answer + "]"
                               << QStringLiteral("{\"ok\":1}");
        // JSON-RPC uses a null id when the server could not read the request's id, so such an
        // error counts as the answer. It comes back as a successful read holding an "error" key.
        QTest::newRow("error with null id") << QByteArray("application/json")
                                            << QByteArray(R"({"jsonrpc":"2.0","id":null,"error":{"code":-1,"message":"m"}})")
                                            << QStringLiteral("error");
        // An id sent back as the string "5" matches the number 5, and a missing "jsonrpc" member
        // is accepted.
        QTest::newRow("string id") << QByteArray("application/json") << QByteArray(R"({"id":"5","result":2})")
                                   << QStringLiteral("2");
        QTest::newRow("empty body") << QByteArray("application/json") << QByteArray("") << QStringLiteral("!未收到响应数据");
        QTest::newRow("empty stream") << QByteArray("text/event-stream") << QByteArray("\n") << QStringLiteral("!未收到响应数据");
        // Something did arrive here, so the error differs from the one for an empty body.
        QTest::newRow("answer to another id") << QByteArray("application/json")
                                              << QByteArray(R"({"id":9,"result":1})") << QStringLiteral("!响应格式错误");
        QTest::newRow("html") << QByteArray("text/html") << QByteArray("<html>no</html>") << QStringLiteral("!响应格式错误");
    }

    void replyReader()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, expectedResult);
        // Also fed in two pieces at every position.
        for (qsizetype cut = 0; cut <= body.size(); ++cut) {
            mcp::RPCReplyReader reader(5);
            // The type is set before the first feed. For the row without one the call is left out,
            // so the reader stays undecided.
            if (!contentType.isEmpty())
                reader.setContentType(contentType);
            // At the last cut this call gets the whole body and the next one an empty piece, which
            // must not disturb an answer already found.
            reader.feed(QByteArrayView(body).first(cut));
            reader.feed(QByteArrayView(body).sliced(cut));
            const auto got = reader.finish();
            QString text;
            if (!got)
                text = QStringLiteral("!") + got.error().errorDescription();
            else if (got.value().contains(QStringLiteral("error")))
                text = QStringLiteral("error");
            else
                text = mcp::plainText(got.value().value(QStringLiteral("result")));
            QVERIFY2(text == expectedResult, qPrintable(QStringLiteral("cut %1: %2").arg(cut).arg(text)));
        }
    }

    // A body past the limit (64 bytes here) ends the reading: the answer is tooLarge, unless
    // it came before.
    void replyReaderLimit_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("answered");
        const QByteArray answer = R"({"jsonrpc":"2.0","id":5,"result":1})";
        // This notification is 90 bytes long, over the limit of 64, while the answer above takes
        // 35.
        const QByteArray big = "{\"method\":\"n\",\"params\":\"" + QByteArray(64, 'x') + "\"}";
        QTest::newRow("plain json over the limit") << QByteArray("application/json")
                                                   << "{\"id\":5,\"result\":\"" + QByteArray(64, 'x') + "\"}"
                                                   << false;
        // Blanks count although they do not reveal the framing; otherwise an endless run of them
        // would never stop the reading.
        QTest::newRow("blanks over the limit") << QByteArray() << QByteArray(100, ' ') << false;
        QTest::newRow("event over the limit") << QByteArray("text/event-stream") << "data: " + big + "\n\n" << false;
        // The answer settles the reading, so the oversized event behind it no longer matters, even
        // when both arrive in one piece.
        QTest::newRow("answer before a big event") << QByteArray("text/event-stream")
                                                   << "data: " + answer + "\n\ndata: " + big + "\n\n" << true;
        // The body is 243 bytes, but no event is near 64: in a stream the limit applies to each
        // event.
        QTest::newRow("small events, large body") << QByteArray("text/event-stream")
                                                  << QByteArray("data: {}\n\n").repeated(20) + "data: " + answer + "\n\n"
                                                  << true;
    }

    void replyReaderLimit()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(bool, answered);
        for (const qsizetype piece : {body.size(), qsizetype(5)}) {
            mcp::RPCReplyReader reader(5, 64);
            if (!contentType.isEmpty())
                reader.setContentType(contentType);
            bool done = false;
            // feed returns true once the reading is settled, by an answer or by an overflow, and
            // the loop stops there.
            for (qsizetype i = 0; i < body.size() && !done; i += piece)
                done = reader.feed(QByteArrayView(body).sliced(i, std::min(piece, body.size() - i)));
            // Both outcomes must be known before finish is called, without waiting for the
            // connection to close.
            QVERIFY(done);
            QCOMPARE(reader.overflowed(), !answered);
            const auto got = reader.finish();
            // The -1 and the default MCPError stand in for the wrong outcome, so the comparison
            // fails instead of reading a value or error that is not there.
            if (answered)
                QCOMPARE(got.isOk() ? got.value().value("result").toInt() : -1, 1);
            else
                QCOMPARE(got.isOk() ? MCPError() : got.error(), MCPError::tooLarge());
        }
        QCOMPARE(MCPError::tooLarge().errorDescription(), QStringLiteral("服务器错误: Message exceeds 64 MB"));
    }

    void plainBodyThatDoesNotParseGivesTheParserText()
    {
        mcp::RPCReplyReader reader(1);
        reader.setContentType("application/json");
        reader.feed("{\"id\":1,");
        const auto got = reader.finish();
        QVERIFY(!got);
        // A truncated plain body is told apart by its kind. The detail is only checked for being
        // non-empty, which leaves the wording to the parser.
        QCOMPARE(got.error().kind, MCPError::Kind::Other);
        QVERIFY(!got.error().detail.isEmpty());
    }

    void toolsList_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("names"); // or one "!" error text
        QTest::newRow("two tools") << QByteArray(R"({"result":{"tools":[{"name":"a","description":"d","inputSchema":{"type":"object"}},{"name":"b"}]}})")
                                   << QStringList{"a", "b"};
        QTest::newRow("nameless skipped") << QByteArray(R"({"result":{"tools":[{"description":"x"},{"name":"b"}]}})")
                                          << QStringList{"b"};
        // The lengths follow the constant, but the row names spell out 1,024 and would not change
        // with it.
        const QByteArray longest(mcp::kMaxToolNameChars, 'n');
        const QByteArray tooLong(mcp::kMaxToolNameChars + 1, 'n');
        QTest::newRow("name past 1,024 characters skipped")
            << QByteArray(R"({"result":{"tools":[{"name":")" + tooLong + R"("},{"name":"b"}]}})") << QStringList{"b"};
        QTest::newRow("name of 1,024 characters kept")
            << QByteArray(R"({"result":{"tools":[{"name":")" + longest + R"("}]}})") << QStringList{QString::fromLatin1(longest)};
        // The name is skipped like any overlong one, which leaves an empty list, and that is an
        // error.
        QTest::newRow("only a name of 5 MB")
            << QByteArray(R"({"result":{"tools":[{"name":")" + QByteArray(5 << 20, 'n') + R"("}]}})")
            << QStringList{"!服务没有返回任何工具"};
        QTest::newRow("empty") << QByteArray(R"({"result":{"tools":[]}})") << QStringList{"!服务没有返回任何工具"};
        QTest::newRow("all nameless") << QByteArray(R"({"result":{"tools":[{"name":3}]}})") << QStringList{"!服务没有返回任何工具"};
        // Without a "result" the server's message is not passed on; beside a "result", as in the
        // next row, it is, and it wins over the tools.
        QTest::newRow("only error") << QByteArray(R"({"error":{"message":"boom"}})") << QStringList{"!响应格式错误"};
        QTest::newRow("error beside tools") << QByteArray(R"({"error":{"message":"boom"},"result":{"tools":[{"name":"a"}]}})")
                                            << QStringList{"!服务器错误: boom"};
        // An element that is not an object rejects the whole list, while a nameless object is
        // merely skipped.
        QTest::newRow("non-object element") << QByteArray(R"({"result":{"tools":[{"name":"a"},1]}})")
                                            << QStringList{"!响应格式错误"};
    }

    void toolsList()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, names);
        const QUuid service = QUuid::fromString(QStringLiteral("{12345678-aaaa-bbbb-cccc-1234567890ab}"));
        const auto got = mcp::parseToolsListResponse(QJsonDocument::fromJson(reply).object(), service);
        // value(0) gives an empty string for an empty list, where first() would not be allowed.
        if (names.value(0).startsWith(QLatin1Char('!'))) {
            QVERIFY(!got);
            QCOMPARE(got.error().errorDescription(), names.first().mid(1));
            return;
        }
        QVERIFY(got);
        QStringList gotNames;
        for (const MCPTool& t : got.value()) {
            gotNames << t.name;
            // The tool id is the service's UUID in upper case without braces, an underscore and
            // the name, for example "12345678-AAAA-BBBB-CCCC-1234567890AB_a".
            QCOMPARE(t.id, QStringLiteral("12345678-AAAA-BBBB-CCCC-1234567890AB_") + t.name);
            QCOMPARE(t.serviceId, service);
        }
        QCOMPARE(gotNames, names);
        // Only the "two tools" row gets here: "a" has a description and a schema, "b" has neither.
        if (names.first() == QLatin1String("a")) {
            QCOMPARE(got.value().first().description, QStringLiteral("d"));
            QVERIFY(got.value().first().inputSchema.has_value());
            QVERIFY(!got.value().last().inputSchema.has_value());
            QCOMPARE(got.value().last().description, QString());
        }
    }

    void toolCall_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("expected");
        QTest::newRow("first text") << QByteArray(R"({"result":{"content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]}})")
                                    << QStringLiteral("one");
        QTest::newRow("image first") << QByteArray(R"({"result":{"content":[{"type":"image","data":"AA"}]}})")
                                     << QStringLiteral("!响应格式错误");
        QTest::newRow("error wins") << QByteArray(R"({"error":{"message":"bad"},"result":{"content":[{"text":"x"}]}})")
                                    << QStringLiteral("!服务器错误: bad");
        QTest::newRow("empty content") << QByteArray(R"({"result":{"content":[]}})") << QStringLiteral("!响应格式错误");
        // A tool that reports its own failure still gives a normal value, so the caller receives
        // the failure text. Only a JSON-RPC "error" becomes an error.
        QTest::newRow("isError result is text") << QByteArray(R"({"result":{"isError":true,"content":[{"text":"failed"}]}})")
                                                << QStringLiteral("failed");
    }

    void toolCall()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, expected);
        const auto got = mcp::parseToolCallResponse(QJsonDocument::fromJson(reply).object());
        QCOMPARE(got ? got.value() : QStringLiteral("!") + got.error().errorDescription(), expected);
    }

    void headersMergeWithoutRegardToCase()
    {
        const mcp::HeaderList merged = mcp::mergeHeaders(
            {{"Content-Type", "application/json"}, {"Accept", "a"}, {"accept", "b"}, {"X-Key", "k"}});
        // The later value wins, but the header keeps the place and spelling of its first
        // appearance: "Accept" stays second and now holds "b".
        QCOMPARE(merged, (mcp::HeaderList{{"Content-Type", "application/json"}, {"Accept", "b"}, {"X-Key", "k"}}));
    }

    void requestBodies()
    {
        // Bodies are compared as parsed objects, so key order and spacing do not matter.
        const QJsonObject init = QJsonDocument::fromJson(mcp::initializeBody(1)).object();
        QCOMPARE(init, QJsonDocument::fromJson(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
            "protocolVersion":"2025-03-26","capabilities":{"roots":{"listChanged":true},"sampling":{}},
            "clientInfo":{"name":"TeguAI","version":"1.0.0"}}})").object());
        // A notification carries no id, which tells the server not to reply.
        QCOMPARE(QJsonDocument::fromJson(mcp::initializedNotificationBody()).object(),
                 QJsonDocument::fromJson(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").object());
        QCOMPARE(QJsonDocument::fromJson(mcp::toolsListBody(2)).object(),
                 QJsonDocument::fromJson(R"({"jsonrpc":"2.0","method":"tools/list","params":{},"id":2})").object());
        QCOMPARE(QJsonDocument::fromJson(mcp::toolsCallBody(9, "echo", QJsonObject{{"m", "x"}})).object(),
                 QJsonDocument::fromJson(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{"m":"x"}},"id":9})").object());
        // The body must fit on one line, because MCP's stdio framing ends a message at a newline.
        QVERIFY(!mcp::initializeBody(1).contains('\n'));
    }
};

// The class with Q_OBJECT is defined in this .cpp, so its generated meta-object code has to be
// included here, after the class.
TEGU_TEST_MAIN(TestMcpWire)
#include "test_mcp_wire.moc"
