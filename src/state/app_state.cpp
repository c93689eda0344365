#include "state/app_state.h"

#include "platform/appearance.h"
#include "platform/user_defaults.h"
#include "state/app_state_p.h"
#include "state/json_codec.h"

#include <algorithm>

namespace tegu {

// --- CustomTTSSettings ----------------------------------------------------------------------

Result<CustomTTSSettings, QString> CustomTTSSettings::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("CustomTTSSettings"));
    CustomTTSSettings s;
    s.id = r.uuid("id");
    s.name = r.string("name");
    s.apiUrl = r.string("apiUrl");
    s.apiToken = r.string("apiToken");
    s.requestBody = r.string("requestBody");
    s.responsePath = r.string("responsePath");
    s.cnVoices = r.string("cnVoices");
    s.enVoices = r.string("enVoices");
    if (!r.ok())
        return makeErr(r.error());
    return s;
}

QJsonObject CustomTTSSettings::toJson() const
{
    json::Writer w(QStringLiteral("CustomTTSSettings"));
    w.put("id", id);
    w.put("name", name);
    w.put("apiUrl", apiUrl);
    w.put("apiToken", apiToken);
    w.put("requestBody", requestBody);
    w.put("responsePath", responsePath);
    w.put("cnVoices", cnVoices);
    w.put("enVoices", enVoices);
    return w.take();
}

// --- raw values -------------------------------------------------------------------------------

namespace {

template <typename E, size_t N>
QString rawOf(E v, const std::pair<E, const char*> (&table)[N])
{
    for (const auto& [e, raw] : table)
        if (e == v)
            return QString::fromUtf8(raw);
    return {};
}

template <typename E, size_t N>
std::optional<E> caseOf(const QString& raw, const std::pair<E, const char*> (&table)[N])
{
    for (const auto& [e, text] : table)
        if (raw == QString::fromUtf8(text))
            return e;
    return std::nullopt;
}

template <typename E, size_t N>
QList<E> casesOf(const std::pair<E, const char*> (&table)[N])
{
    QList<E> out;
    for (const auto& entry : table)
        out.append(entry.first);
    return out;
}

using Th = AppState::Theme;
using La = AppState::Language;
using UM = AppState::UIMode;
using CR = AppState::ContentRenderMode;
using GR = AppState::GroupChatReplyMode;
using AM = AppState::ArbitrationModelMode;
using TP = AppState::TTSProvider;

const std::pair<Th, const char*> kThemes[] = {{Th::light, "亮色"}, {Th::dark, "暗色"}, {Th::system, "跟随系统"}};
const std::pair<La, const char*> kLanguages[] = {{La::chinese, "中文"}, {La::english, "English"}};
const std::pair<UM, const char*> kUIModes[] = {{UM::regular, "常规模式"}, {UM::compact, "简洁模式"}};
const std::pair<CR, const char*> kRenderModes[] = {{CR::markdown, "markdown"}, {CR::raw, "raw"}, {CR::debug, "debug"}};
const std::pair<GR, const char*> kReplyModes[] = {{GR::automatic, "auto"}, {GR::arbitration, "arbitration"}};
const std::pair<AM, const char*> kArbitrationModes[] = {{AM::session, "session"}, {AM::custom, "custom"}};
const std::pair<TP, const char*> kTTSProviders[] = {{TP::apple, "Apple 语音合成"}, {TP::custom, "自定义 TTS 服务"}};

} // namespace

QString AppState::rawValue(Theme v) { return rawOf(v, kThemes); }
QString AppState::rawValue(Language v) { return rawOf(v, kLanguages); }
QString AppState::rawValue(UIMode v) { return rawOf(v, kUIModes); }
QString AppState::rawValue(ContentRenderMode v) { return rawOf(v, kRenderModes); }
QString AppState::rawValue(GroupChatReplyMode v) { return rawOf(v, kReplyModes); }
QString AppState::rawValue(ArbitrationModelMode v) { return rawOf(v, kArbitrationModes); }
QString AppState::rawValue(TTSProvider v) { return rawOf(v, kTTSProviders); }
std::optional<AppState::Theme> AppState::themeFromRaw(const QString& raw) { return caseOf(raw, kThemes); }
std::optional<AppState::Language> AppState::languageFromRaw(const QString& raw) { return caseOf(raw, kLanguages); }
std::optional<AppState::UIMode> AppState::uiModeFromRaw(const QString& raw) { return caseOf(raw, kUIModes); }
std::optional<AppState::ContentRenderMode> AppState::contentRenderModeFromRaw(const QString& raw)
{
    return caseOf(raw, kRenderModes);
}
std::optional<AppState::GroupChatReplyMode> AppState::groupChatReplyModeFromRaw(const QString& raw)
{
    return caseOf(raw, kReplyModes);
}
std::optional<AppState::ArbitrationModelMode> AppState::arbitrationModelModeFromRaw(const QString& raw)
{
    return caseOf(raw, kArbitrationModes);
}
std::optional<AppState::TTSProvider> AppState::ttsProviderFromRaw(const QString& raw)
{
    return caseOf(raw, kTTSProviders);
}
QList<AppState::UIMode> AppState::allUIModes() { return casesOf(kUIModes); }
QList<AppState::ContentRenderMode> AppState::allContentRenderModes() { return casesOf(kRenderModes); }
QList<AppState::GroupChatReplyMode> AppState::allGroupChatReplyModes() { return casesOf(kReplyModes); }
QList<AppState::ArbitrationModelMode> AppState::allArbitrationModelModes() { return casesOf(kArbitrationModes); }
QList<AppState::TTSProvider> AppState::allTTSProviders() { return casesOf(kTTSProviders); }

// --- life cycle -------------------------------------------------------------------------------

AppState::AppState(UserDefaults& store, QObject* parent) : AppState(store, Initialisation::complete, parent) {}

AppState::AppState(UserDefaults& store, Initialisation initialisation, QObject* parent)
    : QObject(parent), m_store(store)
{
    // The member initialisers gave every property its initial value; saves requested from
    // here until the end are dropped, not queued.
    m_isInitializing = true;
    loadData();
    if (initialisation == Initialisation::complete)
        completeStartUp();
    setIsInitializing(false);
}

AppState::~AppState() = default;

AppState& AppState::shared()
{
    // Lives until the process ends; the store is flushed at quit by the application.
    static AppState* instance = new AppState(UserDefaults::standard());
    return *instance;
}

// --- scalar setters: store, notify, and save where the setting saves on set -------------------

#define TEGU_SETTER(Type, member, Setter, signal, savesOnSet)                                                     \
    void AppState::Setter(Type v)                                                                                 \
    {                                                                                                             \
        member = std::move(v);                                                                                    \
        emit signal();                                                                                            \
        if (savesOnSet)                                                                                           \
            saveData();                                                                                           \
    }

TEGU_SETTER(bool, m_isInitializing, setIsInitializing, isInitializingChanged, false)
TEGU_SETTER(Theme, m_theme, setTheme, themeChanged, true)
TEGU_SETTER(Language, m_language, setLanguage, languageChanged, true)
TEGU_SETTER(ContentRenderMode, m_contentRenderMode, setContentRenderMode, contentRenderModeChanged, true)
TEGU_SETTER(UIMode, m_uiMode, setUiMode, uiModeChanged, true)
TEGU_SETTER(std::optional<qint64>, m_requestedTabIndex, setRequestedTabIndex, requestedTabIndexChanged, false)
TEGU_SETTER(std::optional<QString>, m_requestedSettingsSection, setRequestedSettingsSection,
            requestedSettingsSectionChanged, false)
TEGU_SETTER(std::optional<QUuid>, m_currentSessionId, setCurrentSessionId, currentSessionIdChanged, false)
TEGU_SETTER(bool, m_isSwitchingSession, setIsSwitchingSession, isSwitchingSessionChanged, false)
TEGU_SETTER(std::optional<QUuid>, m_selectedModelId, setSelectedModelId, selectedModelIdChanged, false)
TEGU_SETTER(std::optional<QUuid>, m_selectedMemoryLibraryId, setSelectedMemoryLibraryId,
            selectedMemoryLibraryIdChanged, false)
TEGU_SETTER(qint64, m_sessionTokenLimit, setSessionTokenLimit, sessionTokenLimitChanged, false)
TEGU_SETTER(qint64, m_maxCallDepth, setMaxCallDepth, maxCallDepthChanged, false)
TEGU_SETTER(bool, m_autoShowSessionFiles, setAutoShowSessionFiles, autoShowSessionFilesChanged, false)
TEGU_SETTER(bool, m_parallelChatEnabled, setParallelChatEnabled, parallelChatEnabledChanged, false)
TEGU_SETTER(bool, m_autoRetryEnabled, setAutoRetryEnabled, autoRetryEnabledChanged, false)
TEGU_SETTER(qint64, m_autoRetryCount, setAutoRetryCount, autoRetryCountChanged, false)
TEGU_SETTER(GroupChatReplyMode, m_groupChatReplyMode, setGroupChatReplyMode, groupChatReplyModeChanged, false)
TEGU_SETTER(ArbitrationModelMode, m_arbitrationModelMode, setArbitrationModelMode, arbitrationModelModeChanged,
            false)
TEGU_SETTER(std::optional<QUuid>, m_customArbitrationModelId, setCustomArbitrationModelId,
            customArbitrationModelIdChanged, false)
TEGU_SETTER(std::optional<EmbeddingModel>, m_embeddingModel, setEmbeddingModel, embeddingModelChanged, false)
TEGU_SETTER(qint64, m_searchResultCount, setSearchResultCount, searchResultCountChanged, false)
TEGU_SETTER(QString, m_searchExcludedHostnames, setSearchExcludedHostnames, searchExcludedHostnamesChanged, false)
TEGU_SETTER(NetworkProxy, m_networkProxy, setNetworkProxy, networkProxyChanged, false)
TEGU_SETTER(FileOperationConfig, m_fileOperationConfig, setFileOperationConfig, fileOperationConfigChanged, false)
TEGU_SETTER(bool, m_taskManagementEnabled, setTaskManagementEnabled, taskManagementEnabledChanged, false)
TEGU_SETTER(bool, m_anonymousAnalyticsEnabled, setAnonymousAnalyticsEnabled, anonymousAnalyticsEnabledChanged, true)
TEGU_SETTER(bool, m_checkForUpdatesEnabled, setCheckForUpdatesEnabled, checkForUpdatesEnabledChanged, false)
TEGU_SETTER(std::optional<QDateTime>, m_lastUpdateCheckDate, setLastUpdateCheckDate, lastUpdateCheckDateChanged,
            false)
TEGU_SETTER(bool, m_isTextToSpeechEnabled, setIsTextToSpeechEnabled, isTextToSpeechEnabledChanged, true)
TEGU_SETTER(TTSProvider, m_ttsProvider, setTtsProvider, ttsProviderChanged, true)
TEGU_SETTER(std::optional<QUuid>, m_selectedCustomTTSId, setSelectedCustomTTSId, selectedCustomTTSIdChanged, true)
TEGU_SETTER(QString, m_cnVoiceIdentifier, setCnVoiceIdentifier, cnVoiceIdentifierChanged, true)
TEGU_SETTER(QString, m_enVoiceIdentifier, setEnVoiceIdentifier, enVoiceIdentifierChanged, true)
TEGU_SETTER(double, m_cnSpeechRate, setCnSpeechRate, cnSpeechRateChanged, true)
TEGU_SETTER(double, m_enSpeechRate, setEnSpeechRate, enSpeechRateChanged, true)
TEGU_SETTER(double, m_cnSpeechVolume, setCnSpeechVolume, cnSpeechVolumeChanged, true)
TEGU_SETTER(double, m_enSpeechVolume, setEnSpeechVolume, enSpeechVolumeChanged, true)
TEGU_SETTER(QList<CustomTTSSettings>, m_customTTSSettings, setCustomTTSSettings, customTTSSettingsChanged, true)

#undef TEGU_SETTER

// --- stored lists: the cached JSON is dropped on every change ---------------------------------

#define TEGU_LIST_SETTER(Type, member, Setter, signal, key)                                                       \
    void AppState::Setter(QList<Type> v)                                                                          \
    {                                                                                                             \
        member = std::move(v);                                                                                    \
        markListChanged(ListKey::key);                                                                            \
        emit signal();                                                                                            \
    }

TEGU_LIST_SETTER(Message, m_messages, setMessages, messagesChanged, messages)
TEGU_LIST_SETTER(QuickPhrase, m_quickPhrases, setQuickPhrases, quickPhrasesChanged, quickPhrases)
TEGU_LIST_SETTER(AIModel, m_models, setModels, modelsChanged, models)
TEGU_LIST_SETTER(SearchEngine, m_searchEngines, setSearchEngines, searchEnginesChanged, searchEngines)
TEGU_LIST_SETTER(Action, m_actions, setActions, actionsChanged, actions)
TEGU_LIST_SETTER(Memory, m_memories, setMemories, memoriesChanged, memories)
TEGU_LIST_SETTER(MemoryLibrary, m_memoryLibraries, setMemoryLibraries, memoryLibrariesChanged, memoryLibraries)
TEGU_LIST_SETTER(StatisticsRecord, m_statisticsRecords, setStatisticsRecords, statisticsRecordsChanged,
                 statisticsRecords)
TEGU_LIST_SETTER(Tool, m_tools, setTools, toolsChanged, tools)
TEGU_LIST_SETTER(WebsiteConnection, m_websiteConnections, setWebsiteConnections, websiteConnectionsChanged,
                 websiteConnections)
TEGU_LIST_SETTER(ModelGateway, m_modelGateways, setModelGateways, modelGatewaysChanged, modelGateways)
TEGU_LIST_SETTER(FileDirectory, m_fileDirectories, setFileDirectories, fileDirectoriesChanged, fileDirectories)
TEGU_LIST_SETTER(MCPService, m_mcpServices, setMcpServices, mcpServicesChanged, mcpServices)
TEGU_LIST_SETTER(ACPClient, m_acpClients, setAcpClients, acpClientsChanged, acpClients)
TEGU_LIST_SETTER(SkillDirectory, m_skillDirectories, setSkillDirectories, skillDirectoriesChanged, skillDirectories)

#undef TEGU_LIST_SETTER

void AppState::modifyCustomTTSSettings(const std::function<void(QList<CustomTTSSettings>&)>& change)
{
    change(m_customTTSSettings);
    emit customTTSSettingsChanged();
    saveData();
}

// --- chat sessions ----------------------------------------------------------------------------

namespace {
std::unique_ptr<AppState::SessionSlot> makeSlot(ChatSession session)
{
    auto slot = std::make_unique<AppState::SessionSlot>();
    slot->session = std::move(session);
    return slot;
}
} // namespace

const ChatSession& AppState::chatSessionAt(qsizetype row) const
{
    Q_ASSERT(row >= 0 && row < chatSessionCount());
    return m_sessions[size_t(row)]->session;
}

QList<ChatSession> AppState::chatSessions() const
{
    QList<ChatSession> out;
    out.reserve(chatSessionCount());
    for (const auto& slot : m_sessions)
        out.append(slot->session);
    return out;
}

void AppState::setChatSessions(QList<ChatSession> sessions)
{
    m_sessions.clear();
    m_changedSlots.clear();
    m_sessions.reserve(size_t(sessions.size()));
    for (ChatSession& s : sessions)
        m_sessions.push_back(makeSlot(std::move(s)));
    m_encodedSessions = QList<EncodedSession>(chatSessionCount());
    sessionsChanged();
    emit chatSessionsReset();
}

qsizetype AppState::indexOfSession(const QUuid& id) const
{
    for (size_t i = 0; i < m_sessions.size(); ++i)
        if (m_sessions[i]->session.id == id)
            return qsizetype(i);
    return -1;
}

const ChatSession* AppState::findSession(const QUuid& id) const
{
    const qsizetype row = indexOfSession(id);
    return row < 0 ? nullptr : &m_sessions[size_t(row)]->session;
}

void AppState::insertChatSession(qsizetype row, ChatSession session)
{
    row = std::clamp<qsizetype>(row, 0, chatSessionCount());
    m_sessions.insert(m_sessions.begin() + row, makeSlot(std::move(session)));
    m_encodedSessions.insert(row, EncodedSession{});
    sessionSlotChanged(m_sessions[size_t(row)].get());
    emit chatSessionInserted(row);
}

void AppState::removeChatSessionAt(qsizetype row)
{
    if (row < 0 || row >= chatSessionCount())
        return;
    SessionSlot* removed = m_sessions[size_t(row)].get();
    if (removed->queued)
        m_changedSlots.erase(std::find(m_changedSlots.begin(), m_changedSlots.end(), removed));
    m_sessions.erase(m_sessions.begin() + row);
    if (row < m_encodedSessions.size())
        m_encodedSessions.removeAt(row);
    m_sessionsJoinNeeded = true;
    emit chatSessionRemoved(row);
}

void AppState::sessionSlotChanged(SessionSlot* slot)
{
    if (!slot->queued) {
        slot->queued = true;
        m_changedSlots.push_back(slot);
    }
    m_sessionsJoinNeeded = true;
}

bool AppState::modifySession(const QUuid& id, SessionChange change, const std::function<void(ChatSession&)>& fn)
{
    const qsizetype row = indexOfSession(id);
    if (row < 0)
        return false;
    modifySessionAt(row, change, fn);
    return true;
}

void AppState::modifySessionAt(qsizetype row, SessionChange change, const std::function<void(ChatSession&)>& fn)
{
    if (row < 0 || row >= chatSessionCount())
        return;
    SessionSlot& slot = *m_sessions[size_t(row)];
    const qsizetype before = slot.session.messages.size();
    fn(slot.session);
    const qsizetype after = slot.session.messages.size();
    slot.fieldsStale = true;
    qsizetype firstStale = slot.firstStaleMessage;
    switch (change) {
    case SessionChange::whole:
        firstStale = 0;
        break;
    case SessionChange::fields:
        // Messages were not meant to change; a changed count still re-encodes what moved.
        if (after != before)
            firstStale = std::min(firstStale, std::min(before, after));
        break;
    case SessionChange::tail:
        firstStale = std::min(firstStale, std::max<qsizetype>(0, std::min(before, after) - 1));
        break;
    }
    slot.firstStaleMessage = firstStale;
    sessionSlotChanged(&slot);
    emit chatSessionChanged(row, change);
}

// --- computed ---------------------------------------------------------------------------------

std::optional<ChatSession> AppState::currentSession() const
{
    if (!m_currentSessionId)
        return std::nullopt;
    if (const ChatSession* s = findSession(*m_currentSessionId))
        return *s;
    return std::nullopt;
}

namespace {
std::function<bool()>& darkAppearanceProbe()
{
    static std::function<bool()> probe;
    return probe;
}

bool desktopIsDark()
{
    if (const auto& probe = darkAppearanceProbe())
        return probe();
    return Appearance::shared().isDark();
}
} // namespace

void AppState::setDarkAppearanceProbe(std::function<bool()> probe)
{
    darkAppearanceProbe() = std::move(probe);
}

QColor AppState::cardBackgroundColor() const
{
    bool dark = false;
    switch (m_theme) {
    case Theme::light:
        dark = false;
        break;
    case Theme::dark:
        dark = true;
        break;
    case Theme::system:
        dark = desktopIsDark();
        break;
    }
    return dark ? QColor::fromRgbF(1.0, 1.0, 1.0, 0.1) : QColor::fromRgbF(0.5, 0.5, 0.5, 0.05);
}

} // namespace tegu
