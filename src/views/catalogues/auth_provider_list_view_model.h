#pragma once
// The one-click authorization list: one card per provider of the API-key provider catalogue,
// authorized while a key is stored for it. A card starts the provider's login, revokes its
// key, or opens the model picker preset to it; a confirmed model goes to the settings window
// as the notification "AuthProviderDidSelectModel", and the list stays open.

#include "catalogues/auth_provider_service.h"
#include "catalogues/model_catalogue.h"
#include "views/catalogues/model_selector_view_model.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

class AppState;
class ModelProviderService;

class AuthProviderListViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")
    // "loading", "empty" or "list"
    Q_PROPERTY(QString contentState READ contentState NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
    Q_PROPERTY(QString loginProviderId READ loginProviderId NOTIFY changed)
    Q_PROPERTY(tegu::ModelSelectorViewModel* modelSelector READ modelSelector NOTIFY modelSelectorChanged)

public:
    static inline const QString kNotification = QStringLiteral("AuthProviderDidSelectModel");

    // Opens the login of a provider; the list hands over what to call with the key and on cancel.
    using OpenLogin = std::function<void(const AuthProviderInfo& provider, std::function<void(const QString&)> onComplete,
                                         std::function<void()> onCancel)>;

    AuthProviderListViewModel(AppState& state, AuthProviderService& service, ModelProviderService& models,
                              OpenLogin openLogin, QObject* parent = nullptr);
    ~AuthProviderListViewModel() override;

    // When the sheet shows: the cached catalogue with its keys at once, then a refresh.
    Q_INVOKABLE void appear();
    // Also the refresh button.
    Q_INVOKABLE void loadProviders();

    QString contentState() const;
    bool isLoading() const { return m_isLoading; }
    // Per provider: "id", "name", "authorized", "maskedKey".
    QVariantList cards() const;
    const QList<AuthProviderInfo>& providers() const { return m_providers; }
    const QHash<QString, QString>& apiKeys() const { return m_apiKeys; }
    QString loginProviderId() const { return m_showingAuthWebView ? m_showingAuthWebView->id : QString(); }
    ModelSelectorViewModel* modelSelector() const { return m_modelSelector; }

    Q_INVOKABLE void authorize(const QString& providerId);
    // The login's "完成" with the key; closes the login.
    void completeAuthorization(const QString& apiKey);
    void cancelAuthorization();
    Q_INVOKABLE void revoke(const QString& providerId);
    Q_INVOKABLE void addModel(const QString& providerId);
    // The close button.
    Q_INVOKABLE void dismiss() { emit dismissRequested(); }

signals:
    void changed();
    void modelSelectorChanged();
    void dismissRequested();

private:
    void loadAPIKeys();
    std::optional<AuthProviderInfo> provider(const QString& id) const;
    void postModelSelection(const std::optional<ChatModelProvider>& provider, const std::optional<ChatModelInfo>& model,
                            const QString& customModelName);
    void closeModelSelector();

    AppState& m_state;
    AuthProviderService& m_service;
    ModelProviderService& m_models;
    OpenLogin m_openLogin;
    QList<AuthProviderInfo> m_providers;
    QHash<QString, QString> m_apiKeys;
    bool m_isLoading = false;
    std::optional<AuthProviderInfo> m_showingAuthWebView;
    std::optional<AuthProviderInfo> m_showingModelSelector;
    ModelSelectorViewModel* m_modelSelector = nullptr;
    QString m_customModelName;
    // The picker writes its choice here too; the list takes it from the picker's call instead.
    std::optional<ChatModelProvider> m_ignoredProvider;
    std::optional<ChatModelInfo> m_ignoredModel;
};

} // namespace tegu
