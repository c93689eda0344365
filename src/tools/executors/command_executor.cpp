/*
 * Runs shell commands for tool calls and keeps each call's stored record in step with its command.
 * A started command becomes an entry in a list; output, the end of the process and user actions
 * work on that entry, and changes are written to the session record found by call id. The answer
 * goes out once, when the command ends or when it is sent to the background, after which only the
 * stored record follows. An abort signals the process group and leaves the answer to the normal
 * end. The rest resolves working folders and reads listening ports from lsof.
 */
#include "tools/executors/command_executor.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "state/cache_manager.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[CommandExecutor] ");
const QString kBash = QStringLiteral("/bin/bash");
const QString kRunning = QStringLiteral("running");
const QString kStopped = QStringLiteral("stopped");
const QString kTrue = QStringLiteral("true");
const QString kFalse = QStringLiteral("false");
const QString kStatusKey = QStringLiteral("status");
const QString kWaitingKey = QStringLiteral("waitingForCompletion");
const QString kOutputKey = QStringLiteral("output");
const QString kMessageIdKey = QStringLiteral("messageid");
// Set beside "status" "stopped" when the user aborted the command, as the tool card does:
// a command ends "stopped" whichever way it ended, and the record must not read as done.
const QString kAbortedKey = QStringLiteral("aborted");
constexpr int kAbortGraceMs = 2000;
constexpr int kOutputPublishMs = 100;

// The step a card shows: the text after the last "&", trimmed.
QString lastStep(const QString& command)
{
    // "cd app && npm run dev" gives "npm run dev".
    return command.section(QLatin1Char('&'), -1).trimmed();
}

// The shortest decimal text that reads back to the same value, never in exponent form.
QString shortestDecimal(double value)
{
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

Message::ToolCallInfo commandRecord(const QString& command, bool loading, double duration)
{
    Message::ToolCallInfo info;
    info.id = QUuid::createUuid();
    info.toolName = CommandExecutor::kToolName;
    info.query = command;
    info.isLoading = loading;
    info.duration = duration;
    return info;
}

QString expandHome(const QString& path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

// A path as the rule compares it: symbolic links, "." and ".." resolved; a path that does
// not exist is only cleaned (it can match nothing that exists but itself).
QString canonicalOrClean(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

bool isUnder(const QString& path, const QString& folder)
{
    if (folder.isEmpty())
        return false;
    // The root is a case of its own because the test below would look for "//". The added slash
    // there keeps "/data/ab" from counting as inside "/data/a".
    if (folder == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}


// Where in a session the record of a call is: message and tool-call positions.
struct RecordPosition {
    qsizetype message = -1;
    qsizetype call = -1;
    bool found() const { return message >= 0; }
};

RecordPosition findRecord(const ChatSession& session, const QString& callId)
{
    for (qsizetype m = 0; m < session.messages.size(); ++m) {
        const auto& calls = session.messages[m].toolCalls;
        if (!calls)
            continue;
        for (qsizetype c = 0; c < calls->size(); ++c) {
            const auto& infos = calls->at(c).infos;
            // The first match in message order wins, and the positions stay valid only while the
            // session's messages do not change.
            if (infos && infos->value(kMessageIdKey) == callId)
                return {m, c};
        }
    }
    return {};
}

// Changes the stored record of a call in place (published, not saved); the record after the
// change, or nothing when no message of the session holds it.
std::optional<Message::ToolCallInfo> updateStoredRecord(AppState* state, const QUuid& sessionId, const QString& callId,
                                                        const std::function<void(Message::ToolCallInfo&)>& change)
{
    if (!state)
        return std::nullopt;
    const ChatSession* session = state->findSession(sessionId);
    if (!session)
        return std::nullopt;
    const RecordPosition at = findRecord(*session, callId);
    if (!at.found())
        return std::nullopt;
    // The narrower kind is claimed only when the record sits in the last message; a change further
    // up is announced as concerning the whole session.
    const auto kind = at.message == session->messages.size() - 1 ? AppState::SessionChange::tail
                                                                  : AppState::SessionChange::whole;
    std::optional<Message::ToolCallInfo> updated;
    state->modifySession(sessionId, kind, [&](ChatSession& s) {
        Message::ToolCallInfo& record = (*s.messages[at.message].toolCalls)[at.call];
        change(record);
        updated = record;
    });
    return updated;
}

// Sets keys of a record's infos, creating the dictionary when it has none.
void setInfos(Message::ToolCallInfo& record, std::initializer_list<std::pair<QString, QString>> values)
{
    if (!record.infos)
        record.infos = QMap<QString, QString>{};
    for (const auto& [key, value] : values)
        record.infos->insert(key, value);
}

// The end of a record: title line, error, no longer running or waited for.
void endRecord(Message::ToolCallInfo& record, const QString& command, const QString& title,
               const std::optional<QString>& error, double duration)
{
    // Replaces earlier results and error outright, while setInfos touches two keys only, so an
    // abort mark set before the end survives it.
    record.isLoading = false;
    record.duration = duration;
    record.results = QList<Message::SearchResult>{Message::SearchResult{title, command, QString()}};
    record.error = error;
    setInfos(record, {{kStatusKey, kStopped}, {kWaitingKey, kFalse}});
}

// Where the kept end of a text starts: its last n characters, never inside a surrogate pair.
qsizetype tailStart(const QString& text, qsizetype n)
{
    if (text.size() <= n)
        return 0;
    // With 25 characters and n = 20 the start is 5; if a low surrogate stands there, it moves to 6
    // and 19 are kept.
    qsizetype from = text.size() - n;
    if (text.at(from).isLowSurrogate())
        ++from;
    return from;
}
} // namespace

void OutputTail::append(QStringView text)
{
    m_buffer.append(text);
    // Dropped in steps of at least kMaxCharacters, so each character is copied a bounded number
    // of times however long the command prints.
    if (m_buffer.size() <= 2 * kMaxCharacters)
        return;
    // After this the buffer is back at about kMaxCharacters and its size no longer tells that text
    // was lost, hence the flag.
    m_buffer.remove(0, tailStart(m_buffer, kMaxCharacters));
    m_cut = true;
}

QString OutputTail::text() const
{
    if (!cut())
        return m_buffer;
    QString kept = kCutNote.arg(kMaxCharacters);
    kept += QStringView(m_buffer).sliced(tailStart(m_buffer, kMaxCharacters));
    return kept;
}

QString OutputTail::of(const QString& output)
{
    OutputTail tail;
    tail.m_buffer = output;
    return tail.text();
}

// One started command, from execute() until finish() or endAll(). The executor's list holds it;
// signal and timer callbacks have weak pointers, so a late one finds nothing and does no work.
struct CommandExecutor::Entry {
    RunningCommand command;
    APIResponse::ToolCall call;
    // Turns null by itself if the AppState is destroyed first; updateStoredRecord then does
    // nothing.
    QPointer<AppState> state;
    ToolReporter reporter;
    ToolCallProgress progress;
    // Owned by the executor, not by the entry; null once the command has left the list, which
    // abort() tests.
    ChildProcess* process = nullptr;
    QElapsedTimer timer;
    OutputTail output;
    bool aborted = false; // later output is dropped
    bool answered = false; // the call's final report went out
    bool publishPending = false; // output not yet in the stored record

    // A snapshot built from the entry alone, so it works even when no session holds the record. It
    // reads the awaited and aborted flags, which is why callers set them before asking.
    Message::ToolCallInfo liveRecord() const
    {
        Message::ToolCallInfo info = commandRecord(command.command, true, 0);
        info.processId = command.processId;
        info.infos = QMap<QString, QString>{
            {QStringLiteral("pid"), QString::number(command.processId)},
            {kMessageIdKey, command.callId},
            {QStringLiteral("startTime"), shortestDecimal(command.startTime)},
            {QStringLiteral("cmd"), command.cmd},
            {kStatusKey, aborted ? kStopped : kRunning},
            {kOutputKey, output.text()},
            {kWaitingKey, command.awaited && !aborted ? kTrue : kFalse},
        };
        if (aborted)
            info.infos->insert(kAbortedKey, kTrue);
        return info;
    }
};

CommandExecutor& CommandExecutor::shared()
{
    // The instance is never deleted, so its destructor does not end commands when the process
    // exits; endAll() does that and has to be called.
    static CommandExecutor* instance = new CommandExecutor();
    return *instance;
}

CommandExecutor::CommandExecutor(QObject* parent)
    : QObject(parent)
{
}

CommandExecutor::~CommandExecutor()
{
    for (const auto& entry : std::as_const(m_entries))
        delete entry->process; // ends the group
}

// Ends in one of three ways: a refusal or a failed start is reported at once, while a started
// command is only entered in the list and answered later by finish() or runInBackground().
void CommandExecutor::execute(const ToolCallContext& context, ToolCallProgress progress)
{
    const APIResponse::ToolCall& call = context.call;

    // Arguments: an object with a text "command"; "dir" only when it is a text.
    const QJsonDocument doc = QJsonDocument::fromJson(call.arguments.toUtf8());
    // Text that is no JSON object gives an empty object here, so broken arguments and a missing or
    // non-text command leave through the same failure.
    const QJsonObject args = doc.object();
    if (!args.value(QLatin1String("command")).isString()) {
        logLine(kTag + QStringLiteral("调用 %1 缺少命令").arg(escapedForLog(call.id)));
        context.reporter.reportFailure(QStringLiteral("参数无法解析: 缺少文本参数 \"command\""));
        return;
    }
    const QString command = args.value(QLatin1String("command")).toString();
    const QString dir = args.value(QLatin1String("dir")).toString();

    std::optional<QString> sessionFolder = CacheManager::shared().sessionCacheDirectory(context.sessionId);
    QString workingDirectory;
    std::optional<QString> startError;
    if (!dir.isEmpty()) {
        QStringList allowed;
        if (context.state) {
            for (const SkillDirectory& d : context.state->skillDirectories())
                allowed.append(canonicalOrClean(expandHome(d.path)));
        }
        if (sessionFolder)
            allowed.append(canonicalOrClean(*sessionFolder));
        // Links and ".." are resolved before the comparison: with /data/s1 allowed,
        // "/data/s1/../s2" becomes /data/s2 and is refused. An unresolvable path turns into an
        // empty target, refused as well.
        const QString target = canonicalWorkingFolder(dir).value_or(QString());
        const bool permitted = !target.isEmpty() && std::any_of(allowed.cbegin(), allowed.cend(), [&](const QString& f) {
            return isUnder(target, f);
        });
        if (!permitted) {
            const QString text = QStringLiteral("命令在“") + dir + QStringLiteral("”目录运行存在风险，已默认拒绝执行。");
            logLine(kTag + QStringLiteral("调用 %1 的工作目录不在允许的目录下，已拒绝").arg(escapedForLog(call.id)));
            Message::ToolCallInfo record = commandRecord(command, false, 0);
            record.error = text;
            context.reporter.report(ToolMessage{call.id, QStringLiteral("cmd_execute"), text}, record);
            return;
        }
        // An allowed folder that does not exist, or is a file, takes the path of a failed start,
        // with the system's text for ENOENT, and no process is launched.
        if (!QFileInfo(target).isDir())
            startError = QString::fromLocal8Bit(std::strerror(ENOENT));
        workingDirectory = target;
    } else {
        workingDirectory = sessionFolder.value_or(QDir::currentPath());
    }

    auto entry = std::make_shared<Entry>();
    entry->timer.start();
    entry->call = call;
    entry->state = context.state;
    entry->reporter = context.reporter;
    entry->progress = std::move(progress);
    entry->command.sessionId = context.sessionId;
    entry->command.callId = call.id;
    entry->command.command = command;
    entry->command.cmd = lastStep(command);

    auto* process = new ChildProcess(this);
    if (!startError && !process->start(kBash, {QStringLiteral("-c"), command}, workingDirectory))
        startError = process->errorText();
    if (startError) {
        // No signal is connected yet and the entry is not in the list, so direct deletion leaves
        // nothing pointing at the process.
        delete process;
        logLine(kTag + QStringLiteral("调用 %1 的命令无法启动").arg(escapedForLog(call.id)));
        const QString text = QStringLiteral("命令执行失败: ") + *startError;
        const double duration = entry->timer.nsecsElapsed() / 1e9;
        // The stored card is ended first; its infos then go into the reported record, whose id is
        // new, so the call id and other keys are not lost. Without a stored card the report has no
        // infos.
        const auto stored = updateStoredRecord(context.state, context.sessionId, call.id, [&](Message::ToolCallInfo& r) {
            endRecord(r, command, QStringLiteral("命令执行失败"), text, duration);
        });
        Message::ToolCallInfo record = commandRecord(command, false, duration);
        endRecord(record, command, QStringLiteral("命令执行失败"), text, duration);
        record.infos = stored ? stored->infos : std::nullopt;
        context.reporter.report(ToolMessage{call.id, QStringLiteral("cmd_execute"), text}, record);
        return;
    }

    entry->process = process;
    entry->command.processId = process->processId();
    entry->command.startTime = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    m_entries.append(entry);
    logLine(kTag + QStringLiteral("调用 %1 的命令已启动，进程 %2").arg(escapedForLog(call.id)).arg(entry->command.processId));

    std::weak_ptr<Entry> weak = entry;
    connect(process, &ChildProcess::output, this, [this, weak](const QString& text) {
        if (auto e = weak.lock())
            appendOutput(e, text);
    });
    connect(process, &ChildProcess::ended, this, [this, weak](int exitCode, int exitSignal) {
        if (auto e = weak.lock())
            finish(e, exitCode, exitSignal);
    });

    // The running record goes to the caller after this call returns, before any output.
    const Message::ToolCallInfo running = entry->liveRecord();
    if (entry->progress)
        postToMain(this, [progress = entry->progress, running]() { progress(running); });
    emit runningCommandsChanged();
}

void CommandExecutor::appendOutput(const std::shared_ptr<Entry>& entry, const QString& text)
{
    // Pieces arriving after an abort are dropped, so the record keeps what was printed up to that
    // moment.
    if (entry->aborted)
        return;
    entry->output.append(text);
    // A chatty command would rewrite its session for every piece: the record follows the
    // output at most every kOutputPublishMs, and once more at the end.
    if (entry->publishPending)
        return;
    // Pieces at 0, 30 and 80 ms share the one write due at 100 ms; a piece at 130 ms plans the
    // next for 230 ms.
    entry->publishPending = true;
    std::weak_ptr<Entry> weak = entry;
    postAfter(kOutputPublishMs, this, [this, weak]() {
        if (auto e = weak.lock())
            publishOutput(*e);
    });
}

void CommandExecutor::publishOutput(Entry& entry)
{
    if (!entry.publishPending)
        return;
    entry.publishPending = false;
    // All that is kept of the output so far: pieces that came before the caller put the running
    // record in place are not lost.
    const QString output = entry.output.text();
    updateStoredRecord(entry.state, entry.command.sessionId, entry.command.callId, [&](Message::ToolCallInfo& r) {
        setInfos(r, {{kOutputKey, output}});
    });
    // Once answered, for example when moved to the background, the caller gets no more live
    // records; the stored one still follows.
    if (entry.progress && !entry.answered)
        entry.progress(entry.liveRecord());
}

void CommandExecutor::finish(const std::shared_ptr<Entry>& entry, int exitCode, int exitSignal)
{
    // Flushed first, while the call may still be unanswered: the caller then sees the last output
    // as progress before the final report.
    publishOutput(*entry);
    const double duration = entry->timer.nsecsElapsed() / 1e9;
    const bool success = exitSignal == 0 && exitCode == 0;
    const bool awaited = entry->command.awaited && !entry->answered;
    const QString& command = entry->command.command;
    // A signal outranks the exit code: signal 15 with exit code 0 is a failure with status 15,
    // exit code 1 without a signal one with status 1.
    const int status = exitSignal != 0 ? exitSignal : exitCode;
    const std::optional<QString> failure =
        success ? std::nullopt
                : std::optional<QString>(QStringLiteral("命令执行失败: 命令返回错误代码: ") + QString::number(status));
    QString title = success ? QStringLiteral("命令执行成功") : QStringLiteral("命令执行失败");
    if (!awaited)
        title += QStringLiteral("(后台)");
    logLine(kTag + QStringLiteral("调用 %1 的命令已结束，状态 %2").arg(escapedForLog(entry->command.callId)).arg(status));

    // The stored record is closed for background commands too, since no report follows for them;
    // the copy returned supplies the infos of the report below.
    const auto stored = updateStoredRecord(entry->state, entry->command.sessionId, entry->command.callId,
                                           [&](Message::ToolCallInfo& r) {
                                               endRecord(r, command, title, failure, duration);
                                               setInfos(r, {{kOutputKey, entry->output.text()}});
                                           });
    if (awaited) {
        entry->answered = true;
        Message::ToolCallInfo record = commandRecord(command, false, duration);
        Message::ToolCallInfo live = entry->liveRecord();
        endRecord(live, command, title, failure, duration);
        record.results = live.results;
        record.error = failure;
        record.infos = stored ? stored->infos : live.infos;
        // On success the model gets the kept output; on failure only the status line, with the
        // output left in the record's infos.
        const QString content = success ? QStringLiteral("命令执行成功:\n") + entry->output.text() : *failure;
        entry->reporter.report(ToolMessage{entry->call.id, QStringLiteral("cmd_execute"), content}, record);
    }
    remove(entry);
}

void CommandExecutor::endAll()
{
    // A copy is worked on and the list emptied first: find() no longer returns these commands, and
    // a late finish() stops at the check in remove().
    const auto entries = m_entries;
    m_entries.clear();
    QList<AppState*> states;
    for (const auto& entry : entries) {
        entry->answered = true;
        // Nobody waits for the answer any more: no "no result" goes to the caller; what the
        // command printed up to now stays with its record, saved with it.
        entry->reporter.withdraw();
        // Raised by hand so that publishOutput writes even if no timer was pending; `answered`
        // above keeps it from calling progress.
        entry->publishPending = true;
        publishOutput(*entry);
        if (entry->state && !states.contains(entry->state.data()))
            states.append(entry->state.data());
        // Deleted at once, not through deleteLater, which needs an event loop that may not turn
        // again at quit.
        delete entry->process; // ends the group
        entry->process = nullptr;
        const double duration = entry->timer.nsecsElapsed() / 1e9; // it ran until now
        updateStoredRecord(entry->state, entry->command.sessionId, entry->command.callId, [&](Message::ToolCallInfo& r) {
            setInfos(r, {{kStatusKey, kStopped}, {kWaitingKey, kFalse}, {kAbortedKey, kTrue}});
            r.isLoading = false;
            r.duration = duration;
        });
    }
    // updateStoredRecord does not save, so each affected state is saved here, once however many
    // commands it had.
    for (AppState* state : std::as_const(states))
        state->saveData();
    if (!entries.isEmpty())
        emit runningCommandsChanged();
}

std::shared_ptr<CommandExecutor::Entry> CommandExecutor::find(const QUuid& sessionId, const QString& callId) const
{
    for (const auto& entry : m_entries) {
        if (entry->command.sessionId == sessionId && entry->command.callId == callId)
            return entry;
    }
    return nullptr;
}

void CommandExecutor::remove(const std::shared_ptr<Entry>& entry)
{
    // endAll() may have taken the entry out and cleared its process; the pointer below must not be
    // used then.
    if (!m_entries.removeOne(entry))
        return;
    // finish() runs inside the process's own signal, so the object may go only after control is
    // back in the event loop.
    entry->process->deleteLater();
    entry->process = nullptr;
    emit runningCommandsChanged();
}

QList<CommandExecutor::RunningCommand> CommandExecutor::runningCommands(const QUuid& sessionId) const
{
    QList<RunningCommand> out;
    for (const auto& entry : m_entries) {
        if (sessionId.isNull() || entry->command.sessionId == sessionId)
            out.append(entry->command);
    }
    return out;
}

std::optional<Message::ToolCallInfo> CommandExecutor::liveRecord(const QUuid& sessionId, const QString& callId) const
{
    if (const auto entry = find(sessionId, callId))
        return entry->liveRecord();
    return std::nullopt;
}

bool CommandExecutor::runInBackground(const QUuid& sessionId, const QString& callId)
{
    const auto entry = find(sessionId, callId);
    // False also for a command already in the background or answered; the answer is given only
    // once.
    if (!entry || !entry->command.awaited || entry->answered)
        return false;
    // Both flags come before liveRecord(), which reads `awaited`, and before the report. finish()
    // later sees them, adds the background suffix to the title and sends no second answer.
    entry->command.awaited = false;
    entry->answered = true;
    updateStoredRecord(entry->state, sessionId, callId, [&](Message::ToolCallInfo& r) {
        setInfos(r, {{kWaitingKey, kFalse}});
    });
    Message::ToolCallInfo record = entry->liveRecord();
    logLine(kTag + QStringLiteral("调用 %1 的命令转入后台").arg(escapedForLog(callId)));
    entry->reporter.report(ToolMessage{callId, QStringLiteral("cmd_execute"), kBackgroundText}, record);
    emit runningCommandsChanged();
    return true;
}

bool CommandExecutor::abort(const QUuid& sessionId, const QString& callId)
{
    const auto entry = find(sessionId, callId);
    // False when the command has ended or its process no longer holds a group to signal.
    if (!entry || !entry->process || !entry->process->holdsGroup())
        return false;
    entry->aborted = true;
    updateStoredRecord(entry->state, sessionId, callId, [&](Message::ToolCallInfo& r) {
        setInfos(r, {{kStatusKey, kStopped}, {kWaitingKey, kFalse}, {kAbortedKey, kTrue}});
        r.isLoading = false;
    });
    logLine(kTag + QStringLiteral("调用 %1 的命令被中止，进程组 %2").arg(escapedForLog(callId)).arg(entry->command.processId));
    // Nothing is reported here: the ended signal brings finish(), which answers if somebody still
    // waits and removes the entry. The infos keep the abort mark through that end.
    entry->process->terminateGroup(kAbortGraceMs);
    return true;
}

bool CommandExecutor::abortProcess(qint64 processId)
{
    for (const auto& entry : std::as_const(m_entries)) {
        if (entry->command.processId == processId)
            return abort(entry->command.sessionId, entry->command.callId);
    }
    return false;
}

// Running commands are not consulted, so calling this while one is live would mark its record
// stopped as well; it belongs before the first command.
void CommandExecutor::markStaleRecordsStopped(AppState& state)
{
    // The quotes narrow the search to the whole value. A hit may still come from other text, hence
    // the check of the decoded records below.
    const QByteArray runningText = '"' + kRunning.toUtf8() + '"';
    for (qsizetype row = 0; row < state.chatSessionCount(); ++row) {
        // A session whose stored text holds no running record is not decoded.
        if (!state.sessionMayHold(row, runningText))
            continue;
        const ChatSession& session = state.chatSessionAt(row);
        bool stale = false;
        for (const Message& m : session.messages) {
            for (const Message::ToolCallInfo& call : m.toolCalls.value_or(QList<Message::ToolCallInfo>{})) {
                if (call.infos && call.infos->value(kStatusKey) == kRunning)
                    stale = true;
            }
        }
        if (!stale)
            continue;
        state.modifySessionAt(row, AppState::SessionChange::whole, [](ChatSession& s) {
            for (Message& m : s.messages) {
                if (!m.toolCalls)
                    continue;
                for (Message::ToolCallInfo& call : *m.toolCalls) {
                    if (!call.infos || call.infos->value(kStatusKey) != kRunning)
                        continue;
                    setInfos(call, {{kStatusKey, kStopped}, {kWaitingKey, kFalse}});
                    call.isLoading = false;
                }
            }
        });
    }
}

// Gives the real folder a path leads to even when its last parts do not exist. If /data/link
// points to /srv/x and "new" is missing, "/data/link/new/deep" gives /srv/x/new/deep. Relative
// paths are refused, having no fixed starting point.
std::optional<QString> canonicalWorkingFolder(const QString& path)
{
    const QString expanded = expandHome(path);
    if (!QDir::isAbsolutePath(expanded))
        return std::nullopt;
    // The longest part that exists is resolved by the system itself, ".." and links included:
    // cleaning "link/missing/../deep" as text would drop the step that leaves through the link.
    const QStringList parts = expanded.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString existing = QStringLiteral("/");
    qsizetype next = 0;
    for (; next < parts.size(); ++next) {
        const QString longer = existing.endsWith(QLatin1Char('/')) ? existing + parts[next]
                                                                     : existing + QLatin1Char('/') + parts[next];
        const QFileInfo info(longer);
        // exists() follows links, so a link without a target is reported missing while isSymLink()
        // still recognises it.
        if (!info.exists()) {
            if (info.isSymLink())
                return std::nullopt; // a dangling link may lead anywhere once its target appears
            break;
        }
        existing = longer;
    }
    QString folder = QFileInfo(existing).canonicalFilePath();
    if (folder.isEmpty())
        return std::nullopt;
    for (; next < parts.size(); ++next) {
        // Where ".." would lead from a folder that does not exist cannot be known, so the path is
        // given up.
        if (parts[next] == QLatin1String(".."))
            return std::nullopt;
        if (parts[next] == QLatin1String("."))
            continue;
        if (!folder.endsWith(QLatin1Char('/')))
            folder += QLatin1Char('/');
        folder += parts[next];
    }
    return folder;
}

QMap<qint64, QList<int>> parseListeningPorts(const QString& lsofFields)
{
    // Fields p120, g120, n*:3000, p121, g120, n[::1]:8080 on lines of their own give {120: [3000,
    // 8080]}. A port named on two lines of a group is listed twice.
    QMap<qint64, QList<int>> ports;
    std::optional<qint64> group;
    for (const QString& line : lsofFields.split(QLatin1Char('\n'))) {
        if (line.isEmpty())
            continue;
        const QStringView value = QStringView(line).mid(1);
        switch (line.at(0).unicode()) {
        case 'p': // a new process: its group follows
            // Without this, names of a process with no group line would be counted for the group
            // before it.
            group.reset();
            break;
        case 'g': {
            bool ok = false;
            const qint64 id = value.toLongLong(&ok);
            group = ok ? std::optional(id) : std::nullopt;
            break;
        }
        case 'n': {
            // "*:3000", "127.0.0.1:8080", "[::1]:8080"; a connection ("a:1->b:2") listens on nothing
            const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
            // The last colon is the one before the port, since IPv6 addresses contain others;
            // "*:*" has no number there and is skipped below.
            if (!group || colon < 0 || value.contains(QLatin1String("->")))
                break;
            bool ok = false;
            const int port = value.mid(colon + 1).toInt(&ok);
            if (ok && port > 0 && port <= 65535)
                ports[*group].append(port);
            break;
        }
        default:
            break;
        }
    }
    return ports;
}

// Blocks the calling thread until lsof ends, for about ten seconds at most once it has started. An
// empty result can mean no listeners as well as a query that failed or was stopped.
QMap<qint64, QList<int>> listeningPorts(const QList<qint64>& processGroupIds)
{
    if (processGroupIds.isEmpty())
        return {};
    const QString lsof = QStandardPaths::findExecutable(QStringLiteral("lsof"));
    if (lsof.isEmpty()) {
        logLine(QStringLiteral("检测端口占用失败: 找不到 lsof"));
        return {};
    }
    QStringList groups;
    for (qint64 id : processGroupIds)
        groups.append(QString::number(id));
    // -a joins the conditions, which lsof would otherwise treat as alternatives. -n and -P keep
    // addresses and ports numeric, as the parser needs: a port shown as "http" would be skipped.
    // -F pgn yields the p, g and n lines.
    QProcess query;
    query.setStandardInputFile(QProcess::nullDevice());
    query.setStandardErrorFile(QProcess::nullDevice());
    // One run for every group: lsof reads the whole process table whatever it is asked.
    query.start(lsof, {QStringLiteral("-a"), QStringLiteral("-iTCP"), QStringLiteral("-sTCP:LISTEN"),
                       QStringLiteral("-n"), QStringLiteral("-P"), QStringLiteral("-F"), QStringLiteral("pgn"),
                       QStringLiteral("-g"), groups.join(QLatin1Char(','))});
    if (!query.waitForStarted()) {
        logLine(QStringLiteral("检测端口占用失败: %1").arg(query.errorString()));
        return {};
    }
    // Waited in short steps, so that the application's end does not wait for a slow lsof.
    QElapsedTimer clock;
    clock.start();
    while (!query.waitForFinished(50)) {
        // waitForFinished() is also false when the process is no longer running, so the state
        // tells an end from a step that ran out.
        if (query.state() == QProcess::NotRunning)
            break;
        const bool late = clock.hasExpired(10000);
        if (late || backgroundWorkStopping()) {
            query.kill();
            query.waitForFinished();
            if (late)
                logLine(QStringLiteral("检测端口占用失败: lsof 超时"));
            return {};
        }
    }
    // The exit code is not consulted, since lsof also exits with an error when it finds no match.
    return parseListeningPorts(QString::fromUtf8(query.readAllStandardOutput()));
}

namespace ToolUtils {
void executeCommandTool(const ToolCallContext& context, ToolCallProgress progress)
{
    CommandExecutor::shared().execute(context, std::move(progress));
}

void executeActionCommandTool(const ToolCallContext& context)
{
    // With an empty progress, live output reaches the stored record only.
    CommandExecutor::shared().execute(context, {});
}
} // namespace ToolUtils

} // namespace tegu
