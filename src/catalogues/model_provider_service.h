#pragma once
// The local copy of the public model catalogue: chat and embedding providers, loaded from
// the defaults store when created and refreshed from the network by the pickers.

#include "catalogues/catalogue_service.h"
#include "catalogues/model_catalogue.h"

namespace tegu {

class ModelProviderService : public CatalogueService {
public:
    static inline const QString cacheKey = QStringLiteral("ModelProviderCache");
    static inline const QString cacheTimestampKey = QStringLiteral("ModelProviderCacheTimestamp");

    // The process-wide instance on the standard store, created on first use (main thread).
    static ModelProviderService& shared();
    // An instance on its own store (tests); loads the cache at once.
    explicit ModelProviderService(UserDefaults& store, QObject* parent = nullptr);

    QString apiURL() const;
    const QList<ChatModelProvider>& chatProviders() const { return m_chatProviders; }
    const QList<EmbeddingModelProvider>& embeddingProviders() const { return m_embeddingProviders; }

    void loadCachedData();
    void saveCachedData();
    // completion(true) once both lists hold the fresh catalogue and the cache is written.
    // Called exactly once: at once when a download runs or the address is invalid, else later
    // on the main thread.
    void fetchProviders(std::function<void(bool)> completion);

private:
    QList<ChatModelProvider> m_chatProviders;
    QList<EmbeddingModelProvider> m_embeddingProviders;
};

} // namespace tegu
