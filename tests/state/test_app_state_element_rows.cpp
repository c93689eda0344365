// Sessions and lists of records with ids go to the store one row per element: a save writes
// what changed, a store written whole is taken over, and readers see the same bytes.

#include "app_state_test_support.h"
#include "common/records.h"
#include "common/test_main.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/memory_records.h"

using namespace tegu;

namespace {

const QString kSessions = QStringLiteral("chatSessions");
const QString kMemories = QStringLiteral("memories");

Memory memory(const QString& content)
{
    Memory m;
    m.id = QUuid::createUuid();
    m.content = content;
    m.embedding = QList<double>{0.25, -1.5, 3.0};
    m.createdAt = test::at(test::kCreatedAtMs);
    m.updatedAt = m.createdAt;
    return m;
}

QList<ChatSession> sessions(int count)
{
    QList<ChatSession> out;
    for (int i = 0; i < count; ++i)
        out.append(test::session(QStringLiteral("s%1").arg(i), test::messages(4)));
    return out;
}

} // namespace

class TestAppStateElementRows : public QObject, public test::AppStateHarness {
    Q_OBJECT

private Q_SLOTS:
    // Each change writes the one session it touched (and no other row of the history).
    void aSaveWritesTheChangedSession_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("append a message") << "append";
        QTest::newRow("rename") << "rename";
        QTest::newRow("new session at the front") << "new";
        QTest::newRow("delete one") << "delete";
    }
    void aSaveWritesTheChangedSession()
    {
        QFETCH(QString, change);
        AppState& s = stateWithSessions(sessions(6), true);
        s.saveData();
        m_store->flush();
        const UserDefaults::Stats before = m_store->stats();
        const QUuid target = s.chatSessionAt(3).id;
        qint64 changedSize = 0;
        if (change == QLatin1String("append")) {
            QVERIFY(s.modifySession(target, AppState::SessionChange::tail, [](ChatSession& cs) {
                cs.messages.append(test::message(Message::MessageRole::user, QStringLiteral("one more")));
            }));
        } else if (change == QLatin1String("rename")) {
            QVERIFY(s.modifySession(target, AppState::SessionChange::fields,
                                    [](ChatSession& cs) { cs.title = QStringLiteral("renamed"); }));
        } else if (change == QLatin1String("new")) {
            s.insertChatSession(0, test::session(QStringLiteral("new")));
        } else {
            s.removeChatSessionAt(3);
        }
        s.saveData();
        m_store->flush();
        const UserDefaults::Stats after = m_store->stats();
        const qint64 written = after.elementsWritten - before.elementsWritten;
        QCOMPARE(written, change == QLatin1String("delete") ? 0 : 1);
        if (const auto elements = m_store->elements(kSessions)) {
            for (const auto& e : *elements)
                if (e.id == json::uuidText(change == QLatin1String("new") ? s.chatSessionAt(0).id : target))
                    changedSize = e.bytes.size();
        }
        QVERIFY(after.bytesWritten - before.bytesWritten <= changedSize + 64 * 1024);
        QCOMPARE(after.transactions - before.transactions, 1);

        // What is stored decodes to the state's sessions, in its order.
        UserDefaults fresh(m_store->filePath());
        QCOMPARE(test::storedSessions(fresh), s.chatSessions());
        QCOMPARE(fresh.data(kSessions), m_store->data(kSessions));
    }

    // A history stored whole (by an earlier build) loads, and the first save turns it into
    // rows without changing a byte of what readers get.
    void wholeHistoryTakenOver()
    {
        const QString path = newStorePath();
        const QList<ChatSession> stored = sessions(3);
        const QList<Memory> memories{memory(QStringLiteral("a")), memory(QStringLiteral("b"))};
        QByteArray wholeSessions;
        QByteArray wholeMemories;
        {
            // The same texts as one value each, as saves wrote them before.
            AppState& first = stateWithSessions(stored, false);
            first.setMemories(memories);
            first.saveData();
            wholeSessions = *m_store->data(kSessions);
            wholeMemories = *m_store->data(kMemories);
            closeState();
            QCOMPARE(wholeMemories, json::encodeList(memories));
            UserDefaults store(path);
            store.setData(kSessions, wholeSessions);
            store.setData(kMemories, wholeMemories);
        }
        AppState& s = startState(path);
        QCOMPARE(s.chatSessions(), stored);
        QCOMPARE(s.memories(), memories);
        QVERIFY(!m_store->elements(kSessions));
        s.saveData();
        m_store->flush();
        QCOMPARE(m_store->elements(kSessions)->size(), 3);
        QCOMPARE(m_store->elements(kMemories)->size(), 2);
        QCOMPARE(m_store->data(kSessions), std::optional<QByteArray>(wholeSessions));
        QCOMPARE(m_store->data(kMemories), std::optional<QByteArray>(wholeMemories));

        AppState& again = startState(path);
        QCOMPARE(again.chatSessions(), stored);
        QCOMPARE(again.memories(), memories);
        QCOMPARE(m_store->data(kSessions), std::optional<QByteArray>(wholeSessions));
    }

    // One element that does not decode costs itself only: the first save keeps its bytes
    // under a backup key and loses nothing else.
    void corruptElementBackedUp()
    {
        const QString path = newStorePath();
        const Memory good = memory(QStringLiteral("kept"));
        const QByteArray broken("{\"id\":\"not a uuid\"}");
        {
            UserDefaults store(path);
            store.setElements(kMemories, {{json::uuidText(good.id), state_detail_json(good)},
                                          {QStringLiteral("broken"), broken}});
            store.setElements(kSessions, {});
            store.setInteger(QStringLiteral("maxCallDepth"), 7);
        }
        AppState& s = startState(path);
        QCOMPARE(s.memories(), QList<Memory>{good});
        QCOMPARE(s.maxCallDepth(), qint64(7));
        s.saveData();
        m_store->flush();
        QCOMPARE(s.lastSaveStats().backupsWritten, 1);
        const QStringList backups = test::backupKeys(*m_store, kMemories);
        QCOMPARE(backups.size(), 1);
        QCOMPARE(m_store->data(backups.first()), std::optional<QByteArray>(broken));
        QCOMPARE(m_store->elements(kMemories)->size(), 1);
        QCOMPARE(m_store->integer(QStringLiteral("maxCallDepth")), std::optional<qint64>(7));
    }

private:
    static QByteArray state_detail_json(const Memory& m)
    {
        return QJsonDocument(m.toJson()).toJson(QJsonDocument::Compact);
    }
};

TEGU_TEST_MAIN(TestAppStateElementRows)
#include "test_app_state_element_rows.moc"
