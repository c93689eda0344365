/*
 * Lets the AI members of a group chat answer one another until nobody speaks or the session's
 * toolDepth reaches the call depth limit. checkGroupChatReplies() packs its arguments into a
 * Chain, and check() runs its guards before starting one round: self-judgement asks each free
 * member whether it wants to reply, arbitration asks one model who should. A round with speakers
 * schedules another check() of the same chain, otherwise the chain's completion runs. Messages
 * produced by results are written through queue(), in posting order, and m_memberCallStatus keeps
 * a busy member from being asked again. Once m_interrupted is set, those queued writes do nothing.
 */
#include "group_chat/group_chat_service.h"

#include "group_chat/group_chat_prompts.h"
#include "model_client/ai_service.h"
#include "platform/log.h"
#include "state/app_state.h"
#include "state/save_policy.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[GroupChatService] ");

using group_chat::kUserMemberName;
using group_chat::nameList;

QString idText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// A session that is gone reads as depth 0, the same as one with no depth set. A round that ends
// after its session was deleted can therefore schedule one more check, and check() then ends the
// chain because it finds no session.
qint64 depthOf(const ChatSession* session)
{
    return session ? session->toolDepth.value_or(0) : 0;
}

Message newMessage(Message::MessageRole role, const QString& content)
{
    return Message(QUuid::createUuid(), role, content); // stamped now, not loading
}

// Sums over every result of the run; absent counts are 0.
std::pair<qint64, qint64> tokenSums(const ActionExecution& execution)
{
    qint64 in = 0;
    qint64 out = 0;
    for (const ActionExecution::MessageResult& r : execution.messageResults) {
        in += r.inputTokens.value_or(0);
        out += r.outputTokens.value_or(0);
    }
    return {in, out};
}

// The run's final reply, or none when it ended without an assistant result.
std::optional<QString> finalReply(const ActionExecution& execution)
{
    // Only the last result counts: a run that ends on a tool result gives none, even when an
    // assistant text came before it.
    if (execution.messageResults.isEmpty() || execution.messageResults.last().role != Message::MessageRole::assistant)
        return std::nullopt;
    return execution.messageResults.last().content;
}

// A reply that says nothing: none, blank, or the word null.
bool isSilent(const std::optional<QString>& normalized)
{
    // normalizeReply() hands a blank reply on as an empty string, so the blank test here is what
    // stops an empty message from being added.
    return !normalized || normalized->trimmed().isEmpty() || *normalized == QStringLiteral("null");
}

// The first configured model with this id.
std::optional<AIModel> modelWithId(const AppState& state, const std::optional<QUuid>& id)
{
    // There is no fallback to another model: a missing or unknown id gives none. The result is a
    // copy, so it doesn't depend on the model list staying unchanged.
    if (!id)
        return std::nullopt;
    for (const AIModel& candidate : state.models()) {
        if (candidate.id == *id)
            return candidate;
    }
    return std::nullopt;
}

} // namespace

// One chain of checks: what every re-check is given again, and its completion, run once.
struct GroupChatService::Chain {
    // Used for the arbitration request only; the actions built for members don't carry it.
    double temperature = 0;
    QUuid sessionId;
    QList<ChatMember> members;
    Completion completion;
    bool completed = false;

    // The flag is set before the call, so a completion that leads back here finds the chain
    // finished. Moving the function out also releases whatever it captured as soon as it has run.
    void complete(QList<ChatMember> result)
    {
        if (completed)
            return;
        completed = true;
        Completion fn = std::move(completion);
        if (fn)
            fn(std::move(result));
    }
};

// One self-judgement round: the members still running (the loop holds one count) and who replied.
struct GroupChatService::AutoRound {
    ChainPtr chain;
    // Starts at 1 for the loop in runAutoReplyRound(). With two members it rises to 3; if both
    // finish while the loop is still running it falls back to 1, and only the loop's own
    // leaveRound() brings it to 0. Starting at 0, the first immediate result would end the round
    // before the second member was asked.
    int pending = 1;
    QList<ChatMember> replied;
};

// With empty dependencies, member runs use ActionServices::executor and arbitration uses
// AIService::shared().
GroupChatService::GroupChatService(AppState& state, QObject* parent)
    : GroupChatService(state, Dependencies{}, parent)
{
}

GroupChatService::GroupChatService(AppState& state, Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_state(state)
    , m_deps(dependencies)
{
}

GroupChatService::~GroupChatService() = default;

QString GroupChatService::depthLimitNotice(qint64 maxCallDepth)
{
    return QStringLiteral("抱歉，当前会话已达到最大调用深度（") + QString::number(maxCallDepth)
        + QStringLiteral("），为避免 Token 浪费，如需继续工作，需要您回复“继续”。");
}

// An unknown session or member counts as not calling, and the lookup adds no entry.
bool GroupChatService::isCalling(const QUuid& sessionId, const QUuid& memberId) const
{
    const auto it = m_memberCallStatus.constFind(sessionId);
    return it != m_memberCallStatus.cend() && it->value(memberId, false);
}

// Drops the busy flags only. Results still on their way find no entry in clearCalling(), and their
// message edits go to modifySession() as usual.
void GroupChatService::removeSession(const QUuid& sessionId)
{
    m_memberCallStatus.remove(sessionId);
}

void GroupChatService::interruptAll(const QString& notice)
{
    if (m_interrupted)
        return;
    // Set before the placeholders are touched and never reset: from here on check() ends chains at
    // once, and queued appends, updates and removals return without writing, so a late result
    // can't change what is stored below.
    m_interrupted = true;
    bool changed = false;
    // m_placeholders maps a message id to its session id. A reply that already has content or a
    // displayMsg keeps it and only loses its loading mark.
    for (auto it = m_placeholders.cbegin(); it != m_placeholders.cend(); ++it) {
        const QUuid placeholderId = it.key();
        changed |= m_state.modifySession(it.value(), AppState::SessionChange::whole, [&](ChatSession& s) {
            for (Message& message : s.messages) {
                if (message.id != placeholderId || !message.isLoading)
                    continue;
                message.isLoading = false;
                if (message.content.isEmpty() && !message.displayMsg)
                    message.displayMsg = notice;
                break;
            }
        });
    }
    m_placeholders.clear();
    if (changed) {
        logLine(kTag + QStringLiteral("Member replies still running are stored as interrupted"));
        // Saved directly, where the other edits in this class go through the save policy in
        // saveSoon().
        m_state.saveData();
    }
}

void GroupChatService::setCalling(const QUuid& sessionId, const QUuid& memberId)
{
    m_memberCallStatus[sessionId][memberId] = true;
}

void GroupChatService::clearCalling(const QUuid& sessionId, const QUuid& memberId)
{
    // Looks the session up with find() because operator[] would bring back an entry that
    // removeSession() has dropped.
    const auto it = m_memberCallStatus.find(sessionId);
    if (it != m_memberCallStatus.end())
        (*it)[memberId] = false;
}

// Runs fn later from this object's event loop, even when called on the same thread, and drops it
// if the object is destroyed first. Calls run in the order they were posted; the self-judgement
// round relies on that to have its replies stored before finishAutoReplyRound() reads the depth.
void GroupChatService::queue(std::function<void()> fn)
{
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void GroupChatService::saveSoon()
{
    m_state.savePolicy().request(SavePolicy::Timing::turn);
}

// An injected executor goes before the application's. With neither, the completion runs before
// this method returns, so callers must have their flags and counters set before they call.
void GroupChatService::runMember(const Action& action, ActionExecutionInterface::Completion completion)
{
    ActionExecutionInterface* executor = m_deps.executor ? m_deps.executor : ActionServices::executor;
    if (!executor) {
        completion(Result<ActionExecution, QString>::err(QStringLiteral("未找到配置的 AI 模型")));
        return;
    }
    // A late result after this service is gone is dropped.
    QPointer<GroupChatService> self(this);
    // The completions passed in use a bare this, so they may run only behind the self check.
    executor->executeAction(action, m_state, true, [self, completion](Result<ActionExecution, QString> result) {
        if (self)
            completion(std::move(result));
    });
}

// Makes a one-off action whose single user message is the prompt. Tools, memory settings, context
// count and system prompt come from the session; the member's own systemPrompt is already part of
// the prompt text. The caller picks the model.
Action GroupChatService::temporaryAction(const QString& namePrefix, const ChatMember& member,
                                         const ChatSession& session, const QString& prompt,
                                         std::optional<QUuid> modelId) const
{
    Action a;
    a.id = QUuid::createUuid();
    // Milliseconds become seconds with a fraction for the name: 1700000000123 ends it with
    // 1700000000.123.
    const double seconds = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    a.name = namePrefix + member.name + QLatin1Char('_') + QString::number(seconds, 'g', QLocale::FloatingPointShortest);
    a.messages = {newMessage(Message::MessageRole::user, prompt)};
    a.selectedModelId = modelId;
    a.selectedToolIds = session.selectedToolIds;
    a.selectedMemoryLibraryIds = session.selectedMemoryLibraryIds;
    a.systemPrompt = session.systemPrompt;
    a.contextCount = session.contextCount;
    a.memorySimilarityThreshold = session.memorySimilarityThreshold;
    a.maxMemoryCount = session.maxMemoryCount;
    a.isScheduled = false;
    a.createdAt = QDateTime::currentDateTimeUtc();
    return a;
}

// --- the check ---------------------------------------------------------------------------

void GroupChatService::checkGroupChatReplies(double temperature, const QUuid& sessionId,
                                             const QList<ChatMember>& members, Completion completion)
{
    // The member list is copied once and used for every re-check, so members added to the session
    // later don't join this chain. The first check runs right here, which means the completion can
    // be called before this method returns.
    auto chain = std::make_shared<Chain>();
    chain->temperature = temperature;
    chain->sessionId = sessionId;
    chain->members = members;
    chain->completion = std::move(completion);
    check(chain);
}

void GroupChatService::scheduleRecheck(const ChainPtr& chain)
{
    // With this as the context object, the timer doesn't fire after the service is destroyed. The
    // captured pointer keeps the chain alive while it waits.
    QTimer::singleShot(m_deps.recheckDelayMs, this, [this, chain]() { check(chain); });
}

bool GroupChatService::isMemberAvailable(const ChatMember& member, const QUuid& sessionId) const
{
    if (member.name == kUserMemberName)
        return false;
    if (isCalling(sessionId, member.id)) {
        logLine(kTag + QStringLiteral("Member ") + member.name + QStringLiteral(" is already calling, skipping"));
        return false;
    }
    return true;
}

// Each guard that stops the chain completes it with an empty list, since a return without
// complete() would leave the caller waiting. A re-check passes through the same guards, so a
// session deleted or a limit reached between rounds is noticed here.
void GroupChatService::check(const ChainPtr& chain)
{
    if (m_interrupted) {
        chain->complete({});
        return;
    }
    const QUuid& sessionId = chain->sessionId;
    logLine(kTag + QStringLiteral("Checking reply for session %1 with %2 members")
                       .arg(idText(sessionId))
                       .arg(chain->members.size()));
    if (chain->members.isEmpty()) {
        logLine(kTag + QStringLiteral("No chat members to check"));
        chain->complete({});
        return;
    }
    // This list only decides whether to go on and feeds the log. The round tests the members
    // again, and its prompt names all of chain->members, busy ones and the user included.
    QList<ChatMember> available;
    for (const ChatMember& m : chain->members) {
        if (isMemberAvailable(m, sessionId))
            available.append(m);
    }
    logLine(kTag + QStringLiteral("Available members to check: ") + nameList(available));
    if (available.isEmpty()) {
        logLine(kTag + QStringLiteral("All members are currently calling, skipping check"));
        chain->complete({});
        return;
    }
    const ChatSession* found = m_state.findSession(sessionId);
    if (!found) {
        logLine(kTag + QStringLiteral("Session not found for id: ") + idText(sessionId));
        chain->complete({});
        return;
    }
    // A copy, because the found session belongs to the state and can change while the round is
    // being started. It also gives every member of a self-judgement round the same conversation to
    // judge.
    const ChatSession session = *found;
    if (session.messages.isEmpty()) {
        logLine(kTag + QStringLiteral("No messages to check"));
        chain->complete({});
        return;
    }
    const qint64 d = depthOf(&session);
    const qint64 m = m_state.maxCallDepth();
    // The limit itself is already too deep: with a limit of 10, a session at depth 9 goes on and
    // one at depth 10 stops.
    if (d >= m) {
        logLine(kTag + QStringLiteral("Call depth limit reached: %1 >= %2").arg(d).arg(m));
        // The text goes into displayMsg and content stays empty, so transcript() leaves the notice
        // out of later prompts.
        Message notice = newMessage(Message::MessageRole::user, QString());
        notice.displayMsg = depthLimitNotice(m_state.maxCallDepth());
        // The notice is only posted here, so the chain's completion runs before it is in the
        // session.
        queue([this, sessionId, notice]() { appendLimitNotice(sessionId, notice); });
        chain->complete({});
        return;
    }
    logLine(kTag + QStringLiteral("messages：%1 messages").arg(session.messages.size()));
    if (m_state.groupChatReplyMode() == AppState::GroupChatReplyMode::arbitration) {
        logLine(kTag + QStringLiteral("Using arbitration mode"));
        runArbitrationRound(chain, session);
    } else {
        logLine(kTag + QStringLiteral("Using auto reply mode"));
        runAutoReplyRound(chain, session);
    }
}

void GroupChatService::appendLimitNotice(const QUuid& sessionId, Message notice)
{
    // Tested again here because the interruption can come between posting and running. The notice
    // doesn't raise toolDepth, unlike a member's reply.
    if (m_interrupted)
        return;
    if (m_state.modifySession(sessionId, AppState::SessionChange::tail,
                              [&](ChatSession& s) { s.messages.append(std::move(notice)); }))
        saveSoon();
}

// --- self-judgement ----------------------------------------------------------------------

void GroupChatService::runAutoReplyRound(const ChainPtr& chain, const ChatSession& session)
{
    auto round = std::make_shared<AutoRound>();
    round->chain = chain;
    const QUuid sessionId = chain->sessionId;
    const qint64 d = depthOf(&session);
    const qint64 m = m_state.maxCallDepth();
    if (d >= m) {
        logLine(kTag + QStringLiteral("Call depth limit reached in auto mode: %1 >= %2").arg(d).arg(m));
        chain->complete({});
        return;
    }
    for (const ChatMember& member : chain->members) {
        if (member.name == kUserMemberName)
            continue;
        if (isCalling(sessionId, member.id)) {
            logLine(kTag + QStringLiteral("Member ") + member.name + QStringLiteral(" is already calling, skipping in auto mode"));
            continue;
        }
        // Counted and marked busy before the run starts, because runMember() may deliver its
        // result at once. Marking the member afterwards would set the flag again after the result
        // had cleared it, and the member would be skipped from then on.
        ++round->pending;
        setCalling(sessionId, member.id);
        const QString prompt = group_chat::autoReplyPrompt(session.messages, member, chain->members);
        logLine(kTag + QStringLiteral("Auto reply prompt for %1: %2 characters").arg(member.name).arg(prompt.size()));
        // The member's own model goes first, then the session's. When neither is set the action
        // goes out without a model id.
        const std::optional<QUuid> modelId = member.selectedModelId ? member.selectedModelId : session.selectedModelId;
        const Action action = temporaryAction(QStringLiteral("群聊自判断_"), member, session, prompt, modelId);
        runMember(action, [this, member, round](Result<ActionExecution, QString> result) {
            handleAutoReplyResult(result, member, round);
        });
    }
    // Gives back the loop's own count. When every member was skipped this is the only count, so
    // the round finishes with nobody replied and the chain still completes.
    leaveRound(round);
}

// A failure, a missing final reply and a silent answer are only logged; nothing is added to the
// session for them. All paths meet at the end, where the member is freed and the round's count
// goes down.
void GroupChatService::handleAutoReplyResult(const Result<ActionExecution, QString>& result, const ChatMember& member,
                                             const std::shared_ptr<AutoRound>& round)
{
    const QUuid sessionId = round->chain->sessionId;
    if (result.isErr()) {
        logLine(kTag + QStringLiteral("Failed to execute auto reply check for ") + member.name + QStringLiteral(": ")
                + escapedForLog(result.error()));
    } else {
        const ActionExecution& execution = result.value();
        logLine(kTag + member.name + QStringLiteral(" auto reply check completed"));
        const std::optional<QString> last = finalReply(execution);
        if (!last) {
            logLine(kTag + member.name + QStringLiteral(" did not provide valid response"));
        } else {
            const std::optional<QString> reply = group_chat::normalizeReply(*last);
            if (isSilent(reply)) {
                logLine(kTag + member.name + QStringLiteral(" decided not to reply"));
            } else {
                const auto [in, out] = tokenSums(execution);
                Message message = newMessage(Message::MessageRole::assistant, *reply);
                message.inputTokens = in;
                message.outputTokens = out;
                message.name = member.name;
                // Posted before leaveRound() below can post the end of the round, so the depth
                // read there already counts this reply.
                queue([this, sessionId, message]() { appendMemberReply(sessionId, message); });
                round->replied.append(member);
                logLine(kTag + member.name + QStringLiteral(" replied: %1 characters").arg(reply->size()));
            }
        }
    }
    clearCalling(sessionId, member.id);
    leaveRound(round);
}

void GroupChatService::leaveRound(const std::shared_ptr<AutoRound>& round)
{
    // Results may arrive in any order; whichever brings the count to 0 posts the end of the round,
    // once.
    if (--round->pending == 0)
        queue([this, round]() { finishAutoReplyRound(round); });
}

void GroupChatService::appendMemberReply(const QUuid& sessionId, Message reply)
{
    if (m_interrupted)
        return;
    // Each reply adds one to the depth, not each round. The limit isn't tested here, so a round
    // can pass it: at depth 3 with a limit of 4, three replies end at 6.
    if (m_state.modifySession(sessionId, AppState::SessionChange::tail, [&](ChatSession& s) {
            s.messages.append(std::move(reply));
            s.toolDepth = s.toolDepth.value_or(0) + 1;
        }))
        saveSoon();
}

void GroupChatService::finishAutoReplyRound(const std::shared_ptr<AutoRound>& round)
{
    const ChainPtr& chain = round->chain;
    logLine(kTag + QStringLiteral("Auto reply check completed. %1 members replied.").arg(round->replied.size()));
    if (!round->replied.isEmpty()) {
        // Read from the state, not from the round's session copy, which still holds the depth from
        // before the replies.
        const qint64 d = depthOf(m_state.findSession(chain->sessionId));
        if (d < m_state.maxCallDepth()) {
            logLine(kTag + QStringLiteral("Members replied, checking for further replies (current depth: %1)").arg(d));
            scheduleRecheck(chain);
            return;
        }
        // The chain stops here without a notice in the session. check() adds one when a later call
        // finds the depth at the limit.
        logLine(kTag + QStringLiteral("Call depth limit reached, stopping further checks"));
    }
    // The list covers this last round only. It is empty when nobody replied, even if earlier
    // rounds of the chain had speakers, and holds members only when the depth limit stopped the
    // chain.
    chain->complete(round->replied);
}

// --- arbitration -------------------------------------------------------------------------

void GroupChatService::runArbitrationRound(const ChainPtr& chain, const ChatSession& session)
{
    const qint64 d = depthOf(&session);
    const qint64 m = m_state.maxCallDepth();
    if (d >= m) {
        logLine(kTag + QStringLiteral("Call depth limit reached in arbitration mode: %1 >= %2").arg(d).arg(m));
        chain->complete({});
        return;
    }
    const QString prompt = group_chat::arbitrationPrompt(session.messages, chain->members);
    logLine(kTag + QStringLiteral("Arbitration prompt: %1 characters").arg(prompt.size()));

    std::optional<QUuid> modelId;
    // In custom mode a missing or unknown id isn't replaced by the session's model; the chain ends
    // below instead.
    if (m_state.arbitrationModelMode() == AppState::ArbitrationModelMode::custom) {
        modelId = m_state.customArbitrationModelId();
    } else if (const ChatSession* again = m_state.findSession(chain->sessionId)) {
        modelId = again->selectedModelId;
    }
    const std::optional<AIModel> model = modelWithId(m_state, modelId);
    if (!model) {
        logLine(kTag + QStringLiteral("No arbitration model available"));
        chain->complete({});
        return;
    }
    logLine(kTag + QStringLiteral("Using arbitration model: ") + model->name);
    AIService& ai = m_deps.ai ? *m_deps.ai : AIService::shared();
    QPointer<GroupChatService> self(this);
    // The prompt is sent as the only message, since it already holds the conversation. The lambda
    // owns a share of the chain, which keeps it alive until the answer comes.
    ai.sendRequest({newMessage(Message::MessageRole::user, prompt)}, std::nullopt, *model, chain->temperature, {},
                   std::nullopt, {}, [self, chain](ModelResult result) {
                       // Delivered on the main thread; a service gone meanwhile still ends the chain.
                       if (!self) {
                           chain->complete({});
                           return;
                       }
                       self->handleArbitrationResponse(result, chain);
                   });
}

// A failed request or an unreadable answer ends the chain without another try. A readable answer
// starts a reply for each chosen member that is free and goes on without waiting for those
// replies.
void GroupChatService::handleArbitrationResponse(const ModelResult& result, const ChainPtr& chain)
{
    if (result.isErr()) {
        logLine(kTag + QStringLiteral("Failed to get AI response: ") + escapedForLog(result.error().localizedDescription()));
        chain->complete({});
        return;
    }
    logLine(kTag + QStringLiteral("AI response: %1 characters").arg(result.value().content.size()));
    const std::optional<QStringList> names = group_chat::parseMemberNames(result.value().content);
    if (!names) {
        logLine(kTag + QStringLiteral("Failed to parse AI response"));
        chain->complete({});
        return;
    }
    logLine(kTag + QStringLiteral("Members to reply: ") + escapedForLog(nameList(*names)));
    const QList<ChatMember> selected = group_chat::membersNamed(chain->members, *names);
    logLine(kTag + QStringLiteral("Identified %1 members to reply").arg(selected.size()));
    // The test also marks each member it accepts as busy, so every member in kept must go through
    // memberReply(), whose done callback clears the mark.
    QList<ChatMember> kept;
    for (const ChatMember& member : selected) {
        if (isMemberAvailableForArbitration(member, chain->sessionId))
            kept.append(member);
    }
    logLine(kTag + QStringLiteral("Available members to reply: ") + nameList(kept));
    if (kept.isEmpty()) {
        chain->complete({});
        return;
    }
    const QUuid sessionId = chain->sessionId;
    for (const ChatMember& member : kept) {
        memberReply(sessionId, member, chain->members, [this, member, sessionId]() { clearCalling(sessionId, member.id); });
    }
    // memberReply() raises the depth before it starts the run, so this already counts replies
    // still being written: depth 2 with two members started reads 4. The re-check may find those
    // members still busy and skips them.
    const qint64 d = depthOf(m_state.findSession(sessionId));
    if (d < m_state.maxCallDepth()) {
        logLine(kTag + QStringLiteral("Members replied, checking for further replies (current depth: %1)").arg(d));
        scheduleRecheck(chain);
        return;
    }
    logLine(kTag + QStringLiteral("Call depth limit reached, stopping further checks"));
    // The replies of these members may still be running when the completion receives the list.
    chain->complete(kept);
}

// Unlike isMemberAvailable(), this also claims the member: a true result leaves it marked as
// calling. Call it only when a reply will follow.
bool GroupChatService::isMemberAvailableForArbitration(const ChatMember& member, const QUuid& sessionId)
{
    // The member standing for the user is never made to speak: no AI writes in the user's name.
    if (member.name == kUserMemberName)
        return false;
    if (isCalling(sessionId, member.id)) {
        logLine(kTag + QStringLiteral("Member ") + member.name
                + QStringLiteral(" is already calling, skipping in arbitration mode"));
        return false;
    }
    setCalling(sessionId, member.id);
    return true;
}

// Runs done on every way out, at once or when the result arrives, because it frees the member
// claimed by isMemberAvailableForArbitration().
void GroupChatService::memberReply(const QUuid& sessionId, const ChatMember& member, const QList<ChatMember>& members,
                                   std::function<void()> done)
{
    logLine(kTag + member.name + QStringLiteral(" is replying in session ") + idText(sessionId));
    const ChatSession* found = m_state.findSession(sessionId);
    if (!found) {
        logLine(kTag + QStringLiteral("Session not found for id: ") + idText(sessionId));
        done();
        return;
    }
    // Copied before the placeholder is added, so the prompt below is built from the conversation
    // without it.
    const ChatSession session = *found;
    const qint64 d = depthOf(&session);
    const qint64 m = m_state.maxCallDepth();
    // Tested per member because each one started before it in the same round raised the depth: at
    // depth 3 with a limit of 4, the first of two members gets its turn and the second stops here.
    if (d >= m) {
        logLine(kTag + QStringLiteral("Call depth limit reached for %1: %2 >= %3").arg(member.name).arg(d).arg(m));
        done();
        return;
    }
    if (session.messages.isEmpty()) {
        logLine(kTag + QStringLiteral("No messages in session"));
        done();
        return;
    }
    // The empty message holds the member's place in the conversation while it runs. Being blank,
    // it is left out of the transcript of the members started after it. Its id is how the result
    // finds it again, as other messages may follow it by then.
    Message placeholder = newMessage(Message::MessageRole::assistant, QString());
    placeholder.isLoading = true;
    placeholder.name = member.name;
    const QUuid placeholderId = placeholder.id;
    m_state.modifySession(sessionId, AppState::SessionChange::tail, [&](ChatSession& s) {
        s.messages.append(placeholder);
        // The depth goes up when the reply starts, not when it arrives, and stays up if the member
        // then decides to stay silent.
        s.toolDepth = s.toolDepth.value_or(0) + 1;
    });
    // Lets interruptAll() find the message while it is still loading; the entry goes when the
    // placeholder is updated or removed.
    m_placeholders.insert(placeholderId, sessionId);
    saveSoon();

    const QString prompt = group_chat::autoReplyPrompt(session.messages, member, members);
    logLine(kTag + QStringLiteral("Reply prompt for %1: %2 characters").arg(member.name).arg(prompt.size()));
    // These replies run on the session's model; member.selectedModelId is read only in the
    // self-judgement round.
    const std::optional<AIModel> model = modelWithId(m_state, session.selectedModelId);
    if (!model) {
        logLine(kTag + QStringLiteral("No model available for session ") + idText(sessionId));
        queue([this, sessionId, placeholderId]() {
            updateReplyPlaceholder(sessionId, placeholderId, QStringLiteral("无法获取模型信息"), std::nullopt, std::nullopt);
        });
        done();
        return;
    }
    logLine(kTag + QStringLiteral("Using model: ") + model->name + QStringLiteral(" for reply"));
    const Action action = temporaryAction(QStringLiteral("群聊回复_"), member, session, prompt, model->id);
    runMember(action, [this, member, sessionId, placeholderId, done](Result<ActionExecution, QString> result) {
        handleMemberReplyResult(result, member, sessionId, placeholderId, done);
    });
}

// Each outcome settles the placeholder: an error or a missing final reply puts a fixed text in it,
// a silent answer removes it, and a real reply fills it. The edit is posted while done() runs
// directly, so the member is free again slightly before its message changes.
void GroupChatService::handleMemberReplyResult(const Result<ActionExecution, QString>& result, const ChatMember& member,
                                               const QUuid& sessionId, const QUuid& placeholderId,
                                               std::function<void()> done)
{
    if (result.isErr()) {
        logLine(kTag + QStringLiteral("Failed to execute action for ") + member.name + QStringLiteral(": ") + escapedForLog(result.error()));
        const QString text = QStringLiteral("回复失败: ") + result.error();
        queue([this, sessionId, placeholderId, text]() {
            updateReplyPlaceholder(sessionId, placeholderId, text, std::nullopt, std::nullopt);
        });
        done();
        return;
    }
    const ActionExecution& execution = result.value();
    logLine(kTag + member.name + QStringLiteral(" action execution completed"));
    const auto [in, out] = tokenSums(execution);
    const std::optional<QString> last = finalReply(execution);
    if (!last) {
        // The counts are named again in the capture because C++17 lambdas can't capture structured
        // bindings directly.
        queue([this, sessionId, placeholderId, in = in, out = out]() {
            updateReplyPlaceholder(sessionId, placeholderId, QStringLiteral("撤回了一条消息"), in, out);
        });
    } else {
        const std::optional<QString> reply = group_chat::normalizeReply(*last);
        if (isSilent(reply)) {
            queue([this, sessionId, placeholderId]() { removeReplyPlaceholder(sessionId, placeholderId); });
            logLine(kTag + member.name + QStringLiteral(" decided not to reply"));
        } else {
            const QString text = *reply;
            queue([this, sessionId, placeholderId, text, in = in, out = out]() {
                updateReplyPlaceholder(sessionId, placeholderId, text, in, out);
            });
        }
    }
    done();
}

void GroupChatService::updateReplyPlaceholder(const QUuid& sessionId, const QUuid& placeholderId,
                                              const QString& content, std::optional<qint64> inputTokens,
                                              std::optional<qint64> outputTokens)
{
    // After the quit's interruption the placeholder stays as it was stored.
    if (m_interrupted)
        return;
    // Removed even if the session or the message no longer exists, so the map doesn't keep entries
    // for finished replies.
    m_placeholders.remove(placeholderId);
    bool changed = false;
    // Found by id and reported as a change to the whole session, since the placeholder need not be
    // the last message any more; the appends report tail. Token counts passed as none leave the
    // message's own values alone.
    m_state.modifySession(sessionId, AppState::SessionChange::whole, [&](ChatSession& s) {
        for (Message& message : s.messages) {
            if (message.id != placeholderId)
                continue;
            message.content = content;
            message.isLoading = false;
            if (inputTokens)
                message.inputTokens = inputTokens;
            if (outputTokens)
                message.outputTokens = outputTokens;
            changed = true;
            break;
        }
    });
    // Stays false when the message was deleted in the meantime, and then no save is asked for.
    if (changed)
        saveSoon();
}

void GroupChatService::removeReplyPlaceholder(const QUuid& sessionId, const QUuid& placeholderId)
{
    if (m_interrupted)
        return;
    m_placeholders.remove(placeholderId);
    bool removed = false;
    // Takes out the message only; the step it added to toolDepth remains, so silent answers in
    // arbitration still bring the chain closer to its limit.
    m_state.modifySession(sessionId, AppState::SessionChange::whole, [&](ChatSession& s) {
        removed = s.messages.removeIf([&](const Message& message) { return message.id == placeholderId; }) > 0;
    });
    if (removed)
        saveSoon();
}

} // namespace tegu
