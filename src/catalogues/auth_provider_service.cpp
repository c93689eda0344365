/*
 * Keeps the list of API-key providers and the user's key for each one in the UserDefaults store.
 * The constructor loads the list from the cache, and a successful fetch replaces it as a whole:
 * the base class downloads, has the answer decoded off the main thread, then runs the step that
 * assigns m_providers and rewrites the cache. Keys live in entries of their own, one per provider
 * id, so a refreshed list leaves them in place.
 */
#include "catalogues/auth_provider_service.h"

#include "catalogues/catalogue_addresses.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/user_defaults.h"
#include "state/json_codec.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace tegu {
namespace {
const QString kTag = QStringLiteral("[AuthProviderService] ");

// The cached form is the catalogue's own array; the cache skips the address filter,
// which the list passed when it was downloaded.
Result<QList<AuthProviderInfo>, QString> decodeArray(const QByteArray& body)
{
    using Out = Result<QList<AuthProviderInfo>, QString>;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return Out::err(QStringLiteral("dataCorrupted: %1 at offset %2").arg(error.errorString()).arg(error.offset));
    if (!doc.isArray())
        return Out::err(QStringLiteral("typeMismatch: expected an array of providers"));
    QList<AuthProviderInfo> out;
    const QJsonArray array = doc.array();
    for (qsizetype i = 0; i < array.size(); ++i) {
        auto info = AuthProviderInfo::fromJson(array.at(i));
        // The index locates the bad element: a failure in the fourth provider starts with "[3]: ".
        if (info.isErr())
            return Out::err(QStringLiteral("[%1]: %2").arg(i).arg(info.error()));
        out.append(std::move(info).value());
    }
    return Out::ok(std::move(out));
}
} // namespace

Result<AuthProviderInfo, QString> AuthProviderInfo::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("AuthProviderInfo"));
    AuthProviderInfo p;
    p.id = r.string("id");
    p.name = r.string("name");
    p.login = r.string("login");
    p.apikeys = r.string("apikeys");
    p.models = r.stringList("models");
    p.openaiApiPrefix = r.string("openai-api-prefix");
    // Asked once after all the reads, so a partly filled p is dropped rather than returned.
    if (!r.ok())
        return Result<AuthProviderInfo, QString>::err(r.error());
    return Result<AuthProviderInfo, QString>::ok(std::move(p));
}

// The cache is written with this and read back with fromJson, so both must use the same keys; a
// key changed in one alone would break reading the cache.
QJsonObject AuthProviderInfo::toJson() const
{
    json::Writer w(QStringLiteral("AuthProviderInfo"));
    w.put("id", id);
    w.put("name", name);
    w.put("login", login);
    w.put("apikeys", apikeys);
    w.put("models", models);
    w.put("openai-api-prefix", openaiApiPrefix);
    return w.take();
}

Result<QList<AuthProviderInfo>, QString> AuthProviderService::decodeCatalogue(const QByteArray& body)
{
    auto decoded = decodeArray(body);
    if (decoded.isErr())
        return decoded;
    QList<AuthProviderInfo> accepted;
    for (const AuthProviderInfo& p : decoded.value()) {
        // Plain http to localhost stays, plain http to a remote host is dropped. The line below is
        // printed for each refused prefix, so also for one that does not parse or has no host.
        if (!catalogues::isAcceptedEndpoint(p.openaiApiPrefix)) {
            logLine(kTag + QStringLiteral("Skipping provider %1: API prefix is not https").arg(escapedForLog(p.id)));
            continue;
        }
        accepted.append(p);
    }
    return Result<QList<AuthProviderInfo>, QString>::ok(std::move(accepted));
}

AuthProviderService& AuthProviderService::shared()
{
    static AuthProviderService* instance = new AuthProviderService(UserDefaults::standard());
    return *instance;
}

AuthProviderService::AuthProviderService(UserDefaults& store, QObject* parent)
    : CatalogueService(store, kTag, parent)
{
    // Fills the list during construction, so providers() can answer before any download.
    loadCachedData();
}

QString AuthProviderService::apiURL() const { return catalogues::authProviderCatalogueURL(); }

void AuthProviderService::loadCachedData()
{
    const auto bytes = m_store.data(cacheKey);
    // A missing entry is turned into an error without text, so that it shares one branch with a
    // cache that does not decode. Both print the same line and leave m_providers and
    // m_hasCachedData as they were.
    auto decoded = bytes ? decodeArray(*bytes) : Result<QList<AuthProviderInfo>, QString>::err(QString());
    if (decoded.isErr()) {
        logLine(kTag + QStringLiteral("No cached data found"));
        return;
    }
    m_providers = std::move(decoded).value();
    // A stored array with no elements still counts as cached data.
    m_hasCachedData = true;
    logCacheTime(cacheTimestampKey);
}

void AuthProviderService::saveCachedData()
{
    storeCache(cacheKey, cacheTimestampKey,
               QJsonDocument(json::Writer::toArray(m_providers)).toJson(QJsonDocument::Compact));
    logLine(kTag + QStringLiteral("Cached %1 auth providers").arg(m_providers.size()));
}

void AuthProviderService::fetchProviders(std::function<void(bool)> completion)
{
    // This step runs on a worker thread, so it works from the answer and static functions only.
    // Members change in the function it returns, which refresh runs on the main thread; an empty
    // function tells refresh that the fetch failed.
    refresh(apiURL(), std::move(completion), [this](const catalogues::DownloadOutcome& outcome) -> std::function<void()> {
        if (outcome.status < 200 || outcome.status > 299) {
            logLine(kTag + QStringLiteral("HTTP error: %1").arg(outcome.status));
            return {};
        }
        auto decoded = decodeCatalogue(outcome.body);
        if (decoded.isErr()) {
            logLine(kTag + QStringLiteral("Failed to decode data: The data couldn't be read because it isn't in the correct format."));
            logLine(kTag + QStringLiteral("Decoding error details: ") + escapedForLog(decoded.error()));
            return {};
        }
        // The list is captured by value because decoded ends with this call.
        return [this, providers = std::move(decoded).value()] {
            m_providers = providers;
            // Has to follow the assignment, since it serialises m_providers.
            saveCachedData();
            logLine(kTag + QStringLiteral("Successfully fetched %1 auth providers").arg(m_providers.size()));
        };
    });
}

void AuthProviderService::saveAPIKey(const QString& apiKey, const QString& providerId)
{
    // Provider "abc" is kept under "AuthProvider_APIKey_abc". Reading and deleting build the same
    // name, so a changed prefix would lose sight of the keys stored before.
    m_store.setString(apiKeysPrefix + providerId, apiKey);
    // Only the id is logged; the key must stay out of the log.
    logLine(kTag + QStringLiteral("Saved API key for provider: ") + escapedForLog(providerId));
}

std::optional<QString> AuthProviderService::getAPIKey(const QString& providerId) const
{
    return m_store.string(apiKeysPrefix + providerId);
}

void AuthProviderService::deleteAPIKey(const QString& providerId)
{
    m_store.remove(apiKeysPrefix + providerId);
    logLine(kTag + QStringLiteral("Deleted API key for provider: ") + escapedForLog(providerId));
}

QString AuthProviderService::maskAPIKey(const QString& apiKey)
{
    const qsizetype count = text::graphemeCount(apiKey);
    // Four characters from each end would reveal all of an 8-character key, so up to that length
    // it is hidden whole. The 9-character "abcdefghi" becomes "abcd****fghi"; the middle is four
    // asterisks whatever the length, so it does not tell how long the key is.
    if (count <= 8)
        return QString(count, QLatin1Char('*'));
    return text::graphemePrefix(apiKey, 4) + QStringLiteral("****") + text::graphemeSuffix(apiKey, 4);
}

} // namespace tegu
