#pragma once

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QString>

namespace tegu {

// Keys remembered for a while, at most `most` of them (any thread): a full set first drops
// what has expired, then everything, so a flood of keys costs memory only up to the bound.
class ExpiringKeys {
public:
    ExpiringKeys(qint64 lifetimeMs, qsizetype most) : m_lifetimeMs(lifetimeMs), m_most(most) {}

    void remember(const QString& key)
    {
        QMutexLocker lock(&m_mutex);
        if (m_keys.size() >= m_most) {
            m_keys.removeIf([](const QHash<QString, QDeadlineTimer>::iterator& it) { return it->hasExpired(); });
            if (m_keys.size() >= m_most)
                m_keys.clear();
        }
        m_keys.insert(key, QDeadlineTimer(m_lifetimeMs));
    }

    bool holds(const QString& key)
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_keys.constFind(key);
        return it != m_keys.cend() && !it->hasExpired();
    }

private:
    const qint64 m_lifetimeMs;
    const qsizetype m_most;
    QMutex m_mutex;
    QHash<QString, QDeadlineTimer> m_keys;
};

} // namespace tegu
