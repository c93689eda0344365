#pragma once
// The one observable state object: every persisted collection and setting, a few
// transient values of the interface, and their saving to and loading from the store.
//
// Used on the main thread only. Every property notifies on each assignment, also of an
// equal value; the settings marked "saves" in the property list run saveData() right
// after. Sessions are held one by one so that a session can be changed in place by id:
// only that session signals and only its changed parts are encoded again at the next save.

#include "state/chat_session.h"
#include "state/memory_records.h"
#include "state/message.h"
#include "state/model_records.h"
#include "state/network_proxy.h"
#include "state/tool_records.h"
#include "state/action_records.h"
#include "state/agent_records.h"
#include "platform/user_defaults.h"

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QNetworkCookie>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariantMap>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tegu {

// One custom HTTP speech service. Every key is required.
struct CustomTTSSettings {
    QUuid id;
    QString name;
    QString apiUrl;
    QString apiToken; // secret: never log
    QString requestBody; // template with "{{text}}" and "{{voice}}"
    QString responsePath; // dot path of the audio address; empty: the answer is the audio
    QString cnVoices; // comma-separated
    QString enVoices;

    static Result<CustomTTSSettings, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;
    bool operator==(const CustomTTSSettings&) const = default;
};

class AppState : public QObject {
    Q_OBJECT

public:
    enum class Theme { light, dark, system };
    Q_ENUM(Theme)
    enum class Language { chinese, english };
    Q_ENUM(Language)
    enum class UIMode { regular, compact };
    Q_ENUM(UIMode)
    enum class ContentRenderMode { markdown, raw, debug };
    Q_ENUM(ContentRenderMode)
    // automatic is the case stored as "auto" (a keyword here).
    enum class GroupChatReplyMode { automatic, arbitration };
    Q_ENUM(GroupChatReplyMode)
    enum class ArbitrationModelMode { session, custom };
    Q_ENUM(ArbitrationModelMode)
    enum class TTSProvider { apple, custom };
    Q_ENUM(TTSProvider)
    using CustomTTSSettings = tegu::CustomTTSSettings;

    // What an in-place change of a session may have touched; only that part is encoded
    // again at the next save.
    enum class SessionChange {
        whole,  // anything, messages included
        fields, // anything but the messages
        tail,   // the fields, the last message and messages appended after it
    };
    Q_ENUM(SessionChange)

    // Raw values: exact, case-sensitive; a text outside the list gives no case.
    static QString rawValue(Theme v);
    static QString rawValue(Language v);
    static QString rawValue(UIMode v);
    static QString rawValue(ContentRenderMode v);
    static QString rawValue(GroupChatReplyMode v);
    static QString rawValue(ArbitrationModelMode v);
    static QString rawValue(TTSProvider v);
    static std::optional<Theme> themeFromRaw(const QString& raw);
    static std::optional<Language> languageFromRaw(const QString& raw);
    static std::optional<UIMode> uiModeFromRaw(const QString& raw);
    static std::optional<ContentRenderMode> contentRenderModeFromRaw(const QString& raw);
    static std::optional<GroupChatReplyMode> groupChatReplyModeFromRaw(const QString& raw);
    static std::optional<ArbitrationModelMode> arbitrationModelModeFromRaw(const QString& raw);
    static std::optional<TTSProvider> ttsProviderFromRaw(const QString& raw);
    static QList<UIMode> allUIModes();
    static QList<ContentRenderMode> allContentRenderModes();
    static QList<GroupChatReplyMode> allGroupChatReplyModes();
    static QList<ArbitrationModelMode> allArbitrationModelModes();
    static QList<TTSProvider> allTTSProviders();

    static inline const QString kDefaultCnVoice = QStringLiteral("com.apple.voice.compact.zh-CN.TingTing");
    static inline const QString kDefaultEnVoice = QStringLiteral("com.apple.voice.compact.en-US.Samantha");

    // --- published properties, in declaration order -------------------------------------
    Q_PROPERTY(bool isInitializing READ isInitializing WRITE setIsInitializing NOTIFY isInitializingChanged)
    Q_PROPERTY(Theme theme READ theme WRITE setTheme NOTIFY themeChanged) // saves
    Q_PROPERTY(Language language READ language WRITE setLanguage NOTIFY languageChanged) // saves
    Q_PROPERTY(ContentRenderMode contentRenderMode READ contentRenderMode WRITE setContentRenderMode NOTIFY
                   contentRenderModeChanged) // saves (but is not stored)
    Q_PROPERTY(UIMode uiMode READ uiMode WRITE setUiMode NOTIFY uiModeChanged) // saves
    Q_PROPERTY(std::optional<qint64> requestedTabIndex READ requestedTabIndex WRITE setRequestedTabIndex NOTIFY
                   requestedTabIndexChanged)
    Q_PROPERTY(std::optional<QString> requestedSettingsSection READ requestedSettingsSection WRITE
                   setRequestedSettingsSection NOTIFY requestedSettingsSectionChanged)
    Q_PROPERTY(std::optional<QUuid> currentSessionId READ currentSessionId WRITE setCurrentSessionId NOTIFY
                   currentSessionIdChanged)
    Q_PROPERTY(bool isSwitchingSession READ isSwitchingSession WRITE setIsSwitchingSession NOTIFY
                   isSwitchingSessionChanged)
    Q_PROPERTY(std::optional<QUuid> selectedModelId READ selectedModelId WRITE setSelectedModelId NOTIFY
                   selectedModelIdChanged)
    Q_PROPERTY(std::optional<QUuid> selectedMemoryLibraryId READ selectedMemoryLibraryId WRITE
                   setSelectedMemoryLibraryId NOTIFY selectedMemoryLibraryIdChanged)
    Q_PROPERTY(qint64 sessionTokenLimit READ sessionTokenLimit WRITE setSessionTokenLimit NOTIFY
                   sessionTokenLimitChanged)
    Q_PROPERTY(qint64 maxCallDepth READ maxCallDepth WRITE setMaxCallDepth NOTIFY maxCallDepthChanged)
    Q_PROPERTY(bool autoShowSessionFiles READ autoShowSessionFiles WRITE setAutoShowSessionFiles NOTIFY
                   autoShowSessionFilesChanged)
    Q_PROPERTY(bool parallelChatEnabled READ parallelChatEnabled WRITE setParallelChatEnabled NOTIFY
                   parallelChatEnabledChanged)
    Q_PROPERTY(bool autoRetryEnabled READ autoRetryEnabled WRITE setAutoRetryEnabled NOTIFY autoRetryEnabledChanged)
    Q_PROPERTY(qint64 autoRetryCount READ autoRetryCount WRITE setAutoRetryCount NOTIFY autoRetryCountChanged)
    Q_PROPERTY(GroupChatReplyMode groupChatReplyMode READ groupChatReplyMode WRITE setGroupChatReplyMode NOTIFY
                   groupChatReplyModeChanged)
    Q_PROPERTY(ArbitrationModelMode arbitrationModelMode READ arbitrationModelMode WRITE setArbitrationModelMode
                   NOTIFY arbitrationModelModeChanged)
    Q_PROPERTY(std::optional<QUuid> customArbitrationModelId READ customArbitrationModelId WRITE
                   setCustomArbitrationModelId NOTIFY customArbitrationModelIdChanged)
    Q_PROPERTY(std::optional<EmbeddingModel> embeddingModel READ embeddingModel WRITE setEmbeddingModel NOTIFY
                   embeddingModelChanged)
    Q_PROPERTY(qint64 searchResultCount READ searchResultCount WRITE setSearchResultCount NOTIFY
                   searchResultCountChanged)
    Q_PROPERTY(QString searchExcludedHostnames READ searchExcludedHostnames WRITE setSearchExcludedHostnames NOTIFY
                   searchExcludedHostnamesChanged)
    Q_PROPERTY(NetworkProxy networkProxy READ networkProxy WRITE setNetworkProxy NOTIFY networkProxyChanged)
    Q_PROPERTY(FileOperationConfig fileOperationConfig READ fileOperationConfig WRITE setFileOperationConfig NOTIFY
                   fileOperationConfigChanged)
    Q_PROPERTY(bool taskManagementEnabled READ taskManagementEnabled WRITE setTaskManagementEnabled NOTIFY
                   taskManagementEnabledChanged)
    Q_PROPERTY(bool anonymousAnalyticsEnabled READ anonymousAnalyticsEnabled WRITE setAnonymousAnalyticsEnabled
                   NOTIFY anonymousAnalyticsEnabledChanged) // saves
    Q_PROPERTY(bool checkForUpdatesEnabled READ checkForUpdatesEnabled WRITE setCheckForUpdatesEnabled NOTIFY
                   checkForUpdatesEnabledChanged)
    Q_PROPERTY(std::optional<QDateTime> lastUpdateCheckDate READ lastUpdateCheckDate WRITE setLastUpdateCheckDate
                   NOTIFY lastUpdateCheckDateChanged)
    Q_PROPERTY(bool isTextToSpeechEnabled READ isTextToSpeechEnabled WRITE setIsTextToSpeechEnabled NOTIFY
                   isTextToSpeechEnabledChanged) // saves
    Q_PROPERTY(TTSProvider ttsProvider READ ttsProvider WRITE setTtsProvider NOTIFY ttsProviderChanged) // saves
    Q_PROPERTY(std::optional<QUuid> selectedCustomTTSId READ selectedCustomTTSId WRITE setSelectedCustomTTSId
                   NOTIFY selectedCustomTTSIdChanged) // saves
    Q_PROPERTY(QString cnVoiceIdentifier READ cnVoiceIdentifier WRITE setCnVoiceIdentifier NOTIFY
                   cnVoiceIdentifierChanged) // saves
    Q_PROPERTY(QString enVoiceIdentifier READ enVoiceIdentifier WRITE setEnVoiceIdentifier NOTIFY
                   enVoiceIdentifierChanged) // saves
    Q_PROPERTY(double cnSpeechRate READ cnSpeechRate WRITE setCnSpeechRate NOTIFY cnSpeechRateChanged) // saves
    Q_PROPERTY(double enSpeechRate READ enSpeechRate WRITE setEnSpeechRate NOTIFY enSpeechRateChanged) // saves
    Q_PROPERTY(double cnSpeechVolume READ cnSpeechVolume WRITE setCnSpeechVolume NOTIFY cnSpeechVolumeChanged) // saves
    Q_PROPERTY(double enSpeechVolume READ enSpeechVolume WRITE setEnSpeechVolume NOTIFY enSpeechVolumeChanged) // saves
    // Computed.
    Q_PROPERTY(QColor cardBackgroundColor READ cardBackgroundColor NOTIFY themeChanged)

    // How much of the start-up initialisation a new object runs.
    enum class Initialisation {
        complete, // everything: loading, built-in tools and engines, first session, migration,
                  // the delayed MCP reconnection and the agent-session observer
        loadOnly, // loading alone (tests of loading and saving)
    };

    // Gives every property its initial value, then runs the start-up initialisation
    // against store (loading included). The store must outlive the object.
    explicit AppState(UserDefaults& store, QObject* parent = nullptr);
    AppState(UserDefaults& store, Initialisation initialisation, QObject* parent = nullptr);
    ~AppState() override;

    // The process-wide instance on the standard store, created (and initialised) by the
    // first call; main() makes that call before any service starts.
    static AppState& shared();

    UserDefaults& store() const { return m_store; }

    // --- persistence ---------------------------------------------------------------------
    // Writes the whole persisted state as one batch. Does nothing while initialising.
    void saveData();
    // Reads the persisted state; called by the initialiser while initialising.
    void loadData();
    // Drops mirrored agent models whose agent is no longer configured.
    void removeOrphanACPModels();

    // What the last save did (diagnostics for tests and benchmarks).
    struct SaveStats {
        qsizetype sessionsEncoded = 0; // sessions whose fields were encoded again
        qsizetype messagesEncoded = 0;
        qsizetype listsEncoded = 0;
        bool sessionsJoined = false; // "chatSessions" handed to the store
        qsizetype backupsWritten = 0;
    };
    const SaveStats& lastSaveStats() const { return m_lastSaveStats; }
    // Saves that ran (not counting those dropped while initialising).
    qint64 saveCount() const { return m_saveCount; }

    // --- scalar properties ----------------------------------------------------------------
    bool isInitializing() const { return m_isInitializing; }
    void setIsInitializing(bool v);
    Theme theme() const { return m_theme; }
    void setTheme(Theme v);
    Language language() const { return m_language; }
    void setLanguage(Language v);
    ContentRenderMode contentRenderMode() const { return m_contentRenderMode; }
    void setContentRenderMode(ContentRenderMode v);
    UIMode uiMode() const { return m_uiMode; }
    void setUiMode(UIMode v);
    std::optional<qint64> requestedTabIndex() const { return m_requestedTabIndex; }
    void setRequestedTabIndex(std::optional<qint64> v);
    std::optional<QString> requestedSettingsSection() const { return m_requestedSettingsSection; }
    void setRequestedSettingsSection(std::optional<QString> v);
    std::optional<QUuid> currentSessionId() const { return m_currentSessionId; }
    void setCurrentSessionId(std::optional<QUuid> v);
    bool isSwitchingSession() const { return m_isSwitchingSession; }
    void setIsSwitchingSession(bool v);
    std::optional<QUuid> selectedModelId() const { return m_selectedModelId; }
    void setSelectedModelId(std::optional<QUuid> v);
    std::optional<QUuid> selectedMemoryLibraryId() const { return m_selectedMemoryLibraryId; }
    void setSelectedMemoryLibraryId(std::optional<QUuid> v);
    qint64 sessionTokenLimit() const { return m_sessionTokenLimit; }
    void setSessionTokenLimit(qint64 v);
    qint64 maxCallDepth() const { return m_maxCallDepth; }
    void setMaxCallDepth(qint64 v);
    bool autoShowSessionFiles() const { return m_autoShowSessionFiles; }
    void setAutoShowSessionFiles(bool v);
    bool parallelChatEnabled() const { return m_parallelChatEnabled; }
    void setParallelChatEnabled(bool v);
    bool autoRetryEnabled() const { return m_autoRetryEnabled; }
    void setAutoRetryEnabled(bool v);
    qint64 autoRetryCount() const { return m_autoRetryCount; }
    void setAutoRetryCount(qint64 v);
    GroupChatReplyMode groupChatReplyMode() const { return m_groupChatReplyMode; }
    void setGroupChatReplyMode(GroupChatReplyMode v);
    ArbitrationModelMode arbitrationModelMode() const { return m_arbitrationModelMode; }
    void setArbitrationModelMode(ArbitrationModelMode v);
    std::optional<QUuid> customArbitrationModelId() const { return m_customArbitrationModelId; }
    void setCustomArbitrationModelId(std::optional<QUuid> v);
    const std::optional<EmbeddingModel>& embeddingModel() const { return m_embeddingModel; }
    void setEmbeddingModel(std::optional<EmbeddingModel> v);
    qint64 searchResultCount() const { return m_searchResultCount; }
    void setSearchResultCount(qint64 v);
    const QString& searchExcludedHostnames() const { return m_searchExcludedHostnames; }
    void setSearchExcludedHostnames(QString v);
    const NetworkProxy& networkProxy() const { return m_networkProxy; }
    void setNetworkProxy(NetworkProxy v);
    const FileOperationConfig& fileOperationConfig() const { return m_fileOperationConfig; }
    void setFileOperationConfig(FileOperationConfig v);
    bool taskManagementEnabled() const { return m_taskManagementEnabled; }
    void setTaskManagementEnabled(bool v);
    bool anonymousAnalyticsEnabled() const { return m_anonymousAnalyticsEnabled; }
    void setAnonymousAnalyticsEnabled(bool v);
    bool checkForUpdatesEnabled() const { return m_checkForUpdatesEnabled; }
    void setCheckForUpdatesEnabled(bool v);
    std::optional<QDateTime> lastUpdateCheckDate() const { return m_lastUpdateCheckDate; }
    void setLastUpdateCheckDate(std::optional<QDateTime> v);
    bool isTextToSpeechEnabled() const { return m_isTextToSpeechEnabled; }
    void setIsTextToSpeechEnabled(bool v);
    TTSProvider ttsProvider() const { return m_ttsProvider; }
    void setTtsProvider(TTSProvider v);
    std::optional<QUuid> selectedCustomTTSId() const { return m_selectedCustomTTSId; }
    void setSelectedCustomTTSId(std::optional<QUuid> v);
    const QString& cnVoiceIdentifier() const { return m_cnVoiceIdentifier; }
    void setCnVoiceIdentifier(QString v);
    const QString& enVoiceIdentifier() const { return m_enVoiceIdentifier; }
    void setEnVoiceIdentifier(QString v);
    double cnSpeechRate() const { return m_cnSpeechRate; }
    void setCnSpeechRate(double v);
    double enSpeechRate() const { return m_enSpeechRate; }
    void setEnSpeechRate(double v);
    double cnSpeechVolume() const { return m_cnSpeechVolume; }
    void setCnSpeechVolume(double v);
    double enSpeechVolume() const { return m_enSpeechVolume; }
    void setEnSpeechVolume(double v);

    // --- collections (reach views through list models) -----------------------------------
    // A setter replaces the whole list and notifies; only customTTSSettings saves on set.
    const QList<Message>& messages() const { return m_messages; }
    void setMessages(QList<Message> v);
    const QList<QuickPhrase>& quickPhrases() const { return m_quickPhrases; }
    void setQuickPhrases(QList<QuickPhrase> v);
    const QList<AIModel>& models() const { return m_models; }
    void setModels(QList<AIModel> v);
    const QList<SearchEngine>& searchEngines() const { return m_searchEngines; }
    void setSearchEngines(QList<SearchEngine> v);
    const QList<Action>& actions() const { return m_actions; }
    void setActions(QList<Action> v);
    const QList<Memory>& memories() const { return m_memories; }
    void setMemories(QList<Memory> v);
    const QList<MemoryLibrary>& memoryLibraries() const { return m_memoryLibraries; }
    void setMemoryLibraries(QList<MemoryLibrary> v);
    const QList<StatisticsRecord>& statisticsRecords() const { return m_statisticsRecords; }
    void setStatisticsRecords(QList<StatisticsRecord> v);
    const QList<Tool>& tools() const { return m_tools; }
    void setTools(QList<Tool> v);
    const QList<WebsiteConnection>& websiteConnections() const { return m_websiteConnections; }
    void setWebsiteConnections(QList<WebsiteConnection> v);
    const QList<ModelGateway>& modelGateways() const { return m_modelGateways; }
    void setModelGateways(QList<ModelGateway> v);
    const QList<FileDirectory>& fileDirectories() const { return m_fileDirectories; }
    void setFileDirectories(QList<FileDirectory> v);
    const QList<MCPService>& mcpServices() const { return m_mcpServices; }
    void setMcpServices(QList<MCPService> v);
    const QList<ACPClient>& acpClients() const { return m_acpClients; }
    void setAcpClients(QList<ACPClient> v);
    const QList<SkillDirectory>& skillDirectories() const { return m_skillDirectories; }
    void setSkillDirectories(QList<SkillDirectory> v);
    const QList<CustomTTSSettings>& customTTSSettings() const { return m_customTTSSettings; }
    void setCustomTTSSettings(QList<CustomTTSSettings> v); // saves
    // An in-place change of the list (append, change a field of an element); saves.
    void modifyCustomTTSSettings(const std::function<void(QList<CustomTTSSettings>&)>& change);

    // --- chat sessions, in display order (a new session goes to the front) ---------------
    qsizetype chatSessionCount() const { return qsizetype(m_sessions.size()); }
    const ChatSession& chatSessionAt(qsizetype row) const;
    // A copy of the whole list (cheap: the records are implicitly shared).
    QList<ChatSession> chatSessions() const;
    // Replaces the whole list (chatSessionsReset).
    void setChatSessions(QList<ChatSession> sessions);
    // Row of the first session with this id from the front, or -1.
    qsizetype indexOfSession(const QUuid& id) const;
    // The first session with this id from the front, or null. Valid until the list changes.
    const ChatSession* findSession(const QUuid& id) const;
    void insertChatSession(qsizetype row, ChatSession session); // row clamped to [0, count]
    void removeChatSessionAt(qsizetype row);
    // Changes the first session with this id in place; false (nothing called) when none has it.
    // change says what the function may touch: declaring less than it does loses that part
    // at the next save.
    bool modifySession(const QUuid& id, SessionChange change, const std::function<void(ChatSession&)>& fn);
    void modifySessionAt(qsizetype row, SessionChange change, const std::function<void(ChatSession&)>& fn);

    // --- sessions -------------------------------------------------------------------------
    // A new session at the front with the default tools, libraries and model; switches to
    // it (after 0.1 s), records a chat creation and saves.
    void createNewSession();
    // The same with the agent's title and prompt.
    void createNewSessionWithPrompt(const Agent& agent);
    // Shortest, longest and mean first-response time in milliseconds; all absent or all present.
    struct ResponseTimeSummary {
        std::optional<qint64> shortest;
        std::optional<qint64> longest;
        std::optional<qint64> mean;
        bool operator==(const ResponseTimeSummary&) const = default;
    };
    ResponseTimeSummary responseTimeStatistics(const QUuid& sessionId) const;
    // isSwitchingSession at once; 0.1 s later the id becomes current when a session still has it.
    void switchToSession(const QUuid& sessionId);
    void convertToGroupChat(const QUuid& sessionId);
    void clearCurrentSessionMessages();
    qint64 currentSessionTokenCount() const;
    // Counts are clamped to 0..100, the threshold to 0..1 and the temperature to 0..2 (a
    // value that is not a number takes the upper limit).
    void updateSessionSettings(const QUuid& sessionId, const QString& title, const QString& systemPrompt,
                               qint64 contextCount, std::optional<double> similarityThreshold = std::nullopt,
                               std::optional<qint64> maxMemoryCount = std::nullopt,
                               std::optional<double> temperature = std::nullopt,
                               std::optional<QList<ChatMember>> members = std::nullopt);
    void updateSessionMembers(const QUuid& sessionId, const QList<ChatMember>& members);
    // Always saves, also for an id no session has; deleting the last session creates a new one.
    void deleteSession(const QUuid& sessionId);
    void pinSession(const QUuid& sessionId);
    void unpinSession(const QUuid& sessionId);
    void setSessionPinned(const QUuid& sessionId, bool pinned);
    // Deletes the unpinned sessions after the given one.
    void deleteSessionsBelow(const QUuid& sessionId);
    // A new session with the messages up to and including messageId (of the given session,
    // else the current one); the media files they refer to are copied into its folders.
    void forkSession(const QUuid& messageId, std::optional<QUuid> sessionId = std::nullopt);
    // The messages with every cached image, video and screenshot that lies in a folder
    // below the cache root copied (hard-linked where possible) into ownerId's folder and
    // the paths rewritten; a file that cannot be copied keeps its path. Forks and actions
    // use it so that deleting the source session loses nothing.
    QList<Message> copyMessageMedia(QList<Message> messages, const QUuid& ownerId) const;

    // --- messages ---------------------------------------------------------------------------
    // Appends a message and saves; a non-user message raises the session's tool depth by 1,
    // the first user message with visible text names a session titled "新的聊天".
    // Returns the new message's id (absent when no session has sessionId).
    std::optional<QUuid> addMessageToSession(const QUuid& sessionId, Message::MessageRole role, const QString& content,
                                             std::optional<QString> displayMsg = std::nullopt, bool isLoading = false,
                                             std::optional<QStringList> images = std::nullopt,
                                             std::optional<QString> tool_call_id = std::nullopt,
                                             std::optional<QUuid> modelId = std::nullopt);
    // The same on the current session.
    std::optional<QUuid> addMessage(Message::MessageRole role, const QString& content,
                                    std::optional<QString> displayMsg = std::nullopt, bool isLoading = false,
                                    std::optional<QStringList> images = std::nullopt,
                                    std::optional<QString> tool_call_id = std::nullopt,
                                    std::optional<QUuid> modelId = std::nullopt);
    void resetToolDepth(const QUuid& sessionId);

    // The reply operations below write into the message with messageId when one is given
    // (nothing happens when the session no longer holds it), else into the session's last
    // message, so that a message added while a reply streams never gets its text.
    void markFirstResponseTime(const QUuid& sessionId, std::optional<QUuid> messageId = std::nullopt);
    // Completion of a reply: each given value replaces its field; toolDepth goes to the
    // session. isLoading false on an assistant message caches its parsed Markdown.
    struct MessageUpdate {
        std::optional<QUuid> messageId;
        std::optional<QString> content;
        std::optional<bool> isLoading;
        std::optional<qint64> inputTokens;
        std::optional<qint64> outputTokens;
        std::optional<double> duration;
        std::optional<QDateTime> firstResponseTime;
        std::optional<QUuid> modelId;
        std::optional<qint64> toolDepth;
        std::optional<QList<Message::ToolCallInfo>> toolCalls;
        std::optional<QList<Message::OriginToolCall>> originToolCalls;
        std::optional<QString> reasoningContent;
        std::optional<QString> displayMsg;
        std::optional<qint64> status;
    };
    void updateMessageContent(const QUuid& sessionId, const MessageUpdate& update);
    // Streaming: change the message in place and signal messageChanged; never save.
    void appendToLastMessage(const QUuid& sessionId, const QString& chunk,
                             std::optional<QUuid> messageId = std::nullopt);
    void appendReasoningToLastMessage(const QUuid& sessionId, const QString& chunk,
                                      std::optional<QUuid> messageId = std::nullopt);

    // --- start-up ---------------------------------------------------------------------------
    // Writes inline screenshots of older messages to the session's "img" folder (named by
    // the MD5 of the image, so a second run writes nothing new) and records their paths.
    void migrateScreenshotsToCache();
    // "ACPService.sessionCreated": stores "acpSessionId" on the session named by "sessionId".
    void handleACPSessionCreated(const QVariantMap& userInfo);
    // Name of the notification that handleACPSessionCreated observes.
    static inline const QString kACPSessionCreatedNotification = QStringLiteral("ACPService.sessionCreated");

    // --- operations on models, agents, actions, engines, tools, connections, gateways ---
    // Declared in their own file (no signals or Q_INVOKABLE there: moc does not read it).
#include "state/app_state_config_ops.inc"
#include "state/app_state_skill_ops.inc"

    // --- computed ----------------------------------------------------------------------
    // A copy of the session named by currentSessionId (first match from the front).
    std::optional<ChatSession> currentSession() const;
    QColor cardBackgroundColor() const;
    // How the "system" theme learns whether the desktop is dark; by default Appearance
    // decides (the desktop portal, else the palette; light when there is no GUI).
    static void setDarkAppearanceProbe(std::function<bool()> probe);

signals:
    void isInitializingChanged();
    void themeChanged();
    void languageChanged();
    void contentRenderModeChanged();
    void uiModeChanged();
    void requestedTabIndexChanged();
    void requestedSettingsSectionChanged();
    void currentSessionIdChanged();
    void isSwitchingSessionChanged();
    void selectedModelIdChanged();
    void selectedMemoryLibraryIdChanged();
    void sessionTokenLimitChanged();
    void maxCallDepthChanged();
    void autoShowSessionFilesChanged();
    void parallelChatEnabledChanged();
    void autoRetryEnabledChanged();
    void autoRetryCountChanged();
    void groupChatReplyModeChanged();
    void arbitrationModelModeChanged();
    void customArbitrationModelIdChanged();
    void embeddingModelChanged();
    void searchResultCountChanged();
    void searchExcludedHostnamesChanged();
    void networkProxyChanged();
    void fileOperationConfigChanged();
    void taskManagementEnabledChanged();
    void anonymousAnalyticsEnabledChanged();
    void checkForUpdatesEnabledChanged();
    void lastUpdateCheckDateChanged();
    void isTextToSpeechEnabledChanged();
    void ttsProviderChanged();
    void selectedCustomTTSIdChanged();
    void cnVoiceIdentifierChanged();
    void enVoiceIdentifierChanged();
    void cnSpeechRateChanged();
    void enSpeechRateChanged();
    void cnSpeechVolumeChanged();
    void enSpeechVolumeChanged();

    void messagesChanged();
    void quickPhrasesChanged();
    void modelsChanged();
    void searchEnginesChanged();
    void actionsChanged();
    void memoriesChanged();
    void memoryLibrariesChanged();
    void statisticsRecordsChanged();
    void toolsChanged();
    void websiteConnectionsChanged();
    void modelGatewaysChanged();
    void fileDirectoriesChanged();
    void mcpServicesChanged();
    void acpClientsChanged();
    void skillDirectoriesChanged();
    void customTTSSettingsChanged();

    void chatSessionsReset();
    void chatSessionInserted(qsizetype row);
    void chatSessionRemoved(qsizetype row);
    void chatSessionChanged(qsizetype row, AppState::SessionChange change);
    // One message of the session at row changed in place (streaming and reply completion);
    // streamed chunks signal only this.
    void messageChanged(qsizetype row, qsizetype messageIndex);

private:
    // The stored lists whose encoded JSON is kept between saves.
    enum class ListKey {
        models, actions, memories, memoryLibraries, messages, statisticsRecords, searchEngines, tools,
        websiteConnections, fileDirectories, mcpServices, acpClients, skillDirectories, modelGateways, quickPhrases,
        count
    };

    void markListChanged(ListKey key) { m_listJson[size_t(key)].reset(); }
    template <typename T>
    QByteArray listJson(ListKey key, const QList<T>& list);
    template <typename T>
    std::optional<QList<T>> readStoredList(const QString& key);
    template <typename T>
    std::optional<T> readStoredRecord(const QString& key);
    void noteUnreadable(const QString& key, const QString& reason);
    void writeBackups(UserDefaults::Batch& batch);
    void loadSessions(const QByteArray& stored);
    // Some session changed (its stale markers set): the next save looks at every session.
    void sessionsChanged()
    {
        m_sessionsJoinNeeded = true;
        m_sessionsScanNeeded = true;
    }
    void addMissingACPMirrors();

    // Start-up steps after loading.
    void completeStartUp();
    void mergeBuiltInTools();
    void mergeSearchEngines();
    void createSession(const QString& title, const QString& systemPrompt);
    // Stops the local agent behind a session's model, when it has one.
    void stopAgentOfSession(const ChatSession& session);
    // The message of the session at row named by messageId, else its last one; -1 for none.
    qsizetype replyMessageIndex(qsizetype row, const std::optional<QUuid>& messageId) const;
    // Changes one message in place: only it (and the fields when fieldsToo) is encoded again.
    void modifyMessageAt(qsizetype row, qsizetype messageIndex, bool fieldsToo,
                         const std::function<void(ChatSession&, Message&)>& fn);
    // modifyMessageAt on the reply named by messageId (else the last message) of a session;
    // false, changing nothing, when either is missing.
    bool modifyReplyMessage(const QUuid& sessionId, const std::optional<QUuid>& messageId, bool fieldsToo,
                            const std::function<void(ChatSession&, Message&)>& fn);

public:
    // Internal: one session with the pieces of its stored JSON.
    struct SessionSlot;
    // Internal: the encoded pieces of one session as the save joins them.
    struct EncodedSession {
        QByteArray fields;
        QList<QByteArray> messages;
    };

private:
    // This session changed (its stale markers set): the next save looks at it alone.
    void sessionSlotChanged(SessionSlot* slot);

    UserDefaults& m_store;

    bool m_isInitializing = true;
    Theme m_theme = Theme::light;
    Language m_language = Language::chinese;
    ContentRenderMode m_contentRenderMode = ContentRenderMode::markdown;
    UIMode m_uiMode = UIMode::regular;
    std::optional<qint64> m_requestedTabIndex;
    std::optional<QString> m_requestedSettingsSection;
    QList<Message> m_messages;
    std::vector<std::unique_ptr<SessionSlot>> m_sessions;
    std::optional<QUuid> m_currentSessionId;
    bool m_isSwitchingSession = false;
    std::optional<QUuid> m_selectedModelId;
    std::optional<QUuid> m_selectedMemoryLibraryId;
    qint64 m_sessionTokenLimit = 1000000;
    qint64 m_maxCallDepth = 10;
    bool m_autoShowSessionFiles = false;
    bool m_parallelChatEnabled = false;
    bool m_autoRetryEnabled = true;
    qint64 m_autoRetryCount = 1;
    GroupChatReplyMode m_groupChatReplyMode = GroupChatReplyMode::automatic;
    ArbitrationModelMode m_arbitrationModelMode = ArbitrationModelMode::session;
    std::optional<QUuid> m_customArbitrationModelId;
    QList<QuickPhrase> m_quickPhrases;
    QList<AIModel> m_models;
    std::optional<EmbeddingModel> m_embeddingModel;
    QList<SearchEngine> m_searchEngines;
    qint64 m_searchResultCount = 3;
    QString m_searchExcludedHostnames;
    QList<Action> m_actions;
    QList<Memory> m_memories;
    QList<MemoryLibrary> m_memoryLibraries;
    QList<StatisticsRecord> m_statisticsRecords;
    QList<Tool> m_tools;
    QList<WebsiteConnection> m_websiteConnections;
    QList<ModelGateway> m_modelGateways;
    NetworkProxy m_networkProxy;
    QList<FileDirectory> m_fileDirectories;
    FileOperationConfig m_fileOperationConfig;
    QList<MCPService> m_mcpServices;
    QList<ACPClient> m_acpClients;
    QList<SkillDirectory> m_skillDirectories;
    bool m_taskManagementEnabled = true;
    bool m_anonymousAnalyticsEnabled = true;
    bool m_checkForUpdatesEnabled = true;
    std::optional<QDateTime> m_lastUpdateCheckDate;
    bool m_isTextToSpeechEnabled = true;
    QList<CustomTTSSettings> m_customTTSSettings;
    TTSProvider m_ttsProvider = TTSProvider::apple;
    std::optional<QUuid> m_selectedCustomTTSId;
    QString m_cnVoiceIdentifier = kDefaultCnVoice;
    QString m_enVoiceIdentifier = kDefaultEnVoice;
    double m_cnSpeechRate = 0.5;
    double m_enSpeechRate = 0.5;
    double m_cnSpeechVolume = 1.0;
    double m_enSpeechVolume = 1.0;

    // Encoded JSON of each stored list, empty when the list changed since.
    std::array<std::optional<QByteArray>, size_t(ListKey::count)> m_listJson;
    // The pieces of "chatSessions" row by row, as the last save handed them over; only
    // the rows of changed sessions are replaced at the next save.
    QList<EncodedSession> m_encodedSessions;
    std::vector<SessionSlot*> m_changedSlots;
    bool m_sessionsScanNeeded = true;
    // Whether "chatSessions" must be handed to the store at the next save.
    bool m_sessionsJoinNeeded = true;
    // Keys whose stored value could not be used at loading, with the reason; their raw
    // value is copied to a backup key before the first save overwrites it.
    QMap<QString, QString> m_unreadable;
    SaveStats m_lastSaveStats;
    qint64 m_saveCount = 0;
};

using UIMode = AppState::UIMode;
using ContentRenderMode = AppState::ContentRenderMode;
using GroupChatReplyMode = AppState::GroupChatReplyMode;
using ArbitrationModelMode = AppState::ArbitrationModelMode;

} // namespace tegu
