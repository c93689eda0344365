// The messages list model follows AppState row by row: streamed chunks, completed replies,
// added and removed messages change only their rows; another session resets the model.

#include "common/records.h"
#include "common/test_main.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/common/message_list_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace tegu;

namespace {
// Every change signal of a model, as text: "reset", "insert 2-2", "remove 1-1", "change 3-3".
class ModelLog : public QObject {
public:
    // The log is the context of each connection, so the connections end with it. The handlers run
    // as the signals are sent, which keeps the events in the order the model gave them.
    explicit ModelLog(QAbstractItemModel* model)
    {
        connect(model, &QAbstractItemModel::modelReset, this, [this] { events << QStringLiteral("reset"); });
        connect(model, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex&, int a, int b) { events << QStringLiteral("insert %1-%2").arg(a).arg(b); });
        connect(model, &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex&, int a, int b) { events << QStringLiteral("remove %1-%2").arg(a).arg(b); });
        // The columns and the list of changed roles are left out: the text tells which rows were
        // reported, not what in them changed.
        connect(model, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& a, const QModelIndex& b) {
            events << QStringLiteral("change %1-%2").arg(a.row()).arg(b.row());
        });
    }
    // Open to the tests, which clear it between steps to look at one change at a time.
    QStringList events;
};

// The content of each row from top to bottom, read through data() as a view reads it.
QStringList contents(const MessageListModel& model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.data(model.index(row), MessageListModel::ContentRole).toString();
    return out;
}
} // namespace

class TestMessageListModel : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The state is built on a reference to the store, so the store is declared first and, as
    // members are destroyed in reverse order, outlives it. The folder above holds the store's file
    // and outlives both.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    // The test's own copies. They keep the messages as they were made, so ids can still be taken
    // from them after the state has changed.
    ChatSession m_shown;
    ChatSession m_other;

private slots:
    // Qt Test runs this before each test function and each data row, so a change made in one row
    // does not reach the next. The file in m_dir stays the same throughout, which is why the
    // sessions and the current one are set here each time.
    void init()
    {
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("store.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_shown = test::session(QStringLiteral("shown"), test::messages(4));
        m_other = test::session(QStringLiteral("other"), test::messages(2));
        m_state->setChatSessions({m_shown, m_other});
        // Set after the sessions, so that the id names one the state already holds.
        m_state->setCurrentSessionId(m_shown.id);
    }

    void cleanup()
    {
        // The state goes first because it refers to the store.
        m_state.reset();
        m_store.reset();
    }

    void showsTheCurrentSession()
    {
        MessageListModel model(*m_state);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(contents(model), (QStringList{"m0", "m1", "m2", "m3"}));
        QCOMPARE(model.data(model.index(1), MessageListModel::RoleNameRole).toString(), QStringLiteral("assistant"));
        // The model gives ids in upper case without braces, so the expected text is brought to
        // that form. QUuid's own toString() gives lower case with braces.
        QCOMPARE(model.data(model.index(0), MessageListModel::MessageIdRole).toString(),
                 m_shown.messages.at(0).id.toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(model.data(model.index(2), MessageListModel::MessageRole).value<Message>(), m_shown.messages.at(2));
        QCOMPARE(model.shownSessionId(), m_shown.id.toString(QUuid::WithoutBraces).toUpper());
    }

    // Each change of the state, and the model signals it must give: nothing else.
    void followsChangesByRow_data()
    {
        // The number picks the case in the switch of followsChangesByRow(), so a row here and its
        // case there must be changed together.
        QTest::addColumn<int>("change");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("streamed chunk") << 0 << QStringList{"change 3-3"} << QStringList{"m0", "m1", "m2", "m3 more"};
        QTest::newRow("message added") << 1 << QStringList{"insert 4-4"}
                                       << QStringList{"m0", "m1", "m2", "m3", "new"};
        QTest::newRow("middle message removed") << 2 << QStringList{"remove 1-1"} << QStringList{"m0", "m2", "m3"};
        QTest::newRow("middle message edited") << 3 << QStringList{"change 2-2"}
                                               << QStringList{"m0", "m1", "edited", "m3"};
        // Four messages are cut to two and one is added within a single modification. Rows 2 and 3
        // go as one range and the new message then comes in at row 2; it is not passed off as a
        // change of the old row 2.
        QTest::newRow("cut back to two, one added") << 4 << QStringList{"remove 2-3", "insert 2-2"}
                                                    << QStringList{"m0", "m1", "again"};
        // The title is no part of a message row, so a change of the session's fields alone gives
        // no signal.
        QTest::newRow("fields only") << 5 << QStringList{} << QStringList{"m0", "m1", "m2", "m3"};
        QTest::newRow("another session's chunk") << 6 << QStringList{} << QStringList{"m0", "m1", "m2", "m3"};
        QTest::newRow("another session shown") << 7 << QStringList{"reset"} << QStringList{"m0", "m1"};
        // The shown session gains a message at its front and also changes places with the other in
        // the list. It is followed by its id, so its new position gives no signal and the added
        // message is a single insertion.
        QTest::newRow("session list replaced, same session") << 8 << QStringList{"insert 0-0"}
                                                             << QStringList{"first", "m0", "m1", "m2", "m3"};
        // The other session is still in the state, yet the model ends up empty and does not turn
        // to it.
        QTest::newRow("shown session deleted") << 9 << QStringList{"reset"} << QStringList{};
    }

    void followsChangesByRow()
    {
        QFETCH(int, change);
        QFETCH(QStringList, events);
        QFETCH(QStringList, rows);
        MessageListModel model(*m_state);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Attached once the model is filled, so the log holds the signals of the change below and
        // nothing from the construction.
        ModelLog log(&model);
        AppState& s = *m_state;
        const QUuid id = m_shown.id;
        switch (change) {
        case 0:
            s.appendToLastMessage(id, QStringLiteral(" more"));
            break;
        case 1:
            s.addMessageToSession(id, Message::MessageRole::user, QStringLiteral("new"));
            break;
        case 2:
            s.modifySession(id, AppState::SessionChange::whole, [](ChatSession& c) { c.messages.removeAt(1); });
            break;
        case 3:
            s.modifySession(id, AppState::SessionChange::whole,
                            [](ChatSession& c) { c.messages[2].content = QStringLiteral("edited"); });
            break;
        case 4:
            s.modifySession(id, AppState::SessionChange::whole, [](ChatSession& c) {
                // Keeps m0 and m1; the append then puts "again" at row 2.
                c.messages.resize(2);
                c.messages.append(test::message(Message::MessageRole::user, QStringLiteral("again")));
            });
            break;
        case 5:
            s.modifySession(id, AppState::SessionChange::fields, [](ChatSession& c) { c.title = QStringLiteral("t"); });
            break;
        case 6:
            s.appendToLastMessage(m_other.id, QStringLiteral(" more"));
            break;
        case 7:
            s.setCurrentSessionId(m_other.id);
            break;
        case 8: {
            // Edited as a copy and handed back in one call, so the model meets the new message and
            // the new order together.
            QList<ChatSession> sessions = s.chatSessions();
            sessions[0].messages.prepend(test::message(Message::MessageRole::user, QStringLiteral("first")));
            std::swap(sessions[0], sessions[1]);
            s.setChatSessions(sessions);
            break;
        }
        case 9:
            s.removeChatSessionAt(s.indexOfSession(id));
            break;
        }
        // Compared with no turn of the event loop in between, so the model has to send its signals
        // before the state's call returns.
        QCOMPARE(log.events, events);
        QCOMPARE(contents(model), rows);
    }

    // A model made for one session keeps showing it when the current session changes.
    void aNamedSessionStaysShown()
    {
        MessageListModel model(*m_state);
        model.setSessionId(m_other.id.toString());
        QCOMPARE(contents(model), (QStringList{"m0", "m1"}));
        ModelLog log(&model);
        m_state->setCurrentSessionId(m_shown.id);
        QVERIFY(log.events.isEmpty());
        // An empty id ends the tie to the named session, and the model shows the state's current
        // one again.
        model.setSessionId(QString());
        QCOMPARE(contents(model), (QStringList{"m0", "m1", "m2", "m3"}));
    }

    // Only the streaming row carries the streamed text; moving it changes both rows.
    void streamingTextReachesOnlyItsRow()
    {
        MessageListModel model(*m_state);
        ModelLog log(&model);
        const QString last = m_shown.messages.at(3).id.toString();
        model.setStreamingMessageId(last);
        model.setStreamingContent(QStringLiteral("so far"));
        // One change comes from naming the row and one from its text, both on row 3.
        QCOMPARE(log.events, (QStringList{"change 3-3", "change 3-3"}));
        QCOMPARE(model.data(model.index(3), MessageListModel::StreamingContentRole).toString(), QStringLiteral("so far"));
        // Rows that are not streaming give a null value, which can be told apart from a streamed
        // text that is still empty.
        QVERIFY(model.data(model.index(2), MessageListModel::StreamingContentRole).isNull());
        log.events.clear();
        model.setStreamingMessageId(m_shown.messages.at(1).id.toString());
        // The row that loses the text is reported first, then the one that gains it. The text
        // itself is not set again between the two.
        QCOMPARE(log.events, (QStringList{"change 3-3", "change 1-1"}));
        QVERIFY(model.data(model.index(3), MessageListModel::StreamingContentRole).isNull());
        log.events.clear();
        model.setStreamingMessageId(QString());
        // With no new row to report, the one that held the text is the only change.
        QCOMPARE(log.events, (QStringList{"change 1-1"}));
        QCOMPARE(model.rowOfMessage(last), 3);
        // An id that no message has gives -1, not row 0.
        QCOMPARE(model.rowOfMessage(QUuid::createUuid().toString()), -1);
    }
};

TEGU_TEST_MAIN(TestMessageListModel)
#include "test_message_list_model.moc"
