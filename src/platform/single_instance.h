#pragma once
// One process at a time on a data folder. The first start takes a lock beside the store and
// keeps it until the process ends, its writes at quit included; it answers later starts on a
// local socket beside the lock until it begins to quit. A later start asks that process to
// bring its window forward and ends; while the holder is quitting (it no longer answers), the
// later start waits for it to end and then holds the folder itself.

#include <QObject>
#include <QString>
#include <functional>

class QLocalServer;

namespace tegu {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Start {
        // This process holds the folder: it opens the store and shows its window.
        First,
        // The running process took the request to come forward: this start ends.
        Forwarded,
    };

    // Blocks until this process holds the folder's lock or the process holding it has answered
    // the request to come forward. Needs no event loop: it runs before the application object.
    // `waiting` runs once, when the holder does not answer at once (it is quitting or busy).
    // A lock that cannot be made at all (an unwritable folder) is reported and not waited for.
    // The lock is the process's until it ends; a second claim of the same folder returns First.
    static Start claim(const QString& folder, const std::function<void()>& waiting = {});

    // The lock file and the socket of a folder.
    static QString lockPath(const QString& folder);
    static QString socketPath(const QString& folder);

    // The holder's side, on the thread of its event loop.
    explicit SingleInstance(const QString& folder, QObject* parent = nullptr);
    ~SingleInstance() override;
    // Answers later starts from now on. False when the socket could not be made.
    bool listen();
    // Stops answering, also requests already taken but not yet answered: later starts wait for
    // this process to end. Called when the quit begins.
    void stopListening();
    bool isListening() const;

signals:
    // A later start asked this process to bring its window forward; the answer goes back once
    // the receivers have run.
    void activationRequested();

private:
    void onNewConnection();

    QString m_folder;
    QLocalServer* m_server = nullptr;
};

} // namespace tegu
