// Loaded sessions stay in their stored bytes until first used: the list reads only their
// fields, opening decodes once, a save never re-encodes or rewrites a session that was not
// changed, and whatever scans every session still sees every message.

#include "app_state_test_support.h"
#include "common/records.h"
#include "common/test_main.h"
#include "state/json_codec.h"
#include "state/long_text_json.h"

#include <QJsonDocument>
#include <QtConcurrent/QtConcurrentRun>
#include <thread>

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

// A session's JSON as the state writes it, encoded whole: its messages, then its other members.
QByteArray ownForm(const ChatSession& s)
{
    QByteArray text = "{\"messages\":[";
    for (qsizetype i = 0; i < s.messages.size(); ++i)
        text += (i ? "," : "") + json::compactJSON(s.messages.at(i).toJson());
    QJsonObject fields = s.toJson();
    fields.remove(QStringLiteral("messages"));
    return text + "]," + json::compactJSON(fields).mid(1);
}

Message::ToolCallInfo callRecord(const QString& arguments, std::optional<QString> error)
{
    Message::ToolCallInfo record;
    record.id = QUuid::createUuid();
    record.toolName = QStringLiteral("网络搜索");
    record.query = arguments.left(100);
    record.args = arguments;
    record.isLoading = !error;
    record.error = std::move(error);
    record.infos = QMap<QString, QString>{{QStringLiteral("messageid"), QStringLiteral("call_1")}};
    return record;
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

    // A round of one tool call, changed and saved step by step as the engine does it: arguments of
    // megabytes (kept in the model's call and in the call's record) or a tool's error of megabytes
    // (in the tool message) are encoded once in the whole round, however often the messages that
    // hold them are saved again; what is stored is what encoding them whole gives.
    void aToolRoundEncodesItsLongTextsOnce_data()
    {
        QTest::addColumn<qsizetype>("argumentChars");
        QTest::addColumn<qsizetype>("errorChars");
        QTest::newRow("arguments of 10 MB") << qsizetype(10'000'000) << qsizetype(10);
        QTest::newRow("error of 10 MB") << qsizetype(10) << qsizetype(10'000'000);
    }
    void aToolRoundEncodesItsLongTextsOnce()
    {
        QFETCH(qsizetype, argumentChars);
        QFETCH(qsizetype, errorChars);
        const QString arguments = QStringLiteral("{\"query\":\"%1\"}").arg(QString(argumentChars, QLatin1Char('q')));
        const QString error = QString(errorChars, QLatin1Char('e'));
        AppState& state = startState();
        const ChatSession created = test::session(QStringLiteral("工具"));
        state.insertChatSession(0, created);
        const QUuid id = created.id;
        qsizetype encoded = 0;
        auto saved = [&](const std::function<void()>& step) {
            const qint64 before = state.saveCount();
            step();
            QCOMPARE(state.saveCount(), before + 1);
            encoded += state.lastSaveStats().bytesEncoded;
        };
        auto update = [&](const QUuid& message, const std::function<void(AppState::MessageUpdate&)>& fill) {
            AppState::MessageUpdate u;
            u.messageId = message;
            fill(u);
            saved([&] { state.updateMessageContent(id, u); });
        };
        auto modifyReply = [&](const std::function<void(Message&)>& fn) {
            saved([&] {
                state.modifySession(id, AppState::SessionChange::tail, [&](ChatSession& s) { fn(s.messages.last()); });
                state.saveData();
            });
        };

        saved([&] { state.addMessageToSession(id, Message::MessageRole::user, QStringLiteral("搜索")); });
        std::optional<QUuid> reply;
        saved([&] { reply = state.addMessageToSession(id, Message::MessageRole::assistant, QString(), std::nullopt, true); });
        QVERIFY(reply);
        // the model's calls, then the calling notice, the call's card, its result
        update(*reply, [&](auto& u) {
            u.originToolCalls = QList<Message::OriginToolCall>{{QStringLiteral("call_1"), QStringLiteral("web_search"), arguments}};
        });
        update(*reply, [](auto& u) {
            u.content = QStringLiteral("正在调用工具");
            u.isLoading = true;
        });
        modifyReply([&](Message& m) { m.toolCalls = QList<Message::ToolCallInfo>{callRecord(arguments, std::nullopt)}; });
        modifyReply([&](Message& m) { m.toolCalls = QList<Message::ToolCallInfo>{callRecord(arguments, error.left(30000))}; });
        update(*reply, [](auto& u) {
            u.content = QString();
            u.isLoading = false;
        });
        // the answer the model gets, and its next reply
        saved([&] {
            state.addMessageToSession(id, Message::MessageRole::tool, QStringLiteral("网络搜索执行失败: ") + error,
                                      std::nullopt, false, std::nullopt, QStringLiteral("call_1"));
        });
        std::optional<QUuid> next;
        saved([&] { next = state.addMessageToSession(id, Message::MessageRole::assistant, QString(), std::nullopt, true); });
        QVERIFY(next);
        state.appendToLastMessage(id, QStringLiteral("没有找到"), next);
        update(*next, [](auto& u) { u.isLoading = false; });

        const qsizetype longest = std::max(argumentChars, errorChars);
        QVERIFY2(encoded < longest + 1'000'000, qPrintable(QString::number(encoded)));
        QCOMPARE(m_store->elements(kSessions)->first().text(), ownForm(*state.findSession(id)));
    }

    // Arguments that a worker encoded before their round are not encoded again by the save that
    // stores them: only the same text (its buffer) is taken, an equal one elsewhere is encoded,
    // and either way the session's bytes are the whole encoding's.
    void argumentsEncodedAheadAreTakenAsTheyAre_data()
    {
        QTest::addColumn<bool>("sameBuffer");
        QTest::newRow("the text encoded ahead") << true;
        QTest::newRow("an equal text of its own") << false;
    }
    void argumentsEncodedAheadAreTakenAsTheyAre()
    {
        QFETCH(bool, sameBuffer);
        const QString arguments = QStringLiteral("{\"query\":\"%1\"}").arg(QString(10'000'000, QLatin1Char('q')));
        std::thread([&] { encodeAhead(arguments); }).join();
        QVERIFY(encodedAhead(arguments));
        const QString stored = sameBuffer ? arguments : QString(arguments.constData(), arguments.size());
        QCOMPARE(bool(encodedAhead(stored)), sameBuffer);

        AppState& state = startState();
        const ChatSession created = test::session(QStringLiteral("工具"));
        state.insertChatSession(0, created);
        const std::optional<QUuid> reply =
            state.addMessageToSession(created.id, Message::MessageRole::assistant, QString(), std::nullopt, true);
        QVERIFY(reply);
        AppState::MessageUpdate u;
        u.messageId = *reply;
        u.originToolCalls = QList<Message::OriginToolCall>{{QStringLiteral("call_1"), QStringLiteral("web_search"), stored}};
        state.updateMessageContent(created.id, u);
        const qsizetype encoded = state.lastSaveStats().bytesEncoded;
        if (sameBuffer)
            QVERIFY2(encoded < 1'000'000, qPrintable(QString::number(encoded)));
        else
            QVERIFY2(encoded > arguments.size(), qPrintable(QString::number(encoded)));
        QCOMPARE(m_store->elements(kSessions)->first().text(), ownForm(*state.findSession(created.id)));
    }

    // A long text reused only while its message still holds it: replaced by an equal one, by
    // another of the same length, grown in place, moved to another field or dropped, each save
    // stores what encoding the session whole gives.
    void longTextsFollowTheirChanges()
    {
        AppState& state = startState();
        const qsizetype n = 100'000;
        ChatSession created = test::session(QStringLiteral("长文"), test::messages(2));
        created.messages[1].content = QString(n, QLatin1Char('a'));
        state.insertChatSession(0, created);
        const QUuid id = created.id;
        const QList<std::function<void(Message&)>> changes = {
            [](Message& m) { m.displayMsg = QStringLiteral("短"); },
            [n](Message& m) { m.content = QString(n, QLatin1Char('a')); }, // equal, another buffer
            [n](Message& m) { m.content = QString(n, QLatin1Char('b')); },
            [](Message& m) { m.content += QStringLiteral("尾"); },
            [](Message& m) { m.content[0] = QLatin1Char('"'); },
            [n](Message& m) {
                // every character the writer escapes, other scripts, a pair, surrogates alone
                QString text;
                for (char16_t u = 0; u < 0x80; ++u)
                    text += QChar(u);
                text += QStringLiteral("é中😀") + QChar(0xD800) + QLatin1Char('x') + QChar(0xDC00) + QChar(0xDBFF);
                m.content = text.repeated(n / text.size() + 1) + QChar(0xD83D);
            },
            [](Message& m) { m.reasoningContent = std::exchange(m.content, QStringLiteral("c")); },
            [](Message& m) {
                const QString text = *m.reasoningContent;
                m.originToolCalls = QList<Message::OriginToolCall>{{QStringLiteral("1"), QStringLiteral("f"), text},
                                                                   {QStringLiteral("2"), QStringLiteral("f"), text}};
            },
            [](Message& m) { m.reasoningContent.reset(); },
            [](Message& m) { m.originToolCalls->removeFirst(); },
        };
        for (qsizetype i = 0; i < changes.size(); ++i) {
            state.modifySession(id, AppState::SessionChange::tail, [&](ChatSession& s) { changes.at(i)(s.messages.last()); });
            state.saveData();
            QVERIFY2(m_store->elements(kSessions)->first().text() == ownForm(*state.findSession(id)),
                     qPrintable(QString::number(i)));
        }
        // a message appended after it: the long one is not encoded again
        state.addMessageToSession(id, Message::MessageRole::user, QStringLiteral("下一条"));
        QVERIFY2(state.lastSaveStats().bytesEncoded < 10'000, qPrintable(QString::number(state.lastSaveStats().bytesEncoded)));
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
