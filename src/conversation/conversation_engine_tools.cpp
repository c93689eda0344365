// Tool-call rounds: the calls of one answer run side by side; when every call has its
// answer (a result, a rejection, or the note that a command went to the background) the
// answers go back to the model in one request, each under the model's own call id.

#include "conversation/conversation_engine_p.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/tools_config.h"
#include "tools/executors/command_executor.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tegu {

using namespace engine;

namespace {

const QString kTag = QStringLiteral("[ChatView]");
// Both names are compared with a card's toolName, which handleToolCalls fills from
// toolDisplayName, not with the function name the model used. If the display name changes, the
// constant has to follow, or alwaysApproveTool no longer finds a type for the card.
const QString kCommandToolName = QStringLiteral("命令执行");
const QString kSkillToolName = QStringLiteral("load_skill");

// The function a call card's record stands for, among the calls that may wait for the
// user's approval (the web tools ask before they reach a local address); empty otherwise.
QString confirmableFunction(const QString& toolName)
{
    // A card keeps only the display name, so the function is found by translating each candidate
    // and comparing. A tool missing from this list gives an empty string, and
    // handleToolConfirmation then runs nothing for it.
    for (const QString& function : {QStringLiteral("cmd_execute"), QStringLiteral("load_skill"),
                                   QStringLiteral("web_search"), QStringLiteral("fetch_web_content"),
                                   QStringLiteral("web_screenshot")}) {
        if (toolDisplayName(function) == toolName)
            return function;
    }
    return QString();
}

// The answer of one call: its dispatcher entries, with the call's id where they lack one,
// or, when it reported none, one entry holding its record's error (else empty), so that
// every call of the model gets its answer.
QList<ToolResultEntry> answerOf(const APIResponse::ToolCall& call, QList<ToolResultEntry> entries,
                                const QList<Message::ToolCallInfo>& records)
{
    // Without a record, or with a record that has no error, the content is an empty string, but
    // the entry still carries the call's id.
    if (entries.isEmpty())
        return {toolEntry(call.id, call.name,
                          records.isEmpty() ? QString() : records.first().error.value_or(QString()))};
    // An id the dispatcher has already set is left alone; only an absent or empty one is filled
    // in.
    for (ToolResultEntry& e : entries)
        if (e.value(QStringLiteral("tool_call_id")).toString().isEmpty())
            e.insert(QStringLiteral("tool_call_id"), call.id);
    return entries;
}

// {"member":"text"} written compactly; by hand, escaping only quotes, if the writer fails.
QString argumentObject(const QString& member, const QString& value)
{
    // The JSON writer does the escaping: member command with the value echo "hi" becomes
    // {"command":"echo \"hi\""}.
    const QByteArray json = QJsonDocument(QJsonObject{{member, value}}).toJson(QJsonDocument::Compact);
    if (!json.isEmpty())
        return QString::fromUtf8(json);
    return QStringLiteral("{\"%1\":\"%2\"}").arg(member, QString(value).replace(QLatin1Char('"'), QStringLiteral("\\\"")));
}

// Either form of the picture is enough. For a pending call this decides the route: with a
// screenshot its finished answer is held back for handleScreenshotConfirmation, without one the
// call is run later by runConfirmed.
bool hasScreenshot(const Message::ToolCallInfo& record)
{
    return record.screenshotData || record.screenshotPath;
}

// Only the first record is consulted, as everywhere a completed call is handled here. An empty
// list counts as not pending, so such a call is answered at once through answerOf.
bool isPending(const QList<Message::ToolCallInfo>& records)
{
    return !records.isEmpty() && records.first().confirmationState == Message::ToolCallInfo::ConfirmationState::pending;
}

} // namespace

// Gives a null pointer when no round is registered for the message, which callers must test. The
// returned copy keeps the round alive even after it is removed from m_rounds.
std::shared_ptr<ConversationEngine::ToolRound> ConversationEngine::roundOf(const QUuid& messageId) const
{
    return m_rounds.value(messageId);
}

// Turns the reply into a round: the placeholder message shows that tools are called, each accepted
// call gets a card, the round is registered, refused calls are answered on the spot and the others
// are started. The round then advances only through the posted callbacks and the user's decisions,
// and settleRound ends it.
void ConversationEngine::handleToolCalls(ReplyContext& ctx, const APIResponse& reply)
{
    const QUuid sessionId = ctx.sessionId;
    const QUuid messageId = ctx.placeholderId;
    const QList<APIResponse::ToolCall> refused = reply.refusedToolCalls.value_or(QList<APIResponse::ToolCall>());
    AppState::MessageUpdate u = replyUpdate(messageId, reply);
    u.content = kCallingTools;
    u.isLoading = true;
    u.modelId = ctx.model.id;
    // The first number is the total the model asked for, the second the part refused: 10 accepted
    // and 2 refused calls are reported as 12 and 2.
    if (!refused.isEmpty())
        u.displayMsg = refusedCallsNotice(reply.toolCalls.value_or(QList<APIResponse::ToolCall>()).size() + refused.size(),
                                          refused.size());
    m_app.updateMessageContent(sessionId, u);

    // Shared ownership matters because the callbacks below capture the round and may run after
    // closeRounds has dropped it from m_rounds.
    auto round = std::make_shared<ToolRound>();
    round->sessionId = sessionId;
    round->messageId = messageId;
    round->requestId = ctx.requestId;
    round->model = ctx.model;
    round->offeredToolIds = ctx.offeredToolIds;
    round->calls = reply.toolCalls.value_or(QList<APIResponse::ToolCall>());
    QList<Message::ToolCallInfo> entries;
    // calls, entryIds and answered are parallel lists: one position names the same call in all
    // three, and in the running and waiting sets. Anything added to one has to be added to the
    // others in the same step.
    for (const APIResponse::ToolCall& call : round->calls) {
        Message::ToolCallInfo entry;
        entry.id = QUuid::createUuid();
        entry.toolName = toolDisplayName(call.name);
        entry.query = toolArgumentSummary(call.arguments, call.name);
        entry.args = recordedToolArguments(call.arguments);
        entry.isLoading = true;
        // The card has its own fresh id, so the model's id is kept under this key. runConfirmed
        // reads it back to run an approved call under the id the model expects.
        entry.infos = QMap<QString, QString>{{QStringLiteral("messageid"), call.id}};
        entries.append(entry);
        round->entryIds.append(entry.id);
        round->answered.append(false);
    }
    // The cards are stored before the round is registered and before anything starts, so that the
    // first progress record already finds a card to replace. Cards the message already has are
    // kept and the new ones follow them.
    if (!modifyMessage(sessionId, messageId, [&](Message& m) {
            if (!m.toolCalls)
                m.toolCalls = QList<Message::ToolCallInfo>();
            m.toolCalls->append(entries);
        })) {
        endReply(sessionId, ctx.requestId);
        return; // the session or the message is gone: nothing runs
    }
    m_rounds.insert(messageId, round);
    // Taken before the refused calls are appended, so it bounds the launch loop. With 3 accepted
    // and 2 refused calls, positions 0 to 2 are started and positions 3 and 4 hold the refusals.
    const int running = int(round->calls.size());
    // The calls past the limit run nothing and have no card: each is answered as refused.
    for (const APIResponse::ToolCall& call : refused) {
        const int position = int(round->calls.size());
        round->calls.append(call);
        // The null id only keeps the lists aligned. Cards get a created id, so no lookup by a
        // card's id lands on a refused call.
        round->entryIds.append(QUuid());
        round->answered.append(false);
        round->answer(position, {toolEntry(call.id, call.name, kRefusedOverLimit)});
    }

    // Becomes null when the engine is destroyed, which the posted callbacks test before they touch
    // any member.
    QPointer<ConversationEngine> self(this);
    for (int position = 0; position < running; ++position) {
        // The position has to be in the set before the call reports: onToolCallCompleted takes a
        // missing position as already answered and would change only the card.
        round->running.insert(position);
        const APIResponse::ToolCall& call = round->calls.at(position);
        m_services.tools->executeToolCall(
            call, sessionId, round->offeredToolIds, false,
            [self, round, position](Message::ToolCallInfo record) {
                postToMain([self, round, position, record]() {
                    if (!self || self->m_interrupted)
                        return;
                    // The order matters: the card is found by the id known so far, and the record
                    // that replaces it brings its own id. Only afterwards is that id remembered,
                    // so that the next record finds the card again.
                    self->writeRecord(round->sessionId, round->messageId, round->entryIds[position], record);
                    round->entryIds[position] = record.id;
                    self->updateProcessPorts();
                });
            },
            [self, round, position](QList<ToolResultEntry> results, QList<Message::ToolCallInfo> records) {
                // Always handled on the main thread, after executeToolCall returned.
                postToMain([self, round, position, results, records]() {
                    if (self && !self->m_interrupted)
                        self->onToolCallCompleted(round, position, results, records);
                });
            });
    }
    // With at least one started call, settling is left to the report of the last one. Without any,
    // no callback would ever come to do it.
    if (running == 0)
        settleRound(round); // every call was refused: their answers go back at once
}

// Replaces the whole card, its id and confirmation state included, so a caller that will write
// again has to remember the record's id. If the message has no cards, or none with this id,
// nothing changes.
void ConversationEngine::writeRecord(const QUuid& sessionId, const QUuid& messageId, const QUuid& entryId,
                                     const Message::ToolCallInfo& record)
{
    modifyMessage(sessionId, messageId, [&](Message& m) {
        if (!m.toolCalls)
            return;
        for (Message::ToolCallInfo& entry : *m.toolCalls) {
            if (entry.id == entryId) {
                entry = record;
                return;
            }
        }
    });
}

QString ConversationEngine::workingFolderOf(const APIResponse::ToolCall& call, const QUuid& sessionId) const
{
    // Arguments that are not valid JSON parse to an empty object, so they are treated like a call
    // without a dir and fall through to the session's folder.
    const QJsonValue dir = QJsonDocument::fromJson(call.arguments.toUtf8()).object().value(QLatin1String("dir"));
    // The folder the command would really start in, links resolved.
    if (dir.isString() && !dir.toString().isEmpty())
        return canonicalWorkingFolder(dir.toString()).value_or(dir.toString());
    // An empty result means that no folder is known; onToolCallCompleted then leaves the question
    // as it is.
    return m_services.media->sessionDirectory(sessionId).value_or(QString());
}

// Takes the final report of one call. Its card is updated first, then the position leaves the
// running set and is either put among the waiting ones or answered. The report that empties the
// running set settles the round.
void ConversationEngine::onToolCallCompleted(const std::shared_ptr<ToolRound>& round, int position,
                                             QList<ToolResultEntry> entries, QList<Message::ToolCallInfo> records)
{
    const APIResponse::ToolCall& call = round->calls.at(position);
    if (isPending(records) && call.name.trimmed() == QStringLiteral("cmd_execute")) {
        // The user approves a command knowing where it runs.
        const QString folder = workingFolderOf(call, round->sessionId);
        QString question = records.first().confirmationMessage.value_or(QString());
        // The folder is appended only when the question does not name it yet, so it is not shown
        // twice.
        if (!folder.isEmpty() && !question.contains(folder))
            records.first().confirmationMessage = question + kWorkingFolderLabel + folder;
    }
    if (!records.isEmpty()) {
        writeRecord(round->sessionId, round->messageId, round->entryIds[position], records.first());
        round->entryIds[position] = records.first().id;
    }
    if (call.name.trimmed() == QStringLiteral("cmd_execute"))
        updateProcessPorts();
    if (!round->running.remove(position))
        return; // answered already (sent to the background): only its card changes
    if (isPending(records)) {
        round->waiting.insert(position);
        // The answer is already complete here and only its release is undecided, so it is stored
        // with the continuation. Other pending calls keep no answer; approval has runConfirmed
        // execute them.
        if (hasScreenshot(records.first()))
            awaitScreenshotDecision(round, position, records.first().id, entries, records);
    } else
        round->answer(position, answerOf(call, entries, records));
    // Waiting calls do not hold this back: settleRound is what tells the user that a decision is
    // needed.
    if (round->running.isEmpty())
        settleRound(round);
}

// Ends the session's rounds without sending their answers. A round with nothing running is dropped
// here; one that still has running calls is only marked, and settleRound removes it when the last
// of them has reported.
void ConversationEngine::closeRounds(const QUuid& sessionId)
{
    for (auto it = m_rounds.begin(); it != m_rounds.end();) {
        ToolRound& round = **it;
        if (round.sessionId != sessionId) {
            ++it;
            continue;
        }
        // Set even on a round that is erased below, because a callback of runConfirmed may still
        // hold it. When that callback settles the round, the flag keeps its answers from being
        // sent.
        round.closed = true;
        if (!round.running.isEmpty()) {
            ++it; // kept until its calls report, for their cards
            continue;
        }
        // Once these are gone, a later decision on a screenshot changes its card but finds no
        // continuation to call.
        for (const QUuid& entryId : std::as_const(round.entryIds))
            m_pendingScreenshots.remove(entryId);
        it = m_rounds.erase(it);
    }
}

// May run several times for one round, each time with no call running. With one call answered and
// one waiting, the first pass records the statistics, shows the question and ends the reply; the
// pass after the user's decision finds nothing waiting and hands over both answers.
void ConversationEngine::settleRound(const std::shared_ptr<ToolRound>& round)
{
    const QUuid sessionId = round->sessionId;
    if (round->closed) {
        // The conversation went on without these answers: they are not sent after it.
        if (m_rounds.value(round->messageId) == round)
            m_rounds.remove(round->messageId);
        return;
    }
    // The flag keeps the calls from being counted again when the round comes back here after a
    // decision.
    if (!round->statisticsRecorded) {
        round->statisticsRecorded = true;
        const ChatSession* s = m_app.findSession(sessionId);
        // Names are collected before anything is recorded, so the session pointer and its message
        // are no longer in use while recordStatistics runs. Only cards of this round count: the
        // message may hold others, and refused calls have no card to match.
        QStringList names;
        const qsizetype index = s ? indexOfMessage(s->messages, round->messageId) : -1;
        if (index >= 0)
            for (const Message::ToolCallInfo& entry : s->messages.at(index).toolCalls.value_or(QList<Message::ToolCallInfo>()))
                if (round->entryIds.contains(entry.id))
                    names.append(entry.toolName);
        for (const QString& name : names)
            m_app.recordStatistics(StatisticsRecord::RecordType::messageExchange, round->model.id, round->model.name,
                                   std::nullopt, std::nullopt, std::nullopt, 1, name);
    }
    if (!round->waiting.isEmpty()) {
        // With several waiting calls each decision leads back here while others are still open, so
        // the notice and the end of the reply happen only the first time.
        if (!round->announcedWaiting) {
            round->announcedWaiting = true;
            AppState::MessageUpdate u;
            u.messageId = round->messageId;
            u.content = kNeedsConfirmation;
            u.isLoading = false;
            m_app.updateMessageContent(sessionId, u);
            logLine(kTag + QStringLiteral(" Tool calls require user confirmation, stopping auto-continue"));
            endReply(sessionId, round->requestId);
        }
        return;
    }
    // The parameter is a reference, so callers must pass a pointer of their own: one that named
    // the map's element would dangle after this removal.
    m_rounds.remove(round->messageId);
    for (const QUuid& entryId : std::as_const(round->entryIds))
        m_pendingScreenshots.remove(entryId); // answered another way: nothing waits any more
    // One approval is enough to ask the model again. With two waiting calls, one approved and one
    // rejected, both answers are sent; with both rejected, they are only stored.
    if (round->announcedWaiting && !round->anyApproved) {
        // Every waiting call was rejected: the answers are recorded, the model is not asked again.
        continueAfterToolResults(sessionId, round->messageId, round->results, std::nullopt);
        return;
    }
    // After an approval the conversation goes on with the session's model of now.
    const std::optional<AIModel> model = round->announcedWaiting ? sessionModel(sessionId)
                                                                 : std::optional<AIModel>(round->model);
    // If the session has no model by now, the value is empty and the answers are recorded without
    // a new request.
    continueAfterToolResults(sessionId, round->messageId, round->results, model);
}

// Adds each answer to the session as a tool message, in the order of the list, and then sends the
// conversation to the model. Without a model it stops after adding them, and without an asking
// message no status text is cleared.
void ConversationEngine::continueAfterToolResults(const QUuid& sessionId, const std::optional<QUuid>& askingMessageId,
                                                  const QList<ToolResultEntry>& entries,
                                                  const std::optional<AIModel>& model)
{
    const ChatSession* found = m_app.findSession(sessionId);
    if (!found)
        return;
    // Copied now because the pointer leads into the application's state, which the calls below
    // change; it is not used after this line.
    const QStringList selected = found->selectedToolIds;
    // Clears the calling or confirmation text, but only when the conversation goes on. Without a
    // model that text stays on the message.
    if (model && askingMessageId) {
        AppState::MessageUpdate u;
        u.messageId = *askingMessageId;
        u.content = QString();
        u.isLoading = false;
        m_app.updateMessageContent(sessionId, u);
    }
    for (const ToolResultEntry& entry : entries) {
        std::optional<QStringList> images;
        // A missing key gives an invalid QVariant, which fails the type test, so the message gets
        // no image list rather than one with an empty string. The call id below is treated the
        // same way.
        const QVariant image = entry.value(QStringLiteral("image"));
        if (image.typeId() == QMetaType::QString)
            images = QStringList{image.toString()};
        const QVariant callId = entry.value(QStringLiteral("tool_call_id"));
        m_app.addMessageToSession(sessionId, Message::MessageRole::tool,
                                  entry.value(QStringLiteral("content")).toString(), std::nullopt, false, images,
                                  callId.typeId() == QMetaType::QString ? std::optional<QString>(callId.toString())
                                                                         : std::nullopt);
    }
    if (!model)
        return;
    sendMessageWithMemoriesAndTools(sessionId, {}, *model, buildTools(QSet<QString>(selected.begin(), selected.end())));
}

// --- the user's answers on a call's card ----------------------------------------------------------

std::optional<ConversationEngine::EntryAddress> ConversationEngine::entryAddress(const QString& sessionIdText,
                                                                                const QString& messageIdText,
                                                                                const QString& entryIdText) const
{
    // Only an empty text stands for the current session. A text that is present but cannot be
    // parsed makes the whole address invalid instead of falling back.
    const std::optional<QUuid> sessionId = sessionIdText.isEmpty() ? m_app.currentSessionId() : parseId(sessionIdText);
    const std::optional<QUuid> messageId = parseId(messageIdText);
    const std::optional<QUuid> entryId = parseId(entryIdText);
    if (!sessionId || !messageId || !entryId)
        return std::nullopt;
    return EntryAddress{*sessionId, *messageId, *entryId};
}

// Stores the decision on the card and returns a copy of the changed card. An empty result means
// that the message or the card was not found, and callers stop there.
std::optional<Message::ToolCallInfo> ConversationEngine::decideEntry(const EntryAddress& at, bool approved,
                                                                     bool setLoading)
{
    std::optional<Message::ToolCallInfo> entry;
    modifyMessage(at.sessionId, at.messageId, [&](Message& m) {
        if (!m.toolCalls)
            return;
        for (Message::ToolCallInfo& e : *m.toolCalls) {
            if (e.id != at.entryId)
                continue;
            e.confirmationState = approved ? Message::ToolCallInfo::ConfirmationState::approved
                                           : Message::ToolCallInfo::ConfirmationState::rejected;
            // An approved call shows as loading again because it is about to run, a rejected one
            // stops. The screenshot path passes false, since its call has already finished.
            if (setLoading)
                e.isLoading = approved;
            entry = e;
            return;
        }
    });
    return entry;
}

void ConversationEngine::handleToolConfirmation(const QString& sessionIdText, const QString& messageIdText,
                                                const QString& entryIdText, bool approved)
{
    const std::optional<EntryAddress> at = entryAddress(sessionIdText, messageIdText, entryIdText);
    if (!at)
        return;
    // The decision is written first, so it stays on the card even when the checks below keep the
    // call from running.
    const std::optional<Message::ToolCallInfo> entry = decideEntry(*at, approved, true);
    if (!entry)
        return;
    if (!approved) {
        rejectCall(at->sessionId, at->messageId, *entry);
        return;
    }
    if (confirmableFunction(entry->toolName).isEmpty())
        return;
    // Only a call of the conversation's last message runs: later messages have moved on.
    const ChatSession* s = m_app.findSession(at->sessionId);
    if (!s || s->messages.isEmpty() || s->messages.last().id != at->messageId)
        return;
    runConfirmed(at->sessionId, at->messageId, *entry);
}

void ConversationEngine::alwaysApproveTool(const QString& sessionIdText, const QString& messageIdText,
                                           const QString& entryIdText)
{
    const std::optional<EntryAddress> at = entryAddress(sessionIdText, messageIdText, entryIdText);
    if (!at)
        return;
    const ChatSession* s = m_app.findSession(at->sessionId);
    if (!s)
        return;
    // Only commands and skills have a type that can be approved for the session. For any other
    // card, or one that is not found, this stays empty and the function leaves without storing or
    // running anything.
    QString type;
    const qsizetype index = indexOfMessage(s->messages, at->messageId);
    if (index >= 0)
        for (const Message::ToolCallInfo& e : s->messages.at(index).toolCalls.value_or(QList<Message::ToolCallInfo>()))
            if (e.id == at->entryId)
                type = e.toolName == kCommandToolName ? QStringLiteral("cmd-execute")
                     : e.toolName == kSkillToolName   ? QStringLiteral("skills")
                                                      : QString();
    if (type.isEmpty())
        return;
    // The type is added once, however often the user chooses this, and before the call is run.
    m_app.modifySession(at->sessionId, AppState::SessionChange::fields, [&](ChatSession& cs) {
        if (!cs.authorizedToolTypes.contains(type))
            cs.authorizedToolTypes.append(type);
    });
    // Passes the session id resolved above, not the original text, so that an empty text is not
    // resolved a second time.
    handleToolConfirmation(idText(at->sessionId), messageIdText, entryIdText, true);
}

void ConversationEngine::handleScreenshotConfirmation(const QString& sessionIdText, const QString& messageIdText,
                                                      const QString& entryIdText, bool approved)
{
    const std::optional<EntryAddress> at = entryAddress(sessionIdText, messageIdText, entryIdText);
    if (!at || !decideEntry(*at, approved, false))
        return;
    // Taken out of the map before it is called: the continuation may settle the round, which
    // removes the map's entries for its cards, and it must not be destroyed while it runs. It also
    // means a second decision finds nothing to call.
    const std::function<void(bool)> continuation = m_pendingScreenshots.take(at->entryId);
    if (continuation)
        continuation(approved);
}

void ConversationEngine::registerScreenshotConfirmation(const QUuid& entryId, std::function<void(bool)> continuation)
{
    // A card has at most one continuation; registering again for the same id replaces the earlier
    // one.
    m_pendingScreenshots.insert(entryId, std::move(continuation));
}

void ConversationEngine::awaitScreenshotDecision(const std::shared_ptr<ToolRound>& round, int position,
                                                 const QUuid& entryId, const QList<ToolResultEntry>& entries,
                                                 const QList<Message::ToolCallInfo>& records)
{
    QPointer<ConversationEngine> self(this);
    registerScreenshotConfirmation(entryId, [self, round, position, entries, records](bool approved) {
        // The decision counts only while this very round is registered and the position still
        // waits. Removing the position is part of the test, so the call cannot be answered twice.
        if (!self || self->m_rounds.value(round->messageId) != round || !round->waiting.remove(position))
            return;
        const APIResponse::ToolCall& call = round->calls.at(position);
        if (approved) {
            // The call's own answer, the screenshot with it, goes back to the model.
            round->anyApproved = true;
            round->answer(position, answerOf(call, entries, records));
        } else {
            round->answer(position, {toolEntry(call.id, call.name, kRejected)});
        }
        if (round->running.isEmpty())
            self->settleRound(round);
    });
}

// Returns the arguments of the first call with this id, or an empty string when the session, the
// message or the call is not found, so that runConfirmed can turn to its last source.
QString ConversationEngine::modelArguments(const QUuid& sessionId, const QUuid& messageId, const QString& callId) const
{
    // Long arguments are kept only in the model's call, in the message that asked for it.
    const ChatSession* s = m_app.findSession(sessionId);
    const qsizetype index = s ? indexOfMessage(s->messages, messageId) : -1;
    if (index < 0)
        return QString();
    for (const Message::OriginToolCall& c : s->messages.at(index).originToolCalls.value_or(QList<Message::OriginToolCall>()))
        if (c.id == callId)
            return c.arguments;
    return QString();
}

// Rebuilds the model's call from its card, executes it as approved and feeds the answer to the
// waiting round. Without a round, the answer continues the conversation by itself.
void ConversationEngine::runConfirmed(const QUuid& sessionId, const QUuid& messageId, const Message::ToolCallInfo& entry)
{
    const bool command = entry.toolName == kCommandToolName;
    APIResponse::ToolCall call;
    // Re-run under the model's own id, so that its answer pairs with the call it asked for.
    call.id = entry.infos ? entry.infos->value(QStringLiteral("messageid")) : QString();
    if (call.id.isEmpty())
        call.id = idText(entry.id);
    call.name = confirmableFunction(entry.toolName);
    // The sources are tried in order: the arguments recorded on the card, the ones in the model's
    // stored call, then an object built from the card's summary. A command card left with only the
    // summary ls yields {"command":"ls"}.
    call.arguments = entry.args && !entry.args->isEmpty() ? *entry.args : modelArguments(sessionId, messageId, call.id);
    if (call.arguments.isEmpty())
        call.arguments = argumentObject(command ? QStringLiteral("command") : QStringLiteral("skill_name"), entry.query);

    const std::shared_ptr<ToolRound> round = roundOf(messageId);
    // By the card: two calls of one answer may share the model's id.
    const int position = round ? round->positionOfEntry(entry.id) : -1;
    // Shared by both callbacks: a progress record may bring a new id for the card, and the final
    // record has to look for the card under that id.
    auto entryId = std::make_shared<QUuid>(entry.id);
    QStringList offered;
    if (round) {
        // A round keeps the tools that were offered with its request. Without one, the list is
        // worked out from what the session has selected at present.
        offered = round->offeredToolIds;
    } else if (const ChatSession* s = m_app.findSession(sessionId)) {
        offered = offeredToolIds(QSet<QString>(s->selectedToolIds.begin(), s->selectedToolIds.end()));
    }
    QPointer<ConversationEngine> self(this);
    m_services.tools->executeApprovedToolCall(
        call, sessionId, offered, entry.id,
        [self, sessionId, messageId, entryId](Message::ToolCallInfo record) {
            postToMain([self, sessionId, messageId, entryId, record]() {
                if (!self || self->m_interrupted)
                    return;
                self->writeRecord(sessionId, messageId, *entryId, record);
                *entryId = record.id;
                self->updateProcessPorts();
            });
        },
        [self, sessionId, messageId, entryId, round, position, call](QList<ToolResultEntry> results,
                                                                     QList<Message::ToolCallInfo> records) {
            postToMain([self, sessionId, messageId, entryId, round, position, call, results, records]() {
                if (!self || self->m_interrupted)
                    return;
                if (!records.isEmpty()) {
                    self->writeRecord(sessionId, messageId, *entryId, records.first());
                    *entryId = records.first().id;
                }
                self->updateProcessPorts();
                if (round && position >= 0 && round->waiting.remove(position)) {
                    round->anyApproved = true;
                    round->answer(position, answerOf(call, results, records));
                    // If other calls of the answer are still running, the last of them to report
                    // settles the round instead.
                    if (round->running.isEmpty())
                        self->settleRound(round);
                    return;
                }
                // No round behind the card (a later launch): continue with this answer alone.
                if (!results.isEmpty())
                    self->continueAfterToolResults(sessionId, messageId, answerOf(call, results, records),
                                                   self->sessionModel(sessionId));
            });
        });
}

// Answers a waiting call with the rejection text, so that the model's call is not left without an
// answer. The card itself was already changed by decideEntry.
void ConversationEngine::rejectCall(const QUuid& sessionId, const QUuid& messageId, const Message::ToolCallInfo& entry)
{
    const std::shared_ptr<ToolRound> round = roundOf(messageId);
    if (!round)
        return; // the request assembly answers the call with the rejection
    const int position = round->positionOfEntry(entry.id);
    // A position that no longer waits has its answer already, so rejecting the same card again
    // adds nothing.
    if (position < 0 || !round->waiting.remove(position))
        return;
    const APIResponse::ToolCall& call = round->calls.at(position);
    round->answer(position, {toolEntry(call.id, call.name, kRejected)});
    if (round->running.isEmpty())
        settleRound(round);
}

void ConversationEngine::handleBackgroundExecution(const QString& entryId, const QString& modelCallId)
{
    // The command is identified by the model's call id within the current session, so the card's
    // id is not needed.
    Q_UNUSED(entryId);
    runCommandInBackground(m_app.currentSessionId(), modelCallId);
}

void ConversationEngine::runCommandInBackground(const std::optional<QUuid>& sessionId, const QString& modelCallId)
{
    if (!sessionId)
        return;
    // The executor stops waiting too; its own answer, when it comes, changes only the card.
    m_services.tools->runInBackground(*sessionId, modelCallId);
    const ToolResultEntry entry = toolEntry(modelCallId, QStringLiteral("cmd_execute"), kBackgroundResult);
    // The round is found first and held here: settling it drops it from m_rounds.
    std::shared_ptr<ToolRound> round;
    int position = -1;
    for (const std::shared_ptr<ToolRound>& candidate : std::as_const(m_rounds)) {
        if (candidate->sessionId != *sessionId)
            continue;
        // Gets overwritten for each round of the session, so it belongs to the round that ended
        // the search. When none matches, round stays null and the position is not used.
        position = candidate->positionOfCall(modelCallId);
        if (position >= 0) {
            round = candidate;
            break;
        }
    }
    if (round) {
        // The command keeps running; the round goes on without waiting for it.
        if (round->closed || !round->running.remove(position))
            return;
        round->answer(position, {entry});
        if (round->running.isEmpty())
            settleRound(round);
        return;
    }
    // No round waits for the command (a later launch): answer it on its own.
    const ChatSession* s = m_app.findSession(*sessionId);
    if (!s)
        return;
    std::optional<QUuid> askingMessageId;
    // Searches from the newest message backwards and stops at the first that holds the id, so the
    // latest one wins if an id occurs more than once. If none does, the id stays empty and
    // continueAfterToolResults skips the status update.
    for (qsizetype i = s->messages.size() - 1; i >= 0 && !askingMessageId; --i)
        for (const Message::OriginToolCall& c : s->messages.at(i).originToolCalls.value_or(QList<Message::OriginToolCall>()))
            if (c.id == modelCallId)
                askingMessageId = s->messages.at(i).id;
    // Checked before anything is added: without a model this path leaves no answer in the session.
    const std::optional<AIModel> model = sessionModel(*sessionId);
    if (!model)
        return;
    continueAfterToolResults(*sessionId, askingMessageId, {entry}, model);
}

} // namespace tegu
