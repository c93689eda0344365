// Sessions that cannot be read, and a new chat made while input is queued, in the application's
// window with its real state, engine and QML on a store of the test's own, a model on loopback:
// - a session whose stored text lost a piece (a part missing, or a part that lost its first
//   1,000 bytes though its strings and brackets still close) is set aside, whether the start
//   finds it or its first opening does: the notice names it by its title, takes the keyboard
//   while it shows (typing does not reach the chat input behind it) and closes on Escape; the
//   stored text is kept as it was; and when it was the current session another one is current,
//   to which Return sends; an element of another list (a model, a memory, an MCP service, an
//   action) that cannot be read is named in the same notice and kept as stored;
// - "+" with typing and Return right behind it (as queued behind a stalled main thread): the
//   text goes to the new chat, and the chat shown before gets nothing; an answer streaming
//   there when "+" is clicked stays there with the text it had.

#include "common/loopback_server.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/test_main.h"

#include "app/save_status.h"
#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/chat/chat_screen.h"
#include "views/chat/suggestion_editor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>

#include <sqlite3.h>

#include <memory>
#include <utility>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::test;
using Role = Message::MessageRole;

namespace {

const QString kGoodTitle = QStringLiteral("完好的会话");
const QString kCutTitle = QStringLiteral("被截断的会话");

// Runs sql (?1 bound to `id` when given) on the file; the first column of each row as text.
QList<QByteArray> onStore(const QString& path, const QByteArray& sql, const QString& id = {})
{
    QList<QByteArray> rows;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK
        && sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &st, nullptr) == SQLITE_OK) {
        const QByteArray bound = id.toUtf8();
        if (!id.isEmpty())
            sqlite3_bind_text(st, 1, bound.constData(), int(bound.size()), SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
            const void* blob = sqlite3_column_blob(st, 0);
            rows << QByteArray(static_cast<const char*>(blob), blob ? sqlite3_column_bytes(st, 0) : 0);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// The text of a stored session, its parts joined.
QByteArray storedText(const QString& path, const QString& id)
{
    const QList<QByteArray> row = onStore(path, "SELECT value FROM elements WHERE key = 'chatSessions' AND id = ?1", id);
    if (row.size() != 1)
        return {};
    return row.first()
        + onStore(path, "SELECT value FROM element_parts WHERE key = 'chatSessions' AND id = ?1 ORDER BY part", id).join();
}

void typeText(QQuickWindow* window, const char* text)
{
    for (const char* c = text; *c; ++c)
        QTest::keyClick(window, *c);
}

// The session holds `count` messages, the last an answer no longer streaming.
bool answered(const AppState& state, const QUuid& id, qsizetype count)
{
    const ChatSession* s = state.findSession(id);
    return s && s->messages.size() == count && s->messages.last().role == Role::assistant && !s->messages.last().isLoading;
}

} // namespace

class TestSessionsSetAsideWindow : public QObject {
    Q_OBJECT

    LoopbackServer m_server;
    QList<RecordedRequest> m_chatRequests;
    // Set: the next request's answer is begun and left open, here.
    bool m_holdNext = false;
    QPointer<LoopbackExchange> m_held;

    // The state and window on a store of their own, the window shown.
    struct Shown {
        QTemporaryDir dir;
        QString path;
        std::unique_ptr<UserDefaults> store;
        std::unique_ptr<AppState> state;
        std::unique_ptr<TeguApp> app;
        QQuickWindow* window = nullptr;
        ChatScreen* screen = nullptr;

        bool open()
        {
            store = std::make_unique<UserDefaults>(path);
            state = std::make_unique<AppState>(*store, AppState::Initialisation::complete);
            app = std::make_unique<TeguApp>(*state);
            if (!app->createWindow())
                return false;
            window = app->mainWindow();
            window->resize(1000, 700);
            app->show();
            if (!QTest::qWaitForWindowExposed(window))
                return false;
            QQuickItem* view = nullptr;
            if (!QTest::qWaitFor([&] { return (view = findInWindow(window, QStringLiteral("chatScreen"))) != nullptr; }, 10000))
                return false;
            screen = view->property("screen").value<ChatScreen*>();
            return screen != nullptr;
        }
        ~Shown()
        {
            app.reset();
            state.reset();
        }
    };

    AIModel m_model;

    // A store for `w` with a good session and what `fill` adds to the state, saved.
    bool storeWith(Shown& w, const std::function<void(AppState&)>& fill)
    {
        ChatSession good;
        w.path = w.dir.filePath(QStringLiteral("defaults.sqlite3"));
        if (!w.dir.isValid() || !makeStore(w.path, &good, nullptr))
            return false;
        UserDefaults store(w.path);
        AppState state(store, AppState::Initialisation::complete);
        fill(state);
        state.saveData();
        store.flush();
        return true;
    }

    // Stores the good session and, unless `cut` is empty, the long one, which is current.
    bool makeStore(const QString& path, ChatSession* good, ChatSession* cut)
    {
        UserDefaults store(path);
        AppState state(store, AppState::Initialisation::complete);
        state.setModels({m_model});
        QList<ChatSession> sessions;
        *good = session(kGoodTitle, {message(Role::user, QStringLiteral("早"))});
        good->selectedModelId = m_model.id;
        if (cut) {
            // The answer's text is a part of its own; a quote in it, escaped, keeps the strings of
            // the text that lost its start closing.
            const QString answer = QString(1500, QLatin1Char('A')) + QLatin1Char('"') + QString(1200000, QLatin1Char('A'));
            *cut = session(kCutTitle, {message(Role::user, QStringLiteral("问")), message(Role::assistant, answer),
                                       message(Role::user, QStringLiteral("再问"))});
            cut->selectedModelId = m_model.id;
            sessions << *cut;
        }
        sessions << *good;
        state.setChatSessions(sessions);
        state.setCurrentSessionId(cut ? cut->id : good->id);
        state.saveData();
        store.flush();
        return true;
    }

private slots:
    void initTestCase()
    {
        failOnQtWarnings();
        QVERIFY(m_server.listen());
        m_server.handler = [this](const RecordedRequest& request, LoopbackExchange* exchange) {
            m_chatRequests.append(request);
            if (std::exchange(m_holdNext, false)) {
                m_held = exchange;
                exchange->startStream();
                exchange->write("data: " + QJsonDocument(ScriptedReply::chunk(QJsonObject{{"content", "半"}})).toJson(QJsonDocument::Compact)
                                + "\n\n");
                return;
            }
            exchange->play(ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk(QJsonObject{{"content", "好"}})}));
        };
        m_model = model(QStringLiteral("loopback"), true);
        m_model.address = m_server.url();
        m_model.token = QStringLiteral("sk-test");
    }
    void init()
    {
        m_chatRequests.clear();
        m_holdNext = false;
    }
    void cleanup()
    {
        if (m_held)
            m_held->close();
    }

    void aSessionThatCannotBeReadIsSetAsideAndSaid_data()
    {
        QTest::addColumn<QByteArray>("damage"); // ?1: the long session's id
        QTest::addColumn<bool>("atUse");         // found when first opened, not by the start
        QTest::newRow("a part missing")
            << QByteArray("DELETE FROM element_parts WHERE key = 'chatSessions' AND id = ?1 AND part = 1") << false;
        QTest::newRow("a part that lost its first 1,000 bytes")
            << QByteArray("UPDATE element_parts SET value = substr(value, 1001) WHERE key = 'chatSessions' AND id = ?1 "
                          "AND part = 1")
            << true;
    }
    void aSessionThatCannotBeReadIsSetAsideAndSaid()
    {
        QFETCH(QByteArray, damage);
        QFETCH(bool, atUse);
        Shown w;
        QVERIFY(w.dir.isValid());
        w.path = w.dir.filePath(QStringLiteral("defaults.sqlite3"));
        ChatSession good;
        ChatSession cut;
        QVERIFY(makeStore(w.path, &good, &cut));
        const QString cutId = cut.id.toString(QUuid::WithoutBraces).toUpper();
        QCOMPARE(onStore(w.path, "SELECT substr(value, 1, 5) FROM element_parts WHERE id = ?1 AND part = 1", cutId),
                 QList<QByteArray>{"\"AAAA"});
        QVERIFY(onStore(w.path, damage, cutId).isEmpty());
        const QByteArray damaged = storedText(w.path, cutId);

        QVERIFY(w.open());
        SaveStatus& status = w.app->saveStatus();
        QTRY_VERIFY_WITH_TIMEOUT(!status.setAsideNotice().isEmpty(), 20000);
        QCOMPARE(status.setAsideTitle(), QStringLiteral("有会话无法读取"));
        QVERIFY2(status.setAsideNotice().contains(QStringLiteral("「%1」").arg(kCutTitle)), qPrintable(status.setAsideNotice()));
        QVERIFY2(status.setAsideNotice().contains(w.path), qPrintable(status.setAsideNotice()));
        QTRY_VERIFY(openPopupItem(w.window, QStringLiteral("storeSetAsideDialog")));
        QCOMPARE(w.state->indexOfSession(cut.id), qsizetype(-1));
        // Another session is current, at once.
        QCOMPARE(w.state->currentSessionId(), std::optional<QUuid>(good.id));

        // Typing while the notice shows does not reach the chat input; Escape closes it.
        typeText(w.window, "typed");
        QCOMPARE(w.screen->input()->text(), QString());
        QTest::keyClick(w.window, Qt::Key_Escape);
        QTRY_VERIFY(status.setAsideNotice().isEmpty());
        QTRY_VERIFY(!openPopupItem(w.window, QStringLiteral("storeSetAsideDialog")));

        // Return sends to the current session.
        typeText(w.window, "hello");
        QTRY_COMPARE(w.screen->input()->text(), QStringLiteral("hello"));
        QTest::keyClick(w.window, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(m_chatRequests.size(), 1, 20000);
        // The answer is in before the window goes.
        QTRY_VERIFY_WITH_TIMEOUT(answered(*w.state, good.id, 3), 20000);
        QCOMPARE(w.state->findSession(good.id)->messages.at(1).content, QStringLiteral("hello"));
        QCOMPARE(m_chatRequests.first().json()["messages"].toArray().last().toObject()["content"].toString(),
                 QStringLiteral("hello"));

        // The stored text is kept as it was: set aside by the store, or in a backup the save made.
        w.store->flush();
        const QList<QByteArray> inBackup =
            onStore(w.path, "SELECT value FROM defaults WHERE key LIKE 'chatSessions.unreadable.%'");
        const QList<QByteArray> asideByStore = onStore(w.path, "SELECT element_id FROM set_aside WHERE element_id = ?1", cutId);
        if (atUse) {
            QCOMPARE(inBackup.size(), 1);
            QVERIFY(inBackup.first() == damaged);
        } else {
            QVERIFY(!asideByStore.isEmpty());
        }
        const std::optional<UserDefaults::Elements> stored = w.store->elements(QStringLiteral("chatSessions"));
        QVERIFY(stored && !stored->isEmpty());
        for (const UserDefaults::Element& e : *stored)
            QVERIFY(e.id != cutId);
    }

    // An element of another list that cannot be read (the only model among them) is named in the
    // same notice, by its list and its name where that could be read, and kept as stored: in a
    // backup the first save makes, or in the store's set_aside table.
    void anElementOfAnotherListThatCannotBeReadIsNamed_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QByteArray>("damage"); // on the list's one element
        QTest::addColumn<QString>("named");     // ?1 in it: the element's id
        QTest::addColumn<bool>("byStore");      // set aside by the store, not by the load's decoding
        const QByteArray cut = "UPDATE elements SET value = substr(value, 1, length(value) - 12) WHERE key = ?1";
        QTest::newRow("the only model, cut short") << QStringLiteral("models") << cut << QStringLiteral("模型「loopback」") << false;
        QTest::newRow("a memory, cut short") << QStringLiteral("memories") << cut << QStringLiteral("记忆「记住这句话」") << false;
        QTest::newRow("an MCP service, a field of the wrong kind")
            << QStringLiteral("mcpServices") << QByteArray("UPDATE elements SET value = json_set(value, '$.name', 7) WHERE key = ?1")
            << QStringLiteral("MCP 服务（名称无法读取，编号 ?1）") << false;
        QTest::newRow("an action without its place")
            << QStringLiteral("actions") << QByteArray("UPDATE elements SET position = 'x' WHERE key = ?1")
            << QStringLiteral("动作（名称无法读取，编号 ?1）") << true;
    }
    void anElementOfAnotherListThatCannotBeReadIsNamed()
    {
        QFETCH(QString, list);
        QFETCH(QByteArray, damage);
        QFETCH(QString, named);
        QFETCH(bool, byStore);
        Shown w;
        QVERIFY(storeWith(w, [](AppState& state) {
            Memory memory;
            memory.id = QUuid::createUuid();
            memory.content = QStringLiteral("记住这句话");
            memory.createdAt = QDateTime::currentDateTimeUtc();
            state.setMemories({memory});
            MCPService service;
            service.id = QUuid::createUuid();
            service.name = QStringLiteral("本地服务");
            service.url = QStringLiteral("http://127.0.0.1:9/mcp");
            service.createdAt = QDateTime::currentDateTimeUtc();
            state.setMCPServices({service});
            Action action;
            action.id = QUuid::createUuid();
            action.name = QStringLiteral("每日总结");
            state.setActions({action});
        }));
        const QList<QByteArray> ids = onStore(w.path, "SELECT id FROM elements WHERE key = ?1", list);
        QCOMPARE(ids.size(), 1);
        const QString id = QString::fromUtf8(ids.first());
        named.replace(QStringLiteral("?1"), id);
        QVERIFY(onStore(w.path, damage, list).isEmpty());
        const QList<QByteArray> damaged = onStore(w.path, "SELECT value FROM elements WHERE key = ?1", list);

        QVERIFY(w.open());
        SaveStatus& status = w.app->saveStatus();
        QTRY_VERIFY_WITH_TIMEOUT(!status.setAsideNotice().isEmpty(), 20000);
        QCOMPARE(status.setAsideTitle(), QStringLiteral("有数据无法读取"));
        QVERIFY2(status.setAsideNotice().contains(named), qPrintable(status.setAsideNotice()));
        QVERIFY2(status.setAsideNotice().contains(w.path), qPrintable(status.setAsideNotice()));
        QTRY_VERIFY(openPopupItem(w.window, QStringLiteral("storeSetAsideDialog")));
        // Only the damaged element is left out.
        QCOMPARE(status.setAsideNotice().count(QStringLiteral("编号")) + status.setAsideNotice().count(QStringLiteral("「")),
                 1);
        if (list == QLatin1String("models"))
            QVERIFY(w.state->models().isEmpty());
        QTest::keyClick(w.window, Qt::Key_Escape);
        QTRY_VERIFY(status.setAsideNotice().isEmpty());

        // Kept as stored once the state is saved.
        w.state->saveData();
        w.store->flush();
        if (byStore) {
            QTRY_VERIFY_WITH_TIMEOUT(!onStore(w.path, "SELECT element_id FROM set_aside WHERE element_id = ?1", id).isEmpty(),
                                     20000);
        } else {
            QCOMPARE(onStore(w.path, "SELECT value FROM defaults WHERE key LIKE ?1 || '.unreadable.%'", list), damaged);
        }
    }

    // A setting that cannot be read (a record cut short, a value of another kind) is back at its
    // initial value: named in words in the start's notice, as an element of a list is, never by
    // its key, and kept as stored by the first save.
    void aSettingThatCannotBeReadIsNamed_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("damage"); // ?1: the key
        QTest::addColumn<QString>("named");
        const QByteArray asText = "UPDATE defaults SET kind = 1, value = CAST('x' AS BLOB) WHERE key = ?1";
        QTest::newRow("the proxy, cut short by 10 bytes")
            << QStringLiteral("networkProxy") << QByteArray("UPDATE defaults SET value = substr(value, 1, length(value) - 10) WHERE key = ?1")
            << QStringLiteral("网络代理");
        QTest::newRow("the current session, not an id") << QStringLiteral("currentSessionId") << asText << QStringLiteral("当前会话");
        QTest::newRow("the last update check, a text") << QStringLiteral("lastUpdateCheckDate") << asText
                                                       << QStringLiteral("上次检查更新的时间");
        QTest::newRow("the call depth, a text") << QStringLiteral("maxCallDepth") << asText << QStringLiteral("最大调用深度");
    }
    void aSettingThatCannotBeReadIsNamed()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, damage);
        QFETCH(QString, named);
        Shown w;
        QVERIFY(storeWith(w, [](AppState& state) {
            NetworkProxy proxy;
            proxy.isEnabled = true;
            proxy.address = QStringLiteral("127.0.0.1");
            proxy.port = QStringLiteral("3128");
            state.setNetworkProxy(proxy);
            state.setMaxCallDepth(25);
            state.setLastUpdateCheckDate(QDateTime::currentDateTimeUtc());
        }));
        QCOMPARE(onStore(w.path, "SELECT count(*) FROM defaults WHERE key = ?1", key), QList<QByteArray>{"1"});
        QVERIFY(onStore(w.path, damage, key).isEmpty());
        const QList<QByteArray> damaged = onStore(w.path, "SELECT value FROM defaults WHERE key = ?1", key);
        QCOMPARE(damaged.size(), 1);

        QVERIFY(w.open());
        SaveStatus& status = w.app->saveStatus();
        QTRY_VERIFY_WITH_TIMEOUT(!status.setAsideNotice().isEmpty(), 20000);
        QCOMPARE(status.setAsideTitle(), QStringLiteral("有数据无法读取"));
        QVERIFY2(status.setAsideNotice().contains(QStringLiteral("设置「%1」（已回到默认值）").arg(named)), qPrintable(status.setAsideNotice()));
        QVERIFY2(!status.setAsideNotice().contains(key), qPrintable(status.setAsideNotice()));
        QVERIFY2(status.setAsideNotice().contains(w.path), qPrintable(status.setAsideNotice()));
        QVERIFY2(!status.setAsideNotice().contains(QStringLiteral("列表")), qPrintable(status.setAsideNotice()));
        if (key == QLatin1String("networkProxy"))
            QVERIFY(!w.state->networkProxy().isEnabled);
        if (key == QLatin1String("maxCallDepth"))
            QCOMPARE(w.state->maxCallDepth(), qint64(10));
        QTRY_VERIFY(openPopupItem(w.window, QStringLiteral("storeSetAsideDialog")));
        QTest::keyClick(w.window, Qt::Key_Escape);
        QTRY_VERIFY(status.setAsideNotice().isEmpty());

        w.state->saveData();
        w.store->flush();
        QCOMPARE(onStore(w.path, "SELECT value FROM defaults WHERE key LIKE ?1 || '.unreadable.%'", key), damaged);
    }

    // Every setting and list the application stores has a name in words for that notice: each
    // stored one the state declares, and each key a save of a state with every setting given
    // writes.
    void everyStoredKeyHasAName()
    {
        const auto hasName = [](const QString& key) {
            return SaveStatus::settingName(key) != key || SaveStatus::listName(key) != key;
        };
        QStringList unnamed;
#define TEGU_NAMED_memory(name)
#define TEGU_NAMED_stored(name)                                                                                  \
    if (!hasName(QStringLiteral(#name)))                                                                         \
        unnamed << QStringLiteral(#name);
#define TEGU_NAMED_repaired(name) TEGU_NAMED_stored(name)
#define TEGU_NAMED_SETTING(T, name, Name, storage, initial, onSet) TEGU_NAMED_##storage(name)
#define TEGU_NAMED_LIST(T, name, Name) TEGU_NAMED_stored(name)
        TEGU_APP_STATE_SETTINGS(TEGU_NAMED_SETTING)
        TEGU_APP_STATE_LISTS(TEGU_NAMED_LIST)
#undef TEGU_NAMED_LIST
#undef TEGU_NAMED_SETTING
#undef TEGU_NAMED_repaired
#undef TEGU_NAMED_stored
#undef TEGU_NAMED_memory

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("defaults.sqlite3"));
        {
            UserDefaults store(path);
            AppState state(store, AppState::Initialisation::complete);
            // Those stored only when given.
            state.setCurrentSessionId(QUuid::createUuid());
            state.setCustomArbitrationModelId(QUuid::createUuid());
            state.setSelectedCustomTTSId(QUuid::createUuid());
            state.setLastUpdateCheckDate(QDateTime::currentDateTimeUtc());
            EmbeddingModel embedding;
            embedding.id = QUuid::createUuid();
            embedding.name = QStringLiteral("embed");
            state.setEmbeddingModel(embedding);
            state.saveData();
            store.flush();
        }
        UserDefaults saved(path);
        const QStringList keys = saved.keys();
        QVERIFY(keys.size() > 30);
        for (const QString& key : keys)
            if (key != QLatin1String("chatSessions") && !hasName(key) && !unnamed.contains(key))
                unnamed << key;
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QLatin1Char(' '))));
    }

    // "+", then typing and Return, with no turn of the event loop between them; with an answer
    // streaming in the chat shown, or none.
    void aMessageTypedAfterPlusGoesToTheNewChat_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::newRow("nothing streaming") << false;
        QTest::newRow("an answer streaming in the chat shown") << true;
    }
    void aMessageTypedAfterPlusGoesToTheNewChat()
    {
        QFETCH(bool, streaming);
        Shown w;
        QVERIFY(w.dir.isValid());
        w.path = w.dir.filePath(QStringLiteral("defaults.sqlite3"));
        ChatSession good;
        QVERIFY(makeStore(w.path, &good, nullptr));
        QVERIFY(w.open());
        QCOMPARE(w.state->currentSessionId(), std::optional<QUuid>(good.id));
        QQuickItem* plus = findInWindow(w.window, QStringLiteral("newChatButton"));
        QVERIFY(plus && plus->isVisible());
        // The input has the keyboard, as after typing in it.
        typeText(w.window, "x");
        QTRY_COMPARE(w.screen->input()->text(), QStringLiteral("x"));
        QTest::keyClick(w.window, Qt::Key_Backspace);
        QTRY_COMPARE(w.screen->input()->text(), QString());
        if (streaming) {
            m_holdNext = true;
            typeText(w.window, "q");
            QTest::keyClick(w.window, Qt::Key_Return);
            QTRY_COMPARE_WITH_TIMEOUT(m_chatRequests.size(), 1, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(w.state->findSession(good.id)->messages.last().content == QStringLiteral("半"), 20000);
            QVERIFY(w.state->findSession(good.id)->messages.last().isLoading);
        }

        // Delivered one after the other with no turn of the event loop between them, as input
        // queued behind a stalled main thread is.
        const QPointF at = plus->mapToScene(QPointF(plus->width() / 2, plus->height() / 2));
        QTest::mouseClick(w.window, Qt::LeftButton, {}, at.toPoint());
        // the switch's pause still shows its placeholder, over the new chat
        QQuickItem* placeholder = findInWindow(w.window, QStringLiteral("switchingPlaceholder"));
        QVERIFY(placeholder && placeholder->isVisible());
        QTest::keyClick(w.window, 'h');
        QTest::keyClick(w.window, 'i');
        QTest::keyClick(w.window, Qt::Key_Return);
        const int asked = streaming ? 2 : 1;
        QTRY_COMPARE_WITH_TIMEOUT(m_chatRequests.size(), asked, 20000);
        QCOMPARE(w.state->chatSessionCount(), qsizetype(2));
        QTRY_VERIFY_WITH_TIMEOUT(answered(*w.state, w.state->chatSessionAt(0).id, 2), 20000);
        const ChatSession& made = w.state->chatSessionAt(0);
        QVERIFY(made.id != good.id);
        QCOMPARE(w.state->currentSessionId(), std::optional<QUuid>(made.id));
        QVERIFY(!made.messages.isEmpty());
        QCOMPARE(made.messages.first().content, QStringLiteral("hi"));
        QCOMPARE(made.messages.last().content, QStringLiteral("好"));
        // The chat shown before gets nothing; an answer that streamed there keeps its text there.
        const ChatSession* before = w.state->findSession(good.id);
        for (const Message& m : before->messages)
            QVERIFY2(m.content != QStringLiteral("hi") && m.content != QStringLiteral("好"), qPrintable(m.content));
        if (streaming) {
            QVERIFY(before->messages.size() >= 3);
            QCOMPARE(before->messages.at(1).content, QStringLiteral("q"));
            QCOMPARE(before->messages.at(2).content, QStringLiteral("半"));
            QVERIFY(!before->messages.at(2).isLoading);
        } else {
            QCOMPARE(before->messages.size(), qsizetype(1));
        }
        QCOMPARE(made.messages.size(), qsizetype(2));
        QTRY_VERIFY(!placeholder->isVisible());
        // The model was asked with the new chat's history alone.
        const QJsonArray sent = m_chatRequests.last().json()["messages"].toArray();
        for (const QJsonValue& m : sent) {
            const QString content = m.toObject()["content"].toString();
            QVERIFY2(content != QStringLiteral("早") && content != QStringLiteral("半"), "the previous chat's history was sent");
        }
    }
};

TEGU_TEST_GUI_MAIN(TestSessionsSetAsideWindow)
#include "test_sessions_set_aside_window.moc"
