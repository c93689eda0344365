/*
 * Tests how streamed chat events turn into pieces, text, tool calls, images and token counts, and
 * how raw bytes are cut into lines. The helpers build event lines as JSON, and parseInPieces feeds
 * them to a fresh parser at chosen cut offsets, then finishes it and collects both the callback's
 * pieces and the final response. The split tests compare each cut stream against the same stream
 * fed whole, so they rely on the unsplit test to pin the right values. The last tests drive the
 * line splitter directly, without the parser, for its buffering and its length limit.
 */
#include "common/test_main.h"
#include "model_client/stream_chunk_parser.h"
#include "platform/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

using namespace tegu;

// QTest keeps the cells of a data table as QVariant, so a list type used in addColumn and QFETCH
// needs a metatype.
Q_DECLARE_METATYPE(QList<tegu::APIResponse::ToolCall>)
Q_DECLARE_METATYPE(QList<tegu::StreamPiece>)

namespace tegu {
// Names the piece in a failed comparison.
char* toString(const StreamPiece& piece)
{
    // Indexed by the numeric value of the kind, so the order must follow the enum; a new kind
    // without a name here would read past the end of the array.
    static const char* const kinds[] = {"answer", "reasoning", "error"};
    // The result is a heap copy that QCOMPARE deletes after printing. QTest finds this overload
    // through the argument's namespace, which is why it sits in tegu and not in the anonymous
    // namespace.
    return QTest::toString(QString::fromLatin1(kinds[int(piece.kind)]) + QLatin1Char(' ') + piece.text);
}
} // namespace tegu

namespace {

StreamPiece answer(const QString& text) { return {StreamPiece::Kind::Answer, text}; }
StreamPiece reasoning(const QString& text) { return {StreamPiece::Kind::Reasoning, text}; }
StreamPiece failure(const QString& text) { return {StreamPiece::Kind::Error, text}; }

// Compact JSON escapes line feeds inside strings, so the only raw one is the terminator added here
// and one object is exactly one line.
QByteArray dataLine(const QJsonObject& o) { return "data: " + QJsonDocument(o).toJson(QJsonDocument::Compact) + "\n"; }

QJsonObject deltaChunk(const QJsonObject& delta)
{
    return QJsonObject{{"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", delta}}}}};
}

// The index is a QJsonValue so that rows can send text, a fraction or a number beyond 32 bits.
// Leaving out the id gives a null string and no "id" key, while "" is empty but not null and does
// send the key; the assembly rows depend on that difference.
QJsonObject toolDelta(const QJsonValue& index, const QJsonObject& function, const QString& id = {})
{
    QJsonObject entry{{"index", index}, {"function", function}};
    if (!id.isNull())
        entry.insert("id", id);
    return deltaChunk(QJsonObject{{"tool_calls", QJsonArray{entry}}});
}

// What one parse gives: the pieces in the order the callback received them, and the response built
// at the end.
struct Run {
    QList<StreamPiece> pieces;
    APIResponse response;
};

// The cuts are byte offsets in ascending order, none beyond the size. For 10 bytes, {3, 7} feeds
// bytes 0-2, 3-6 and 7-9; an empty list feeds everything at once.
Run parseInPieces(const QByteArray& bytes, const QList<qsizetype>& cuts)
{
    Run run;
    StreamChunkParser parser([&](const StreamPiece& p) { run.pieces.append(p); });
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        parser.feed(QByteArrayView(bytes).sliced(from, cut - from));
        from = cut;
    }
    // The remainder after the last cut. finish() has to come before makeResponse(), because a last
    // line without a line feed is parsed only then.
    parser.feed(QByteArrayView(bytes).sliced(from));
    parser.finish();
    // Arbitrary duration and HTTP status; the parser only passes them through to the response.
    run.response = parser.makeResponse(1.5, 200);
    return run;
}

// A stream with every kind of piece and characters of 2, 3 and 4 UTF-8 bytes.
QByteArray richStream()
{
    QByteArray s;
    s += ": keep-alive comment\n";
    s += "event: message\n";
    // The role yields no piece; only the reasoning text beside it does.
    s += dataLine(deltaChunk({{"role", "assistant"}, {"reasoning_content", QString::fromUtf8("思考 é 🦎")}}));
    s += "\n";
    s += dataLine(deltaChunk({{"content", QString::fromUtf8("你好，")}}));
    // Built by hand because dataLine puts a space after the colon, and this line has to do without
    // one.
    s += "data:" + QJsonDocument(deltaChunk({{"content", QString::fromUtf8("wörld 🌍")}})).toJson(QJsonDocument::Compact) + "\n";
    s += dataLine(toolDelta(0, {{"name", "search"}, {"arguments", ""}}, "call_1"));
    // The arguments are themselves JSON text, broken off here inside a string value. Neither
    // fragment parses alone, so they can only be joined as text.
    s += dataLine(toolDelta(0, {{"arguments", "{\"q\":\"蜥"}}));
    s += dataLine(toolDelta(0, {{"arguments", "蜴\"}"}}));
    s += dataLine(QJsonObject{{"error", QJsonObject{{"message", QString::fromUtf8("限流")}}}});
    s += "data: [DONE]\n";
    // Stands after [DONE] on purpose: the token counts must still be taken from it.
    s += dataLine(QJsonObject{{"choices", QJsonArray{}}, {"usage", QJsonObject{{"prompt_tokens", 12}, {"completion_tokens", 34}}}});
    return s;
}

} // namespace

class TestStreamParser : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void richStreamUnsplit()
    {
        const Run run = parseInPieces(richStream(), {});
        // Four pieces only: comments, event fields, blank lines, tool call deltas and usage reach
        // the callback as nothing.
        const QList<StreamPiece> expected{reasoning(QString::fromUtf8("思考 é 🦎")), answer(QString::fromUtf8("你好，")),
                                          answer(QString::fromUtf8("wörld 🌍")), failure(QString::fromUtf8("限流"))};
        QCOMPARE(run.pieces, expected);
        // The error piece carries the bare message, but in the content it is appended after a
        // blank line and a prefix. Reasoning stays out of the content.
        QCOMPARE(run.response.content, QString::fromUtf8("你好，wörld 🌍\n\n错误: 限流"));
        QCOMPARE(run.response.reasoningContent, std::optional<QString>(QString::fromUtf8("思考 é 🦎")));
        // QVERIFY returns from the test on failure, so the lines below never dereference an unset
        // optional.
        QVERIFY(run.response.toolCalls);
        QCOMPARE(run.response.toolCalls->size(), 1);
        // The extra parentheses keep the preprocessor from taking the commas in the braces as
        // macro arguments.
        QCOMPARE(run.response.toolCalls->first(),
                 (APIResponse::ToolCall{"call_1", "search", QString::fromUtf8("{\"q\":\"蜥蜴\"}")}));
        QCOMPARE(run.response.inputTokens, std::optional<qint64>(12));
        QCOMPARE(run.response.outputTokens, std::optional<qint64>(34));
        QVERIFY(!run.response.imageUrls);
        QCOMPARE(run.response.status, 200);
    }

    // Every single cut position, inside characters and inside "data:" included.
    void everySingleSplitGivesTheSameResult()
    {
        const QByteArray bytes = richStream();
        const Run reference = parseInPieces(bytes, {});
        // Runs from 1 to size - 1, so neither of the two pieces is empty.
        for (qsizetype cut = 1; cut < bytes.size(); ++cut) {
            // Compared by hand rather than with QCOMPARE, so that a failure names the byte where
            // the cut was made.
            const Run run = parseInPieces(bytes, {cut});
            if (run.pieces != reference.pieces || !(run.response == reference.response))
                QFAIL(qPrintable(QStringLiteral("differs when cut at byte %1").arg(cut)));
        }
    }

    void oneBytePiecesAndRandomSplits()
    {
        const QByteArray bytes = richStream();
        const Run reference = parseInPieces(bytes, {});
        QList<qsizetype> everyByte;
        // A cut before each byte but the first makes every feed exactly one byte long.
        for (qsizetype i = 1; i < bytes.size(); ++i)
            everyByte.append(i);
        const Run single = parseInPieces(bytes, everyByte);
        QCOMPARE(single.pieces, reference.pieces);
        QVERIFY(single.response == reference.response);

        // The fixed seed gives the same cuts on each run, so a failing round can be repeated.
        QRandomGenerator rng(20240611);
        for (int round = 0; round < 200; ++round) {
            // Each offset is cut with a chance of one in seven, giving pieces of about seven bytes
            // on average, with different cuts from round to round.
            QList<qsizetype> cuts;
            for (qsizetype i = 1; i < bytes.size(); ++i)
                if (rng.bounded(7) == 0)
                    cuts.append(i);
            const Run run = parseInPieces(bytes, cuts);
            QCOMPARE(run.pieces, reference.pieces);
            QVERIFY(run.response == reference.response);
        }
    }

    void lineHandling_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QList<StreamPiece>>("pieces");
        // The response's content, kept apart from the pieces because the two differ: reasoning is
        // missing from it and errors gain a prefix.
        QTest::addColumn<QString>("content");

        // A good line placed after a bad or skipped one, to show that parsing goes on.
        const QByteArray hi = dataLine(deltaChunk({{"content", "hi"}}));
        QTest::newRow("no space after colon") << QByteArray("data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n")
                                              << QList<StreamPiece>{answer("x")} << "x";
        QTest::newRow("payload is a list") << QByteArray("data: [1,2]\n") + hi << QList<StreamPiece>{answer("hi")} << "hi";
        QTest::newRow("payload is a number") << QByteArray("data: 42\n") << QList<StreamPiece>{} << "";
        QTest::newRow("payload is a quoted text") << QByteArray("data: \"text\"\n") << QList<StreamPiece>{} << "";
        QTest::newRow("payload is not JSON") << QByteArray("data: {oops\n") + hi << QList<StreamPiece>{answer("hi")} << "hi";
        QTest::newRow("lines after DONE still count") << QByteArray("data: [DONE]\n") + hi << QList<StreamPiece>{answer("hi")} << "hi";
        QTest::newRow("DONE with blanks") << QByteArray("data: \t[DONE]  \n") << QList<StreamPiece>{} << "";
        QTest::newRow("other fields skipped") << QByteArray("id: 7\nretry: 100\nevent: x\n: comment\n") + hi
                                              << QList<StreamPiece>{answer("hi")} << "hi";
        QTest::newRow("CRLF line ends") << QByteArray("data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\r\n\r\n")
                                        << QList<StreamPiece>{answer("c")} << "c";
        // An empty string is still a piece, unlike the null content in the next row, which gives
        // none.
        QTest::newRow("empty content still delivered") << dataLine(deltaChunk({{"content", ""}})) << QList<StreamPiece>{answer("")} << "";
        QTest::newRow("content null and reasoning")
            << dataLine(deltaChunk({{"content", QJsonValue::Null}, {"reasoning_content", "r"}}))
            << QList<StreamPiece>{reasoning("r")} << "";
        // Both texts of one delta are delivered, the answer first.
        QTest::newRow("content then reasoning of one delta")
            << dataLine(deltaChunk({{"content", "a"}, {"reasoning_content", "b"}}))
            << QList<StreamPiece>{answer("a"), reasoning("b")} << "a";
        // Each text part becomes its own piece; a part of another type is dropped even when it has
        // a text.
        QTest::newRow("content parts")
            << dataLine(deltaChunk({{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "p1"}},
                                                           QJsonObject{{"type", "other"}, {"text", "no"}},
                                                           QJsonObject{{"type", "text"}, {"text", "p2"}}}}}))
            << QList<StreamPiece>{answer("p1"), answer("p2")} << "p1p2";
        // Content given as a list is read only when the delta has no reasoning, whereas plain
        // string content beside reasoning is delivered, as in the row "content then reasoning of
        // one delta". QJsonObject sorts its keys, so the order written here does not reach the
        // stream.
        QTest::newRow("content parts ignored beside reasoning")
            << dataLine(deltaChunk({{"reasoning_content", "r"},
                                    {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "p1"}}}}}))
            << QList<StreamPiece>{reasoning("r")} << "";
        // Without a message the error object is passed over and the choices of the same event are
        // read as usual.
        QTest::newRow("error without message is no error")
            << dataLine(QJsonObject{{"error", QJsonObject{{"code", 1}}}, {"choices", QJsonArray{QJsonObject{{"delta", QJsonObject{{"content", "ok"}}}}}}})
            << QList<StreamPiece>{answer("ok")} << "ok";
        QTest::newRow("error object skips its choices")
            << dataLine(QJsonObject{{"error", QJsonObject{{"message", "bad"}}}, {"choices", QJsonArray{QJsonObject{{"delta", QJsonObject{{"content", "ok"}}}}}}})
            << QList<StreamPiece>{failure("bad")} << "\n\n错误: bad";
        // A piece's kind comes from where its text stood in the event, never from the text.
        const QString reasoningLike = QChar(0x02) + QStringLiteral("REASONING:x");
        QTest::newRow("answer text that looks like reasoning")
            << dataLine(deltaChunk({{"content", reasoningLike}})) << QList<StreamPiece>{answer(reasoningLike)}
            << reasoningLike;
        // The text equals what a real error would add to the content, so only the kind of the
        // piece tells the two apart.
        QTest::newRow("answer text that looks like an error")
            << dataLine(deltaChunk({{"content", "\n\n错误: y"}})) << QList<StreamPiece>{answer("\n\n错误: y")}
            << "\n\n错误: y";
        QTest::newRow("reasoning text that looks like an error")
            << dataLine(deltaChunk({{"reasoning_content", "\n\n错误: z"}})) << QList<StreamPiece>{reasoning("\n\n错误: z")}
            << "";
        QTest::newRow("choices not objects") << QByteArray("data: {\"choices\":[1]}\n") << QList<StreamPiece>{} << "";
        QTest::newRow("delta not an object") << QByteArray("data: {\"choices\":[{\"delta\":3}]}\n") << QList<StreamPiece>{} << "";
        QTest::newRow("only first choice read")
            << QByteArray("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}},{\"delta\":{\"content\":\"b\"}}]}\n")
            << QList<StreamPiece>{answer("a")} << "a";
        // The tail is parsed in finish(), since no line feed ever closes it.
        QTest::newRow("last line without line feed")
            << hi + "data: {\"choices\":[{\"delta\":{\"content\":\"tail\"}}]}" << QList<StreamPiece>{answer("hi"), answer("tail")} << "hitail";
        // finish() tries the open line too, but its JSON is cut short, so it adds nothing and "hi"
        // stays.
        QTest::newRow("last line unterminated and broken")
            << hi + "data: {\"choices\":[{\"del" << QList<StreamPiece>{answer("hi")} << "hi";
    }

    void lineHandling()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QList<StreamPiece>, pieces);
        QFETCH(QString, content);
        const Run run = parseInPieces(stream, {});
        QCOMPARE(run.pieces, pieces);
        QCOMPARE(run.response.content, content);
    }

    void invalidUtf8BecomesReplacementCharacter()
    {
        // An invalid byte inside the JSON text of a line: the line still parses.
        QByteArray line = "data: {\"choices\":[{\"delta\":{\"content\":\"a";
        // 0xFF can occur nowhere in UTF-8. It is appended on its own because in a literal "\xFFb"
        // the b would be read as another hex digit.
        line += char(0xFF);
        // E4 BD opens a three-byte character whose third byte is missing. The quote that follows
        // must survive the decoding, or the JSON string would never close.
        line += "b\xE4\xBD\"}}]}\n"; // a lone lead byte and a truncated sequence
        const Run run = parseInPieces(line, {});
        QCOMPARE(run.pieces.size(), 1);
        QVERIFY(run.pieces.first().text.startsWith(QStringLiteral("a") + QChar(0xFFFD) + QStringLiteral("b")));
        // Only the end is checked, so the test leaves open whether the truncated sequence becomes
        // one replacement character or two.
        QVERIFY(run.pieces.first().text.endsWith(QChar(0xFFFD)));
    }

    void usageAndStatus()
    {
        // Works without a callback; the counts can be read between feeds, before finish().
        StreamChunkParser parser;
        parser.feed(dataLine(QJsonObject{{"choices", QJsonArray{}}, {"usage", QJsonObject{{"prompt_tokens", 5}, {"completion_tokens", 6}}}}));
        QCOMPARE(parser.inputTokens(), std::optional<qint64>(5));
        QCOMPARE(parser.outputTokens(), std::optional<qint64>(6));
        // A later usage without completion tokens clears the output count.
        parser.feed(dataLine(QJsonObject{{"usage", QJsonObject{{"prompt_tokens", 7}}}}));
        QCOMPARE(parser.inputTokens(), std::optional<qint64>(7));
        QCOMPARE(parser.outputTokens(), std::nullopt);
        // Non-integers do not count; null usage changes nothing.
        parser.feed(dataLine(QJsonObject{{"usage", QJsonObject{{"prompt_tokens", 1.5}, {"completion_tokens", "3"}}}}));
        QCOMPARE(parser.inputTokens(), std::nullopt);
        parser.feed(dataLine(QJsonObject{{"usage", QJsonObject{{"prompt_tokens", 9}, {"completion_tokens", 10}}}}));
        // Null is not the same as an object with missing counts: the 9 set just before has to
        // stay.
        parser.feed(QByteArray("data: {\"usage\":null}\n"));
        QCOMPARE(parser.inputTokens(), std::optional<qint64>(9));
        // An unterminated last line with usage counts.
        parser.feed(QByteArray("data: {\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":12}}"));
        // The last line has no line feed, so the counts 11 and 12 appear only after this call.
        parser.finish();
        const APIResponse r = parser.makeResponse(0.25, 401);
        QCOMPARE(r.inputTokens, std::optional<qint64>(11));
        QCOMPARE(r.outputTokens, std::optional<qint64>(12));
        QCOMPARE(r.status, 401);
        QCOMPARE(r.duration, 0.25);
        QVERIFY(!r.reasoningContent);
        QVERIFY(!r.toolCalls);
    }

    void noUsageNoReasoning()
    {
        // The empty reasoning is still delivered as a piece, which makes two pieces with "x", yet
        // it leaves the response's reasoning unset.
        const Run run = parseInPieces(dataLine(deltaChunk({{"reasoning_content", ""}})) + dataLine(deltaChunk({{"content", "x"}})), {});
        QCOMPARE(run.response.inputTokens, std::nullopt);
        QCOMPARE(run.response.outputTokens, std::nullopt);
        QVERIFY(!run.response.reasoningContent); // only empty reasoning pieces
        QCOMPARE(run.pieces.size(), 2);
    }

    void imagesFromDeltas()
    {
        // Has to exist before the parse to catch the lines logged during it.
        LogCapture log;
        // 24 characters of prefix and 176 of filler make 200, well over the 50 that the log line
        // shows.
        const QString longUrl = "https://img.example.org/" + QString(176, QLatin1Char('a'));
        QCOMPARE(longUrl.size(), 200);
        QByteArray s = dataLine(deltaChunk({{"images", QJsonArray{QJsonObject{{"type", "image_url"}, {"image_url", QJsonObject{{"url", longUrl}}}},
                                                                   QJsonObject{{"type", "other"}}}}}));
        // The second way an image arrives: as a part of a content list instead of in delta.images.
        s += dataLine(deltaChunk({{"content", QJsonArray{QJsonObject{{"type", "image_url"}, {"image_url", QJsonObject{{"url", "u2"}}}}}}}));
        const Run run = parseInPieces(s, {});
        // Both sources feed one list in order of arrival, and the long URL is kept whole; only the
        // log shortens it.
        QCOMPARE(run.response.imageUrls, std::optional<QStringList>(QStringList{longUrl, "u2"}));
        QVERIFY(run.pieces.isEmpty());
        QVERIFY(log.contains("[Streaming] Image URL from delta.images: " + longUrl.left(50) + "..."));
    }

    void toolCallAssembly_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QList<APIResponse::ToolCall>>("calls");

        using TC = APIResponse::ToolCall;
        // The first delta opens the call with empty arguments and the later ones append: "" +
        // {"a": + 1} gives {"a":1}.
        QTest::newRow("fragments joined")
            << dataLine(toolDelta(0, {{"name", "f"}, {"arguments", ""}}, "id0")) + dataLine(toolDelta(0, {{"arguments", "{\"a\":"}}))
                   + dataLine(toolDelta(0, {{"arguments", "1}"}}))
            << QList<TC>{{"id0", "f", "{\"a\":1}"}};
        // A later name replaces the earlier one, so f then g gives g and not fg, while the empty
        // id leaves id0 in place.
        QTest::newRow("empty id keeps the id, empty name empties it")
            << dataLine(toolDelta(0, {{"name", "f"}}, "id0")) + dataLine(toolDelta(0, {{"name", "g"}}, ""))
            << QList<TC>{{"id0", "g", ""}};
        // Slots 0 and 1 come into being without a name and are left out, so the list has one
        // entry, not three.
        QTest::newRow("first index 2 makes room, unnamed dropped")
            << dataLine(toolDelta(2, {{"name", "c"}}, "id2"))
            << QList<TC>{{"id2", "c", ""}};
        // The result follows the index, not the order in which the fragments arrived: A for call 0
        // comes last in the stream but first in the list.
        QTest::newRow("two calls interleaved")
            << dataLine(toolDelta(0, {{"name", "a"}}, "i0")) + dataLine(toolDelta(1, {{"name", "b"}}, "i1"))
                   + dataLine(toolDelta(1, {{"arguments", "B"}})) + dataLine(toolDelta(0, {{"arguments", "A"}}))
            << QList<TC>{{"i0", "a", "A"}, {"i1", "b", "B"}};
        QTest::newRow("delta without function skipped")
            << dataLine(deltaChunk({{"tool_calls", QJsonArray{QJsonObject{{"index", 0}, {"id", "x"}}}}}))
            << QList<TC>{};
        // Neither the text "0" nor 0.5 is rounded or converted to slot 0.
        QTest::newRow("index not an integer skipped")
            << dataLine(toolDelta(QJsonValue("0"), {{"name", "f"}}, "x")) + dataLine(toolDelta(0.5, {{"name", "f"}}, "y"))
            << QList<TC>{};
        QTest::newRow("negative index ignored")
            << dataLine(toolDelta(-1, {{"name", "f"}}, "x")) + dataLine(toolDelta(0, {{"name", "g"}}, "y"))
            << QList<TC>{{"y", "g", ""}};
        // Slots run from 0 to 127. Index 128 stays out of the list, while 127 is the last one
        // taken and the unnamed slots between are dropped.
        QTest::newRow("index at the cap ignored")
            << dataLine(toolDelta(0, {{"name", "a"}}, "i0")) + dataLine(toolDelta(128, {{"name", "far"}}, "x"))
                   + dataLine(toolDelta(127, {{"name", "edge"}}, "e"))
            << QList<TC>{{"i0", "a", ""}, {"e", "edge", ""}};
        // The cap is on the index itself, not on how far one step goes: 64 is taken, while 128 and
        // 192 are refused although each is just 64 further.
        QTest::newRow("indexes climbing in steps stop at the cap")
            << dataLine(toolDelta(0, {{"name", "a"}}, "i0")) + dataLine(toolDelta(64, {{"name", "b"}}, "i64"))
                   + dataLine(toolDelta(128, {{"name", "c"}}, "i128")) + dataLine(toolDelta(192, {{"name", "d"}}, "i192"))
            << QList<TC>{{"i0", "a", ""}, {"i64", "b", ""}};
        // 2^40 narrowed to 32 bits would be 0 and pass for a valid slot, so the range must be
        // checked on the wide value.
        QTest::newRow("huge index ignored")
            << dataLine(toolDelta(double(1LL << 40), {{"name", "f"}}, "x")) << QList<TC>{};
        // Arguments sent as an object are not turned into text; the call remains, with empty
        // arguments.
        QTest::newRow("arguments not text ignored")
            << dataLine(toolDelta(0, {{"name", "f"}, {"arguments", QJsonObject{{"a", 1}}}}, "i"))
            << QList<TC>{{"i", "f", ""}};
    }

    void toolCallAssembly()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QList<APIResponse::ToolCall>, calls);
        const Run run = parseInPieces(stream, {});
        // No calls at all is an unset optional, so callers need only test for presence.
        if (calls.isEmpty())
            QVERIFY(!run.response.toolCalls); // never an empty list
        else
            QCOMPARE(*run.response.toolCalls, calls);
    }

    // Every call past the limit is kept to be answered as refused, in the order of its index,
    // however many there are and however far apart: its id and name, never its arguments. The
    // log names the first few of their updates only.
    void callsPastTheLimitAreEachKept_data()
    {
        QTest::addColumn<QList<qint64>>("indexes"); // of named calls, as streamed; a negative one unnamed
        QTest::addColumn<QList<qint64>>("run");
        QTest::addColumn<QList<qint64>>("refused");
        // Splits 0..1999 at the limit: 0..127 are expected to run, 128..1999 to be refused.
        QList<qint64> all, first, rest;
        for (qint64 i = 0; i < 2000; ++i)
            (i < 128 ? first : rest).append(i);
        all = first + rest;
        QTest::newRow("2,000 calls") << all << first << rest;
        // Refused calls come back sorted by index, 130 before 5000, although 5000 was streamed
        // first.
        QTest::newRow("indexes far apart, out of order")
            << QList<qint64>{0, 5000, 130, qint64(1) << 40, 127} << QList<qint64>{0, 127}
            << QList<qint64>{130, 5000, qint64(1) << 40};
        // -1025 streams index 1025 without a name, and it turns up in neither list. With nothing
        // to run, the list of calls is unset.
        QTest::newRow("only past the limit, one never named")
            << QList<qint64>{1024, -1025, 128} << QList<qint64>{} << QList<qint64>{128, 1024};
    }
    void callsPastTheLimitAreEachKept()
    {
        QFETCH(QList<qint64>, indexes);
        QFETCH(QList<qint64>, run);
        QFETCH(QList<qint64>, refused);
        QByteArray stream;
        for (const qint64 signedIndex : std::as_const(indexes)) {
            // The sign is only a marker for the test; the stream gets the absolute value. Index 0
            // therefore cannot be marked as unnamed.
            const qint64 i = std::abs(signedIndex);
            const QString n = QString::number(i);
            // The id is sent even for an unnamed call, so it is the missing name alone that keeps
            // the call out.
            stream += dataLine(toolDelta(double(i), signedIndex >= 0 ? QJsonObject{{"name", "f" + n}} : QJsonObject{}, "id" + n));
            stream += dataLine(toolDelta(double(i), {{"arguments", "{\"n\":" + n + "}"}}));
        }
        LogCapture log;
        const Run parsed = parseInPieces(stream, {});
        QList<APIResponse::ToolCall> runCalls, refusedCalls;
        for (const qint64 i : std::as_const(run))
            runCalls.append({"id" + QString::number(i), "f" + QString::number(i), "{\"n\":" + QString::number(i) + "}"});
        // Refused calls carry "{}" in place of the arguments streamed for them.
        for (const qint64 i : std::as_const(refused))
            refusedCalls.append({"id" + QString::number(i), "f" + QString::number(i), "{}"});
        // value_or makes an unset list compare equal to an empty one; for refused calls, presence
        // is checked separately below.
        QCOMPARE(parsed.response.toolCalls.value_or(QList<APIResponse::ToolCall>()), runCalls);
        QCOMPARE(parsed.response.refusedToolCalls.value_or(QList<APIResponse::ToolCall>()), refusedCalls);
        QCOMPARE(parsed.response.refusedToolCalls.has_value(), !refused.isEmpty()); // never an empty list
        // For the 2,000 calls the count is 2 * 128 + min(10, 2 * 1872) = 266; for the far apart
        // indexes it is 2 * 2 + min(10, 6) = 10. The unnamed call's updates count as well.
        int updates = 0;
        for (const QString& l : log.lines())
            updates += l.startsWith("[Streaming] Tool call update") ? 1 : 0;
        // two updates a call: those that run all logged, those refused the first ten
        QCOMPARE(updates, 2 * int(run.size()) + std::min(10, 2 * int(indexes.size() - run.size())));
    }

    void ignoredIndexLogsOneLine()
    {
        LogCapture log;
        // The result is dropped, as only the log matters here.
        parseInPieces(dataLine(toolDelta(-3, {{"name", "f"}}, "x")) + dataLine(toolDelta(-1024, {{"name", "f"}}, "x")), {});
        int ignored = 0;
        for (const QString& l : log.lines())
            ignored += l.startsWith("[Streaming] Ignored tool call delta") ? 1 : 0;
        // Two ignored deltas and two lines: one each, however far below zero the index is.
        QCOMPARE(ignored, 2);
    }

    void splitterScansOnlyNewBytes()
    {
        // Lines come out whole whatever the pieces; pending bytes are only the open line.
        StreamLineSplitter splitter;
        QList<QByteArray> lines;
        // Copies the line, since the view is only lent for the call and may point into a buffer
        // that the splitter reuses.
        auto sink = [&](QByteArrayView l) { lines.append(l.toByteArray()); };
        splitter.feed("ab", sink);
        splitter.feed("c\nde", sink);
        // "abc" has gone out, and only the open "de" is held.
        QCOMPARE(splitter.pendingSize(), 2);
        // The first line feed closes "de", the second gives an empty line, and "f" stays open
        // until finish() delivers it.
        splitter.feed("\n\nf", sink);
        splitter.finish(sink);
        QCOMPARE(lines, (QList<QByteArray>{"abc", "de", "", "f"}));
        QCOMPARE(splitter.pendingSize(), 0);
    }

    // A line that never ends grows its buffer up to the limit and no further, whatever the
    // pieces: a buffer doubled past the limit (or copied beside the old one) would make one
    // endless line cost up to twice the limit. A line exactly at the limit still comes out whole.
    void endlessLineHoldsNoMoreThanTheLimit_data()
    {
        QTest::addColumn<qsizetype>("limit");
        QTest::addColumn<qsizetype>("piece");
        // 300, 600 and 900 bytes fit and 1200 does not; doubling a full buffer of 600 would
        // already reserve 1200.
        QTest::newRow("pieces that double past the limit") << qsizetype(1000) << qsizetype(300);
        // The only row of the 1000-byte ones that fills the line to exactly 1000 before the next
        // feed is refused.
        QTest::newRow("one byte at a time") << qsizetype(1000) << qsizetype(1);
        QTest::newRow("a piece just under the limit") << qsizetype(1000) << qsizetype(999);
        QTest::newRow("the stream limit, pieces of odd size")
            << StreamLineSplitter::kMaxLineBytes << qsizetype(3000017);
    }
    void endlessLineHoldsNoMoreThanTheLimit()
    {
        QFETCH(qsizetype, limit);
        QFETCH(qsizetype, piece);
        // Holds no line feed, so no feed of it can ever complete a line.
        const QByteArray bytes(piece, 'x');
        int lines = 0;
        const auto count = [&](QByteArrayView) { ++lines; };

        StreamLineSplitter endless(limit);
        qsizetype fed = 0;
        // feed() returns false once the line would pass the limit, which ends the loop. Until then
        // everything fed must be pending.
        while (endless.feed(bytes, count)) {
            fed += piece;
            QCOMPARE(endless.pendingSize(), fed);
            QVERIFY2(endless.pendingCapacity() <= limit,
                     qPrintable(QStringLiteral("%1 bytes held for a line of %2").arg(endless.pendingCapacity()).arg(fed)));
        }
        // The refusal comes at the first piece that does not fit, neither earlier nor later: with
        // pieces of 300, 900 <= 1000 and 1200 > 1000.
        QVERIFY(fed <= limit && fed + piece > limit);
        QVERIFY(endless.overflowed());
        // Overflow gives the buffer back at once, and the part already held is never delivered as
        // a line.
        QCOMPARE(endless.pendingCapacity(), 0);
        QCOMPARE(lines, 0);

        // Needs a splitter of its own, as the other one has overflowed.
        StreamLineSplitter atTheLimit(limit);
        // -1 tells a callback that never ran from one that got an empty line.
        qsizetype whole = -1;
        // The last piece is shortened to land exactly on the limit: 300, 300, 300, then 100.
        for (qsizetype left = limit; left > 0; left -= piece)
            QVERIFY(atTheLimit.feed(QByteArrayView(bytes).first(qMin(piece, left)), count));
        QVERIFY(atTheLimit.pendingCapacity() <= limit);
        // The line feed does not count towards the limit, so a full line can still be closed, and
        // it arrives without its terminator.
        QVERIFY(atTheLimit.feed("\n", [&](QByteArrayView line) { whole = line.size(); }));
        QCOMPARE(whole, limit);
    }
};


// The class is declared in a .cpp file, so the moc output for its Q_OBJECT has to be included
// here, after the class.
TEGU_TEST_MAIN(TestStreamParser)
#include "test_stream_parser.moc"
