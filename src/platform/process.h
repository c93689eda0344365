#pragma once
// A child process as the tools run it: in a process group of its own (so that it can be
// ended with everything it started), standard input from /dev/null, standard output and
// standard error into one pipe that is read as it fills and decoded as UTF-8 without ever
// cutting a character at a read boundary.
//
// The process counts as ended when it has exited and its pipe has reached end of file: a
// background child that still holds the pipe keeps it running and streaming. Until then the
// object holds the group and may signal it; afterwards it signals nothing, so a reused
// process id is never hit. The one exception is terminateGroup: once asked, the group is
// killed until no process of it is left, even after the leader ended (its id stays taken
// while the group has members).

#include <QObject>
#include <QString>
#include <QStringDecoder>
#include <QStringList>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace tegu {

class ChildProcess : public QObject {
    Q_OBJECT
public:
    explicit ChildProcess(QObject* parent = nullptr);
    // Ends a group still held with SIGKILL.
    ~ChildProcess() override;

    // Starts program with arguments in workingDirectory (empty: this process's own), with this
    // process's environment. False, with the system's description in errorText(), when it
    // could not start (no such program, no such folder...). Only one start per object.
    bool start(const QString& program, const QStringList& arguments, const QString& workingDirectory = {});
    QString errorText() const { return m_errorText; }

    qint64 processId() const { return m_pid; }
    // Started and not yet ended: the group may be signalled.
    bool holdsGroup() const { return m_pid > 0 && !m_ended; }
    bool hasExited() const { return m_exited; }
    bool hasEnded() const { return m_ended; }
    // After exit: the exit code of a normal exit (else -1), and the number of the signal
    // that ended the process (else 0).
    int exitCode() const { return m_exitCode; }
    int exitSignal() const { return m_exitSignal; }

    // Sends sig to the whole process group; false when the group is no longer held.
    bool signalGroup(int sig);
    // SIGTERM to the group, then SIGKILL after graceMs, repeated until the group is empty,
    // whether or not the leader and this object are still there.
    void terminateGroup(int graceMs = 2000);

    // Test aid: the decoder sees the pipe in pieces of at most this many bytes.
    void setReadChunkSize(int bytes) { m_chunkSize = bytes > 0 ? bytes : 1; }

signals:
    // A decoded piece of output; never empty.
    void output(const QString& text);
    void exited(int exitCode, int exitSignal);
    // Exit seen and pipe at end of file; emitted once. Output before it is complete.
    void ended(int exitCode, int exitSignal);

private:
    void readAvailable();
    void closePipe();
    void reap();
    void checkEnded();

    qint64 m_pid = 0;
    int m_pipeFd = -1;
    int m_pidFd = -1;
    int m_chunkSize = 64 * 1024;
    bool m_exited = false;
    bool m_ended = false;
    int m_exitCode = -1;
    int m_exitSignal = 0;
    QString m_errorText;
    QStringDecoder m_decoder{QStringDecoder::Utf8};
    QSocketNotifier* m_pipeNotifier = nullptr;
    QSocketNotifier* m_exitNotifier = nullptr;
    QTimer* m_exitPoll = nullptr;
};

// Sends SIGKILL, after graceMs, to those of the process groups that still have members, from
// a small process of its own: the caller does not wait, and its own exit (at quit) does not
// cancel the kill. Groups already empty are left alone.
void killProcessGroupsAfter(const QList<qint64>& groups, int graceMs);

} // namespace tegu
