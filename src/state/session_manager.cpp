// Creating, opening, configuring, pinning, forking and deleting chat sessions.

#include "state/session_manager.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/session_list.h"
#include "state/cache_manager.h"
#include "state/json_codec.h"
#include "state/service_registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaType>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace tegu {

namespace {

// Builds new and forked sessions, edits existing ones and deletes them, working on the session
// list and the current session id that AppState holds. New sessions go in at the front and become
// current through beginSwitch, whose numbered delay lets a later pick win. Edits run as a function
// handed to modifySession, and a save follows when the session was found. Deletions also reach
// what a session has outside the list: its agent, its group chat state and its cached media. A
// fork gets its own links to or copies of the source's media files.
const QString kTag = QStringLiteral("[AppState] ");
const QString kNewSessionTitle = QStringLiteral("新的聊天");

// min(value, upper) and 0 below 0; a value that is not a number takes the upper limit.
double clampUnit(double value, double upper)
{
    // Without this test a NaN would come through unchanged, since both comparisons below are false
    // for it. Otherwise, with upper 2.0, 2.7 gives 2.0 and -0.1 gives 0.0.
    if (std::isnan(value))
        return upper;
    const double v = std::min(value, upper);
    return v < 0 ? 0.0 : v;
}

// Limits both the context count and the memory count of a session: 250 becomes 100 and -3 becomes
// 0.
qint64 clampCount(qint64 value) { return std::clamp<qint64>(value, 0, 100); }

} // namespace

// --- creating --------------------------------------------------------------------------------

void SessionManager::createSession(const QString& title, const QString& systemPrompt, bool currentAtOnce)
{
    // The default tools keep the order of the tool list, and an id that occurs twice there is
    // taken once. The memory libraries below follow the same rule.
    QStringList toolIds;
    for (const Tool& tool : std::as_const(m_state.m_tools))
        if (tool.isDefaultEnabled && !toolIds.contains(tool.id))
            toolIds.append(tool.id);
    QList<QUuid> libraryIds;
    for (const MemoryLibrary& library : std::as_const(m_state.m_memoryLibraries))
        if (library.isDefaultEnabled && !libraryIds.contains(library.id))
            libraryIds.append(library.id);

    const std::optional<QUuid> modelId = m_state.newSessionModelId();

    ChatSession session;
    session.id = QUuid::createUuid();
    session.title = title;
    session.systemPrompt = systemPrompt;
    session.toolDepth = 0;
    session.selectedModelId = modelId;
    session.selectedToolIds = toolIds;
    session.selectedMemoryLibraryIds = libraryIds;
    session.contextCount = 3;
    session.memorySimilarityThreshold = 0.3;
    session.maxMemoryCount = 5;
    session.temperature = 0.7;
    session.createdAt = QDateTime::currentDateTimeUtc();
    // Copied out because the session is moved into the list on the next line and must not be read
    // after that.
    const QUuid id = session.id;
    m_state.insertChatSession(0, std::move(session));
    beginSwitch(id, currentAtOnce);
    m_state.recordStatistics(StatisticsRecord::RecordType::chatCreated);
    m_state.saveData();
}

void SessionManager::createNewSession() { createSession(kNewSessionTitle, QString()); }

// The session receives the two texts alone and no reference to the agent, so it does not follow
// later edits of the agent.
void SessionManager::createNewSessionWithPrompt(const Agent& agent) { createSession(agent.title, agent.prompt); }

// The new session is already current when this returns; the delayed step of beginSwitch then has
// only the switching flag to clear.
void SessionManager::createNewSessionShownAtOnce(AppState& state)
{
    state.m_sessionManager->createSession(kNewSessionTitle, QString(), true);
}

// The pause keeps the previous session current while a new or forked session is saved.
void SessionManager::switchToSession(const QUuid& sessionId) { beginSwitch(sessionId, false); }

// Each switch takes the next number from m_switches, and its delayed step acts only while that
// number is still the latest. If this switch takes 5 and a pick raises the counter to 6 during the
// pause, the step finds 5 != 6 and returns, leaving both the current session and the flag to the
// newer request.
void SessionManager::beginSwitch(const QUuid& sessionId, bool currentAtOnce)
{
    const quint64 switchNo = ++m_switches;
    m_state.setIsSwitchingSession(true);
    if (currentAtOnce)
        m_state.setCurrentSessionId(sessionId);
    postAfter(100, &m_state, [this, sessionId, switchNo, currentAtOnce] {
        // A switch or pick asked meanwhile is newer than this one.
        if (switchNo != m_switches)
            return;
        // A session deleted meanwhile must not become current.
        if (!currentAtOnce && m_state.indexOfSession(sessionId) >= 0)
            m_state.setCurrentSessionId(sessionId);
        // Cleared even when the session was deleted during the pause; otherwise the state would go
        // on reporting a switch that has ended.
        m_state.setIsSwitchingSession(false);
    });
}

// A pick has nothing to wait for: the chosen session shows with the next frame.
void SessionManager::openSession(AppState& state, const QUuid& sessionId)
{
    // Raising the counter makes the delayed step of a pending switch return early, so it cannot
    // replace this pick afterwards.
    ++state.m_sessionManager->m_switches;
    if (state.indexOfSession(sessionId) >= 0)
        state.setCurrentSessionId(sessionId);
    // Needed for an unknown id as well: the pending step that would have cleared the flag has just
    // been cancelled by the new number.
    state.setIsSwitchingSession(false);
}

// --- changing one session -------------------------------------------------------------------------

void SessionManager::convertToGroupChat(const QUuid& sessionId)
{
    // A session that is already a group chat is left alone, because the conversion below replaces
    // the member list and would drop the members it has.
    const ChatSession* session = m_state.findSession(sessionId);
    if (!session || session->isGroupChat)
        return;
    // SessionChange::fields declares that the messages are untouched, so a function passed with it
    // must not change them.
    m_state.modifySession(sessionId, AppState::SessionChange::fields, [](ChatSession& s) {
        s.isGroupChat = true;
        s.members = {ChatMember{QUuid::createUuid(), QStringLiteral("用户"), QString(), 0.7, std::nullopt}};
    });
    m_state.saveData();
}

// Title, prompt and context count are always written, while an absent optional leaves the stored
// value as it is. A present but empty member list is a value too and removes all members.
void SessionManager::updateSessionSettings(const QUuid& sessionId, const QString& title, const QString& systemPrompt,
                                           qint64 contextCount, std::optional<double> similarityThreshold,
                                           std::optional<qint64> maxMemoryCount, std::optional<double> temperature,
                                           std::optional<QList<ChatMember>> members)
{
    const bool found = m_state.modifySession(sessionId, AppState::SessionChange::fields, [&](ChatSession& s) {
        s.title = title;
        s.systemPrompt = systemPrompt;
        s.contextCount = clampCount(contextCount);
        if (similarityThreshold)
            s.memorySimilarityThreshold = clampUnit(*similarityThreshold, 1.0);
        if (maxMemoryCount)
            s.maxMemoryCount = clampCount(*maxMemoryCount);
        if (temperature)
            s.temperature = clampUnit(*temperature, 2.0);
        if (members)
            s.members = *members;
    });
    if (found)
        m_state.saveData();
}

// Replaces the whole member list; the caller passes the members to keep along with the new ones.
void SessionManager::updateSessionMembers(const QUuid& sessionId, const QList<ChatMember>& members)
{
    if (m_state.modifySession(sessionId, AppState::SessionChange::fields, [&](ChatSession& s) { s.members = members; }))
        m_state.saveData();
}

void SessionManager::pinSession(const QUuid& sessionId) { setSessionPinned(sessionId, true); }

void SessionManager::unpinSession(const QUuid& sessionId) { setSessionPinned(sessionId, false); }

void SessionManager::setSessionPinned(const QUuid& sessionId, bool pinned)
{
    if (m_state.modifySession(sessionId, AppState::SessionChange::fields,
                              [pinned](ChatSession& s) { s.isPinned = pinned; }))
        m_state.saveData();
}

// The id is copied before the change so that the same session is named to the group chat service
// afterwards. With no current session, or one no longer in the list, nothing is cleared or saved.
void SessionManager::clearCurrentSessionMessages()
{
    if (!m_state.m_currentSessionId)
        return;
    const QUuid id = *m_state.m_currentSessionId;
    // Marked whole because the messages themselves change here, unlike in the edits of settings,
    // members or pin.
    const bool found = m_state.modifySession(id, AppState::SessionChange::whole, [](ChatSession& s) {
        s.messages.clear();
        s.authorizedToolTypes.clear();
        s.toolDepth = 0;
    });
    if (!found)
        return;
    if (GroupChatStatusInterface* groupChat = ServiceRegistry::groupChat)
        groupChat->removeSession(id);
    m_state.saveData();
}

// --- deleting -------------------------------------------------------------------------------------

void SessionManager::stopAgentOfSession(const ChatSession& session)
{
    // The way to the agent leads from the session's model id to the model and then to its name
    // without acpPrefix. A session without a model, with a model no longer listed or with one that
    // is not an ACP model has no agent to stop.
    if (!session.selectedModelId)
        return;
    const auto it = std::find_if(m_state.m_models.cbegin(), m_state.m_models.cend(),
                                 [&](const AIModel& m) { return m.id == *session.selectedModelId; });
    if (it == m_state.m_models.cend() || !it->isACPModel())
        return;
    // QString::remove edits in place, so it works on a copy and the model keeps its full name.
    if (ACPServiceInterface* acp = ServiceRegistry::acp)
        acp->stop(QString(it->name).remove(AIModel::acpPrefix));
}

void SessionManager::deleteSession(const QUuid& sessionId)
{
    // Fields alone: deleting never decodes a session's messages.
    const SessionList& sessions = *m_state.m_sessions;
    // Done before the removal, while the row's fields can still be read for the model id.
    if (const qsizetype row = sessions.indexOf(sessionId); row >= 0)
        stopAgentOfSession(sessions.fieldsAt(row));
    // Removes every row with this id. Going from the end keeps the rows still to be visited at
    // their places: with ids A, B, A, deleting A removes row 2 and then row 0.
    for (qsizetype row = sessions.count() - 1; row >= 0; --row)
        if (sessions.fieldsAt(row).id == sessionId)
            m_state.removeChatSessionAt(row);
    // This and the cache deletion run even when no row had the id, so leftovers of a session
    // already gone from the list are cleared too.
    if (GroupChatStatusInterface* groupChat = ServiceRegistry::groupChat)
        groupChat->removeSession(sessionId);
    CacheManager::shared().deleteSessionCache(sessionId);
    if (m_state.m_currentSessionId == sessionId) {
        // Deleting the last session puts a fresh one in its place. createNewSession has saved by
        // then, hence the return.
        if (m_state.m_sessions->isEmpty()) {
            createNewSession(); // saves
            return;
        }
        // slotAt, unlike the fieldsAt used above, decodes the messages of the session that is
        // about to be shown.
        m_state.setCurrentSessionId(m_state.m_sessions->slotAt(0).session.id);
    }
    m_state.saveData();
}

// Takes the sessions whose messages failed to decode out of the list and reports them by id and
// title. It does not call deleteSessionCache as deleteSession does.
void SessionManager::setAsideUnreadable()
{
    SessionList& sessions = *m_state.m_sessions;
    QList<AppState::SessionSetAside> setAside;
    bool currentGone = false;
    for (qsizetype row = sessions.count() - 1; row >= 0; --row) {
        if (!sessions.isUnreadable(row))
            continue;
        const ChatSession& fields = sessions.fieldsAt(row);
        // Id, title and the comparison with the current id are taken before the removal, because
        // fields refers into the row's slot. Prepending undoes the backward walk: rows 4 and 1 are
        // met in that order but reported as 1, 4.
        setAside.prepend({json::uuidText(fields.id), fields.title});
        currentGone = currentGone || m_state.m_currentSessionId == fields.id;
        m_state.removeChatSessionAt(row);
    }
    // With nothing set aside there is neither a save nor a signal.
    if (setAside.isEmpty())
        return;
    if (currentGone) {
        if (sessions.isEmpty())
            createNewSession(); // at the front
        // Makes the front session current at once. When it was just created above, this also
        // cancels the delayed switch that createNewSession started.
        openSession(m_state, sessions.fieldsAt(0).id);
    }
    m_state.saveData();
    // Emitted last, so a receiver finds the list already without these sessions, a valid current
    // session chosen and the save requested.
    emit m_state.sessionsSetAside(setAside);
}

// Works in two passes: the first cleans up after each unpinned session below the given one and
// collects its id, the second removes the rows by id. With the given session at row 1, a pinned
// one at row 2 and an unpinned one at row 3, only row 3 goes.
void SessionManager::deleteSessionsBelow(const QUuid& sessionId)
{
    const qsizetype position = m_state.indexOfSession(sessionId);
    if (position < 0)
        return;
    const SessionList& sessions = *m_state.m_sessions;
    QSet<QUuid> victims;
    for (qsizetype row = position + 1; row < sessions.count(); ++row) {
        const ChatSession& session = sessions.fieldsAt(row);
        if (session.isPinned)
            continue;
        stopAgentOfSession(session);
        CacheManager::shared().deleteSessionCache(session.id);
        victims.insert(session.id);
    }
    // The given session itself always stays, whatever ids the others carry.
    for (qsizetype row = m_state.chatSessionCount() - 1; row >= 0; --row)
        if (row != position && victims.contains(sessions.fieldsAt(row).id))
            m_state.removeChatSessionAt(row);
    // The given session takes over as current, since its row is the one the loop above never
    // removes.
    if (m_state.m_currentSessionId && victims.contains(*m_state.m_currentSessionId))
        m_state.setCurrentSessionId(sessionId);
    m_state.saveData();
}

// --- forking --------------------------------------------------------------------------------------

QList<Message> SessionManager::copyMessageMedia(QList<Message> messages, const QUuid& ownerId) const
{
    // The messages were passed by value, so rewriting their paths leaves the source session's own
    // messages alone. Without a cache directory they go back with their paths unchanged.
    const std::optional<QString> root = CacheManager::shared().cacheDirectory();
    if (!root)
        return messages;
    // Brought to the same absolute, cleaned form as each media path below, since the two are
    // compared as text.
    const QString rootPath = QDir::cleanPath(QDir(*root).absolutePath());
    const QString ownerFolder = json::uuidText(ownerId);

    // The path of the owner's copy of a media file lying in another folder below the root,
    // or the path unchanged.
    auto relocate = [&](const QString& path) -> QString {
        if (path.isEmpty())
            return path;
        const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        // The added slash keeps a neighbour with a longer name out: with root /c/cache, the path
        // /c/cache2/a.png does not match.
        if (!clean.startsWith(rootPath + QLatin1Char('/')))
            return path;
        const QString relative = clean.mid(rootPath.size() + 1); // "<ID>/img/<name>"
        const qsizetype slash = relative.indexOf(QLatin1Char('/'));
        // Only files inside a folder named by a session id are relocated. A file directly in the
        // root has no slash (-1) and keeps its path.
        if (slash <= 0 || !json::parseUUID(relative.left(slash)))
            return path;
        // Already in the owner's folder. Case is ignored because the same UUID may be written in
        // upper or lower case.
        if (relative.left(slash).compare(ownerFolder, Qt::CaseInsensitive) == 0)
            return path;
        // mid(slash) keeps the leading slash, so <A>/img/x.png becomes <root>/<B>/img/x.png for
        // owner B.
        const QString target = rootPath + QLatin1Char('/') + ownerFolder + relative.mid(slash);
        // A file named by several messages is linked at its first use; later uses find it here and
        // share it.
        if (QFileInfo::exists(target))
            return target;
        const QFileInfo source(clean);
        // isFile follows symbolic links and is true for a link to a file, so links need the second
        // test.
        if (!source.isFile() || source.isSymLink())
            return path;
        if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
            logLine(kTag + QStringLiteral("❌ 无法复制媒体文件: ") + escapedForLog(clean));
            return path;
        }
        // A second link to the same data costs nothing and survives the source's deletion.
        const QByteArray from = QFile::encodeName(clean);
        const QByteArray to = QFile::encodeName(target);
        // A hard link fails, for example, across file systems; a real copy is tried then. Only
        // when both fail does the message keep the source's path.
        if (::link(from.constData(), to.constData()) != 0 && !QFile::copy(clean, target)) {
            logLine(kTag + QStringLiteral("❌ 无法复制媒体文件: ") + escapedForLog(clean));
            return path;
        }
        return target;
    };

    for (Message& message : messages) {
        if (message.cachedImages)
            for (Message::CachedImage& image : *message.cachedImages) {
                image.originalPath = relocate(image.originalPath);
                image.thumbnailPath = relocate(image.thumbnailPath);
            }
        if (message.cachedVideos)
            for (Message::CachedVideo& video : *message.cachedVideos)
                video.videoPath = relocate(video.videoPath);
        // Shared by the message's own tool calls and those of its action results; an absent list
        // or screenshot path stays absent.
        auto relocateScreenshots = [&](std::optional<QList<Message::ToolCallInfo>>& calls) {
            if (calls)
                for (Message::ToolCallInfo& call : *calls)
                    if (call.screenshotPath)
                        call.screenshotPath = relocate(*call.screenshotPath);
        };
        relocateScreenshots(message.toolCalls);
        // An action's run shown under the message keeps the screenshots its tools took.
        if (message.actions)
            for (ActionExecution& run : *message.actions)
                for (ActionExecution::MessageResult& result : run.messageResults)
                    relocateScreenshots(result.toolCalls);
    }
    return messages;
}

// The fork holds the messages from the start through the chosen one. Without a session id the
// current session is the source, and an unknown message or an empty session creates nothing.
void SessionManager::forkSession(const QUuid& messageId, std::optional<QUuid> sessionId)
{
    const std::optional<QUuid> sourceId = sessionId ? sessionId : m_state.m_currentSessionId;
    if (!sourceId)
        return;
    const ChatSession* source = m_state.findSession(*sourceId);
    if (!source || source->messages.isEmpty())
        return;
    const auto it = std::find_if(source->messages.cbegin(), source->messages.cend(),
                                 [&](const Message& m) { return m.id == messageId; });
    if (it == source->messages.cend())
        return;

    ChatSession fork;
    fork.id = QUuid::createUuid();
    fork.title = QStringLiteral("分叉：") + source->title;
    fork.systemPrompt = source->systemPrompt;
    // The length is the index plus one so that the chosen message is included: index 4 takes five
    // messages. The fork's id must be set by now, as it names the folder its media go to.
    fork.messages = copyMessageMedia(source->messages.mid(0, (it - source->messages.cbegin()) + 1), fork.id);
    fork.toolDepth = 0;
    fork.selectedModelId = source->selectedModelId;
    fork.selectedToolIds = source->selectedToolIds;
    fork.selectedMemoryLibraryIds = source->selectedMemoryLibraryIds;
    fork.contextCount = source->contextCount;
    fork.memorySimilarityThreshold = source->memorySimilarityThreshold;
    fork.maxMemoryCount = source->maxMemoryCount;
    fork.temperature = source->temperature;
    fork.createdAt = QDateTime::currentDateTimeUtc();
    const QUuid id = fork.id;
    // source points into the session list, so everything needed from it is read before this
    // insertion.
    m_state.insertChatSession(0, std::move(fork));
    switchToSession(id);
    m_state.recordStatistics(StatisticsRecord::RecordType::chatCreated);
    m_state.saveData();
}

// --- queries --------------------------------------------------------------------------------------

qint64 SessionManager::currentSessionTokenCount() const
{
    if (!m_state.m_currentSessionId)
        return 0;
    const ChatSession* session = m_state.findSession(*m_state.m_currentSessionId);
    if (!session)
        return 0;
    // A message without token counts adds 0.
    qint64 total = 0;
    for (const Message& m : session->messages)
        total += m.inputTokens.value_or(0) + m.outputTokens.value_or(0);
    return total;
}

// Measures each assistant reply from the latest user message before it, so several replies to one
// question are all timed from that question. Replies with no question before them or no
// firstResponseTime are skipped.
AppState::ResponseTimeSummary SessionManager::responseTimeStatistics(const QUuid& sessionId) const
{
    const ChatSession* session = m_state.findSession(sessionId);
    if (!session)
        return {};
    std::optional<QDateTime> asked;
    QList<qint64> times;
    for (const Message& m : session->messages) {
        if (m.role == Message::MessageRole::user) {
            asked = m.timestamp;
        } else if (m.role == Message::MessageRole::assistant && m.firstResponseTime && asked) {
            const double ms = double(asked->msecsTo(*m.firstResponseTime));
            times.append(std::llround(ms));
        }
    }
    // With no times there would be no minimum or maximum to dereference below, and the average
    // would divide by zero.
    if (times.isEmpty())
        return {};
    const auto [least, most] = std::minmax_element(times.cbegin(), times.cend());
    double sum = 0;
    for (qint64 t : std::as_const(times))
        sum += double(t);
    // For times of 800, 2000 and 1000 ms this gives 800, 2000 and 1267, the average 1266.67
    // rounded to a whole number.
    return AppState::ResponseTimeSummary{*least, *most, std::llround(sum / double(times.size()))};
}

// --- agent sessions ----------------------------------------------------------------------------

void SessionManager::handleACPSessionCreated(const QVariantMap& userInfo)
{
    if (userInfo.isEmpty())
        return;
    // The whole map must be texts.
    for (auto it = userInfo.cbegin(); it != userInfo.cend(); ++it)
        if (it.value().metaType().id() != QMetaType::QString)
            return;
    // Both keys are required; further keys are ignored as long as their values are texts.
    const auto sessionText = userInfo.constFind(QStringLiteral("sessionId"));
    const auto acpText = userInfo.constFind(QStringLiteral("acpSessionId"));
    if (sessionText == userInfo.cend() || acpText == userInfo.cend())
        return;
    const auto sessionId = json::parseUUID(sessionText->toString());
    if (!sessionId)
        return;
    const QString acpSessionId = acpText->toString();
    // If the session is no longer in the list, the agent's id is dropped and nothing is saved.
    if (m_state.modifySession(*sessionId, AppState::SessionChange::fields,
                              [&](ChatSession& s) { s.acpSessionId = acpSessionId; }))
        m_state.saveData();
}

} // namespace tegu
