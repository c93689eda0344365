#pragma once
// One process at a time on a data folder. The first start takes a lock beside the store, and
// one on the store file itself, and keeps them until the process ends, its writes at quit included; it answers later starts on a
// local socket of the user's own until it begins to quit. A later start asks that process to
// bring its window forward and ends; while the holder does not answer (it is starting,
// quitting, or hung), the later start waits for it, reports how long it waits and what the
// holder last said of itself, and may give up.

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>

class QLocalServer;
class QTimer;

namespace tegu {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Start {
        // This process holds the folder: it opens the store and shows its window.
        First,
        // The running process took the request to come forward: this start ends.
        Forwarded,
        // The caller stopped waiting for the holder: this start ends.
        GaveUp,
        // The lock could not be made: this process must not open the store.
        Refused,
        // Another process holds the folder, and no socket can be had to reach it (the folder
        // for the user's sockets is someone else's): this start says so and ends.
        Unreachable,
    };

    // What the holder last wrote of itself in the lock file.
    enum class Holder {
        Unknown,     // nothing readable (an older version, or a lock that cannot be written)
        Starting,    // it holds the lock and does not answer yet
        Running,     // it answers later starts
        Unreachable, // it runs, but could not make its socket: it never answers
        Quitting,    // it answers no more and writes its last changes
    };
    // The holder's state as the lock file writes it ("starting", "running", ...).
    static const char* holderWord(Holder holder);
    struct Waiting {
        Holder holder = Holder::Unknown;
        std::chrono::milliseconds waited{0};
    };
    // Called every few hundred milliseconds while a claim waits; false ends the wait (GaveUp).
    using WaitCallback = std::function<bool(const Waiting&)>;

    // Blocks until this process holds the folder's lock, the process holding it has answered
    // the request to come forward, or `waiting` gives up. Needs no event loop: it runs before
    // the application object. A lock that cannot be made at all is not a reason to open the
    // store beside another process: the claim is Refused with the cause in `refusal`. A lock
    // file that can only be read still locks. The lock is the process's until it ends; a
    // second claim of the same folder returns First. Unreachable, with the cause in `refusal`,
    // when another holds the folder and no socket of the user's can reach it.
    static Start claim(const QString& folder, const WaitCallback& waiting = {}, QString* refusal = nullptr);

    // For a folder this process holds: when its lock file is gone or replaced (deleted, maybe
    // with the folder, while running), a new one is made and locked, so that later starts find
    // this process again; and another file where the store was (made again, or swapped in) is
    // locked. False, with the cause in `why`, when another process holds the new lock file and
    // not this process's store, or holds the store there now: this process no longer holds the
    // folder and must not write there. True for a folder this process never claimed. Safe from
    // any thread.
    static bool claimAgain(const QString& folder, QString* why = nullptr);

    // The lock file of a folder.
    static QString lockPath(const QString& folder);
    // The store file of a folder, locked too: a lock file deleted apart from it (a cleaner, a
    // user) must not let a second process write it.
    static QString storePath(const QString& folder);
    // The socket of a folder: short enough for a local socket whatever the folder's path, in
    // a folder only the user can enter ($XDG_RUNTIME_DIR, else /tmp/tegu-<uid>). Empty when
    // no such folder can be had; socketProblem() then says why (which folder, whose it is).
    static QString socketPath(const QString& folder);
    static QString socketProblem();

    // The holder's side, on the thread of its event loop.
    explicit SingleInstance(const QString& folder, QObject* parent = nullptr);
    ~SingleInstance() override;
    // Answers later starts from now on. False when the socket could not be made: that is
    // logged, and the lock file tells later starts that this process holds the folder but
    // cannot answer them. From then on, until the quit, the socket and the lock are looked
    // at every few seconds: a socket deleted or replaced (a /tmp cleaner), or one that could
    // not be made, is made again; a lock file deleted with its folder is taken again.
    bool listen();
    // Stops answering, also requests already taken but not yet answered: later starts wait for
    // this process to end. Called when the quit begins.
    void stopListening();
    bool isListening() const;
    // How often the holder looks at its socket and its lock.
    static constexpr int kCheckIntervalMs = 2000;

signals:
    // A later start asked this process to bring its window forward; the answer goes back once
    // the receivers have run.
    void activationRequested();
    // Each look at the lock and the socket, until the quit: the store's file is looked at with them.
    void checked();

private:
    void onNewConnection();
    bool makeServer();
    void check();

    QString m_folder;
    QLocalServer* m_server = nullptr;
    QTimer* m_checks = nullptr;
    bool m_stopped = false;
    // The socket's file as made (device, inode), to notice it gone or replaced.
    quint64 m_socketDevice = 0;
    quint64 m_socketInode = 0;
    QString m_lastFailure; // said once, not at every check
    bool m_lostFolder = false;
};

} // namespace tegu
