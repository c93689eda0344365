// The scheduler's cron matching against an independent matcher (the npm package pinned in
// croner/package-lock.json) on the grammar both read the same way: seconds first, day of
// month AND weekday, "*/n" only where both count from zero, ranges without wrap-around.
// Each row compares the minutes in which the trigger fires over a window, in UTC.

#include "actions/action_scheduler_service.h"
#include "common/test_main.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace tegu;

namespace {
// Both matchers report whole minutes since the epoch, so their lists can be compared number by
// number.
constexpr qint64 kMinuteMs = 60 * 1000;
constexpr int kDay = 24 * 60;

// The reference's minutes for one pattern, or an error text.
std::variant<QList<qint64>, QString> referenceMinutes(const QString& pattern, const QDateTime& start, int minutes)
{
    // A fresh node process handles each pattern. TZ is forced to UTC because the rows' start times
    // are UTC, and a local zone on the machine could shift the hours node works with.
    QProcess node;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TZ", "UTC");
    node.setProcessEnvironment(env);
    node.start("node", {QStringLiteral(TEGU_CRONER_SOURCE "/sweep.cjs"), QStringLiteral(TEGU_CRONER_MODULES)});
    if (!node.waitForStarted(30000))
        return QStringLiteral("node did not start: ") + node.errorString();
    // The job goes in as an array of one, so the reply must be an array holding exactly one list
    // of minutes; any other size is reported as an error.
    const QJsonObject job{{"pattern", pattern}, {"start", start.toString(Qt::ISODate)}, {"minutes", minutes}};
    node.write(QJsonDocument(QJsonArray{job}).toJson(QJsonDocument::Compact));
    // Ends the child's standard input; a script reading to the end of its input would otherwise
    // keep waiting until the timeout.
    node.closeWriteChannel();
    if (!node.waitForFinished(120000) || node.exitCode() != 0)
        return QStringLiteral("reference failed: ") + QString::fromUtf8(node.readAllStandardError());
    const QJsonArray rows = QJsonDocument::fromJson(node.readAllStandardOutput()).array();
    if (rows.size() != 1)
        return QStringLiteral("reference printed no result");
    QList<qint64> found;
    // JSON numbers arrive as doubles. Minute counts here are about 30 million, far below 2^53, so
    // the conversion is exact.
    for (const QJsonValue& m : rows.at(0).toArray())
        found.append(qint64(m.toDouble()));
    return found;
}
} // namespace

// Each data row is one expression with a window; the single test function asks both matchers about
// it and reports the first minute on which they disagree.
class TestCronReference : public QObject {
    Q_OBJECT
private slots:
    void sameMinutesAsReference_data()
    {
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<int>("minutes");
        const QDateTime week = QDateTime(QDate(2026, 12, 14), QTime(0, 0), Qt::UTC);
        const QDateTime years = QDateTime(QDate(2027, 1, 1), QTime(0, 0), Qt::UTC);
        const auto dense = [&](const char* expression) {
            QTest::newRow(expression) << QString(expression) << week << 3 * kDay;
        };
        // For rows bound to a date or month, which three days could miss entirely. "0 0 0 13 * 5"
        // fires once in 2027, on Friday 13 August; joining the two day fields with "or" would add
        // every Friday and every 13th.
        const auto sparse = [&](const char* expression, int days = 365) {
            QTest::newRow(expression) << QString(expression) << years << days * kDay;
        };
        dense("* * * * *");
        dense("0 * * * *");
        dense("30 */15 * * *");
        dense("*/7 */5 */3 * *");
        dense("59 59 23 * *");
        dense("0 0,15,30,45 9-17 * * 1-5");
        dense("*/20 10-20 8,12 * *");
        dense("5-10 0 0 * *");
        dense("0 0 * * * */2");
        sparse("0 0 9 * *");
        sparse("0 0 12 13 *");
        sparse("0 0 0 13 * 5");
        sparse("0 30 6 1 1,4,7,10");
        // 2027 has no 29 February, so the window also takes in the leap year 2028 to hold one
        // match.
        sparse("0 0 0 29 2", 365 + 366);
        sparse("0 0 8 * * 0,6");
        sparse("0 15 10 * 3-5 */2");
        sparse("0 0 */6 1-7 * 1");
        sparse("0 45 23 31 *");
        sparse("0 0 0 * 12 *");
    }

    void sameMinutesAsReference()
    {
        QFETCH(QString, expression);
        QFETCH(QDateTime, start);
        QFETCH(int, minutes);
        // the reference reads five fields as minute-first; ours are seconds-first without weekday
        const QString pattern = expression.split(' ').size() == 5 ? expression + " *" : expression;
        const auto reference = referenceMinutes(pattern, start, minutes);
        if (const QString* error = std::get_if<QString>(&reference))
            QFAIL(qPrintable(*error));
        const QList<qint64>& expected = std::get<QList<qint64>>(reference);

        ActionTrigger trigger;
        trigger.cronExpression = expression;
        const qint64 first = start.toMSecsSinceEpoch() / kMinuteMs;
        QList<qint64> ours;
        // The trigger is asked once per minute, at second 0. A row such as "59 59 23 * *" can
        // therefore agree only if 23:59:00 already counts as a match.
        for (qint64 m = first; m < first + minutes; ++m) {
            if (ActionSchedulerService::triggerMatches(trigger, QDateTime::fromMSecsSinceEpoch(m * kMinuteMs, Qt::UTC)))
                ours.append(m);
        }
        QVERIFY2(!expected.isEmpty(), "the window holds no matching minute: a row that tests nothing");
        // This form stops at the end of the shorter list, so both iterators must be checked: a
        // list that merely stops early is a difference too.
        const auto [a, b] = std::mismatch(ours.begin(), ours.end(), expected.begin(), expected.end());
        if (a != ours.end() || b != expected.end()) {
            // Both lists ascend, so the smaller of the two values is the minute the other side
            // lacks. With ours 10, 20, 30 and the reference 10, 30, the pair is 20 and 30, and 20
            // is reported.
            const qint64 at = a != ours.end() ? (b != expected.end() ? std::min(*a, *b) : *a) : *b;
            QFAIL(qPrintable(QStringLiteral("first difference at %1: ours %2, reference %3 (%4 vs %5 minutes)")
                                 .arg(QDateTime::fromMSecsSinceEpoch(at * kMinuteMs, Qt::UTC).toString(Qt::ISODate))
                                 .arg(ours.contains(at) ? "fires" : "does not fire")
                                 .arg(expected.contains(at) ? "fires" : "does not fire")
                                 .arg(ours.size())
                                 .arg(expected.size())));
        }
    }
};

TEGU_TEST_MAIN(TestCronReference)
#include "test_cron_reference.moc"
