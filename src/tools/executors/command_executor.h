#pragma once
// The cmd_execute tool: one bash command line (`/bin/bash -c`) in the session's working
// folder, or in a folder the model names that lies under a skill directory or the session's
// folder (compared as canonical paths, whole components; the process starts in the checked
// canonical folder).
//
// A started command keeps its live record in the executor's table (keyed by session and call
// id) and in the session's message that holds the call's record ("messageid"): process id,
// start time, status, output, whether the call still waits for it. The caller gets the running
// record on the progress path and exactly one final report: when the command ends while
// awaited (output cut to its last kMaxToolOutput characters), or at once when the user sends it
// to the background (kBackgroundText). Abort signals only process groups this run started and
// still holds.

#include "state/message.h"
#include "tools/dispatch/tool_executor.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUuid>
#include <memory>
#include <optional>

namespace tegu {

class AppState;
class ChildProcess;

namespace ToolUtils {
// Chat and action path executors (the dispatcher calls them once the confirmation gate let
// the call through). The final report goes through context.reporter.
void executeCommandTool(const ToolCallContext& context, ToolCallProgress progress);
void executeActionCommandTool(const ToolCallContext& context);
} // namespace ToolUtils

// The end of a growing output: at most kMaxToolOutput characters (a few more while it grows),
// appended in amortised constant time per character.
class OutputTail {
public:
    static constexpr qsizetype kMaxCharacters = 30000;
    static inline const QString kCutNote = QStringLiteral("[输出过长，只保留最后 %1 个字符]\n");

    void append(QStringView text);
    // The kept text: all of it when nothing was dropped, else the note and the last
    // kMaxCharacters characters (never starting inside a surrogate pair).
    QString text() const;
    bool cut() const { return m_cut || m_buffer.size() > kMaxCharacters; }
    // The same rule for a text whole at hand.
    static QString of(const QString& output);

private:
    QString m_buffer;
    bool m_cut = false;
};

class CommandExecutor : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxToolOutput = int(OutputTail::kMaxCharacters);
    static inline const QString kBackgroundText = QStringLiteral("命令已在后台执行，无需等待命令执行结果");
    static inline const QString kToolName = QStringLiteral("命令执行");

    struct RunningCommand {
        QUuid sessionId;
        QString callId;      // "messageid" of the record
        qint64 processId = 0; // also the process group id
        QString command;
        QString cmd;          // the last "&"-separated step, trimmed
        double startTime = 0; // seconds since 1970
        bool awaited = true;
        bool operator==(const RunningCommand&) const = default;
    };

    // The process-wide executor (main thread); each command works on its call's app state.
    static CommandExecutor& shared();
    explicit CommandExecutor(QObject* parent = nullptr);
    ~CommandExecutor() override; // ends the groups it still holds

    void execute(const ToolCallContext& context, ToolCallProgress progress);

    // Commands still running, in start order; of one session when sessionId is not null.
    QList<RunningCommand> runningCommands(const QUuid& sessionId = {}) const;
    // The live record of a running command, as the session shows it.
    std::optional<Message::ToolCallInfo> liveRecord(const QUuid& sessionId, const QString& callId) const;

    // The user stops waiting: the call gets its final report now (kBackgroundText) and the
    // command goes on; its end only updates its record. False when no awaited command has this id.
    bool runInBackground(const QUuid& sessionId, const QString& callId);
    // The user aborts: the record is marked stopped (later output is dropped), the call, when
    // still awaited, is answered as a failure, and the process group gets SIGTERM (SIGKILL
    // after a grace period). False when this run holds no such command.
    bool abort(const QUuid& sessionId, const QString& callId);
    // The same by process id, for the card that only knows the record's processId.
    bool abortProcess(qint64 processId);

    // Quit: every group still held gets SIGKILL; their calls are not answered any more. What
    // each printed so far and how long it ran are put in its record, stored as stopped, and saved.
    void endAll();

    // Start-up: records left "running" by an earlier run are marked stopped, no longer
    // waited for and no longer loading. Does not save.
    static void markStaleRecordsStopped(AppState& state);

signals:
    void runningCommandsChanged();

private:
    struct Entry;
    void appendOutput(const std::shared_ptr<Entry>& entry, const QString& text);
    void publishOutput(Entry& entry);
    void finish(const std::shared_ptr<Entry>& entry, int exitCode, int exitSignal);
    std::shared_ptr<Entry> find(const QUuid& sessionId, const QString& callId) const;
    void remove(const std::shared_ptr<Entry>& entry);

    QList<std::shared_ptr<Entry>> m_entries;
};

// The folder a command given path as its "dir" runs in ("~" expanded): the longest part of
// the path that exists, canonical (links, "." and ".." resolved by the system), then the rest
// as written. Absent for a relative path, a ".." after a missing part, or a dangling link.
std::optional<QString> canonicalWorkingFolder(const QString& path);

// The TCP ports each of these process groups listens on, from one run of `lsof` found on PATH
// (listening TCP sockets of the groups). Blocks until lsof ends: call it off the main thread;
// it gives up when the application ends. A group that listens on nothing is absent; the map is
// empty when lsof is missing.
QMap<qint64, QList<int>> listeningPorts(const QList<qint64>& processGroupIds);
// lsof's field output (`-F pgn`): the port of each listening name, by the group of its process,
// in line order, duplicates kept.
QMap<qint64, QList<int>> parseListeningPorts(const QString& lsofFields);

} // namespace tegu
