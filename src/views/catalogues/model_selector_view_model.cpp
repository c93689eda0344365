/*
 * Builds the provider list of the chat-model picker. Each showCatalogue composes the list anew
 * from the service's chat providers, the inputs given at construction and the app state, then
 * hands it to the base selector. loadProviders does this once with what is there and then starts
 * the fetch. The authorized model names are a fallback for providers that list no models.
 */
#include "views/catalogues/model_selector_view_model.h"

#include "catalogues/auth_provider_service.h"
#include "catalogues/model_provider_service.h"
#include "state/app_state.h"
#include "views/catalogues/model_row.h"

namespace tegu {

ModelSelectorViewModel::ModelSelectorViewModel(AppState& state, ModelProviderService& catalogue,
                                               AuthProviderService& authProviders, Bindings bindings,
                                               OnSelect onSelect, Inputs inputs, QObject* parent)
    : TypedCatalogueSelector(bindings, std::move(onSelect), catalogue, QStringLiteral("[ModelSelectorView] "), parent),
      m_state(state),
      m_authProviders(authProviders),
      m_inputs(std::move(inputs))
{
}

// Only the id is normalised, the name stays as given: "My Model 2" gets the id "my-model-2". Two
// blanks in a row give two dashes, and names that differ only in case share one id.
ChatModelInfo ModelSelectorViewModel::modelFromName(const QString& name)
{
    QString id = name.toLower();
    id.replace(QLatin1Char(' '), QLatin1Char('-'));
    return ChatModelInfo{id, name, {QStringLiteral("text")}, true, false, std::nullopt};
}

QList<ChatModelInfo> ModelSelectorViewModel::authorizedModels() const
{
    QList<ChatModelInfo> out;
    for (const QString& name : m_inputs.authProviderModels.value_or(QStringList()))
        out.append(modelFromName(name));
    return out;
}

QList<ChatModelProvider> ModelSelectorViewModel::composeProviders(const QList<ChatModelProvider>& catalogue) const
{
    const QList<ChatModelInfo> authorized = authorizedModels();
    // A preselected provider ends the method early: the list then holds exactly that one entry,
    // and the local agents are left out.
    if (const auto& wanted = m_inputs.preselectedProviderId) {
        const auto found = std::find_if(catalogue.begin(), catalogue.end(),
                                        [&](const ChatModelProvider& p) { return p.id == *wanted; });
        ChatModelProvider provider;
        if (found != catalogue.end()) {
            provider = *found;
            // Models listed by the catalogue win; the authorized names fill an empty list only and
            // are never merged in.
            if (provider.models.isEmpty())
                provider.models = authorized;
        } else {
            // Not in the model catalogue: built from the authorization catalogue, whose
            // prefixes were accepted only over https (or loopback) when it was read.
            const auto& auth = m_authProviders.providers();
            const auto entry = std::find_if(auth.begin(), auth.end(),
                                            [&](const AuthProviderInfo& a) { return a.id == *wanted; });
            provider.id = *wanted;
            provider.isOpenAICompatible = true;
            provider.models = authorized;
            // The id may be unknown to both catalogues. The provider is still returned then, with
            // its id as its name and no endpoint set here, so the picker has an entry to choose.
            if (entry != auth.end()) {
                provider.name = entry->name;
                provider.apiEndpoint = catalogues::composeEndpoint(entry->openaiApiPrefix, QStringLiteral("chat/completions"));
            } else {
                provider.name = *wanted;
            }
        }
        return {provider};
    }

    QList<ChatModelProvider> out;
    const QList<ACPClient>& agents = m_state.acpClients();
    if (!agents.isEmpty()) {
        ChatModelProvider local{QStringLiteral("acp"), QStringLiteral("ACP Clients"), false, QString(), {}};
        for (const ACPClient& client : agents) {
            // QUuid prints lower-case digits, so toUpper gives the id upper-case ones after the
            // lower-case "acp-" prefix.
            const QString id = QStringLiteral("acp-") + client.id.toString(QUuid::WithoutBraces).toUpper();
            local.models.append({id, QStringLiteral("acp-") + client.clientName, {QStringLiteral("text")}, true, false,
                                 std::nullopt});
        }
        out.append(local);
    }
    // The loop works on a copy, so filling in models leaves the caller's list untouched. Without a
    // preselection, each provider with an empty list receives the same authorized names.
    for (ChatModelProvider provider : catalogue) {
        if (provider.models.isEmpty() && !authorized.isEmpty())
            provider.models = authorized;
        out.append(provider);
    }
    return out;
}

void ModelSelectorViewModel::loadProviders()
{
    showCatalogue();
    fetchFreshData();
}

void ModelSelectorViewModel::showCatalogue()
{
    setProviders(composeProviders(catalogue().chatProviders()));
    // The choice follows setProviders so that the provider is already in the list when its id is
    // chosen; it is made again on each call because the list has just been replaced.
    if (m_inputs.preselectedProviderId)
        chooseProviderWithId(*m_inputs.preselectedProviderId);
}

QVariantList ModelSelectorViewModel::badges(const ChatModelInfo& model) const { return ModelRow::badgeList(model); }

} // namespace tegu
