#pragma once
// The conversation engine: the road of a chat message from the input to the final answer.
// A send adds the user message, looks up memories, assembles the request and streams the
// answer into a placeholder; answers that ask for tools run tool-call rounds, with the
// user's approval where needed, until a final answer is completed.
//
// Every running reply has its own context, kept per session (its placeholder message id,
// request id, call and text so far); the screen state shows the current session's one.
// Every write addresses its message by id, so replies of several sessions never mix.

#include "conversation/chat_engine.h"
#include "conversation/conversation_services.h"
#include "state/app_state.h"
#include "tools/dispatch/tool_round.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <memory>
#include <optional>

namespace tegu {

class ConversationEngine : public ChatEngine {
    Q_OBJECT

public:
    // Texts the engine writes into the conversation.
    static inline const QString kErrorPrefix = QStringLiteral("发生错误: ");
    static inline const QString kErrorSuffix = QStringLiteral("\n\n请检查模型配置是否正确。");
    static inline const QString kCallingTools = QStringLiteral("正在调用工具...");
    static inline const QString kNeedsConfirmation = QStringLiteral("工具调用需要您的确认");
    static inline const QString& kRejected = ::tegu::ToolRound::kRejected;
    static inline const QString& kNotAnswered = ::tegu::ToolRound::kNotAnswered;
    static inline const QString kBackgroundResult = QStringLiteral("命令已在后台执行，无需等待命令执行结果");
    static inline const QString kNoModelHint = QStringLiteral("请先在左下角选择 AI 模型后再开始对话。");
    static inline const QString kImageUnsupported = QStringLiteral("当前模型不支持图像");
    static inline const QString kACPInitializing = QStringLiteral("ACP 初始化中...");
    static inline const QString kTokenLimitTitle = QStringLiteral("Token上限已达到");
    // Follows a command's question, before the folder it would run in.
    static inline const QString kWorkingFolderLabel = QStringLiteral("\n工作目录：");
    // Under an answer whose stream broke off: the text above it is all that arrived.
    static inline const QString kCutNoticePrefix = QStringLiteral("回答不完整：");
    // In place of an answer, or under the tool calls of a round, that the end of the run cut off.
    static inline const QString kInterruptedNotice = QStringLiteral("回答已中断");
    // The model's answer to each call past the limit of one answer, which never ran.
    static inline const QString kRefusedOverLimit =
        QStringLiteral("一次回答最多执行 %1 个工具调用，此调用超出上限，未执行。").arg(APIResponse::kMaxToolCalls);
    // Under an answer that asked for more calls than run: `asked` calls, `refused` not run.
    static QString refusedCallsNotice(qsizetype asked, qsizetype refused);
    static QString depthNotice(qint64 maxCallDepth);
    static QString emptyAnswerNotice(qint64 status);
    static QString tokenLimitText(qint64 estimate, qint64 limit);
    static const QString& repetitionReminder();

    ConversationEngine(AppState& appState, ChatViewState& state, ConversationServices services,
                       QObject* parent = nullptr);
    ~ConversationEngine() override;

    ChatViewState* state() const override { return &m_state; }
    AppState& appState() const { return m_app; }

    // --- send entry --------------------------------------------------------------------
    // The input field's text and attachments.
    void sendMessage() override;
    // A given text (and data URLs of images, sent as they are) instead of the input.
    void sendMessage(const std::optional<QString>& text, const std::optional<QStringList>& images);
    void sendOrStop();
    // Stops the current session's reply: the request, its retries and polling are cancelled,
    // the text received so far stays, and late chunks and the completion are ignored.
    void stopGeneration() override;

    // At quit: every reply and tool round still running ends here as interrupted. A reply keeps
    // the text it had, finished; each running call's record is ended as stopped; nothing more
    // is sent, and what reports come later (a killed command's, a cancelled request's) change
    // nothing.
    void interruptAll();
    // At start-up: messages and call records an earlier run left loading end as interrupted
    // (see interruptMessage). Does not save.
    static void markInterruptedMessages(AppState& state);
    // A message left loading ends as interrupted: no longer loading, its calls still loading
    // stopped, and, without any text of its own, the interrupted notice in its place.
    static void interruptMessage(Message& message);
    // The message at index interrupted; an answer cut with part of its text gets the notice as
    // a message of its own under it, as an answer whose stream broke off does. Returns the
    // messages inserted (0 or 1).
    static qsizetype interruptMessageAt(QList<Message>& messages, qsizetype index);

    // --- the message row's callbacks ---------------------------------------------------
    // Ids as upper-case UUID text; sessionId empty means the current session.
    void handleToolConfirmation(const QString& sessionId, const QString& messageId, const QString& entryId,
                                bool approved) override;
    void alwaysApproveTool(const QString& sessionId, const QString& messageId, const QString& entryId) override;
    void handleBackgroundExecution(const QString& entryId, const QString& modelCallId) override;
    // The user's word on returning a call's screenshot to the model: marks the entry approved
    // or rejected (its loading state stays) and hands the answer to the continuation waiting
    // under the entry's id, if any.
    void handleScreenshotConfirmation(const QString& sessionId, const QString& messageId, const QString& entryId,
                                      bool approved) override;
    // A continuation waiting for that word, by the entry's id; used once and removed. The
    // engine adds one for every call of its rounds that comes back waiting with a screenshot.
    void registerScreenshotConfirmation(const QUuid& entryId, std::function<void(bool)> continuation);
    QList<QUuid> pendingScreenshotConfirmations() const { return m_pendingScreenshots.keys(); }
    void regenerateFromMessage(const QString& messageId) override;
    void editAndResend(const QString& messageId, const QString& editedText) override;

    // --- toolbar selections on the current session ------------------------------------
    void selectModel(const QString& modelId) override; // "" for none
    void updateSelectedToolIds(const QStringList& toolIds) override;
    void updateSelectedMemoryLibraryIds(const QStringList& libraryIds) override;
    void toggleMemoryLibrary(const QString& libraryId) override;

    // --- lifecycle ----------------------------------------------------------------------
    void handleAppear() override;
    void handleDisappear() override;
    void checkSessionFiles() override;
    QString relativePath(const QString& fileURL, const QString& baseURL) const;
    // Running commands of the current session, from the executor's live table.
    QList<qint64> runningCommands() const;
    void updateProcessPorts();
    void startPortCheckTimer() override;
    void stopPortCheckTimer() override;

    // --- derived values -----------------------------------------------------------------
    bool canSend() const override;
    bool sendButtonEnabled() const override;
    QString sendButtonSymbol() const override;
    bool modelSupportsImage() const override;
    bool isACPInitializing() const;
    std::optional<QUuid> currentSessionModelId() const;
    std::optional<AIModel> currentModel() const;
    QSet<QString> currentSelectedToolIds() const;
    bool isToolAvailable(const QString& toolId) const;
    QSet<QString> availableTools() const override;
    // Request id of the current session's reply, if one runs.
    std::optional<QUuid> currentRequestId() const;

    // --- request assembly (also used by tests) -----------------------------------------
    // The selected ids that can be offered, at most 20, in a fixed order.
    QStringList offeredToolIds(const QSet<QString>& selectedIds) const;
    ToolDefinitions buildTools(const QSet<QString>& selectedIds) const;

    bool fileCheckTimerActive() const;
    bool portCheckTimerActive() const;

    // Replies running or finishing, by session (tests and diagnostics).
    int activeReplyCount() const { return int(m_replies.size()); }
    // Tool-call rounds that have not ended (running or waiting for approval).
    int openRoundCount() const { return int(m_rounds.size()); }

private:
    struct ReplyContext;
    struct ToolRound;

    // awaited: the reply begun at the send (see beginReply) whose request this is; the request
    // goes out only while that reply still waits for it.
    void sendWithMemories(const QUuid& sessionId, const QList<ScoredMemory>& memories, const AIModel& model,
                          const std::optional<QUuid>& awaited = std::nullopt);
    void sendMessageWithMemoriesAndTools(const QUuid& sessionId, const QList<ScoredMemory>& memories,
                                         const AIModel& model, const ToolDefinitions& tools,
                                         const std::optional<QUuid>& awaited = std::nullopt);
    void handleInputEmbedding(const EmbeddingResult& result, const ChatSession& session, const AIModel& model,
                              const QUuid& awaited);
    // The reply of a send whose request waits (for the input's embedding): its placeholder and
    // the screen's Stop from now on, as while it streams. Returns its request id.
    std::optional<QUuid> beginReply(const QUuid& sessionId, const AIModel& model);
    // Whether the reply begun with request id `awaited` still waits for its request.
    bool replyAwaits(const QUuid& sessionId, const QUuid& awaited) const;
    void showNoModelHint();
    void handleStreamChunk(const QUuid& sessionId, const QUuid& requestId, const StreamPiece& piece);
    // Saves what has streamed in when the last save is long enough ago.
    void saveWhileStreaming(ReplyContext& ctx);
    // The text streamed so far, as the screen shows it.
    const QString& streamedText(const ReplyContext& ctx) const;
    void handleAIResponse(const QUuid& sessionId, const QUuid& requestId, ModelResult result);
    // Reads and encodes the answer's long tool arguments on a worker, then hands the answer
    // back to handleAIResponse; false when none is long (nothing to wait for).
    bool prepareLongArguments(const QUuid& sessionId, const QUuid& requestId, const ModelResult& result);
    void finishAIResponse(ReplyContext& ctx, const APIResponse& reply);
    void cacheMedia(const QUuid& sessionId, const QUuid& messageId, const QStringList& urls, bool videos);
    void endReply(const QUuid& sessionId, const QUuid& requestId);
    // leftSession: the user went to another session without parallel chats.
    void stopReply(const QUuid& sessionId, bool leftSession = false);
    // A reply stopped after its answer's end had arrived (what its call's cancel returned) is
    // complete: finished as any answer asking for no tools is (a stop runs none). False when
    // it is not such an answer.
    bool completeEnded(ReplyContext& ctx, const std::optional<APIResponse>& ended);
    void syncScreen();

    void handleToolCalls(ReplyContext& ctx, const APIResponse& reply);
    void onToolCallCompleted(const std::shared_ptr<ToolRound>& round, int position, QList<ToolResultEntry> entries,
                             QList<Message::ToolCallInfo> records);
    QString workingFolderOf(const APIResponse::ToolCall& call, const QUuid& sessionId) const;
    void writeRecord(const QUuid& sessionId, const QUuid& messageId, const QUuid& entryId,
                     const Message::ToolCallInfo& record);
    void settleRound(const std::shared_ptr<ToolRound>& round);
    // The user went on in the session (a new message): its open rounds send nothing more,
    // their calls' cards still follow their runs.
    void closeRounds(const QUuid& sessionId);
    void continueAfterToolResults(const QUuid& sessionId, const std::optional<QUuid>& askingMessageId,
                                  const QList<ToolResultEntry>& entries, const std::optional<AIModel>& model);
    // The arguments the model sent for its call callId, from the message that asked; empty when gone.
    QString modelArguments(const QUuid& sessionId, const QUuid& messageId, const QString& callId) const;
    void runConfirmed(const QUuid& sessionId, const QUuid& messageId, const Message::ToolCallInfo& entry);
    void rejectCall(const QUuid& sessionId, const QUuid& messageId, const Message::ToolCallInfo& entry);
    // Where a row's callback points: the session (empty text: the current one), the message
    // and the call's entry.
    struct EntryAddress {
        QUuid sessionId;
        QUuid messageId;
        QUuid entryId;
    };
    std::optional<EntryAddress> entryAddress(const QString& sessionId, const QString& messageId,
                                             const QString& entryId) const;
    // Sets the entry's decision (and its loading state to the approval when asked), written
    // back without a save; the changed entry, none when the session, message or entry is gone.
    std::optional<Message::ToolCallInfo> decideEntry(const EntryAddress& at, bool approved, bool setLoading);
    void awaitScreenshotDecision(const std::shared_ptr<ToolRound>& round, int position, const QUuid& entryId,
                                 const QList<ToolResultEntry>& entries, const QList<Message::ToolCallInfo>& records);
    void runCommandInBackground(const std::optional<QUuid>& sessionId, const QString& modelCallId);
    std::shared_ptr<ToolRound> roundOf(const QUuid& messageId) const;

    void handleSessionChange();
    void startAgent(const QUuid& sessionId);
    void stopAgent(const QUuid& sessionId);
    // An agent's process ended on its own: the screen stops saying it is ready.
    void agentExited(const QString& acpId, const QString& reason);
    void startFileCheckTimer();
    void handleAutoShowSessionFilesChange(bool on);

    // Changes one message of a session in place, found by id; false when either is gone.
    bool modifyMessage(const QUuid& sessionId, const QUuid& messageId, const std::function<void(Message&)>& fn);
    // At quit: a reply still loading ends as interrupted (see interruptMessageAt); false when
    // nothing changed.
    bool interruptReply(const QUuid& sessionId, const QUuid& messageId);
    std::optional<AIModel> modelOf(const ChatSession& session) const;
    std::optional<AIModel> sessionModel(const QUuid& sessionId) const;

    AppState& m_app;
    ChatViewState& m_state;
    ConversationServices m_services;
    QHash<QUuid, std::shared_ptr<ReplyContext>> m_replies; // by session id
    QHash<QUuid, std::shared_ptr<ToolRound>> m_rounds;     // by asking message id
    QHash<QUuid, std::function<void(bool)>> m_pendingScreenshots; // by tool-call entry id
    std::optional<QUuid> m_previousSessionId;
    std::optional<QUuid> m_screenSessionId; // the session the screen fields follow
    bool m_shown = false;
    bool m_interrupted = false; // the run is ending: nothing is written or sent any more
    QTimer m_fileCheckTimer;
    QTimer m_portCheckTimer;
    bool m_portScanRunning = false;
    bool m_portScanAgain = false; // asked for while one ran
};

} // namespace tegu
