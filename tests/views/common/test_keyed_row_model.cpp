/*
 * Checks which change signals a model of keyed rows sends when its whole list is replaced. Short
 * texts are turned into row maps, the model gets a first list, and the spies are attached after
 * that, so what they count belongs to the later change. The rows are then read back through the
 * row role and compared with the same maps. Where a model tester is attached, it checks as well
 * that the signals and the model's structure agree while the change runs.
 */
#include "common/test_main.h"
#include "views/common/keyed_row_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

using namespace tegu;

namespace {

// "a=1 b=2": rows whose "id" is a, b and whose "v" is 1, 2.
QVariantList rows(const QString& text)
{
    // Values stay strings, so "a=1" gives "v" as "1". Empty parts are skipped, so an empty text is
    // an empty list and not one blank row.
    QVariantList out;
    for (const QString& cell : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        out << QVariantMap{{QStringLiteral("id"), cell.section(QLatin1Char('='), 0, 0)},
                           {QStringLiteral("v"), cell.section(QLatin1Char('='), 1, 1)}};
    return out;
}

// Goes through index() and data() as a view would, which makes it a separate check from comparing
// rows() with the list that was set.
QVariantList shown(const KeyedRowModel& m)
{
    QVariantList out;
    for (int r = 0; r < m.rowCount(); ++r)
        out << m.data(m.index(r), KeyedRowModel::RowRole);
    return out;
}

} // namespace

class TestKeyedRowModel : public QObject {
    Q_OBJECT

private slots:
    // A new list reaches the view as the smallest changes: rows that stay are neither removed
    // nor reset, and only those whose content differs are reported changed.
    void applyingANewList_data()
    {
        QTest::addColumn<QString>("keyField");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("inserted");
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("moved");
        QTest::addColumn<QList<int>>("changedRows");
        QTest::newRow("one field changes") << "id" << "a=1 b=1 c=1" << "a=1 b=2 c=1" << 0 << 0 << 0 << QList<int>{1};
        QTest::newRow("two apart change") << "id" << "a=1 b=1 c=1" << "a=2 b=1 c=2" << 0 << 0 << 0 << QList<int>{0, 2};
        QTest::newRow("nothing changes") << "id" << "a=1 b=1" << "a=1 b=1" << 0 << 0 << 0 << QList<int>{};
        QTest::newRow("a row comes") << "id" << "a=1 c=1" << "a=1 b=1 c=1" << 1 << 0 << 0 << QList<int>{};
        QTest::newRow("a row goes") << "id" << "a=1 b=1 c=1" << "a=1 c=1" << 0 << 1 << 0 << QList<int>{};
        // The counts are signals, not rows. Lifting c from row 2 to row 0 is one move; pushing a
        // and b down instead would make two.
        QTest::newRow("the last moves first") << "id" << "a=1 b=1 c=1" << "c=1 a=1 b=1" << 0 << 0 << 1 << QList<int>{};
        // The expected row is where b stands after its move, row 0. A change reported while it was
        // still at row 1 would fail.
        QTest::newRow("moves and changes") << "id" << "a=1 b=1" << "b=2 a=1" << 0 << 0 << 1 << QList<int>{0};
        // Both rows leave in one removal, hence 1 and not 2.
        QTest::newRow("all go") << "id" << "a=1 b=1" << "" << 0 << 1 << 0 << QList<int>{};
        // Equal keys are paired in order: the first "a" keeps 1, the second goes from 2 to 3, so
        // row 1 alone changes.
        QTest::newRow("a repeated key stays two rows") << "id" << "a=1 a=2" << "a=1 a=3" << 0 << 0 << 0 << QList<int>{1};
        // Without a key field, row 1 turns from b into c and is reported changed, and the surplus
        // row at the end is removed. By "id" the same lists give a removal and no change.
        QTest::newRow("by position, fewer") << "" << "a=1 b=1 c=1" << "a=1 c=1" << 0 << 1 << 0 << QList<int>{1};
        QTest::newRow("by position, more") << "" << "a=1" << "a=1 b=1 c=1" << 1 << 0 << 0 << QList<int>{};
    }
    void applyingANewList()
    {
        QFETCH(QString, keyField);
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(int, inserted);
        QFETCH(int, removed);
        QFETCH(int, moved);
        QFETCH(QList<int>, changedRows);

        KeyedRowModel m;
        QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
        m.setKeyField(keyField);
        m.setRows(rows(before));
        QCOMPARE(shown(m), rows(before));

        // Made after the first setRows(), whose own signals would otherwise be counted.
        QSignalSpy resets(&m, &QAbstractItemModel::modelReset);
        QSignalSpy inserts(&m, &QAbstractItemModel::rowsInserted);
        QSignalSpy removals(&m, &QAbstractItemModel::rowsRemoved);
        QSignalSpy moves(&m, &QAbstractItemModel::rowsMoved);
        QSignalSpy changes(&m, &QAbstractItemModel::dataChanged);
        m.setRows(rows(after));
        QCOMPARE(shown(m), rows(after));
        QCOMPARE(m.rows(), rows(after));
        QCOMPARE(resets.count(), 0);
        QCOMPARE(inserts.count(), inserted);
        QCOMPARE(removals.count(), removed);
        QCOMPARE(moves.count(), moved);
        // Each range is unrolled into its rows in the order sent. For {0, 2} a single range 0-2
        // would add row 1 and fail.
        QList<int> reported;
        for (const QList<QVariant>& args : changes)
            for (int r = args.at(0).toModelIndex().row(); r <= args.at(1).toModelIndex().row(); ++r)
                reported << r;
        QCOMPARE(reported, changedRows);
    }

    // Rows next to each other that change come as one range.
    void neighbouringChangesComeAsOneRange()
    {
        KeyedRowModel m;
        m.setKeyField(QStringLiteral("id"));
        m.setRows(rows("a=1 b=1 c=1 d=1"));
        QSignalSpy changes(&m, &QAbstractItemModel::dataChanged);
        m.setRows(rows("a=1 b=2 c=2 d=1"));
        QCOMPARE(changes.count(), 1);
        QCOMPARE(changes.first().at(0).toModelIndex().row(), 1);
        QCOMPARE(changes.first().at(1).toModelIndex().row(), 2);
    }

    // Keyed by another field later, the rows read the same and stay consistent.
    void aNewKeyFieldKeepsTheRows()
    {
        KeyedRowModel m;
        QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
        m.setRows(rows("a=1 b=2"));
        m.setKeyField(QStringLiteral("id"));
        QCOMPARE(shown(m), rows("a=1 b=2"));
        QSignalSpy moves(&m, &QAbstractItemModel::rowsMoved);
        m.setRows(rows("b=2 a=1"));
        // Matched by "id", the swapped rows are one move. Matched by position they would be two
        // changed rows and no move, so this shows that the rows already held took the new key.
        QCOMPARE(moves.count(), 1);
        QCOMPARE(shown(m), rows("b=2 a=1"));
    }
};

TEGU_TEST_MAIN(TestKeyedRowModel)
#include "test_keyed_row_model.moc"
