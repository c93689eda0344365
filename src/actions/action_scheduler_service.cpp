#include "actions/action_scheduler_service.h"

#include "platform/log.h"
#include "platform/session_events.h"
#include "state/app_state.h"

#include <algorithm>

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[ActionScheduler] ");
constexpr qint64 kMinuteMs = 60000;
// A clock set back by at most this many minutes (a small correction) evaluates none of them
// again; further back, the minutes already evaluated belong to a wrong clock.
constexpr qint64 kSetBackMinutesSkipped = 5;

// An optional sign and decimal digits, nothing else.
std::optional<int> parseInteger(QStringView text)
{
    qsizetype i = 0;
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        i = 1;
    }
    if (i >= text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
        if (value > std::numeric_limits<int>::max())
            return std::nullopt;
    }
    return int(negative ? -value : value);
}

// Calls fn on each piece between separators, empty pieces left out; stops when fn says so.
template <typename Fn>
void forEachPiece(QStringView text, QChar separator, Fn&& fn)
{
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf(separator, start);
        if (end < 0)
            end = text.size();
        if (end > start && !fn(text.mid(start, end - start)))
            return;
        start = end + 1;
    }
}

QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// A timer of the event loop fires at most 1/kEarlyTickDivisor of its wait early.
constexpr qint64 kEarlyTickDivisor = 20;

// Milliseconds from `now` to the start of the next minute (a whole minute at a minute's start).
qint64 untilNextMinute(const QDateTime& now)
{
    const qint64 ms = now.toMSecsSinceEpoch();
    return kMinuteMs - (((ms % kMinuteMs) + kMinuteMs) % kMinuteMs);
}

// The minute since the epoch that `ms` falls in (earlier times too).
qint64 minuteOf(qint64 ms) { return ms / kMinuteMs - (ms % kMinuteMs < 0 ? 1 : 0); }

// Whether a run of the action started in the minute: one started before a restart within that
// minute, say, which the start's check would otherwise run again.
bool ranInMinute(const Action& action, qint64 minute)
{
    return std::any_of(action.executions.cbegin(), action.executions.cend(), [minute](const ActionExecution& e) {
        return e.startTime.isValid() && minuteOf(e.startTime.toMSecsSinceEpoch()) == minute;
    });
}

} // namespace

ActionSchedulerService& ActionSchedulerService::shared()
{
    static ActionSchedulerService* scheduler = new ActionSchedulerService();
    return *scheduler;
}

ActionSchedulerService::ActionSchedulerService(std::shared_ptr<Clock> clock, ActionExecutionInterface* executor,
                                               QObject* parent)
    : QObject(parent), m_clock(clock ? std::move(clock) : systemClock()), m_executor(executor)
{
}

ActionSchedulerService::~ActionSchedulerService() = default;

bool ActionSchedulerService::cronFieldMatches(QStringView field, int value)
{
    if (field == u"*")
        return true;
    if (const std::optional<int> n = parseInteger(field))
        return *n == value;
    if (field.startsWith(u"*/")) {
        if (const std::optional<int> step = parseInteger(field.mid(2)); step && *step > 0)
            return value % *step == 0;
    }
    if (field.contains(u',')) {
        bool found = false;
        forEachPiece(field, u',', [&](QStringView piece) {
            const std::optional<int> n = parseInteger(piece);
            found = n && *n == value;
            return !found;
        });
        return found;
    }
    if (field.contains(u'-')) {
        int bounds[2] = {0, 0};
        int count = 0;
        forEachPiece(field, u'-', [&](QStringView piece) {
            if (const std::optional<int> n = parseInteger(piece)) {
                if (count < 2)
                    bounds[count] = *n;
                ++count;
            }
            return true;
        });
        return count == 2 && bounds[0] <= value && value <= bounds[1];
    }
    return false;
}

bool ActionSchedulerService::triggerMatches(const ActionTrigger& trigger, const QDateTime& minute)
{
    if (!trigger.isEnabled)
        return false;
    QStringView fields[6];
    int count = 0;
    forEachPiece(trigger.cronExpression, u' ', [&](QStringView piece) {
        if (count < 6)
            fields[count] = piece;
        ++count;
        return true;
    });
    if (count < 5) {
        logLine(kTag + QStringLiteral("Invalid cron expression: ") + trigger.cronExpression);
        return false;
    }
    bool someSecond = false;
    for (int second = 0; second < 60 && !someSecond; ++second)
        someSecond = cronFieldMatches(fields[0], second);
    const QDate date = minute.date();
    const QTime time = minute.time();
    if (!someSecond || !cronFieldMatches(fields[1], time.minute()) || !cronFieldMatches(fields[2], time.hour())
        || !cronFieldMatches(fields[3], date.day()) || !cronFieldMatches(fields[4], date.month()))
        return false;
    if (count == 5)
        return true;
    return cronFieldMatches(fields[5], date.dayOfWeek() % 7);
}

void ActionSchedulerService::start(AppState& state)
{
    m_state = &state;
    m_timerContext.reset();
    logLine(kTag + QStringLiteral("Scheduler stopped"));
    checkTriggers();
    arm();
    logLine(kTag + QStringLiteral("Scheduler started, checking triggers at the start of every minute"));
}

void ActionSchedulerService::stop()
{
    m_state = nullptr;
    m_timerContext.reset();
}

void ActionSchedulerService::setClock(std::shared_ptr<Clock> clock)
{
    m_clock = clock ? std::move(clock) : systemClock();
    if (m_state)
        arm();
}

void ActionSchedulerService::arm()
{
    m_timerContext = std::make_unique<QObject>();
    const qint64 untilNext = untilNextMinute(m_clock->now());
    m_clock->after(int(untilNext), m_timerContext.get(), [this, untilNext] {
        // The event loop's timers may fire up to a twentieth of their wait early: a tick that
        // finds the minute it waited for not begun yet waits for the rest. Checked as it was,
        // it would evaluate the ending minute, which after a clock step may not have been
        // evaluated yet, and the next tick moments later the new one.
        if (untilNextMinute(m_clock->now()) <= untilNext / kEarlyTickDivisor) {
            arm();
            return;
        }
        checkTriggers();
        arm();
    });
}

void ActionSchedulerService::checkTriggers()
{
    if (!m_state)
        return;
    const QDateTime now = m_clock->now();
    const qint64 minute = minuteOf(now.toMSecsSinceEpoch());
    // each minute once, also when the clock was set back a little or the timer came early
    if (minute <= m_lastMinute) {
        if (m_lastMinute - minute <= kSetBackMinutesSkipped)
            return;
        logLine(kTag + QStringLiteral("Clock is %1 minutes behind the last minute checked - checking again from this one")
                    .arg(m_lastMinute - minute));
    }
    m_lastMinute = minute;
    if (m_isSystemSleeping) {
        logLine(kTag + QStringLiteral("System is sleeping or screen is off - skipping trigger check"));
        return;
    }
    ++m_evaluated;
    const QDateTime wall = QDateTime::fromMSecsSinceEpoch(minute * kMinuteMs, m_zone);
    const QDateTime local(wall.date(), wall.time());
    // A recorded run writes its start into the list of actions, which replaces the list this
    // loop reads: the due actions are noted first and each is run from its own copy after.
    QList<QUuid> due;
    for (const Action& action : m_state->actions()) {
        for (const ActionTrigger& trigger : action.triggers) {
            if (!triggerMatches(trigger, local))
                continue;
            logLine(kTag + QStringLiteral("Trigger %1 matched for action '%2'").arg(idText(trigger.id), action.name));
            if (ranInMinute(action, minute))
                logLine(kTag + QStringLiteral("Action '%1' already ran in this minute - not running it again").arg(action.name));
            else
                due.append(action.id);
            break;
        }
    }
    for (const QUuid& id : due) {
        if (!m_state)
            return; // stopped by a run that ended at once
        const QList<Action>& actions = m_state->actions();
        const auto it = std::find_if(actions.cbegin(), actions.cend(), [&](const Action& a) { return a.id == id; });
        if (it != actions.cend())
            executeAction(Action(*it));
    }
}

void ActionSchedulerService::executeAction(const Action& action)
{
    ActionExecutionInterface* executor = m_executor ? m_executor : ActionServices::executor;
    if (!m_state || !executor)
        return;
    const QString name = action.name;
    logLine(kTag + QStringLiteral("Executing action '%1' via scheduler").arg(name));
    executor->executeAction(action, *m_state, false, [name](Result<ActionExecution, QString> result) {
        if (result)
            logLine(kTag + QStringLiteral("Action '%1' executed successfully").arg(name));
        else
            logLine(kTag + QStringLiteral("Action '%1' execution failed: %2").arg(name, escapedForLog(result.error())));
    });
}

void ActionSchedulerService::systemWillSleep()
{
    m_isSystemSleeping = true;
    logLine(kTag + QStringLiteral("System going to sleep - pausing task execution"));
}

void ActionSchedulerService::systemDidWake()
{
    m_isSystemSleeping = false;
    logLine(kTag + QStringLiteral("System woke up - resuming task execution"));
}

void ActionSchedulerService::screenDidLock()
{
    m_isSystemSleeping = true;
    logLine(kTag + QStringLiteral("Screen locked - pausing task execution"));
}

void ActionSchedulerService::screenDidUnlock()
{
    m_isSystemSleeping = false;
    logLine(kTag + QStringLiteral("Screen unlocked - resuming task execution"));
}

void ActionSchedulerService::attachSessionEvents(SessionEvents* events)
{
    connect(events, &SessionEvents::sleepChanged, this, [this](bool asleep) {
        if (asleep)
            systemWillSleep();
        else
            systemDidWake();
    });
    connect(events, &SessionEvents::lockChanged, this, [this](bool locked) {
        if (locked)
            screenDidLock();
        else
            screenDidUnlock();
    });
}

} // namespace tegu
