#pragma once
// Runs saved actions on their cron triggers. Once started it evaluates each calendar minute
// once, at the minute's start (a timer re-armed from the clock, so a late or early wake-up or
// a clock set back by a few minutes never evaluates a minute twice; set back further, a wrong
// clock put right, it goes on from the new minute), and starts every action with a matching
// enabled trigger as a recorded run, unless its history holds a run started in that minute
// (the application restarted within it). While the system sleeps or the screen is locked the
// minutes are skipped, and none is caught up afterwards.
//
// A cron expression has at least five fields separated by spaces - second, minute, hour,
// day of month, month - and an optional weekday (0 Sunday .. 6 Saturday); further fields are
// ignored. Each field is "*", an integer, "*/n" (value divisible by n), a comma list of
// integers or a range "a-b" without wrap-around; anything else never matches. A minute
// matches when some second of it satisfies the seconds field.

#include "platform/clock.h"
#include "state/action_records.h"
#include "tools/executors/action_execution_interface.h"

#include <QObject>
#include <QPointer>
#include <QStringView>
#include <QTimeZone>
#include <memory>

namespace tegu {

class AppState;
class SessionEvents;

class ActionSchedulerService : public QObject {
    Q_OBJECT
public:
    // The application's scheduler (main thread).
    static ActionSchedulerService& shared();
    // executor nullptr: ActionServices::executor at the time of each run.
    explicit ActionSchedulerService(std::shared_ptr<Clock> clock = {}, ActionExecutionInterface* executor = nullptr,
                                    QObject* parent = nullptr);
    ~ActionSchedulerService() override;

    // Keeps the state, evaluates the current minute and arms the timer for the next one.
    void start(AppState& state);
    bool isStarted() const { return m_state != nullptr; }
    // Forgets the state and disarms the timer (the state is going away).
    void stop();
    const AppState* state() const { return m_state; }

    // Evaluates the current minute unless it was evaluated already or checks are paused.
    void checkTriggers();

    // The trigger fires in the minute starting at `minute` (local wall time as given).
    static bool triggerMatches(const ActionTrigger& trigger, const QDateTime& minute);
    // One field against one value.
    static bool cronFieldMatches(QStringView field, int value);

    // The clock the checks read and the timer waits on from now on (tests step the
    // application's own scheduler); a started scheduler re-arms its timer on it.
    void setClock(std::shared_ptr<Clock> clock);

    // The zone whose wall clock the expressions read (the system's by default).
    void setTimeZone(const QTimeZone& zone) { m_zone = zone; }

    // Sleep and screen lock pause the checks; the last event received decides.
    void systemWillSleep();
    void systemDidWake();
    void screenDidLock();
    void screenDidUnlock();
    bool isSystemSleeping() const { return m_isSystemSleeping; }
    // Follows the sleep and lock signals of the desktop session.
    void attachSessionEvents(SessionEvents* events);

    // Minutes evaluated so far (tests and the benchmark).
    int evaluatedMinutes() const { return m_evaluated; }

private:
    void arm();
    void executeAction(const Action& action);

    std::shared_ptr<Clock> m_clock;
    ActionExecutionInterface* m_executor = nullptr;
    AppState* m_state = nullptr;
    QTimeZone m_zone = QTimeZone::systemTimeZone();
    bool m_isSystemSleeping = false;
    qint64 m_lastMinute = std::numeric_limits<qint64>::min();
    int m_evaluated = 0;
    std::unique_ptr<QObject> m_timerContext; // replaced to cancel the armed tick
};

} // namespace tegu
