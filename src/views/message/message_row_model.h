#pragma once
// The rules of one message row: what it shows by role and state, its action bar, popovers
// and menu, its edit dialog, its tool-call wiring, speech and the write-backs into AppState.
// The QML row binds to these properties and calls these operations; the row's eight
// callbacks into the conversation leave as signals.

#include "state/action_records.h"
#include "state/message.h"
#include "views/common/message_handle.h"
#include "views/common/message_list_model.h"
#include "views/message/tool_call_list_model.h"

#include <QColor>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>

Q_DECLARE_METATYPE(tegu::Message::ToolCallInfo)
Q_DECLARE_METATYPE(tegu::ActionExecution)

namespace tegu {

class AppState;

class MessageRowModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Inputs.
    Q_PROPERTY(QVariant message READ messageVariant WRITE setMessageVariant NOTIFY messageChanged)
    Q_PROPERTY(QVariant streamingContent READ streamingContentVariant WRITE setStreamingContentVariant NOTIFY messageChanged)
    Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY conversationIdChanged)
    // Which optional callbacks the chat screen supplies; edit and regenerate are also
    // withheld while the session's reply streams.
    Q_PROPERTY(bool editAvailable READ editAvailable WRITE setEditAvailable NOTIFY callbacksChanged)
    Q_PROPERTY(bool regenerateAvailable READ regenerateAvailable WRITE setRegenerateAvailable NOTIFY callbacksChanged)
    Q_PROPERTY(bool replyStreaming READ replyStreaming WRITE setReplyStreaming NOTIFY callbacksChanged)
    Q_PROPERTY(bool canEdit READ canEdit NOTIFY callbacksChanged)
    Q_PROPERTY(bool canRegenerate READ canRegenerate NOTIFY callbacksChanged)

    // What the message is.
    Q_PROPERTY(QString messageId READ messageId NOTIFY messageChanged)
    Q_PROPERTY(bool isUser READ isUser NOTIFY messageChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY messageChanged)
    Q_PROPERTY(QString displayText READ displayText NOTIFY messageChanged)
    // The text is the application's own error (a peer's reply quoted, a key masked with "***"):
    // drawn as it stands, never as Markdown.
    Q_PROPERTY(bool showsRawText READ showsRawText NOTIFY messageChanged)
    Q_PROPERTY(QVariant parsedMarkdownJSON READ parsedMarkdownJSON NOTIFY messageChanged)

    // Layout (pieces in their order).
    Q_PROPERTY(QString mainPiece READ mainPiece NOTIFY messageChanged) // "notice", "bubble" or "none"
    Q_PROPERTY(bool hasNotice READ hasNotice NOTIFY messageChanged)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY messageChanged)
    Q_PROPERTY(bool showsLoadingBubble READ showsLoadingBubble NOTIFY messageChanged)
    Q_PROPERTY(bool isStreamingText READ isStreamingText NOTIFY messageChanged)
    Q_PROPERTY(bool showsText READ showsText NOTIFY messageChanged)
    // the member's name the row's message holds, shown in a group session: read again as either changes
    Q_PROPERTY(QString groupNameLabel READ groupNameLabel NOTIFY groupNameLabelChanged)
    Q_PROPERTY(bool showsSideControls READ showsSideControls NOTIFY messageChanged)
    Q_PROPERTY(bool showsSpeakerButton READ showsSpeakerButton NOTIFY stateChanged)
    Q_PROPERTY(bool showsCollapseButton READ showsCollapseButton NOTIFY messageChanged)
    Q_PROPERTY(bool isSpeaking READ isSpeaking WRITE setSpeaking NOTIFY isSpeakingChanged)
    // Why the last read-aloud press of this row failed; empty when it did not.
    Q_PROPERTY(QString speechFailureText READ speechFailureText NOTIFY isSpeakingChanged)
    Q_PROPERTY(bool isCollapsed READ isCollapsed WRITE setCollapsed NOTIFY isCollapsedChanged)
    // The cards of the message's tool calls: one model for the row's life, changed by row.
    Q_PROPERTY(tegu::ToolCallListModel* toolCallRows READ toolCallRows CONSTANT)
    Q_PROPERTY(bool showsReasoningPreview READ showsReasoningPreview NOTIFY messageChanged)
    Q_PROPERTY(QString reasoningPreviewText READ reasoningPreviewText NOTIFY messageChanged)
    Q_PROPERTY(QVariantList executions READ executions NOTIFY messageChanged)
    Q_PROPERTY(bool showsActionBar READ showsActionBar NOTIFY messageChanged)

    // Media.
    Q_PROPERTY(QStringList attachedImages READ attachedImages NOTIFY messageChanged)
    Q_PROPERTY(QStringList cachedImagePaths READ cachedImagePaths NOTIFY messageChanged)
    Q_PROPERTY(QStringList videoPaths READ videoPaths NOTIFY messageChanged)
    Q_PROPERTY(QStringList generatedImages READ generatedImages NOTIFY messageChanged)

    // Environment.
    Q_PROPERTY(int renderMode READ renderMode NOTIFY stateChanged)
    Q_PROPERTY(QString currentSessionId READ currentSessionId NOTIFY stateChanged)
    Q_PROPERTY(QColor cardBackgroundColor READ cardBackgroundColor NOTIFY stateChanged)

    // Action bar.
    Q_PROPERTY(QString timeText READ timeText NOTIFY messageChanged)
    Q_PROPERTY(bool showsUserGroup READ showsUserGroup NOTIFY messageChanged)
    Q_PROPERTY(bool showsAnswerGroup READ showsAnswerGroup NOTIFY messageChanged)
    Q_PROPERTY(QString tokenCountLabel READ tokenCountLabel NOTIFY messageChanged) // empty: no item
    Q_PROPERTY(bool showsReasoningButton READ showsReasoningButton NOTIFY messageChanged)
    Q_PROPERTY(QString memoryCountLabel READ memoryCountLabel NOTIFY messageChanged) // empty: no item

    // Popovers, sheets and menu.
    Q_PROPERTY(bool showTokenPopover READ showTokenPopover WRITE setShowTokenPopover NOTIFY flagsChanged)
    Q_PROPERTY(bool showMemoryPopover READ showMemoryPopover WRITE setShowMemoryPopover NOTIFY flagsChanged)
    Q_PROPERTY(bool showReasoningModal READ showReasoningModal WRITE setReasoningModal NOTIFY flagsChanged)
    Q_PROPERTY(bool showEditModal READ showEditModal WRITE setShowEditModal NOTIFY flagsChanged)
    Q_PROPERTY(QString editedContent READ editedContent WRITE setEditedContent NOTIFY editedContentChanged)
    Q_PROPERTY(QString editCharacterCount READ editCharacterCount NOTIFY editedContentChanged)
    Q_PROPERTY(QVariantList tokenRows READ tokenRows NOTIFY messageChanged)
    Q_PROPERTY(QVariantList memoryRows READ memoryRows NOTIFY messageChanged)
    Q_PROPERTY(QString reasoningText READ reasoningText NOTIFY messageChanged)
    // The reasoning sheet's copy was pressed in the last moment (its button says so).
    Q_PROPERTY(bool reasoningCopied READ reasoningCopied NOTIFY reasoningCopiedChanged)
    Q_PROPERTY(QVariantList moreMenuItems READ moreMenuItems NOTIFY callbacksChanged)
    Q_PROPERTY(QVariant selectedExecution READ selectedExecutionVariant NOTIFY selectedExecutionChanged)
    Q_PROPERTY(QVariantMap executionDetail READ executionDetail NOTIFY selectedExecutionChanged)

public:
    static constexpr int kMaxMemoryContentLength = 16;
    static constexpr int kMaxResultDescLength = 50;
    static constexpr int kCopiedFeedbackMs = 1500;
    // The most of a streaming reply's text a row holds (its head): the list draws a long reply
    // from pieces of its own, so the row's copy serves for what it asks of the text (empty or
    // not, how it begins), a short reply whole.
    static constexpr qsizetype kHeldStreamChars = 16 * 1024;

    explicit MessageRowModel(AppState& state, QObject* parent = nullptr);
    explicit MessageRowModel(QObject* parent = nullptr);
    ~MessageRowModel() override;
    static void setAppState(AppState* state);

    void setMessage(const Message& message);
    const Message& message() const { return m_message; }
    QVariant messageVariant() const { return QVariant::fromValue(m_message); }
    void setMessageVariant(const QVariant& value);
    void setStreamingContent(std::optional<QString> text);
    QVariant streamingContentVariant() const { return m_streaming ? QVariant(*m_streaming) : QVariant(); }
    void setStreamingContentVariant(const QVariant& value);
    QString conversationId() const { return m_conversationId; }
    void setConversationId(const QString& id);
    bool editAvailable() const { return m_editAvailable; }
    void setEditAvailable(bool v);
    bool regenerateAvailable() const { return m_regenerateAvailable; }
    void setRegenerateAvailable(bool v);
    bool replyStreaming() const { return m_replyStreaming; }
    void setReplyStreaming(bool v);
    bool canEdit() const { return m_editAvailable && !m_replyStreaming; }
    bool canRegenerate() const { return m_regenerateAvailable && !m_replyStreaming; }

    QString messageId() const;
    bool isUser() const { return m_message.role == Message::MessageRole::user; }
    bool isLoading() const { return m_message.isLoading; }
    QString displayText() const;
    // What the copy and speech actions take: displayText() of the message as the state holds it.
    QString wholeDisplayText() const;
    bool showsRawText() const;
    QVariant parsedMarkdownJSON() const;

    QString mainPiece() const;
    bool hasNotice() const { return m_message.displayMsg.has_value(); }
    // A notice may quote a server's error.
    QString noticeText() const;
    bool showsLoadingBubble() const;
    bool isStreamingText() const;
    bool showsText() const { return !displayText().isEmpty(); }
    QString groupNameLabel() const;
    bool showsSideControls() const;
    bool showsSpeakerButton() const;
    bool showsCollapseButton() const;
    bool isSpeaking() const { return m_isSpeaking; }
    void setSpeaking(bool v);
    QString speechFailureText() const { return m_speechFailure; }
    bool isCollapsed() const { return m_isCollapsed; }
    void setCollapsed(bool v);
    ToolCallListModel* toolCallRows() const { return m_toolCallRows; }
    bool showsReasoningPreview() const;
    QString reasoningPreviewText() const;
    QVariantList executions() const;
    bool showsActionBar() const;

    QStringList attachedImages() const;
    QStringList cachedImagePaths() const;
    QStringList videoPaths() const;
    QStringList generatedImages() const;

    int renderMode() const;
    QString currentSessionId() const;
    QColor cardBackgroundColor() const;

    QString timeText() const;
    bool showsUserGroup() const { return isUser() && !isLoading(); }
    bool showsAnswerGroup() const { return !isUser() && !isLoading() && !m_streaming; }
    QString tokenCountLabel() const;
    bool showsReasoningButton() const;
    QString memoryCountLabel() const;

    bool showTokenPopover() const { return m_showTokenPopover; }
    void setShowTokenPopover(bool v);
    bool showMemoryPopover() const { return m_showMemoryPopover; }
    void setShowMemoryPopover(bool v);
    bool showReasoningModal() const { return m_showReasoningModal; }
    Q_INVOKABLE void setReasoningModal(bool v);
    bool showEditModal() const { return m_showEditModal; }
    void setShowEditModal(bool v);
    QString editedContent() const { return m_editedContent; }
    void setEditedContent(const QString& text);
    QString editCharacterCount() const;
    QVariantList tokenRows() const;
    QVariantList memoryRows() const;
    QString reasoningText() const;
    bool reasoningCopied() const { return m_reasoningCopied; }
    QVariantList moreMenuItems() const;
    const std::optional<ActionExecution>& selectedExecution() const { return m_selectedExecution; }
    QVariant selectedExecutionVariant() const;
    QVariantMap executionDetail() const;

    // --- operations -------------------------------------------------------------------------
    Q_INVOKABLE void storeParsedMarkdown(const QString& json);
    Q_INVOKABLE void toggleCollapsed() { setCollapsed(!m_isCollapsed); }
    Q_INVOKABLE void toggleSpeech();
    Q_INVOKABLE void toggleTokenPopover() { setShowTokenPopover(!m_showTokenPopover); }
    Q_INVOKABLE void toggleMemoryPopover() { setShowMemoryPopover(!m_showMemoryPopover); }
    Q_INVOKABLE void startEdit();
    Q_INVOKABLE void cancelEdit() { setShowEditModal(false); }
    Q_INVOKABLE void confirmEdit();
    Q_INVOKABLE void requestRegenerate();
    Q_INVOKABLE void copyMarkdown();
    Q_INVOKABLE void copyPlainText();
    // The whole reasoning as the message holds it, not the first part its sheet shows.
    Q_INVOKABLE void copyReasoning();
    Q_INVOKABLE void forkSession();
    // The more menu's item with this key ("copyMarkdown", "copyPlainText", "regenerate", "fork").
    Q_INVOKABLE void runMenuItem(const QString& key);
    Q_INVOKABLE void showExecutionDetail(int index);
    Q_INVOKABLE void closeExecutionDetail();
    // The hover handler of the row.
    Q_INVOKABLE void setHovering(bool hovering) { m_isHovering = hovering; }
    // The row leaves the screen.
    Q_INVOKABLE void disappear();

    // Tool-call wiring: which confirmation actions a card gets ("approve", "alwaysApprove", "reject").
    Q_INVOKABLE QVariantMap confirmationActions(int index) const;
    static QVariantMap confirmationActionsOf(const Message::ToolCallInfo& call);
    Q_INVOKABLE void approveToolCall(int index);
    Q_INVOKABLE void alwaysApproveToolCall(int index);
    Q_INVOKABLE void rejectToolCall(int index);
    Q_INVOKABLE void storeAbortedToolCall(const QVariant& updated);
    Q_INVOKABLE void storeBackgroundToolCall(const QVariant& updated);
    Q_INVOKABLE bool toolResultsShown(const QString& toolCallId) const;
    Q_INVOKABLE void setToolResultsShown(const QString& toolCallId, bool shown);

    // Clipboard writer (tests replace it); the default puts plain text on the clipboard.
    static void setClipboardWriter(std::function<void(const QString&)> writer);

signals:
    void messageChanged();
    void conversationIdChanged();
    void callbacksChanged();
    void stateChanged();
    void groupNameLabelChanged();
    void isSpeakingChanged();
    void isCollapsedChanged();
    void flagsChanged();
    void editedContentChanged();
    void selectedExecutionChanged();
    void toolResultsChanged();
    void reasoningCopiedChanged();

    // The row's callbacks into the conversation.
    void approveScreenshot(const QString& toolCallId);
    void rejectScreenshot(const QString& toolCallId);
    void approveSkill(const QString& toolCallId);
    void alwaysApproveSkill(const QString& toolCallId);
    void rejectSkill(const QString& toolCallId);
    void regenerate();
    void edit(const QString& text);
    void backgroundExecution(const QString& toolCallId, const QString& messageId);

private:
    void writeParsedMarkdown(const QUuid& messageId, const QString& json);
    // One popover, sheet or modal flag; flagsChanged when it changes.
    void setFlag(bool& flag, bool v);
    void writeBackToolCall(const Message::ToolCallInfo& updated, bool background);
    // Ends the row's speech: stopped or done (no line), or failed with one.
    void endSpeech(const QString& failure = {});
    std::optional<Message::ToolCallInfo> toolCallAt(int index) const;

    AppState& m_state;
    Message m_message;
    std::optional<QString> m_streaming;
    QString m_conversationId;
    bool m_editAvailable = false;
    bool m_regenerateAvailable = false;
    bool m_replyStreaming = false;
    bool m_isSpeaking = false;
    QString m_speechFailure;
    bool m_isCollapsed = false;
    bool m_isHovering = false;
    bool m_showTokenPopover = false;
    bool m_showMemoryPopover = false;
    bool m_showReasoningModal = false;
    bool m_reasoningCopied = false;
    bool m_showEditModal = false;
    QString m_editedContent;
    QHash<QUuid, bool> m_toolResultsShown;
    std::optional<ActionExecution> m_selectedExecution;
    ToolCallListModel* m_toolCallRows = new ToolCallListModel(this);
};

} // namespace tegu
