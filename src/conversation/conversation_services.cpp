#include "conversation/conversation_services.h"

#include "model_client/ai_service.h"
#include "platform/desktop_notifications.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "protocols/acp_service.h"
#include "state/app_state.h"
#include "state/cache_manager.h"

namespace tegu {

namespace {

// The group-chat checks print under the chat screen's name.
const QString kChatViewTag = QStringLiteral("[ChatView] ");

// Keeps the handle of one request that was sent; AIServiceClient creates it only around a handle
// that is not null.
class AIServiceCall final : public ModelCall {
public:
    explicit AIServiceCall(RequestHandle handle) : m_handle(std::move(handle)) {}
    std::optional<APIResponse> cancel() override { return m_handle.cancel(); }

private:
    RequestHandle m_handle;
};

// Holds the service by reference, so the AIService given to aiServiceClient has to outlive every
// client made on it.
class AIServiceClient final : public ModelClient {
public:
    explicit AIServiceClient(AIService& service) : m_service(service) {}

    std::shared_ptr<ModelCall> sendRequest(const QList<Message>& messages, const std::optional<QString>& systemPrompt,
                                           const AIModel& model, double temperature, const ToolDefinitions& tools,
                                           const QUuid& requestId, ChunkCallback onChunk,
                                           ModelCompletion completion) override
    {
        RequestHandle handle = m_service.sendRequest(messages, systemPrompt, model, temperature, tools,
                                                               requestId, std::move(onChunk), std::move(completion));
        // A null handle becomes a null pointer, so a caller has to test the result before it calls
        // cancel on it.
        if (handle.isNull())
            return nullptr;
        return std::make_shared<AIServiceCall>(std::move(handle));
    }
    void generateEmbedding(const QString& text, const EmbeddingModel& model, bool custom,
                           EmbeddingCompletion completion) override
    {
        // The flag alone picks the endpoint; the model's own type is not compared with it here.
        if (custom)
            m_service.generateCustomEmbedding(text, model, std::move(completion));
        else
            m_service.generateEmbedding(text, model, std::move(completion));
    }

private:
    AIService& m_service;
};

class CacheManagerMedia final : public MediaCache {
public:
    void cacheImage(const QString& address, const QUuid& sessionId, ImageDone done) override
    {
        CacheManager::shared().cacheImage(address, sessionId, std::move(done));
    }
    void cacheVideo(const QString& address, const QUuid& sessionId, VideoDone done) override
    {
        CacheManager::shared().cacheVideo(address, sessionId, std::move(done));
    }
    std::optional<QString> sessionDirectory(const QUuid& sessionId) override
    {
        return CacheManager::shared().sessionCacheDirectory(sessionId);
    }
};

class ACPAgents final : public AgentControl {
public:
    bool isRunning(const QString& acpId) override { return ACPService::shared().hasProcess(acpId); }
    void start(const QString& acpId, const ACPClient& client, const QUuid& sessionId, StartDone done) override
    {
        // The service reports a fourth value, an optional number, which is dropped here because
        // StartDone has no place for it.
        ACPService::shared().start(acpId, client, sessionId,
                                   [done = std::move(done)](bool ok, std::optional<QString> error,
                                                            std::optional<QString> agent, std::optional<double>) {
                                       done(ok, std::move(error), std::move(agent));
                                   });
    }
    void stop(const QString& acpId) override { ACPService::shared().stop(acpId); }
    void watchExits(QObject* context, std::function<void(const QString&, const QString&)> onExit) override
    {
        // With context as the receiver, Qt removes the connection when context is destroyed and
        // runs the lambda on context's thread. onExit therefore arrives on the main thread only
        // for a context that lives there.
        QObject::connect(&ACPService::shared(), &ACPService::agentExited, context,
                         [onExit = std::move(onExit)](const QString& acpId, const QString& reason) { onExit(acpId, reason); });
    }
};

// No tools: no definitions or sections, every call answered as a missing tool, nothing runs.
class AbsentToolDispatcher final : public ToolDispatcher {
public:
    ToolDefinitions buildToolDefinitions(const QSet<QString>&) override { return std::nullopt; }
    QString buildToolPromptSections(const QSet<QString>&, const QUuid&, const AIModel&) override { return {}; }
    void executeToolCall(const APIResponse::ToolCall& call, const QUuid&, const QStringList&, bool, Progress,
                         Completion completion) override
    {
        // For a call named search the text is "search" 工具不存在 (the tool does not exist). It serves
        // twice: as the content of the result entry and as the error of the record.
        const QString content = QLatin1Char('"') + call.name + QStringLiteral("\" 工具不存在");
        Message::ToolCallInfo record;
        record.id = QUuid::createUuid();
        record.toolName = call.name;
        record.query = call.arguments;
        record.error = content;
        // The entry carries the model's own call id, which pairs the answer with the call, while
        // the record above got a fresh id of its own.
        const ToolResultEntry entry{{QStringLiteral("tool_call_id"), call.id},
                                    {QStringLiteral("role"), QStringLiteral("tool")},
                                    {QStringLiteral("name"), call.name},
                                    {QStringLiteral("content"), content}};
        // Entry and record are captured by value, since the locals are gone once this method
        // returns.
        postToMain([completion = std::move(completion), entry, record]() { completion({entry}, {record}); });
    }
    QList<qint64> runningCommands(const QUuid&) override { return {}; }
    QMap<qint64, QList<int>> listeningPorts(const QList<qint64>&) override { return {}; }
};

// Reports that no member was asked, but still runs done, so a caller waiting for the check to end
// gets its answer.
class AbsentGroupChat final : public GroupChat {
public:
    void checkGroupChatReplies(double, const QUuid&, const QList<ChatMember>&, std::function<void(int)> done) override
    {
        postToMain([done = std::move(done)]() { done(0); });
    }
};

// Not decided yet counts as not allowed.
class AbsentNotificationPermission final : public NotificationPermission {
public:
    void query(std::function<void(bool)> done) override
    {
        postToMain([done = std::move(done)]() { done(false); });
    }
};

const QString kNotificationTag = QStringLiteral("[SystemNotification] ");

// Linux asks no permission to notify: a notification server answering on the session bus
// authorises it, and the answer is recorded; a refusal the user gave stands.
class SystemNotificationPermission final : public NotificationPermission {
public:
    void query(std::function<void(bool)> done) override
    {
        DesktopNotifications& notifications = DesktopNotifications::shared();
        if (notifications.authorizationStatus() == DesktopNotifications::AuthorizationStatus::denied) {
            // done has moved into this lambda, so the return below is needed: going on would pass
            // a moved-from function to requestAuthorization.
            postToMain([done = std::move(done)]() { done(false); });
            return;
        }
        // Every status but denied comes here, an earlier grant included: the server is asked again
        // rather than the record trusted.
        notifications.requestAuthorization([done = std::move(done)](bool granted, std::optional<QString> error) {
            // The reason goes to the log only; the caller learns no more than the granted flag.
            if (error)
                logLine(kNotificationTag + QStringLiteral("No notification server: ") + escapedForLog(*error));
            done(granted);
        });
    }
};

} // namespace

std::shared_ptr<NotificationPermission> systemNotificationPermission()
{
    return std::make_shared<SystemNotificationPermission>();
}

std::shared_ptr<ModelClient> aiServiceClient(AIService& service)
{
    return std::make_shared<AIServiceClient>(service);
}

std::shared_ptr<ToolDispatcher> absentToolDispatcher()
{
    return std::make_shared<AbsentToolDispatcher>();
}

// Not virtual, so every implementation of checkGroupChatReplies gets the same temperature and log
// line. The callback captures nothing and may run after the caller's session is gone.
void GroupChat::checkAfterUserMessage(const QUuid& sessionId, const QList<ChatMember>& members)
{
    checkGroupChatReplies(kCheckTemperature, sessionId, members, [](int count) {
        logLine(kChatViewTag + QStringLiteral("Group chat check after user message, %1 members need to reply").arg(count));
    });
}

// Differs from checkAfterUserMessage only in its text: with 3 members asked it logs "[ChatView]
// Group chat check completed, 3 members need to reply".
void GroupChat::checkAfterReply(const QUuid& sessionId, const QList<ChatMember>& members)
{
    checkGroupChatReplies(kCheckTemperature, sessionId, members, [](int count) {
        logLine(kChatViewTag + QStringLiteral("Group chat check completed, %1 members need to reply").arg(count));
    });
}

std::shared_ptr<GroupChat> absentGroupChat()
{
    return std::make_shared<AbsentGroupChat>();
}

std::shared_ptr<NotificationPermission> absentNotificationPermission()
{
    return std::make_shared<AbsentNotificationPermission>();
}

// Touches null slots only, so services wired earlier stay and a second call changes nothing. A
// headless run has to set its fakes first, or model, memory, media and agents get the real
// services.
void ConversationServices::fillMissing()
{
    if (!clock)
        clock = systemClock();
    if (!model)
        model = aiServiceClient(AIService::shared());
    if (!memory)
        memory = storeMemorySearch();
    if (!tools)
        tools = absentToolDispatcher();
    if (!media)
        media = std::make_shared<CacheManagerMedia>();
    if (!groupChat)
        groupChat = absentGroupChat();
    if (!agents)
        agents = std::make_shared<ACPAgents>();
    if (!notifications)
        notifications = absentNotificationPermission();
}

} // namespace tegu
