/*
 * Moves closures between threads: to the main thread or a context object's thread, to one of three
 * bounded pools, or through an ordered queue. The pools are built on first use and drained when
 * the application object is destroyed, after a flag has told long jobs to give up. SerialQueue
 * keeps its order either with a pool of one thread or with a Strand, whose tasks a single runner
 * takes in turns on a shared pool. DispatchGroup counts open work under a mutex and posts its
 * waiters once the count is zero.
 */
#include "platform/dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWaitCondition>
#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

namespace tegu {

bool isMainThread()
{
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void postToMain(std::function<void()> fn)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

void postToMain(QObject* context, std::function<void()> fn)
{
    if (!context)
        return;
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

void postAfter(int ms, QObject* context, std::function<void()> fn)
{
    if (!context)
        return;
    // Already on the right thread, so the delay starts now. From another thread it starts only
    // when the context's event loop reaches the hop: with ms 50 and a loop busy for 200 ms, fn
    // runs after about 250 ms.
    if (QThread::currentThread() == context->thread()) {
        QTimer::singleShot(ms, context, std::move(fn));
        return;
    }
    // Start the timer from the context's own thread so it lives in that event loop.
    QPointer<QObject> guard(context);
    QMetaObject::invokeMethod(
        context,
        [guard, ms, fn = std::move(fn)]() mutable {
            if (guard)
                QTimer::singleShot(ms, guard.data(), std::move(fn));
        },
        Qt::QueuedConnection);
}

namespace {

std::atomic<bool> g_backgroundStopping{false};

struct BackgroundPools {
    QThreadPool compute;
    QThreadPool files;
    QThreadPool programs;

    BackgroundPools()
    {
        const auto setUp = [](QThreadPool& pool, const char* name, int threads) {
            pool.setObjectName(QString::fromLatin1(name));
            pool.setMaxThreadCount(threads);
            pool.setExpiryTimeout(30000);
        };
        // At least two threads even on one core and at most eight: 1 gives 2, 6 gives 6, 32 gives
        // 8.
        setUp(compute, "tegu-compute", std::clamp(QThread::idealThreadCount(), 2, 8));
        setUp(files, "tegu-files", 4);
        setUp(programs, "tegu-programs", 2);
        // As Qt does for its global pool: the application's end waits for what runs, before
        // the exit handlers destroy what the jobs use.
        qAddPostRoutine(&BackgroundPools::stop);
    }

    static void stop()
    {
        // Set before the waits below, so that a job polling backgroundWorkStopping() can end; set
        // after them, it would come too late to unblock waitForDone().
        g_backgroundStopping = true;
        BackgroundPools& pools = shared();
        for (QThreadPool* pool : {&pools.compute, &pools.files, &pools.programs})
            pool->waitForDone();
    }

    static BackgroundPools& shared()
    {
        // Never destroyed: stop() ends the threads while the application still exists.
        static BackgroundPools* pools = new BackgroundPools;
        return *pools;
    }
};

} // namespace

QThreadPool& backgroundPool(BackgroundPool pool)
{
    BackgroundPools& pools = BackgroundPools::shared();
    switch (pool) {
    case BackgroundPool::compute:
        return pools.compute;
    case BackgroundPool::files:
        return pools.files;
    case BackgroundPool::programs:
        return pools.programs;
    }
    return pools.compute;
}

void runInBackground(std::function<void()> fn)
{
    runInBackground(BackgroundPool::compute, std::move(fn));
}

void runInBackground(BackgroundPool pool, std::function<void()> fn)
{
    backgroundPool(pool).start(std::move(fn));
}

bool backgroundWorkStopping()
{
    return g_backgroundStopping.load();
}

// The tasks of a queue on a shared pool: at most one runner drains them at a time.
struct SerialQueue::Strand {
    QThreadPool* pool = nullptr;
    QMutex mutex;
    QWaitCondition idle;
    std::deque<std::function<void()>> tasks;
    // True from the moment a runner is started until one finds tasks empty, also between two
    // turns. Guarded by mutex.
    bool running = false;

    static void run(const std::shared_ptr<Strand>& strand)
    {
        // A turn is bounded, so that one busy queue leaves the pool's threads to the others.
        for (int n = 0; n < 64; ++n) {
            std::function<void()> task;
            {
                QMutexLocker lock(&strand->mutex);
                if (strand->tasks.empty()) {
                    strand->running = false;
                    strand->idle.wakeAll();
                    return;
                }
                task = std::move(strand->tasks.front());
                strand->tasks.pop_front();
            }
            // Run without the lock, so that a task can itself call async() on this queue.
            task();
        }
        // With 100 tasks queued, 64 run in this turn and 36 in the next. running stays true
        // between them, so async() starts no second runner and the order holds.
        strand->pool->start([strand] { run(strand); });
    }
};

SerialQueue::SerialQueue(QString label) : m_label(std::move(label)), m_pool(std::make_unique<QThreadPool>())
{
    m_pool->setMaxThreadCount(1);
    m_pool->setExpiryTimeout(30000);
    m_pool->setObjectName(m_label);
}

SerialQueue::SerialQueue(QString label, QThreadPool& shared)
    : m_label(std::move(label)), m_strand(std::make_shared<Strand>())
{
    m_strand->pool = &shared;
}

SerialQueue::~SerialQueue()
{
    if (m_pool) {
        m_pool->waitForDone();
        return;
    }
    // Waits for running rather than for empty tasks, because the last task has left the deque
    // while it still runs. A task that destroyed its own queue would wait for itself.
    QMutexLocker lock(&m_strand->mutex);
    while (m_strand->running)
        m_strand->idle.wait(&m_strand->mutex);
}

void SerialQueue::async(std::function<void()> fn)
{
    if (m_pool) {
        m_pool->start(std::move(fn));
        return;
    }
    {
        QMutexLocker lock(&m_strand->mutex);
        m_strand->tasks.push_back(std::move(fn));
        // The runner checks for emptiness under the same lock, so it either sees this task or has
        // already cleared running and a new runner is started here.
        if (m_strand->running)
            return;
        m_strand->running = true;
    }
    m_strand->pool->start([strand = m_strand] { Strand::run(strand); });
}

void SerialQueue::sync(std::function<void()> fn)
{
    QSemaphore done;
    async([&] {
        fn();
        done.release();
    });
    done.acquire();
}

void SerialQueue::waitForIdle()
{
    sync([] {});
}

struct DispatchGroup::State {
    mutable QMutex mutex;
    int count = 0;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiters;
};

DispatchGroup::DispatchGroup() : m_state(std::make_shared<State>()) {}

std::shared_ptr<DispatchGroup> DispatchGroup::create()
{
    return std::shared_ptr<DispatchGroup>(new DispatchGroup);
}

// Call before the work starts: if the count touches zero in between, the waiters fire early.
void DispatchGroup::enter()
{
    QMutexLocker lock(&m_state->mutex);
    ++m_state->count;
}

void DispatchGroup::leave()
{
    {
        QMutexLocker lock(&m_state->mutex);
        if (m_state->count <= 0)
            return; // unbalanced leave: ignore rather than go negative
        --m_state->count;
    }
    fireIfDone();
}

void DispatchGroup::notify(QObject* context, std::function<void()> fn)
{
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->waiters.emplace_back(QPointer<QObject>(context), std::move(fn));
    }
    fireIfDone();
}

int DispatchGroup::pending() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->count;
}

void DispatchGroup::fireIfDone()
{
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> ready;
    {
        QMutexLocker lock(&m_state->mutex);
        if (m_state->count != 0)
            return;
        // Taken out under the lock, so that each waiter is posted once even when leave() and
        // notify() get here together.
        ready.swap(m_state->waiters);
    }
    for (auto& [ctx, fn] : ready)
        if (ctx)
            postToMain(ctx.data(), std::move(fn));
}

} // namespace tegu
