#pragma once

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QString>

namespace tegu {

// Keys remembered for a while, each with a text, at most `most` of them (any thread): a full set
// first drops what has expired, then everything, so a flood of keys costs memory only up to the bound.
class ExpiringKeys {
public:
    ExpiringKeys(qint64 lifetimeMs, qsizetype most) : m_lifetimeMs(lifetimeMs), m_most(most) {}

    void remember(const QString& key, const QString& text = {})
    {
        QMutexLocker lock(&m_mutex);
        if (m_keys.size() >= m_most) {
            m_keys.removeIf([](const QHash<QString, Entry>::iterator& it) { return it->expiry.hasExpired(); });
            if (m_keys.size() >= m_most)
                m_keys.clear();
        }
        m_keys.insert(key, {QDeadlineTimer(m_lifetimeMs), text});
    }

    bool holds(const QString& key)
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_keys.constFind(key);
        return it != m_keys.cend() && !it->expiry.hasExpired();
    }

    // The text remembered with the key; empty once it has expired or where it was never remembered.
    QString textOf(const QString& key)
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_keys.constFind(key);
        return it == m_keys.cend() || it->expiry.hasExpired() ? QString() : it->text;
    }

private:
    struct Entry {
        QDeadlineTimer expiry;
        QString text;
    };
    const qint64 m_lifetimeMs;
    const qsizetype m_most;
    QMutex m_mutex;
    QHash<QString, Entry> m_keys;
};

} // namespace tegu
