// Loaded sessions stay in their stored bytes until first used: the list reads only their
// fields, opening decodes once, a save never re-encodes or rewrites a session that was not
// changed, and whatever scans every session still sees every message.

#include "app_state_test_support.h"
#include "common/records.h"
#include "common/test_main.h"
#include "state/json_codec.h"

#include <QJsonDocument>
#include <QtConcurrent/QtConcurrentRun>

using namespace tegu;

namespace {

const QString kSessions = QStringLiteral("chatSessions");

// A session's JSON in another valid form than the one the state writes (sorted keys, the
// messages in the middle): re-encoding it would change its bytes.
QByteArray foreignForm(const ChatSession& s) { return QJsonDocument(s.toJson()).toJson(QJsonDocument::Compact); }

QByteArray elementBytes(const UserDefaults& store, const QUuid& id)
{
    for (const UserDefaults::Element& e : store.elements(kSessions).value_or(UserDefaults::Elements{}))
        if (e.id == json::uuidText(id))
            return e.bytes;
    return {};
}

} // namespace

class TestAppStateEncodedSessions : public QObject, test::AppStateHarness {
    Q_OBJECT

    QList<ChatSession> m_sessions;
    QString m_path;

    // A store holding three sessions of a few messages, each row in the foreign form.
    QString writeStore(const QList<ChatSession>& sessions)
    {
        const QString path = newStorePath();
        UserDefaults store(path);
        UserDefaults::Elements rows;
        for (const ChatSession& s : sessions)
            rows.append({json::uuidText(s.id), foreignForm(s)});
        store.setElements(kSessions, rows);
        store.flush();
        return path;
    }

private Q_SLOTS:
    void init()
    {
        m_sessions = {test::session(QStringLiteral("甲"), test::messages(4)),
                      test::session(QStringLiteral("乙"), test::messages(6)),
                      test::session(QStringLiteral("丙"), test::messages(2))};
        m_sessions[1].isPinned = true;
        m_path = writeStore(m_sessions);
    }
    void cleanup() { closeState(); }

    void loadingDecodesNoMessages()
    {
        AppState& state = startState(m_path);
        QCOMPARE(state.chatSessionCount(), 3);
        for (qsizetype row = 0; row < 3; ++row) {
            const AppState::SessionSummary s = state.chatSessionSummaryAt(row);
            QCOMPARE(s.id, m_sessions[row].id);
            QCOMPARE(s.title, m_sessions[row].title);
            QCOMPARE(s.createdAt, m_sessions[row].createdAt);
            QCOMPARE(s.isPinned, m_sessions[row].isPinned);
            QVERIFY(!state.isSessionDecoded(row));
        }
        QCOMPARE(state.indexOfSession(m_sessions[2].id), 2);
        QVERIFY(state.sessionSummary(m_sessions[1].id).has_value());
        QCOMPARE(state.sessionDecodeCount(), 0);
    }

    void openingDecodesOnce()
    {
        AppState& state = startState(m_path);
        const ChatSession* opened = state.findSession(m_sessions[1].id);
        QVERIFY(opened);
        QCOMPARE(*opened, m_sessions[1]);
        QCOMPARE(state.sessionDecodeCount(), 1);
        QVERIFY(state.isSessionDecoded(1));
        QVERIFY(!state.isSessionDecoded(0));
        // Reading it again, by row or as the current session, decodes nothing more.
        QCOMPARE(state.chatSessionAt(1).messages, m_sessions[1].messages);
        state.setCurrentSessionId(m_sessions[1].id);
        QCOMPARE(state.currentSession()->messages.size(), 6);
        QCOMPARE(state.sessionDecodeCount(), 1);
        // The whole list, as a caller asking for it gets it: every session decoded once.
        QCOMPARE(state.chatSessions(), m_sessions);
        QCOMPARE(state.sessionDecodeCount(), 3);
    }

    void untouchedSessionsKeepTheirBytes_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("message appended") << QStringLiteral("append");
        QTest::newRow("renamed") << QStringLiteral("rename");
        QTest::newRow("pinned") << QStringLiteral("pin");
        QTest::newRow("deleted") << QStringLiteral("delete");
        QTest::newRow("new session in front") << QStringLiteral("create");
        QTest::newRow("a setting saved") << QStringLiteral("setting");
    }
    void untouchedSessionsKeepTheirBytes()
    {
        QFETCH(QString, operation);
        const QByteArray before1 = foreignForm(m_sessions[1]);
        const QByteArray before2 = foreignForm(m_sessions[2]);
        {
            AppState& state = startState(m_path);
            const QUuid first = m_sessions[0].id;
            if (operation == QLatin1String("append"))
                state.addMessageToSession(first, Message::MessageRole::user, QStringLiteral("新的"));
            else if (operation == QLatin1String("rename"))
                state.updateSessionSettings(first, QStringLiteral("改名"), QString(), 3);
            else if (operation == QLatin1String("pin"))
                state.pinSession(first);
            else if (operation == QLatin1String("delete"))
                state.deleteSession(first);
            else if (operation == QLatin1String("create"))
                state.createNewSession();
            else
                state.setTheme(AppState::Theme::dark);
            state.saveData();
            QVERIFY(state.lastSaveStats().sessionsEncoded <= 1);
            const qsizetype row1 = state.indexOfSession(m_sessions[1].id);
            const qsizetype row2 = state.indexOfSession(m_sessions[2].id);
            QVERIFY(!state.isSessionDecoded(row1));
            QVERIFY(!state.isSessionDecoded(row2));
            m_store->flush();
        }
        UserDefaults reopened(m_path);
        QCOMPARE(elementBytes(reopened, m_sessions[1].id), before1);
        QCOMPARE(elementBytes(reopened, m_sessions[2].id), before2);
        // The whole list still reads as every session, the changed one included.
        const QList<ChatSession> stored = test::storedSessions(reopened);
        QCOMPARE(stored.size(), operation == QLatin1String("delete") ? 2 : operation == QLatin1String("create") ? 4 : 3);
        QVERIFY(stored.contains(m_sessions[1]));
        QVERIFY(stored.contains(m_sessions[2]));
    }

    void aChangedSessionIsEncodedWhole()
    {
        {
            AppState& state = startState(m_path);
            state.addMessageToSession(m_sessions[1].id, Message::MessageRole::user, QStringLiteral("追加"));
            QCOMPARE(state.lastSaveStats().sessionsEncoded, 1);
            QCOMPARE(state.lastSaveStats().messagesEncoded, 7);
            m_store->flush();
        }
        startState(m_path);
        const ChatSession* s = m_state->findSession(m_sessions[1].id);
        QVERIFY(s);
        QCOMPARE(s->messages.size(), 7);
        QCOMPARE(s->messages.mid(0, 6), m_sessions[1].messages);
        QCOMPARE(s->messages.last().content, QStringLiteral("追加"));
    }

    void wholeStoredListConvertsWithTheSameBytes()
    {
        // An older store keeps the list as one JSON array.
        const QString path = newStorePath();
        QByteArray whole = "[";
        for (qsizetype i = 0; i < m_sessions.size(); ++i)
            whole += (i ? "," : "") + foreignForm(m_sessions[i]);
        whole += "]";
        {
            UserDefaults store(path);
            store.setData(kSessions, whole);
            store.flush();
        }
        {
            AppState& state = startState(path);
            QCOMPARE(state.chatSessionCount(), 3);
            state.setTheme(AppState::Theme::dark); // saves
            QCOMPARE(state.lastSaveStats().sessionsEncoded, 0);
            QCOMPARE(state.sessionDecodeCount(), 0);
            m_store->flush();
        }
        UserDefaults reopened(path);
        QVERIFY(reopened.elements(kSessions).has_value());
        QCOMPARE(*reopened.data(kSessions), whole);
    }

    void messagesThatDoNotDecodeAreBackedUp()
    {
        // The fields read, a message does not: the list loads, the session opens without
        // messages, and its stored bytes are backed up before any save may replace them.
        QJsonObject bad = m_sessions[2].toJson();
        QJsonArray messages = bad.value(QLatin1String("messages")).toArray();
        QJsonObject message = messages.at(0).toObject();
        message.insert(QStringLiteral("role"), QStringLiteral("nobody"));
        messages.replace(0, message);
        bad.insert(QStringLiteral("messages"), messages);
        const QByteArray badBytes = QJsonDocument(bad).toJson(QJsonDocument::Compact);
        const QString path = newStorePath();
        {
            UserDefaults store(path);
            store.setElements(kSessions, {{json::uuidText(m_sessions[0].id), foreignForm(m_sessions[0])},
                                          {json::uuidText(m_sessions[2].id), badBytes}});
            store.flush();
        }
        AppState& state = startState(path);
        QCOMPARE(state.chatSessionCount(), 2);
        const ChatSession* opened = state.findSession(m_sessions[2].id);
        QVERIFY(opened);
        QCOMPARE(opened->title, m_sessions[2].title);
        QVERIFY(opened->messages.isEmpty());
        QCOMPARE(state.findSession(m_sessions[0].id)->messages, m_sessions[0].messages);

        state.addMessageToSession(m_sessions[2].id, Message::MessageRole::user, QStringLiteral("重来"));
        QCOMPARE(state.lastSaveStats().backupsWritten, 1);
        m_store->flush();
        const QStringList backups = test::backupKeys(*m_store, kSessions);
        QCOMPARE(backups.size(), 1);
        QCOMPARE(*m_store->data(backups.first()), badBytes);
    }

    void snapshotsDecodeOnAnotherThread()
    {
        AppState& state = startState(m_path);
        state.findSession(m_sessions[0].id); // one decoded here, two still stored
        const QList<AppState::SessionSnapshot> snapshots = state.chatSessionSnapshots();
        const QList<ChatSession> decoded = QtConcurrent::run([snapshots] {
                                               QList<ChatSession> out;
                                               for (const AppState::SessionSnapshot& s : snapshots)
                                                   out.append(s.decode());
                                               return out;
                                           }).result();
        QCOMPARE(decoded, m_sessions);
        QCOMPARE(state.sessionDecodeCount(), 1);
    }

    void scansDecodeOnlyWhatMayMatch()
    {
        ChatSession withShot = test::session(QStringLiteral("截图"), test::messages(2));
        Message::ToolCallInfo call;
        call.id = QUuid::createUuid();
        call.toolName = QStringLiteral("screenshot");
        call.screenshotData = QStringLiteral("aGVsbG8=");
        withShot.messages[1].toolCalls = QList<Message::ToolCallInfo>{call};
        QList<ChatSession> sessions = m_sessions;
        sessions.append(withShot);
        AppState& state = startState(writeStore(sessions));
        QVERIFY(!state.sessionMayHold(0, "\"screenshotData\""));
        QVERIFY(state.sessionMayHold(3, "\"screenshotData\""));
        state.migrateScreenshotsToCache();
        QCOMPARE(state.sessionDecodeCount(), 1);
        QVERIFY(state.isSessionDecoded(3));
        QVERIFY(state.sessionMayHold(0, "m0")); // text of its messages
        QVERIFY(!state.sessionMayHold(0, "never written"));
    }
};

TEGU_TEST_MAIN(TestAppStateEncodedSessions)
#include "test_app_state_encoded_sessions.moc"
