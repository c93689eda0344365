#pragma once
// The settings window: its sections in sidebar order, the selected one, requests for a
// section from elsewhere, and what the models page shows (cards, their connection tests,
// the embedding model) with the forms its dialogs edit.

#include "catalogues/model_catalogue.h"
#include "views/catalogues/auth_provider_list_view_model.h"
#include "views/catalogues/embedding_model_selector_view_model.h"
#include "views/catalogues/model_selector_view_model.h"
#include "views/settings/audio_settings_page.h"
#include "views/settings/connection_test.h"
#include "views/settings/embedding_model_form.h"
#include "views/settings/model_gateways_settings_page.h"
#include "views/settings/general_settings_page.h"
#include "views/settings/mcp_settings_page.h"
#include "views/settings/model_form.h"
#include "views/settings/row_list_model.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QUuid>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

class AppState;

class SettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QStringList sectionLabels READ sectionLabels CONSTANT)
    Q_PROPERTY(QStringList sectionKeys READ sectionKeys CONSTANT)
    Q_PROPERTY(int selectedSection READ selectedSection WRITE setSelectedSection NOTIFY selectedSectionChanged)
    Q_PROPERTY(QString sectionTitle READ sectionTitle NOTIFY selectedSectionChanged)
    // The main window's compact layout, whose navigation covers the foot of the sidebar.
    Q_PROPERTY(bool compact READ compact NOTIFY compactChanged)
    Q_PROPERTY(tegu::RowListModel* models READ models CONSTANT)
    Q_PROPERTY(bool hasModels READ hasModels NOTIFY modelsChanged)
    Q_PROPERTY(QVariantMap embeddingModel READ embeddingModel NOTIFY embeddingModelChanged)
    Q_PROPERTY(ModelForm* modelForm READ modelForm CONSTANT)
    Q_PROPERTY(EmbeddingModelForm* embeddingForm READ embeddingForm CONSTANT)
    Q_PROPERTY(ConnectionTest* embeddingTest READ embeddingTest NOTIFY embeddingModelChanged)
    Q_PROPERTY(tegu::ModelGatewaysSettingsPage* gatewaysPage READ gatewaysPage CONSTANT)
    Q_PROPERTY(tegu::AudioSettingsPage* audioPage READ audioPage CONSTANT)
    Q_PROPERTY(tegu::MCPSettingsPage* mcpPage READ mcpPage CONSTANT)
    Q_PROPERTY(tegu::GeneralSettingsPage* generalPage READ generalPage CONSTANT)
    // The catalogue pickers: each is made afresh when it opens and goes when it closes.
    Q_PROPERTY(bool showingModelSelector READ showingModelSelector WRITE setShowingModelSelector NOTIFY modelSelectorChanged)
    Q_PROPERTY(tegu::ModelSelectorViewModel* modelSelector READ modelSelector NOTIFY modelSelectorChanged)
    Q_PROPERTY(bool showingEmbeddingModelSelector READ showingEmbeddingModelSelector WRITE setShowingEmbeddingModelSelector
                   NOTIFY embeddingModelSelectorChanged)
    Q_PROPERTY(tegu::EmbeddingModelSelectorViewModel* embeddingModelSelector READ embeddingModelSelector
                   NOTIFY embeddingModelSelectorChanged)
    Q_PROPERTY(bool showingAuthProviderList READ showingAuthProviderList WRITE setShowingAuthProviderList
                   NOTIFY authProviderListChanged)
    Q_PROPERTY(tegu::AuthProviderListViewModel* authProviderList READ authProviderList NOTIFY authProviderListChanged)

public:
    enum class Section { models, chat, tools, mcp, acp, skills, agents, memory, connections, audio, modelGateways, general, about };
    Q_ENUM(Section)

    struct SectionInfo {
        Section section;
        QString key;
        QString label;
        QString title;
    };
    // Every section, in the order the sidebar lists them.
    static const QList<SectionInfo>& sections();

    // The view model of a page that is being shown; handles a section already requested.
    explicit SettingsViewModel(AppState& state, QObject* parent = nullptr);
    // Made by the settings screen, on the state the application runs on.
    explicit SettingsViewModel(QObject* parent = nullptr);
    ~SettingsViewModel() override;
    // The state that screens made in QML use; the shared one until the application sets it.
    static void setAppState(AppState* state);
    // That state, for the pages QML makes.
    static AppState& appState();

    QStringList sectionLabels() const;
    QStringList sectionKeys() const;
    int selectedSection() const { return m_selected; }
    void setSelectedSection(int index);
    QString sectionTitle() const { return sections().value(m_selected).title; }
    bool compact() const;

    // A card per chat model, agent mirrors left out: id, name, model, address, flags.
    RowListModel* models() { return &m_models; }
    bool hasModels() const;
    QVariantMap embeddingModel() const;
    ModelForm* modelForm() { return &m_modelForm; }
    EmbeddingModelForm* embeddingForm() { return &m_embeddingForm; }
    ModelGatewaysSettingsPage* gatewaysPage() { return &m_gatewaysPage; }
    AudioSettingsPage* audioPage() { return &m_audioPage; }
    MCPSettingsPage* mcpPage() { return &m_mcpPage; }
    GeneralSettingsPage* generalPage() { return &m_generalPage; }

    // The test of a model's card: it keeps its result while the model stays listed and is
    // cancelled when the model goes or the page closes.
    Q_INVOKABLE tegu::ConnectionTest* testFor(const QString& modelId);
    ConnectionTest* embeddingTest();
    Q_INVOKABLE void testModel(const QString& modelId);
    Q_INVOKABLE void testEmbeddingModel();
    Q_INVOKABLE void deleteModel(const QString& modelId);
    Q_INVOKABLE void setDefaultModel(const QString& modelId);
    Q_INVOKABLE bool editModel(const QString& modelId) { return m_modelForm.editModelWithId(modelId); }

    void handleRequestedSection(const std::optional<QString>& requested);
    // Each time the window is shown: listens for a model chosen in the one-click
    // authorization list, and picks the first custom speech service when the custom speech
    // provider has none chosen.
    Q_INVOKABLE void handleAppear();
    // Fills the add-model form from what the authorization list chose, and opens it.
    void handleAuthProviderModelSelection(const QVariantMap& userInfo);

    bool showingModelSelector() const { return m_modelSelector != nullptr; }
    void setShowingModelSelector(bool on);
    ModelSelectorViewModel* modelSelector() const { return m_modelSelector; }
    bool showingEmbeddingModelSelector() const { return m_embeddingModelSelector != nullptr; }
    void setShowingEmbeddingModelSelector(bool on);
    EmbeddingModelSelectorViewModel* embeddingModelSelector() const { return m_embeddingModelSelector; }
    bool showingAuthProviderList() const { return m_authProviderList != nullptr; }
    void setShowingAuthProviderList(bool on);
    AuthProviderListViewModel* authProviderList() const { return m_authProviderList; }
    // How the authorization list opens a provider's login; the login dialog on the
    // application's web host unless a test sets another.
    static void setLoginOpener(AuthProviderListViewModel::OpenLogin opener);
    // The pickers' choices, as their confirmation leaves them.
    const std::optional<ChatModelProvider>& selectedChatProvider() const { return m_selectedChatProvider; }
    const std::optional<ChatModelInfo>& selectedChatModel() const { return m_selectedChatModel; }
    const QString& customChatModelName() const { return m_customChatModelName; }
    const std::optional<EmbeddingModelProvider>& selectedEmbeddingProvider() const { return m_selectedEmbeddingProvider; }
    const std::optional<EmbeddingModelInfo>& selectedEmbeddingModel() const { return m_selectedEmbeddingModel; }

signals:
    void selectedSectionChanged();
    void compactChanged();
    void modelsChanged();
    void embeddingModelChanged();
    void modelSelectorChanged();
    void embeddingModelSelectorChanged();
    void authProviderListChanged();

private:
    // Drops the tests of models no longer listed, and the results of models whose address,
    // key or model changed.
    void pruneTests();
    void refreshModels();
    void applyModelSelection();
    void applyEmbeddingModelSelection();
    // Makes a picker (`on`) or lets the open one go, and says so through `changed`.
    template <class Picker>
    void showPicker(Picker*& slot, bool on, const std::function<Picker*()>& make, void (SettingsViewModel::*changed)());

    AppState& m_state;
    int m_selected = 0;
    ModelForm m_modelForm;
    EmbeddingModelForm m_embeddingForm;
    ModelGatewaysSettingsPage m_gatewaysPage;
    AudioSettingsPage m_audioPage;
    MCPSettingsPage m_mcpPage;
    GeneralSettingsPage m_generalPage;
    RowListModel m_models;
    QHash<QUuid, ConnectionTest*> m_tests;
    ConnectionTest* m_embeddingTest = nullptr;

    ModelSelectorViewModel* m_modelSelector = nullptr;
    EmbeddingModelSelectorViewModel* m_embeddingModelSelector = nullptr;
    AuthProviderListViewModel* m_authProviderList = nullptr;
    std::optional<ChatModelProvider> m_selectedChatProvider;
    std::optional<ChatModelInfo> m_selectedChatModel;
    QString m_customChatModelName;
    std::optional<EmbeddingModelProvider> m_selectedEmbeddingProvider;
    std::optional<EmbeddingModelInfo> m_selectedEmbeddingModel;
    QString m_customEmbeddingModelName;
    QMetaObject::Connection m_modelSelectionObserver;
};

} // namespace tegu
