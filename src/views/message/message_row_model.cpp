/*
 * Backs one row of the message list: it turns a message and the app state into the values a view
 * binds to, and carries out the row's actions. setMessage and setStreamingContent bring in the
 * data, and the getters compute their answers from it at each read. Text too long to hold while it
 * streams, and changes to a stored message, go through the current session in the app state, where
 * the message is found again by id. The speech service, the clipboard writer and the app state
 * pointer are shared by the rows, so the app state must be set before a row is made from QML.
 */
#include "views/message/message_row_model.h"
#include "conversation/conversation_engine.h"

#include "markdown/markdown_parser.h"
#include "markdown/markdown_plain_text.h"
#include "platform/dispatch.h"
#include "platform/text.h"
#include "state/app_state.h"
#include "views/message/message_formats.h"
#include "views/message/speech_service.h"
#include "views/message/view_clock.h"

#include <QClipboard>
#include <QGuiApplication>

namespace tegu {

namespace fmt = message_formats;

namespace {
// Not owned here. While it is null, the constructor without a state falls back to
// AppState::shared().
AppState* g_appState = nullptr;

// These names are compared exactly with a call's toolName. They are keys rather than labels, so
// translating or rewording one would take the confirmation buttons away from its calls.
const QString kSkillTool = QStringLiteral("load_skill");
const QString kCommandTool = QStringLiteral("命令执行");
// The key in a tool call's infos under which writeBackToolCall finds the message id for
// backgroundExecution.
const QString kMessageIdKey = QStringLiteral("messageid");

// The one spelling of ids handed to views and signals: no braces, and hex letters in upper case.
// QUuid::fromString reads this form back, which the tool result methods at the end rely on.
QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Tests presence, not content: an optional that holds an empty path still counts as a screenshot.
bool hasScreenshot(const Message::ToolCallInfo& call)
{
    return call.screenshotData.has_value() || call.screenshotPath.has_value();
}

// The two kinds of tool that can also be approved for good, see confirmationActionsOf.
bool isSkillOrCommand(const Message::ToolCallInfo& call)
{
    return call.toolName == kSkillTool || call.toolName == kCommandTool;
}

// The web tools ask before they reach a local address; they run again once approved.
bool isWebTool(const Message::ToolCallInfo& call)
{
    // Built on the first call and kept, since this is asked for each call whose buttons are worked
    // out.
    static const QStringList names = {QStringLiteral("网络搜索"), QStringLiteral("网页内容获取"),
                                      QStringLiteral("网页截图")};
    return names.contains(call.toolName);
}

// Only a pending call gets buttons; a call in another confirmation state has all three switched
// off.
bool isPending(const Message::ToolCallInfo& call)
{
    return call.confirmationState == Message::ToolCallInfo::ConfirmationState::pending;
}

// Holds the single writer that all rows copy through. It is returned by reference so that
// setClipboardWriter can replace it, and being a local static it is built at first use, not at
// program start.
std::function<void(const QString&)>& clipboardWriter()
{
    static std::function<void(const QString&)> writer = [](const QString& text) {
        // The default writer needs a running QGuiApplication and the main thread, which is why
        // copyPlainText posts its result back before writing.
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(text);
    };
    return writer;
}

// The view tells entries apart by "kind"; "key" is what runMenuItem matches.
QVariantMap menuItem(const QString& key, const QString& symbol, const QString& title)
{
    return {{QStringLiteral("kind"), QStringLiteral("item")},
            {QStringLiteral("key"), key},
            {QStringLiteral("symbol"), symbol},
            {QStringLiteral("title"), title}};
}

// Has no key, so there is nothing for runMenuItem to act on.
QVariantMap menuDivider() { return {{QStringLiteral("kind"), QStringLiteral("divider")}}; }
} // namespace

// Affects only rows made afterwards: a row binds m_state as a reference in its constructor and
// keeps it for life, so the state must outlive the rows.
void MessageRowModel::setAppState(AppState* state) { g_appState = state; }

// The writer must be callable, since the copy methods invoke it without a test and an empty
// std::function throws.
void MessageRowModel::setClipboardWriter(std::function<void(const QString&)> writer)
{
    clipboardWriter() = std::move(writer);
}

// The constructor QML uses, as it can pass no state.
MessageRowModel::MessageRowModel(QObject* parent) : MessageRowModel(g_appState ? *g_appState : AppState::shared(), parent)
{
}

MessageRowModel::MessageRowModel(AppState& state, QObject* parent) : QObject(parent), m_state(state)
{
    // a row made before its message is given (or given another) draws the name it holds
    connect(this, &MessageRowModel::messageChanged, this, &MessageRowModel::groupNameLabelChanged);
    // groupNameLabel also reads the current session, so a change of state must refresh it as well
    // as a change of message. The connections from m_state below reach it through stateChanged.
    connect(this, &MessageRowModel::stateChanged, this, &MessageRowModel::groupNameLabelChanged);
    // With this row as the receiver, Qt drops these connections when the row is destroyed,
    // although the state lives on.
    connect(&m_state, &AppState::currentSessionIdChanged, this, &MessageRowModel::stateChanged);
    connect(&m_state, &AppState::contentRenderModeChanged, this, &MessageRowModel::stateChanged);
    connect(&m_state, &AppState::cardBackgroundColorChanged, this, &MessageRowModel::stateChanged);
    connect(&m_state, &AppState::chatSessionChanged, this, &MessageRowModel::stateChanged);
    connect(&m_state, &AppState::isTextToSpeechEnabledChanged, this, [this] {
        emit stateChanged();
        if (m_state.isTextToSpeechEnabled())
            return;
        // Whichever row started it, speech stops, and no row stays marked as speaking.
        SpeechServiceInterface& speech = SpeechRegistry::service();
        if (speech.isSpeakingOrPlaying())
            speech.stop();
        // Runs in each row on its own, as each has this connection, and it also clears a failure
        // text left from an earlier attempt.
        endSpeech();
    });
}

MessageRowModel::~MessageRowModel() = default;

// --- inputs -----------------------------------------------------------------------------------

void MessageRowModel::setMessage(const Message& message)
{
    // A reply still streaming grows in the session a piece at a time: a row sharing its text
    // would make the next piece appended copy all of it, and a row holding a copy of it all
    // would cost the whole text at each row made while the list follows the reply's end. The
    // row holds the text's head (which, the text growing only at its end, it keeps once it has
    // it); the whole text is read from the session.
    if (message.isLoading && message.content.size() > kHeldStreamChars) {
        // The cut must not split a surrogate pair. With a limit of 100, if the character at index
        // 99 is the first half of a pair, n becomes 99 and the whole pair is left out.
        const qsizetype n = message.content.at(kHeldStreamChars - 1).isHighSurrogate() ? kHeldStreamChars - 1 : kHeldStreamChars;
        Message held = message;
        // The head can be reused only if it belongs to the same message, was taken while that
        // message was loading, and already has the full length n. A shorter head, from when the
        // text was below the limit, is replaced by a new copy.
        const bool partHeld = m_message.id == message.id && m_message.isLoading && m_message.content.size() == n;
        held.content = partHeld ? m_message.content : message.content.left(n);
        // Once the head is full, further pieces leave the held message as it was, so they end here
        // without a signal unless some other field changed.
        if (held == m_message)
            return;
        m_message = std::move(held);
    } else {
        // The list hands every shown row its message again when one of them changed.
        if (message == m_message)
            return;
        // A finished message is held whole. This also replaces the head when loading ends, so the
        // getters that read m_message.content then see the full text.
        m_message = message;
    }
    // Done before the signal, so a view that reacts to messageChanged finds the tool rows already
    // matching the new message. User messages show no tool calls, whatever they carry.
    m_toolCallRows->setCalls(isUser() || !m_message.toolCalls ? QList<Message::ToolCallInfo>() : *m_message.toolCalls);
    emit messageChanged();
}

// Takes either a MessageHandle or a Message. Any other value, such as QML's undefined, is ignored
// and the row keeps the message it has.
void MessageRowModel::setMessageVariant(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<MessageHandle>()) {
        // A handle can give no message; the row then stays as it is.
        if (const Message* m = value.value<MessageHandle>().message())
            setMessage(*m);
        return;
    }
    if (value.canConvert<Message>())
        setMessage(value.value<Message>());
}

void MessageRowModel::setStreamingContent(std::optional<QString> text)
{
    // trimmed once here: each reading of the text shown trims it again, which then copies nothing
    if (text)
        text = text::trimWhitespaceAndNewlines(*text);
    // Because the text is trimmed first, a piece that adds only trailing white space, such as "ab"
    // becoming "ab" and a newline, causes no redraw. No text and an empty text are different
    // values here.
    if (text == m_streaming)
        return;
    m_streaming = std::move(text);
    emit messageChanged();
    emit callbacksChanged();
}

void MessageRowModel::setStreamingContentVariant(const QVariant& value)
{
    // QML's undefined arrives as an invalid variant and null as a null one; both mean that no text
    // is being streamed. An empty string is passed on as text.
    if (!value.isValid() || value.isNull())
        setStreamingContent(std::nullopt);
    else
        setStreamingContent(value.toString());
}

void MessageRowModel::setConversationId(const QString& id)
{
    if (id == m_conversationId)
        return;
    m_conversationId = id;
    emit conversationIdChanged();
}

void MessageRowModel::setEditAvailable(bool v)
{
    if (v == m_editAvailable)
        return;
    m_editAvailable = v;
    emit callbacksChanged();
}

void MessageRowModel::setRegenerateAvailable(bool v)
{
    if (v == m_regenerateAvailable)
        return;
    m_regenerateAvailable = v;
    emit callbacksChanged();
}

void MessageRowModel::setReplyStreaming(bool v)
{
    if (v == m_replyStreaming)
        return;
    m_replyStreaming = v;
    emit callbacksChanged();
}

// --- what the row shows -----------------------------------------------------------------------

QString MessageRowModel::messageId() const { return uuidText(m_message.id); }

QString MessageRowModel::noticeText() const { return fmt::peerText(m_message.displayMsg.value_or(QString())); }

// Works on the held text, so for a long streaming reply it may give only a part. Copying and
// speaking use wholeDisplayText instead.
QString MessageRowModel::displayText() const { return fmt::displayText(m_message, m_streaming); }

QString MessageRowModel::wholeDisplayText() const
{
    // a streaming reply's row holds a part of its text (setMessage) and is handed the part it
    // draws; the session holds it all
    const std::optional<QUuid> current = m_state.currentSessionId();
    const ChatSession* session = current ? m_state.findSession(*current) : nullptr;
    // A message that is neither loading nor streamed is held complete, so the session need not be
    // searched. Without a current session the held text is also the best available.
    if (!session || (!m_message.isLoading && !m_streaming))
        return displayText();
    // Searched from the end, where a reply still being written is normally found at once.
    for (qsizetype i = session->messages.size() - 1; i >= 0; --i) {
        const Message& whole = session->messages.at(i);
        if (whole.id == m_message.id)
            return fmt::displayText(whole, m_streaming ? std::optional<QString>(whole.content) : std::nullopt);
    }
    return displayText();
}

// True only when both markers of the engine's error text are there, so an assistant's answer that
// merely begins like an error is still treated as an ordinary one.
bool MessageRowModel::showsRawText() const
{
    return m_message.role == Message::MessageRole::assistant
           && m_message.content.startsWith(ConversationEngine::kErrorPrefix)
           && m_message.content.endsWith(ConversationEngine::kErrorSuffix);
}

// Without a stored parse this is an invalid variant, which QML sees as undefined, unlike a stored
// empty string.
QVariant MessageRowModel::parsedMarkdownJSON() const
{
    return m_message.parsedMarkdownJSON ? QVariant(*m_message.parsedMarkdownJSON) : QVariant();
}

// Picks the row's main part. An empty message still gets a bubble while it loads or when it has
// cached images or videos; only a finished one without them comes down to its notice, or to
// nothing.
QString MessageRowModel::mainPiece() const
{
    const bool noMedia = (!m_message.cachedImages || m_message.cachedImages->isEmpty())
        && (!m_message.cachedVideos || m_message.cachedVideos->isEmpty());
    if (m_message.content.isEmpty() && !m_message.isLoading && noMedia)
        return hasNotice() ? QStringLiteral("notice") : QStringLiteral("none");
    return QStringLiteral("bubble");
}

// Shown from the start of loading until the first streamed text arrives; from then on
// isStreamingText holds instead.
bool MessageRowModel::showsLoadingBubble() const { return m_message.isLoading && !fmt::hasStreamedText(m_streaming); }

bool MessageRowModel::isStreamingText() const { return fmt::hasStreamedText(m_streaming); }

// Names the speaker in a group chat only. The answer depends on the session that is current, not
// just on the message, so it is empty for user messages, for unnamed ones and when no session is
// selected.
QString MessageRowModel::groupNameLabel() const
{
    if (isUser() || !m_message.name || m_message.name->isEmpty())
        return QString();
    const std::optional<QUuid> current = m_state.currentSessionId();
    const ChatSession* session = current ? m_state.findSession(*current) : nullptr;
    if (!session || !session->isGroupChat)
        return QString();
    return fmt::peerText(*m_message.name);
}

bool MessageRowModel::showsSideControls() const
{
    return !isUser() && !m_message.isLoading && !m_message.content.isEmpty();
}

bool MessageRowModel::showsSpeakerButton() const { return m_state.isTextToSpeechEnabled(); }

// Judged by the text the row draws, not by the raw content.
bool MessageRowModel::showsCollapseButton() const { return fmt::isCollapsible(displayText()); }

void MessageRowModel::setSpeaking(bool v)
{
    if (v == m_isSpeaking)
        return;
    m_isSpeaking = v;
    emit isSpeakingChanged();
}

// Ends the speaking mark and records why in one step, with isSpeakingChanged announcing both. A
// failure that arrives after the mark is already off still gets through, because the guard also
// compares the text; called without a text, it clears the last failure.
void MessageRowModel::endSpeech(const QString& failure)
{
    if (!m_isSpeaking && failure == m_speechFailure)
        return;
    m_isSpeaking = false;
    m_speechFailure = failure;
    emit isSpeakingChanged();
}

void MessageRowModel::setCollapsed(bool v)
{
    if (v == m_isCollapsed)
        return;
    m_isCollapsed = v;
    emit isCollapsedChanged();
}

QString MessageRowModel::reasoningText() const
{
    return fmt::shownReasoning(m_message.reasoningContent.value_or(QString()));
}

bool MessageRowModel::showsReasoningPreview() const
{
    return m_message.isLoading && m_message.reasoningContent && !m_message.reasoningContent->isEmpty();
}

QString MessageRowModel::reasoningPreviewText() const
{
    // The test comes first because it also proves that reasoningContent has a value to
    // dereference.
    return showsReasoningPreview() ? fmt::reasoningPreview(*m_message.reasoningContent) : QString();
}

// Keeps the order of the message's actions, so an entry's position is the index that
// showExecutionDetail takes.
QVariantList MessageRowModel::executions() const
{
    QVariantList out;
    if (!m_message.actions)
        return out;
    for (const ActionExecution& run : *m_message.actions)
        out.append(QVariantMap{{QStringLiteral("id"), uuidText(run.actionId)},
                               {QStringLiteral("outcome"), fmt::executionOutcome(run.status)}});
    return out;
}

bool MessageRowModel::showsActionBar() const { return !hasNotice() && !m_message.content.isEmpty(); }

QStringList MessageRowModel::attachedImages() const { return m_message.images.value_or(QStringList()); }

QStringList MessageRowModel::cachedImagePaths() const
{
    QStringList out;
    if (isUser() || !m_message.cachedImages)
        return out;
    for (const Message::CachedImage& image : *m_message.cachedImages)
        out.append(image.originalPath);
    return out;
}

QStringList MessageRowModel::videoPaths() const
{
    QStringList out;
    if (isUser() || !m_message.cachedVideos)
        return out;
    for (const Message::CachedVideo& video : *m_message.cachedVideos)
        out.append(video.videoPath);
    return out;
}

// A cachedImages list that is present but empty does not count as cached, so the response images
// still show.
QStringList MessageRowModel::generatedImages() const
{
    // Once the answer's images are cached, the cached previews stand in their place.
    if (isUser() || (m_message.cachedImages && !m_message.cachedImages->isEmpty()))
        return {};
    return m_message.responseImages.value_or(QStringList());
}

int MessageRowModel::renderMode() const { return int(m_state.contentRenderMode()); }

QString MessageRowModel::currentSessionId() const
{
    const std::optional<QUuid> id = m_state.currentSessionId();
    return id ? uuidText(*id) : QString();
}

QColor MessageRowModel::cardBackgroundColor() const { return m_state.cardBackgroundColor(); }

// --- action bar -------------------------------------------------------------------------------

QString MessageRowModel::timeText() const
{
    // A reply is dated by the moment its first text came, if that is known; user messages and
    // other replies use the message's timestamp.
    const QDateTime when = !isUser() && m_message.firstResponseTime ? *m_message.firstResponseTime : m_message.timestamp;
    return fmt::timeText(when);
}

QString MessageRowModel::tokenCountLabel() const
{
    // Both counts are needed: with only one known, no label is shown rather than a half-filled
    // one.
    if (!m_message.inputTokens || !m_message.outputTokens)
        return QString();
    return fmt::tokenCountLabel(*m_message.inputTokens, *m_message.outputTokens);
}

bool MessageRowModel::showsReasoningButton() const
{
    return m_message.reasoningContent && !m_message.reasoningContent->isEmpty();
}

QString MessageRowModel::memoryCountLabel() const
{
    if (!m_message.usedMemories || m_message.usedMemories->isEmpty())
        return QString();
    return fmt::memoryCountLabel(m_message.usedMemories->size());
}

// --- popovers, sheets, menu ---------------------------------------------------------------------

void MessageRowModel::setFlag(bool& flag, bool v)
{
    // The flag is a reference to one of the row's own booleans, so the four setters below share
    // this check and one signal. A view bound to any of them is told when another changes.
    if (v == flag)
        return;
    flag = v;
    emit flagsChanged();
}

void MessageRowModel::setShowTokenPopover(bool v) { setFlag(m_showTokenPopover, v); }

void MessageRowModel::setShowMemoryPopover(bool v) { setFlag(m_showMemoryPopover, v); }

void MessageRowModel::setReasoningModal(bool v) { setFlag(m_showReasoningModal, v); }

void MessageRowModel::setShowEditModal(bool v) { setFlag(m_showEditModal, v); }

void MessageRowModel::setEditedContent(const QString& text)
{
    if (text == m_editedContent)
        return;
    m_editedContent = text;
    emit editedContentChanged();
}

QString MessageRowModel::editCharacterCount() const { return fmt::characterCount(m_editedContent); }

// Unlike tokenCountLabel, a missing count is taken as 0 here. With 120 in and 30 out, the rows
// read 120, 30 and 150, and only the last is marked as the total.
QVariantList MessageRowModel::tokenRows() const
{
    const qint64 in = m_message.inputTokens.value_or(0);
    const qint64 out = m_message.outputTokens.value_or(0);
    auto row = [](const QString& label, qint64 value, bool total) {
        return QVariantMap{{QStringLiteral("label"), label},
                           {QStringLiteral("value"), QString::number(value)},
                           {QStringLiteral("total"), total}};
    };
    return {row(QStringLiteral("输入:"), in, false), row(QStringLiteral("输出:"), out, false),
            row(QStringLiteral("总计:"), in + out, true)};
}

// Numbered from 1, with a divider after each row but the last: two memories give "#1" with a
// divider and "#2" without.
QVariantList MessageRowModel::memoryRows() const
{
    QVariantList out;
    const QList<Message::UsedMemory> memories = m_message.usedMemories.value_or(QList<Message::UsedMemory>());
    for (qsizetype i = 0; i < memories.size(); ++i)
        out.append(QVariantMap{{QStringLiteral("header"), QStringLiteral("#") + QString::number(i + 1)},
                               {QStringLiteral("score"), fmt::memoryScore(memories.at(i).similarity)},
                               {QStringLiteral("text"), fmt::memoryText(memories.at(i).content)},
                               {QStringLiteral("divider"), i + 1 < memories.size()}});
    return out;
}

// A divider goes before each entry after the first. The fixed entries and their dividers make 5,
// regenerating adds 2, and a known duration adds 2 more, so the longest menu has 9. The duration
// line has a kind of its own and no key, as it is only read.
QVariantList MessageRowModel::moreMenuItems() const
{
    QVariantList items{menuItem(QStringLiteral("copyMarkdown"), QStringLiteral("doc.on.doc"), QStringLiteral("复制 Markdown")),
                       menuDivider(),
                       menuItem(QStringLiteral("copyPlainText"), QStringLiteral("doc.on.doc"), QStringLiteral("复制纯文本"))};
    if (canRegenerate()) {
        items.append(menuDivider());
        items.append(menuItem(QStringLiteral("regenerate"), QStringLiteral("arrow.clockwise"), QStringLiteral("重新生成")));
    }
    items.append(menuDivider());
    items.append(menuItem(QStringLiteral("fork"), QStringLiteral("arrow.branch"), QStringLiteral("分叉")));
    if (m_message.duration) {
        items.append(menuDivider());
        items.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("duration")},
                                 {QStringLiteral("title"), fmt::durationLine(*m_message.duration, m_message.status)}});
    }
    return items;
}

QVariant MessageRowModel::selectedExecutionVariant() const
{
    return m_selectedExecution ? QVariant::fromValue(*m_selectedExecution) : QVariant();
}

// Flattens the picked run into plain values for the sheet. Every key is present even when its
// value is unknown, in which case the text is empty, so the view can hide a part by testing for an
// empty string.
QVariantMap MessageRowModel::executionDetail() const
{
    if (!m_selectedExecution)
        return {};
    const ActionExecution& run = *m_selectedExecution;
    QVariantList nodes;
    for (qsizetype i = 0; i < run.messageResults.size(); ++i) {
        const ActionExecution::MessageResult& r = run.messageResults.at(i);
        QStringList toolNames;
        if (r.toolCalls)
            for (const Message::ToolCallInfo& call : *r.toolCalls)
                toolNames.append(fmt::peerText(call.toolName));
        // The two counts of a round are shown together or not at all.
        const bool tokens = r.inputTokens && r.outputTokens;
        // Rounds are counted from 1, so index 0 is headed "第 1 轮". A round with two tool calls
        // gets "工具调用 (2)", and one without any gets no heading.
        nodes.append(QVariantMap{
            {QStringLiteral("heading"), QStringLiteral("第 %1 轮").arg(i + 1)},
            {QStringLiteral("badge"), fmt::roleBadge(r.role)},
            {QStringLiteral("duration"), r.duration ? fmt::tenthsSeconds(*r.duration) : QString()},
            {QStringLiteral("text"), fmt::nodeText(r.content)},
            {QStringLiteral("inputTokens"),
             tokens ? QStringLiteral("输入: %1 tokens").arg(*r.inputTokens) : QString()},
            {QStringLiteral("outputTokens"),
             tokens ? QStringLiteral("输出: %1 tokens").arg(*r.outputTokens) : QString()},
            {QStringLiteral("toolHeading"),
             toolNames.isEmpty() ? QString() : QStringLiteral("工具调用 (%1)").arg(toolNames.size())},
            {QStringLiteral("toolNames"), toolNames},
        });
    }
    return {
        {QStringLiteral("status"), ActionExecution::rawValue(run.status)},
        {QStringLiteral("success"), run.status == ActionExecution::ExecutionStatus::success},
        {QStringLiteral("duration"), fmt::executionDuration(run.duration)},
        {QStringLiteral("start"), fmt::executionDate(run.startTime)},
        {QStringLiteral("end"), run.endTime ? fmt::executionDate(*run.endTime) : QString()},
        {QStringLiteral("nodesHeading"),
         run.messageResults.isEmpty() ? QString() : QStringLiteral("对话节点 (%1)").arg(run.messageResults.size())},
        {QStringLiteral("nodes"), nodes},
    };
}

// --- operations -------------------------------------------------------------------------------

void MessageRowModel::storeParsedMarkdown(const QString& json)
{
    // A short text is parsed at once, while the row is still taking the message that brought
    // it; the store refreshes every row, this one too, so it waits for that to finish.
    QMetaObject::invokeMethod(
        this, [this, json, messageId = m_message.id] { writeParsedMarkdown(messageId, json); }, Qt::QueuedConnection);
}

// Takes the message's id as it was when the parse was stored, since by the time this queued call
// runs the row may show another message. A message that is no longer in the current session is
// passed over.
void MessageRowModel::writeParsedMarkdown(const QUuid& messageId, const QString& json)
{
    const std::optional<QUuid> current = m_state.currentSessionId();
    if (!current)
        return;
    const ChatSession* session = m_state.findSession(*current);
    if (!session)
        return;
    qsizetype index = -1;
    for (qsizetype i = 0; i < session->messages.size(); ++i)
        if (session->messages.at(i).id == messageId) {
            index = i;
            break;
        }
    // Writing the same parse again would refresh the rows for nothing, so an equal one stops here.
    if (index < 0 || session->messages.at(index).parsedMarkdownJSON == json)
        return;
    // In memory only: the next save of the state takes it to the store.
    m_state.modifySession(*current, AppState::SessionChange::whole,
                          [&](ChatSession& s) { s.messages[index].parsedMarkdownJSON = json; });
}

// Starts reading this message aloud, or stops whatever is being read. The handlers are set before
// the service is asked to speak, and the row marks itself as speaking last, after endSpeech has
// cleared the earlier state.
void MessageRowModel::toggleSpeech()
{
    SpeechServiceInterface& speech = SpeechRegistry::service();
    // The service's own state decides: a press stops whatever plays, also another row's speech.
    if (speech.isSpeakingOrPlaying()) {
        speech.stop();
        endSpeech();
        return;
    }
    // Speech can outlast the row, for example when the list drops it. The handlers therefore hold
    // a guarded pointer and test it on the main thread, just before use.
    QPointer<MessageRowModel> self(this);
    auto ended = [self] {
        postToMain([self] {
            if (self)
                self->endSpeech();
        });
    };
    auto failed = [self](const QString& line) {
        postToMain([self, line] {
            if (self)
                self->endSpeech(line);
        });
    };
    // The first two handlers are the same: either one ends the mark without a failure text, and
    // only the third brings a line to show.
    speech.setHandlers(ended, ended, failed);

    // The raw text is the fallback, used when no parse is stored or the stored one cannot be
    // turned into plain text.
    QString text = wholeDisplayText();
    if (m_message.parsedMarkdownJSON)
        if (const std::optional<QString> plain = plainTextFromMarkdownJSON(*m_message.parsedMarkdownJSON, true))
            text = *plain;
    // A new press leaves the last one's failure behind.
    endSpeech();
    if (m_state.ttsProvider() == AppState::TTSProvider::custom) {
        // The custom service is given a session id with the text. A row without a conversation
        // makes a new one at each press.
        const QString session = m_conversationId.isEmpty() ? uuidText(QUuid::createUuid()) : m_conversationId;
        speech.speakWithCustomService(text, messageId(), session);
    } else {
        speech.speak(text);
    }
    setSpeaking(true);
}

void MessageRowModel::startEdit()
{
    // Fills the editor before it opens, so a text left from an earlier edit is never shown. The
    // editor gets the raw content, not the display text.
    setEditedContent(m_message.content);
    setShowEditModal(true);
}

void MessageRowModel::confirmEdit()
{
    // Trimming only decides whether there is anything to send: " hi " is sent with its spaces,
    // while a text of spaces alone is dropped. The sheet closes in both cases.
    if (canEdit() && !text::trimWhitespaceAndNewlines(m_editedContent).isEmpty())
        emit edit(m_editedContent);
    setShowEditModal(false);
}

void MessageRowModel::requestRegenerate()
{
    // Checked again here, because a menu built earlier may still offer the entry after
    // regenerating became unavailable.
    if (canRegenerate())
        emit regenerate();
}

void MessageRowModel::copyMarkdown() { clipboardWriter()(wholeDisplayText()); }

void MessageRowModel::copyPlainText()
{
    // The stored parse spares parsing the text again. If it yields no plain text, the steps below
    // are taken as if there were none.
    if (m_message.parsedMarkdownJSON)
        if (const std::optional<QString> plain = plainTextFromMarkdownJSON(*m_message.parsedMarkdownJSON, false)) {
            clipboardWriter()(*plain);
            return;
        }
    // No parse kept with the message (a long answer's is kept only by a view that draws it whole,
    // and one drawn in pieces has none): its text is parsed now, a long one on a worker, and the
    // clipboard takes the plain text when it is there.
    constexpr qsizetype kParsedHere = 16 * 1024;
    const QString text = wholeDisplayText();
    // The size counts UTF-16 units: 16383 are still parsed here, 16384 go to the worker.
    if (text.size() < kParsedHere) {
        clipboardWriter()(plainTextFromMarkdownElements(MarkdownParser().parse(text), false));
        return;
    }
    // The worker holds its own copy of the text and never touches the row, so the copy completes
    // even if the row is gone by then.
    runInBackground([text] {
        QString plain = plainTextFromMarkdownElements(MarkdownParser().parse(text), false);
        postToMain([plain = std::move(plain)] { clipboardWriter()(plain); });
    });
}

void MessageRowModel::copyReasoning()
{
    clipboardWriter()(m_message.reasoningContent.value_or(QString()));
    // The exchange gives the old value, so pressing again while the feedback is showing emits no
    // second signal.
    if (!std::exchange(m_reasoningCopied, true))
        emit reasoningCopiedChanged();
    // every press schedules its own reset
    ViewClock::system()->after(kCopiedFeedbackMs, this, [this] {
        // After several presses, the first timer to fire clears the mark; those that find it
        // already cleared emit nothing.
        if (std::exchange(m_reasoningCopied, false))
            emit reasoningCopiedChanged();
    });
}

void MessageRowModel::forkSession() { m_state.forkSession(m_message.id); }

// The keys must match those given out by moreMenuItems. An unknown key does nothing.
void MessageRowModel::runMenuItem(const QString& key)
{
    if (key == QLatin1String("copyMarkdown"))
        copyMarkdown();
    else if (key == QLatin1String("copyPlainText"))
        copyPlainText();
    else if (key == QLatin1String("regenerate"))
        requestRegenerate();
    else if (key == QLatin1String("fork"))
        forkSession();
}

void MessageRowModel::showExecutionDetail(int index)
{
    if (!m_message.actions || index < 0 || index >= m_message.actions->size())
        return;
    // The sheet shows the record as it was when picked, from the next turn of the loop.
    const ActionExecution picked = m_message.actions->at(index);
    // The lambda holds a copy of the run, so the message may be replaced before it executes.
    postToMain(this, [this, picked] {
        m_selectedExecution = picked;
        emit selectedExecutionChanged();
    });
}

void MessageRowModel::closeExecutionDetail()
{
    if (!m_selectedExecution)
        return;
    m_selectedExecution.reset();
    emit selectedExecutionChanged();
}

// Only the row that is marked as speaking stops the service; otherwise scrolling any other row out
// of view would cut off the speech.
void MessageRowModel::disappear()
{
    if (m_isSpeaking)
        SpeechRegistry::service().stop();
}

// --- tool calls -------------------------------------------------------------------------------

std::optional<Message::ToolCallInfo> MessageRowModel::toolCallAt(int index) const
{
    // The index comes from the view and may be out of date, so it is checked. Callers get a copy,
    // which stays valid even if a signal they emit leads to the message being replaced.
    if (!m_message.toolCalls || index < 0 || index >= m_message.toolCalls->size())
        return std::nullopt;
    return m_message.toolCalls->at(index);
}

QVariantMap MessageRowModel::confirmationActions(int index) const
{
    const std::optional<Message::ToolCallInfo> call = toolCallAt(index);
    // An index out of range is answered for a default call, so the view still gets a map with all
    // three keys.
    return confirmationActionsOf(call.value_or(Message::ToolCallInfo()));
}

// For a pending call without a screenshot, a skill or command gets all three buttons and a web
// tool gets only approve and reject. With a screenshot, any tool gets approve and reject but never
// the lasting approval. Other tools get none.
QVariantMap MessageRowModel::confirmationActionsOf(const Message::ToolCallInfo& call)
{
    const bool pending = isPending(call);
    const bool confirmable = hasScreenshot(call) || isSkillOrCommand(call) || isWebTool(call);
    return {{QStringLiteral("approve"), pending && confirmable},
            {QStringLiteral("alwaysApprove"), pending && isSkillOrCommand(call) && !hasScreenshot(call)},
            {QStringLiteral("reject"), pending && confirmable}};
}

void MessageRowModel::approveToolCall(int index)
{
    const std::optional<Message::ToolCallInfo> call = toolCallAt(index);
    if (!call)
        return;
    // The screenshot is tested first, so a command that carries one is approved as a screenshot.
    // Web tools share the signal for skills, and a call of any other kind emits nothing.
    // rejectToolCall follows the same order.
    if (hasScreenshot(*call))
        emit approveScreenshot(uuidText(call->id));
    else if (isSkillOrCommand(*call) || isWebTool(*call))
        emit approveSkill(uuidText(call->id));
}

void MessageRowModel::alwaysApproveToolCall(int index)
{
    const std::optional<Message::ToolCallInfo> call = toolCallAt(index);
    // The same conditions as for the button in confirmationActionsOf, apart from the pending
    // state; keep the two in step.
    if (call && isSkillOrCommand(*call) && !hasScreenshot(*call))
        emit alwaysApproveSkill(uuidText(call->id));
}

void MessageRowModel::rejectToolCall(int index)
{
    const std::optional<Message::ToolCallInfo> call = toolCallAt(index);
    if (!call)
        return;
    if (hasScreenshot(*call))
        emit rejectScreenshot(uuidText(call->id));
    else if (isSkillOrCommand(*call) || isWebTool(*call))
        emit rejectSkill(uuidText(call->id));
}

void MessageRowModel::storeAbortedToolCall(const QVariant& updated)
{
    // A value of another type is ignored, so the stored call stays untouched.
    if (updated.canConvert<Message::ToolCallInfo>())
        writeBackToolCall(updated.value<Message::ToolCallInfo>(), false);
}

void MessageRowModel::storeBackgroundToolCall(const QVariant& updated)
{
    if (updated.canConvert<Message::ToolCallInfo>())
        writeBackToolCall(updated.value<Message::ToolCallInfo>(), true);
}

// Replaces one tool call in the current session's copy of this message. Both the message and the
// call are looked up by id, never by the row's own positions, and if either is missing nothing is
// written or announced.
void MessageRowModel::writeBackToolCall(const Message::ToolCallInfo& updated, bool background)
{
    const std::optional<QUuid> current = m_state.currentSessionId();
    if (!current)
        return;
    const ChatSession* session = m_state.findSession(*current);
    if (!session)
        return;
    qsizetype messageIndex = -1;
    for (qsizetype i = 0; i < session->messages.size(); ++i)
        if (session->messages.at(i).id == m_message.id) {
            messageIndex = i;
            break;
        }
    if (messageIndex < 0 || !session->messages.at(messageIndex).toolCalls)
        return;
    // Refers into the stored session, so it is used only for the search and not after
    // modifySession has changed the list.
    const QList<Message::ToolCallInfo>& calls = *session->messages.at(messageIndex).toolCalls;
    qsizetype callIndex = -1;
    for (qsizetype i = 0; i < calls.size(); ++i)
        if (calls.at(i).id == updated.id) {
            callIndex = i;
            break;
        }
    if (callIndex < 0)
        return;
    // The lambda uses the indexes and the updated call by reference, so it depends on
    // modifySession running it before it returns.
    m_state.modifySession(*current, AppState::SessionChange::whole,
                          [&](ChatSession& s) { (*s.messages[messageIndex].toolCalls)[callIndex] = updated; });
    // Emitted after the write, so a receiver that looks up the call in the session finds the new
    // one. Aborted calls, and background ones without a message id, are only stored.
    if (background && updated.infos && updated.infos->contains(kMessageIdKey))
        emit backgroundExecution(uuidText(updated.id), updated.infos->value(kMessageIdKey));
}

bool MessageRowModel::toolResultsShown(const QString& toolCallId) const
{
    // Results never opened or closed by hand count as hidden. The id is parsed into a QUuid, so
    // the case of its letters does not matter.
    return m_toolResultsShown.value(QUuid::fromString(toolCallId), false);
}

void MessageRowModel::setToolResultsShown(const QString& toolCallId, bool shown)
{
    const QUuid id = QUuid::fromString(toolCallId);
    // The contains test lets a first explicit "hidden" be recorded and announced, though it equals
    // the default; only a repeat of a recorded choice is skipped.
    if (m_toolResultsShown.value(id, false) == shown && m_toolResultsShown.contains(id))
        return;
    m_toolResultsShown.insert(id, shown);
    emit toolResultsChanged();
}

} // namespace tegu
