/*
 * Runs local agent processes and keeps a JSON-RPC conversation with each, keyed by acpId. start()
 * launches the process, enters it in m_agents and writes initialize with id 0. Output is cut into
 * lines on the main thread, parsed on the reader worker, and the answers are posted back to
 * handleAnswer(), which finds the pending request by id. An entry in m_agents that still holds the
 * same QProcess decides whether later output or an exit counts. Pending starts, timers and process
 * groups live in maps of their own, so the code that removes an agent has to clear its pending
 * entries too.
 */
#include "protocols/acp_service.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/notification_hub.h"
#include "platform/peer_limits.h"
#include "platform/process.h"
#include "platform/text.h"
#include "protocols/mcp_http_post.h"
#include "state/cache_manager.h"
#include "state/chat_session.h"
#include "state/json_codec.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace tegu {

namespace {
// Read when a timer is started, so a new value leaves waits that already run as they are.
std::atomic<int> g_answerTimeoutMs{5000};
// The time between SIGTERM and SIGKILL in stop(); stopAll() takes its own grace time as an
// argument.
constexpr int kStopGraceMs = 3000;
const QString kTag = QStringLiteral("[ACP] ");

// For agent A and chat C the key is "A|C". The agent comes first so that its pending entries share
// the prefix "A|", and the chat is read back from behind the separator, so acpId must not hold a
// '|' itself.
QString pendingKey(const QString& acpId, const QUuid& chatId)
{
    return acpId + QLatin1Char('|') + json::uuidText(chatId);
}
} // namespace

void ACPService::setAnswerTimeoutMs(int ms) { g_answerTimeoutMs = ms; }
int ACPService::answerTimeoutMs() { return g_answerTimeoutMs.load(); }

ACPService& ACPService::shared()
{
    // The instance is not deleted, so its destructor does not run at exit; aboutToQuit is what
    // stops its agents. The connection is made once, at the first call, and needs the application
    // object to exist by then.
    static ACPService* instance = [] {
        auto* s = new ACPService(AppState::shared());
        if (auto* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, s, [s]() { s->stopAll(); });
        return s;
    }();
    return *instance;
}

ACPService::ACPService(AppState& state, QObject* parent)
    : QObject(parent)
    , m_state(&state)
{
}

ACPService::~ACPService()
{
    // The kill timers set by stop() have this object as their context and end with it. The final
    // kill then rests on killProcessGroupsAfter(), which stopAll() calls last.
    stopAll();
}

bool ACPService::hasProcess(const QString& acpId) const
{
    return m_agents.contains(acpId);
}

std::optional<qint64> ACPService::processId(const QString& acpId) const
{
    const auto it = m_agents.constFind(acpId);
    if (it == m_agents.cend() || !it->process)
        return std::nullopt;
    // Qt gives 0 here once the process has ended, which can be seen until handleExit() removes the
    // entry.
    return it->process->processId();
}

std::optional<QString> ACPService::findExecutable(const QString& clientName)
{
    if (clientName.isEmpty())
        return std::nullopt;
    // A name with a slash is taken as a path and not searched for; a relative one is resolved
    // against this application's current directory.
    if (clientName.contains(QLatin1Char('/'))) {
        const QFileInfo fi(clientName);
        if (fi.isFile() && fi.isExecutable())
            return fi.absoluteFilePath();
        return std::nullopt;
    }
    const QString path = QString::fromLocal8Bit(qgetenv("PATH"));
    // Folders are tried in the order of PATH and the first match wins. Empty entries are skipped,
    // so they do not stand for the current directory as they do in a shell.
    for (const QString& folder : path.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QFileInfo fi(QDir(folder).filePath(clientName));
        // isFile() is needed because folders usually carry the execute bit as well.
        if (fi.isFile() && fi.isExecutable())
            return fi.absoluteFilePath();
    }
    return std::nullopt;
}

QStringList ACPService::splitArguments(const QString& args)
{
    const QString trimmed = text::trimWhitespaceAndNewlines(args);
    if (trimmed.isEmpty())
        return {};
    // Runs of blanks yield no empty arguments, so "-a  b" gives "-a" and "b", while a quoted "my
    // dir" becomes two arguments that keep their quote marks. Tabs and line feeds inside the text
    // do not split.
    return trimmed.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

std::optional<QString> ACPService::storedACPSessionId(const QUuid& chatId) const
{
    const ChatSession* session = m_state ? m_state->findSession(chatId) : nullptr;
    // An unknown chat and a chat without an agent session both give nullopt;
    // handleInitializeResponse() asks for a new session in either case.
    return session ? session->acpSessionId : std::nullopt;
}

void ACPService::start(const QString& acpId, const ACPClient& client, const QUuid& chatId, StartCompletion completion)
{
    // The results known inside start() go through here, so the completion is posted and not called
    // while the caller is still in start().
    auto report = [this, completion](bool ok, std::optional<QString> error, std::optional<QString> agent,
                                     std::optional<double> duration) {
        postToMain(this, [=]() { completion(ok, error, agent, duration); });
    };

    // An agent that has an entry is not launched a second time. The caller gets success with a
    // duration of 0.0 and the name and version last recorded for this acpId, or no agent text if
    // none were.
    if (m_agents.contains(acpId)) {
        std::optional<QString> agent;
        if (m_agentInfo.contains(acpId)) {
            const auto& info = m_agentInfo[acpId];
            agent = info.first + QLatin1Char('@') + info.second;
        }
        report(true, std::nullopt, agent, 0.0);
        return;
    }

    // Started before the search for the executable, so the reported duration covers search, launch
    // and the agent's answer.
    QElapsedTimer startTime;
    startTime.start();
    const std::optional<QString> executable = findExecutable(client.clientName);
    if (!executable) {
        report(false, QStringLiteral("Executable not found: ") + client.clientName, std::nullopt, std::nullopt);
        return;
    }

    auto* process = new QProcess(this);
    process->setProgram(*executable);
    process->setArguments(splitArguments(client.args));
    // Without a folder for the chat the agent inherits this application's working directory, which
    // is also what createSession() falls back to.
    if (const std::optional<QString> folder = CacheManager::shared().sessionCacheDirectory(chatId))
        process->setWorkingDirectory(*folder);
    // The client's entries are laid over the inherited environment and replace variables of the
    // same name.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = client.env.cbegin(); it != client.env.cend(); ++it)
        environment.insert(it.key(), it.value());
    process->setProcessEnvironment(environment);
    // Nothing reads the agent's error output: it goes nowhere, so it can never fill up.
    process->setStandardErrorFile(QProcess::nullDevice());
    // Its own process group, so that stopping it also ends what it started.
    process->setChildProcessModifier([]() { ::setpgid(0, 0); });
    process->start(QIODevice::ReadWrite);
    // Blocks the calling thread for up to 10 seconds. The entry, the handlers and the timers are
    // made after this, so a failed launch has just the QProcess to give up.
    if (!process->waitForStarted(10000)) {
        const QString reason = process->errorString();
        process->deleteLater();
        report(false, QStringLiteral("Failed to launch process: ") + reason, std::nullopt, std::nullopt);
        return;
    }

    Agent agent;
    agent.process = process;
    // The child made itself the leader of a new group, so the group's id equals its process id. It
    // is copied because QProcess forgets the id when the agent ends, while the group may live on
    // through its children.
    agent.group = process->processId();
    agent.startTime = startTime;
    // Groups that ended are forgotten; this one is stopped with the others at quit.
    m_groups.removeIf([](qint64 group) { return !groupHasMembers(group); });
    m_groups.insert(agent.group);
    // Entered before the signals are connected, since both handlers look the agent up by acpId.
    m_agents.insert(acpId, agent);
    connect(process, &QProcess::readyReadStandardOutput, this, [this, acpId]() { handleStdout(acpId); });
    // The QProcess is passed along so that handleExit() can tell this run from a later one under
    // the same acpId.
    connect(process, &QProcess::finished, this, [this, acpId, process]() { handleExit(acpId, process); });

    const QString key = pendingKey(acpId, chatId);
    m_initHandlers.insert(key, std::move(completion));
    // One timer for each pending start, under the same key as its completion. Whoever takes the
    // completion has to see that the timer goes too.
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, [this, key]() { initializeTimedOut(key); });
    m_initTimers.insert(key, timer);
    timer->start(g_answerTimeoutMs.load());

    // Id 0 is reserved for initialize; session requests count from 1. The result of the write is
    // not looked at: if it fails, the start is reported as failed by the timer or by the agent's
    // exit.
    writeMessage(acpId, QJsonObject{
                            {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                            {QStringLiteral("id"), 0},
                            {QStringLiteral("method"), QStringLiteral("initialize")},
                            {QStringLiteral("params"),
                             QJsonObject{
                                 {QStringLiteral("protocolVersion"), 1},
                                 {QStringLiteral("clientCapabilities"),
                                  QJsonObject{{QStringLiteral("fs"),
                                               QJsonObject{{QStringLiteral("readTextFile"), true},
                                                           {QStringLiteral("writeTextFile"), true}}},
                                              {QStringLiteral("terminal"), true}}},
                                 {QStringLiteral("clientInfo"),
                                  QJsonObject{{QStringLiteral("name"), QStringLiteral("Tegu")},
                                              {QStringLiteral("title"), QStringLiteral("Tegu Client")},
                                              {QStringLiteral("version"), QStringLiteral("1.0.0")}}},
                             }},
                        });
}

// Returns true when QProcess has accepted the whole line into its buffer, which does not mean that
// the agent has read it.
bool ACPService::writeMessage(const QString& acpId, const QJsonObject& message)
{
    const auto it = m_agents.find(acpId);
    if (it == m_agents.end() || !it->process || it->process->state() != QProcess::Running)
        return false;
    // Compact JSON escapes line feeds inside strings, so the one appended below is the only one in
    // the message and marks its end.
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line.append('\n');
    return it->process->write(line) == line.size();
}

// Cuts the output into whole lines and keeps the unfinished rest in stdoutBuffer. With {"a" held
// and :1}, a line feed and {"b read, the line {"a":1} goes on to the parser and {"b is held.
void ACPService::handleStdout(const QString& acpId)
{
    auto it = m_agents.find(acpId);
    if (it == m_agents.end() || !it->process)
        return;
    const QByteArray bytes = it->process->readAllStandardOutput();
    if (bytes.isEmpty())
        return;
    // Only the new bytes are searched: a long line is scanned once, not again at every read.
    const qsizetype lastLF = bytes.lastIndexOf('\n');
    const qsizetype held = it->stdoutBuffer.size();
    // The size of the unfinished line after this read. With 10 bytes held and 20 read it is 30 if
    // no line feed came; with the last one at index 14 it is 20 - 14 - 1 = 5, as the held bytes
    // then belong to a finished line.
    const qsizetype heldTail = lastLF < 0 ? held + bytes.size() : bytes.size() - lastLF - 1;
    // Checked before anything is appended, so the buffer does not grow past the limit.
    if (heldTail > kMaxPeerMessageBytes) {
        endForOutput(acpId);
        return;
    }
    if (lastLF < 0) {
        it->stdoutBuffer.append(bytes);
        return;
    }
    // Takes the held start of the line out and stores the new rest in one step. What is in
    // complete then ends with a line feed, which both loops below rely on when they use indexOf()
    // without testing for -1.
    QByteArray complete = std::exchange(it->stdoutBuffer, bytes.sliced(lastLF + 1));
    complete.append(bytes.first(lastLF + 1));
    for (qsizetype start = 0; start < complete.size();) {
        const qsizetype end = complete.indexOf('\n', start);
        // A line may pass the limit in the very read that ends it, so finished lines are measured
        // too, without their line feed. One that is too long drops the whole batch, including the
        // lines before it.
        if (end - start > kMaxPeerMessageBytes) {
            endForOutput(acpId);
            return;
        }
        start = end + 1;
    }
    // The lines are parsed on the reader worker; the main thread gets the answers among them,
    // for this process of the agent only.
    QPointer<ACPService> self(this);
    // Weak pointers travel through the worker, which does not look into them; they are tested back
    // on the main thread.
    QPointer<QProcess> process = it->process;
    mcp::onReader([self, process, acpId, complete = std::move(complete)]() {
        QList<std::pair<qint64, QJsonObject>> answers;
        for (qsizetype start = 0; start < complete.size();) {
            const qsizetype end = complete.indexOf('\n', start);
            if (auto answer = answerOf(QByteArrayView(complete).sliced(start, end - start)))
                answers.append(std::move(*answer));
            start = end + 1;
        }
        if (answers.isEmpty())
            return;
        postToMain([self, process, acpId, answers = std::move(answers)]() {
            for (const auto& [id, answer] : answers) {
                // Tested before each answer and not once for the batch, so if handling one answer
                // ends the agent or this object, the rest are dropped.
                if (!self || !process)
                    return;
                const auto agent = self->m_agents.constFind(acpId);
                if (agent == self->m_agents.cend() || agent->process != process)
                    return; // stopped, or started anew
                self->handleAnswer(acpId, id, answer);
            }
        });
    });
}

// The order matters: stop() discards waiting completions without calling them, so failStarts() has
// to run first. stop() also cuts the connection to handleExit(), which is why agentExited is
// emitted here.
void ACPService::endForOutput(const QString& acpId)
{
    const QString reason = QStringLiteral("Agent output line exceeds ") + peerMessageLimitText();
    logLine(kTag + reason + QStringLiteral(": ") + acpId);
    failStarts(acpId, reason);
    stop(acpId);
    emit agentExited(acpId, reason);
}

// Each completion is taken out of the map before it is posted, so no other path can call it again.
// The timers stay behind; both callers clear them afterwards through dropPending().
void ACPService::failStarts(const QString& acpId, const QString& reason)
{
    const QString prefix = acpId + QLatin1Char('|');
    for (const QString& key : keysWithPrefix(m_initHandlers.keys(), prefix)) {
        StartCompletion completion = m_initHandlers.take(key);
        postToMain(this, [completion, reason]() { completion(false, reason, std::nullopt, std::nullopt); });
    }
}

// Uses no member, which lets it run on the reader worker. Anything that is not an answer to a
// numbered request gives nullopt and is skipped without ending the agent.
std::optional<std::pair<qint64, QJsonObject>> ACPService::answerOf(QByteArrayView raw)
{
    const QByteArrayView line = raw.trimmed(); // also drops the CR of a CR LF end
    if (line.isEmpty())
        return std::nullopt;
    QJsonParseError err;
    // The bytes are borrowed and not copied; they have to last just until the parse is over.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    // Only answers count: the agent's own requests and notifications carry a method.
    if (o.contains(QStringLiteral("method")))
        return std::nullopt;
    if (!o.contains(QStringLiteral("result")) && !o.contains(QStringLiteral("error")))
        return std::nullopt;
    const QJsonValue idValue = o.value(QStringLiteral("id"));
    if (!idValue.isDouble())
        return std::nullopt;
    // Qt hands JSON numbers out as doubles. An id of 1.5 would be cut to 1 and could match another
    // request, so ids with a fraction are refused.
    const double d = idValue.toDouble();
    if (d != qint64(d))
        return std::nullopt;
    return std::make_pair(qint64(d), o);
}

void ACPService::handleAnswer(const QString& acpId, qint64 id, const QJsonObject& o)
{
    auto it = m_agents.find(acpId);
    if (it == m_agents.end())
        return;
    // The flag lets one answer with id 0 through; a second one is ignored, since 0 is not among
    // the session requests. Ids that timed out or were answered are gone from sessionRequests as
    // well.
    if (id == 0 && it->initializePending) {
        it->initializePending = false;
        handleInitializeResponse(acpId, o);
    } else if (it->sessionRequests.contains(id)) {
        handleSessionNewResponse(acpId, id, o);
    }
}

// Works on a copy of the keys, so callers can take entries out of the hash while they walk the
// result. Prefixes include the separator: "A|" does not match a key of an agent "AB".
QStringList ACPService::keysWithPrefix(const QStringList& keys, const QString& prefix) const
{
    QStringList out;
    for (const QString& k : keys) {
        if (k.startsWith(prefix))
            out.append(k);
    }
    return out;
}

void ACPService::handleInitializeResponse(const QString& acpId, const QJsonObject& reply)
{
    std::optional<QString> agentText;
    const QJsonObject info =
        reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("agentInfo")).toObject();
    const QJsonValue name = info.value(QStringLiteral("name"));
    const QJsonValue version = info.value(QStringLiteral("version"));
    // Both have to be strings, otherwise no agent text is given and nothing new is recorded. The
    // recorded pair serves later calls of start() for a running agent.
    if (name.isString() && version.isString()) {
        agentText = name.toString() + QLatin1Char('@') + version.toString();
        m_agentInfo.insert(acpId, {name.toString(), version.toString()});
    }
    std::optional<double> duration;
    // Nanoseconds to seconds: 1500000000 becomes 1.5.
    if (const auto it = m_agents.constFind(acpId); it != m_agents.cend() && it->startTime.isValid())
        duration = double(it->startTime.nsecsElapsed()) / 1e9;

    const QString prefix = acpId + QLatin1Char('|');
    // One initialize answer settles every start still waiting on this agent, each with its own
    // chat.
    for (const QString& key : keysWithPrefix(m_initHandlers.keys(), prefix)) {
        StartCompletion completion = m_initHandlers.take(key);
        if (QTimer* timer = m_initTimers.take(key)) {
            timer->stop();
            timer->deleteLater();
        }
        postToMain(this, [completion, agentText, duration]() { completion(true, std::nullopt, agentText, duration); });
        // The rest of the key behind the prefix is the chat's id, as pendingKey() wrote it.
        const QString chatText = key.mid(prefix.size());
        const std::optional<QUuid> chatId = json::parseUUID(chatText);
        if (!chatId)
            continue;
        // A chat that already has an agent session keeps it.
        if (!storedACPSessionId(*chatId))
            createSession(acpId, *chatId);
    }
}

// Fails the waiting start but leaves the agent running and its initializePending set. An answer
// that comes later still records the name and version, but finds no completion and so opens no
// session.
void ACPService::initializeTimedOut(const QString& key)
{
    if (m_initHandlers.contains(key)) {
        StartCompletion completion = m_initHandlers.take(key);
        postToMain(this, [completion]() {
            completion(false, QStringLiteral("initialize timeout"), std::nullopt, std::nullopt);
        });
    }
    // This timer is the one whose signal is being handled, so it is released through the event
    // loop and not deleted on the spot.
    if (QTimer* timer = m_initTimers.take(key))
        timer->deleteLater();
}

void ACPService::createSession(const QString& acpId, const QUuid& chatId)
{
    auto it = m_agents.find(acpId);
    if (it == m_agents.end())
        return;
    QString cwd;
    if (const std::optional<QString> folder = CacheManager::shared().sessionCacheDirectory(chatId))
        cwd = *folder;
    else
        cwd = QDir::currentPath();
    // The number is used up even if the write fails, so an id is not given out twice within one
    // run of the agent.
    const qint64 id = it->nextRequestId++;
    const bool written = writeMessage(acpId, QJsonObject{
                                                 {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                                 {QStringLiteral("id"), id},
                                                 {QStringLiteral("method"), QStringLiteral("session/new")},
                                                 {QStringLiteral("params"),
                                                  QJsonObject{{QStringLiteral("cwd"), cwd},
                                                              {QStringLiteral("mcpServers"), QJsonArray{}}}},
                                             });
    if (!written)
        return;
    it = m_agents.find(acpId);
    // Entered after the write, which is early enough: answers reach handleAnswer() through the
    // main thread's event loop, so none can be handled before this method returns.
    it->sessionRequests.insert(id, pendingKey(acpId, chatId));
    // For agent A and request 3 the key is "A#3", which lets dropPending() find an agent's session
    // timers by prefix.
    const QString timerKey = acpId + QLatin1Char('#') + QString::number(id);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, [this, acpId, id]() { sessionNewTimedOut(acpId, id); });
    m_sessionTimers.insert(timerKey, timer);
    timer->start(g_answerTimeoutMs.load());
}

void ACPService::sessionNewTimedOut(const QString& acpId, qint64 id)
{
    // Forgetting the id makes handleAnswer() ignore an answer that comes too late. The timeout
    // itself is not announced.
    auto it = m_agents.find(acpId);
    if (it != m_agents.end())
        it->sessionRequests.remove(id);
    if (QTimer* timer = m_sessionTimers.take(acpId + QLatin1Char('#') + QString::number(id)))
        timer->deleteLater();
}

void ACPService::handleSessionNewResponse(const QString& acpId, qint64 id, const QJsonObject& reply)
{
    // Not tested, because handleAnswer() has just found both the agent and the id; any other
    // caller would have to make sure of that.
    auto it = m_agents.find(acpId);
    const QString key = it->sessionRequests.take(id);
    if (QTimer* timer = m_sessionTimers.take(acpId + QLatin1Char('#') + QString::number(id))) {
        timer->stop();
        timer->deleteLater();
    }
    const QJsonValue sessionId = reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("sessionId"));
    // An answer with an error has no result object, so it ends here without a notification.
    if (!sessionId.isString())
        return;
    const QString chatText = key.mid(key.indexOf(QLatin1Char('|')) + 1);
    if (!json::parseUUID(chatText))
        return;
    // The identifier is announced and not stored here; the chat goes by its id text under
    // "sessionId", the agent's own identifier under "acpSessionId".
    NotificationHub::instance().post(sessionCreatedNotification,
                                     QVariantMap{{QStringLiteral("sessionId"), chatText},
                                                 {QStringLiteral("acpSessionId"), sessionId.toString()}});
}

// Clears timers and nothing else. The callers deal with the completions first: handleExit() fails
// them, stop() discards them.
void ACPService::dropPending(const QString& acpId)
{
    const QString prefix = acpId + QLatin1Char('|');
    for (const QString& key : keysWithPrefix(m_initTimers.keys(), prefix)) {
        QTimer* timer = m_initTimers.take(key);
        timer->stop();
        timer->deleteLater();
    }
    for (const QString& key : keysWithPrefix(m_sessionTimers.keys(), acpId + QLatin1Char('#'))) {
        QTimer* timer = m_sessionTimers.take(key);
        timer->stop();
        timer->deleteLater();
    }
}

void ACPService::handleExit(const QString& acpId, QProcess* process)
{
    auto it = m_agents.find(acpId);
    if (it == m_agents.end() || it->process != process)
        return; // stopped on purpose, or an older run of the agent
    handleStdout(acpId); // answers written just before the end still count
    // Looked up again because handleStdout() may have ended the agent for an overlong line, which
    // erases the entry and makes the iterator invalid.
    it = m_agents.find(acpId);
    if (it == m_agents.end() || it->process != process)
        return;
    // The exit code has a meaning just for a normal exit, so a crash gets a text without one.
    const QString reason = process->exitStatus() == QProcess::CrashExit
        ? QStringLiteral("Agent process crashed")
        : QStringLiteral("Agent process exited with code ") + QString::number(process->exitCode());
    // Erased before the completions are failed and the signal goes out, so a receiver that calls
    // hasProcess() or start() finds the agent gone. Its group stays in m_groups, where stopAll()
    // still finds children that outlived it.
    m_agents.erase(it);
    failStarts(acpId, reason);
    dropPending(acpId);
    process->deleteLater();
    logLine(kTag + reason + QStringLiteral(": ") + acpId);
    emit agentExited(acpId, reason);
}

// Signal 0 delivers nothing and just tests whether the negated id names a group that can be
// signalled.
bool ACPService::groupHasMembers(qint64 group)
{
    return group > 0 && ::kill(-pid_t(group), 0) == 0;
}

void ACPService::signalGroup(qint64 group, int sig)
{
    // The test also keeps 0 away from kill(), where it would mean this application's own group.
    if (groupHasMembers(group))
        ::kill(-pid_t(group), sig);
}

void ACPService::stop(const QString& acpId)
{
    const auto it = m_agents.find(acpId);
    if (it != m_agents.end()) {
        // Copied first, since erasing the entry destroys the Agent they belong to.
        QPointer<QProcess> process = it->process;
        const qint64 group = it->group;
        m_agents.erase(it);
        if (process) {
            // Cut before the agent is asked to end, so a stop on purpose neither reaches
            // handleExit() nor emits agentExited.
            disconnect(process, nullptr, this, nullptr);
            // Gives the agent an end of file on its standard input, a first chance to leave by
            // itself.
            process->closeWriteChannel();
            // Destroying a QProcess that still runs kills the process and waits for it, so the
            // object is kept until the agent has finished.
            if (process->state() != QProcess::NotRunning)
                connect(process, &QProcess::finished, process, &QObject::deleteLater);
            else
                process->deleteLater();
        }
        // The whole group, whether or not the agent itself still runs: what it started may
        // outlive it, and may ignore the request to end.
        if (groupHasMembers(group)) {
            signalGroup(group, SIGTERM);
            QTimer::singleShot(kStopGraceMs, this, [group]() { signalGroup(group, SIGKILL); });
        }
    }
    const QString prefix = acpId + QLatin1Char('|');
    // Removed without being called: after a stop the waiting starts get no report. This runs even
    // when the agent has no entry.
    for (const QString& key : keysWithPrefix(m_initHandlers.keys(), prefix))
        m_initHandlers.remove(key);
    dropPending(acpId);
}

void ACPService::stopAll(int graceMs)
{
    // A copy of the keys, because stop() erases from m_agents during the loop.
    const QStringList keys = m_agents.keys();
    for (const QString& key : keys)
        stop(key);
    // Every group asked to end: the agents, what they started, and what earlier agents left.
    // What is still there after the grace time is killed by a process of its own, so that
    // neither the main thread waits for it nor the application's exit cancels it.
    QList<qint64> groups;
    for (const qint64 group : std::as_const(m_groups)) {
        if (groupHasMembers(group)) {
            signalGroup(group, SIGTERM);
            groups.append(group);
        }
    }
    // The groups are handed over to killProcessGroupsAfter(), so a second call does not signal
    // them again.
    m_groups.clear();
    killProcessGroupsAfter(groups, graceMs);
}

} // namespace tegu
