/*
 * Joins the provider catalogue with the stored keys into cards, and runs the two flows a card can
 * start, a login or a model picker. m_showingAuthWebView and m_modelSelector mark which flow is
 * open, and each flow refuses to start while either is set. Keys live in the service; m_apiKeys is
 * a copy that is updated beside each save and delete, so cards needs no new read. A confirmed
 * model leaves through NotificationHub.
 */
#include "views/catalogues/auth_provider_list_view_model.h"

#include "catalogues/model_provider_service.h"
#include "platform/notification_hub.h"

#include <QPointer>
#include <QVariantMap>

namespace tegu {

AuthProviderListViewModel::AuthProviderListViewModel(AppState& state, AuthProviderService& service,
                                                     ModelProviderService& models, OpenLogin openLogin, QObject* parent)
    : QObject(parent), m_state(state), m_service(service), m_models(models), m_openLogin(std::move(openLogin))
{
}

// The picker holds pointers to members of this object. As a child it would be deleted by the
// QObject destructor, after those members are gone, so it is deleted here first.
AuthProviderListViewModel::~AuthProviderListViewModel() { delete m_modelSelector; }

void AuthProviderListViewModel::appear()
{
    // With nothing cached this step is skipped, and the view shows the loading state until the
    // fetch answers.
    if (!m_service.providers().isEmpty()) {
        m_providers = m_service.providers();
        loadAPIKeys();
    }
    loadProviders();
}

void AuthProviderListViewModel::loadProviders()
{
    m_isLoading = true;
    emit changed();
    // The answer may come after the list is gone; the guarded pointer turns it into a no-op.
    QPointer<AuthProviderListViewModel> self(this);
    m_service.fetchProviders([self](bool success) {
        if (!self)
            return;
        self->m_isLoading = false;
        // A failed fetch leaves the providers and keys already shown as they are.
        if (success) {
            self->m_providers = self->m_service.providers();
            self->loadAPIKeys();
        }
        emit self->changed();
    });
}

void AuthProviderListViewModel::loadAPIKeys()
{
    // Starts from nothing, so keys of providers that left the catalogue drop out. A provider
    // without a stored key gets no entry, which is what marks it as not authorized.
    m_apiKeys.clear();
    for (const AuthProviderInfo& p : std::as_const(m_providers))
        if (const auto key = m_service.getAPIKey(p.id))
            m_apiKeys.insert(p.id, *key);
    emit changed();
}

QString AuthProviderListViewModel::contentState() const
{
    // A refresh with providers on screen stays "list"; loading shows only when there is nothing
    // else to show.
    if (m_isLoading && m_providers.isEmpty())
        return QStringLiteral("loading");
    return m_providers.isEmpty() ? QStringLiteral("empty") : QStringLiteral("list");
}

QVariantList AuthProviderListViewModel::cards() const
{
    QVariantList rows;
    for (const AuthProviderInfo& p : m_providers) {
        const auto key = m_apiKeys.constFind(p.id);
        const bool authorized = key != m_apiKeys.constEnd();
        rows.append(QVariantMap{{QStringLiteral("id"), p.id},
                                {QStringLiteral("name"), p.name},
                                {QStringLiteral("authorized"), authorized},
                                {QStringLiteral("maskedKey"), authorized ? AuthProviderService::maskAPIKey(*key) : QString()}});
    }
    return rows;
}

std::optional<AuthProviderInfo> AuthProviderListViewModel::provider(const QString& id) const
{
    for (const AuthProviderInfo& p : m_providers)
        if (p.id == id)
            return p;
    return std::nullopt;
}

void AuthProviderListViewModel::authorize(const QString& providerId)
{
    const auto p = provider(providerId);
    // Unknown ids are ignored, as is a second request while a login or a picker is open.
    if (!p || m_showingAuthWebView || m_modelSelector)
        return;
    // Set before the opener runs, because completeAuthorization drops a key when no login is
    // marked open; an opener that answers at once still works.
    m_showingAuthWebView = p;
    emit changed();
    if (!m_openLogin)
        return;
    QPointer<AuthProviderListViewModel> self(this);
    // The provider passed is the local copy, so it stays valid if a callback resets
    // m_showingAuthWebView during the call.
    m_openLogin(
        *p,
        [self](const QString& key) {
            if (self)
                self->completeAuthorization(key);
        },
        [self] {
            if (self)
                self->cancelAuthorization();
        });
}

void AuthProviderListViewModel::completeAuthorization(const QString& apiKey)
{
    // A key that comes when no login is open, such as after a cancel, is not stored.
    if (!m_showingAuthWebView)
        return;
    const QString id = m_showingAuthWebView->id;
    m_service.saveAPIKey(apiKey, id);
    m_apiKeys.insert(id, apiKey);
    m_showingAuthWebView.reset();
    emit changed();
}

void AuthProviderListViewModel::cancelAuthorization()
{
    m_showingAuthWebView.reset();
    emit changed();
}

void AuthProviderListViewModel::revoke(const QString& providerId)
{
    // Removed from the service and the copy alike; otherwise the card would stay authorized until
    // the next loadAPIKeys.
    m_service.deleteAPIKey(providerId);
    m_apiKeys.remove(providerId);
    emit changed();
}

void AuthProviderListViewModel::addModel(const QString& providerId)
{
    const auto p = provider(providerId);
    if (!p || m_modelSelector || m_showingAuthWebView)
        return;
    m_showingModelSelector = p;
    // Clears what the last picker wrote, so the new one does not start from an earlier choice.
    m_ignoredProvider.reset();
    m_ignoredModel.reset();
    m_modelSelector = new ModelSelectorViewModel(
        m_state, m_models, m_service, {&m_ignoredProvider, &m_ignoredModel, &m_customModelName},
        [this](const std::optional<ChatModelProvider>& provider, const std::optional<ChatModelInfo>& model,
               const QString& customModelName) { postModelSelection(provider, model, customModelName); },
        ModelSelectorViewModel::Inputs{p->id, p->models}, this);
    // The picker is captured, so a late dismiss from one already closed cannot close its
    // successor.
    connect(m_modelSelector, &CatalogueSelectorViewModel::dismissRequested, this,
            [this, opened = m_modelSelector] {
                if (m_modelSelector == opened)
                    closeModelSelector();
            });
    emit modelSelectorChanged();
}

void AuthProviderListViewModel::postModelSelection(const std::optional<ChatModelProvider>& provider,
                                                   const std::optional<ChatModelInfo>& model,
                                                   const QString& customModelName)
{
    QVariantMap info;
    // absent values stay invalid, which the receiver reads as "not given"
    info.insert(QStringLiteral("selectedProvider"), provider ? QVariant::fromValue(*provider) : QVariant());
    info.insert(QStringLiteral("selectedModel"), model ? QVariant::fromValue(*model) : QVariant());
    info.insert(QStringLiteral("customModelName"), customModelName);
    // The key is that of the card that opened the picker, not of the provider argument. This must
    // run before closeModelSelector resets m_showingModelSelector, or apiKey goes out as not
    // given.
    const auto key = m_showingModelSelector ? m_apiKeys.constFind(m_showingModelSelector->id) : m_apiKeys.constEnd();
    info.insert(QStringLiteral("apiKey"), key != m_apiKeys.constEnd() ? QVariant(*key) : QVariant());
    NotificationHub::instance().post(kNotification, info);
}

void AuthProviderListViewModel::closeModelSelector()
{
    // The member is cleared before the signal so that a view reading modelSelector in response
    // gets null, while the object itself lives on until deleteLater takes effect.
    ModelSelectorViewModel* closed = m_modelSelector;
    m_modelSelector = nullptr;
    m_showingModelSelector.reset();
    // the sheet goes first (its loader lets go on the signal), then its view model
    emit modelSelectorChanged();
    if (closed)
        closed->deleteLater();
}

} // namespace tegu
