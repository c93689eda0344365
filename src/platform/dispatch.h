#pragma once
// Main-thread hops, delayed blocks, ordered background queues and groups.
// A context QObject owns each delayed or posted block: when it is destroyed the
// block is dropped (the weak-owner pattern).

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

class QThreadPool;

namespace tegu {

// Runs fn on the main thread's event loop, after the current call returns.
void postToMain(std::function<void()> fn);
// Same, but dropped when context is destroyed first. Runs in context's thread.
void postToMain(QObject* context, std::function<void()> fn);
// Runs fn on context's thread after ms milliseconds, unless context is destroyed first.
// May be called from any thread.
void postAfter(int ms, QObject* context, std::function<void()> fn);
// The application's background work runs on pools of its own, never on Qt's global pool: Qt's
// raster drawing splits its fills over that pool and the main thread waits for them, so a job
// of ours there stalls the window. One pool per kind of work, each bounded, so that a slow kind
// (a disk, another program) cannot starve the work the window is waiting for.
enum class BackgroundPool {
    compute,  // CPU work whose result the window shows soon: Markdown, search, scoring, parsing
    files,    // reads and writes of files and caches of any size, installation
    programs, // waits on other programs or devices: port scans, the audio probe
};
// Runs fn on the compute pool.
void runInBackground(std::function<void()> fn);
void runInBackground(BackgroundPool pool, std::function<void()> fn);
QThreadPool& backgroundPool(BackgroundPool pool);
// True once the application ends (its QCoreApplication is being destroyed, which waits for
// these pools): a job waiting on another program gives up then.
bool backgroundWorkStopping();
bool isMainThread();

// Tasks run one after another, in submission order, on a worker thread: one of its own, or
// one of a shared pool's (so that a queue per request starts no thread).
class SerialQueue {
public:
    explicit SerialQueue(QString label);
    SerialQueue(QString label, QThreadPool& shared);
    ~SerialQueue(); // waits for queued tasks
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const { return m_label; }
    void async(std::function<void()> fn);
    // Runs fn on the queue and waits for it (never call from a task of this queue).
    void sync(std::function<void()> fn);
    // Waits until every task submitted so far has run.
    void waitForIdle();

private:
    struct Strand;
    QString m_label;
    std::unique_ptr<QThreadPool> m_pool;
    std::shared_ptr<Strand> m_strand; // on a shared pool
};

// Counts outstanding work; notify runs on the main thread when the count reaches zero.
class DispatchGroup : public std::enable_shared_from_this<DispatchGroup> {
public:
    static std::shared_ptr<DispatchGroup> create();
    void enter();
    void leave(); // any thread
    // fn runs once on context's thread when every enter was left (at once, queued, if none is open).
    void notify(QObject* context, std::function<void()> fn);
    int pending() const;

private:
    DispatchGroup();
    void fireIfDone();
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace tegu
