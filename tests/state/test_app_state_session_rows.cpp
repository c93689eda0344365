// Finding a session by id stays right while the list of sessions changes: every row
// operation, a whole new list, a loaded history, an id changed in place, equal ids.

#include "app_state_test_support.h"
#include "common/records.h"
#include "common/test_main.h"
#include "state/app_state.h"

using namespace tegu;

namespace {

QList<ChatSession> sessions(int count)
{
    QList<ChatSession> out;
    for (int i = 0; i < count; ++i)
        out.append(test::session(QStringLiteral("s%1").arg(i)));
    return out;
}

// The row a plain scan from the front finds.
qsizetype scannedRow(const AppState& s, const QUuid& id)
{
    for (qsizetype row = 0; row < s.chatSessionCount(); ++row)
        if (s.chatSessionAt(row).id == id)
            return row;
    // -1 is also what indexOfSession is expected to give for an unlisted id, so the two results
    // compare directly.
    return -1;
}

} // namespace

// Each data row names one change. The test looks up six sessions, applies the change, then
// compares the lookups by id with a plain scan of the resulting list.
class TestAppStateSessionRows : public QObject, public test::AppStateHarness {
    Q_OBJECT

    // Every id of the list, and the ids that left it, give the row of the scan.
    void checkRows(const AppState& s, const QList<QUuid>& gone)
    {
        for (qsizetype row = 0; row < s.chatSessionCount(); ++row) {
            const QUuid id = s.chatSessionAt(row).id;
            // The scan gives the expected value rather than row itself, because a later session
            // with an equal id must resolve to the first one.
            QCOMPARE(s.indexOfSession(id), scannedRow(s, id));
            // Compares addresses: findSession must point at the list's own element, not at a copy.
            // The id was just read from the list, so the scan cannot give -1 here.
            QCOMPARE(s.findSession(id), &s.chatSessionAt(scannedRow(s, id)));
        }
        // Callers pass all the earlier ids, and many may still be listed. A null pointer is
        // expected only for those the scan no longer finds.
        for (const QUuid& id : gone) {
            QCOMPARE(s.indexOfSession(id), scannedRow(s, id));
            if (scannedRow(s, id) < 0)
                QCOMPARE(s.findSession(id), nullptr);
        }
        QCOMPARE(s.indexOfSession(QUuid::createUuid()), -1);
    }

private Q_SLOTS:
    // Each string must match a branch in rowsFollowTheList. One without a branch would change
    // nothing and still pass.
    void rowsFollowTheList_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("insert at the front") << "front";
        QTest::newRow("insert in the middle") << "middle";
        QTest::newRow("insert past the end") << "end";
        QTest::newRow("remove the first") << "removeFirst";
        QTest::newRow("remove in the middle") << "removeMiddle";
        QTest::newRow("move one to the front") << "move";
        QTest::newRow("a new list") << "replace";
        QTest::newRow("an id changed in place") << "rename";
        QTest::newRow("a second session with an id already listed") << "duplicate";
        QTest::newRow("the history loaded again") << "reload";
    }
    void rowsFollowTheList()
    {
        QFETCH(QString, change);
        AppState& s = stateWithSessions(sessions(6), true);
        QList<QUuid> before;
        for (qsizetype row = 0; row < s.chatSessionCount(); ++row)
            before.append(s.chatSessionAt(row).id);
        // A lookup before the change, so that a stale row would show.
        for (const QUuid& id : before)
            QCOMPARE(s.indexOfSession(id), scannedRow(s, id));

        if (change == QLatin1String("front")) {
            s.insertChatSession(0, test::session(QStringLiteral("new")));
        } else if (change == QLatin1String("middle")) {
            // Rows 0 to 2 stay, while the old rows 3 to 5 become 4 to 6.
            s.insertChatSession(3, test::session(QStringLiteral("new")));
        } else if (change == QLatin1String("end")) {
            // 99 is far past the six rows, and the new session is expected at the end, row 6.
            s.insertChatSession(99, test::session(QStringLiteral("new")));
            QCOMPARE(s.indexOfSession(s.chatSessionAt(6).id), 6);
        } else if (change == QLatin1String("removeFirst")) {
            s.removeChatSessionAt(0);
        } else if (change == QLatin1String("removeMiddle")) {
            s.removeChatSessionAt(2);
        } else if (change == QLatin1String("move")) {
            // A copy, since the element leaves the list before it is inserted again.
            const ChatSession moved = s.chatSessionAt(4);
            s.removeChatSessionAt(4);
            s.insertChatSession(0, moved);
            QCOMPARE(s.indexOfSession(moved.id), 0);
        } else if (change == QLatin1String("replace")) {
            s.setChatSessions(sessions(3));
        } else if (change == QLatin1String("rename")) {
            const QUuid renamed = QUuid::createUuid();
            // The row count stays the same here, so only the id tells that an earlier lookup
            // result is out of date.
            s.modifySessionAt(1, AppState::SessionChange::fields, [&](ChatSession& cs) { cs.id = renamed; });
            QCOMPARE(s.indexOfSession(renamed), 1);
            QCOMPARE(s.indexOfSession(before.at(1)), -1);
        } else if (change == QLatin1String("duplicate")) {
            ChatSession twin = test::session(QStringLiteral("twin"));
            twin.id = before.at(2);
            // The twin goes in at row 5, behind the original at row 2. Removing row 2 shifts it to
            // row 4, where the id must then be found.
            s.insertChatSession(5, twin);
            // The first from the front is the one found.
            QCOMPARE(s.indexOfSession(before.at(2)), 2);
            s.removeChatSessionAt(2);
            QCOMPARE(s.indexOfSession(before.at(2)), 4);
        } else if (change == QLatin1String("reload")) {
            // Saved and flushed first, so that the second state has the six sessions to load from
            // the same path.
            s.saveData();
            m_store->flush();
            const QString path = m_store->filePath();
            AppState& again = startState(path);
            QCOMPARE(again.chatSessionCount(), qsizetype(6));
            checkRows(again, before);
            return;
        }
        checkRows(s, before);
    }
};

// The .moc include is needed because the Q_OBJECT class is defined in a .cpp file.
TEGU_TEST_MAIN(TestAppStateSessionRows)
#include "test_app_state_session_rows.moc"
