/*
 * Feeds raw reply bytes to the chat_response parsers and checks the value or error that comes
 * back, with no network involved. Most checks come in pairs: a slot ending in _data fills a table,
 * and QtTest runs the slot of the same name once for each row. Chat bodies come from one small
 * builder or from raw literals where the shape itself is wrong. The class holds no state, so each
 * slot stands alone and can run in any order.
 */
#include "common/test_main.h"
#include "model_client/chat_response.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace tegu;

// Lets the test tables hold AIServiceError values in a QVariant, which addColumn and QFETCH need.
// It has to stand outside any namespace, as it specialises a Qt template.
Q_DECLARE_METATYPE(tegu::AIServiceError)

namespace {
// Wraps message as the one entry of "choices" and adds the keys of extra beside it at the top
// level. A "choices" key in extra would replace the built one, since insert overwrites.
QByteArray completionBody(const QJsonObject& message, const QJsonObject& extra = {})
{
    QJsonObject o{{"choices", QJsonArray{QJsonObject{{"index", 0}, {"message", message}}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), it.value());
    // Compact output has no line breaks or padding, so the rows that cut a body by a byte count
    // know exactly which closing brackets they remove.
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}
using TC = APIResponse::ToolCall;
} // namespace

class TestResponseParsing : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void errorDescriptions_data()
    {
        // The column names must match the QFETCH names below, and each row must stream its values
        // in column order. A plain literal is stored as a QString, so it fits the text column.
        QTest::addColumn<AIServiceError>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("server") << AIServiceError::serverError(503) << "服务器错误 (HTTP 503)";
        QTest::newRow("task failed") << AIServiceError::asyncTaskFailed("boom") << "任务失败: boom";
        // With empty data the description is empty too; no general text takes its place.
        QTest::newRow("with data empty") << AIServiceError::invalidResponseWithData("") << "";
        // The first argument is the raw reply and the second the parser's reason. The heading for
        // the raw data stays even when there is nothing to put under it.
        QTest::newRow("parse empty raw") << AIServiceError::parseError("", "bad") << "JSON 解析失败：bad\n\n原始响应数据：\n";
        QTest::newRow("placeholder") << AIServiceError::asyncTaskPlaceholderMissing("data.id")
                                     << "无法从初始响应中提取占位符字段: data.id";
        QTest::newRow("url") << AIServiceError::invalidURL() << "无效的 API 地址";
        QTest::newRow("no data") << AIServiceError::noData() << "未收到响应数据";
        QTest::newRow("response") << AIServiceError::invalidResponse() << "响应格式错误";
        QTest::newRow("request") << AIServiceError::invalidRequest() << "无效的请求参数";
        QTest::newRow("status api") << AIServiceError::asyncTaskMissingStatusApi() << "异步任务缺少任务状态查询 API";
        QTest::newRow("http error") << AIServiceError::httpError(401, "Invalid key") << "请求失败 (HTTP 401): Invalid key";
    }
    void errorDescriptions()
    {
        QFETCH(AIServiceError, error);
        QFETCH(QString, text);
        QCOMPARE(error.errorDescription(), text);
        // Wrapping the error in a ModelError must leave its text unchanged, with nothing added in
        // front or behind.
        QCOMPARE(ModelError::fromService(error).localizedDescription(), text);
    }

    void nonStreaming_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("ok");
        // Read only by rows whose ok is false; the 0 in the successful rows is a filler. The enum
        // is stored as an int and cast back in the test.
        QTest::addColumn<int>("errorCase");
        QTest::addColumn<QString>("content");
        QTest::addColumn<int>("toolCalls"); // -1: none
        QTest::addColumn<QStringList>("images");

        const int none = -1;
        const int invalid = int(AIServiceError::Case::InvalidResponseWithData);
        // The body alone would parse, so this row shows that a 502 is refused on its status.
        QTest::newRow("502 with valid body") << completionBody({{"content", "x"}}) << 502 << false
                                             << int(AIServiceError::Case::ServerError) << "" << none << QStringList{};
        QTest::newRow("plain content") << completionBody({{"content", "hello"}}) << 200 << true << 0 << "hello" << none << QStringList{};
        // A null content reads as an empty string. The second call has no "type" and still counts,
        // hence 2.
        QTest::newRow("null content with two calls")
            << completionBody({{"content", QJsonValue::Null},
                               {"tool_calls", QJsonArray{QJsonObject{{"id", "a"}, {"type", "function"}, {"function", QJsonObject{{"name", "f"}, {"arguments", "{}"}}}},
                                                         QJsonObject{{"id", "b"}, {"function", QJsonObject{{"name", "g"}, {"arguments", "[]"}}}}}}})
            << 200 << true << 0 << "" << 2 << QStringList{};
        // An empty list in the reply stays a list of size 0, which is distinct from the unset
        // optional that none (-1) stands for.
        QTest::newRow("empty tool call list")
            << completionBody({{"content", "c"}, {"tool_calls", QJsonArray{}}}) << 200 << true << 0 << "c" << 0 << QStringList{};
        // Of the three calls the first has no id and the second has an object where the arguments
        // string belongs, so both are dropped. The third has an empty arguments string, which is
        // accepted, so 1 remains and the reply still succeeds.
        QTest::newRow("incomplete calls skipped")
            << completionBody({{"tool_calls", QJsonArray{QJsonObject{{"function", QJsonObject{{"name", "f"}, {"arguments", "{}"}}}},
                                                         QJsonObject{{"id", "b"}, {"function", QJsonObject{{"name", "g"}, {"arguments", QJsonObject{}}}}},
                                                         QJsonObject{{"id", "c"}, {"function", QJsonObject{{"name", "h"}, {"arguments", ""}}}}}}})
            << 200 << true << 0 << "" << 1 << QStringList{};
        // Text parts are joined in order with no separator, "a" and "b" giving "ab", while the
        // image between them goes to the image list and leaves no trace in the text.
        QTest::newRow("content parts")
            << completionBody({{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "a"}},
                                                      QJsonObject{{"type", "image_url"}, {"image_url", QJsonObject{{"url", "u"}}}},
                                                      QJsonObject{{"type", "text"}, {"text", "b"}}}}})
            << 200 << true << 0 << "ab" << none << QStringList{"u"};
        // Unlike the 502 above, a 400 does not decide the outcome by itself: a usable message
        // wins, and the result keeps 400 as its status.
        QTest::newRow("400 with a message is still read")
            << completionBody({{"content", "odd"}}) << 400 << true << 0 << "odd" << none << QStringList{};
        QTest::newRow("401 error object") << QByteArray(R"({"error":{"message":"bad key"}})") << 401 << false << invalid << ""
                                          << none << QStringList{};
        QTest::newRow("empty choices") << QByteArray(R"({"choices":[]})") << 200 << false << invalid << "" << none << QStringList{};
        // A "delta" is the shape of a streamed piece and does not stand in for "message" here.
        QTest::newRow("choice without message") << QByteArray(R"({"choices":[{"delta":{}}]})") << 200 << false << invalid << ""
                                                << none << QStringList{};
        // This is valid JSON of the wrong shape, so it counts as an invalid response and not as a
        // parse error.
        QTest::newRow("top-level array") << QByteArray("[1]") << 200 << false << invalid << "" << none << QStringList{};
        QTest::newRow("html page") << QByteArray("<html>oops</html>") << 200 << false
                                   << int(AIServiceError::Case::ParseErrorWithRequest) << "" << none << QStringList{};
        QTest::newRow("empty body") << QByteArray() << 200 << false << int(AIServiceError::Case::NoData) << "" << none
                                    << QStringList{};
        // A body whose JSON stops short is a cut answer, not a wrong one.
        const int cut = int(AIServiceError::Case::IncompleteReply);
        // The text holds brackets of its own, so a search for the end of the JSON that ignored
        // string quoting would be misled by the rows below.
        const QByteArray whole = completionBody({{"content", "你好 } ]"}});
        // The body ends in "}}]}. Dropping three bytes leaves the message object closed but the
        // choice, the array and the outer object open.
        QTest::newRow("JSON cut short") << whole.chopped(3) << 200 << false << cut << "" << none << QStringList{};
        // indexOf counts bytes, so this keeps the first of the character's three UTF-8 bytes. The
        // broken character must still be reported as a cut reply.
        QTest::newRow("JSON cut inside a character") << whole.left(whole.indexOf("你") + 1) << 200 << false << cut << ""
                                                     << none << QStringList{};
        // The first closing brace in the body is the one inside the text, so the cut body ends in
        // a bracket while its string is still open.
        QTest::newRow("JSON cut after a bracket in a string") << whole.left(whole.indexOf("}") + 1) << 200 << false << cut
                                                              << "" << none << QStringList{};
        // The outer object is complete here, so the stray bracket makes the body wrong, not cut
        // short.
        QTest::newRow("whole JSON with more after it") << whole + "]" << 200 << false
                                                       << int(AIServiceError::Case::ParseErrorWithRequest) << "" << none
                                                       << QStringList{};
    }

    void nonStreaming()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(bool, ok);
        QFETCH(int, errorCase);
        QFETCH(QString, content);
        QFETCH(int, toolCalls);
        QFETCH(QStringList, images);
        const ModelResult r = chat_response::parseChatCompletionResponse(body, status, R"({"model":"m"})", 0.5);
        // A failed QCOMPARE leaves the slot, so below this line error() and value() are each read
        // only for the outcome that has them.
        QCOMPARE(r.isOk(), ok);
        if (!ok) {
            QVERIFY(r.error().isService(AIServiceError::Case(errorCase)));
            return;
        }
        QCOMPARE(r.value().content, content);
        QCOMPARE(r.value().status, status);
        QCOMPARE(r.value().duration, 0.5);
        if (toolCalls < 0)
            QVERIFY(!r.value().toolCalls);
        else
            QCOMPARE(r.value().toolCalls->size(), toolCalls);
        // A reply without images must leave the optional unset; a present but empty list would
        // fail here.
        if (images.isEmpty())
            QVERIFY(!r.value().imageUrls);
        else
            QCOMPARE(*r.value().imageUrls, images);
        QVERIFY(!r.value().videoUrls);
    }

    void nonStreamingDetails()
    {
        const QByteArray body = completionBody(
            {{"content", "x"}, {"reasoning_content", "why"},
             {"tool_calls", QJsonArray{QJsonObject{{"id", "a"}, {"function", QJsonObject{{"name", "f"}, {"arguments", "{\"k\":1}"}}}}}}},
            {{"usage", QJsonObject{{"prompt_tokens", 3}}}});
        const ModelResult r = chat_response::parseChatCompletionResponse(body, std::nullopt, {}, 1);
        QVERIFY(r.isOk());
        QCOMPARE(r.value().status, 200); // no HTTP response
        QCOMPARE(r.value().inputTokens, std::optional<qint64>(3));
        // The usage object gives only the prompt count, so the output count must stay unset and
        // not become 0.
        QCOMPARE(r.value().outputTokens, std::nullopt);
        QCOMPARE(r.value().reasoningContent, std::optional<QString>("why"));
        // The arguments stay the JSON text the model sent, not a parsed object. The extra
        // parentheses keep the macro from splitting the braced value at its commas.
        QCOMPARE(r.value().toolCalls->first(), (TC{"a", "f", "{\"k\":1}"}));

        const ModelResult noUsage = chat_response::parseChatCompletionResponse(completionBody({{"content", "x"}}), 200, {}, 1);
        QCOMPARE(noUsage.value().inputTokens, std::nullopt);
        QVERIFY(!noUsage.value().reasoningContent);
    }

    // A whole reply calling 2,000 tools: the first 128 run, every one after them is kept, in
    // order, to be answered as refused, without its arguments.
    void everyCallPastTheLimitIsKept()
    {
        QJsonArray calls;
        // The number goes into the id, the name and the arguments, so a lost, swapped or mixed-up
        // call shows in the comparison.
        for (int i = 0; i < 2000; ++i)
            calls.append(QJsonObject{{"id", QStringLiteral("id%1").arg(i)},
                                     {"function", QJsonObject{{"name", QStringLiteral("f%1").arg(i)},
                                                              {"arguments", QStringLiteral("{\"n\":%1}").arg(i)}}}});
        const ModelResult r = chat_response::parseChatCompletionResponse(completionBody({{"tool_calls", calls}}), 200, {}, 1);
        QVERIFY(r.isOk());
        QList<TC> run, refused;
        for (int i = 0; i < 2000; ++i) {
            // Call 127 is the last to run and keeps {"n":127}; call 128 is the first refused and
            // carries {} instead. That makes 1,872 refused calls.
            if (i < 128)
                run.append({QStringLiteral("id%1").arg(i), QStringLiteral("f%1").arg(i), QStringLiteral("{\"n\":%1}").arg(i)});
            else
                refused.append({QStringLiteral("id%1").arg(i), QStringLiteral("f%1").arg(i), QStringLiteral("{}")});
        }
        // value_or turns an unset list into an empty one, so a missing list fails as a mismatch
        // instead of dereferencing an empty optional.
        QCOMPARE(r.value().toolCalls.value_or(QList<TC>()), run);
        QCOMPARE(r.value().refusedToolCalls.value_or(QList<TC>()), refused);
    }

    void errorTextsQuoteRequestAndReply()
    {
        // The four base64 characters hold 3 bytes. The error text must give that size in place of
        // the payload while keeping the data URL's prefix.
        const QByteArray request = R"({"messages":[{"content":[{"image_url":{"url":"data:image/png;base64,QUJD"}}]}]})";
        const ModelResult r = chat_response::parseChatCompletionResponse(QByteArray(R"({"error":{"message":"bad key"}})"), 401, request, 1);
        const QString text = r.error().localizedDescription();
        QVERIFY(text.startsWith("请求Body：\n"));
        QVERIFY(text.contains("data:image/png;base64,…(3 bytes)"));
        QVERIFY(!text.contains("QUJD"));
        QVERIFY(text.contains("\n\n响应数据：\n{\"error\":{\"message\":\"bad key\"}}"));

        // The bytes 0xFF and 0xFE never occur in UTF-8. The length of 8 counts those two and the
        // six characters of the tag.
        QByteArray notUtf8("\xFF\xFE<html>", 8);
        const ModelResult p = chat_response::parseChatCompletionResponse(notUtf8, 200, {}, 1);
        QVERIFY(p.error().isService(AIServiceError::Case::ParseErrorWithRequest));
        QVERIFY(p.error().localizedDescription().contains("无法解析响应数据"));
        QVERIFY(p.error().localizedDescription().contains("无请求数据"));
        QVERIFY(p.error().localizedDescription().contains("\n\n解析错误："));

        // A very long reply is capped in the text.
        const QByteArray huge = "<p>" + QByteArray(100000, 'x');
        const ModelResult h = chat_response::parseChatCompletionResponse(huge, 200, {}, 1);
        // The reply is 100,003 bytes long. The bound leaves room for the headings and the parser's
        // message around the quoted part.
        QVERIFY(h.error().localizedDescription().size() < 25000);
    }

    void streamedErrorBodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message"); // empty: none
        QTest::newRow("openai style") << QByteArray(R"({"error":{"message":"Invalid API key","type":"auth"}})") << "Invalid API key";
        QTest::newRow("error text") << QByteArray(R"({"error":"quota exceeded"})") << "quota exceeded";
        QTest::newRow("message only") << QByteArray(R"({"message":"not found"})") << "not found";
        QTest::newRow("html") << QByteArray("<html>403</html>") << "";
        QTest::newRow("error without message") << QByteArray(R"({"error":{"code":1}})") << "";
        // The function expects the whole body to be JSON: an error inside a "data:" line is not
        // unwrapped, so no message is found.
        QTest::newRow("event stream") << QByteArray("data: {\"error\":{\"message\":\"x\"}}\n\n") << "";
    }
    void streamedErrorBodies()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        const auto m = chat_response::errorMessageOf(body);
        // An empty string in the table means that the optional must be unset, so a row cannot ask
        // for a message that is present but empty.
        if (message.isEmpty())
            QVERIFY(!m);
        else
            QCOMPARE(m, std::optional<QString>(message));
    }

    void embeddings_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QList<double>>("vector");
        // The two negative codes share this column with the enum's values, so no AIServiceError
        // case may take -1 or -2.
        QTest::addColumn<int>("error"); // -1 ok, -2 JSON parser error, else the case

        const int resp = int(AIServiceError::Case::InvalidResponse);
        QTest::newRow("vector") << QByteArray(R"({"data":[{"embedding":[0.1,0.2]}]})") << QList<double>{0.1, 0.2} << -1;
        QTest::newRow("first only") << QByteArray(R"({"data":[{"embedding":[1]},{"embedding":[2]}]})") << QList<double>{1} << -1;
        QTest::newRow("integers") << QByteArray(R"({"data":[{"embedding":[1,2]}],"usage":{}})") << QList<double>{1.0, 2.0} << -1;
        // One element that is not a number rejects the whole vector, as skipping it would yield a
        // vector of the wrong length.
        QTest::newRow("string element") << QByteArray(R"({"data":[{"embedding":[1,"2"]}]})") << QList<double>{} << resp;
        QTest::newRow("empty data") << QByteArray(R"({"data":[]})") << QList<double>{} << resp;
        QTest::newRow("error object") << QByteArray(R"({"error":{"message":"no"}})") << QList<double>{} << resp;
        QTest::newRow("array top") << QByteArray("[]") << QList<double>{} << resp;
        QTest::newRow("embedding not array") << QByteArray(R"({"data":[{"embedding":"x"}]})") << QList<double>{} << resp;
        QTest::newRow("not JSON") << QByteArray("nope") << QList<double>{} << -2;
        QTest::newRow("no data") << QByteArray() << QList<double>{} << int(AIServiceError::Case::NoData);
    }
    void embeddings()
    {
        QFETCH(QByteArray, body);
        QFETCH(QList<double>, vector);
        QFETCH(int, error);
        const EmbeddingResult r = chat_response::parseEmbeddingResponse(body);
        if (error == -1) {
            QVERIFY(r.isOk());
            QCOMPARE(r.value(), vector);
        } else if (error == -2) {
            QVERIFY(r.isErr());
            // Text that is not JSON surfaces here as the JSON parser's own error, whereas the chat
            // parser reports a service error for it.
            QCOMPARE(r.error().source, ModelError::Source::JSON);
        } else {
            QVERIFY(r.error().isService(AIServiceError::Case(error)));
        }
    }
};


// The class is declared in a .cpp file, so the moc output has to be included after it, or its
// meta-object would be missing at link time.
TEGU_TEST_MAIN(TestResponseParsing)
#include "test_response_parsing.moc"
