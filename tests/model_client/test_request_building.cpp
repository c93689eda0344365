/*
 * Checks how chat, async task and embedding requests are put together, without sending anything.
 * Tests build small model and message records, pass them to the chat_request functions and inspect
 * the resulting method, URL, headers and JSON body, or the error when no request can be made.
 * Message conversion is tested on its own first and then serves as the reference for the
 * byte-exact test of long texts. The tests share no state beyond the helper functions, so they can
 * run in any order.
 */
#include "common/test_main.h"
#include "model_client/chat_request.h"
#include "model_client/http_address.h"
#include "platform/log.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

using namespace tegu;

// Lets QTest carry a message list as a column type, as messages_data() and asyncSubmitBody_data()
// do.
Q_DECLARE_METATYPE(QList<tegu::Message>)

namespace {

// Gives a model with a valid address and token, so a test changes only what it is about. The extra
// parameters are raw JSON text, not an object, which allows rows with malformed text.
AIModel model(const QString& extra = {}, const QString& token = "sk-test")
{
    AIModel m;
    m.address = "https://api.example.org/v1/chat/completions";
    m.model = "gpt-x";
    m.token = token;
    m.extraParams = extra;
    return m;
}

Message msg(Message::MessageRole role, const QString& content)
{
    Message m;
    m.role = role;
    m.content = content;
    return m;
}

// A body that does not parse gives an empty object here, in which every key counts as absent.
QJsonObject bodyOf(const PreparedRequest& r) { return QJsonDocument::fromJson(r.body).object(); }

QJsonObject tool(const QString& name)
{
    return QJsonObject{{"type", "function"}, {"function", QJsonObject{{"name", name}, {"parameters", QJsonObject{}}}}};
}

} // namespace

// A slot whose name ends in _data supplies the rows for the slot without that ending, and QTest
// runs the latter once for each row.
class TestRequestBuilding : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void headers()
    {
        auto r = chat_request::buildChatCompletionRequest({msg(Message::MessageRole::user, "hi")}, {}, model(), 0.7, {}, false);
        QVERIFY(r.isOk());
        QCOMPARE(r.value().method, QByteArray("POST"));
        QCOMPARE(r.value().url, QUrl("https://api.example.org/v1/chat/completions"));
        QCOMPARE(r.value().header("content-type"), std::optional<QByteArray>("application/json"));
        // The odd spellings are deliberate: header lookup must ignore case.
        QCOMPARE(r.value().header("AUTHORIZATION"), std::optional<QByteArray>("Bearer sk-test"));
        QCOMPARE(r.value().header("x-title"), std::optional<QByteArray>("Tegu"));
        QCOMPARE(r.value().header("http-referer"), std::optional<QByteArray>(chat_request::kHTTPReferer));
        // An empty token still sends the header.
        auto empty = chat_request::buildChatCompletionRequest({}, {}, model({}, ""), 0.7, {}, false);
        QCOMPARE(empty.value().header("authorization"), std::optional<QByteArray>("Bearer "));
    }

    // Each row names the keys that must have a given value and the keys that must be missing.
    // Other keys are not compared, so a row states only what it is about.
    void body_data()
    {
        QTest::addColumn<QString>("extra");
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<int>("toolCount");
        QTest::addColumn<QJsonObject>("expectedSubset");
        QTest::addColumn<QStringList>("absent");

        QTest::newRow("plain non-streaming")
            << QString() << false << 0
            << QJsonObject{{"model", "gpt-x"}, {"temperature", 0.7}, {"stream", false}}
            << QStringList{"tools", "tool_choice", "stream_options"};
        // stream_options appears only when the caller asks for streaming; the non-streaming rows
        // list it as absent.
        QTest::newRow("streaming asks for usage")
            << QString() << true << 0
            << QJsonObject{{"stream", true}, {"stream_options", QJsonObject{{"include_usage", true}}}}
            << QStringList{"tools", "tool_choice"};
        QTest::newRow("tools given")
            << QString() << false << 2 << QJsonObject{{"tool_choice", "auto"}} << QStringList{"stream_options"};
        // Extra parameters are merged over the built body: the caller's 0.7 gives way to 0.2, and
        // top_k, which the builder does not set itself, is added.
        QTest::newRow("extra params win")
            << QString(R"({"temperature":0.2,"top_k":5})") << false << 0
            << QJsonObject{{"temperature", 0.2}, {"top_k", 5}} << QStringList{};
        // The extra parameters can switch stream on in the body, but stream_options follows the
        // streaming argument and so stays out.
        QTest::newRow("extra stream true without callback")
            << QString(R"({"stream":true})") << false << 0 << QJsonObject{{"stream", true}} << QStringList{"stream_options"};
        // Only a JSON object can be merged. An array, or text that is not JSON, leaves the body as
        // it was and does not fail the request.
        QTest::newRow("extra params array ignored")
            << QString("[1,2]") << false << 0 << QJsonObject{{"temperature", 0.7}} << QStringList{};
        QTest::newRow("extra params not JSON ignored")
            << QString("temperature=1") << false << 0 << QJsonObject{{"temperature", 0.7}} << QStringList{};
        // Only tool_choice is replaced. The tools array is still sent, and body() checks that it
        // keeps its one entry.
        QTest::newRow("extra params replace tools")
            << QString(R"({"tool_choice":"none"})") << false << 1 << QJsonObject{{"tool_choice", "none"}} << QStringList{};
    }

    void body()
    {
        QFETCH(QString, extra);
        QFETCH(bool, streaming);
        QFETCH(int, toolCount);
        QFETCH(QJsonObject, expectedSubset);
        QFETCH(QStringList, absent);
        ToolDefinitions tools;
        // With a count of zero the optional stays unset, which means no tools were given. A list
        // that is set but empty is a separate case, covered by emptyToolListSendsNoTools().
        if (toolCount > 0) {
            tools = QList<QJsonObject>{};
            for (int i = 0; i < toolCount; ++i)
                tools->append(tool(QStringLiteral("t%1").arg(i)));
        }
        LogCapture log;
        auto r = chat_request::buildChatCompletionRequest({msg(Message::MessageRole::user, "hi")}, {}, model(extra), 0.7,
                                                          tools, streaming);
        QVERIFY(r.isOk());
        const QJsonObject body = bodyOf(r.value());
        for (auto it = expectedSubset.begin(); it != expectedSubset.end(); ++it)
            QCOMPARE(body.value(it.key()), it.value());
        for (const QString& key : absent)
            QVERIFY2(!body.contains(key), qPrintable(key));
        if (toolCount > 0)
            QCOMPARE(body.value("tools").toArray().size(), toolCount);
        // The count is logged for requests without tools too, as 0.
        QVERIFY(log.contains(QStringLiteral("[OpenAI] Tools count: %1").arg(toolCount)));
        // Among these rows, text that starts with a brace is a valid object, so this tells whether
        // the merge line must be in the log.
        const bool merged = extra.startsWith('{');
        QCOMPARE(log.contains("[OpenAI] Merged extra params: "), merged);
        // The keys are logged in alphabetical order, which is how QJsonObject keeps them.
        if (extra.contains("top_k"))
            QVERIFY(log.contains("[OpenAI] Merged extra params: temperature, top_k"));
    }

    // An empty list must act like no list: neither tools nor tool_choice may be sent.
    void emptyToolListSendsNoTools()
    {
        auto r = chat_request::buildChatCompletionRequest({}, {}, model(), 1, QList<QJsonObject>{}, false);
        QVERIFY(!bodyOf(r.value()).contains("tools"));
        QVERIFY(!bodyOf(r.value()).contains("tool_choice"));
    }

    void messages_data()
    {
        QTest::addColumn<QList<Message>>("messages");
        QTest::addColumn<QString>("systemPrompt");
        // Tells a missing system prompt from an empty one, which a QString column alone would not
        // make plain. messages() passes nullopt when this is false.
        QTest::addColumn<bool>("hasSystemPrompt");
        QTest::addColumn<QJsonArray>("expected");

        QTest::newRow("empty system prompt adds nothing")
            << QList<Message>{msg(Message::MessageRole::user, "q")} << QString("") << true
            << QJsonArray{QJsonObject{{"role", "user"}, {"content", "q"}}};
        // Only a truly empty prompt is dropped. A single space counts as content and is not
        // trimmed away.
        QTest::newRow("blank system prompt is sent")
            << QList<Message>{msg(Message::MessageRole::user, "q")} << QString(" ") << true
            << QJsonArray{QJsonObject{{"role", "system"}, {"content", " "}}, QJsonObject{{"role", "user"}, {"content", "q"}}};
        // A system message in the conversation is passed on in its place, and an assistant message
        // with empty content is kept.
        QTest::newRow("no system prompt")
            << QList<Message>{msg(Message::MessageRole::system, "s"), msg(Message::MessageRole::assistant, "")} << QString()
            << false
            << QJsonArray{QJsonObject{{"role", "system"}, {"content", "s"}}, QJsonObject{{"role", "assistant"}, {"content", ""}}};

        Message toolMsg = msg(Message::MessageRole::tool, "result");
        // Of the three fields set here only tool_call_id may reach the request; the expected
        // object has neither the reasoning text nor the name.
        toolMsg.tool_call_id = "call_9";
        toolMsg.reasoningContent = "not sent";
        toolMsg.name = "not sent either";
        QTest::newRow("tool message")
            << QList<Message>{toolMsg} << QString() << false
            << QJsonArray{QJsonObject{{"role", "tool"}, {"content", "result"}, {"tool_call_id", "call_9"}}};

        Message emptyId = msg(Message::MessageRole::tool, "r");
        // What counts is whether the id is set, not whether it holds text, so an empty id is still
        // written.
        emptyId.tool_call_id = QString("");
        QTest::newRow("empty tool call id still sent")
            << QList<Message>{emptyId} << QString() << false
            << QJsonArray{QJsonObject{{"role", "tool"}, {"content", "r"}, {"tool_call_id", ""}}};

        Message calls = msg(Message::MessageRole::assistant, "");
        // The arguments are JSON kept as a string. They must arrive as that same string and not as
        // a nested object. The order of the calls is kept.
        calls.originToolCalls = QList<Message::OriginToolCall>{{"c1", "search", "{\"q\":1}"}, {"c2", "fetch", "{}"}};
        QTest::newRow("assistant tool calls")
            << QList<Message>{calls} << QString() << false
            << QJsonArray{QJsonObject{
                   {"role", "assistant"},
                   {"content", ""},
                   {"tool_calls",
                    QJsonArray{QJsonObject{{"id", "c1"}, {"type", "function"}, {"function", QJsonObject{{"name", "search"}, {"arguments", "{\"q\":1}"}}}},
                               QJsonObject{{"id", "c2"}, {"type", "function"}, {"function", QJsonObject{{"name", "fetch"}, {"arguments", "{}"}}}}}}}};

        Message noCalls = msg(Message::MessageRole::assistant, "x");
        // Unlike an empty tool call id, an empty call list is left out altogether.
        noCalls.originToolCalls = QList<Message::OriginToolCall>{};
        QTest::newRow("empty tool call list not sent")
            << QList<Message>{noCalls} << QString() << false << QJsonArray{QJsonObject{{"role", "assistant"}, {"content", "x"}}};

        // With an image the content becomes an array of parts. Empty text adds no part, so the
        // image stands alone.
        Message image = msg(Message::MessageRole::user, "");
        image.images = QStringList{"data:image/png;base64,AAAA"};
        QTest::newRow("image without text")
            << QList<Message>{image} << QString() << false
            << QJsonArray{QJsonObject{{"role", "user"},
                                      {"content", QJsonArray{QJsonObject{{"type", "image_url"}, {"image_url", QJsonObject{{"url", "data:image/png;base64,AAAA"}}}}}}}};

        // The text part comes first, followed by the images in the order of the list.
        Message two = msg(Message::MessageRole::user, "look");
        two.images = QStringList{"https://x/1.png", "https://x/2.png"};
        QTest::newRow("text and images in order")
            << QList<Message>{two} << QString() << false
            << QJsonArray{QJsonObject{{"role", "user"},
                                      {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "look"}},
                                                             QJsonObject{{"type", "image_url"}, {"image_url", QJsonObject{{"url", "https://x/1.png"}}}},
                                                             QJsonObject{{"type", "image_url"}, {"image_url", QJsonObject{{"url", "https://x/2.png"}}}}}}}};
    }

    void messages()
    {
        QFETCH(QList<Message>, messages);
        QFETCH(QString, systemPrompt);
        QFETCH(bool, hasSystemPrompt);
        QFETCH(QJsonArray, expected);
        const QJsonArray got = chat_request::convertMessagesToOpenAI(
            messages, hasSystemPrompt ? std::optional<QString>(systemPrompt) : std::nullopt);
        QCOMPARE(got, expected);
    }

    // Long texts (a long message, an image's data) are written into the request directly: the
    // bytes are exactly what Qt's own JSON writer makes of the same request, whatever the text
    // holds (quotes, controls, CJK, pairs of surrogates and lone halves of them), beside short ones.
    void longTextsAreWrittenAsQtWritesThem_data()
    {
        QTest::addColumn<QString>("piece");
        QTest::newRow("ASCII") << QStringLiteral("plain text ");
        QTest::newRow("escapes") << QString::fromUtf8("\"q\" \\ / \b\f\n\r\t \x01\x1f\x7f");
        QTest::newRow("CJK and accents") << QString::fromUtf8("蜥蜴 héllo ");
        // Holds a high half before a letter, a low half after it and a high half at the end. When
        // the piece is repeated, that last half is followed by the high half of the next pair, so
        // it stays unpaired.
        QTest::newRow("pairs and lone halves")
            << QString::fromUtf8("🦎 ") + QChar(0xd800) + u'x' + QChar(0xdc00) + QString::fromUtf8(" 😀") + QChar(0xd83d);
    }
    void longTextsAreWrittenAsQtWritesThem()
    {
        QFETCH(QString, piece);
        QString text;
        // Whole pieces are added until the text has at least 102400 UTF-16 units. The 11
        // characters of the ASCII row need 9310 rounds and give 102410.
        while (text.size() < 100 * 1024)
            text += piece;
        Message withImage = msg(Message::MessageRole::user, text);
        // One message mixes long text, a long data URL and a short address, so switching between
        // the two ways of writing is tested inside a single content array.
        withImage.images = QStringList{"data:image/png;base64," + QString(200 * 1024, u'A'), "https://x/y.png"};
        const QList<Message> messages{msg(Message::MessageRole::user, "short " + piece), msg(Message::MessageRole::assistant, text),
                                      withImage};
        // The system prompt is long as well and ends in plain characters after the last repeated
        // piece.
        const std::optional<QString> system = text + QStringLiteral(" (system)");
        const auto r = chat_request::buildChatCompletionRequest(messages, system, model(), 0.7, {}, true);
        QVERIFY(r.isOk());
        // The order of keys in this list does not matter, since QJsonObject sorts them. The
        // builder's directly written body must therefore follow the same sorted order to match.
        QJsonObject expected{{"model", "gpt-x"},
                             {"messages", chat_request::convertMessagesToOpenAI(messages, system)},
                             {"temperature", 0.7},
                             {"stream", true},
                             {"stream_options", QJsonObject{{"include_usage", true}}}};
        QCOMPARE(bodyOf(r.value()).value("model"), expected.value("model"));
        // Compares raw bytes and not parsed objects, so a different escape or key order fails even
        // where the JSON means the same.
        QVERIFY(r.value().body == QJsonDocument(expected).toJson(QJsonDocument::Compact));
    }

    // Cached images are files that are read while the message is converted and embedded as base64
    // data URLs.
    void cachedImagesBecomeDataUrls()
    {
        QTemporaryDir dir;
        const auto write = [&](const QString& name, const QByteArray& bytes) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        };
        write("a.JPG", "jpegbytes");
        write("b.heic", "heicbytes");
        write("c.webp", "w");
        Message m = msg(Message::MessageRole::user, "t");
        // The missing file sits between readable ones to show that it is skipped without ending
        // the loop or leaving a gap.
        m.cachedImages = QList<Message::CachedImage>{{dir.filePath("a.JPG"), {}},
                                                     {dir.filePath("missing.png"), {}},
                                                     {dir.filePath("b.heic"), {}},
                                                     {dir.filePath("c.webp"), {}}};
        const QJsonArray parts = chat_request::convertMessagesToOpenAI({m}, {}).first().toObject().value("content").toArray();
        QCOMPARE(parts.size(), 4); // text + three readable files
        // Index 0 is the text part, so the files start at 1: a.JPG is 1, b.heic is 2 and c.webp is
        // 3.
        const auto url = [&](int i) { return parts.at(i).toObject().value("image_url").toObject().value("url").toString(); };
        QCOMPARE(url(1), "data:image/jpeg;base64," + QString::fromLatin1(QByteArray("jpegbytes").toBase64()));
        // An extension with no type of its own is labelled image/png.
        QVERIFY(url(2).startsWith("data:image/png;base64,"));
        QVERIFY(url(3).startsWith("data:image/webp;base64,"));

        // Images given directly win over cached ones.
        m.images = QStringList{"https://x/y.png"};
        const QJsonArray direct = chat_request::convertMessagesToOpenAI({m}, {}).first().toObject().value("content").toArray();
        // The text and the one direct image; none of the three readable cached files is added.
        QCOMPARE(direct.size(), 2);

        // No readable cached file: plain text content.
        Message none = msg(Message::MessageRole::user, "only text");
        // With no image left the content falls back to a plain string, not an array with a single
        // text part.
        none.cachedImages = QList<Message::CachedImage>{{dir.filePath("missing.png"), {}}};
        QCOMPARE(chat_request::convertMessagesToOpenAI({none}, {}).first().toObject().value("content"), QJsonValue("only text"));
    }

    // The type is chosen from the extension alone, whatever its case; none of these paths needs to
    // exist. Unknown and missing extensions give image/png.
    void mediaTypes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("type");
        QTest::newRow("png") << "/a/b.png" << "image/png";
        QTest::newRow("JPEG") << "/a/b.JPEG" << "image/jpeg";
        QTest::newRow("gif") << "x.gif" << "image/gif";
        QTest::newRow("webp") << "x.WebP" << "image/webp";
        QTest::newRow("heic") << "x.heic" << "image/png";
        QTest::newRow("none") << "/a/b" << "image/png";
    }
    void mediaTypes()
    {
        QFETCH(QString, path);
        QFETCH(QString, type);
        QCOMPARE(chat_request::imageMediaType(path), type);
    }

    // Accepted are http and https addresses that have a host. The scheme may be in upper case.
    void addresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("https") << "https://api.example.org/v1/chat/completions" << true;
        QTest::newRow("http with port") << "http://127.0.0.1:8080/v1" << true;
        QTest::newRow("upper-case scheme") << "HTTPS://api.example.org/" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("ftp") << "ftp://example.org/x" << false;
        QTest::newRow("no scheme") << "api.example.org/v1" << false;
        QTest::newRow("no host") << "http:///path" << false;
        // QUrl's tolerant parsing would turn the blank into %20, so it has to be refused
        // explicitly.
        QTest::newRow("blank inside") << "https://api.example.org/a b" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
    }
    void addresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, accepted);
        // The address check and the request builder must agree on every row, so both are asked. A
        // refused address comes back as an InvalidURL service error and not as a request with an
        // empty URL.
        QCOMPARE(httpURL(address).has_value(), accepted);
        AIModel m = model();
        m.address = address;
        auto r = chat_request::buildChatCompletionRequest({}, {}, m, 1, {}, false);
        QCOMPARE(r.isOk(), accepted);
        if (!accepted)
            QVERIFY(r.error().isService(AIServiceError::Case::InvalidURL));
    }

    // JSON has no notation for NaN, and Qt's writer would put null in its place. The builder has
    // to report a serializer error before such a body is made.
    void nonFiniteTemperatureCannotBeSerialised()
    {
        auto r = chat_request::buildChatCompletionRequest({}, {}, model(), qQNaN(), {}, false);
        QVERIFY(r.isErr());
        QCOMPARE(r.error().source, ModelError::Source::Serializer);
    }

    // The expected object is the whole body, so a key that should have been dropped fails the row
    // just as a missing one does.
    void asyncSubmitBody_data()
    {
        QTest::addColumn<QString>("modelName");
        QTest::addColumn<QString>("extra");
        QTest::addColumn<QList<Message>>("messages");
        QTest::addColumn<QJsonObject>("expected");

        Message img = msg(Message::MessageRole::user, "animate");
        img.images = QStringList{"https://x/cat.png"};
        // For a model name containing "seedance" the body is rebuilt: temperature, stream and
        // messages go, and a content array takes their place. The earlier assistant message is not
        // carried over; only "a fox" remains.
        QTest::newRow("seedance text")
            << "doubao-seedance-1" << QString() << QList<Message>{msg(Message::MessageRole::assistant, "old"), msg(Message::MessageRole::user, "a fox")}
            << QJsonObject{{"model", "doubao-seedance-1"}, {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "a fox"}}}}};
        QTest::newRow("seedance with image")
            << "seedance" << QString() << QList<Message>{img}
            << QJsonObject{{"model", "seedance"},
                           {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "animate"}},
                                                  QJsonObject{{"type", "image_url"}, {"image_url", QJsonObject{{"url", "https://x/cat.png"}}}}}}};
        // With no message to take content from, the array is sent empty and the build still
        // succeeds.
        QTest::newRow("seedance empty conversation")
            << "seedance" << QString() << QList<Message>{} << QJsonObject{{"model", "seedance"}, {"content", QJsonArray{}}};
        // If the extra parameters were merged before the rebuild, ratio would be lost with the
        // other dropped keys.
        QTest::newRow("seedance extra params apply after rebuild")
            << "seedance" << QString(R"({"ratio":"16:9"})") << QList<Message>{msg(Message::MessageRole::user, "x")}
            << QJsonObject{{"model", "seedance"}, {"ratio", "16:9"}, {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "x"}}}}};
        // The name is matched with regard to case, so this model gets the ordinary chat body with
        // temperature, stream and messages.
        QTest::newRow("capital S is an ordinary model")
            << "Seedance" << QString() << QList<Message>{msg(Message::MessageRole::user, "x")}
            << QJsonObject{{"model", "Seedance"}, {"temperature", 0.5}, {"stream", false},
                           {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", "x"}}}}};
        // The async builder takes no streaming argument and writes stream as false, as the row
        // above shows; the extra parameters can still override it.
        QTest::newRow("extra stream true")
            << "video" << QString(R"({"stream":true})") << QList<Message>{}
            << QJsonObject{{"model", "video"}, {"temperature", 0.5}, {"stream", true}, {"messages", QJsonArray{}}};
    }

    void asyncSubmitBody()
    {
        QFETCH(QString, modelName);
        QFETCH(QString, extra);
        QFETCH(QList<Message>, messages);
        QFETCH(QJsonObject, expected);
        AIModel m = model(extra);
        m.type = AIModel::ModelType::asyncTask;
        m.model = modelName;
        auto r = chat_request::buildAsyncTaskSubmitRequest(messages, {}, m, 0.5, {});
        QVERIFY(r.isOk());
        QCOMPARE(bodyOf(r.value()), expected);
        QCOMPARE(r.value().header("authorization"), std::optional<QByteArray>("Bearer sk-test"));
    }

    // An ordinary model name keeps the chat form here, so tools and the system prompt are handled
    // as in a chat request. The conversation is empty, which leaves the system message as the
    // first entry.
    void asyncSubmitWithTools()
    {
        AIModel m = model();
        m.type = AIModel::ModelType::asyncTask;
        auto r = chat_request::buildAsyncTaskSubmitRequest({}, QString("sys"), m, 0.5, QList<QJsonObject>{tool("t")});
        const QJsonObject body = bodyOf(r.value());
        QCOMPARE(body.value("tool_choice"), QJsonValue("auto"));
        QVERIFY(!body.contains("stream_options"));
        QCOMPARE(body.value("messages").toArray().first().toObject().value("role"), QJsonValue("system"));
    }

    // The two kinds differ only for an empty token: the OpenAI kind still sends "Bearer " with
    // nothing after it, while the custom kind leaves the header out.
    void embeddingRequests_data()
    {
        QTest::addColumn<bool>("custom");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QByteArray>("authorization"); // empty: no header
        QTest::newRow("openai with token") << false << "k" << QByteArray("Bearer k");
        QTest::newRow("openai empty token") << false << "" << QByteArray("Bearer ");
        QTest::newRow("custom with token") << true << "k" << QByteArray("Bearer k");
        QTest::newRow("custom empty token") << true << "" << QByteArray();
    }
    void embeddingRequests()
    {
        QFETCH(bool, custom);
        QFETCH(QString, token);
        QFETCH(QByteArray, authorization);
        EmbeddingModel m;
        m.address = "https://emb.example.org/v1/embeddings";
        m.model = "text-embedding-x";
        m.token = token;
        auto r = chat_request::buildEmbeddingRequest("", m, custom);
        QVERIFY(r.isOk());
        // An empty input is sent as it is and not refused. The extra parentheses keep the commas
        // inside the braces from splitting the macro's arguments.
        QCOMPARE(bodyOf(r.value()), (QJsonObject{{"input", ""}, {"model", "text-embedding-x"}}));
        const auto auth = r.value().header("Authorization");
        if (authorization.isEmpty())
            QVERIFY(!auth);
        else
            QCOMPARE(auth, std::optional<QByteArray>(authorization));
        QCOMPARE(r.value().header("x-title"), std::optional<QByteArray>("Tegu"));
    }

    // Covers the two ways a text is shortened for an error message: a base64 payload is replaced
    // by its size, and an overlong text is cut.
    void quotedTexts()
    {
        const QString payload(4000, QLatin1Char('A'));
        const QString body = QStringLiteral("{\"url\":\"data:image/png;base64,") + payload + QStringLiteral("\"}");
        const QString quoted = chat_request::quoteForError(body);
        // Four base64 characters stand for three bytes, so 4000 characters are reported as 3000
        // bytes. The text around the payload, closing quote and brace included, is kept.
        QCOMPARE(quoted, QStringLiteral("{\"url\":\"data:image/png;base64,…(3000 bytes)\"}"));

        const QString big = QString(30000, QChar(0x4E2D)); // 3 bytes each in UTF-8
        const QString cut = chat_request::quoteForError(big);
        // The limit counts UTF-8 bytes, not characters. The extra 100 leave room for the note that
        // is added to a cut text.
        QVERIFY(cut.toUtf8().size() < chat_request::kQuoteLimitBytes + 100);
        // The note gives the full size: 30000 characters of 3 bytes each make 90000.
        QVERIFY(cut.contains("90000"));
        // A cut through the middle of a three-byte character would show up as this replacement
        // character after decoding.
        QVERIFY(!cut.contains(QChar(0xFFFD))); // never cut inside a character
        QCOMPARE(chat_request::quoteForError("short"), QString("short"));
    }
};


// As the class is declared in this .cpp file, its meta-object code has to be included below it for
// the test slots to be found.
TEGU_TEST_MAIN(TestRequestBuilding)
#include "test_request_building.moc"
