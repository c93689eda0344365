// The rows of a settings list: a new list of records reaches views as row moves, insertions
// and removals (never a reset), each row's map is built from the records it was given, a
// repeated id still makes a row of its own, and the lists inside rows follow their parents.

#include "common/test_main.h"
#include "views/settings/row_list_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using namespace tegu;

namespace {

struct Record {
    QUuid id;
    QString name;
};

QList<Record> records(const QStringList& names)
{
    QList<Record> out;
    for (const QString& name : names)
        out.append({QUuid::createUuidV5(QUuid(), name), name});
    return out;
}

QVariantMap row(const Record& r) { return {{"name", r.name}}; }

QStringList names(const RowListModel& model)
{
    QStringList out;
    for (const QVariant& r : model.rows())
        out << r.toMap().value("name").toString();
    return out;
}

} // namespace

class TestRowListModel : public QObject {
    Q_OBJECT

private slots:
    void newListsChangeRowsInPlace_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("inserted");
        QTest::addColumn<int>("moved");
        QTest::newRow("one appended") << QStringList{"a", "b"} << QStringList{"a", "b", "c"} << 0 << 1 << 0;
        QTest::newRow("one gone from the middle") << QStringList{"a", "b", "c"} << QStringList{"a", "c"} << 1 << 0 << 0;
        QTest::newRow("one moved up") << QStringList{"a", "b", "c"} << QStringList{"c", "a", "b"} << 0 << 0 << 1;
        QTest::newRow("the same again") << QStringList{"a", "b"} << QStringList{"a", "b"} << 0 << 0 << 0;
        QTest::newRow("all new") << QStringList{"a", "b"} << QStringList{"x"} << 1 << 1 << 0;
    }
    void newListsChangeRowsInPlace()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(int, removed);
        QFETCH(int, inserted);
        QFETCH(int, moved);
        RowListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setRecords(records(before), row);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy insertions(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy counts(&model, &RowListModel::countChanged);
        model.setRecords(records(after), row);
        QCOMPARE(names(model), after);
        QCOMPARE(resets.size(), 0);
        QCOMPARE(removals.size(), removed);
        QCOMPARE(insertions.size(), inserted);
        QCOMPARE(moves.size(), moved);
        // the rows that stay are told to read their maps again, the records may have changed
        QCOMPARE(changes.size(), 1);
        QCOMPARE(counts.size(), before.size() == after.size() ? 0 : 1);
        QCOMPARE(model.data(model.index(0), Qt::UserRole).toMap().value("name").toString(), after.first());
        QCOMPARE(model.roleNames().value(Qt::UserRole), "modelData");
    }

    // Maps are built when asked for, from the records the last list gave.
    void mapsComeFromTheLastRecords()
    {
        RowListModel model;
        int built = 0;
        QList<Record> list = records({"a", "b", "c"});
        model.setRecords(list, [&](const Record& r) {
            ++built;
            return row(r);
        });
        QCOMPARE(built, 0);
        list[1].name = "renamed";
        model.setRecords(list, [&](const Record& r) {
            ++built;
            return row(r);
        });
        QCOMPARE(built, 0);
        QCOMPARE(model.row(1).value("name").toString(), "renamed");
        QCOMPARE(built, 1);
        QCOMPARE(model.row(3), QVariantMap());
        QCOMPARE(model.row(-1), QVariantMap());
    }

    // A file may repeat an id: each record keeps a row, and the rows of a repeated id stay
    // apart as others come and go.
    void repeatedIdsKeepTheirRows()
    {
        RowListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QList<Record> list = records({"a", "b"});
        list.append({list[0].id, "a again"});
        model.setRecords(list, row);
        QCOMPARE(model.count(), 3);
        QCOMPARE(names(model), (QStringList{"a", "b", "a again"}));
        list.removeAt(1);
        model.setRecords(list, row);
        QCOMPARE(names(model), (QStringList{"a", "a again"}));
    }

    // The lists inside rows: made once for a parent, filled again while it stays, and let go
    // of when it goes.
    void nestedListsFollowTheirParents()
    {
        QObject owner;
        NestedRowLists<Record> nested(&owner, [](RowListModel& rows, const Record& parent) {
            rows.setRecords(records({parent.name + "1", parent.name + "2"}), row);
        });
        QList<Record> parents = records({"p", "q"});
        RowListModel* p = nested.of(parents[0]);
        QCOMPARE(nested.of(parents[0]), p);
        QCOMPARE(names(*p), (QStringList{"p1", "p2"}));

        parents[0].name = "r";
        QPointer<RowListModel> kept = p;
        nested.follow(parents);
        QCOMPARE(names(*p), (QStringList{"r1", "r2"}));

        parents.removeFirst();
        nested.follow(parents);
        QVERIFY(QTest::qWaitFor([&] { return kept.isNull(); }));
        QVERIFY(nested.of(parents[0]) != nullptr);
    }
};

TEGU_TEST_MAIN(TestRowListModel)
#include "test_row_list_model.moc"
