#pragma once
// Chat sessions and their messages: creating, opening, configuring, forking and deleting
// sessions, adding messages and writing replies into them, moving old inline screenshots to files.
// AppState forwards these operations here; the lists stay AppState's, changed through it.

#include "state/app_state.h"

namespace tegu {

class SessionManager {
public:
    explicit SessionManager(AppState& state)
        : m_state(state)
    {
    }

    void createNewSession();
    void createNewSessionWithPrompt(const Agent& agent);
    // The sidebar's new chat: current at once, so that input queued behind the click (a stalled
    // main thread) goes to it and not to the session shown before; the switch's pause, with its
    // placeholder, runs as for any new session.
    static void createNewSessionShownAtOnce(AppState& state);
    void switchToSession(const QUuid& sessionId);
    // The user's pick of a session (a sidebar row, a search result): current at once when a
    // session has the id; a switch still pending from before no longer runs.
    static void openSession(AppState& state, const QUuid& sessionId);
    void convertToGroupChat(const QUuid& sessionId);
    void updateSessionSettings(const QUuid& sessionId, const QString& title, const QString& systemPrompt,
                               qint64 contextCount, std::optional<double> similarityThreshold,
                               std::optional<qint64> maxMemoryCount, std::optional<double> temperature,
                               std::optional<QList<ChatMember>> members);
    void updateSessionMembers(const QUuid& sessionId, const QList<ChatMember>& members);
    void pinSession(const QUuid& sessionId);
    void unpinSession(const QUuid& sessionId);
    void setSessionPinned(const QUuid& sessionId, bool pinned);
    void clearCurrentSessionMessages();
    void deleteSession(const QUuid& sessionId);
    void deleteSessionsBelow(const QUuid& sessionId);
    QList<Message> copyMessageMedia(QList<Message> messages, const QUuid& ownerId) const;
    void forkSession(const QUuid& messageId, std::optional<QUuid> sessionId);
    qint64 currentSessionTokenCount() const;
    AppState::ResponseTimeSummary responseTimeStatistics(const QUuid& sessionId) const;
    std::optional<QUuid> addMessageToSession(const QUuid& sessionId, Message::MessageRole role, const QString& content,
                                             std::optional<QString> displayMsg, bool isLoading,
                                             std::optional<QStringList> images, std::optional<QString> tool_call_id,
                                             std::optional<QUuid> modelId);
    std::optional<QUuid> addMessage(Message::MessageRole role, const QString& content,
                                    std::optional<QString> displayMsg, bool isLoading,
                                    std::optional<QStringList> images, std::optional<QString> tool_call_id,
                                    std::optional<QUuid> modelId);
    void resetToolDepth(const QUuid& sessionId);
    void markFirstResponseTime(const QUuid& sessionId, std::optional<QUuid> messageId);
    void updateMessageContent(const QUuid& sessionId, const AppState::MessageUpdate& u);
    void appendToLastMessage(const QUuid& sessionId, const QString& chunk, std::optional<QUuid> messageId);
    void appendReasoningToLastMessage(const QUuid& sessionId, const QString& chunk, std::optional<QUuid> messageId);
    void migrateScreenshotsToCache();
    void handleACPSessionCreated(const QVariantMap& userInfo);
    // Leaves out of the list the sessions found unreadable when first used, kept as stored (a
    // backup the save writes), and says so; the current one among them is replaced by another
    // session, or a new one, at once.
    void setAsideUnreadable();
private:
    void createSession(const QString& title, const QString& systemPrompt, bool currentAtOnce = false);
    // Starts the switch's pause; the session becomes current at once or when the pause ends.
    void beginSwitch(const QUuid& sessionId, bool currentAtOnce);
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

    AppState& m_state;
    // Switches and picks asked so far: the end of a pause asked before another one is dropped.
    quint64 m_switches = 0;
};

} // namespace tegu
