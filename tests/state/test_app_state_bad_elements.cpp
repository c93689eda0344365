// One stored element that does not decode (cut short, empty, not an object, a field of the
// wrong kind) costs that element alone: it is kept byte for byte under a backup key with a
// line in the log, every other element loads, and the rows of the others are not written again.

#include "app_state_test_support.h"
#include "common/records.h"
#include "common/test_main.h"
#include "platform/log.h"
#include "platform/user_defaults_test_support.h"
#include "records_test_support.h"
#include "state/json_codec.h"
#include "state/state_persistence.h"

#include <type_traits>

using namespace tegu;

namespace {

const QString kSessions = QStringLiteral("chatSessions");

template <typename T>
QString idText(const T& record)
{
    if constexpr (std::is_same_v<std::decay_t<decltype(record.id)>, QUuid>)
        return json::uuidText(record.id);
    else
        return record.id;
}

template <typename T>
QStringList idsOf(const QList<T>& list)
{
    QStringList out;
    for (const T& record : list)
        out.append(idText(record));
    return out;
}

// A fixture list as the store holds it: one row per record, as this version encodes it.
template <typename T>
UserDefaults::Elements rowsOf(const QString& fixture)
{
    UserDefaults::Elements rows;
    for (const QJsonValue& v : test::fixtureArray(fixture)) {
        auto record = T::fromJson(v);
        if (record.isErr())
            qFatal("fixture %s does not decode: %s", qPrintable(fixture), qPrintable(record.error()));
        // An agent's mirrored model goes at the next start when no such agent is stored.
        if constexpr (std::is_same_v<T, AIModel>)
            if (record.value().name.startsWith(AIModel::acpPrefix))
                continue;
        rows.append({idText(record.value()), json::compactJSON(record.value().toJson())});
    }
    return rows;
}

struct ListCase {
    std::function<UserDefaults::Elements()> rows;
    std::function<QStringList(const AppState&)> loaded;
};

template <typename T>
ListCase listCaseOf(const char* fixture, const QList<T>& (AppState::*list)() const)
{
    return {[fixture] { return rowsOf<T>(QString::fromLatin1(fixture)); },
            [list](const AppState& s) { return idsOf((s.*list)()); }};
}

ListCase listCase(const QString& key)
{
    if (key == QLatin1String("models"))
        return listCaseOf("model_models.json", &AppState::models);
    if (key == QLatin1String("actions"))
        return listCaseOf("action_actions.json", &AppState::actions);
    if (key == QLatin1String("memories"))
        return listCaseOf("memory_memories.json", &AppState::memories);
    if (key == QLatin1String("statisticsRecords"))
        return listCaseOf("action_statistics.json", &AppState::statisticsRecords);
    if (key == QLatin1String("websiteConnections"))
        return listCaseOf("memory_website_connections.json", &AppState::websiteConnections);
    if (key == QLatin1String("mcpServices"))
        return listCaseOf("tool_mcp_services.json", &AppState::mcpServices);
    qFatal("no list case %s", qPrintable(key));
}

QByteArray joined(const UserDefaults::Elements& rows)
{
    QByteArrayList texts;
    for (const UserDefaults::Element& e : rows)
        texts.append(e.bytes);
    return '[' + texts.join(',') + ']';
}

// The ways an element fails: as it is stored, and whether a list stored whole can still be cut
// into its elements around it.
void addBadElementRows()
{
    QTest::addColumn<QByteArray>("bad");
    QTest::addColumn<bool>("whole");
    QTest::newRow("cut short") << QByteArray("{\"id\":\"0A1B2C3D-0000-4000-8000-0000") << false;
    QTest::newRow("empty value") << QByteArray() << false;
    QTest::newRow("a number") << QByteArray("7") << false;
    QTest::newRow("an array") << QByteArray("[{}]") << false;
    QTest::newRow("a text") << QByteArray("\"x\"") << false;
    QTest::newRow("an empty object") << QByteArray("{}") << false;
    QTest::newRow("stored whole: a number") << QByteArray("7") << true;
    QTest::newRow("stored whole: an empty object") << QByteArray("{}") << true;
}

} // namespace

class TestAppStateBadElements : public QObject, test::AppStateHarness {
    Q_OBJECT

    // A new store holding the list, by element or whole, and what more adds.
    QString newStoreWith(const QString& key, const UserDefaults::Elements& rows, bool whole,
                         const std::function<void(UserDefaults&)>& more = {})
    {
        const QString path = newStorePath();
        UserDefaults store(path);
        if (whole)
            store.setData(key, joined(rows));
        else
            store.setElements(key, rows);
        if (more)
            more(store);
        return path;
    }

    // The first save keeps the bad element under one backup key, byte for byte, and leaves the
    // other rows as they were (not written again, when they were stored by element).
    void saveAndCheckSetAside(AppState& s, const QString& key, const QByteArray& bad,
                              const UserDefaults::Elements& others, bool whole)
    {
        m_store->flush();
        const UserDefaults::Stats before = m_store->stats();
        s.saveData();
        m_store->flush();
        const QStringList backups = test::backupKeys(*m_store, key);
        QCOMPARE(backups.size(), 1);
        QCOMPARE(m_store->data(backups.first()), std::optional<QByteArray>(bad));
        const UserDefaults::Elements kept = m_store->elements(key).value_or(UserDefaults::Elements{});
        QCOMPARE(kept.size(), others.size());
        for (qsizetype i = 0; i < kept.size(); ++i) {
            QCOMPARE(kept.at(i).id, others.at(i).id);
            QCOMPARE(kept.at(i).bytes, others.at(i).bytes);
        }
        if (!whole)
            QCOMPARE(m_store->stats().elementsWritten, before.elementsWritten);
    }

private Q_SLOTS:
    void cleanup() { closeState(); }

    void badSessionCostsItselfOnly_data()
    {
        addBadElementRows();
        QJsonObject titleNumber = test::session(QStringLiteral("t")).toJson();
        titleNumber.insert(QStringLiteral("title"), 7);
        const QByteArray wrongField = QJsonDocument(titleNumber).toJson(QJsonDocument::Compact);
        QTest::newRow("title not a text") << wrongField << false;
        QTest::newRow("stored whole: title not a text") << wrongField << true;
    }

    // At a full start the good sessions are shown, no fresh one in their place.
    void badSessionCostsItselfOnly()
    {
        QFETCH(QByteArray, bad);
        QFETCH(bool, whole);
        QList<ChatSession> sessions;
        for (int i = 0; i < 4; ++i)
            sessions.append(test::session(QStringLiteral("会话%1").arg(i), test::messages(3)));
        const QString badId = json::uuidText(QUuid::createUuid());
        UserDefaults::Elements rows;
        for (const ChatSession& s : sessions)
            rows.append({json::uuidText(s.id), json::compactJSON(s.toJson())});
        rows.insert(2, {badId, bad});
        const QString path = newStoreWith(kSessions, rows, whole);

        LogCapture log;
        AppState& s = startState(path, AppState::Initialisation::complete);
        QCOMPARE(idsOf(s.chatSessions()), idsOf(sessions));
        QCOMPARE(s.chatSessions(), sessions);
        const QString label = whole ? QStringLiteral("[2]") : badId;
        QVERIFY2(std::any_of(log.lines().cbegin(), log.lines().cend(),
                             [&](const QString& l) { return l.startsWith(QStringLiteral("[AppState] ❌")) && l.contains(label); }),
                 qPrintable(log.lines().join('\n')));
        rows.removeAt(2);
        saveAndCheckSetAside(s, kSessions, bad, rows, whole);
        if (QTest::currentTestFailed())
            return;

        // The next start finds the same sessions and keeps no second copy.
        AppState& again = startState(path, AppState::Initialisation::complete);
        QCOMPARE(again.chatSessions(), sessions);
        again.saveData();
        m_store->flush();
        QCOMPARE(test::backupKeys(*m_store, kSessions).size(), 1);
    }

    // Several bad sessions in one save each get their own backup key.
    void everyBadSessionKeptApart()
    {
        const ChatSession good = test::session(QStringLiteral("好"), test::messages(2));
        const QString path = newStorePath();
        {
            UserDefaults store(path);
            store.setElements(kSessions, {{QStringLiteral("a"), QByteArray("1")},
                                          {json::uuidText(good.id), json::compactJSON(good.toJson())},
                                          {QStringLiteral("b"), QByteArray("{")},
                                          {QStringLiteral("c"), QByteArray()}});
        }
        AppState& s = startState(path);
        QCOMPARE(s.chatSessions(), QList<ChatSession>{good});
        s.saveData();
        m_store->flush();
        QByteArrayList kept;
        for (const QString& key : test::backupKeys(*m_store, kSessions))
            kept.append(*m_store->data(key));
        std::sort(kept.begin(), kept.end());
        QCOMPARE(kept, (QByteArrayList{QByteArray(), QByteArray("1"), QByteArray("{")}));
        QCOMPARE(s.lastSaveStats().backupsWritten, 3);
        QCOMPARE(m_store->elements(kSessions)->size(), 1);
    }

    // A statistics record far larger than one can hold (a tool-name tally grown without end) is
    // set aside like one that cannot be read, and the rest loads: by the store, unread, when
    // stored by element (opened with the state's bounds, as the application opens it), and by
    // the state, with a backup key, when stored whole. Once saved, the store takes about the
    // room it took before: the copy stays, the room of the original and of the log is given back.
    void oversizedRecordSetAside_data()
    {
        QTest::addColumn<bool>("whole");
        QTest::newRow("stored by element") << false;
        QTest::newRow("stored whole") << true;
    }
    void oversizedRecordSetAside()
    {
        QFETCH(bool, whole);
        const QString key = QStringLiteral("statisticsRecords");
        const ListCase list = listCase(key);
        UserDefaults::Elements rows = list.rows();
        QStringList expectedIds;
        for (const UserDefaults::Element& e : rows)
            expectedIds.append(e.id);
        StatisticsRecord big = StatisticsRecord::fromJson(QJsonDocument::fromJson(rows.first().bytes).object()).value();
        big.id = QUuid::createUuid();
        big.toolCallsByName = QMap<QString, qint64>();
        for (int i = 0; i < 20000; ++i)
            big.toolCallsByName->insert(QStringLiteral("tool-%1").arg(i), i);
        const QByteArray bigBytes = json::compactJSON(big.toJson());
        QVERIFY(bigBytes.size() > 256 * 1024);
        const QString bigId = json::uuidText(big.id);
        rows.insert(1, {bigId, bigBytes});
        const QString path = newStoreWith(key, rows, whole, [](UserDefaults& store) {
            store.setInteger(QStringLiteral("maxCallDepth"), 7);
        });
        const qint64 storeBefore = test::storeBytes(path);

        LogCapture log;
        AppState& s = startState(path, AppState::Initialisation::loadOnly, StatePersistence::elementLimits());
        QCOMPARE(list.loaded(s), expectedIds);
        QCOMPARE(s.maxCallDepth(), qint64(7));
        const QString label = whole ? QStringLiteral("[1]") : bigId;
        QVERIFY2(std::any_of(log.lines().cbegin(), log.lines().cend(),
                             [&](const QString& l) { return l.contains(label) && l.contains(QStringLiteral("over the")); }),
                 qPrintable(log.lines().join('\n')));
        rows.removeAt(1);
        if (whole) {
            saveAndCheckSetAside(s, key, bigBytes, rows, whole);
        } else {
            s.saveData();
            m_store->flush();
            QCOMPARE(m_store->stats().rowsSetAside, 1);
            QCOMPARE(m_store->elements(key)->size(), rows.size());
        }
        if (QTest::currentTestFailed())
            return;
        // Given back by the store's writer once nobody waits for it.
        QTRY_VERIFY2_WITH_TIMEOUT(test::storeBytes(path) <= storeBefore + storeBefore / 10,
                                  qPrintable(QStringLiteral("%1 bytes before, %2 after")
                                                 .arg(storeBefore)
                                                 .arg(test::storeBytes(path))),
                                  10000);
        // The next start loads the same records and sets nothing more aside.
        LogCapture again;
        AppState& next = startState(path, AppState::Initialisation::loadOnly, StatePersistence::elementLimits());
        QCOMPARE(list.loaded(next), expectedIds);
        QVERIFY(!again.contains(QStringLiteral("over the")));
        QByteArrayList kept;
        if (whole) {
            for (const QString& backup : test::backupKeys(*m_store, key))
                kept.append(m_store->data(backup).value_or(QByteArray()));
        } else {
            test::queryDisk(path, "SELECT value FROM set_aside",
                            [&](sqlite3_stmt* st) { kept.append(test::columnBytes(st, 0)); });
        }
        QCOMPARE(kept, QByteArrayList{bigBytes});
    }

    void badElementCostsItselfOnly_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("bad");
        QTest::addColumn<bool>("whole");
        for (const char* key : {"models", "actions", "memories", "statisticsRecords", "websiteConnections", "mcpServices"}) {
            QTest::addRow("%s: cut short", key) << QString::fromLatin1(key) << QByteArray("{\"id\":\"3E00") << false;
            QTest::addRow("%s: empty value", key) << QString::fromLatin1(key) << QByteArray() << false;
            QTest::addRow("%s: a number", key) << QString::fromLatin1(key) << QByteArray("7") << false;
            QTest::addRow("%s: an empty object", key) << QString::fromLatin1(key) << QByteArray("{}") << false;
            QTest::addRow("%s: stored whole, an empty object", key) << QString::fromLatin1(key) << QByteArray("{}")
                                                                    << true;
        }
    }

    void badElementCostsItselfOnly()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, bad);
        QFETCH(bool, whole);
        const ListCase list = listCase(key);
        UserDefaults::Elements rows = list.rows();
        QVERIFY(rows.size() >= 2);
        QStringList expectedIds;
        for (const UserDefaults::Element& e : rows)
            expectedIds.append(e.id);
        rows.insert(1, {QStringLiteral("bad"), bad});
        const QString path = newStoreWith(key, rows, whole, [](UserDefaults& store) {
            store.setInteger(QStringLiteral("maxCallDepth"), 7);
        });

        LogCapture log;
        AppState& s = startState(path);
        QCOMPARE(list.loaded(s), expectedIds);
        QCOMPARE(s.maxCallDepth(), qint64(7));
        QVERIFY2(log.contains(QStringLiteral("[AppState] ❌")), qPrintable(log.lines().join('\n')));
        rows.removeAt(1);
        saveAndCheckSetAside(s, key, bad, rows, whole);
        if (QTest::currentTestFailed())
            return;

        AppState& again = startState(path);
        QCOMPARE(list.loaded(again), expectedIds);
        again.saveData();
        m_store->flush();
        QCOMPARE(test::backupKeys(*m_store, key).size(), 1);
    }
};

TEGU_TEST_MAIN(TestAppStateBadElements)
#include "test_app_state_bad_elements.moc"
