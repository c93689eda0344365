// The chat screen around the conversation: selections on the current session, regenerate
// and edit, appearing, session changes with their local agents, the session's files and
// the listening ports of running commands.

#include "conversation/conversation_engine_p.h"

#include "platform/dispatch.h"
#include "platform/log.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <utility>

namespace tegu {

using namespace engine;

namespace {

const QString kTag = QStringLiteral("[ChatView]");
// Lower case only: checkSessionFiles lowers a file's suffix before looking it up here, so an entry
// with capitals would never match.
const QStringList kImageExtensions = {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                      QStringLiteral("gif"), QStringLiteral("bmp"), QStringLiteral("webp")};

} // namespace

// --- selections ----------------------------------------------------------------------------------

void ConversationEngine::selectModel(const QString& modelIdText)
{
    // The new choice is written only when the current session still exists. Choosing the local
    // agent that is already set passes the check below and is saved again; any other choice, none
    // included, is refused while such an agent is bound.
    const std::optional<QUuid> sid = m_app.currentSessionId();
    const ChatSession* s = sid ? m_app.findSession(*sid) : nullptr;
    if (!s)
        return;
    // No model is stored both for empty text and for an id parseId cannot read.
    const std::optional<QUuid> given = modelIdText.isEmpty() ? std::nullopt : parseId(modelIdText);
    // A session bound to a local agent keeps it.
    if (const std::optional<AIModel> present = modelOf(*s); present && isLocalAgent(*present) && given != present->id)
        return;
    m_app.modifySession(*sid, AppState::SessionChange::fields, [&](ChatSession& cs) { cs.selectedModelId = given; });
    m_app.saveData();
}

void ConversationEngine::updateSelectedToolIds(const QStringList& toolIds)
{
    const std::optional<QUuid> sid = m_app.currentSessionId();
    if (!sid || !m_app.findSession(*sid))
        return;
    // The first occurrence keeps its place and later repeats are dropped: a, b, a is stored as a,
    // b. An empty list is stored as it is and clears the selection.
    QStringList unique;
    for (const QString& id : toolIds)
        if (!unique.contains(id))
            unique.append(id);
    m_app.modifySession(*sid, AppState::SessionChange::fields, [&](ChatSession& cs) { cs.selectedToolIds = unique; });
    m_app.saveData();
}

void ConversationEngine::updateSelectedMemoryLibraryIds(const QStringList& libraryIds)
{
    const std::optional<QUuid> sid = m_app.currentSessionId();
    if (!sid || !m_app.findSession(*sid))
        return;
    // Texts that are no valid id are skipped without failing the rest, and an id given twice is
    // kept once.
    QList<QUuid> ids;
    for (const QString& text : libraryIds)
        if (const std::optional<QUuid> id = parseId(text); id && !ids.contains(*id))
            ids.append(*id);
    m_app.modifySession(*sid, AppState::SessionChange::fields, [&](ChatSession& cs) { cs.selectedMemoryLibraryIds = ids; });
    m_app.saveData();
}

void ConversationEngine::toggleMemoryLibrary(const QString& libraryIdText)
{
    const std::optional<QUuid> sid = m_app.currentSessionId();
    const std::optional<QUuid> id = parseId(libraryIdText);
    if (!sid || !id || !m_app.findSession(*sid))
        return;
    // removeOne reports whether the id was there, so a single pass decides: a selected library is
    // taken out, one not selected is added at the end.
    m_app.modifySession(*sid, AppState::SessionChange::fields, [&](ChatSession& cs) {
        if (!cs.selectedMemoryLibraryIds.removeOne(*id))
            cs.selectedMemoryLibraryIds.append(*id);
    });
    m_app.saveData();
}

// --- regenerate and edit -------------------------------------------------------------------------

void ConversationEngine::regenerateFromMessage(const QString& messageIdText)
{
    const std::optional<QUuid> sid = m_app.currentSessionId();
    const std::optional<QUuid> messageId = parseId(messageIdText);
    const ChatSession* s = sid ? m_app.findSession(*sid) : nullptr;
    if (!s || !messageId)
        return;
    // A message that is gone gives a negative index, which skips the walk and ends at the check
    // after it. With user 0, answer 1, answer 2, regenerating message 2 walks back to 0.
    qsizetype index = indexOfMessage(s->messages, *messageId);
    // An answer is asked again from the user message before it.
    while (index >= 0 && s->messages.at(index).role != Message::MessageRole::user)
        --index;
    if (index < 0)
        return;
    // A copy, not a reference: the resize below removes this message from the session, and its
    // text and images are still needed for the send.
    const Message from = s->messages.at(index);
    // The reply is stopped before the messages go, as it may still be writing to a placeholder
    // that the resize removes.
    stopReply(*sid);
    // The cut takes the user message itself too, because sendMessage adds it again; keeping it
    // would show the question twice. With index 2 of 5 messages, 0 and 1 stay.
    m_app.modifySession(*sid, AppState::SessionChange::whole, [&](ChatSession& cs) { cs.messages.resize(index); });
    m_app.saveData();
    sendMessage(from.content, from.images);
}

void ConversationEngine::editAndResend(const QString& messageIdText, const QString& editedText)
{
    const std::optional<QUuid> sid = m_app.currentSessionId();
    const std::optional<QUuid> messageId = parseId(messageIdText);
    const ChatSession* s = sid ? m_app.findSession(*sid) : nullptr;
    if (!s || !messageId)
        return;
    // Only a user message can be edited. Unlike regenerateFromMessage, there is no walk back to an
    // earlier one, so the id of an answer changes nothing.
    const qsizetype index = indexOfMessage(s->messages, *messageId);
    if (index < 0 || s->messages.at(index).role != Message::MessageRole::user)
        return;
    // The images of the edited message go with it.
    const std::optional<QStringList> images = s->messages.at(index).images;
    // Same order as in regenerateFromMessage: stop, cut from the edited message on, save, then
    // send. The images were copied above because the cut removes their message.
    stopReply(*sid);
    m_app.modifySession(*sid, AppState::SessionChange::whole, [&](ChatSession& cs) { cs.messages.resize(index); });
    m_app.saveData();
    sendMessage(editedText, images);
}

// --- lifecycle -----------------------------------------------------------------------------------

void ConversationEngine::handleAppear()
{
    // From here on handleSessionChange also checks files and switches agents; while this is false
    // it leaves both to the next appearance.
    m_shown = true;
    // The answer may come after the engine is gone, so the guard is tested inside the posted step,
    // on the main thread, and not where the answer arrives.
    QPointer<ConversationEngine> self(this);
    m_services.notifications->query([self](bool allowed) {
        postToMain([self, allowed]() {
            if (self)
                self->m_state.setNotificationAuthorized(allowed);
        });
    });
    // Checked once right away, whatever the setting; the timer only repeats the check while the
    // files are shown automatically.
    checkSessionFiles();
    if (m_app.autoShowSessionFiles())
        startFileCheckTimer();
    if (const std::optional<QUuid> sid = m_app.currentSessionId())
        startAgent(*sid);
}

void ConversationEngine::handleDisappear()
{
    // Only the file check ends with the screen; replies, agents and the port timer are not touched
    // here.
    m_shown = false;
    m_fileCheckTimer.stop();
}

bool ConversationEngine::fileCheckTimerActive() const
{
    return m_fileCheckTimer.isActive();
}

bool ConversationEngine::portCheckTimerActive() const
{
    return m_portCheckTimer.isActive();
}

void ConversationEngine::handleSessionChange()
{
    const std::optional<QUuid> next = m_app.currentSessionId();
    logLine(kTag + QStringLiteral(" Session changed from %1 to %2, invalidating request")
                       .arg(idText(m_previousSessionId), idText(next)));
    // Without parallel chats only the session now shown may keep a streaming reply. With no
    // session shown, every streaming reply counts as elsewhere.
    if (!m_app.parallelChatEnabled()) {
        // Replies streaming elsewhere stop where they are; their text so far stays.
        QList<QUuid> running;
        // The ids are gathered first so that stopReply is free to change m_replies without
        // disturbing this loop. A reply whose call is null, as while its tools run, is passed
        // over.
        for (const auto& ctx : std::as_const(m_replies))
            if (ctx->call && ctx->sessionId != next)
                running.append(ctx->sessionId);
        for (const QUuid& id : running)
            stopReply(id, true);
    }
    // Comes after the stops, so the screen fields are taken from the replies as they stand now.
    syncScreen();
    emit inputStateChanged();
    if (!m_shown) {
        m_previousSessionId = next;
        return;
    }
    checkSessionFiles();
    // The old agent is stopped before the new one starts: both sessions may use the same agent,
    // and the other order would end the one just started.
    if (m_previousSessionId)
        stopAgent(*m_previousSessionId);
    // startAgent leaves the status alone for a session without a local agent, so the previous
    // session's text would stay on screen if it were not cleared here.
    m_state.setAcpInitializationStatus(QString());
    m_previousSessionId = next;
    if (next)
        startAgent(*next);
}

void ConversationEngine::startAgent(const QUuid& sessionId)
{
    const std::optional<AIModel> model = sessionModel(sessionId);
    if (!model || !isLocalAgent(*model))
        return;
    const QString acpId = acpIdOf(*model);
    // An agent already running is not started a second time; only the status is set.
    if (m_services.agents->isRunning(acpId)) {
        m_state.setAcpInitializationStatus(QStringLiteral("初始化完成"));
        return;
    }
    // Set before the start, so that the outcome reported by the callback replaces this text and
    // not the other way round.
    m_state.setAcpInitializationStatus(kACPInitializing);
    for (const ACPClient& client : m_app.acpClients()) {
        if (idText(client.id) != acpId)
            continue;
        QPointer<ConversationEngine> self(this);
        m_services.agents->start(acpId, client, sessionId,
                                 [self](bool ok, std::optional<QString> error, std::optional<QString> agent) {
                                     // The outcome is carried by value to the main thread, where
                                     // the screen state is written, and is dropped if the engine
                                     // has gone by then.
                                     postToMain([self, ok, error, agent]() {
                                         if (!self)
                                             return;
                                         QString status;
                                         // agentExited recognises a ready agent by the beginning
                                         // of this text, so the wording here, in the running case
                                         // above and in its check must change together.
                                         if (ok)
                                             status = agent ? QStringLiteral("初始化完成 (") + *agent + QLatin1Char(')')
                                                            : QStringLiteral("初始化完成");
                                         else
                                             status = QStringLiteral("初始化失败: ") +
                                                      (error ? *error : QStringLiteral("未知错误"));
                                         self->m_state.setAcpInitializationStatus(status);
                                     });
                                 });
        return;
    }
}

void ConversationEngine::agentExited(const QString& acpId, const QString& reason)
{
    const std::optional<QUuid> shown = m_app.currentSessionId();
    // Only a ready status is replaced: a failure text or one still initializing stays. The name in
    // brackets does not matter, as just the beginning is compared.
    if (!shown || !m_state.acpInitializationStatus().startsWith(QStringLiteral("初始化完成")))
        return;
    const std::optional<AIModel> model = sessionModel(*shown);
    // Another agent may end while this session is shown; its end must not change the status of the
    // agent on screen.
    if (!model || !isLocalAgent(*model) || acpIdOf(*model) != acpId)
        return;
    m_state.setAcpInitializationStatus(QStringLiteral("智能体已结束: ") + reason);
}

void ConversationEngine::stopAgent(const QUuid& sessionId)
{
    const std::optional<AIModel> model = sessionModel(sessionId);
    if (!model || !isLocalAgent(*model))
        return;
    const QString acpId = acpIdOf(*model);
    m_services.agents->stop(acpId);
    logLine(kTag + QStringLiteral(" Stopped ACP connection for ") + acpId);
}

// --- session files -------------------------------------------------------------------------------

void ConversationEngine::startFileCheckTimer()
{
    m_fileCheckTimer.start();
}

void ConversationEngine::handleAutoShowSessionFilesChange(bool on)
{
    if (on) {
        // Lists the files at once instead of leaving the screen empty until the timer first fires.
        checkSessionFiles();
        startFileCheckTimer();
    } else {
        m_fileCheckTimer.stop();
    }
}

void ConversationEngine::checkSessionFiles()
{
    const std::optional<QUuid> sid = m_app.currentSessionId();
    // No session and no directory for it are treated alike: the list is emptied without a log
    // line.
    const std::optional<QString> root = sid ? m_services.media->sessionDirectory(*sid) : std::nullopt;
    if (!root) {
        m_state.setSessionFiles({});
        return;
    }
    // Sets failed but never clears it, so one flag serves both listings. Entries come sorted by
    // name, and hidden ones are left out since QDir::Hidden is not asked for.
    const auto list = [](const QString& path, bool& failed) {
        QDir dir(path);
        if (!dir.exists() || !QFileInfo(path).isDir()) {
            failed = true;
            return QFileInfoList();
        }
        return dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    };
    bool failed = false;
    QStringList files;
    // Files directly in the session's folder, of any type; subfolders are not entered, apart from
    // img below.
    for (const QFileInfo& info : list(*root, failed))
        if (!info.isDir())
            files.append(QUrl::fromLocalFile(info.absoluteFilePath()).toString());
    const QString imageFolder = *root + QStringLiteral("/img");
    // A missing img folder is normal and no failure. It is not looked at when the root could not
    // be listed.
    if (!failed && QFileInfo::exists(imageFolder)) {
        for (const QFileInfo& info : list(imageFolder, failed)) {
            // Thumbnails are told by name: photo_thumb.png is skipped, photo.png is listed.
            if (info.isDir() || info.fileName().contains(QStringLiteral("_thumb.")))
                continue;
            if (kImageExtensions.contains(info.suffix().toLower()))
                files.append(QUrl::fromLocalFile(info.absoluteFilePath()).toString());
        }
    }
    // A failure of either listing empties the whole list, including files already gathered from
    // the root.
    if (failed) {
        logLine(kTag + QStringLiteral(" 检测会话文件失败: ") + QStringLiteral("cannot list ") + *root);
        m_state.setSessionFiles({});
        return;
    }
    m_state.setSessionFiles(files);
}

QString ConversationEngine::relativePath(const QString& fileURL, const QString& baseURL) const
{
    // Both arguments must be file URLs; a plain path has no file scheme and gives an empty result.
    // So does a file outside the base, or the base itself.
    const QUrl file(fileURL);
    const QUrl base(baseURL);
    if (!file.isLocalFile() || !base.isLocalFile())
        return QString();
    const QString path = file.toLocalFile();
    QString basePath = base.toLocalFile();
    // The trailing slash goes so that both spellings of a folder give the same result, while a
    // lone "/" is kept. Base /s/1/ becomes /s/1, and /s/1/img/a.png then leaves /img/a.png, which
    // loses its slash below.
    if (basePath.size() > 1 && basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    if (!path.startsWith(basePath))
        return QString();
    QString rest = path.mid(basePath.size());
    if (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    return rest;
}

// --- running commands ----------------------------------------------------------------------------

QList<qint64> ConversationEngine::runningCommands() const
{
    const std::optional<QUuid> sid = m_app.currentSessionId();
    if (!sid)
        return {};
    // Each id is listed once, in the order the dispatcher gives them.
    QList<qint64> ids;
    for (qint64 pid : m_services.tools->runningCommands(*sid))
        if (!ids.contains(pid))
            ids.append(pid);
    return ids;
}

void ConversationEngine::updateProcessPorts()
{
    const QList<qint64> ids = runningCommands();
    m_state.setRunningCommandIds(ids);
    // With no command running there is nothing to scan, so the ports are cleared at once and no
    // worker is used.
    if (ids.isEmpty()) {
        m_state.setProcessPorts({});
        return;
    }
    // One scan at a time (one may take seconds on a busy machine): asked for meanwhile, the
    // next one starts when it ends, with the commands running then.
    if (m_portScanRunning) {
        // A flag and not a count: three requests during one scan lead to a single further scan.
        m_portScanAgain = true;
        return;
    }
    m_portScanRunning = true;
    // The worker holds its own share of the dispatcher, which therefore lives until the scan ends
    // even if the engine is destroyed first.
    const std::shared_ptr<ToolDispatcher> tools = m_services.tools;
    QPointer<ConversationEngine> self(this);
    runInBackground(BackgroundPool::programs, [tools, ids, self]() {
        const QMap<qint64, QList<int>> ports = tools->listeningPorts(ids);
        postToMain([self, ports]() {
            if (!self)
                return;
            // Must be cleared before the repeat below, or updateProcessPorts would see a scan
            // still running and only set the flag again.
            self->m_portScanRunning = false;
            self->m_state.setProcessPorts(ports);
            // The flag is reset as it is read, before the next scan starts, so a request made
            // during that scan is noted anew. The repeat reads the running commands afresh instead
            // of reusing ids.
            if (std::exchange(self->m_portScanAgain, false))
                self->updateProcessPorts();
        });
    });
}

void ConversationEngine::startPortCheckTimer()
{
    m_portCheckTimer.start();
}

void ConversationEngine::stopPortCheckTimer()
{
    // A scan already on the worker is not cancelled; its ports still reach the screen.
    m_portCheckTimer.stop();
}

} // namespace tegu
