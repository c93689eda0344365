/*
 * Feeds the embedding-model picker from the provider service: what the service holds now goes on
 * screen first, then fresh data is requested, so the list does not wait for the fetch.
 */
#include "views/catalogues/embedding_model_selector_view_model.h"

#include "catalogues/model_provider_service.h"
#include "platform/log.h"

namespace tegu {

EmbeddingModelSelectorViewModel::EmbeddingModelSelectorViewModel(ModelProviderService& catalogue, Bindings bindings,
                                                                 OnSelect onSelect, QObject* parent)
    : TypedCatalogueSelector(bindings, std::move(onSelect), catalogue, QStringLiteral("[EmbeddingModelSelectorView] "),
                             parent)
{
}

void EmbeddingModelSelectorViewModel::loadProviders()
{
    showCatalogue();
    // Only the log line depends on the cache; the list was set above either way.
    if (catalogue().hasCachedData())
        logLine(tag() + QStringLiteral("Displaying cached providers"));
    fetchFreshData();
}

void EmbeddingModelSelectorViewModel::showCatalogue() { setProviders(catalogue().embeddingProviders()); }

} // namespace tegu
