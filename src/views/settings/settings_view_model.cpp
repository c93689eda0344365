/*
 * Keeps the settings window in step with the application state: the selected section, one card per
 * chat model with its connection test, the embedding model and the pickers that are open. Changes
 * arrive as AppState signals; they first settle the tests, then rebuild the cards, and are then
 * passed on to QML. A picker is made when its sheet opens and let go when it closes. It leaves its
 * choice in this object's fields, and confirming it copies that choice into the add-model or
 * embedding form. Deleting a model or making it the default goes to AppState and does not touch
 * the cards directly.
 */
#include "views/settings/settings_view_model.h"

#include "catalogues/auth_provider_service.h"
#include "catalogues/model_provider_service.h"
#include "platform/dispatch.h"
#include "platform/notification_hub.h"
#include "state/app_state.h"
#include "views/catalogues/auth_web_view_dialog.h"
#include "web/web_services.h"

namespace tegu {

// The selected section is an index into this list, so moving an entry changes which page a given
// index opens. Index 0, the models page, is the selection a new view model starts with.
const QList<SettingsViewModel::SectionInfo>& SettingsViewModel::sections()
{
    static const QList<SectionInfo> list{
        {Section::models, QStringLiteral("models"), QStringLiteral("模型管理"), QStringLiteral("通用模型设置")},
        {Section::chat, QStringLiteral("chat"), QStringLiteral("聊天设置"), QStringLiteral("聊天设置")},
        {Section::tools, QStringLiteral("tools"), QStringLiteral("内置工具"), QStringLiteral("工具设置")},
        {Section::mcp, QStringLiteral("mcp"), QStringLiteral("MCP 服务"), QStringLiteral("MCP 服务")},
        {Section::acp, QStringLiteral("acp"), QStringLiteral("ACP 设置"), QStringLiteral("ACP 设置")},
        {Section::skills, QStringLiteral("skills"), QStringLiteral("技能 Skills"), QStringLiteral("技能 Skills")},
        {Section::agents, QStringLiteral("agents"), QStringLiteral("智能体"), QStringLiteral("智能体管理")},
        {Section::memory, QStringLiteral("memory"), QStringLiteral("记忆设置"), QStringLiteral("记忆设置")},
        {Section::connections, QStringLiteral("connections"), QStringLiteral("网站连接"), QStringLiteral("连接设置")},
        {Section::audio, QStringLiteral("audio"), QStringLiteral("音频设置"), QStringLiteral("音频设置")},
        {Section::modelGateways, QStringLiteral("modelGateways"), QStringLiteral("模型网关"), QStringLiteral("模型网关")},
        {Section::general, QStringLiteral("general"), QStringLiteral("通用设置"), QStringLiteral("通用设置")},
        {Section::about, QStringLiteral("about"), QStringLiteral("关于"), QStringLiteral("关于")},
    };
    return list;
}

namespace {
// Not owned: whoever sets it keeps it alive for as long as view models bound to it exist. While it
// is null, appState() gives the shared state.
AppState* g_appState = nullptr;

AuthProviderListViewModel::OpenLogin& loginOpener()
{
    // A static inside the function is built on first use, so the order in which other statics are
    // initialised does not matter. It starts empty, which means that no opener has been set.
    static AuthProviderListViewModel::OpenLogin opener;
    return opener;
}

// The authorization list is given this function and not the opener itself, so the opener is looked
// up at each login and one set while the list is already open still counts.
void openLoginDialog(const AuthProviderInfo& provider, std::function<void(const QString&)> onComplete,
                     std::function<void()> onCancel)
{
    if (loginOpener()) {
        loginOpener()(provider, std::move(onComplete), std::move(onCancel));
        return;
    }
    // without the web services (no browser in this run) there is nothing to log in with
    if (!WebServices::host) {
        // Reported before this function returns, so the caller is not left waiting for a login
        // that cannot start.
        if (onCancel)
            onCancel();
        return;
    }
    AuthWebViewDialog::open(provider, *WebServices::host, std::move(onComplete), std::move(onCancel));
}
} // namespace

void SettingsViewModel::setLoginOpener(AuthProviderListViewModel::OpenLogin opener) { loginOpener() = std::move(opener); }

// A view model binds its state by reference when it is constructed, so a later call here does not
// move the ones that already exist.
void SettingsViewModel::setAppState(AppState* state) { g_appState = state; }
AppState& SettingsViewModel::appState() { return g_appState ? *g_appState : AppState::shared(); }

SettingsViewModel::SettingsViewModel(QObject* parent)
    : SettingsViewModel(appState(), parent)
{
}

SettingsViewModel::SettingsViewModel(AppState& state, QObject* parent)
    : QObject(parent), m_state(state), m_modelForm(state), m_embeddingForm(state), m_gatewaysPage(state), m_audioPage(state), m_mcpPage(state), m_generalPage(state)
{
    // The tests are settled before the cards are rebuilt and the signal goes out, so whoever asks
    // testFor() in response does not get the result of an old address or key.
    connect(&m_state, &AppState::modelsChanged, this, [this] {
        pruneTests();
        refreshModels();
        emit modelsChanged();
    });
    // The signal above reports later changes only; the models already in the state are read here.
    refreshModels();
    connect(&m_state, &AppState::embeddingModelChanged, this, [this] {
        // Removing the embedding model discards its card and the card's result.
        if (!m_state.embeddingModel() && m_embeddingTest) {
            delete m_embeddingTest;
            // Cleared so that embeddingTest() makes a new test once a model is set again.
            m_embeddingTest = nullptr;
        }
        // The model is still there but may point elsewhere now: a result obtained with another
        // address, key or model name no longer describes it.
        if (const auto& m = m_state.embeddingModel(); m && m_embeddingTest)
            m_embeddingTest->forgetUnlessFor(m->address, m->token, m->model);
        // This is also the notify signal of the embeddingTest property, so QML reads that pointer
        // again after the deletion above.
        emit embeddingModelChanged();
    });
    connect(&m_state, &AppState::uiModeChanged, this, &SettingsViewModel::compactChanged);
    connect(&m_state, &AppState::requestedSettingsSectionChanged, this,
            [this] { handleRequestedSection(m_state.requestedSettingsSection()); });
    handleRequestedSection(m_state.requestedSettingsSection());
}

// Leaving the pickers to QObject's own clean-up of children would be too late, since that runs
// after the members of this class are destroyed.
SettingsViewModel::~SettingsViewModel()
{
    // The pickers write into this object's fields: they go first.
    delete m_modelSelector;
    delete m_embeddingModelSelector;
    delete m_authProviderList;
}

QStringList SettingsViewModel::sectionLabels() const
{
    QStringList out;
    for (const SectionInfo& s : sections())
        out << s.label;
    return out;
}

QStringList SettingsViewModel::sectionKeys() const
{
    QStringList out;
    for (const SectionInfo& s : sections())
        out << s.key;
    return out;
}

bool SettingsViewModel::compact() const { return m_state.uiMode() == AppState::UIMode::compact; }

// An index out of range is ignored, not clamped, which keeps m_selected valid for sections(): with
// 13 entries, 0 to 12 pass and 13 does nothing. Choosing the current section again emits no
// signal.
void SettingsViewModel::setSelectedSection(int index)
{
    if (index < 0 || index >= sections().size() || index == m_selected)
        return;
    m_selected = index;
    emit selectedSectionChanged();
}

void SettingsViewModel::handleRequestedSection(const std::optional<QString>& requested)
{
    // If clearing the request below signals a change, the call that follows has no value and the
    // round ends here.
    if (!requested)
        return;
    // "about", in any letter case, is the one name that moves the selection. Another name leaves
    // the selection alone but is still cleared as served.
    if (requested->toLower() == QLatin1String("about")) {
        for (int i = 0; i < sections().size(); ++i)
            if (sections()[i].section == Section::about)
                setSelectedSection(i);
    }
    // The request is served once; clearing it after this update lets the same one come again.
    postToMain(this, [this] { m_state.setRequestedSettingsSection(std::nullopt); });
}

void SettingsViewModel::handleAppear()
{
    // One subscription per showing: the one made before ends here.
    QObject::disconnect(m_modelSelectionObserver);
    // The connection is kept so that the next showing can end it. Otherwise subscriptions would
    // pile up and one choice would fill the form several times. Before the first showing it is
    // empty, and disconnecting it does nothing.
    m_modelSelectionObserver = NotificationHub::instance().observe(
        QStringLiteral("AuthProviderDidSelectModel"), this,
        [this](const QVariantMap& userInfo) { handleAuthProviderModelSelection(userInfo); });

    // A choice already made is left alone. The emptiness test also guards first(), which needs at
    // least one element.
    if (m_state.ttsProvider() == AppState::TTSProvider::custom && !m_state.selectedCustomTTSId()
        && !m_state.customTTSSettings().isEmpty())
        m_state.setSelectedCustomTTSId(m_state.customTTSSettings().first().id); // saves
}

namespace {
// Asks for the exact stored type and does not let QVariant convert: a missing key, or a number
// where text is expected, gives nullopt instead of a made-up value.
template <class T>
std::optional<T> entry(const QVariantMap& map, const QString& key)
{
    const QVariant value = map.value(key);
    if (value.metaType() != QMetaType::fromType<T>())
        return std::nullopt;
    return value.value<T>();
}
} // namespace

void SettingsViewModel::handleAuthProviderModelSelection(const QVariantMap& userInfo)
{
    if (userInfo.isEmpty())
        return;
    const auto provider = entry<ChatModelProvider>(userInfo, QStringLiteral("selectedProvider"));
    const auto model = entry<ChatModelInfo>(userInfo, QStringLiteral("selectedModel"));
    const QString customName = entry<QString>(userInfo, QStringLiteral("customModelName")).value_or(QString());
    const QString apiKey = entry<QString>(userInfo, QStringLiteral("apiKey")).value_or(QString());
    // A field is replaced only by what the message carries. A custom name without a model clears
    // the earlier model, since the two exclude each other; with neither of them the earlier model
    // stays.
    if (provider)
        m_selectedChatProvider = provider;
    if (model)
        m_selectedChatModel = model;
    else if (!customName.isEmpty())
        m_selectedChatModel.reset();
    // The form gets the values of this message and not the fields, so an older choice kept above
    // does not slip into it.
    m_modelForm.applyAuthProviderSelection(provider, model, customName, apiKey);
}

// Whether the slot is null is the open state, so asking for the state already held makes no second
// picker and emits nothing. The slot is captured by reference and read again when the picker asks
// to be dismissed; it must therefore be a member of this object, not a local variable. `make` may
// be empty when closing, because it is called only when opening.
template <class Picker>
void SettingsViewModel::showPicker(Picker*& slot, bool on, const std::function<Picker*()>& make,
                                   void (SettingsViewModel::*changed)())
{
    if (on == (slot != nullptr))
        return;
    // Held aside because the slot is emptied first. The picker may itself be the sender of the
    // dismissal and still be on the call stack, so it is deleted later from the event loop.
    Picker* closed = slot;
    slot = on ? make() : nullptr;
    // A picker that is already closing (its sheet not yet gone) must not close its successor.
    if (slot)
        connect(slot, &CatalogueSelectorViewModel::dismissRequested, this, [this, &slot, changed, opened = slot] {
            if (slot == opened)
                showPicker<Picker>(slot, false, {}, changed);
        });
    emit(this->*changed)();
    // The sheet goes first (its loader lets go on the signal above), then its view model.
    if (closed)
        closed->deleteLater();
}

void SettingsViewModel::setShowingModelSelector(bool on)
{
    showPicker<ModelSelectorViewModel>(
        m_modelSelector, on,
        [this] {
            // The picker gets pointers to three fields of this object. They outlive it, so the
            // choice can still be read after the picker has gone.
            return new ModelSelectorViewModel(
                m_state, ModelProviderService::shared(), AuthProviderService::shared(),
                {&m_selectedChatProvider, &m_selectedChatModel, &m_customChatModelName},
                // The choice is read from the fields the picker has just written.
                [this](const auto&, const auto&, const QString&) { applyModelSelection(); }, {}, this);
        },
        &SettingsViewModel::modelSelectorChanged);
}

void SettingsViewModel::setShowingEmbeddingModelSelector(bool on)
{
    showPicker<EmbeddingModelSelectorViewModel>(
        m_embeddingModelSelector, on,
        [this] {
            return new EmbeddingModelSelectorViewModel(
                ModelProviderService::shared(),
                {&m_selectedEmbeddingProvider, &m_selectedEmbeddingModel, &m_customEmbeddingModelName},
                [this](const auto&, const auto&, const QString&) { applyEmbeddingModelSelection(); }, this);
        },
        &SettingsViewModel::embeddingModelSelectorChanged);
}

// The same steps as showPicker, written against the list's own dismissRequested signal instead of
// the one of CatalogueSelectorViewModel.
void SettingsViewModel::setShowingAuthProviderList(bool on)
{
    if (on == (m_authProviderList != nullptr))
        return;
    AuthProviderListViewModel* closed = m_authProviderList;
    m_authProviderList = nullptr;
    if (on) {
        auto* list = new AuthProviderListViewModel(m_state, AuthProviderService::shared(), ModelProviderService::shared(),
                                                   openLoginDialog, this);
        connect(list, &AuthProviderListViewModel::dismissRequested, this, [this, list] {
            if (m_authProviderList == list)
                setShowingAuthProviderList(false);
        });
        m_authProviderList = list;
    }
    // the sheet goes first (its loader lets go on the signal), then its view model
    emit authProviderListChanged();
    if (closed)
        closed->deleteLater();
}

void SettingsViewModel::applyModelSelection()
{
    // A provider is required but a model is not: without one the form still gets the typed name.
    if (m_selectedChatProvider)
        m_modelForm.applyModelSelection(*m_selectedChatProvider, m_selectedChatModel, m_customChatModelName);
}

void SettingsViewModel::applyEmbeddingModelSelection()
{
    if (m_selectedEmbeddingProvider)
        m_embeddingForm.applyEmbeddingModelSelection(*m_selectedEmbeddingProvider, m_selectedEmbeddingModel,
                                                     m_customEmbeddingModelName);
}

void SettingsViewModel::refreshModels()
{
    // A copy, so that taking out the agent entries leaves the state's own list as it is.
    QList<AIModel> chatModels = m_state.models();
    chatModels.removeIf([](const AIModel& m) { return m.isACPModel(); });
    // The id goes out without braces. QUuid parses that form too, so QML can hand it back to
    // testFor(), testModel() or deleteModel(). The token is not among the values.
    m_models.setRecords(std::move(chatModels), [](const AIModel& m) {
            return QVariantMap{{QStringLiteral("id"), m.id.toString(QUuid::WithoutBraces)},
                               {QStringLiteral("name"), m.name},
                               {QStringLiteral("model"), m.model},
                               {QStringLiteral("address"), m.address},
                               {QStringLiteral("isDefault"), m.isDefault},
                               {QStringLiteral("supportsText"), m.supports.contains(QStringLiteral("text"))},
                               {QStringLiteral("supportsImage"), m.supports.contains(QStringLiteral("image"))},
                               {QStringLiteral("toolCall"), m.tool_call},
                               {QStringLiteral("reasoning"), m.reasoning}};
        });
}

bool SettingsViewModel::hasModels() const { return !m_state.models().isEmpty(); }

QVariantMap SettingsViewModel::embeddingModel() const
{
    const auto& m = m_state.embeddingModel();
    if (!m)
        return {};
    return {{QStringLiteral("name"), m->name},
            {QStringLiteral("model"), m->model},
            {QStringLiteral("address"), m->address},
            {QStringLiteral("kind"), EmbeddingModel::rawValue(m->type)}};
}

ConnectionTest* SettingsViewModel::testFor(const QString& modelId)
{
    const QUuid id(modelId);
    // The subscript inserts a null entry for an id not seen before, and the reference lets the new
    // test fill that same entry. The key is a QUuid, so braces or letter case in the text do not
    // lead to a second test.
    ConnectionTest*& test = m_tests[id];
    if (!test)
        test = new ConnectionTest(this);
    return test;
}

// Made on first request, and only while there is an embedding model; otherwise the result is null
// and callers must allow for it.
ConnectionTest* SettingsViewModel::embeddingTest()
{
    if (!m_embeddingTest && m_state.embeddingModel())
        m_embeddingTest = new ConnectionTest(this);
    return m_embeddingTest;
}

void SettingsViewModel::testModel(const QString& modelId)
{
    const QUuid id(modelId);
    // Address, key and model name are read from the state at the moment of the test. An id that is
    // not listed starts nothing.
    for (const AIModel& m : m_state.models())
        if (m.id == id)
            return testFor(modelId)->testChatModel(m.address, m.token, m.model);
}

void SettingsViewModel::testEmbeddingModel()
{
    // embeddingTest() cannot return null here, because the model just checked is the condition
    // under which it makes one.
    if (const auto& m = m_state.embeddingModel())
        embeddingTest()->testEmbeddingModel(m->address, m->token, m->model);
}

void SettingsViewModel::deleteModel(const QString& modelId) { m_state.deleteModel(QUuid(modelId)); }

void SettingsViewModel::setDefaultModel(const QString& modelId) { m_state.setDefaultModel(QUuid(modelId)); }

void SettingsViewModel::pruneTests()
{
    if (m_tests.isEmpty())
        return;
    // Looks up each test's model by id without searching the list again; of two models with one id
    // the first counts, as in testModel(). The pointers hold only while the state's list is
    // unchanged.
    QHash<QUuid, const AIModel*> byId;
    for (const AIModel& m : m_state.models())
        if (!byId.contains(m.id))
            byId.insert(m.id, &m);
    // With tests for A and B and models A and C, A's test stays and is compared, B's is deleted,
    // and C gets one when it is asked for. The iterator is moved by hand because erase() already
    // returns the next position.
    for (auto it = m_tests.begin(); it != m_tests.end();) {
        if (const AIModel* model = byId.value(it.key())) {
            it.value()->forgetUnlessFor(model->address, model->token, model->model);
            ++it;
        } else {
            delete it.value(); // cancels a test under way
            it = m_tests.erase(it);
        }
    }
}

} // namespace tegu
