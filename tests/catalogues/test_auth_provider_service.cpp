/*
 * Checks AuthProviderService against a loopback catalogue and a fresh store: downloading, caching,
 * rejecting bad replies, and masking and storing keys. CatalogueTestBase supplies the server, the
 * store and a fetch() that runs a refresh to its end. Services are built inside the test
 * functions, because construction itself reads the cache and logs what it found; a log capture or
 * stored value meant for that step must therefore come first. Failure cases compare providers,
 * cached bytes and log lines with the state before the failed refresh.
 */
#include "catalogues/auth_provider_service.h"
#include "catalogues/catalogue_addresses.h"
#include "catalogue_test_base.h"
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

QJsonObject providerJson(const QString& id, const QString& prefix = {})
{
    return {{"id", id},
            {"name", id.toUpper()},
            {"login", "https://" + id + ".example/login"},
            {"apikeys", "https://" + id + ".example/keys"},
            {"models", QJsonArray{id + "-chat", id + "-pro"}},
            {"openai-api-prefix", prefix.isEmpty() ? "https://api." + id + ".example/v1" : prefix}};
}

// The root is the bare array of providers, with no object around it.
QByteArray document(const QJsonArray& providers) { return QJsonDocument(providers).toJson(QJsonDocument::Compact); }

} // namespace

class TestAuthProviderService : public test::CatalogueTestBase {
    Q_OBJECT

public:
    // The base takes a plain function pointer, so the setter must be a free or static function.
    TestAuthProviderService() : CatalogueTestBase(catalogues::setAuthProviderCatalogueURL, "/auth.json") {}

private slots:
    // startCase() returns a bool because QVERIFY only leaves the function it stands in; failing
    // here makes Qt Test skip the test function.
    void init() { QVERIFY(startCase()); }
    // Services are locals of the test functions, so they are gone before the store is closed here.
    void cleanup() { endCase(); }

    void builtInAddressIsHttps()
    {
        // Undoes the loopback address set by startCase(), so the built-in one is what gets
        // checked.
        catalogues::setAuthProviderCatalogueURL({});
        QVERIFY(catalogues::authProviderCatalogueURL().startsWith("https://"));
    }

    void fetchAndCacheRoundTrip_data()
    {
        QTest::addColumn<int>("status");
        // 200 and 299 are the two ends of the success range; both must be accepted.
        QTest::newRow("200") << 200;
        QTest::newRow("299") << 299;
    }
    void fetchAndCacheRoundTrip()
    {
        QFETCH(int, status);
        m_server.route("/auth.json", ScriptedReply::text(document({providerJson("alpha"), providerJson("beta")}), status));
        {
            // The block ends the first service and its log capture, so what follows can be known
            // from the store alone. The capture comes before the service because the constructor
            // writes the line checked next.
            LogCapture log;
            AuthProviderService service(*m_store);
            QVERIFY(log.contains("[AuthProviderService] No cached data found"));
            // Comparing with an optional tells a reported failure (false) from a completion that
            // never came (nullopt).
            QCOMPARE(fetch(service), std::optional<bool>(true));
            QCOMPARE(service.providers().size(), 2);
            QCOMPARE(service.providers()[1].openaiApiPrefix, "https://api.beta.example/v1");
            QVERIFY(log.contains("[AuthProviderService] Cached 2 auth providers"));
            QVERIFY(log.contains("[AuthProviderService] Successfully fetched 2 auth providers"));
        }
        // The cache keeps the catalogue's own form, "openai-api-prefix" included.
        const QJsonArray cached = QJsonDocument::fromJson(*m_store->data(AuthProviderService::cacheKey)).array();
        // Whole objects are compared, so a lost, renamed or extra key in the cache shows up here.
        QCOMPARE(cached[0].toObject(), providerJson("alpha"));

        LogCapture log;
        // No refresh is run on this service; its providers come from the cache while it is
        // constructed.
        AuthProviderService reloaded(*m_store);
        QVERIFY(reloaded.hasCachedData());
        QCOMPARE(reloaded.providers()[0].models, (QStringList{"alpha-chat", "alpha-pro"}));
        QCOMPARE(log.lines().filter("[AuthProviderService] Loaded cached data from ").size(), 1);
    }

    void failedFetchKeepsProviders_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<QStringList>("lines");
        // A usable body under a 404 must still be refused, so the status counts before the
        // content.
        const QByteArray valid = document({providerJson("gamma")});
        QTest::newRow("404 with a valid catalogue") << ScriptedReply::text(valid, 404)
                                                    << QStringList{"[AuthProviderService] HTTP error: 404"};
        // One element without its prefix rejects the whole document: gamma, valid beside it, is
        // not taken either.
        QJsonObject noPrefix = providerJson("delta");
        noPrefix.remove("openai-api-prefix");
        QTest::newRow("element without prefix")
            << ScriptedReply::text(document({providerJson("gamma"), noPrefix}))
            << QStringList{"[AuthProviderService] Failed to decode data: ", "[AuthProviderService] Decoding error details: "};
        // All keys are present here, but models is a string where an array is needed.
        QJsonObject modelsText = providerJson("eps");
        modelsText.insert("models", "one");
        QTest::newRow("models as text")
            << ScriptedReply::text(document({modelsText}))
            << QStringList{"[AuthProviderService] Failed to decode data: ", "[AuthProviderService] Decoding error details: "};
        QTest::newRow("zero bytes") << ScriptedReply::text({})
                                    << QStringList{"[AuthProviderService] Failed to decode data: ",
                                                   "[AuthProviderService] Decoding error details: "};
        QTest::newRow("root is an object") << ScriptedReply::json(providerJson("zeta"))
                                           << QStringList{"[AuthProviderService] Failed to decode data: ",
                                                          "[AuthProviderService] Decoding error details: "};
    }
    void failedFetchKeepsProviders()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(QStringList, lines);
        // A good refresh first, so there are providers and cached bytes that the failed one could
        // damage.
        m_server.route("/auth.json", ScriptedReply::text(document({providerJson("alpha")})));
        AuthProviderService service(*m_store);
        QCOMPARE(fetch(service), std::optional<bool>(true));
        const QByteArray cached = *m_store->data(AuthProviderService::cacheKey);

        m_server.route("/auth.json", reply);
        // Starts after the good refresh, whose lines would otherwise upset the count below.
        LogCapture log;
        QCOMPARE(fetch(service), std::optional<bool>(false));
        const QStringList logged = log.lines().filter("[AuthProviderService]");
        // The count is exact and the order fixed; each line is matched by its start, since error
        // details may follow.
        QCOMPARE(logged.size(), lines.size());
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY2(logged[i].startsWith(lines[i]), qPrintable(logged[i]));
        QCOMPARE(service.providers().size(), 1);
        QCOMPARE(service.providers()[0].id, "alpha");
        // Byte for byte the same: a failed refresh must not rewrite the cache.
        QCOMPARE(*m_store->data(AuthProviderService::cacheKey), cached);
    }

    // An empty array is a success with 0 providers, unlike the zero bytes above, which fail to
    // decode.
    void emptyArrayIsACatalogue()
    {
        m_server.route("/auth.json", ScriptedReply::text("[]"));
        AuthProviderService service(*m_store);
        LogCapture log;
        QCOMPARE(fetch(service), std::optional<bool>(true));
        QVERIFY(service.providers().isEmpty());
        QVERIFY(log.contains("[AuthProviderService] Successfully fetched 0 auth providers"));
    }

    // The key goes to this prefix later, so only https (or a loopback server) is taken.
    void plainHttpPrefixIsLeftOut()
    {
        m_server.route("/auth.json", ScriptedReply::text(document(
            {providerJson("safe"), providerJson("plain", "http://api.plain.example/v1"),
             providerJson("local", "http://127.0.0.1:8080/v1")})));
        AuthProviderService service(*m_store);
        LogCapture log;
        QCOMPARE(fetch(service), std::optional<bool>(true));
        QCOMPARE(service.providers().size(), 2);
        QCOMPARE(service.providers()[0].id, "safe");
        QCOMPARE(service.providers()[1].id, "local");
        QCOMPARE(log.lines().filter("Skipping provider plain").size(), 1);
    }

    void noSecondDownloadWhileOneRuns()
    {
        // The delayed reply keeps the first download running while the second call is made.
        m_server.route("/auth.json", ScriptedReply::text(document({providerJson("a")})).withHeadDelay(300));
        AuthProviderService service(*m_store);
        std::optional<bool> first, second;
        service.fetchProviders([&](bool ok) { first = ok; });
        service.fetchProviders([&](bool ok) { second = ok; });
        // Checked with no events turned in between, so the refusal must arrive during the call
        // itself.
        QCOMPARE(second, std::optional<bool>(false));
        // The callback writes to a local by reference, so the function has to wait for it before
        // returning.
        QVERIFY(test::waitUntil([&] { return first.has_value(); }));
        QCOMPARE(first, std::optional<bool>(true));
        QCOMPARE(m_server.requestCount(), 1);
    }

    void timestampWithoutCache()
    {
        // A timestamp without data does not count as a cache. It is stored before the service
        // exists because the constructor looks for the cache.
        m_store->setDate(AuthProviderService::cacheTimestampKey, QDateTime::currentDateTimeUtc());
        LogCapture log;
        AuthProviderService service(*m_store);
        QVERIFY(!service.hasCachedData());
        QVERIFY(log.contains("[AuthProviderService] No cached data found"));
    }

    // Up to 8 characters, each becomes a star. From 9 on, the first four and last four stay around
    // exactly four stars, so 9 and 23 characters both give 12 and the length is not shown.
    void maskAPIKey_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("masked");
        QTest::newRow("empty") << "" << "";
        QTest::newRow("8 characters") << "abcdefgh" << "********";
        QTest::newRow("9 characters") << "abcdefghi" << "abcd****fghi";
        QTest::newRow("long") << "sk-0123456789abcdefwxyz" << "sk-0****wxyz";
        // Emoji with joiners count as one character each.
        QTest::newRow("user-perceived characters") << QString::fromUtf8("👩‍👩‍👧abcdefgh👍🏽")
                                                   << QString::fromUtf8("👩‍👩‍👧abc****fgh👍🏽");
    }
    void maskAPIKey()
    {
        QFETCH(QString, key);
        QFETCH(QString, masked);
        QCOMPARE(AuthProviderService::maskAPIKey(key), masked);
    }

    void storedKeysNeverLogged()
    {
        AuthProviderService service(*m_store);
        LogCapture log;
        const QString key = "sk-secret-value-123456";
        // The id is in no loaded catalogue; keys can be stored without a matching provider.
        service.saveAPIKey(key, "unknown-provider");
        QCOMPARE(service.getAPIKey("unknown-provider"), std::optional<QString>(key));
        QCOMPARE(m_store->string(AuthProviderService::apiKeysPrefix + "unknown-provider"), std::optional<QString>(key));
        service.deleteAPIKey("unknown-provider");
        // Deleting a key that was never stored is harmless and logs the same line as a real
        // deletion.
        service.deleteAPIKey("never-stored");
        QVERIFY(!service.getAPIKey("unknown-provider"));
        QVERIFY(log.contains("[AuthProviderService] Saved API key for provider: unknown-provider"));
        QVERIFY(log.contains("[AuthProviderService] Deleted API key for provider: never-stored"));
        // "secret" is a piece of the key, so a line quoting the full key, or a part with that word
        // in it, fails the test.
        for (const QString& line : log.lines())
            QVERIFY(!line.contains("secret"));
    }
};

TEGU_TEST_MAIN(TestAuthProviderService)
#include "test_auth_provider_service.moc"
