#pragma once
// After each message of a group session, decides which AI members answer: every member
// judges for itself (auto), or one arbitration call names who speaks. Rounds chain through a
// re-check half a second later until nobody answers, everyone is busy or the session's call
// depth reaches the limit. Main thread only.
//
// The completion of a chain runs exactly once, whichever path ends it. Diagnostic lines carry
// session ids, member names, counts and lengths, never the conversation, prompts or replies.

#include "model_client/api_response.h"
#include "state/chat_session.h"
#include "state/service_registry.h"
#include "tools/executors/action_execution_interface.h"

#include <QHash>
#include <QObject>
#include <QUuid>
#include <functional>
#include <memory>

namespace tegu {

class AIService;
class AppState;

class GroupChatService final : public QObject, public GroupChatStatusInterface {
    Q_OBJECT
public:
    using Completion = std::function<void(QList<ChatMember>)>;

    struct Dependencies {
        ActionExecutionInterface* executor = nullptr; // nullptr: ActionServices::executor at each run
        AIService* ai = nullptr;                      // nullptr: AIService::shared()
        int recheckDelayMs = 500;
    };

    explicit GroupChatService(AppState& state, QObject* parent = nullptr);
    GroupChatService(AppState& state, Dependencies dependencies, QObject* parent = nullptr);
    ~GroupChatService() override;

    void checkGroupChatReplies(double temperature, const QUuid& sessionId, const QList<ChatMember>& members,
                               Completion completion);

    // Whether the member is working on a reply in the session. Known by its id: two members
    // may bear one name, and each answers for itself.
    bool isCalling(const QUuid& sessionId, const QUuid& memberId) const;
    bool hasSessionEntry(const QUuid& sessionId) const { return m_memberCallStatus.contains(sessionId); }
    void removeSession(const QUuid& sessionId) override;
    // At quit: the replies still running are stored with `notice` in place of their text,
    // under their members' names, and whatever arrives later is dropped. No round starts after.
    void interruptAll(const QString& notice);

    static QString depthLimitNotice(qint64 maxCallDepth);

private:
    struct Chain;
    using ChainPtr = std::shared_ptr<Chain>;
    struct AutoRound;

    void check(const ChainPtr& chain);
    bool isMemberAvailable(const ChatMember& member, const QUuid& sessionId) const;
    void appendLimitNotice(const QUuid& sessionId, Message notice);
    void scheduleRecheck(const ChainPtr& chain);

    void runAutoReplyRound(const ChainPtr& chain, const ChatSession& session);
    void handleAutoReplyResult(const Result<ActionExecution, QString>& result, const ChatMember& member,
                               const std::shared_ptr<AutoRound>& round);
    void leaveRound(const std::shared_ptr<AutoRound>& round);
    void finishAutoReplyRound(const std::shared_ptr<AutoRound>& round);
    void appendMemberReply(const QUuid& sessionId, Message reply);

    void runArbitrationRound(const ChainPtr& chain, const ChatSession& session);
    void handleArbitrationResponse(const ModelResult& result, const ChainPtr& chain);
    bool isMemberAvailableForArbitration(const ChatMember& member, const QUuid& sessionId);
    void memberReply(const QUuid& sessionId, const ChatMember& member, const QList<ChatMember>& members,
                     std::function<void()> done);
    void handleMemberReplyResult(const Result<ActionExecution, QString>& result, const ChatMember& member,
                                 const QUuid& sessionId, const QUuid& placeholderId, std::function<void()> done);
    void updateReplyPlaceholder(const QUuid& sessionId, const QUuid& placeholderId, const QString& content,
                                std::optional<qint64> inputTokens, std::optional<qint64> outputTokens);
    void removeReplyPlaceholder(const QUuid& sessionId, const QUuid& placeholderId);

    void setCalling(const QUuid& sessionId, const QUuid& memberId);
    // Clears the flag only while the session's entry exists: a cleared or deleted session
    // is never given one back by a late result.
    void clearCalling(const QUuid& sessionId, const QUuid& memberId);
    void runMember(const Action& action, ActionExecutionInterface::Completion completion);
    Action temporaryAction(const QString& namePrefix, const ChatMember& member, const ChatSession& session,
                           const QString& prompt, std::optional<QUuid> modelId) const;
    // fn on the main loop's next turn, dropped when this service is gone.
    void queue(std::function<void()> fn);
    // The session's changes of one turn (placeholders of several members, replies delivered
    // together) are written in one save on the next turn, not one save each.
    void saveSoon();

    AppState& m_state;
    Dependencies m_deps;
    // session id -> member id -> working on a reply
    QHash<QUuid, QHash<QUuid, bool>> m_memberCallStatus;
    // The placeholders of the replies running, by id, with their sessions.
    QHash<QUuid, QUuid> m_placeholders;
    bool m_interrupted = false;
};

} // namespace tegu
