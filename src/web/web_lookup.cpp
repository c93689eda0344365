#include "web/web_lookup.h"

#include "web/expiring_keys.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QHostInfo>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QRunnable>
#include <QThreadPool>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <memory>

namespace tegu::web_lookup {

namespace {
QMutex& resolverMutex()
{
    static QMutex mutex;
    return mutex;
}

ScopedResolver::Resolve& testResolver()
{
    static ScopedResolver::Resolve resolve;
    return resolve;
}

// Never destroyed: a thread may still wait on a name that never answers when the process ends.
QThreadPool& lookupPool()
{
    static QThreadPool* const pool = [] {
        auto* p = new QThreadPool();
        p->setObjectName(QStringLiteral("web-lookups"));
        p->setMaxThreadCount(kPoolThreads);
        return p;
    }();
    return *pool;
}

QList<QHostAddress> resolve(const QString& host)
{
    ScopedResolver::Resolve custom;
    {
        QMutexLocker lock(&resolverMutex());
        custom = testResolver();
    }
    if (custom)
        return custom(host);
    const QHostInfo info = QHostInfo::fromName(host);
    return info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{};
}

// Carries an answer from the pool to the caller's thread: a queued connection, so that a
// caller destroyed meanwhile hears nothing.
class Relay : public QObject {
    Q_OBJECT
signals:
    void answered(const QList<QHostAddress>& addresses);
};

// One look-up: answered by the pool or by its deadline, whichever comes first.
struct Pending {
    std::atomic_bool settled{false}; // answered, timed out, or its asker is gone
    std::function<void(Answer)> done; // touched only on the caller's thread
    QMetaObject::Connection contextGone;
};

struct Task {
    QString host;
    std::shared_ptr<Pending> pending;
    std::shared_ptr<Relay> relay;
    bool vouches = false; // a page's own check: its answer in time makes the name known
};

// Waiting look-ups by asker; the pool's threads take them from the askers in turn.
struct Asker {
    std::deque<Task> waiting;
    int running = 0;
};
struct Queue {
    QMutex mutex;
    QHash<QString, Asker> askers;
    QStringList turn; // askers with look-ups waiting, the next first
};
Queue& queue()
{
    static Queue q;
    return q;
}

// Names answered lately.
constexpr qint64 kAnsweredLifetimeMs = 60000;
constexpr qsizetype kMaxAnswered = 4096;
ExpiringKeys& answered()
{
    static ExpiringKeys a(kAnsweredLifetimeMs, kMaxAnswered);
    return a;
}

void rememberAnswered(const QString& host) { answered().remember(host.toLower()); }

// The next look-up a thread may make, taken from the next asker in turn below its bound.
std::optional<std::pair<QString, Task>> takeNext()
{
    Queue& q = queue();
    QMutexLocker lock(&q.mutex);
    for (qsizetype tried = 0, n = q.turn.size(); tried < n; ++tried) {
        const QString name = q.turn.takeFirst();
        Asker& asker = q.askers[name];
        // A look-up nobody waits for any more is not made.
        while (!asker.waiting.empty() && asker.waiting.front().pending->settled.load())
            asker.waiting.pop_front();
        if (asker.waiting.empty()) {
            if (asker.running == 0)
                q.askers.remove(name);
            continue;
        }
        q.turn.append(name);
        if (asker.running >= kLookupThreads)
            continue;
        Task task = std::move(asker.waiting.front());
        asker.waiting.pop_front();
        ++asker.running;
        return std::make_pair(name, std::move(task));
    }
    return std::nullopt;
}

void finished(const QString& name)
{
    Queue& q = queue();
    QMutexLocker lock(&q.mutex);
    const auto it = q.askers.find(name);
    if (it == q.askers.end())
        return;
    --it->running;
    if (it->running == 0 && it->waiting.empty()) {
        q.askers.erase(it);
        q.turn.removeOne(name);
    }
}

// Runs on the pool: look-ups in turn, while there are any this thread may make.
void drain()
{
    while (std::optional<std::pair<QString, Task>> next = takeNext()) {
        const Task& task = next->second;
        if (!task.pending->settled.load()) {
            const QList<QHostAddress> addresses = resolve(task.host);
            if (task.vouches && !addresses.isEmpty() && !task.pending->settled.load())
                rememberAnswered(task.host);
            emit task.relay->answered(addresses);
        }
        finished(next->first);
    }
}
} // namespace

void lookUp(const QString& host, QObject* context, std::function<void(Answer)> done, const QString& askerName,
            int maxWaiting)
{
    auto pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    const auto finish = [pending](Answer answer) {
        if (pending->settled.exchange(true))
            return;
        QObject::disconnect(pending->contextGone);
        auto done = std::move(pending->done);
        done(std::move(answer));
    };
    auto relay = std::make_shared<Relay>();
    QObject::connect(relay.get(), &Relay::answered, context,
                     [finish](const QList<QHostAddress>& addresses) { finish(Answer{true, addresses}); },
                     Qt::QueuedConnection);
    // Posted, so that `done` never runs before this returns even for a zero deadline.
    QTimer::singleShot(kLookupDeadlineMs, context, [finish] { finish(Answer{}); });
    pending->contextGone = QObject::connect(context, &QObject::destroyed, [pending] { pending->settled.store(true); });

    // An object's own number: a later object at the same address is another asker.
    QString name = askerName;
    if (name.isEmpty()) {
        static std::atomic<quint64> lastAsker{0};
        QVariant number = context->property("teguLookupAsker");
        if (!number.isValid()) {
            number = QVariant::fromValue(++lastAsker);
            context->setProperty("teguLookupAsker", number);
        }
        name = QStringLiteral("@") + QString::number(number.toULongLong());
    }
    {
        Queue& q = queue();
        QMutexLocker lock(&q.mutex);
        Asker& asker = q.askers[name];
        const qsizetype bound = std::min(maxWaiting, kMaxWaitingPerAsker);
        if (qsizetype(asker.waiting.size()) >= bound) {
            std::erase_if(asker.waiting, [](const Task& t) { return t.pending->settled.load(); });
            if (qsizetype(asker.waiting.size()) >= bound) {
                lock.unlock();
                // Beyond its bound: fails at once, posted like any answer.
                QTimer::singleShot(0, context, [finish] { finish(Answer{}); });
                return;
            }
        }
        if (asker.waiting.empty() && !q.turn.contains(name))
            q.turn.append(name);
        asker.waiting.push_back(Task{host, pending, relay, askerName.isEmpty()});
    }
    lookupPool().start(drain);
}

bool answeredLately(const QString& host)
{
    return answered().holds(host.toLower());
}

ScopedResolver::ScopedResolver(Resolve resolve)
{
    QMutexLocker lock(&resolverMutex());
    testResolver() = std::move(resolve);
}

ScopedResolver::~ScopedResolver()
{
    QMutexLocker lock(&resolverMutex());
    testResolver() = {};
}

} // namespace tegu::web_lookup

#include "web_lookup.moc"
