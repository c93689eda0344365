#pragma once
// When the state is written to the store. A committed change (a switch, a choice, a saved
// dialog) is written at once; a run of small edits (a slider dragged, a stepper held, a
// number typed) is written once it has settled, so a drag costs one save and not one per
// step. A save that is still waiting runs at quit.
//
// Main thread only. Every save goes through here, including the state's own saveData():
// a save at once also serves an edit still waiting to settle.

#include "platform/clock.h"

#include <QObject>
#include <functional>
#include <memory>

namespace tegu {

class SavePolicy {
public:
    enum class Timing {
        now,     // written before the call returns
        settled, // written kSettleMs after the last edit of a run, or at quit
        turn,    // written on the main loop's next turn: every ask until then is one save
    };
    // The quiet time after which a run of edits counts as settled.
    static constexpr int kSettleMs = 300;

    // save writes the whole state; context owns the delayed saves.
    SavePolicy(QObject& context, std::function<void()> save);

    // The clock that times settled saves; the system clock by default.
    void setClock(std::shared_ptr<Clock> clock);

    // A save at the given timing. At once, it also runs when an edit is waiting to settle.
    void request(Timing timing);
    // Runs change with every save it asks for (a saving setter, an operation that saves)
    // folded into one save at the given timing, asked for also when change asked for none.
    void apply(Timing timing, const std::function<void()>& change);
    // The save waiting for its edits to settle runs now; nothing when none waits (quit).
    void flush();
    bool hasPendingSave() const { return m_pending; }

private:
    void saveNow();

    QObject& m_context;
    std::function<void()> m_save;
    std::shared_ptr<Clock> m_clock;
    // Open apply() calls; saves asked for inside them are folded into the outermost.
    int m_folding = 0;
    bool m_pending = false;
    bool m_turnQueued = false;
    // Bumped by every edit and every save: a delayed save whose edit was followed by another
    // (or already written) finds a newer number and does nothing.
    quint64 m_generation = 0;
};

} // namespace tegu
