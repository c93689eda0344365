// Statistics periods: ranges and labels against a clock, time zone and locale the test sets,
// and the locale's week of the year.
#include "common/test_main.h"

#include "views/statistics/statistics_period.h"

using namespace tegu;

// Makes the enum usable as a data column, since addColumn and QFETCH work through Qt's metatypes.
// The macro has to stand outside any namespace, hence the qualified name.
Q_DECLARE_METATYPE(tegu::StatisticsPeriod)

namespace {

// Reads "yyyy-MM-dd HH:mm" as wall time in the zone: the first ten characters are the date, the
// one after is skipped, the rest is the time.
QDateTime local(const QString& text, const QTimeZone& zone)
{
    return QDateTime(QDate::fromString(text.left(10), Qt::ISODate), QTime::fromString(text.mid(11), QStringLiteral("HH:mm")),
                     zone);
}

// Makes a calendar whose clock is stopped at now. The zone is taken from now itself, so a caller
// cannot pass a time and a zone that disagree.
StatisticsCalendar calendarAt(const QDateTime& now, const QLocale& locale)
{
    auto clock = std::make_shared<ManualClock>();
    clock->nowValue = now.toUTC();
    return {clock, now.timeZone(), locale};
}

} // namespace

// The functions under test get their calendar or week rules as arguments, so each test sets up its
// own and none has to restore anything.
class TestStatisticsPeriod : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Checks that each period survives the way to its raw value and back, and that the list keeps
    // the order day, week, month, year.
    void rawValues()
    {
        QStringList words;
        for (StatisticsPeriod p : allStatisticsPeriods()) {
            words.append(rawValue(p));
            QCOMPARE(statisticsPeriodFromRaw(rawValue(p)), p);
        }
        QCOMPARE(words, (QStringList{QStringLiteral("日"), QStringLiteral("周"), QStringLiteral("月"), QStringLiteral("年")}));
        // The lookup wants the exact word: another word for day, a trailing space and a null
        // string all give no period instead of a default.
        QVERIFY(!statisticsPeriodFromRaw(QStringLiteral("天")));
        QVERIFY(!statisticsPeriodFromRaw(QStringLiteral("周 ")));
        QVERIFY(!statisticsPeriodFromRaw(QString()));
    }

    // Start and end are wall times in the row's zone. A day runs from midnight to midnight,
    // whereas week, month and year roll back from the time of now, so their ends keep its hour.
    void rangeAndLabel_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("now");
        QTest::addColumn<StatisticsPeriod>("period");
        // Column types are checked strictly, which is why the rows below write qint64(0) and not a
        // bare 0.
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("label");

        const QString sh = QStringLiteral("Asia/Shanghai");
        const QString cn = QStringLiteral("zh_CN");
        const QString us = QStringLiteral("en_US");
        const QString de = QStringLiteral("de_DE");
        using P = StatisticsPeriod;
        QTest::newRow("day today") << sh << cn << "2025-03-05 08:30" << P::day << qint64(0) << "2025-03-05 00:00"
                                   << "2025-03-06 00:00" << "3月5日";
        // 5 March is day 64 of 2025, so 64 days back is 31 December and 70 days back is 25
        // December.
        QTest::newRow("day into last year shows no year")
            << sh << cn << "2025-03-05 08:30" << P::day << qint64(-70) << "2024-12-25 00:00" << "2024-12-26 00:00"
            << "12月25日";
        QTest::newRow("week wednesday 15:00") << sh << us << "2025-03-19 15:00" << P::week << qint64(0)
                                              << "2025-03-12 15:00" << "2025-03-19 15:00" << "2025年第12周";
        // Ends at the very moment the current week begins, and the label names the week of that
        // end, 12 March.
        QTest::newRow("week one back") << sh << us << "2025-03-19 15:00" << P::week << qint64(-1) << "2025-03-05 15:00"
                                       << "2025-03-12 15:00" << "2025年第11周";
        // February has no 31st, so going back one month lands on its last day, the 28th.
        QTest::newRow("month on 31 March") << sh << cn << "2025-03-31 10:00" << P::month << qint64(0)
                                           << "2025-02-28 10:00" << "2025-03-31 10:00" << "2025年3月";
        // The end is worked out first, 31 March less a month being 28 February. The start is then
        // a month before that end, 28 January, and not two months before 31 March.
        QTest::newRow("month -1 from 31 March") << sh << cn << "2025-03-31 10:00" << P::month << qint64(-1)
                                                << "2025-01-28 10:00" << "2025-02-28 10:00" << "2025年2月";
        // The end is counted from now in a single step, giving 31 January. Stepping through
        // February would have shortened it to the 28th.
        QTest::newRow("month -2 from 31 March") << sh << cn << "2025-03-31 10:00" << P::month << qint64(-2)
                                                << "2024-12-31 10:00" << "2025-01-31 10:00" << "2025年1月";
        // 2023 has no 29 February, so the start moves to the 28th.
        QTest::newRow("year on 29 February") << sh << cn << "2024-02-29 12:00" << P::year << qint64(0)
                                             << "2023-02-28 12:00" << "2024-02-29 12:00" << "2024年";
        QTest::newRow("year -1 from 29 February") << sh << cn << "2024-02-29 12:00" << P::year << qint64(-1)
                                                  << "2022-02-28 12:00" << "2023-02-28 12:00" << "2023年";
        // January does have a 29th, so nothing is shortened in this leap-year case.
        QTest::newRow("month on 29 February") << sh << cn << "2024-02-29 12:00" << P::month << qint64(0)
                                              << "2024-01-29 12:00" << "2024-02-29 12:00" << "2024年2月";
        // A day on which the clocks go forward is 23 hours long.
        QTest::newRow("day with a clock change") << QStringLiteral("Europe/Berlin") << de << "2025-03-30 12:00"
                                                 << P::day << qint64(0) << "2025-03-30 00:00" << "2025-03-31 00:00"
                                                 << "3月30日";
        // Sunday-first: the week holding 1 January is week 1, joined with the December year.
        QTest::newRow("december week 1, sunday-first") << sh << us << "2025-12-30 09:00" << P::week << qint64(0)
                                                       << "2025-12-23 09:00" << "2025-12-30 09:00" << "2025年第1周";
        // Monday-first with four days: 1 January 2027 (a Friday) still lies in week 53.
        QTest::newRow("new year in week 53, monday-first") << sh << de << "2027-01-01 09:00" << P::week << qint64(0)
                                                           << "2026-12-25 09:00" << "2027-01-01 09:00"
                                                           << "2027年第53周";
        // Same moment as the row before, with another locale: the Sunday-first week from 27
        // December to 2 January holds 1 January, and one day is enough to make it week 1.
        QTest::newRow("new year in week 1, sunday-first") << sh << us << "2027-01-01 09:00" << P::week << qint64(0)
                                                          << "2026-12-25 09:00" << "2027-01-01 09:00" << "2027年第1周";
    }

    void rangeAndLabel()
    {
        QFETCH(QString, zone);
        QFETCH(QString, locale);
        QFETCH(QString, now);
        QFETCH(StatisticsPeriod, period);
        QFETCH(qint64, offset);
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, label);

        const QTimeZone tz(zone.toLatin1());
        // An id missing from the system's zone data gives an invalid zone; stopping here names
        // that cause, before the range comparisons fail in a less clear way.
        QVERIFY(tz.isValid());
        const StatisticsCalendar calendar = calendarAt(local(now, tz), QLocale(locale));
        const StatisticsRange range = statisticsPeriodRange(period, offset, calendar);
        // Both sides are compared as moments in time, so the expected text has to be read in the
        // row's zone.
        QCOMPARE(range.start, local(start, tz));
        QCOMPARE(range.end, local(end, tz));
        QCOMPARE(statisticsPeriodLabel(period, offset, calendar), label);
    }

    // Reads now afresh: a later clock moves the rolling week, not the calendar day.
    void rangeFollowsTheClock()
    {
        const QTimeZone tz("Asia/Shanghai");
        // The test keeps its own pointer to the clock the calendar holds, so advancing it later is
        // visible through the const calendar.
        auto clock = std::make_shared<ManualClock>();
        clock->nowValue = local(QStringLiteral("2025-03-19 15:00"), tz).toUTC();
        const StatisticsCalendar calendar{clock, tz, QLocale(QStringLiteral("zh_CN"))};
        const StatisticsRange before = statisticsPeriodRange(StatisticsPeriod::week, 0, calendar);
        const StatisticsRange dayBefore = statisticsPeriodRange(StatisticsPeriod::day, 0, calendar);
        // One hour in milliseconds, from 15:00 to 16:00. That is still 19 March, so the day's
        // range must not move while the week's end moves by 3600 seconds.
        clock->advance(60 * 60 * 1000);
        QCOMPARE(statisticsPeriodRange(StatisticsPeriod::week, 0, calendar).end, before.end.addSecs(3600));
        QCOMPARE(statisticsPeriodRange(StatisticsPeriod::day, 0, calendar), dayBefore);
    }

    // minimalDays is how many days of the new year a week needs to count as week 1. With fewer,
    // the week still belongs to the old year's numbering.
    void weekOfYearRules_data()
    {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<int>("firstDay");
        QTest::addColumn<int>("minimalDays");
        QTest::addColumn<int>("week");
        QTest::newRow("1 Jan 2025 sunday-first") << QDate(2025, 1, 1) << int(Qt::Sunday) << 1 << 1;
        // A Saturday, the last day of week 52. The next row is the Sunday after it, whose week
        // reaches 1 January and so is already week 1.
        QTest::newRow("28 Dec 2024 sunday-first") << QDate(2024, 12, 28) << int(Qt::Sunday) << 1 << 52;
        QTest::newRow("29 Dec 2024 sunday-first") << QDate(2024, 12, 29) << int(Qt::Sunday) << 1 << 1;
        // 1 January 2022 is a Saturday, so week 1 has a single day in the new year and week 2
        // starts on the 2nd.
        QTest::newRow("1 Jan 2022 sunday-first") << QDate(2022, 1, 1) << int(Qt::Sunday) << 1 << 1;
        QTest::newRow("2 Jan 2022 sunday-first") << QDate(2022, 1, 2) << int(Qt::Sunday) << 1 << 2;
        // The Monday-first week holds two days of 2022, the 1st and the 2nd, short of four, so it
        // stays week 52. With a minimum of one day, as two rows below, the same date is in week 1.
        QTest::newRow("1 Jan 2022 monday-first, 4 days") << QDate(2022, 1, 1) << int(Qt::Monday) << 4 << 52;
        QTest::newRow("3 Jan 2022 monday-first, 4 days") << QDate(2022, 1, 3) << int(Qt::Monday) << 4 << 1;
        QTest::newRow("1 Jan 2022 monday-first, 1 day") << QDate(2022, 1, 1) << int(Qt::Monday) << 1 << 1;
        // The week runs from Saturday 28 December to Friday 3 January and so contains 1 January.
        QTest::newRow("31 Dec 2024 saturday-first") << QDate(2024, 12, 31) << int(Qt::Saturday) << 1 << 1;
    }

    void weekOfYearRules()
    {
        QFETCH(QDate, date);
        QFETCH(int, firstDay);
        QFETCH(int, minimalDays);
        QFETCH(int, week);
        QCOMPARE(weekOfYear(date, Qt::DayOfWeek(firstDay), minimalDays), week);
    }

    // Monday-first with four days is ISO 8601, which Qt knows: every day of a decade agrees.
    void mondayFourDaysIsIso()
    {
        // Starting in December 2019 and running through January 2031 takes in both sides of each
        // turn of the year, where the numbering is hardest.
        for (QDate d(2019, 12, 1); d < QDate(2031, 1, 31); d = d.addDays(1))
            QCOMPARE(weekOfYear(d, Qt::Monday, 4), d.weekNumber());
    }

    void localeWeeks()
    {
        const QLocale us(QStringLiteral("en_US"));
        const QLocale de(QStringLiteral("de_DE"));
        // Qt's own locale data is checked first, so a different first day there fails here and not
        // as a puzzling week number below.
        QCOMPARE(us.firstDayOfWeek(), Qt::Sunday);
        QCOMPARE(de.firstDayOfWeek(), Qt::Monday);
        // QLocale offers no minimum for the first week, so this value comes from the project's own
        // function and is checked apart from the week numbers built on it.
        QCOMPARE(minimalDaysInFirstWeek(us), 1);
        QCOMPARE(minimalDaysInFirstWeek(de), 4);
        // Saturday 1 January 2022: week 1 in a Sunday-first locale, week 52 of 2021 in Germany.
        QCOMPARE(localeWeekOfYear(QDate(2022, 1, 1), us), 1);
        QCOMPARE(localeWeekOfYear(QDate(2022, 1, 1), de), 52);
        // Sunday 2 January 2022 starts week 2 in the US; in Germany it ends week 52.
        QCOMPARE(localeWeekOfYear(QDate(2022, 1, 2), us), 2);
        QCOMPARE(localeWeekOfYear(QDate(2022, 1, 2), de), 52);
    }
};

TEGU_TEST_MAIN(TestStatisticsPeriod)
#include "test_statistics_period.moc"
