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
#include "state/custom_tts_settings.h"
#include "platform/user_defaults.h"
#include "state/enum_table.h"

#include <QByteArrayView>
#include <QColor>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QNetworkCookie>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariantMap>
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace tegu {

// --- the settings table ----------------------------------------------------------------------
// Every published setting, declared once, in property order:
//   X(type, name, Name, storage, initial value, on set)
// storage:  memory   not kept between launches;
//           stored   kept under the key "name" and loaded by the table: its kind follows the
//                    type (Boolean, integer, number, text; an enumeration as its raw text; an
//                    identifier as UUID text and a date as a date, both removed when absent; a
//                    record as JSON data, removed when absent). A missing or unusable value
//                    leaves the initial value; an unusable one is backed up at the next save;
//           repaired kept like stored, loaded by its own rule in loadData().
// on set:   saves    the setter runs saveData(); quiet: it does not.
#define TEGU_APP_STATE_SETTINGS(X)                                                                               \
    X(bool, isInitializing, IsInitializing, memory, true, quiet)                                                 \
    X(Theme, theme, Theme, stored, Theme::light, saves)                                                          \
    X(Language, language, Language, stored, Language::chinese, saves)                                            \
    X(ContentRenderMode, contentRenderMode, ContentRenderMode, memory, ContentRenderMode::markdown, saves)       \
    X(UIMode, uiMode, UiMode, repaired, UIMode::regular, saves)                                                  \
    X(std::optional<qint64>, requestedTabIndex, RequestedTabIndex, memory, std::nullopt, quiet)                  \
    X(std::optional<QString>, requestedSettingsSection, RequestedSettingsSection, memory, std::nullopt, quiet)   \
    X(std::optional<QUuid>, currentSessionId, CurrentSessionId, stored, std::nullopt, quiet)                     \
    X(bool, isSwitchingSession, IsSwitchingSession, memory, false, quiet)                                        \
    X(std::optional<QUuid>, selectedModelId, SelectedModelId, memory, std::nullopt, quiet)                       \
    X(std::optional<QUuid>, selectedMemoryLibraryId, SelectedMemoryLibraryId, memory, std::nullopt, quiet)       \
    X(qint64, sessionTokenLimit, SessionTokenLimit, memory, 1000000, quiet)                                      \
    X(qint64, maxCallDepth, MaxCallDepth, stored, 10, quiet)                                                     \
    X(bool, autoShowSessionFiles, AutoShowSessionFiles, stored, false, quiet)                                    \
    X(bool, parallelChatEnabled, ParallelChatEnabled, stored, false, quiet)                                      \
    X(bool, autoRetryEnabled, AutoRetryEnabled, stored, true, quiet)                                             \
    X(qint64, autoRetryCount, AutoRetryCount, stored, 1, quiet)                                                  \
    X(GroupChatReplyMode, groupChatReplyMode, GroupChatReplyMode, stored, GroupChatReplyMode::automatic, quiet)  \
    X(ArbitrationModelMode, arbitrationModelMode, ArbitrationModelMode, stored, ArbitrationModelMode::session,   \
      quiet)                                                                                                     \
    X(std::optional<QUuid>, customArbitrationModelId, CustomArbitrationModelId, stored, std::nullopt, quiet)     \
    X(std::optional<EmbeddingModel>, embeddingModel, EmbeddingModel, stored, std::nullopt, quiet)                \
    X(qint64, searchResultCount, SearchResultCount, memory, 3, quiet)                                            \
    X(QString, searchExcludedHostnames, SearchExcludedHostnames, memory, QString(), quiet)                       \
    X(NetworkProxy, networkProxy, NetworkProxy, stored, NetworkProxy(), quiet)                                   \
    X(FileOperationConfig, fileOperationConfig, FileOperationConfig, stored, FileOperationConfig(), quiet)       \
    X(bool, taskManagementEnabled, TaskManagementEnabled, stored, true, quiet)                                   \
    X(bool, anonymousAnalyticsEnabled, AnonymousAnalyticsEnabled, stored, true, saves)                           \
    X(bool, checkForUpdatesEnabled, CheckForUpdatesEnabled, stored, true, quiet)                                 \
    X(std::optional<QDateTime>, lastUpdateCheckDate, LastUpdateCheckDate, stored, std::nullopt, quiet)           \
    X(bool, isTextToSpeechEnabled, IsTextToSpeechEnabled, stored, true, saves)                                   \
    X(TTSProvider, ttsProvider, TtsProvider, stored, TTSProvider::apple, saves)                                  \
    X(std::optional<QUuid>, selectedCustomTTSId, SelectedCustomTTSId, stored, std::nullopt, saves)               \
    X(QString, cnVoiceIdentifier, CnVoiceIdentifier, stored, kDefaultCnVoice, saves)                             \
    X(QString, enVoiceIdentifier, EnVoiceIdentifier, stored, kDefaultEnVoice, saves)                             \
    X(double, cnSpeechRate, CnSpeechRate, stored, 0.5, saves)                                                    \
    X(double, enSpeechRate, EnSpeechRate, stored, 0.5, saves)                                                    \
    X(double, cnSpeechVolume, CnSpeechVolume, stored, 1.0, saves)                                                \
    X(double, enSpeechVolume, EnSpeechVolume, stored, 1.0, saves)

// Every stored list, in the order its members and signals are declared:
//   X(element type, name, Name). Kept under the key "name" as a JSON array; a setter replaces
//   the whole list, notifies, and does not save. Loading leaves a list that is missing or
//   unusable empty (an unusable one is backed up at the next save); in a list of records
//   with ids (stored one row per record) an element that cannot be read is left out alone and
//   backed up at the next save.
#define TEGU_APP_STATE_LISTS(X)                                                                                  \
    X(Message, messages, Messages)                                                                               \
    X(QuickPhrase, quickPhrases, QuickPhrases)                                                                   \
    X(AIModel, models, Models)                                                                                   \
    X(SearchEngine, searchEngines, SearchEngines)                                                                \
    X(Action, actions, Actions)                                                                                  \
    X(Memory, memories, Memories)                                                                                \
    X(MemoryLibrary, memoryLibraries, MemoryLibraries)                                                           \
    X(StatisticsRecord, statisticsRecords, StatisticsRecords)                                                    \
    X(Tool, tools, Tools)                                                                                        \
    X(WebsiteConnection, websiteConnections, WebsiteConnections)                                                 \
    X(ModelGateway, modelGateways, ModelGateways)                                                                \
    X(FileDirectory, fileDirectories, FileDirectories)                                                           \
    X(MCPService, mcpServices, MCPServices)                                                                      \
    X(ACPClient, acpClients, AcpClients)                                                                         \
    X(SkillDirectory, skillDirectories, SkillDirectories)

// What each row becomes inside the class.
#define TEGU_SETTING_PROPERTY(T, name, Name, storage, initial, onSet)                                            \
    Q_PROPERTY(T name READ name WRITE set##Name NOTIFY name##Changed)
#define TEGU_SETTING_ACCESSORS(T, name, Name, storage, initial, onSet)                                           \
    state_detail::Get<T> name() const { return m_##name; }                                                       \
    void set##Name(T v);
#define TEGU_SETTING_SIGNAL(T, name, Name, storage, initial, onSet) void name##Changed();
#define TEGU_SETTING_MEMBER(T, name, Name, storage, initial, onSet) T m_##name = initial;
#define TEGU_LIST_ACCESSORS(T, name, Name)                                                                       \
    const QList<T>& name() const { return m_##name; }                                                            \
    void set##Name(QList<T> v);
#define TEGU_LIST_SIGNAL(T, name, Name) void name##Changed();
#define TEGU_LIST_MEMBER(T, name, Name) QList<T> m_##name;
#define TEGU_LIST_KEY(T, name, Name) name,

namespace state_detail {
// Getters hand out texts and records by reference, small values by value.
template <typename T>
struct GetsByReference : std::bool_constant<!std::is_trivially_copyable_v<T>> {};
template <typename T>
struct GetsByReference<std::optional<T>> : std::false_type {};
template <>
struct GetsByReference<std::optional<EmbeddingModel>> : std::true_type {};
template <typename T>
using Get = std::conditional_t<GetsByReference<T>::value, const T&, T>;
} // namespace state_detail

class ActionManager;
class GatewayManager;
class SavePolicy;
class ModelManager;
class SessionList;
class SessionManager;
class SkillManager;
class StatePersistence;
class StateStartUp;
class StatisticsManager;
class ToolManager;

class AppState : public QObject {
    Q_OBJECT
    // The domain managers hold the operations' logic and change the lists through this object.
    friend class ActionManager;
    friend class GatewayManager;
    friend class ModelManager;
    friend class SessionManager;
    friend class SkillManager;
    friend class StatePersistence;
    friend class StateStartUp;
    friend class StatisticsManager;
    friend class ToolManager;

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

    // Raw values (tables below the class): exact, case-sensitive; a text outside the list
    // gives no case.
    template <HasRawValues E>
    static QString rawValue(E v)
    {
        return rawValueOf(v);
    }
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

    // --- published properties, in declaration order: one per row of the settings table --
    TEGU_APP_STATE_SETTINGS(TEGU_SETTING_PROPERTY)
    // Computed.
    Q_PROPERTY(QColor cardBackgroundColor READ cardBackgroundColor NOTIFY cardBackgroundColorChanged)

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
    // Writes the whole persisted state as one batch, at once. Does nothing while initialising.
    // Inside SavePolicy::apply() the save is folded into the one that apply() asks for.
    void saveData();
    // When saves run: at once, or once a run of edits has settled (and at quit).
    SavePolicy& savePolicy() { return *m_savePolicy; }
    // Reads the persisted state; called by the initialiser while initialising.
    void loadData();
    // A session set aside because it cannot be read: its id (or place in a list stored whole),
    // and its title when that could be read (empty otherwise). Kept as it was stored.
    struct SessionSetAside {
        QString id;
        QString title;
    };
    // The sessions the load left out because they cannot be read (their stored parts do not
    // join, or do not decode); each is kept as it was stored, not deleted.
    QList<SessionSetAside> sessionsSetAsideAtLoad() const;
    // An element of another stored list (a model, a memory, an MCP service, ...) that the load
    // left out because it cannot be read, kept as it was stored: its list's key ("models"), its
    // id (or place in a list stored whole; empty when the whole list could not be read), and its
    // name when that could be read. Or a setting that could not be read (a record cut short).
    struct ElementSetAside {
        QString list;
        QString id;
        QString name;
        // A setting stored as one value (its key in list), not an element: back at its initial value.
        bool setting = false;
    };
    QList<ElementSetAside> elementsSetAsideAtLoad() const;
    // Drops mirrored agent models whose agent is no longer configured.
    void removeOrphanACPModels();

    // What the last save did (diagnostics for tests and benchmarks).
    struct SaveStats {
        qsizetype sessionsEncoded = 0; // sessions whose fields were encoded again
        qsizetype messagesEncoded = 0;
        qsizetype bytesEncoded = 0; // JSON written anew for sessions (long texts reused not counted)
        qsizetype listsEncoded = 0;
        qsizetype elementsEncoded = 0; // records of lists stored by element encoded again
        bool sessionsJoined = false; // "chatSessions" handed to the store
        qsizetype backupsWritten = 0;
    };
    const SaveStats& lastSaveStats() const;
    // Saves that ran (not counting those dropped while initialising).
    qint64 saveCount() const;

    // --- scalar properties: a getter and a setter per row of the settings table ------------
    TEGU_APP_STATE_SETTINGS(TEGU_SETTING_ACCESSORS)

    // --- collections (reach views through list models) -----------------------------------
    // A setter replaces the whole list and notifies; only customTTSSettings saves on set.
    TEGU_APP_STATE_LISTS(TEGU_LIST_ACCESSORS)
    const QList<CustomTTSSettings>& customTTSSettings() const { return m_customTTSSettings; }
    void setCustomTTSSettings(QList<CustomTTSSettings> v); // saves
    // An in-place change of the list (append, change a field of an element); saves.
    void modifyCustomTTSSettings(const std::function<void(QList<CustomTTSSettings>&)>& change);

    // --- chat sessions, in display order (a new session goes to the front) ---------------
    qsizetype chatSessionCount() const;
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
    // What the session list shows of a session, read without decoding its messages.
    struct SessionSummary {
        QUuid id;
        QString title;
        QDateTime createdAt;
        bool isPinned = false;
        bool isGroupChat = false;
    };
    SessionSummary chatSessionSummaryAt(qsizetype row) const;
    // The first session with this id from the front.
    std::optional<SessionSummary> sessionSummary(const QUuid& id) const;
    // A loaded session keeps its stored JSON and decodes its messages on first use: the
    // accessors above that hand out a ChatSession decode it (on this thread).
    // A session as a worker thread may read it: decode() gives it whole on any thread, from
    // its stored JSON when its messages have not been decoded here.
    struct SessionSnapshot {
        ChatSession session; // every field; the messages too when storedJSON is empty
        QByteArray storedJSON;
        ChatSession decode() const;
    };
    QList<SessionSnapshot> chatSessionSnapshots() const;
    // False only when the session's messages are still encoded and their stored JSON lacks
    // text: a scan of every session decodes only those that may hold what it looks for.
    bool sessionMayHold(qsizetype row, QByteArrayView text) const;
    bool isSessionDecoded(qsizetype row) const;
    // Sessions decoded since loading (diagnostics for tests and benchmarks).
    qint64 sessionDecodeCount() const;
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
    // isSwitchingSession at once; 0.1 s later the id becomes current when a session still has it
    // and no later switch or pick was asked meanwhile.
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
    // The messages with every cached image, video and screenshot (those of the action runs
    // shown under a message included) that lies in a folder below the cache root copied
    // (hard-linked where possible) into ownerId's folder and the paths rewritten; a file that
    // cannot be copied keeps its path. Forks and actions use it so that deleting the source
    // session loses nothing.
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

    // --- operations on models, agents, actions, engines, tools, connections, gateways -----
    // Each runs on the main thread, changes the lists in place and ends with one save, except
    // where noted. An id that names nothing changes nothing and saves nothing, unless noted.
    // --- chat models, local agents and the embedding model --------------------------------------
    // Appends a new model; when it is the default, every other model stops being one.
    void addModel(const QString& name, const QString& address, AIModel::ModelType type, const QString& model,
                  const QString& token, const QStringList& supports, const QStringList& outputs,
                  const QString& extraParams, bool tool_call, bool reasoning, std::optional<qint64> contextLength,
                  const QString& taskStatusApi, bool isDefault);
    // Replaces the first model with the same id, whole.
    void updateModel(const AIModel& model);
    // Clears every default flag, then marks the first model with this id; saves also when none has it.
    void setDefaultModel(const QUuid& id);
    // The first model marked default, in list order.
    std::optional<AIModel> defaultModel() const;
    // The model a new session gets: the default one unless it is a local agent, else the
    // first model that is not one.
    std::optional<QUuid> newSessionModelId() const;
    // Removes every model with this id and clears selectedModelId when it names it; always saves.
    void deleteModel(const QUuid& id);
    // Appends the agent and its mirrored model "acp-<AGENT ID>", then saves once.
    void addACPClient(const QString& clientName, const QString& args, const QMap<QString, QString>& env);
    // Changes the agent's name, arguments and environment; its mirror keeps the old name as address.
    void updateACPClient(const QUuid& id, const QString& clientName, const QString& args,
                         const QMap<QString, QString>& env);
    // Removes the agent and every model mirroring it, stops the agent's process, saves.
    void deleteACPClient(const QUuid& id);
    // The mirror text of an agent: "acp-" and its id as upper-case UUID text.
    static QString acpMirrorText(const QUuid& clientId);
    // Makes a new embedding model (always a fresh id) the one in use, and saves.
    void setEmbeddingModel(const QString& name, const QString& address, EmbeddingModel::ModelType type,
                           const QString& model, const QString& token);

    // --- actions -----------------------------------------------------------------------------------
    // Appends an action copied from the session's messages and settings.
    void saveSessionAsAction(const QString& name, const QUuid& sessionId);
    void addActionTrigger(const QUuid& actionId, const QString& cronExpression);
    void updateActionTrigger(const QUuid& actionId, const QUuid& triggerId, const QString& cronExpression,
                             bool isEnabled);
    // Saves also when the action holds no such trigger.
    void deleteActionTrigger(const QUuid& actionId, const QUuid& triggerId);
    // Opens a running record at the front of the action's history; nothing when there is no such action.
    std::optional<QUuid> startActionExecution(const QUuid& actionId);
    // Absent results keep the record's results; an absent end date keeps endTime and duration.
    void finishActionExecution(const QUuid& actionId, const QUuid& executionId,
                               ActionExecution::ExecutionStatus status,
                               std::optional<QList<ActionExecution::MessageResult>> messageResults = std::nullopt,
                               std::optional<QDateTime> endTime = std::nullopt);
    void deleteActionExecutions(const QUuid& actionId);

    // --- search engines, tools, website connections, proxy ----------------------------------------
    // Saves whenever the engine exists, also without a flag.
    void setSearchEngineEnabled(const QString& id, std::optional<bool> isEnabled = std::nullopt);
    // The five default engines cannot be deleted; any other id saves, also when nothing matched.
    void deleteSearchEngine(const QString& id);

    // The settings of one tool that a call changes; left-out fields stay as they are.
    struct ToolSettingsChange {
        std::optional<bool> requireConfirmation{};
        std::optional<bool> isEnabled{};
        std::optional<bool> isDefaultEnabled{};
        std::optional<qint64> maxContentLength{};
        std::optional<qint64> screenshotWidth{};
        std::optional<qint64> screenshotHeight{};
        std::optional<double> replaceSimilarity{};
        // Set together or not at all.
        std::optional<QString> attributeName{};
        std::optional<QString> attributeValue{};
    };
    void updateTool(const QString& id, const ToolSettingsChange& change);

    void addWebsiteConnection(const QString& domain);
    void connectWebsite(const QUuid& id, const QList<QNetworkCookie>& cookies,
                        const QMap<QString, QString>& localStorage);
    // Forgets the login but keeps the connection.
    void disconnectWebsite(const QUuid& id);

    // The proxy settings a call changes. An address text "scheme://host:port" also sets the
    // type and the port; an explicit port wins over the one in the address.
    struct NetworkProxyChange {
        std::optional<bool> isEnabled{};
        std::optional<NetworkProxy::ProxyType> proxyType{};
        std::optional<QString> address{};
        std::optional<QString> port{};
        std::optional<QString> ignoreList{};
    };
    // Always saves.
    void updateNetworkProxy(const NetworkProxyChange& change);

    // --- model gateways -------------------------------------------------------------------------------
    // Appends a gateway; no server is started, whatever isEnabled says.
    void addModelGateway(const QString& title, qint64 port, ModelGateway::OutputType outputType, const QUuid& modelId,
                         bool isEnabled);
    // Replaces the first gateway with the same id, whole; a running server keeps its settings.
    void updateModelGateway(const ModelGateway& gateway);
    // Removes every gateway with this id and saves; its server is not stopped (the settings
    // allow it only while the gateway is switched off).
    void deleteModelGateway(const QUuid& id);
    // Starts the gateway's server for its model. Never changes the gateway and never saves.
    VoidResult<ErrorInfo> startModelGateway(const ModelGateway& gateway);
    // Switches the gateway on or off and saves. Off stops its server before returning; on
    // starts it once this call has returned, and a failed start switches it back off and saves.
    void toggleModelGateway(const QUuid& id);
    // The errors a gateway start can give besides the gateway service's own.
    static ErrorInfo gatewayModelMissingError();
    static ErrorInfo gatewayPortInvalidError();
    static ErrorInfo gatewayServiceUnavailableError();
    // "Error Domain=<domain> Code=<code> \"<text>\"", the form the gateway diagnostics print.
    static QString gatewayErrorDescription(const ErrorInfo& error);

    // --- usage statistics ------------------------------------------------------------------------------
    // Appends one event stamped with a new id and the current time, and saves. toolCallsByName
    // holds toolName -> toolCallCount only when both are given.
    void recordStatistics(StatisticsRecord::RecordType type, std::optional<QUuid> modelId = std::nullopt,
                          std::optional<QString> modelName = std::nullopt,
                          std::optional<qint64> inputTokens = std::nullopt,
                          std::optional<qint64> outputTokens = std::nullopt,
                          std::optional<qint64> memoryCount = std::nullopt,
                          std::optional<qint64> toolCallCount = std::nullopt,
                          std::optional<QString> toolName = std::nullopt);
    // True when the record lies in [start, end).
    static bool isStatisticsRecordInRange(const StatisticsRecord& record, const QDateTime& start, const QDateTime& end);

    // --- skill directories ----------------------------------------------------------------
    // A skill is an immediate sub-folder of a listed directory holding a "SKILL.md" whose
    // front matter gives its name and description.
    // Appends a directory (the path as given; the same path may be listed twice), makes a
    // bookmark of it when none is given and the folder can be reached, scans it, saves. A path
    // that cannot be reached still becomes a record, with no skills.
    void addSkillDirectory(const QString& path, std::optional<QByteArray> bookmarkData = std::nullopt);
    // Adds the caches folder's "skills" folder unless a listed directory has exactly its path.
    void addDefaultSkillDirectory();
    // Scans the directory again and replaces its skills whole (new ids, all enabled), saves.
    // No access or a failed scan keeps the old list and saves nothing; an unknown id does nothing.
    void refreshSkillDirectory(const QUuid& directoryId);
    // Runs body once on a folder path through which the directory can be read: the default
    // folder directly, else through its bookmark, else through its stored path. A bookmark made
    // or renewed on the way replaces the directory's bookmarkData in memory (the next save keeps
    // it). False, with body not run, when the id names no directory or nothing gives access.
    bool resolveSkillDirectoryAccess(const QUuid& directoryId, const std::function<void(const QString& folderPath)>& body);
    // The skills of the immediate sub-folders of folderPath, in listing order; absent when the
    // folder or one of its entries cannot be read. path is the stored path, for the log line.
    std::optional<QList<Skill>> scanSkillDirectory(const QString& folderPath, const QUuid& directoryId,
                                                   const QString& path) const;
    // The skill described by the front matter of one "SKILL.md"; absent when the file cannot be
    // read or lacks a name or a description.
    std::optional<Skill> parseSkillFile(const QString& path, const QUuid& directoryId) const;
    // How much of a "SKILL.md" the front matter is looked for in.
    static constexpr qint64 kSkillFileReadLimit = 1024 * 1024;

    // --- computed ----------------------------------------------------------------------
    // A copy of the session named by currentSessionId (first match from the front).
    std::optional<ChatSession> currentSession() const;
    QColor cardBackgroundColor() const;
    // How the "system" theme learns whether the desktop is dark; by default Appearance
    // decides (the desktop portal, else the palette; light when there is no GUI).
    static void setDarkAppearanceProbe(std::function<bool()> probe);

signals:
    TEGU_APP_STATE_SETTINGS(TEGU_SETTING_SIGNAL)
    TEGU_APP_STATE_LISTS(TEGU_LIST_SIGNAL)
    void customTTSSettingsChanged();
    // The theme changed, or the desktop's appearance that the "system" theme follows.
    void cardBackgroundColorChanged();

    void chatSessionsReset();
    void chatSessionInserted(qsizetype row);
    void chatSessionRemoved(qsizetype row);
    void chatSessionChanged(qsizetype row, AppState::SessionChange change);
    // Sessions whose messages were found unreadable when first used were left out of the list
    // (kept as stored); the current one among them was replaced by another session.
    void sessionsSetAside(const QList<AppState::SessionSetAside>& sessions);
    // One message of the session at row changed in place (streaming and reply completion);
    // streamed chunks signal only this.
    void messageChanged(qsizetype row, qsizetype messageIndex);

private:
    // The stored lists, in table order.
    enum class ListKey { TEGU_APP_STATE_LISTS(TEGU_LIST_KEY) count };

    // A list changed in place: its cached JSON is dropped and its signal sent.
    void listChanged(ListKey key);
    // The same, and the state saved: the end of every operation that changes a list.
    void listChangedAndSaved(ListKey key)
    {
        listChanged(key);
        saveData();
    }
    // The first element whose id is id; null when none has it.
    template <typename T, typename Id>
    static T* findById(QList<T>& list, const Id& id)
    {
        const auto it = std::find_if(list.begin(), list.end(), [&](const T& e) { return e.id == id; });
        return it == list.end() ? nullptr : &*it;
    }
    // Find by id, change, save: change runs on the first element of key's list with this id,
    // then the list signals and the state saves. False, with nothing changed or saved, when no
    // element has the id.
    template <typename T, typename Id, typename Change>
    bool modifyById(QList<T>& list, ListKey key, const Id& id, Change&& change)
    {
        T* element = findById(list, id);
        if (!element)
            return false;
        change(*element);
        listChangedAndSaved(key);
        return true;
    }

    UserDefaults& m_store;
    std::unique_ptr<ModelManager> m_modelManager;
    std::unique_ptr<SessionManager> m_sessionManager;
    std::unique_ptr<ActionManager> m_actionManager;
    std::unique_ptr<StatisticsManager> m_statisticsManager;
    std::unique_ptr<GatewayManager> m_gatewayManager;
    std::unique_ptr<ToolManager> m_toolManager;
    std::unique_ptr<SkillManager> m_skillManager;

    std::unique_ptr<SessionList> m_sessions;
    std::unique_ptr<StatePersistence> m_persistence;
    std::unique_ptr<SavePolicy> m_savePolicy;

    TEGU_APP_STATE_SETTINGS(TEGU_SETTING_MEMBER)
    TEGU_APP_STATE_LISTS(TEGU_LIST_MEMBER)
    QList<CustomTTSSettings> m_customTTSSettings;
    // Set once the "system" theme has asked the desktop: its changes are followed from then on.
    mutable bool m_followsDesktopAppearance = false;
};

// --- raw values --------------------------------------------------------------------------------
TEGU_RAW_VALUES(AppState::Theme, {light, "亮色"}, {dark, "暗色"}, {system, "跟随系统"});
TEGU_RAW_VALUES(AppState::Language, {chinese, "中文"}, {english, "English"});
TEGU_RAW_VALUES(AppState::UIMode, {regular, "常规模式"}, {compact, "简洁模式"});
TEGU_RAW_VALUES(AppState::ContentRenderMode, {markdown, "markdown"}, {raw, "raw"}, {debug, "debug"});
TEGU_RAW_VALUES(AppState::GroupChatReplyMode, {automatic, "auto"}, {arbitration, "arbitration"});
TEGU_RAW_VALUES(AppState::ArbitrationModelMode, {session, "session"}, {custom, "custom"});
TEGU_RAW_VALUES(AppState::TTSProvider, {apple, "Apple 语音合成"}, {custom, "自定义 TTS 服务"});

using UIMode = AppState::UIMode;
using ContentRenderMode = AppState::ContentRenderMode;
using GroupChatReplyMode = AppState::GroupChatReplyMode;
using ArbitrationModelMode = AppState::ArbitrationModelMode;

} // namespace tegu
