#pragma once
// The embedding-model picker: the cached embedding providers of the model catalogue at once,
// then the fresh ones.

#include "catalogues/model_catalogue.h"
#include "views/catalogues/catalogue_selector_view_model.h"

namespace tegu {

class EmbeddingModelSelectorViewModel : public TypedCatalogueSelector<EmbeddingModelProvider, EmbeddingModelInfo> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screen that opens the picker")

public:
    EmbeddingModelSelectorViewModel(ModelProviderService& catalogue, Bindings bindings, OnSelect onSelect,
                                    QObject* parent = nullptr);

    void loadProviders() override;

protected:
    void showCatalogue() override;
    // Embedding rows show no capabilities.
    QVariantList badges(const EmbeddingModelInfo&) const override { return {}; }
};

} // namespace tegu
