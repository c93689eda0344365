/*
 * Keeps the chat and embedding provider lists in memory, filling them from the defaults store at
 * construction and replacing them after a successful download. A fetched body goes through
 * decodeModelCatalogue and convertProviders; the two lists are then assigned together and written
 * back as one compact JSON document. A body that fails to decode assigns nothing, so the lists
 * held before stay in use.
 */
#include "catalogues/model_provider_service.h"

#include "catalogues/catalogue_addresses.h"
#include "platform/log.h"
#include "platform/user_defaults.h"

#include <QJsonDocument>

namespace tegu {
namespace {
const QString kTag = QStringLiteral("[ModelProviderService] ");
}

ModelProviderService& ModelProviderService::shared()
{
    static ModelProviderService* instance = new ModelProviderService(UserDefaults::standard());
    return *instance;
}

ModelProviderService::ModelProviderService(UserDefaults& store, QObject* parent)
    : CatalogueService(store, kTag, parent)
{
    loadCachedData();
}

QString ModelProviderService::apiURL() const { return catalogues::modelCatalogueURL(); }

void ModelProviderService::loadCachedData()
{
    // Absent bytes become an empty array, which parses to a null document, so a missing cache and
    // an unreadable one both take the error branch and leave the lists empty at construction.
    const QJsonDocument doc = QJsonDocument::fromJson(m_store.data(cacheKey).value_or(QByteArray()));
    const auto decoded = doc.isObject() ? CachedProvidersData::fromJson(doc.object())
                                        : Result<CachedProvidersData, QString>::err(QString());
    if (decoded.isErr()) {
        logLine(kTag + QStringLiteral("No cached data found"));
        return;
    }
    m_chatProviders = decoded.value().chatProviders;
    m_embeddingProviders = decoded.value().embeddingProviders;
    m_hasCachedData = true;
    logCacheTime(cacheTimestampKey);
}

void ModelProviderService::saveCachedData()
{
    const CachedProvidersData data{m_chatProviders, m_embeddingProviders};
    storeCache(cacheKey, cacheTimestampKey, QJsonDocument(data.toJson()).toJson(QJsonDocument::Compact));
    logLine(kTag + QStringLiteral("Cached %1 chat providers and %2 embedding providers")
                       .arg(m_chatProviders.size())
                       .arg(m_embeddingProviders.size()));
}

void ModelProviderService::fetchProviders(std::function<void(bool)> completion)
{
    refresh(apiURL(), std::move(completion), [this](const catalogues::DownloadOutcome& outcome) -> std::function<void()> {
        // The status is not examined: an error page simply fails to decode.
        auto decoded = catalogues::decodeModelCatalogue(outcome.body);
        if (decoded.isErr()) {
            logLine(kTag + QStringLiteral("Failed to decode data: ") + escapedForLog(decoded.error()));
            return {};
        }
        auto lists = catalogues::convertProviders(decoded.value());
        // The work above touches no member; the assignments wait in this returned function, while
        // the empty function returned on failure carries nothing to apply.
        return [this, lists = std::move(lists)] {
            m_chatProviders = lists.first;
            m_embeddingProviders = lists.second;
            saveCachedData();
            logLine(kTag + QStringLiteral("Successfully fetched %1 chat providers").arg(m_chatProviders.size()));
        };
    });
}

} // namespace tegu
