#pragma once
// What the conversation engine needs from the services around it, as small interfaces so
// that the whole road of a message runs headless against fakes. The application wires its own
// services at start-up; a service not wired answers as an absent one does.

#include "model_client/api_response.h"
#include "platform/clock.h"
#include "model_client/chat_request.h"
#include "state/chat_session.h"
#include "state/memory_records.h"
#include "state/message.h"
#include "state/model_records.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tegu {

// A memory and its cosine similarity to the input.
using ScoredMemory = std::pair<Memory, double>;

struct ACPClient;
class AIService;
class AppState;

// One running model call.
class ModelCall {
public:
    virtual ~ModelCall() = default;
    // Stops the request, a retry that waits and task polling. What the model sent before is
    // handed to the chunk callback first; when the answer's end was among it, the answer is
    // complete and returned here (its completion gets it too, later).
    virtual std::optional<APIResponse> cancel() = 0;
};

class ModelClient {
public:
    virtual ~ModelClient() = default;
    // Chunks, then exactly one completion, on the main thread after this returns.
    virtual std::shared_ptr<ModelCall> sendRequest(const QList<Message>& messages,
                                                   const std::optional<QString>& systemPrompt, const AIModel& model,
                                                   double temperature, const ToolDefinitions& tools,
                                                   const QUuid& requestId, ChunkCallback onChunk,
                                                   ModelCompletion completion) = 0;
    // custom: the endpoint of an EmbeddingModel of type custom. Completion on the main thread.
    virtual void generateEmbedding(const QString& text, const EmbeddingModel& model, bool custom,
                                   EmbeddingCompletion completion) = 0;
};

class MemorySearch {
public:
    virtual ~MemorySearch() = default;
    // done runs on the main thread after this returns, unless context is gone.
    virtual void search(const QList<double>& query, const QSet<QUuid>& libraryIds, double threshold, qint64 maximum,
                        QObject* context, std::function<void(QList<ScoredMemory>)> done) = 0;
};

// One result entry of a tool call: "tool_call_id", "role", "name", "content" (and "image").
using ToolResultEntry = QVariantMap;

// The tools as the engine sees them: definitions and prompt sections for a request, one
// call at a time, and the live table of commands that still run.
class ToolDispatcher {
public:
    // The call's final report: its result entries (none while it waits for approval) and its
    // records, the first one being the call's record.
    using Completion = std::function<void(QList<ToolResultEntry> entries, QList<Message::ToolCallInfo> records)>;
    // A running command's record while it runs (its process id among the fields).
    using Progress = std::function<void(Message::ToolCallInfo record)>;

    virtual ~ToolDispatcher() = default;
    // Function definitions of built-in tool ids; absent when none results.
    virtual ToolDefinitions buildToolDefinitions(const QSet<QString>& toolIds) = 0;
    // Prompt sections of the selected built-in tools; empty when there are none.
    virtual QString buildToolPromptSections(const QSet<QString>& toolIds, const QUuid& sessionId,
                                            const AIModel& model) = 0;
    // offeredToolIds: the tool ids whose functions went with the request that asked.
    // Completion and progress may come from any thread; completion exactly once.
    virtual void executeToolCall(const APIResponse::ToolCall& call, const QUuid& sessionId,
                                 const QStringList& offeredToolIds, bool confirmed, Progress progress,
                                 Completion completion) = 0;
    // A call the user approved on its card: `prompt` is the card's record id, the prompt the
    // user answered (two calls of one answer may share the model's id).
    virtual void executeApprovedToolCall(const APIResponse::ToolCall& call, const QUuid& sessionId,
                                         const QStringList& offeredToolIds, const QUuid& prompt, Progress progress,
                                         Completion completion)
    {
        Q_UNUSED(prompt);
        executeToolCall(call, sessionId, offeredToolIds, true, std::move(progress), std::move(completion));
    }
    // Process ids of the commands of a session that still run, from the executor's own table.
    virtual QList<qint64> runningCommands(const QUuid& sessionId) = 0;
    // TCP ports each of these commands' process groups listens on (a group without any may be
    // absent); blocks, called off the main thread.
    virtual QMap<qint64, QList<int>> listeningPorts(const QList<qint64>& processIds) = 0;
    // The user stops waiting for a running command: its call is answered now, the command
    // goes on. False when no awaited command has that call id.
    virtual bool runInBackground(const QUuid& sessionId, const QString& callId)
    {
        Q_UNUSED(sessionId);
        Q_UNUSED(callId);
        return false;
    }
    // fn runs on context's thread whenever the table of running commands changed.
    virtual void watchRunningCommands(QObject* context, std::function<void()> fn) { Q_UNUSED(context); Q_UNUSED(fn); }
};

class MediaCache {
public:
    using ImageDone = std::function<void(std::optional<QString> originalPath, std::optional<QString> thumbnailPath)>;
    using VideoDone = std::function<void(std::optional<QString> videoPath, double duration)>;
    virtual ~MediaCache() = default;
    // Each completion runs exactly once, on any thread.
    virtual void cacheImage(const QString& address, const QUuid& sessionId, ImageDone done) = 0;
    virtual void cacheVideo(const QString& address, const QUuid& sessionId, VideoDone done) = 0;
    // The session's working directory; absent when none can be had.
    virtual std::optional<QString> sessionDirectory(const QUuid& sessionId) = 0;
};

class GroupChat {
public:
    // The temperature the chat screen hands to every check.
    static constexpr double kCheckTemperature = 0.7;

    virtual ~GroupChat() = default;
    // done receives how many members were asked to reply.
    virtual void checkGroupChatReplies(double temperature, const QUuid& sessionId, const QList<ChatMember>& members,
                                       std::function<void(int)> done) = 0;

    // The chat screen's two hand-overs, after a user message of a group session and after a
    // completed reply in one; each prints how many members the chain ended with.
    void checkAfterUserMessage(const QUuid& sessionId, const QList<ChatMember>& members);
    void checkAfterReply(const QUuid& sessionId, const QList<ChatMember>& members);
};

// The local agents that a session's model can stand for.
class AgentControl {
public:
    using StartDone = std::function<void(bool success, std::optional<QString> error, std::optional<QString> agent)>;
    virtual ~AgentControl() = default;
    virtual bool isRunning(const QString& acpId) = 0;
    // done on any thread, once.
    virtual void start(const QString& acpId, const ACPClient& client, const QUuid& sessionId, StartDone done) = 0;
    virtual void stop(const QString& acpId) = 0;
    // onExit(acpId, reason) on the main thread whenever an agent's process ends without being
    // stopped, while context lives.
    virtual void watchExits(QObject* context, std::function<void(const QString& acpId, const QString& reason)> onExit)
    {
        Q_UNUSED(context);
        Q_UNUSED(onExit);
    }
};

class NotificationPermission {
public:
    virtual ~NotificationPermission() = default;
    // done on any thread: whether notifications may be posted.
    virtual void query(std::function<void(bool)> done) = 0;
};

struct ConversationServices {
    std::shared_ptr<Clock> clock;
    std::shared_ptr<ModelClient> model;
    std::shared_ptr<MemorySearch> memory;
    std::shared_ptr<ToolDispatcher> tools;
    std::shared_ptr<MediaCache> media;
    std::shared_ptr<GroupChat> groupChat;
    std::shared_ptr<AgentControl> agents;
    std::shared_ptr<NotificationPermission> notifications;

    // Every member left empty gets its absent or real stand-in (the real clock).
    void fillMissing();
};

// Stand-ins that answer as an absent service does.
std::shared_ptr<ToolDispatcher> absentToolDispatcher();
// The built-in tools' dispatcher and command executor, on the given state.
std::shared_ptr<ToolDispatcher> builtInToolDispatcher(AppState& state);
std::shared_ptr<GroupChat> absentGroupChat();
std::shared_ptr<NotificationPermission> absentNotificationPermission();
// The desktop's notification server (DesktopNotifications::shared()).
std::shared_ptr<NotificationPermission> systemNotificationPermission();
// The model client on an AIService of the caller's (AIService::shared() by default).
std::shared_ptr<ModelClient> aiServiceClient(AIService& service);
// The memory libraries' search (MemoryStore::shared()).
std::shared_ptr<MemorySearch> storeMemorySearch();

} // namespace tegu
