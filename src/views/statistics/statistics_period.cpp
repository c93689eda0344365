/*
 * Works out the time range and the Chinese label of a period at an offset from now. Both begin
 * with anchor, which shifts now by whole days, weeks, months or years, so they agree when the
 * clock gives them the same day. A shift the calendar cannot represent falls back to now. Week
 * numbers combine the first weekday from QLocale with the minimum days that ICU reports for the
 * locale.
 */
#include "views/statistics/statistics_period.h"

#include <unicode/ucal.h>

#include <algorithm>
#include <limits>

namespace tegu {

namespace {

// Further back than any calendar reaches; keeps the unit arithmetic inside int.
constexpr qint64 kOffsetLimit = 100000000;

// Month and year shifts are cast to int. Unclamped, -3000000000 would wrap to 1294967296 and move
// forward instead of back.
qint64 clampedOffset(qint64 offset) { return std::clamp(offset, -kOffsetLimit, kOffsetLimit); }

// A moved instant the calendar cannot give is replaced by now.
QDateTime orNow(const QDateTime& moved, const QDateTime& now) { return moved.isValid() ? moved : now; }

// The instant the label names: the day D for 日, the end E for the others.
QDateTime anchor(StatisticsPeriod period, qint64 offset, const QDateTime& now)
{
    const qint64 n = clampedOffset(offset);
    switch (period) {
    case StatisticsPeriod::day:
        return orNow(now.addDays(n), now);
    case StatisticsPeriod::week:
        // addDays moves the date and keeps the local time of day, also across a daylight saving
        // change, where adding fixed seconds would not.
        return orNow(now.addDays(7 * n), now);
    case StatisticsPeriod::month:
        // Counted from now in one step: in a common year, 31 March with n = -2 gives 31 January,
        // while two single steps would pass 28 February and end on 28 January.
        return orNow(now.addMonths(int(n)), now);
    case StatisticsPeriod::year:
        return orNow(now.addYears(int(n)), now);
    }
    return now;
}

// The first day of week 1 of year.
QDate firstWeekStart(int year, Qt::DayOfWeek firstDay, int minimalDays)
{
    const QDate jan1(year, 1, 1);
    // The + 7 keeps the remainder from going negative: with weeks from Sunday (7) and 1 January a
    // Wednesday (3), (3 - 7 + 7) % 7 = 3.
    const int daysBefore = (jan1.dayOfWeek() - int(firstDay) + 7) % 7; // from the week's start to 1 January
    const QDate start = jan1.addDays(-daysBefore);
    // 7 - daysBefore is how many days of that week lie in the new year. With Monday and 4: 2025
    // has 5, so week 1 starts on 30 December 2024; 2021 has 3, so it starts on 4 January.
    return 7 - daysBefore >= minimalDays ? start : start.addDays(7);
}

} // namespace

QString rawValue(StatisticsPeriod period)
{
    switch (period) {
    case StatisticsPeriod::day:
        return QStringLiteral("日");
    case StatisticsPeriod::week:
        return QStringLiteral("周");
    case StatisticsPeriod::month:
        return QStringLiteral("月");
    case StatisticsPeriod::year:
        return QStringLiteral("年");
    }
    // Reached only by a value outside the four enumerators.
    return {};
}

std::optional<StatisticsPeriod> statisticsPeriodFromRaw(const QString& raw)
{
    for (StatisticsPeriod p : allStatisticsPeriods())
        if (rawValue(p) == raw)
            return p;
    return std::nullopt;
}

// The order is a contract: the page model uses positions in this list as the period index it
// exchanges with QML.
QList<StatisticsPeriod> allStatisticsPeriods()
{
    return {StatisticsPeriod::day, StatisticsPeriod::week, StatisticsPeriod::month, StatisticsPeriod::year};
}

StatisticsCalendar StatisticsCalendar::system()
{
    return {systemClock(), QTimeZone::systemTimeZone(), QLocale::system()};
}

QDateTime StatisticsCalendar::now() const
{
    // clock must not be null. The zone conversion keeps the instant but sets the local date and
    // time that the day, month and year shifts work on.
    return clock->now().addMSecs(includeCurrentMillisecond ? 1 : 0).toTimeZone(timeZone);
}

StatisticsRange statisticsPeriodRange(StatisticsPeriod period, qint64 offset, const StatisticsCalendar& calendar)
{
    // Read once, so that start and end derive from the same instant.
    const QDateTime now = calendar.now();
    const QDateTime moved = anchor(period, offset, now);
    switch (period) {
    case StatisticsPeriod::day: {
        const QDateTime start = orNow(moved.date().startOfDay(calendar.timeZone), now);
        // Adding a calendar day rather than 24 hours lets a day with a clock change last 23 or 25
        // hours.
        return {start, orNow(start.addDays(1), now)};
    }
    case StatisticsPeriod::week:
        // With now at 12 March 2025 15:00 and offset -1, moved is 5 March 15:00 and the range
        // starts on 26 February 15:00.
        return {orNow(moved.addDays(-7), now), moved};
    case StatisticsPeriod::month:
        return {orNow(moved.addMonths(-1), now), moved};
    case StatisticsPeriod::year:
        return {orNow(moved.addYears(-1), now), moved};
    }
    return {now, now};
}

QString statisticsPeriodLabel(StatisticsPeriod period, qint64 offset, const StatisticsCalendar& calendar)
{
    const QDate date = anchor(period, offset, calendar.now()).date();
    // The wording is Chinese whatever the user's locale; calendar.locale decides only the week
    // number.
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    switch (period) {
    case StatisticsPeriod::day:
        return chinese.toString(date, QStringLiteral("M月d日"));
    case StatisticsPeriod::week:
        // The calendar year of the day, also when its week already counts as week 1 of the next.
        return QString::number(date.year()) + QStringLiteral("年第")
               + QString::number(localeWeekOfYear(date, calendar.locale)) + QStringLiteral("周");
    case StatisticsPeriod::month:
        return chinese.toString(date, QStringLiteral("yyyy年M月"));
    case StatisticsPeriod::year:
        return QString::number(date.year()) + QStringLiteral("年");
    }
    return {};
}

int weekOfYear(const QDate& date, Qt::DayOfWeek firstDayOfWeek, int minimalDaysInFirstWeek)
{
    // A week has 1 to 7 days in the new year, so a minimum above 7 could never be met.
    const int minimal = std::clamp(minimalDaysInFirstWeek, 1, 7);
    int year = date.year();
    // The last days of December may already belong to the next year: under Monday and 4, 30
    // December 2024 is in week 1.
    if (date >= firstWeekStart(year + 1, firstDayOfWeek, minimal))
        return 1;
    QDate start = firstWeekStart(year, firstDayOfWeek, minimal);
    // The first days of January may still belong to the old year: 1 January 2021 is counted from
    // 30 December 2019, and 368 / 7 + 1 gives week 53.
    if (date < start)
        start = firstWeekStart(--year, firstDayOfWeek, minimal);
    return int(start.daysTo(date) / 7) + 1;
}

int minimalDaysInFirstWeek(const QLocale& locale)
{
    // ICU calls do nothing when the status passed in already holds a failure, so it must start as
    // success.
    UErrorCode status = U_ZERO_ERROR;
    const QByteArray name = locale.name().toLatin1();
    UCalendar* cal = ucal_open(nullptr, 0, name.constData(), UCAL_GREGORIAN, &status);
    if (U_FAILURE(status) || !cal) {
        if (cal)
            ucal_close(cal);
        // Without a calendar, the week holding 1 January counts as week 1.
        return 1;
    }
    const int days = ucal_getAttribute(cal, UCAL_MINIMAL_DAYS_IN_FIRST_WEEK);
    ucal_close(cal);
    return days;
}

int localeWeekOfYear(const QDate& date, const QLocale& locale)
{
    return weekOfYear(date, locale.firstDayOfWeek(), minimalDaysInFirstWeek(locale));
}

} // namespace tegu
