/*
 * Drives a chat turn from the input field to the stored answer. A send checks the token budget,
 * stores the user message, may search memories through an embedding, assembles the request and
 * hands it to the model client. Chunks and the result return through handlers keyed by session and
 * request id. They share one ReplyContext per session in m_replies; a handler whose request id no
 * longer matches does nothing, which is how stopped and replaced replies are dropped. Answers with
 * tool calls go on to handleToolCalls, others to finishAIResponse. After m_replies changes,
 * syncScreen brings the screen in line.
 */
#include "conversation/conversation_engine.h"

#include "conversation/conversation_engine_p.h"
#include "model_client/context_helpers.h"
#include "platform/png.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/text.h"
#include "state/long_text_json.h"
#include "state/tools_config.h"
#include "tools/catalogue/tool_definitions.h"
#include "tools/dispatch/tool_round.h"
#include "tools/skills/skill_operations.h"

#include <QDir>
#include <atomic>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QUrl>
#include <utility>

namespace tegu {

using namespace engine;

namespace {

const QString kTag = QStringLiteral("[ChatView]");
const QString kCommandToolName = QStringLiteral("命令执行");
const QString kSkillToolName = QStringLiteral("load_skill");
constexpr int kStreamingResetMs = 100;
// While an answer streams, the store takes what has arrived this often, so that a crash or a
// kill loses little; less often when a save takes long (a long answer), so that saving never
// takes more than a small share of the main thread.
constexpr qint64 kStreamSaveMs = 2000;
// A factor, not a percentage: the pause between two saves is at least 20 times as long as the last
// save took.
constexpr qint64 kStreamSaveShare = 20;
constexpr int kGroupChatCheckMs = 500;
constexpr int kNoModelHintMs = 500;
constexpr int kRefreshIntervalMs = 2000;
// What one stored image adds to the token estimate: at four characters per token, 1000 tokens.
constexpr qint64 kCharactersPerImage = 4000;

// The start of a model's id or name, as a log line shows it.
QString logHead(const QString& text)
{
    constexpr qsizetype kShown = 200;
    return text.size() <= kShown ? text : text.left(kShown) + QStringLiteral("...");
}

// Builds a message for the request's list alone. It is not added to the session, so it neither
// shows in the chat nor returns in the next request.
Message requestOnlyMessage(Message::MessageRole role, const QString& content, const QDateTime& now)
{
    return Message(QUuid::createUuid(), role, content, std::nullopt, now);
}

// A hint or an error the application wrote into the chat about itself: the user reads it
// there, but it is not the model's own earlier turn and is never sent back to it.
bool isOwnNotice(const Message& m)
{
    // An assistant message with tool calls is kept whatever its text looks like, because later
    // tool answers refer to those calls.
    if (m.role != Message::MessageRole::assistant || (m.toolCalls && !m.toolCalls->isEmpty())
        || (m.originToolCalls && !m.originToolCalls->isEmpty()))
        return false;
    // Three shapes match: the exact no-model hint, a text with both the error prefix and the error
    // suffix, and an empty content whose displayMsg is a cut or interrupted notice. A notice
    // written in another shape would be sent to the model, so new notices need a case here.
    return m.content == ConversationEngine::kNoModelHint
           || (m.content.startsWith(ConversationEngine::kErrorPrefix) && m.content.endsWith(ConversationEngine::kErrorSuffix))
           || (m.content.isEmpty() && m.displayMsg
               && (m.displayMsg->startsWith(ConversationEngine::kCutNoticePrefix)
                   || *m.displayMsg == ConversationEngine::kInterruptedNotice));
}

// A call's record that was still running when its run ended: stopped, as the card shows a
// stopped command, and waited for no more.
void endCallAsStopped(Message::ToolCallInfo& record)
{
    record.isLoading = false;
    // The map is optional and must exist before the inserts. Its values are strings, so the flags
    // are written as the words "true" and "false".
    if (!record.infos)
        record.infos = QMap<QString, QString>{};
    record.infos->insert(QStringLiteral("status"), QStringLiteral("stopped"));
    record.infos->insert(QStringLiteral("waitingForCompletion"), QStringLiteral("false"));
    record.infos->insert(QStringLiteral("aborted"), QStringLiteral("true"));
}

// A call that was running; one waiting for the user's approval still waits after a restart.
bool isRunningCall(const Message::ToolCallInfo& call)
{
    return call.isLoading && call.confirmationState != Message::ToolCallInfo::ConfirmationState::pending;
}

// True when the message itself is loading or one of its calls still runs. A message that has
// finished but whose tool was left running is found this way too, while one that merely waits for
// approval is not.
bool holdsLoading(const Message& m)
{
    const QList<Message::ToolCallInfo> calls = m.toolCalls.value_or(QList<Message::ToolCallInfo>());
    return m.isLoading || std::any_of(calls.cbegin(), calls.cend(), isRunningCall);
}

// An answer cut short after some of its text had arrived.
bool isPartialAnswer(const Message& m)
{
    // kCallingTools is a status text and not something the model said, so a message holding just
    // that does not count as a partial answer.
    return m.isLoading && !m.displayMsg && m.content != ConversationEngine::kCallingTools && !m.content.isEmpty();
}

// The content is empty and the text sits in displayMsg, the shape that isOwnNotice recognises, so
// the notice stays out of later requests.
Message interruptedNotice()
{
    return Message(QUuid::createUuid(), Message::MessageRole::assistant, QString(), ConversationEngine::kInterruptedNotice);
}

} // namespace

// --- fixed texts -------------------------------------------------------------------------------

QString ConversationEngine::depthNotice(qint64 maxCallDepth)
{
    return QStringLiteral("抱歉，当前会话已达到最大调用深度（%1），为避免 Token 浪费，如需继续工作，需要您回复“继续”。")
        .arg(maxCallDepth);
}

QString ConversationEngine::refusedCallsNotice(qsizetype asked, qsizetype refused)
{
    return QStringLiteral("这次回答请求了 %1 个工具调用，超过一次最多执行的 %2 个；其余 %3 个未执行，已告知模型。")
        .arg(asked)
        .arg(APIResponse::kMaxToolCalls)
        .arg(refused);
}

QString ConversationEngine::emptyAnswerNotice(qint64 status)
{
    return QStringLiteral("无内容响应（%1）").arg(status);
}

QString ConversationEngine::tokenLimitText(qint64 estimate, qint64 limit)
{
    return QStringLiteral("当前会话消息总Token数约为 %1，已超过有效上限 %2。\n\n有效上限为模型上下文限制和会话Token上限中的较小值。"
                          "\n\n您可以：\n• 删除一些历史消息\n• 在聊天设置中调整Token上限\n• 设置为0表示不限制")
        .arg(estimate)
        .arg(limit);
}

const QString& ConversationEngine::repetitionReminder()
{
    return ::tegu::ToolRound::repetitionReminder();
}

// --- construction --------------------------------------------------------------------------------

ConversationEngine::ConversationEngine(AppState& appState, ChatViewState& state, ConversationServices services,
                                       QObject* parent)
    : ChatEngine(parent)
    , m_app(appState)
    , m_state(state)
    , m_services(std::move(services))
{
    // Has to come first: the lines below already use the agents and tools services.
    m_services.fillMissing();
    m_screenSessionId = m_app.currentSessionId();
    // Just the intervals are set here; construction starts neither timer.
    m_fileCheckTimer.setInterval(kRefreshIntervalMs);
    m_portCheckTimer.setInterval(kRefreshIntervalMs);
    connect(&m_fileCheckTimer, &QTimer::timeout, this, [this]() { postToMain(this, [this]() { checkSessionFiles(); }); });
    connect(&m_portCheckTimer, &QTimer::timeout, this, [this]() { postToMain(this, [this]() { updateProcessPorts(); }); });

    m_services.agents->watchExits(this, [this](const QString& acpId, const QString& reason) { agentExited(acpId, reason); });
    // Running commands can change while the screen is away. The ports are then not looked up, as
    // nobody sees them.
    m_services.tools->watchRunningCommands(this, [this]() {
        if (m_shown)
            updateProcessPorts();
    });
    connect(&m_app, &AppState::currentSessionIdChanged, this, &ConversationEngine::handleSessionChange);
    connect(&m_app, &AppState::autoShowSessionFilesChanged, this, [this]() {
        if (m_shown)
            handleAutoShowSessionFilesChange(m_app.autoShowSessionFiles());
    });
    // One signal stands for the readings the screen derives from this state, such as canSend and
    // sendButtonEnabled. A reading that comes to depend on a further value needs a connection
    // here, or the screen keeps showing the old result.
    const auto inputChanged = [this]() { emit inputStateChanged(); };
    connect(&m_state, &ChatViewState::inputTextChanged, this, inputChanged);
    connect(&m_state, &ChatViewState::attachedImagesChanged, this, inputChanged);
    connect(&m_state, &ChatViewState::acpInitializationStatusChanged, this, inputChanged);
    connect(&m_state, &ChatViewState::notificationAuthorizedChanged, this, inputChanged);
    connect(&m_state, &ChatViewState::streamingChanged, this, inputChanged);
    connect(&m_app, &AppState::modelsChanged, this, inputChanged);
    connect(&m_app, &AppState::toolsChanged, this, inputChanged);
    connect(&m_app, &AppState::taskManagementEnabledChanged, this, inputChanged);
    connect(&m_app, &AppState::chatSessionsReset, this, inputChanged);
    // Changes in other sessions are left out. The row is compared with the count before it is
    // used, since chatSessionAt needs a row that exists.
    connect(&m_app, &AppState::chatSessionChanged, this, [this](qsizetype row, AppState::SessionChange) {
        const std::optional<QUuid> current = m_app.currentSessionId();
        if (current && row < m_app.chatSessionCount() && m_app.chatSessionAt(row).id == *current)
            emit inputStateChanged();
    });
}

// Turns a message whose work ended early into a finished one, without adding messages. Running
// calls are marked stopped; calls waiting for approval stay as they are. For example, a loading
// message whose content is kCallingTools has its flag and its content cleared and, being empty
// now, receives kInterruptedNotice as displayMsg.
void ConversationEngine::interruptMessage(Message& message)
{
    if (message.toolCalls)
        for (Message::ToolCallInfo& call : *message.toolCalls)
            if (isRunningCall(call))
                endCallAsStopped(call);
    // Remembered before the flag is cleared, because the choice of a notice below depends on it.
    const bool wasLoading = message.isLoading;
    message.isLoading = false;
    // "calling tools" no longer holds once nothing runs.
    if (message.content == kCallingTools)
        message.content.clear();
    // Cached pictures or videos already give the message something to show, so such a message gets
    // no notice.
    const bool noMedia = (!message.cachedImages || message.cachedImages->isEmpty())
                         && (!message.cachedVideos || message.cachedVideos->isEmpty());
    if ((wasLoading || message.toolCalls) && message.content.isEmpty() && noMedia && !message.displayMsg)
        message.displayMsg = kInterruptedNotice;
}

// Returns how many messages were inserted behind index, 0 or 1, so that a caller walking the list
// can step over them.
qsizetype ConversationEngine::interruptMessageAt(QList<Message>& messages, qsizetype index)
{
    // This reference must not be used once the insert below has run, since inserting may move the
    // list's storage.
    Message& message = messages[index];
    // Tested before interruptMessage, which clears the loading flag the test relies on.
    const bool partialAnswer = isPartialAnswer(message);
    interruptMessage(message);
    if (!partialAnswer)
        return 0;
    // The text above stays as it arrived; the notice says it is not the whole answer.
    messages.insert(index + 1, interruptedNotice());
    return 1;
}

// Treats a loading mark as a leftover of an earlier run, so it has to run before a reply is
// started: the message of a live reply would be marked interrupted as well.
void ConversationEngine::markInterruptedMessages(AppState& state)
{
    for (qsizetype row = 0; row < state.chatSessionCount(); ++row) {
        // A session whose stored text holds nothing loading is not decoded.
        if (!state.sessionMayHold(row, "\"isLoading\":true"))
            continue;
        const QList<Message>& messages = state.chatSessionAt(row).messages;
        // The text search is just a first sieve. A call waiting for approval can carry the same
        // flag without anything running, so the decoded messages decide.
        if (std::none_of(messages.cbegin(), messages.cend(), holdsLoading))
            continue;
        state.modifySessionAt(row, AppState::SessionChange::whole, [](ChatSession& s) {
            // The step includes an inserted notice: if message 2 is a partial answer, its notice
            // lands at 3, i becomes 3 and the loop goes on with 4. The size is read again on each
            // pass because the list grows.
            for (qsizetype i = 0; i < s.messages.size(); ++i)
                if (holdsLoading(s.messages.at(i)))
                    i += interruptMessageAt(s.messages, i);
        });
        logLine(kTag + QStringLiteral(" An answer left loading by an earlier run is marked interrupted"));
    }
}

// Ends the run: replies and tool rounds still going are stored as interrupted and saved once at
// the end. m_interrupted stays set, and the request path and the argument workers' continuation
// check it, so nothing more is sent or resumed afterwards. A second call returns at once.
void ConversationEngine::interruptAll()
{
    if (m_interrupted)
        return;
    m_interrupted = true;
    bool changed = false;
    // Each reply stays while its call is cancelled: the text that arrived comes in then.
    const QHash<QUuid, std::shared_ptr<ReplyContext>> replies = m_replies;
    for (const auto& ctx : replies) {
        // The handle is taken out of the context before cancel runs, so that whatever cancel sets
        // off finds no call to cancel a second time.
        if (const std::shared_ptr<ModelCall> call = std::exchange(ctx->call, nullptr))
            changed |= completeEnded(*ctx, call->cancel());
        // Covers a reply that had finished earlier and is just waiting to leave the screen, and
        // also one that completeEnded has completed a moment ago.
        if (ctx->finished)
            continue;
        changed |= interruptReply(ctx->sessionId, ctx->placeholderId);
    }
    m_replies.clear();
    for (const auto& round : std::as_const(m_rounds)) {
        // The round keeps positions into entryIds, while the calls in the message are found by id.
        // Collecting the ids first makes the match independent of the order in the message.
        const QSet<QUuid> running = [&] {
            QSet<QUuid> ids;
            for (const int position : std::as_const(round->running))
                ids.insert(round->entryIds.at(position));
            return ids;
        }();
        changed |= modifyMessage(round->sessionId, round->messageId, [&](Message& m) {
            if (m.toolCalls)
                for (Message::ToolCallInfo& entry : *m.toolCalls)
                    if (running.contains(entry.id))
                        endCallAsStopped(entry);
            // The message may have stopped loading while its text still says that tools are being
            // called; either sign means it needs closing. Calls already stopped above are not
            // loading any more and are passed over.
            if (m.isLoading || m.content == kCallingTools)
                interruptMessage(m);
        });
    }
    m_rounds.clear();
    m_pendingScreenshots.clear();
    if (changed) {
        logLine(kTag + QStringLiteral(" Replies and tool rounds still running are stored as interrupted"));
        m_app.saveData();
    }
    syncScreen();
}

ConversationEngine::~ConversationEngine()
{
    // Taken out first: what a cancelled call still hands over finds no reply.
    const QHash<QUuid, std::shared_ptr<ReplyContext>> replies = std::exchange(m_replies, {});
    for (const auto& ctx : replies)
        if (ctx->call)
            ctx->call->cancel();
}

// --- lookups ---------------------------------------------------------------------------------------

std::optional<AIModel> ConversationEngine::modelOf(const ChatSession& session) const
{
    if (!session.selectedModelId)
        return std::nullopt;
    // Returns a copy, which stays valid when the model list changes. A selected id that is no
    // longer in the list gives the same empty result as no selection.
    for (const AIModel& m : m_app.models())
        if (m.id == *session.selectedModelId)
            return m;
    return std::nullopt;
}

std::optional<AIModel> ConversationEngine::sessionModel(const QUuid& sessionId) const
{
    const ChatSession* s = m_app.findSession(sessionId);
    return s ? modelOf(*s) : std::nullopt;
}

// Marks the message of a running reply as interrupted. Returns false without a change when the
// session or the message is gone, or when the message is no longer loading.
bool ConversationEngine::interruptReply(const QUuid& sessionId, const QUuid& messageId)
{
    const ChatSession* s = m_app.findSession(sessionId);
    if (!s)
        return false;
    const qsizetype index = indexOfMessage(s->messages, messageId);
    if (index < 0 || !s->messages.at(index).isLoading)
        return false;
    // A notice under the last message is appended after it.
    const auto change = index == s->messages.size() - 1 ? AppState::SessionChange::tail : AppState::SessionChange::whole;
    return m_app.modifySession(sessionId, change, [&](ChatSession& cs) { interruptMessageAt(cs.messages, index); });
}

// Runs fn on one stored message, found by id. False means that the session or the message does not
// exist and fn was not run; callers use this to decide whether a save is needed.
bool ConversationEngine::modifyMessage(const QUuid& sessionId, const QUuid& messageId,
                                       const std::function<void(Message&)>& fn)
{
    const ChatSession* s = m_app.findSession(sessionId);
    if (!s)
        return false;
    const qsizetype index = indexOfMessage(s->messages, messageId);
    if (index < 0)
        return false;
    // A change to the last message is reported as a tail change, one further up as a change of the
    // whole session. The index is used again inside the callback, so nothing may alter the list
    // between the lookup and this call.
    const auto change = index == s->messages.size() - 1 ? AppState::SessionChange::tail : AppState::SessionChange::whole;
    return m_app.modifySession(sessionId, change, [&](ChatSession& cs) { fn(cs.messages[index]); });
}

// --- derived values ------------------------------------------------------------------------------

std::optional<QUuid> ConversationEngine::currentSessionModelId() const
{
    const std::optional<QUuid> sid = m_app.currentSessionId();
    const ChatSession* s = sid ? m_app.findSession(*sid) : nullptr;
    return s ? s->selectedModelId : std::nullopt;
}

std::optional<AIModel> ConversationEngine::currentModel() const
{
    const std::optional<QUuid> sid = m_app.currentSessionId();
    return sid ? sessionModel(*sid) : std::nullopt;
}

QSet<QString> ConversationEngine::currentSelectedToolIds() const
{
    const std::optional<QUuid> sid = m_app.currentSessionId();
    const ChatSession* s = sid ? m_app.findSession(*sid) : nullptr;
    return s ? QSet<QString>(s->selectedToolIds.begin(), s->selectedToolIds.end()) : QSet<QString>();
}

bool ConversationEngine::modelSupportsImage() const
{
    const std::optional<AIModel> model = currentModel();
    return model && model->supports.contains(QStringLiteral("image"));
}

bool ConversationEngine::isToolAvailable(const QString& toolId) const
{
    return ::tegu::ToolRound::isToolAvailable(toolId, m_app, m_state.notificationAuthorized());
}

QSet<QString> ConversationEngine::availableTools() const
{
    return ::tegu::ToolRound::availableToolIds(m_app, m_state.notificationAuthorized());
}

bool ConversationEngine::canSend() const
{
    // With images attached the text is not looked at: an image alone can go to a model that takes
    // images, and text with an image cannot go to one that does not.
    if (!m_state.attachedImages().isEmpty())
        return modelSupportsImage();
    return !text::trimWhitespaceAndNewlines(m_state.inputText()).isEmpty();
}

bool ConversationEngine::isACPInitializing() const
{
    const std::optional<AIModel> model = currentModel();
    // The status is looked at for local agents alone, so one left by an agent does not hold back a
    // session that uses another kind of model.
    return model && isLocalAgent(*model) && m_state.acpInitializationStatus() == kACPInitializing;
}

bool ConversationEngine::sendButtonEnabled() const
{
    // While a reply streams the button stops it, which must work with an empty input too.
    if (m_state.isStreaming())
        return true;
    return !text::trimWhitespaceAndNewlines(m_state.inputText()).isEmpty() && !isACPInitializing();
}

QString ConversationEngine::sendButtonSymbol() const
{
    return m_state.isStreaming() ? QStringLiteral("stop.fill") : QStringLiteral("paperplane.fill");
}

std::optional<QUuid> ConversationEngine::currentRequestId() const
{
    const std::optional<QUuid> sid = m_app.currentSessionId();
    if (!sid)
        return std::nullopt;
    const auto ctx = m_replies.value(*sid);
    // A finished reply stays in m_replies for another kStreamingResetMs so that the screen can
    // keep it; it no longer counts as the current request.
    return ctx && !ctx->finished ? std::optional<QUuid>(ctx->requestId) : std::nullopt;
}

// --- send entry ----------------------------------------------------------------------------------

void ConversationEngine::sendMessage()
{
    sendMessage(std::nullopt, std::nullopt);
}

void ConversationEngine::sendOrStop()
{
    if (m_state.isStreaming())
        stopGeneration();
    else
        sendMessage();
}

// Sends the given text and images or, where they are missing, those of the input. The budget and
// image checks come before the user message is stored, so a send refused by them leaves the input
// as it was for the user to correct.
void ConversationEngine::sendMessage(const std::optional<QString>& givenText, const std::optional<QStringList>& givenImages)
{
    const QString trimmed = text::trimWhitespaceAndNewlines(givenText.value_or(m_state.inputText()));
    const bool imagesGiven = givenImages && !givenImages->isEmpty();
    if (trimmed.isEmpty() && m_state.attachedImages().isEmpty() && !imagesGiven)
        return;
    const std::optional<QUuid> sid = m_app.currentSessionId();
    if (!sid)
        return;
    const ChatSession* found = m_app.findSession(*sid);
    if (!found)
        return;
    // A copy, because storing the user message below changes the session and may move what found
    // points to. Its message list therefore ends before the new message.
    const ChatSession session = *found; // the snapshot every later step reads
    const std::optional<AIModel> model = modelOf(session);

    // Token budget of the conversation so far.
    const qint64 limit = effectiveContextLength(model ? &*model : nullptr, m_app.sessionTokenLimit());
    // A limit of zero or less turns the check off. The new text is counted separately, as it is
    // not yet among the session's messages.
    if (limit > 0) {
        qint64 characters = text::graphemeCount(trimmed) + text::graphemeCount(session.systemPrompt);
        for (const Message& m : session.messages) {
            characters += text::graphemeCount(m.content);
            if (m.images)
                characters += kCharactersPerImage * m.images->size();
        }
        // Four characters count as one token, rounded down. For example, 6000 characters of text
        // and one earlier image make (6000 + 4000) / 4 = 2500 tokens. A limit of 2500 lets that
        // pass; 2499 refuses it.
        const qint64 estimate = characters / 4;
        if (estimate > limit) {
            m_state.showAlert(kTokenLimitTitle, tokenLimitText(estimate, limit));
            return;
        }
    }

    if (!model) {
        m_app.addMessage(Message::MessageRole::user, trimmed);
        m_state.setInputText(QString());
        m_state.setAttachedImages({});
        // The user's message is kept even though no model can answer it, and the hint follows half
        // a second later as an assistant message, which isOwnNotice keeps out of later requests.
        m_services.clock->after(kNoModelHintMs, this, [this]() { showNoModelHint(); });
        return;
    }

    if (!m_state.attachedImages().isEmpty() && !model->supports.contains(QStringLiteral("image"))) {
        m_state.setImagePickerError(kImageUnsupported);
        return;
    }

    std::optional<QStringList> images;
    // Images handed in by the caller take precedence over the attached ones, which are then not
    // encoded.
    if (imagesGiven) {
        images = givenImages;
    } else if (!m_state.attachedImages().isEmpty()) {
        QStringList urls;
        for (const QImage& image : m_state.attachedImages()) {
            const std::optional<QByteArray> png = encodePNG(image);
            // An image that cannot be encoded is passed over and the others still go. If none is
            // left, images stays unset instead of holding an empty list.
            if (!png || png->isEmpty())
                continue;
            urls.append(QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png->toBase64()));
        }
        if (!urls.isEmpty())
            images = urls;
    }

    m_app.addMessage(Message::MessageRole::user, trimmed, std::nullopt, false, images);
    // A message from the user begins a new tool chain. With the depth left at its limit,
    // sendMessageWithMemoriesAndTools would end this request before sending it.
    if (const std::optional<QUuid> current = m_app.currentSessionId())
        m_app.resetToolDepth(*current);
    m_state.setInputText(QString());
    m_state.setImagePickerError(QString());
    m_state.setAttachedImages({});

    // In a group chat the group chat service takes over after a user message, so no reply is begun
    // here.
    if (session.isGroupChat && !session.members.isEmpty()) {
        m_services.groupChat->checkAfterUserMessage(session.id, session.members);
        return;
    }

    const std::optional<EmbeddingModel> embedding = m_app.embeddingModel();
    // A memory search needs an embedding model and a wish for at least one memory. Without them
    // the request goes out directly, and its reply is begun later, in
    // sendMessageWithMemoriesAndTools.
    if (!embedding || session.maxMemoryCount < 1) {
        sendWithMemories(session.id, {}, *model);
        return;
    }
    logLine(QStringLiteral("[Memory] Generating embedding for user input..."));
    // The answer shows from the send on, not only once its request goes out.
    const std::optional<QUuid> awaited = beginReply(session.id, *model);
    if (!awaited)
        return;
    // The result may arrive after the engine is destroyed; the QPointer is null by then and the
    // callback does nothing.
    QPointer<ConversationEngine> self(this);
    m_services.model->generateEmbedding(
        trimmed, *embedding, embedding->type == EmbeddingModel::ModelType::custom,
        [self, session, model = *model, requestId = *awaited](EmbeddingResult result) {
            if (self)
                self->handleInputEmbedding(result, session, model, requestId);
        });
}

void ConversationEngine::handleInputEmbedding(const EmbeddingResult& result, const ChatSession& session,
                                              const AIModel& model, const QUuid& awaited)
{
    // A Stop or a newer send during the wait has removed or replaced the reply, so the id given
    // out by beginReply no longer matches and the result is dropped.
    if (!replyAwaits(session.id, awaited)) {
        logLine(QStringLiteral("[Memory] The answer ended while its input's embedding was made, nothing is sent"));
        return;
    }
    // A failed embedding costs the memories, not the answer: the request continues with an empty
    // memory list under the same request id.
    if (!result) {
        logLine(QStringLiteral("[Memory] Failed to generate embedding: ") + escapedForLog(result.error().localizedDescription()));
        sendWithMemories(session.id, {}, model, awaited);
        return;
    }
    logLine(QStringLiteral("[Memory] Embedding generated successfully, searching for relevant memories..."));
    // Libraries, threshold and count come from the snapshot taken at the send, so a change made
    // during the wait takes effect with the next message. The selected tools, by contrast, are
    // read afresh in sendWithMemories.
    const QSet<QUuid> libraries(session.selectedMemoryLibraryIds.begin(), session.selectedMemoryLibraryIds.end());
    const QUuid sessionId = session.id;
    m_services.memory->search(result.value(), libraries, session.memorySimilarityThreshold, session.maxMemoryCount, this,
                              [this, sessionId, model, awaited](QList<ScoredMemory> hits) {
                                  sendWithMemories(sessionId, hits, model, awaited);
                              });
}

// Adds an empty loading message as the answer's placeholder and registers a context under a fresh
// request id. The context has no call yet, which is the state replyAwaits looks for until the
// request goes out. An empty result means that no placeholder could be added; nothing is
// registered then, and the caller has to give up.
std::optional<QUuid> ConversationEngine::beginReply(const QUuid& sessionId, const AIModel& model)
{
    // A reply still running in the session gives way, as to any new request, and so does a
    // round whose answers would land after this one.
    stopReply(sessionId);
    closeRounds(sessionId);
    auto ctx = std::make_shared<ReplyContext>();
    ctx->sessionId = sessionId;
    ctx->requestId = QUuid::createUuid();
    ctx->model = model;
    const std::optional<QUuid> placeholder = m_app.addMessageToSession(
        sessionId, Message::MessageRole::assistant, QString(), std::nullopt, true, std::nullopt, std::nullopt, model.id);
    if (!placeholder)
        return std::nullopt;
    ctx->placeholderId = *placeholder;
    m_replies.insert(sessionId, ctx);
    syncScreen();
    return ctx->requestId;
}

bool ConversationEngine::replyAwaits(const QUuid& sessionId, const QUuid& awaited) const
{
    const auto ctx = m_replies.value(sessionId);
    // The test for a missing call keeps one reply from being sent twice: once its request is out,
    // another late result with the same id is turned away.
    return ctx && ctx->requestId == awaited && !ctx->call && !ctx->finished;
}

void ConversationEngine::showNoModelHint()
{
    m_app.addMessage(Message::MessageRole::assistant, kNoModelHint);
}

// --- request assembly ------------------------------------------------------------------------------

QStringList ConversationEngine::offeredToolIds(const QSet<QString>& selectedIds) const
{
    // Selected tools that are unavailable at the moment are left out of the request. The session's
    // selection is not changed, so they return once they are available again.
    const QSet<QString> offered = availableTools();
    QStringList chosen;
    for (const QString& id : selectedIds)
        if (offered.contains(id))
            chosen.append(id);
    return ::tegu::ToolRound::offeredToolIds(std::move(chosen));
}

ToolDefinitions ConversationEngine::buildTools(const QSet<QString>& selectedIds) const
{
    return ::tegu::ToolRound::buildToolList(offeredToolIds(selectedIds), m_app.mcpServices(),
                                    [this](const QSet<QString>& ids) { return m_services.tools->buildToolDefinitions(ids); });
}

// The parameter awaited is the request id of a reply already begun at the send; it is empty when
// the request still has to begin its own.
void ConversationEngine::sendWithMemories(const QUuid& sessionId, const QList<ScoredMemory>& memories, const AIModel& model,
                                          const std::optional<QUuid>& awaited)
{
    const ChatSession* session = m_app.findSession(sessionId);
    if (!session) {
        // The session went away during the wait. Its reply is dropped as well, or it would stay in
        // m_replies with no request to end it.
        if (awaited)
            endReply(sessionId, *awaited);
        return;
    }
    const QStringList& selected = session->selectedToolIds;
    sendMessageWithMemoriesAndTools(sessionId, memories, model, buildTools(QSet<QString>(selected.begin(), selected.end())),
                                    awaited);
}

void ConversationEngine::sendMessageWithMemoriesAndTools(const QUuid& sessionId, const QList<ScoredMemory>& memories,
                                                         const AIModel& model, const ToolDefinitions& tools,
                                                         const std::optional<QUuid>& awaited)
{
    if (awaited && !replyAwaits(sessionId, *awaited))
        return; // stopped or replaced while it waited
    // An ending run is treated like a missing session, so both leave through the same exit.
    const ChatSession* found = m_interrupted ? nullptr : m_app.findSession(sessionId);
    if (!found) {
        if (awaited)
            endReply(sessionId, *awaited);
        return; // gone, or the run is ending: nothing more is sent
    }
    logLine(QStringLiteral("[sendMessageWithMemoriesAndTools] Preparing to send message to AI for session %1 with model %2")
                .arg(idText(sessionId), model.name));

    // Depth limit: long tool chains end here until the user answers.
    const qint64 maxDepth = m_app.maxCallDepth();
    // A session without a stored depth counts as depth 0.
    if (::tegu::ToolRound::depthReached(found->toolDepth.value_or(0), maxDepth)) {
        logLine(kTag + QStringLiteral(" Reached max tool call depth (%1), not sending message to AI.").arg(maxDepth));
        if (awaited) {
            // No answer comes: the placeholder shown while the request waited goes.
            const QUuid placeholder = m_replies.value(sessionId)->placeholderId;
            endReply(sessionId, *awaited);
            const qsizetype index = indexOfMessage(found->messages, placeholder);
            if (index >= 0)
                m_app.modifySession(sessionId, AppState::SessionChange::whole,
                                    [&](ChatSession& cs) { cs.messages.removeAt(index); });
            // The removal changed the session, so the pointer is fetched again before its messages
            // are read.
            found = m_app.findSession(sessionId);
        }
        // The last message may still be marked as loading from the tool chain that ends here.
        // Nothing will follow to clear the mark, so it is cleared now.
        if (!found->messages.isEmpty()) {
            AppState::MessageUpdate u;
            u.messageId = found->messages.last().id;
            u.isLoading = false;
            m_app.updateMessageContent(sessionId, u);
        }
        m_app.addMessageToSession(sessionId, Message::MessageRole::user, QString(), depthNotice(maxDepth));
        stopReply(sessionId);
        return;
    }

    // The last contextCount user rounds, loading messages and the application's own notices
    // left out; only the tail is read.
    const QList<Message>& all = found->messages;
    // A contextCount of zero or less is raised to 1; otherwise the loop would take nothing and the
    // request would carry no conversation.
    const qint64 rounds = std::max<qint64>(1, found->contextCount);
    QList<Message> context;
    qint64 users = 0;
    // Walks back from the end until enough user messages are taken, so a round begins with its
    // user message. With a count of 2 and the messages u1 a1 u2 a2 u3, it collects u3, a2, u2 and
    // stops; the reversal below gives u2 a2 u3.
    for (qsizetype i = all.size() - 1; i >= 0 && users < rounds; --i) {
        const Message& m = all.at(i);
        if (m.isLoading || isOwnNotice(m))
            continue;
        context.append(m);
        if (m.role == Message::MessageRole::user)
            ++users;
    }
    std::reverse(context.begin(), context.end());
    // Cutting the list and leaving out loading messages can part a tool call from its answer, so
    // the pairing is done on the shortened list that will be sent.
    context = ::tegu::ToolRound::pairToolMessages(context);

    const MemoryContext memory = buildMemoryContext(memories, m_services.clock->now().toLocalTime());
    if (!memories.isEmpty())
        logLine(QStringLiteral("[Memory] Adding %1 relevant memories to context").arg(memories.size()));
    QList<Message> messages;
    // Memories go in front of the conversation as a system message. The list of those used is also
    // put on the reply further down, so that the answer can show them.
    if (!memory.text.isEmpty()) {
        Message memoryMessage = requestOnlyMessage(Message::MessageRole::system, memory.text, m_services.clock->now());
        memoryMessage.usedMemories = memory.usedMemories;
        messages.append(memoryMessage);
    }
    messages.append(context);

    // A long run without the user gets a reminder at its end.
    if (messages.size() > 5) {
        // Counts the messages after the last user message; without a user message the whole list
        // counts. In a list of 8 whose last user message is at index 2, trailing becomes 8 - 1 - 2
        // = 5.
        qsizetype trailing = messages.size();
        for (qsizetype i = messages.size() - 1; i >= 0; --i) {
            if (messages.at(i).role == Message::MessageRole::user) {
                trailing = messages.size() - 1 - i;
                break;
            }
        }
        const qint64 threshold = ::tegu::ToolRound::chatReminderThreshold(maxDepth);
        // The reminder is added when the count lies above the threshold, not when it equals it. It
        // exists in this request alone, so it does not count as a user message the next time.
        if (trailing > threshold) {
            logLine(kTag + QStringLiteral(" Inserting confirmation message due to multiple consecutive non-user messages"));
            messages.append(requestOnlyMessage(Message::MessageRole::user, repetitionReminder(), m_services.clock->now()));
        }
    }
    logLine(QStringLiteral("messagesToSend: %1 messages").arg(messages.size()));

    QString prompt = found->systemPrompt;
    ToolDefinitions sentTools;
    QStringList offered;
    // A model that takes no tools gets none of this: no definitions, no tool sections in the
    // prompt and no list of skills. Describing tools it cannot call would mislead it.
    if (::tegu::ToolRound::takesTools(model)) {
        const QSet<QString> selected(found->selectedToolIds.begin(), found->selectedToolIds.end());
        const QString sections = m_services.tools->buildToolPromptSections(selected, sessionId, model);
        if (!sections.isEmpty())
            prompt = prompt.isEmpty() ? sections : prompt + QStringLiteral("\n\n") + sections;
        if (selected.contains(QStringLiteral("skills"))) {
            const QString lines = skills::requestLines(m_app.skillDirectories());
            if (!lines.isEmpty()) {
                const std::optional<ToolsConfig::ToolInfo> info = ToolsConfig::toolInfo(QStringLiteral("skills"));
                prompt += (info ? info->systemPrompt : QString()) + QStringLiteral("\n\nAvailable skills:\n\n") + lines;
            }
        }
        sentTools = tools;
        // Stays empty when no definitions are sent, so the reply does not record tools as offered
        // that the model was not given.
        if (tools)
            offered = offeredToolIds(selected);
    }
    // Read before beginReply, which adds a message to the session and can leave found dangling.
    // From here on found must not be used.
    const double temperature = found->temperature;

    // The reply begun at the send goes on; any other gives way to the new one (beginReply).
    const std::optional<QUuid> begun = awaited ? awaited : beginReply(sessionId, model);
    if (!begun)
        return;
    // Looked up and compared again, because beginning a reply notifies listeners, and one of them
    // may already have ended or replaced it.
    const std::shared_ptr<ReplyContext> ctx = m_replies.value(sessionId);
    if (!ctx || ctx->requestId != *begun)
        return;
    ctx->usedMemories = memory.usedMemories;
    ctx->offeredToolIds = offered;

    const QUuid requestId = ctx->requestId;
    QPointer<ConversationEngine> self(this);
    // The callbacks carry ids and not the context, so a late one is checked against whatever
    // m_replies holds by then. Storing the handle ends the waiting state and gives stopReply
    // something to cancel.
    ctx->call = m_services.model->sendRequest(
        messages, prompt.isEmpty() ? std::nullopt : std::optional<QString>(prompt), model, temperature, sentTools,
        requestId,
        [self, sessionId, requestId](const StreamPiece& piece) {
            if (self)
                self->handleStreamChunk(sessionId, requestId, piece);
        },
        [self, sessionId, requestId](ModelResult result) {
            if (self)
                self->handleAIResponse(sessionId, requestId, std::move(result));
        });
}

// --- streaming and dispatch ------------------------------------------------------------------------

void ConversationEngine::handleStreamChunk(const QUuid& sessionId, const QUuid& requestId, const StreamPiece& piece)
{
    const auto it = m_replies.constFind(sessionId);
    if (it == m_replies.constEnd())
        return;
    ReplyContext& ctx = **it;
    if (ctx.requestId != requestId || ctx.finished)
        return; // a stopped or replaced reply
    // Reasoning goes to the message alone. It is not added to ctx.text, so a reply that has only
    // reasoned still counts as empty if it fails, and it does not set the first response time.
    if (piece.kind == StreamPiece::Kind::Reasoning) {
        m_app.appendReasoningToLastMessage(sessionId, piece.text, ctx.placeholderId);
        saveWhileStreaming(ctx);
        return;
    }
    const QString chunk = piece.answerText();
    ctx.text += chunk;
    m_app.appendToLastMessage(sessionId, chunk, ctx.placeholderId);
    if (!ctx.firstChunkSeen) {
        ctx.firstChunkSeen = true;
        m_app.markFirstResponseTime(sessionId, ctx.placeholderId);
    }
    // Replies in sessions that are not on screen go on growing in their messages; syncScreen picks
    // up their text when the session is shown.
    if (m_screenSessionId == sessionId)
        m_state.setStreamingContent(streamedText(ctx));
    saveWhileStreaming(ctx);
}

// Searches from the end, where the placeholder normally is, and falls back to ctx.text when the
// message is gone. The result refers to stored text, so it holds just until the session or the
// reply changes.
const QString& ConversationEngine::streamedText(const ReplyContext& ctx) const
{
    // The message's own text, which the screen's state takes what is new from (it holds a text
    // of its own): ctx.text stays the engine's alone, as a text held elsewhere too is copied
    // whole by the next piece appended to it.
    if (const ChatSession* session = m_app.findSession(ctx.sessionId))
        for (qsizetype i = session->messages.size() - 1; i >= 0; --i)
            if (session->messages.at(i).id == ctx.placeholderId)
                return session->messages.at(i).content;
    return ctx.text;
}

void ConversationEngine::saveWhileStreaming(ReplyContext& ctx)
{
    // The first piece merely starts the clock, so a short answer may finish without a save from
    // here.
    if (!ctx.sinceSave.isValid()) {
        ctx.sinceSave.start();
        return;
    }
    // A save that took 40 ms keeps the pause at 2000 ms, as 20 * 40 is just 800. One that took 500
    // ms stretches it to 10000 ms.
    if (ctx.sinceSave.elapsed() < std::max(kStreamSaveMs, kStreamSaveShare * ctx.lastSaveMs))
        return;
    QElapsedTimer took;
    took.start();
    m_app.saveData();
    ctx.lastSaveMs = took.elapsed();
    // Started again after the save, so that the time the save took is not counted as part of the
    // pause.
    ctx.sinceSave.start();
}

// Takes the final result of a request. An answer with very long tool arguments passes through here
// twice: the first pass hands them to workers and returns, the second comes back from those
// workers. What stands before that branch must therefore bear being run again.
void ConversationEngine::handleAIResponse(const QUuid& sessionId, const QUuid& requestId, ModelResult result)
{
    const std::shared_ptr<ReplyContext> ctx = m_replies.value(sessionId);
    if (!ctx || ctx->requestId != requestId || ctx->finished)
        return; // the completion of a stopped or replaced reply
    // The request is over, so its handle goes. A Stop arriving while the arguments are prepared
    // finds nothing to cancel and just closes the message.
    ctx->call.reset();
    // The stream is over: its text, held by no one else yet, gives back its room to grow in
    // place, before the message takes it.
    ctx->text.squeeze();

    if (!result) {
        AppState::MessageUpdate u;
        u.messageId = ctx->placeholderId;
        u.isLoading = false;
        if (ctx->text.isEmpty()) {
            // The prefix and suffix are what isOwnNotice looks for; without them the error would
            // be sent back to the model as its own words.
            u.content = kErrorPrefix + result.error().localizedDescription() + kErrorSuffix;
            m_app.updateMessageContent(sessionId, u);
        } else {
            // Cut off after some text: the text stays as it arrived, marked by a notice under it.
            // Not an exchange: the statistics count none.
            logLine(kTag + QStringLiteral(" Reply cut off: ") + escapedForLog(result.error().localizedDescription()));
            u.content = ctx->text;
            m_app.updateMessageContent(sessionId, u);
            m_app.addMessageToSession(sessionId, Message::MessageRole::assistant, QString(),
                                      kCutNoticePrefix + result.error().localizedDescription());
        }
        endReply(sessionId, requestId);
        return;
    }
    const APIResponse& reply = result.value();
    const QList<APIResponse::ToolCall> run = reply.toolCalls.value_or(QList<APIResponse::ToolCall>());
    const QList<APIResponse::ToolCall> refused = reply.refusedToolCalls.value_or(QList<APIResponse::ToolCall>());
    // An answer whose calls were all refused still takes the tool route, because the model has to
    // learn that they were not run.
    if (run.isEmpty() && refused.isEmpty()) {
        finishAIResponse(*ctx, reply);
        return;
    }
    if (!ctx->argumentsPrepared) {
        // Set before the workers start, so the second pass goes straight on instead of preparing
        // the same arguments again.
        ctx->argumentsPrepared = true;
        if (prepareLongArguments(sessionId, requestId, result))
            return; // goes on once the worker is done
    }

    QStringList described;
    for (const APIResponse::ToolCall& call : run)
        described.append(escapedForLog(logHead(call.name)) + QStringLiteral(" (") + escapedForLog(logHead(call.id))
                         + QLatin1Char(')'));
    logLine(kTag + QStringLiteral(" AI requested %1 tool calls").arg(run.size() + refused.size()));
    logLine(kTag + QStringLiteral(" Tool Calls: ") + described.join(QStringLiteral(", ")));
    if (!refused.isEmpty())
        logLine(kTag + QStringLiteral(" %1 tool calls past the limit of %2 are refused")
                           .arg(refused.size())
                           .arg(APIResponse::kMaxToolCalls));

    // Every answer that asks for tools is an exchange, whether or not it says something first.
    const auto recordExchange = [&] {
        m_app.recordStatistics(StatisticsRecord::RecordType::messageExchange, ctx->model.id, ctx->model.name,
                               reply.inputTokens, reply.outputTokens,
                               ctx->usedMemories && !ctx->usedMemories->isEmpty()
                                   ? std::optional<qint64>(ctx->usedMemories->size())
                                   : std::nullopt);
    };
    // The streamed text is preferred; the content of the result serves when nothing was streamed.
    const QString before = !ctx->text.isEmpty() ? ctx->text : reply.content;
    // White space alone is not treated as a reply of its own, so the same placeholder goes on to
    // carry the tool calls.
    if (text::trimWhitespaceAndNewlines(before).isEmpty()) {
        recordExchange();
    } else {
        // The text before the tool calls is a reply of its own.
        logLine(kTag + QStringLiteral(" AI has content before tool calls, completing first reply"));
        AppState::MessageUpdate u = replyUpdate(ctx->placeholderId, reply);
        u.content = before;
        u.isLoading = false;
        u.reasoningContent = reply.reasoningContent;
        m_app.updateMessageContent(sessionId, u);
        if (ctx->usedMemories) {
            modifyMessage(sessionId, ctx->placeholderId, [&](Message& m) { m.usedMemories = ctx->usedMemories; });
            m_app.saveData();
        }
        recordExchange();
        // The text now belongs to the message just finished; the next placeholder starts without
        // any.
        ctx->text.clear();
        const std::optional<QUuid> next =
            m_app.addMessageToSession(sessionId, Message::MessageRole::assistant, QString(), std::nullopt, true,
                                      std::nullopt, std::nullopt, ctx->model.id);
        // Without a second placeholder there is no message to hold the tool calls, so the reply
        // ends and no tool is run.
        if (!next) {
            endReply(sessionId, requestId);
            return;
        }
        ctx->placeholderId = *next;
        // The context now points to the new placeholder, and the screen's streaming id has to
        // follow it.
        syncScreen();
    }
    AppState::MessageUpdate u;
    u.messageId = ctx->placeholderId;
    QList<Message::OriginToolCall> origin;
    // Refused calls are recorded as well, so the message holds the full set the model asked for.
    // They come after the calls to run, which keep the same positions here as in run.
    for (const QList<APIResponse::ToolCall>* calls : {&run, &refused})
        for (const APIResponse::ToolCall& call : *calls)
            origin.append({call.id, call.name, call.arguments});
    u.originToolCalls = origin;
    u.reasoningContent = reply.reasoningContent;
    m_app.updateMessageContent(sessionId, u);
    handleToolCalls(*ctx, reply);
}

// Returns false when no argument is long, and the caller then continues at once. True means that
// handleAIResponse will be entered again with the same result after the workers are done.
bool ConversationEngine::prepareLongArguments(const QUuid& sessionId, const QUuid& requestId, const ModelResult& result)
{
    const QList<APIResponse::ToolCall> calls = result.value().toolCalls.value_or(QList<APIResponse::ToolCall>());
    if (std::none_of(calls.cbegin(), calls.cend(), [](const APIResponse::ToolCall& call) {
            return call.arguments.size() >= kLongToolArgumentsChars;
        }))
        return false;
    // Arguments of megabytes are read (for the cards, the dispatcher and the records) and
    // encoded (for the save and the follow-up request) here, off the main thread; the round
    // starts once both are kept (they run side by side; the last job done goes on). A Stop, a
    // new message or the quit meanwhile ends this reply, and the round is then not started.
    QList<std::function<void(const QString&)>> steps{readToolArgumentsAhead, encodeAhead};
    auto left = std::make_shared<std::atomic<int>>(0);
    QList<std::function<void()>> jobs;
    QPointer<ConversationEngine> self(this);
    const auto goOn = [self, sessionId, requestId, result] {
        // The engine is checked inside the posted call and not on the worker, since it may be
        // destroyed or interrupted before the main thread gets to it. The request id is then
        // checked once more by handleAIResponse.
        postToMain([self, sessionId, requestId, result]() mutable {
            if (self && !self->m_interrupted)
                self->handleAIResponse(sessionId, requestId, std::move(result));
        });
    };
    for (const APIResponse::ToolCall& call : calls)
        if (call.arguments.size() >= kLongToolArgumentsChars)
            for (const auto& step : std::as_const(steps))
                jobs.append([step, arguments = call.arguments, left, goOn] {
                    // When background work is stopping the step is skipped, yet the job still
                    // counts itself as done, so the last one can still report.
                    if (!backgroundWorkStopping())
                        step(arguments);
                    // fetch_sub returns the value before the subtraction, so the job that reads 1
                    // is the last. Two long calls with two steps make four jobs, which read 4, 3,
                    // 2 and 1 in whatever order they end.
                    if (left->fetch_sub(1) == 1)
                        goOn();
                });
    // The full count is stored before the first job starts. Counting up while jobs were already
    // running could let an early one reach zero and start the round too soon.
    left->store(int(jobs.size()));
    for (const std::function<void()>& job : std::as_const(jobs))
        runInBackground(BackgroundPool::compute, job);
    return true;
}

// Stores a complete answer that asks for no tools. It is reached from handleAIResponse and,
// through completeEnded, from a stop that came after the answer had already ended.
void ConversationEngine::finishAIResponse(ReplyContext& ctx, const APIResponse& reply)
{
    const QUuid sessionId = ctx.sessionId;
    const QUuid messageId = ctx.placeholderId;
    const bool noImages = !reply.imageUrls || reply.imageUrls->isEmpty();
    const bool noVideos = !reply.videoUrls || reply.videoUrls->isEmpty();

    AppState::MessageUpdate u = replyUpdate(messageId, reply);
    u.isLoading = false;
    u.modelId = ctx.model.id;
    u.reasoningContent = reply.reasoningContent;
    // Nothing to show at all: the content stays empty and the notice with the response status goes
    // into displayMsg, so that the user does not face a blank message.
    if (ctx.text.isEmpty() && reply.content.isEmpty() && noImages && noVideos) {
        u.content = QString();
        u.displayMsg = emptyAnswerNotice(reply.status);
        m_app.updateMessageContent(sessionId, u);
    } else {
        u.content = !ctx.text.isEmpty() ? ctx.text : reply.content;
        if (!noImages)
            logLine(kTag + QStringLiteral(" Processing %1 response images").arg(reply.imageUrls->size()));
        if (!noVideos)
            logLine(kTag + QStringLiteral(" Processing %1 response videos").arg(reply.videoUrls->size()));
        m_app.updateMessageContent(sessionId, u);
        // The text is stored first and the media follow when their downloads end, so a slow
        // picture does not hold back the answer.
        if (!noImages)
            cacheMedia(sessionId, messageId, *reply.imageUrls, false);
        if (!noVideos)
            cacheMedia(sessionId, messageId, *reply.videoUrls, true);
    }

    m_app.recordStatistics(StatisticsRecord::RecordType::messageExchange, ctx.model.id, ctx.model.name,
                           reply.inputTokens, reply.outputTokens,
                           ctx.usedMemories ? std::optional<qint64>(ctx.usedMemories->size()) : std::nullopt);
    if (ctx.usedMemories) {
        const auto memories = ctx.usedMemories;
        if (modifyMessage(sessionId, messageId, [&](Message& m) {
                if (m.role == Message::MessageRole::assistant)
                    m.usedMemories = memories;
            }))
            m_app.saveData();
    }

    // The screen keeps showing the finished reply a moment longer.
    ctx.finished = true;
    const QUuid requestId = ctx.requestId;
    // The request id protects a newer reply: if one begins in this session within the delay,
    // endReply sees another id and leaves it alone.
    m_services.clock->after(kStreamingResetMs, this, [this, sessionId, requestId]() { endReply(sessionId, requestId); });

    const ChatSession* session = m_app.findSession(sessionId);
    if (session && session->isGroupChat && !session->members.isEmpty()) {
        m_services.clock->after(kGroupChatCheckMs, this, [this, sessionId]() {
            // Looked up when the timer fires, because the session may have been deleted or its
            // members changed during the delay.
            const ChatSession* s = m_interrupted ? nullptr : m_app.findSession(sessionId);
            if (!s)
                return;
            m_services.groupChat->checkAfterReply(sessionId, s->members);
        });
    }
}

void ConversationEngine::cacheMedia(const QUuid& sessionId, const QUuid& messageId, const QStringList& urls, bool videos)
{
    // The downloads answer on any thread, in any order; the last one attaches what was cached.
    struct Job {
        QMutex mutex;
        QList<Message::CachedImage> images;
        QList<Message::CachedVideo> videos;
        qsizetype remaining = 0;
    };
    auto job = std::make_shared<Job>();
    // Set to the full number before the first download starts, since one may answer while the loop
    // still runs. The callers pass lists that are not empty.
    job->remaining = urls.size();
    QPointer<ConversationEngine> self(this);
    // Posted to the main thread after the last download has reported. No writer is left by then,
    // so the job's lists are read without the lock.
    const auto attach = [self, job, sessionId, messageId, videos]() {
        if (!self)
            return;
        const qsizetype count = videos ? job->videos.size() : job->images.size();
        if (count == 0)
            return;
        if (!self->modifyMessage(sessionId, messageId, [&](Message& m) {
                if (videos)
                    m.cachedVideos = job->videos;
                else
                    m.cachedImages = job->images;
            }))
            return;
        self->m_app.saveData();
        logLine(kTag + QStringLiteral(" Added %1 cached %2 to message").arg(count).arg(videos ? QStringLiteral("videos")
                                                                                             : QStringLiteral("images")));
    };
    // Has to run once per address, whether its download worked or failed. A branch that left it
    // out would keep remaining above zero, and the media already cached would not be attached.
    const auto leave = [job, attach]() {
        QMutexLocker lock(&job->mutex);
        if (--job->remaining == 0)
            postToMain(attach);
    };
    for (const QString& url : urls) {
        const QString shortUrl = url.left(50) + QStringLiteral("...");
        if (videos) {
            m_services.media->cacheVideo(url, sessionId, [job, leave, shortUrl](std::optional<QString> path, double duration) {
                if (!path) {
                    logLine(kTag + QStringLiteral(" Failed to cache video from: ") + escapedForLog(shortUrl));
                } else {
                    {
                        // The lock ends with this block, before leave takes the same mutex. QMutex
                        // is not recursive, so holding it any longer would deadlock.
                        QMutexLocker lock(&job->mutex);
                        job->videos.append({*path, duration});
                    }
                    logLine(kTag + QStringLiteral(" Cached video: ") + *path);
                }
                leave();
            });
        } else {
            m_services.media->cacheImage(url, sessionId,
                                         [job, leave, shortUrl](std::optional<QString> original, std::optional<QString> thumb) {
                                             // An image counts as cached when both the original
                                             // and its thumbnail are there; with just one of them
                                             // it is left out.
                                             if (!original || !thumb) {
                                                 logLine(kTag + QStringLiteral(" Failed to cache image from: ") + escapedForLog(shortUrl));
                                             } else {
                                                 {
                                                     QMutexLocker lock(&job->mutex);
                                                     job->images.append({*original, *thumb});
                                                 }
                                                 logLine(kTag + QStringLiteral(" Cached image: ") + *thumb);
                                             }
                                             leave();
                                         });
        }
    }
}

// Removes the reply if it still belongs to this request, so delayed callers can come late without
// harm. The message itself is not touched; clearing its loading flag is up to the caller.
void ConversationEngine::endReply(const QUuid& sessionId, const QUuid& requestId)
{
    const auto ctx = m_replies.value(sessionId);
    if (!ctx || ctx->requestId != requestId)
        return;
    m_replies.remove(sessionId);
    syncScreen();
}

// Handles an answer that cancel hands back because it had already ended. A plain answer is stored
// as complete and true is returned. One that asks for tools is not, since completing it would mean
// running tools after a stop; it is closed like a cut reply.
bool ConversationEngine::completeEnded(ReplyContext& ctx, const std::optional<APIResponse>& ended)
{
    if (!ended || ctx.finished || (ended->toolCalls && !ended->toolCalls->isEmpty())
        || (ended->refusedToolCalls && !ended->refusedToolCalls->isEmpty()))
        return false;
    logLine(kTag + QStringLiteral(" The answer had ended before the stop: it is complete"));
    finishAIResponse(ctx, *ended);
    return true;
}

void ConversationEngine::stopReply(const QUuid& sessionId, bool leftSession)
{
    const std::shared_ptr<ReplyContext> ctx = m_replies.value(sessionId);
    if (!ctx)
        return;
    // Cancelled while the reply still takes chunks: text that has arrived and waits for its
    // delivery comes in now, before the reply ends.
    std::optional<APIResponse> ended;
    if (const std::shared_ptr<ModelCall> call = std::exchange(ctx->call, nullptr))
        ended = call->cancel();
    // Text delivered during the cancel may have led a listener to end or replace the reply, so the
    // entry is removed just when it is still this one.
    if (m_replies.value(sessionId) == ctx)
        m_replies.remove(sessionId);
    // On success this sets ctx->finished, so the closing steps below are skipped. The endReply it
    // schedules then finds no entry for this request and does nothing.
    completeEnded(*ctx, ended);
    if (!ctx->finished) {
        // The text received so far stays, finished.
        const ChatSession* s = m_app.findSession(sessionId);
        const qsizetype index = s ? indexOfMessage(s->messages, ctx->placeholderId) : -1;
        if (index >= 0 && s->messages.at(index).isLoading) {
            // Text cut short by the stop gets the notice under it, as at a quit; a stop before
            // any text leaves the empty answer as it was.
            if (isPartialAnswer(s->messages.at(index))) {
                // The notice goes in before the loading flag is cleared, because isPartialAnswer
                // tests that flag. The change invalidates s, and the update below therefore works
                // by message id.
                const auto change = index == s->messages.size() - 1 ? AppState::SessionChange::tail
                                                                    : AppState::SessionChange::whole;
                m_app.modifySession(sessionId, change,
                                    [&](ChatSession& cs) { cs.messages.insert(index + 1, interruptedNotice()); });
            }
            AppState::MessageUpdate u;
            u.messageId = ctx->placeholderId;
            u.isLoading = false;
            // Left before the model said anything: the cancelled request's error stands there,
            // so that no empty answer is sent back to the model later.
            if (leftSession && ctx->text.isEmpty())
                u.content = kErrorPrefix + ModelError::cancelled().localizedDescription() + kErrorSuffix;
            m_app.updateMessageContent(sessionId, u);
        }
    }
    syncScreen();
}

void ConversationEngine::stopGeneration()
{
    const std::optional<QUuid> sid = m_app.currentSessionId();
    if (!sid)
        return;
    // The entry may also be a reply that waits for its embedding and has no call yet; stopReply
    // closes that one too.
    if (m_replies.contains(*sid)) {
        stopReply(*sid);
        return;
    }
    // A message left loading without a reply behind it.
    const ChatSession* s = m_app.findSession(*sid);
    if (s && !s->messages.isEmpty() && s->messages.last().isLoading) {
        AppState::MessageUpdate u;
        u.messageId = s->messages.last().id;
        u.isLoading = false;
        m_app.updateMessageContent(*sid, u);
    }
    syncScreen();
}

void ConversationEngine::syncScreen()
{
    m_screenSessionId = m_app.currentSessionId();
    // The streaming state is worked out afresh from m_replies and the current session, so calling
    // this without a change does no harm: setStreaming signals just the differences. A finished
    // reply still shows here until endReply removes it.
    const auto ctx = m_screenSessionId ? m_replies.value(*m_screenSessionId) : nullptr;
    if (ctx)
        m_state.setStreaming(ctx->placeholderId, streamedText(*ctx));
    else
        m_state.setStreaming(std::nullopt, QString());
}

} // namespace tegu
