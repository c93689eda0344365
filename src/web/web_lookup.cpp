#include "web/web_lookup.h"

#include <QHostInfo>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QRunnable>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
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
        p->setMaxThreadCount(kLookupThreads);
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
    std::atomic_bool settled{false};
    std::function<void(Answer)> done; // touched only on the caller's thread
};
} // namespace

void lookUp(const QString& host, QObject* context, std::function<void(Answer)> done)
{
    auto pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    const auto finish = [pending](Answer answer) {
        if (pending->settled.exchange(true))
            return;
        auto done = std::move(pending->done);
        done(std::move(answer));
    };
    auto relay = std::make_shared<Relay>();
    QObject::connect(relay.get(), &Relay::answered, context,
                     [finish](const QList<QHostAddress>& addresses) { finish(Answer{true, addresses}); },
                     Qt::QueuedConnection);
    // Posted, so that `done` never runs before this returns even for a zero deadline.
    QTimer::singleShot(kLookupDeadlineMs, context, [finish] { finish(Answer{}); });
    lookupPool().start([host, pending, relay] {
        // A look-up whose answer nobody waits for any more is not made.
        if (pending->settled.load())
            return;
        emit relay->answered(resolve(host));
    });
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
