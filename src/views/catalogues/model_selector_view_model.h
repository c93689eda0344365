#pragma once
// The chat-model picker: the cached model catalogue at once, headed by the local agents when
// there are any, then the fresh catalogue; or, opened for one authorized provider, that
// provider alone and already chosen.

#include "catalogues/model_catalogue.h"
#include "views/catalogues/catalogue_selector_view_model.h"

#include <QStringList>
#include <optional>

namespace tegu {

class AppState;
class AuthProviderService;
class ModelProviderService;

class ModelSelectorViewModel : public TypedCatalogueSelector<ChatModelProvider, ChatModelInfo> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screen that opens the picker")

public:
    struct Inputs {
        // The provider to open with; none from the settings window.
        std::optional<QString> preselectedProviderId;
        // Model names of an authorized provider, for providers that list no models.
        std::optional<QStringList> authProviderModels;
    };

    ModelSelectorViewModel(AppState& state, ModelProviderService& catalogue, AuthProviderService& authProviders,
                           Bindings bindings, OnSelect onSelect, Inputs inputs = {}, QObject* parent = nullptr);

    void loadProviders() override;

    // A model entry made from a bare name: id lower-cased with each blank a "-", text only,
    // tool calls on.
    static ChatModelInfo modelFromName(const QString& name);
    // The list shown for a catalogue: local agents first, or the one preselected provider.
    QList<ChatModelProvider> composeProviders(const QList<ChatModelProvider>& catalogue) const;

protected:
    void showCatalogue() override;
    QVariantList badges(const ChatModelInfo& model) const override;

private:
    QList<ChatModelInfo> authorizedModels() const;

    AppState& m_state;
    AuthProviderService& m_authProviders;
    Inputs m_inputs;
};

} // namespace tegu
