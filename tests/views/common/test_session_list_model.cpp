/*
 * Checks two list models built on the application state: the sessions with their order, titles and
 * current mark, and the AI models with their shown names and capability symbols. Each test fills
 * the state first and builds the list on it. The session tests then change the state and read the
 * list straight away, with no turn of the event loop, so updates have to arrive within the state's
 * own call. Spies tell rows changed in place from a list that was rebuilt.
 */
#include "common/records.h"
#include "common/test_main.h"
#include "state/app_state_test_support.h"
#include "views/common/model_list_model.h"
#include "views/common/session_list_model.h"

#include <QAbstractItemModelTester>

using namespace tegu;

class TestSessionListModel : public QObject, tegu::test::AppStateHarness {
    Q_OBJECT

    static QStringList titles(const SessionListModel& m)
    {
        // Read row by row through the title role, so the result shows the order of the rows as
        // well as their text.
        QStringList out;
        for (int r = 0; r < m.rowCount(); ++r)
            out << m.data(m.index(r), SessionListModel::TitleRole).toString();
        return out;
    }

private slots:
    void pinnedFirstThenStateOrder()
    {
        auto a = test::session("a"), b = test::session("b"), c = test::session("c");
        AppState& s = stateWithSessions({a, b, c}, true);
        SessionListModel m(s);
        QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(titles(m), (QStringList{"a", "b", "c"}));
        // pinning the last moves it to the top; unpinning returns it to its place
        QSignalSpy resets(&m, &QAbstractItemModel::modelReset);
        QSignalSpy moves(&m, &QAbstractItemModel::rowsMoved);
        s.pinSession(c.id);
        QCOMPARE(titles(m), (QStringList{"c", "a", "b"}));
        // The session pinned last goes above those pinned earlier, so b lands over c.
        s.pinSession(b.id);
        QCOMPARE(titles(m), (QStringList{"b", "c", "a"}));
        // c drops below the pinned b and returns to its place in the state's order, which is
        // behind a.
        s.unpinSession(c.id);
        QCOMPARE(titles(m), (QStringList{"b", "a", "c"}));
        QCOMPARE(resets.count(), 0);
        // Three steps each need at least one move. It is a lower bound, so a step may also be made
        // of several.
        QVERIFY(moves.count() >= 3);
    }

    void followsInsertionsRemovalsAndTheCurrentRow()
    {
        auto a = test::session("a"), b = test::session("b");
        AppState& s = stateWithSessions({a, b}, true);
        SessionListModel m(s);
        QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QVERIFY(m.data(m.index(0), SessionListModel::IsCurrentRole).toBool());
        QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
        auto n = test::session("new");
        s.insertChatSession(0, n);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(titles(m), (QStringList{"new", "a", "b"}));
        QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
        s.setCurrentSessionId(b.id);
        // With "new" on top, a is at row 1 and b at row 2. The mark leaves one and reaches the
        // other, and both rows have to be redrawn.
        QVERIFY(changed.count() >= 2);
        QVERIFY(!m.data(m.index(1), SessionListModel::IsCurrentRole).toBool());
        QVERIFY(m.data(m.index(2), SessionListModel::IsCurrentRole).toBool());
        QSignalSpy removed(&m, &QAbstractItemModel::rowsRemoved);
        s.deleteSession(a.id);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(titles(m), (QStringList{"new", "b"}));
        // a retitled session redraws in place
        changed.clear();
        // The spy was cleared just before, so the signal found below comes from the new title and
        // not from the earlier changes.
        s.updateSessionSettings(b.id, "renamed", "", 3);
        QCOMPARE(titles(m), (QStringList{"new", "renamed"}));
        QVERIFY(!changed.isEmpty());
    }

    void streamedChunksTouchNoRow()
    {
        auto a = test::session("a", {test::message(Message::MessageRole::assistant, "x")});
        AppState& s = stateWithSessions({a}, true);
        SessionListModel m(s);
        QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
        // The session's messages change here but nothing its row shows does, so a reply that
        // streams in many chunks causes no redraw of the list.
        s.appendToLastMessage(a.id, "more");
        QCOMPARE(changed.count(), 0);
    }

    void modelNamesAndSymbols_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("supports");
        QTest::addColumn<bool>("toolCall");
        QTest::addColumn<bool>("reasoning");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("symbols");
        // Symbols are compared in order: text, image, tool calls, then reasoning.
        QTest::newRow("everything") << "gpt" << QStringList{"text", "image"} << true << true << "gpt"
                                    << QStringList{"text.alignleft", "photo", "wrench.fill", "lightbulb"};
        QTest::newRow("nothing") << "bare" << QStringList{} << false << false << "bare" << QStringList{};
        // This name is not shown itself: the row reads "ACP: " followed by the model's address,
        // which the test sets to "my agent".
        QTest::newRow("agent") << "acp-1234" << QStringList{"text"} << true << false << "ACP: my agent"
                               << QStringList{"text.alignleft", "wrench.fill"};
    }
    void modelNamesAndSymbols()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, supports);
        QFETCH(bool, toolCall);
        QFETCH(bool, reasoning);
        QFETCH(QString, shown);
        QFETCH(QStringList, symbols);
        AIModel m = test::model(name);
        // Set for all the data rows, so the first two also prove that an ordinary model shows its
        // name and not its address.
        m.address = "my agent";
        m.supports = supports;
        m.tool_call = toolCall;
        m.reasoning = reasoning;
        AppState& s = startState();
        s.setModels({m});
        ModelListModel list(s);
        QCOMPARE(list.rowCount(), 1);
        QCOMPARE(list.data(list.index(0), ModelListModel::DisplayNameRole).toString(), shown);
        QCOMPARE(list.data(list.index(0), ModelListModel::CapabilitySymbolsRole).toStringList(), symbols);
        // The static lookup by id has to agree with the name the list gives for the same model.
        QCOMPARE(ModelListModel::displayName(s, m.id), shown);
        // An id that no model has and no id at all both give the same general word, so a label is
        // not left blank.
        QCOMPARE(ModelListModel::displayName(s, QUuid::createUuid()), QStringLiteral("模型"));
        QCOMPARE(ModelListModel::displayName(s, std::nullopt), QStringLiteral("模型"));
    }
};

TEGU_TEST_MAIN(TestSessionListModel)
#include "test_session_list_model.moc"
