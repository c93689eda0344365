/*
 * Serves scripted catalogue JSON from a loopback server and checks what the model provider service
 * makes of it: which providers and models end up in the chat and embedding lists, what is logged,
 * and what is cached. The helpers at the top build catalogue documents as JSON objects keyed by
 * id. Most tests route such a document to /api.json, run a fetch and compare the service's lists,
 * while conversion() calls the decode and convert functions directly. A second service made on the
 * same store stands for a restart, since it has only the cache to read from.
 */
#include "catalogues/catalogue_addresses.h"
#include "catalogue_test_base.h"
#include "catalogues/model_provider_service.h"
#include "common/loopback_server.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "platform/log.h"
#include "platform/user_defaults.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::ScriptedReply;

namespace {

// An empty `output` leaves out "modalities" altogether, which is a different case from an empty
// list. `extra` is the starting object, so id, name and modalities replace entries of the same key
// in it.
QJsonObject model(const QString& id, const QString& name, const QStringList& output,
                  const QJsonObject& extra = {})
{
    QJsonObject m = extra;
    m.insert("id", id);
    m.insert("name", name);
    if (!output.isEmpty())
        m.insert("modalities", QJsonObject{{"input", QJsonArray{"text", "image"}},
                                           {"output", QJsonArray::fromStringList(output)}});
    return m;
}

// `npm` and `api` are QJsonValue so that a row can tell an absent key (Undefined) from a present
// but empty one. The models go into an object keyed by id: a repeated id keeps the last model, and
// iteration follows the sorted keys, not the order of the list passed in.
QJsonObject provider(const QString& id, const QJsonValue& npm, const QJsonValue& api, const QList<QJsonObject>& models)
{
    QJsonObject p{{"id", id}, {"name", id.toUpper()}};
    if (!npm.isUndefined())
        p.insert("npm", npm);
    if (!api.isUndefined())
        p.insert("api", api);
    QJsonObject map;
    for (const QJsonObject& m : models)
        map.insert(m.value("id").toString(), m);
    p.insert("models", map);
    return p;
}

QByteArray catalogue(const QList<QJsonObject>& providers)
{
    QJsonObject root;
    for (const QJsonObject& p : providers)
        root.insert(p.value("id").toString(), p);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

const QString kCompatible = QStringLiteral("@ai-sdk/openai-compatible");

// A catalogue of the real one's size: hundreds of providers with long model lists.
QByteArray largeCatalogue(int providers, int modelsEach, bool withBrokenModel)
{
    QJsonObject root;
    // The padding sets the size of the document: 120 providers with 60 models each carry 120 * 60
    // * 400 = 2,880,000 bytes of it, and the other fields lift the body over the 3,000,000 that
    // largeCatalogueWithBrokenModel demands.
    const QString padding(400, QLatin1Char('x'));
    for (int p = 0; p < providers; ++p) {
        QJsonObject models;
        for (int m = 0; m < modelsEach; ++m) {
            QJsonObject model{{"id", QStringLiteral("m%1").arg(m)}, {"name", QStringLiteral("Model %1").arg(m)},
                              {"description", padding},
                              {"modalities", QJsonObject{{"input", QJsonArray{"text"}}, {"output", QJsonArray{"text"}}}},
                              {"limit", QJsonObject{{"context", 131072}, {"output", 8192}}}};
            models.insert(model.value("id").toString(), model);
        }
        // The number 42 as a name makes this one model undecodable. It goes into the middle
        // provider (p0060 of 120), so good providers come both before and after it.
        if (withBrokenModel && p == providers / 2)
            models.insert("broken", QJsonObject{{"id", "broken"}, {"name", 42}});
        // Ids are padded to four digits because QJsonObject sorts its keys as text: unpadded, p10
        // would come before p2. With padding, a provider's position equals its number, and the
        // number in its api address.
        root.insert(QStringLiteral("p%1").arg(p, 4, 10, QLatin1Char('0')),
                    QJsonObject{{"id", QStringLiteral("p%1").arg(p, 4, 10, QLatin1Char('0'))},
                                {"name", QStringLiteral("Provider %1").arg(p)},
                                {"npm", kCompatible},
                                {"api", QStringLiteral("https://api%1.example/v1").arg(p)},
                                {"models", models}});
    }
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

} // namespace

// Qt Test runs init() and cleanup() around every test function and every data row, so a row does
// not build on the one before. The base class is given the setter of the catalogue address and the
// path that the tests route their replies to.
class TestModelProviderService : public test::CatalogueTestBase {
    Q_OBJECT

    std::unique_ptr<ModelProviderService> makeService()
    {
        // Each call makes a fresh service on the test's one store, so what an earlier service
        // cached is there for the next one.
        return std::make_unique<ModelProviderService>(*m_store);
    }

public:
    TestModelProviderService() : CatalogueTestBase(catalogues::setModelCatalogueURL, "/api.json") {}

private slots:
    void init() { QVERIFY(startCase()); }
    void cleanup() { endCase(); }

    void builtInAddressIsHttps()
    {
        // The setter replaces the address in use, so the one read back next is the built-in one
        // and not the test server's.
        catalogues::setModelCatalogueURL({});
        QVERIFY(catalogues::modelCatalogueURL().startsWith("https://"));
    }

    // Each row holds one provider and what should become of it. An empty endpoint means that the
    // provider must be missing from that list, so the row's model list is then not looked at.
    void conversion_data()
    {
        QTest::addColumn<QJsonObject>("provider");
        QTest::addColumn<QString>("chatEndpoint");      // empty: not a chat provider
        QTest::addColumn<QStringList>("chatModels");
        QTest::addColumn<QString>("embeddingEndpoint"); // empty: not an embedding provider
        QTest::addColumn<QStringList>("embeddingModels");
        QTest::addColumn<QString>("skipLine");          // empty: no skip line

        // One model for each way of sorting: gpt is a chat model, text-embed-3 counts as embedding
        // by its id and big by its name, img is dropped because it puts out images, and bare
        // because it has no modalities. The rows expect big before text-embed-3, since the models
        // come back in key order.
        const QList<QJsonObject> mixed{model("gpt", "GPT", {"text"}), model("text-embed-3", "Small", {"text"}),
                                       model("big", "Big Embedding Model", {"text"}), model("img", "Image", {"image"}),
                                       model("bare", "Bare", {})};
        QTest::newRow("base with slash") << provider("a", kCompatible, "https://a.example/v1/", mixed)
                                         << "https://a.example/v1/chat/completions" << QStringList{"gpt"}
                                         << "https://a.example/v1/embeddings" << QStringList{"big", "text-embed-3"} << "";
        QTest::newRow("base without slash") << provider("b", kCompatible, "https://b.example/v1", mixed)
                                            << "https://b.example/v1/chat/completions" << QStringList{"gpt"}
                                            << "https://b.example/v1/embeddings" << QStringList{"big", "text-embed-3"} << "";
        // The id "e" gives no hint, so the upper-case name alone has to mark the model as
        // embedding. With no chat model left, the provider must not appear in the chat list at
        // all.
        QTest::newRow("only embedding models")
            << provider("c", kCompatible, "https://c.example", {model("e", "EMBEDDING", {"text"})}) << ""
            << QStringList{} << "https://c.example/embeddings" << QStringList{"e"} << "";
        // The skip line is for an unsuitable npm or api value. A provider that passes both checks
        // but has no usable model is left out silently.
        QTest::newRow("no usable model, no line")
            << provider("d", kCompatible, "https://d.example", {model("img", "Image", {"image"}), model("bare", "Bare", {})})
            << "" << QStringList{} << "" << QStringList{} << "";
        // An absent value is logged as nil, while the empty api of row h leaves nothing after
        // "api=". The two stay distinguishable in the log.
        QTest::newRow("npm absent") << provider("e", QJsonValue::Undefined, "https://e.example", mixed) << ""
                                    << QStringList{} << "" << QStringList{}
                                    << "Skipping provider e: npm=nil, api=https://e.example";
        QTest::newRow("npm differs in case")
            << provider("f", "@AI-SDK/openai-compatible", "https://f.example", mixed) << "" << QStringList{} << ""
            << QStringList{} << "Skipping provider f: npm=@AI-SDK/openai-compatible, api=https://f.example";
        QTest::newRow("api absent") << provider("g", kCompatible, QJsonValue::Undefined, mixed) << "" << QStringList{}
                                    << "" << QStringList{} << "Skipping provider g: npm=" + kCompatible + ", api=nil";
        QTest::newRow("api empty") << provider("h", kCompatible, "", mixed) << "" << QStringList{} << ""
                                   << QStringList{} << "Skipping provider h: npm=" + kCompatible + ", api=";
        QTest::newRow("api over plain http") << provider("i", kCompatible, "http://i.example/v1", mixed) << ""
                                             << QStringList{} << "" << QStringList{}
                                             << "Skipping provider i: npm=" + kCompatible + ", api=http://i.example/v1";
        QTest::newRow("loopback http accepted")
            << provider("j", kCompatible, "http://127.0.0.1:11434/v1", {model("gpt", "GPT", {"text"})})
            << "http://127.0.0.1:11434/v1/chat/completions" << QStringList{"gpt"} << "" << QStringList{} << "";
    }
    // Works without server or store: the row's provider is wrapped in a catalogue, decoded and
    // converted in place.
    void conversion()
    {
        QFETCH(QJsonObject, provider);
        QFETCH(QString, chatEndpoint);
        QFETCH(QStringList, chatModels);
        QFETCH(QString, embeddingEndpoint);
        QFETCH(QStringList, embeddingModels);
        QFETCH(QString, skipLine);

        LogCapture log;
        auto decoded = catalogues::decodeModelCatalogue(catalogue({provider}));
        QVERIFY(decoded.isOk());
        const auto [chat, embedding] = catalogues::convertProviders(decoded.value());

        QCOMPARE(chat.size(), chatEndpoint.isEmpty() ? 0 : 1);
        // A failed QCOMPARE above returns from the function, so a list that is not empty here
        // holds exactly one provider and index 0 is valid.
        if (!chat.isEmpty()) {
            QCOMPARE(chat[0].apiEndpoint, chatEndpoint);
            QVERIFY(chat[0].isOpenAICompatible);
            QStringList ids;
            for (const auto& m : chat[0].models)
                ids << m.id;
            QCOMPARE(ids, chatModels);
        }
        QCOMPARE(embedding.size(), embeddingEndpoint.isEmpty() ? 0 : 1);
        if (!embedding.isEmpty()) {
            QCOMPARE(embedding[0].apiEndpoint, embeddingEndpoint);
            QStringList ids;
            for (const auto& m : embedding[0].models)
                ids << m.id;
            QCOMPARE(ids, embeddingModels);
        }
        // One provider is weighed for two lists but may be reported only once, hence the count as
        // well as the text.
        const QStringList skips = log.lines().filter("Skipping provider");
        QCOMPARE(skips.size(), skipLine.isEmpty() ? 0 : 1);
        if (!skipLine.isEmpty())
            QCOMPARE(skips[0], "[ModelProviderService] " + skipLine);
    }

    void chatModelDefaultsAndCachedForm()
    {
        const QJsonObject full = model("full", "Full", {"text"},
                                       {{"tool_call", false}, {"reasoning", true},
                                        {"limit", QJsonObject{{"context", 200000}, {"output", 8000}}}});
        // Built by hand because model() would also write an "input" list. Here the input is absent
        // and "limit" is null, so the checks below show the defaults: no supported kinds, tool
        // calls on, reasoning off and no context length.
        const QJsonObject plain{{"id", "plain"}, {"name", "Plain"},
                                {"modalities", QJsonObject{{"output", QJsonArray{"text"}}}}, {"limit", QJsonValue()}};
        m_server.route("/api.json", ScriptedReply::text(catalogue({provider("p", kCompatible, "https://p.example", {full, plain})}), 200, "application/json"));
        auto service = makeService();
        QCOMPARE(fetch(*service), std::optional<bool>(true));

        // value(0) gives a default provider when the list is empty, so a failed conversion shows
        // up as a wrong model count and not as an index out of range.
        const QList<ChatModelInfo> models = service->chatProviders().value(0).models;
        QCOMPARE(models.size(), 2);
        QCOMPARE(models[0].id, "full");
        QCOMPARE(models[0].supports, (QStringList{"text", "image"}));
        QCOMPARE(models[0].tool_call, std::optional<bool>(false));
        QCOMPARE(models[0].reasoning, std::optional<bool>(true));
        QCOMPARE(models[0].contextLength, std::optional<qint64>(200000));
        QCOMPARE(models[1].supports, QStringList{});
        QCOMPARE(models[1].tool_call, std::optional<bool>(true));
        QCOMPARE(models[1].reasoning, std::optional<bool>(false));
        QVERIFY(!models[1].contextLength);

        // The cached JSON leaves an absent context length out instead of writing null.
        const QJsonObject cached = QJsonDocument::fromJson(*m_store->data(ModelProviderService::cacheKey)).object();
        const QJsonArray cachedModels = cached["chatProviders"][0]["models"].toArray();
        QVERIFY(cachedModels[0].toObject().contains("contextLength"));
        QVERIFY(!cachedModels[1].toObject().contains("contextLength"));
        QVERIFY(m_store->date(ModelProviderService::cacheTimestampKey));
    }

    // The inner block ends the first service and its log capture before the second service starts,
    // so the second can have its lists only from the store.
    void cacheRoundTrip()
    {
        {
            // The capture has to start before the service is made, because the line about missing
            // cached data is written during construction.
            LogCapture log;
            auto first = makeService();
            QVERIFY(!first->hasCachedData());
            QVERIFY(log.contains("[ModelProviderService] No cached data found"));
            m_server.route("/api.json", ScriptedReply::text(largeCatalogue(3, 4, false)));
            QCOMPARE(fetch(*first), std::optional<bool>(true));
            QVERIFY(log.contains("[ModelProviderService] Cached 3 chat providers and 0 embedding providers"));
            QVERIFY(log.contains("[ModelProviderService] Successfully fetched 3 chat providers"));
            QVERIFY(!first->hasCachedData()); // keeps its value from creation
        }
        LogCapture log;
        auto second = makeService();
        QVERIFY(second->hasCachedData());
        QCOMPARE(second->chatProviders().size(), 3);
        QCOMPARE(second->chatProviders()[1].models.size(), 4);
        QCOMPARE(second->chatProviders()[1].models[2].contextLength, std::optional<qint64>(131072));
        QCOMPARE(second->chatProviders()[1].apiEndpoint, "https://api1.example/v1/chat/completions");
        const QStringList loaded = log.lines().filter("Loaded cached data from ");
        QCOMPARE(loaded.size(), 1);
        // The time is logged with a zero UTC offset, whatever the time zone of the machine.
        QVERIFY(loaded[0].endsWith(" +0000"));
    }

    void unreadableCacheCountsAsNone_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("not JSON") << QByteArray("{{{");
        // Parsing as JSON is not enough: an object with nothing but an empty chat list does not
        // count as a cache.
        QTest::newRow("wrong shape") << QByteArray(R"({"chatProviders":[]})");
    }
    void unreadableCacheCountsAsNone()
    {
        QFETCH(QByteArray, stored);
        m_store->setData(ModelProviderService::cacheKey, stored);
        // A current timestamp is stored too, so the unreadable data is the only reason left for
        // finding no cache.
        m_store->setDate(ModelProviderService::cacheTimestampKey, QDateTime::currentDateTimeUtc());
        LogCapture log;
        auto service = makeService();
        QVERIFY(!service->hasCachedData());
        QVERIFY(service->chatProviders().isEmpty());
        QVERIFY(log.contains("[ModelProviderService] No cached data found"));
        QVERIFY(!log.contains("Loaded cached data"));
    }

    // One broken model among hundreds costs that model only, with one line.
    void largeCatalogueWithBrokenModel()
    {
        const QByteArray body = largeCatalogue(120, 60, true);
        // Guards the test itself: if the helper's output shrank, the test would no longer cover a
        // large download.
        QVERIFY(body.size() > 3'000'000);
        m_server.route("/api.json", ScriptedReply::text(body, 200, "application/json"));
        auto service = makeService();
        LogCapture log;
        QCOMPARE(fetch(*service), std::optional<bool>(true));
        QCOMPARE(service->chatProviders().size(), 120);
        int models = 0;
        for (const auto& p : service->chatProviders())
            models += int(p.models.size());
        // The middle provider was sent with 61 models and must keep 60, so the total is 7200 with
        // no good model lost.
        QCOMPARE(models, 120 * 60);
        const QStringList skipped = log.lines().filter("Skipping undecodable");
        QCOMPARE(skipped.size(), 1);
        QVERIFY(skipped[0].contains("broken"));
    }

    void brokenProviderIsSkipped()
    {
        // Here "models" is a string, so the provider as a whole cannot be decoded, not just one
        // model. provider() cannot build this, as it always writes an object.
        QJsonObject broken{{"id", "x"}, {"name", "X"}, {"models", "not an object"}};
        m_server.route("/api.json", ScriptedReply::text(catalogue({broken, provider("ok", kCompatible, "https://ok.example", {model("m", "M", {"text"})})})));
        auto service = makeService();
        LogCapture log;
        QCOMPARE(fetch(*service), std::optional<bool>(true));
        QCOMPARE(service->chatProviders().size(), 1);
        QCOMPARE(log.lines().filter("Skipping undecodable provider x").size(), 1);
    }

    // The rows with status 404 and 500 expect a decoding failure: the body decides, not the
    // status. Only the dropped connection, which brings no answer, is logged as a failed fetch.
    void failedRefreshKeepsLists_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<QString>("line");
        QTest::newRow("404 page") << ScriptedReply::text("<html>not found</html>", 404, "text/html")
                                  << "[ModelProviderService] Failed to decode data: ";
        QTest::newRow("500 with JSON array") << ScriptedReply::json(QJsonArray{1, 2}, 500)
                                             << "[ModelProviderService] Failed to decode data: ";
        // No entry of this object is a provider, so the refresh must fail. That differs from
        // brokenProviderIsSkipped, where one good entry is enough, and from
        // emptyCatalogueReplacesLists, where an object without entries succeeds.
        QTest::newRow("500 with a JSON object of another shape")
            << ScriptedReply::json(QJsonObject{{"error", QJsonObject{{"message", "boom"}}}, {"status", 500}}, 500)
            << "[ModelProviderService] Failed to decode data: ";
        QTest::newRow("empty body") << ScriptedReply::text({}, 200)
                                    << "[ModelProviderService] Failed to decode data: ";
        QTest::newRow("dropped connection") << [] { ScriptedReply r; r.dropWithoutAnswer = true; return r; }()
                                            << "[ModelProviderService] Failed to fetch data: ";
    }
    void failedRefreshKeepsLists()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(QString, line);
        m_server.route("/api.json", ScriptedReply::text(largeCatalogue(2, 2, false)));
        auto service = makeService();
        QCOMPARE(fetch(*service), std::optional<bool>(true));
        // Kept as raw bytes, so that the comparison at the end also notices a cache rewritten with
        // different content.
        const QByteArray cached = *m_store->data(ModelProviderService::cacheKey);

        m_server.route("/api.json", reply);
        LogCapture log;
        QCOMPARE(fetch(*service), std::optional<bool>(false));
        // `line` holds only the fixed start of the message, so it is matched as a substring and
        // the error text after it is left open.
        QVERIFY(log.lines().filter(line).size() == 1);
        QCOMPARE(service->chatProviders().size(), 2);
        QCOMPARE(*m_store->data(ModelProviderService::cacheKey), cached);
    }

    void noSecondDownloadWhileOneRuns()
    {
        // The delay of 300 ms keeps the first download running while the second call is made.
        m_server.route("/api.json", ScriptedReply::text(largeCatalogue(1, 1, false)).withHeadDelay(300));
        auto service = makeService();
        // Optionals tell "not answered yet" from "answered false", which the check on `second`
        // before any waiting depends on.
        std::optional<bool> first, second, third;
        service->fetchProviders([&](bool ok) {
            first = ok;
            QVERIFY(service->isLoading()); // still set while the completion runs
            // A call from inside the completion still counts as a second one and is refused. A
            // caller who wants to fetch again has to wait until the completion has returned.
            service->fetchProviders([&](bool again) { third = again; });
        });
        service->fetchProviders([&](bool ok) { second = ok; });
        QCOMPARE(second, std::optional<bool>(false)); // answered before fetchProviders returned
        QVERIFY(test::waitUntil([&] { return first.has_value(); }));
        QCOMPARE(first, std::optional<bool>(true));
        QCOMPARE(third, std::optional<bool>(false));
        QVERIFY(!service->isLoading());
        // Three calls, one request: the refused calls never reached the server.
        QCOMPARE(m_server.requestCount(), 1);
    }

    void invalidAddressAnswersAtOnce()
    {
        catalogues::setModelCatalogueURL("not a url");
        auto service = makeService();
        LogCapture log;
        std::optional<bool> result;
        service->fetchProviders([&](bool ok) { result = ok; });
        // No waiting here: the completion has to run before fetchProviders returns, and the
        // loading flag must not stay set afterwards.
        QCOMPARE(result, std::optional<bool>(false));
        QVERIFY(!service->isLoading());
        QVERIFY(log.contains("[ModelProviderService] Invalid API URL"));
    }

    // An empty catalogue is a valid answer, unlike the failures in failedRefreshKeepsLists, so it
    // clears the two providers fetched before and is cached as well.
    void emptyCatalogueReplacesLists()
    {
        m_server.route("/api.json", ScriptedReply::text(largeCatalogue(2, 2, false)));
        auto service = makeService();
        QCOMPARE(fetch(*service), std::optional<bool>(true));
        m_server.route("/api.json", ScriptedReply::text("{}"));
        QCOMPARE(fetch(*service), std::optional<bool>(true));
        QVERIFY(service->chatProviders().isEmpty());
        auto reloaded = makeService();
        // hasCachedData() tells that a cache was read, not that it holds providers: it is true
        // here although the list is empty.
        QVERIFY(reloaded->hasCachedData());
        QVERIFY(reloaded->chatProviders().isEmpty());
    }
};

// The Q_OBJECT class is defined in a source file, so the moc output has to be included below it,
// where the class is complete.
TEGU_TEST_MAIN(TestModelProviderService)
#include "test_model_provider_service.moc"
