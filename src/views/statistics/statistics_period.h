#pragma once
// The periods the statistics pages show: a day, a week, a month or a year, the current one or
// one further back, with the time range each covers and the text that names it. Pure functions
// of an injected clock, time zone and locale, so the pages and their tests agree on "now".

#include "platform/clock.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>
#include <QTimeZone>
#include <memory>
#include <optional>

namespace tegu {

enum class StatisticsPeriod { day, week, month, year };

// The display words, which are also the raw values: "日", "周", "月", "年".
QString rawValue(StatisticsPeriod period);
// Exactly one of the four words; anything else gives none.
std::optional<StatisticsPeriod> statisticsPeriodFromRaw(const QString& raw);
// In button order: 日 周 月 年.
QList<StatisticsPeriod> allStatisticsPeriods();

// Where the periods are reckoned: the current instant, the user's time zone and the locale
// whose week rules name the weeks.
struct StatisticsCalendar {
    std::shared_ptr<Clock> clock;
    QTimeZone timeZone;
    QLocale locale;
    // Now is the end of the clock's current millisecond: a page drawn right after a record was
    // stamped (same millisecond) must count it in the period that ends now.
    bool includeCurrentMillisecond = false;

    // The wall clock, the system's time zone and locale.
    static StatisticsCalendar system();
    QDateTime now() const;
};

// Every instant t with start <= t < end.
struct StatisticsRange {
    QDateTime start;
    QDateTime end;
    bool operator==(const StatisticsRange&) const = default;
};

// offset 0 is the period that ends now, -1 the one before it. A day is a calendar day; a week,
// month or year is the span ending at the same wall-clock time as now, shifted back by whole
// periods.
StatisticsRange statisticsPeriodRange(StatisticsPeriod period, qint64 offset, const StatisticsCalendar& calendar);
// "3月5日", "2025年第12周", "2025年3月", "2025年": the day of the range, or the week, month or
// year in which it ends.
QString statisticsPeriodLabel(StatisticsPeriod period, qint64 offset, const StatisticsCalendar& calendar);

// The week of the year of date under a first weekday and a minimum number of days that the
// first week must have in the new year (1: the week holding 1 January; 4: ISO 8601).
int weekOfYear(const QDate& date, Qt::DayOfWeek firstDayOfWeek, int minimalDaysInFirstWeek);
// The same under the locale's rules: its first weekday from QLocale, and the minimum days of
// its region's calendar (QDate::weekNumber knows ISO weeks only).
int localeWeekOfYear(const QDate& date, const QLocale& locale);
int minimalDaysInFirstWeek(const QLocale& locale);

} // namespace tegu
