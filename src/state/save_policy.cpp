/*
 * Gathers save requests into calls of one save function. m_pending marks a waiting save; saveNow
 * clears it, so whichever path runs first serves the others.
 */
#include "state/save_policy.h"

namespace tegu {

SavePolicy::SavePolicy(QObject& context, std::function<void()> save)
    : m_context(context), m_save(std::move(save)), m_clock(systemClock())
{
}

void SavePolicy::setClock(std::shared_ptr<Clock> clock) { m_clock = std::move(clock); }

void SavePolicy::request(Timing timing)
{
    if (m_folding > 0)
        return; // the outermost apply() asks once for all
    if (timing == Timing::now) {
        saveNow();
        return;
    }
    m_pending = true;
    if (timing == Timing::turn) {
        if (m_turnQueued)
            return;
        m_turnQueued = true;
        QMetaObject::invokeMethod(
            &m_context,
            [this] {
                m_turnQueued = false;
                flush();
            },
            Qt::QueuedConnection);
        return;
    }
    const quint64 edit = ++m_generation;
    // With edits at 0, 100 and 200 ms, only the last timer, due at 500 ms, still finds its own
    // generation and saves.
    m_clock->after(kSettleMs, &m_context, [this, edit] {
        if (m_pending && edit == m_generation)
            saveNow();
    });
}

void SavePolicy::apply(Timing timing, const std::function<void()>& change)
{
    ++m_folding;
    change();
    --m_folding;
    request(timing);
}

void SavePolicy::flush()
{
    if (m_pending)
        saveNow();
}

void SavePolicy::saveNow()
{
    // Cleared before m_save() runs, so a delayed request made during the save stays pending.
    m_pending = false;
    ++m_generation;
    m_save();
}

} // namespace tegu
