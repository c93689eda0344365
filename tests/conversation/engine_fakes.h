/*
 * Lets a test drive the conversation engine step by step from data held in memory. Model requests
 * and tool calls are appended to lists together with their callbacks, and go no further until the
 * test calls a helper such as answer or finish with a position in the list. Other services reply
 * at once from fields the test set, or keep the callback for the test to call. EngineFakes makes
 * one of each and shares it with the engine, so both sides see the same objects. Only the
 * bookkeeping of port scans is guarded for use from several threads.
 */
#pragma once
// Stand-ins for the services around the conversation engine: the manual clock the test advances,
// a model client and a tool dispatcher whose calls the test answers when and in the order
// it wants, and recording fakes of the rest.

#include "conversation/conversation_services.h"
#include "state/tools_config.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QSemaphore>
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>

namespace tegu::test {

class FakeCall final : public ModelCall {
public:
    bool cancelled = false;
    // What a cancel returns: the answer whose end had arrived.
    std::optional<APIResponse> endedAnswer;
    // Cancelling does not run or drop the completion kept in SentRequest, so a test can still
    // deliver an answer that arrives after the cancel.
    std::optional<APIResponse> cancel() override
    {
        cancelled = true;
        return endedAnswer;
    }
};

// One sendRequest as it came in. `call` is the very object the engine was given, so its cancelled
// flag shows what the engine did with it.
struct SentRequest {
    QList<Message> messages;
    std::optional<QString> systemPrompt;
    AIModel model;
    double temperature = 0;
    ToolDefinitions tools;
    QUuid requestId;
    ChunkCallback onChunk;
    ModelCompletion completion;
    std::shared_ptr<FakeCall> call;
};

class FakeModelClient final : public ModelClient {
public:
    QList<SentRequest> requests;
    QList<QString> embeddingTexts;
    std::optional<EmbeddingResult> embeddingAnswer; // absent: the test answers, from heldEmbeddings
    QList<EmbeddingCompletion> heldEmbeddings;      // completions of embeddings not answered yet

    std::shared_ptr<ModelCall> sendRequest(const QList<Message>& messages, const std::optional<QString>& systemPrompt,
                                           const AIModel& model, double temperature, const ToolDefinitions& tools,
                                           const QUuid& requestId, ChunkCallback onChunk,
                                           ModelCompletion completion) override
    {
        // Nothing is completed in here: the engine has its call handle before the first chunk or
        // answer can reach it.
        auto call = std::make_shared<FakeCall>();
        requests.append({messages, systemPrompt, model, temperature, tools, requestId, std::move(onChunk),
                         std::move(completion), call});
        return call;
    }
    void generateEmbedding(const QString& text, const EmbeddingModel&, bool, EmbeddingCompletion completion) override
    {
        embeddingTexts.append(text);
        // With embeddingAnswer set, the completion runs before generateEmbedding returns; a test
        // of the time in between leaves it unset and calls the held completion itself.
        if (embeddingAnswer)
            completion(*embeddingAnswer);
        else
            heldEmbeddings.append(std::move(completion));
    }

    // Needs at least one request; the reference is good only until the next request is appended.
    SentRequest& last() { return requests.last(); }
    void chunk(int index, const QString& text, StreamPiece::Kind kind = StreamPiece::Kind::Answer)
    {
        // `index` counts requests in the order they were sent, from 0, and must exist. Chunks can
        // be sent repeatedly, before the answer or failure.
        requests[index].onChunk(StreamPiece{kind, text});
    }
    void answer(int index, APIResponse reply) { requests[index].completion(ModelResult(std::move(reply))); }
    void fail(int index, ModelError error) { requests[index].completion(ModelResult::err(std::move(error))); }
};

// The usage is the same for each reply, so totals are easy to foresee: two replies add up to 22
// input and 14 output tokens.
inline APIResponse textReply(const QString& content, int status = 200)
{
    APIResponse r;
    r.content = content;
    r.status = status;
    r.inputTokens = 11;
    r.outputTokens = 7;
    r.duration = 1.5;
    return r;
}

inline APIResponse toolReply(const QList<APIResponse::ToolCall>& calls, const QString& content = {})
{
    APIResponse r = textReply(content);
    r.toolCalls = calls;
    return r;
}

class FakeMemorySearch final : public MemorySearch {
public:
    QList<ScoredMemory> hits;
    int searches = 0;
    // The query, the ids and the limits are ignored: `hits` goes back as it stands, before search
    // returns, so a test lists just what the search should have found.
    void search(const QList<double>&, const QSet<QUuid>&, double, qint64, QObject*,
                std::function<void(QList<ScoredMemory>)> done) override
    {
        ++searches;
        done(hits);
    }
};

struct DispatchedCall {
    APIResponse::ToolCall call;
    QUuid sessionId;
    QStringList offered;
    bool confirmed = false;
    ToolDispatcher::Progress progress;
    ToolDispatcher::Completion completion;
};

class FakeToolDispatcher final : public ToolDispatcher {
public:
    QList<DispatchedCall> calls;
    QMap<QUuid, QList<qint64>> running;
    QMap<qint64, QList<int>> ports;
    // Port scans: each waits for a release of the gate when one is set; how many ran at once at
    // most, and the process ids each was asked about.
    std::shared_ptr<QSemaphore> portScanGate;
    std::atomic<int> portScansRunning{0};
    std::atomic<int> mostPortScansAtOnce{0};
    // Returns a copy taken under the lock, so a test can look while scans are still held at the
    // gate.
    QList<QList<qint64>> portScans() const
    {
        QMutexLocker lock(&m_portScansMutex);
        return m_portScans;
    }

    ToolDefinitions buildToolDefinitions(const QSet<QString>& toolIds) override
    {
        QStringList ids = toolIds.values();
        // A QSet has no fixed order; sorting makes the definitions comparable, so the ids b and a
        // come out as a, b.
        ids.sort();
        QList<QJsonObject> defs;
        for (const QString& id : ids)
            defs.append(QJsonObject{{"type", "function"}, {"function", QJsonObject{{"name", id}}}});
        return defs;
    }
    QString buildToolPromptSections(const QSet<QString>& toolIds, const QUuid&, const AIModel&) override
    {
        return toolIds.contains(QStringLiteral("web_search")) ? QStringLiteral("### 网络搜索 tool details\nsearch well")
                                                               : QString();
    }
    void executeToolCall(const APIResponse::ToolCall& call, const QUuid& sessionId, const QStringList& offered,
                         bool confirmed, Progress progress, Completion completion) override
    {
        calls.append({call, sessionId, offered, confirmed, std::move(progress), std::move(completion)});
    }
    QList<qint64> runningCommands(const QUuid& sessionId) override { return running.value(sessionId); }
    QStringList backgrounded; // call ids the executor was told to stop waiting for
    // Only notes the call id. The call itself stays open until the test answers it.
    bool runInBackground(const QUuid&, const QString& callId) override
    {
        backgrounded.append(callId);
        return true;
    }
    // May run on several threads at once, so `ports` and the gate are to be set before the scans
    // start. With a gate of no permits, three scans started together all get recorded, bring the
    // most at once to 3, and wait until three permits are released.
    QMap<qint64, QList<int>> listeningPorts(const QList<qint64>& processIds) override
    {
        const int atOnce = ++portScansRunning;
        // Raises the maximum without a lock. A failed exchange reloads `most`, so if a scan that
        // counted 3 stores first, the one that counted 2 reads 3 and stops.
        for (int most = mostPortScansAtOnce; atOnce > most && !mostPortScansAtOnce.compare_exchange_weak(most, atOnce);) {
        }
        {
            // Recorded before the gate, so a waiting scan is already visible. The lock ends with
            // this block; held across the wait, it would block the other scans and portScans().
            QMutexLocker lock(&m_portScansMutex);
            m_portScans.append(processIds);
        }
        if (portScanGate)
            portScanGate->acquire();
        QMap<qint64, QList<int>> found;
        // A process without an entry in `ports` is left out of the answer, not listed with no
        // ports.
        for (qint64 id : processIds)
            if (ports.contains(id))
                found.insert(id, ports.value(id));
        --portScansRunning;
        return found;
    }

    // The record gets an id of its own; what ties it to its call is the "messageid" in infos,
    // which holds the call's id.
    static Message::ToolCallInfo record(const APIResponse::ToolCall& call, bool pending = false)
    {
        Message::ToolCallInfo r;
        r.id = QUuid::createUuid();
        r.toolName = toolDisplayName(call.name);
        r.query = call.arguments;
        r.args = call.arguments;
        r.isLoading = false;
        r.infos = QMap<QString, QString>{{QStringLiteral("messageid"), call.id}};
        if (pending) {
            r.isLoading = true;
            r.confirmationState = Message::ToolCallInfo::ConfirmationState::pending;
            r.confirmationMessage = QStringLiteral("是否允许执行命令？");
        }
        return r;
    }
    // Answers call `index` with one result entry (or as waiting for approval).
    void finish(int index, const QString& content)
    {
        // The completion takes two lists: the result entry in the form of a tool message, and the
        // record of the call.
        const DispatchedCall& c = calls.at(index);
        c.completion({ToolResultEntry{{"tool_call_id", c.call.id}, {"role", "tool"}, {"name", c.call.name},
                                      {"content", content}}},
                     {record(c.call)});
    }
    void askApproval(int index)
    {
        // No result entry goes along, since the command has not run: only the pending record does.
        const DispatchedCall& c = calls.at(index);
        c.completion({}, {record(c.call, true)});
    }
    // Answers call `index` with a screenshot that waits for the user's word on returning it;
    // the answer entry carries the image as `image`.
    void askScreenshotApproval(int index, const QString& content, const QString& image)
    {
        const DispatchedCall& c = calls.at(index);
        Message::ToolCallInfo r = record(c.call, true);
        // The screenshot is already taken, so the record is not loading, yet its confirmation
        // state stays pending, and the question about running a command is removed.
        r.isLoading = false;
        r.screenshotPath = QStringLiteral("/tmp/shot.png");
        r.confirmationMessage.reset();
        c.completion({ToolResultEntry{{"tool_call_id", c.call.id}, {"role", "tool"}, {"name", c.call.name},
                                      {"content", content}, {"image", image}}},
                     {r});
    }

private:
    // Mutable because portScans() is const and still has to lock.
    mutable QMutex m_portScansMutex;
    QList<QList<qint64>> m_portScans;
};

// Nothing is fetched: each request keeps its callback for the test to call. An empty `directory`,
// the initial state, means the session has no directory.
class FakeMediaCache final : public MediaCache {
public:
    QString directory;
    QList<std::pair<QString, ImageDone>> images;
    QList<std::pair<QString, VideoDone>> videos;
    void cacheImage(const QString& address, const QUuid&, ImageDone done) override { images.append({address, done}); }
    void cacheVideo(const QString& address, const QUuid&, VideoDone done) override { videos.append({address, done}); }
    std::optional<QString> sessionDirectory(const QUuid&) override
    {
        return directory.isEmpty() ? std::nullopt : std::optional<QString>(directory);
    }
};

class FakeGroupChat final : public GroupChat {
public:
    QList<std::pair<double, QUuid>> checks;
    void checkGroupChatReplies(double temperature, const QUuid& sessionId, const QList<ChatMember>&,
                               std::function<void(int)> done) override
    {
        // Noted before the answer, so the check is already listed when `done` runs; the answer is
        // 0 at once.
        checks.append({temperature, sessionId});
        done(0);
    }
};

// Starting and stopping are only noted and leave runningIds alone; the test changes that set
// itself when an agent is to count as running. `started` and `pending` grow together, so the same
// index gives an agent and its callback.
class FakeAgents final : public AgentControl {
public:
    QSet<QString> runningIds;
    QStringList started;
    QStringList stopped;
    QList<StartDone> pending;
    bool isRunning(const QString& acpId) override { return runningIds.contains(acpId); }
    void start(const QString& acpId, const ACPClient&, const QUuid&, StartDone done) override
    {
        started.append(acpId);
        pending.append(std::move(done));
    }
    void stop(const QString& acpId) override { stopped.append(acpId); }
    std::function<void(const QString&, const QString&)> onExit;
    void watchExits(QObject*, std::function<void(const QString&, const QString&)> exits) override
    {
        // Empty until the exits are watched, and calling it before then throws; a later watcher
        // replaces the earlier one.
        onExit = std::move(exits);
    }
};

class FakeNotifications final : public NotificationPermission {
public:
    bool allowed = true;
    void query(std::function<void(bool)> done) override { done(allowed); }
};

// Every fake, wired together.
struct EngineFakes {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeModelClient> model = std::make_shared<FakeModelClient>();
    std::shared_ptr<FakeMemorySearch> memory = std::make_shared<FakeMemorySearch>();
    std::shared_ptr<FakeToolDispatcher> tools = std::make_shared<FakeToolDispatcher>();
    std::shared_ptr<FakeMediaCache> media = std::make_shared<FakeMediaCache>();
    std::shared_ptr<FakeGroupChat> groupChat = std::make_shared<FakeGroupChat>();
    std::shared_ptr<FakeAgents> agents = std::make_shared<FakeAgents>();
    std::shared_ptr<FakeNotifications> notifications = std::make_shared<FakeNotifications>();

    // Copies the pointers, not the fakes, so a field changed after the engine was built still
    // takes effect, and repeated calls share the same fakes.
    ConversationServices services() const
    {
        ConversationServices s;
        s.clock = clock;
        s.model = model;
        s.memory = memory;
        s.tools = tools;
        s.media = media;
        s.groupChat = groupChat;
        s.agents = agents;
        s.notifications = notifications;
        return s;
    }
};

} // namespace tegu::test
