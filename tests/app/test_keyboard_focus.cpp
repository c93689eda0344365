// The application's own window driven from the keyboard along a user's main path: two
// messages typed and sent in a row with no click between them both reach the model, keys
// typed while an answer streams press no control, and a search engine deleted from its sheet
// leaves the keyboard with the engine in its place. Fields that take Tab are left with
// Ctrl+Tab and draw a tab typed into them where it stands, Tab reaches the navigation and
// every screen, and the control with the keyboard shows its ring, also where a closed sheet
// or alert gives it back and on the answers to a command waiting for the user.
#include "common/loopback_server.h"
#include "common/message_list_checks.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/store_write_lock.h"
#include "common/test_main.h"
#include "common/wait.h"

#include "app/content_view_model.h"
#include "app/save_status.h"
#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/chat/chat_config_form.h"
#include "views/chat/chat_screen.h"
#include "views/chat/message_list_controller.h"
#include "views/chat/session_search.h"
#include "views/chat/suggestion_editor.h"
#include "views/chat/tool_picker.h"

#include <QClipboard>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QJsonArray>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QWheelEvent>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::RecordedRequest;
using tegu::test::ScriptedReply;
using Tab = ContentViewModel::Tab;

namespace {

// The text of the last user message a chat request carries.
QString lastUserText(const RecordedRequest& request)
{
    QString out;
    for (const QJsonValue& m : request.json().value(QStringLiteral("messages")).toArray())
        if (m.toObject().value(QStringLiteral("role")).toString() == QLatin1String("user"))
            out = m.toObject().value(QStringLiteral("content")).toString();
    return out;
}

SearchEngine customEngine(const QString& name)
{
    SearchEngine e;
    e.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    e.name = name;
    e.isEnabled = true;
    e.engineType = SearchEngine::EngineType::tavily;
    e.baseURL = QStringLiteral("http://127.0.0.1:9/search");
    return e;
}

QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// An answer of about `chars` characters: paragraphs, and after each a small code block and a
// link, which are stops of the keyboard.
QString answerWithStops(int chars, int tag)
{
    QString text;
    for (int i = 0; text.size() < chars; ++i)
        text += QStringLiteral("Paragraph %1 of answer %2, words that wrap over a line or two of the chat at its usual "
                               "width. See [note %1](https://example.com/%2/%1).\n\n```text\nline %1\n```\n\n")
                    .arg(i).arg(tag);
    return text;
}

// the two keys that open a menu from the keyboard
void addMenuKeyRows()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("the menu key") << int(Qt::Key_Menu) << int(Qt::NoModifier);
    QTest::newRow("Shift+F10") << int(Qt::Key_F10) << int(Qt::ShiftModifier);
}

} // namespace

class TestKeyboardFocus : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TeguApp> m_app;
    LoopbackServer m_server;
    int m_pieceDelayMs = 0;
    // the next answer's text, event by event, each `m_partDelayMs` after the one before
    QStringList m_answerParts;
    int m_partDelayMs = 0;
    bool m_askCommand = false; // the next answer asks to run a command
    // the presses of every button of the window since they were counted last
    int m_presses = 0;
    QList<QMetaObject::Connection> m_pressWatch;

    QQuickWindow* window() const { return m_app->mainWindow(); }
    QQuickItem* focused() const { return window()->activeFocusItem(); }
    QString focusedName() const { return focused() ? focused()->objectName() : QStringLiteral("(none)"); }

    // The first shown item of that name (sheets made but closed hold names too).
    QQuickItem* shown(const QString& name) const
    {
        QQuickItem* root = window()->contentItem()->parentItem() ? window()->contentItem()->parentItem() : window()->contentItem();
        QQuickItem* found = nullptr;
        const bool ok = test::waitUntil([&] {
            const QList<QQuickItem*> items = test::shownItems(root, name);
            found = items.isEmpty() ? nullptr : items.first();
            return found != nullptr;
        });
        return ok ? found : nullptr;
    }
    // The popups (sheets, menus, alerts) the window shows.
    int openPopups() const
    {
        int open = 0;
        for (QQuickItem* layer : window()->contentItem()->childItems())
            if (layer->inherits("QQuickOverlay"))
                for (QQuickItem* item : layer->childItems())
                    open += item->inherits("QQuickPopupItem") && item->isVisible();
        return open;
    }
    void type(const QString& text) const
    {
        for (const QChar c : text)
            QTest::keyClick(window(), c.toLatin1());
    }
    // Counts the presses of every button in the window from now on.
    void countPresses()
    {
        for (const QMetaObject::Connection& c : std::as_const(m_pressWatch))
            disconnect(c);
        m_pressWatch.clear();
        m_presses = 0;
        QList<QQuickItem*> items{window()->contentItem()};
        while (!items.isEmpty()) {
            QQuickItem* item = items.takeFirst();
            if (item->inherits("QQuickAbstractButton"))
                m_pressWatch << connect(item, SIGNAL(clicked()), this, SLOT(pressed()));
            items << item->childItems();
        }
        QVERIFY(m_pressWatch.size() > 3);
    }
    ChatScreen* screen() const
    {
        QQuickItem* view = shown(QStringLiteral("chatScreen"));
        return view ? view->property("screen").value<ChatScreen*>() : nullptr;
    }
    // The chat input's text area: the field inside the "chatInput" box.
    QQuickItem* chatField() const
    {
        QQuickItem* box = shown(QStringLiteral("chatInput"));
        return box ? test::findItem(box, QStringLiteral("editorText")) : nullptr;
    }

    // A multi-line field: Tab types a tab there.
    static bool takesTab(QQuickItem* item) { return item && item->inherits("QQuickTextEdit"); }
    // The text item of the multi-line field of that name: the field, or the editor it holds.
    QQuickItem* multiLineText(const QString& name) const
    {
        QQuickItem* input = shown(name);
        if (input && !takesTab(input))
            input = test::findItem(input, QStringLiteral("editorText"));
        return takesTab(input) ? input : nullptr;
    }
    // From the stop before `input`, one real Tab (Ctrl+Tab where that stop takes tabs) into it.
    bool tabInto(QQuickItem* input) const
    {
        QQuickItem* before = input->nextItemInFocusChain(false);
        if (!before)
            return false;
        before->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window(), Qt::Key_Tab, takesTab(focused()) ? Qt::ControlModifier : Qt::NoModifier);
        return input->hasActiveFocus();
    }
    // The part of the item in sight: inside the window and every area around it that clips.
    QRectF sightOf(QQuickItem* item) const
    {
        QRectF sight = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())) & QRectF(QPointF(0, 0), window()->size());
        for (QQuickItem* around = item->parentItem(); around; around = around->parentItem())
            if (around->clip())
                sight &= around->mapRectToScene(around->clipRect());
        return sight;
    }
    // The first column of the frame, in its pixels, with ink on the line (a band of the scene,
    // its left edge on the ground); -1 for none.
    static int firstInk(const QImage& frame, const QRectF& line)
    {
        const qreal ratio = frame.devicePixelRatio();
        const int y0 = int(std::ceil(line.top() * ratio)) + 1;
        const int y1 = int(line.bottom() * ratio) - 1;
        const int x0 = int(std::ceil(line.left() * ratio)) + 1;
        const int x1 = int(line.right() * ratio) - 2;
        if (y1 <= y0 || x1 <= x0)
            return -1;
        const QColor ground = frame.pixelColor(x0, (y0 + y1) / 2);
        for (int x = x0; x < x1; ++x)
            for (int y = y0; y <= y1; ++y)
                if (test::colorDistance(frame.pixelColor(x, y), ground) > 96)
                    return x;
        return -1;
    }
    // Whether the control with the keyboard shows its ring.
    // It must be seen too: not see-through (a bar shown only under the pointer), and whole,
    // not cut by a list or pane that clips what lies outside it.
    bool ringShown() const
    {
        QQuickItem* ring = focused() ? test::findItem(focused(), QStringLiteral("focusRing")) : nullptr;
        if (!ring || !ring->isVisible() || !focused()->property("visualFocus").toBool())
            return false;
        qreal opacity = 1;
        for (QQuickItem* item = ring; item; item = item->parentItem())
            opacity *= item->opacity();
        if (opacity < 0.99)
            return false;
        const QRectF box = ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height())).adjusted(0.5, 0.5, -0.5, -0.5);
        for (QQuickItem* item = ring->parentItem(); item; item = item->parentItem())
            if (item->clip() && !item->mapRectToScene(item->clipRect()).contains(box))
                return false;
        return true;
    }
    QString ringState() const
    {
        QQuickItem* ring = focused() ? test::findItem(focused(), QStringLiteral("focusRing")) : nullptr;
        QStringList out{focusedPath()};
        for (QQuickItem* item = ring; item; item = item->parentItem()) {
            if (item->opacity() < 0.99)
                out << QStringLiteral("opacity %1 at %2").arg(item->opacity()).arg(QString::fromLatin1(item->metaObject()->className()));
            if (item != ring && item->clip()
                && !item->mapRectToScene(item->clipRect()).contains(ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height())).adjusted(0.5, 0.5, -0.5, -0.5)))
                out << QStringLiteral("cut by %1").arg(item->objectName());
        }
        if (!ring)
            out << QStringLiteral("no ring");
        return out.join(QStringLiteral("; "));
    }
    // The name of the focused control, or of the nearest named item above it, and the names of
    // the items it lies in (to tell which screen or row it belongs to).
    QString focusedPath() const
    {
        QStringList names;
        for (QQuickItem* item = focused(); item; item = item->parentItem())
            if (!item->objectName().isEmpty())
                names << item->objectName();
        return names.join(QLatin1Char('<'));
    }
    // The name of the item the shown menu (its popup item) draws as chosen, among its items whose
    // names match: the one item filled, most of its pixels standing out from the menu's ground,
    // whose text reads on the fill, and the one the menu holds as chosen; else what is wrong.
    QString drawnChosenItem(QQuickItem* menu, const QRegularExpression& names) const
    {
        QQuickItem* background = menu->parent()->property("background").value<QQuickItem*>();
        if (!background)
            return QStringLiteral("the menu has no ground");
        const QColor ground = background->property("color").value<QColor>();
        QList<QQuickItem*> entries;
        QList<QQuickItem*> items{menu};
        while (!items.isEmpty()) {
            QQuickItem* item = items.takeFirst();
            if (names.match(item->objectName()).hasMatch() && item->isVisible() && item->height() > 0)
                entries << item;
            items << item->childItems();
        }
        const QImage shot = window()->grabWindow().convertToFormat(QImage::Format_RGB32);
        QStringList filled;
        QStringList held;
        QQuickItem* chosen = nullptr;
        for (QQuickItem* entry : std::as_const(entries)) {
            const QString name = entry->objectName();
            const QRect r = test::sceneRect(entry).adjusted(4, 4, -4, -4) & shot.rect();
            int standing = 0;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    standing += test::colorDistance(shot.pixelColor(x, y), ground) > 90;
            if (standing * 2 > r.width() * r.height()) {
                filled << name;
                chosen = entry;
            }
            if (entry->property("highlighted").toBool())
                held << name;
        }
        if (filled.size() != 1 || held != filled)
            return QStringLiteral("drawn as chosen: [%1]; chosen: [%2]").arg(filled.join(','), held.join(','));
        QQuickItem* text = test::findDrawnText(chosen, chosen->property("text").toString());
        if (!text)
            return QStringLiteral("the text of %1 is not drawn").arg(filled.first());
        const test::Reading reading = test::read(shot, test::sceneRect(text));
        if (reading.ratio < 3)
            return QStringLiteral("the text of %1 reads at %2:1 on its fill").arg(filled.first()).arg(reading.ratio);
        return filled.first();
    }
    // The chat screen on `session`, with the first model chosen.
    void showSession(ChatSession session)
    {
        session.selectedModelId = m_state->models().first().id;
        m_state->setChatSessions({session});
        m_state->setCurrentSessionId(session.id);
        m_app->contentViewModel().selectTab(int(Tab::Chat));
    }
    // The chat screen on a session of one message, from the user.
    void showChatWithAMessage()
    {
        showSession(test::session(QStringLiteral("编辑"), {test::message(Message::MessageRole::user, QStringLiteral("你好"))}));
    }
    // The settings section, or the chat screen, with the sheet its opener opens (none: no sheet).
    // Sections of other screens: "#empty" a chat with no message, "#statistics" the statistics,
    // "#group" a group chat of the user and 甲, "#config" a chat with its 配置聊天 sheet open.
    void showWithSheet(const QString& section, const QString& opener)
    {
        if (section.isEmpty()) {
            showChatWithAMessage();
        } else if (section == QLatin1String("#empty")) {
            const ChatSession session = test::session(QStringLiteral("空"));
            showSession(session);
        } else if (section == QLatin1String("#config")) {
            showChatWithAMessage();
            ChatScreen* chat = screen();
            QVERIFY(chat);
            chat->sidebar()->trigger(QStringLiteral("configure"), m_state->currentSessionId()->toString());
            QVERIFY(test::waitUntil([&] { return openPopups() == 1; }));
        } else if (section == QLatin1String("#statistics")) {
            m_app->contentViewModel().selectTab(int(Tab::Statistics));
        } else if (section == QLatin1String("#group")) {
            ChatSession session = test::session(QStringLiteral("群聊"), {test::message(Message::MessageRole::user, QStringLiteral("大家好"))});
            session.selectedModelId = m_state->models().first().id;
            session.isGroupChat = true;
            session.members = {test::chatMember(QStringLiteral("用户")), test::chatMember(QStringLiteral("甲"))};
            m_state->setChatSessions({session});
            m_state->setCurrentSessionId(session.id);
            m_app->contentViewModel().selectTab(int(Tab::Chat));
        } else {
            openSection(section);
        }
        if (opener.isEmpty())
            return;
        QQuickItem* button = shown(opener);
        QVERIFY(button);
        QVERIFY(QMetaObject::invokeMethod(button, "clicked"));
        // a sheet, or an editor shown in the opener's place
        QVERIFY(test::waitUntil([&] { return openPopups() == 1 || !button->isVisible(); }));
    }
    void openSection(const QString& section)
    {
        m_app->contentViewModel().selectTab(int(Tab::Settings));
        QQuickItem* button = shown(QStringLiteral("section_") + section);
        QVERIFY(button);
        QVERIFY(QMetaObject::invokeMethod(button, "clicked"));
    }
    // Tab from the stop before the control: the control has the keyboard, with its ring.
    void reachWithTab(QQuickItem* control)
    {
        QVERIFY(control);
        QVERIFY(control->activeFocusOnTab());
        QQuickItem* before = control->nextItemInFocusChain(false); // itself when it is its sheet's only stop
        QVERIFY(before);
        before->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window(), Qt::Key_Tab, takesTab(focused()) ? Qt::ControlModifier : Qt::NoModifier);
        QVERIFY2(focused() == control, qPrintable(focusedPath()));
        QVERIFY2(test::waitUntil([&] { return ringShown(); }), qPrintable(ringState()));
    }
    // The application and its window made and shown, as at a start.
    void launch()
    {
        m_app.reset();
        m_app = std::make_unique<TeguApp>(*m_state);
        m_app->setInstallLocation(InstallLocation{});
        QVERIFY(m_app->createWindow());
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window()));
    }
    // A new chat with the command tool on, where the model's answer to the message typed asks
    // to run a command, waiting for the user. The new session's id.
    QUuid askForACommand()
    {
        m_pieceDelayMs = 0;
        const ChatSession session = test::session(QStringLiteral("命令"));
        showSession(session);
        ChatScreen* chat = screen();
        if (!chat)
            return {};
        chat->toolPicker()->toggleTool(QStringLiteral("cmd-execute"));
        QQuickItem* field = chatField();
        if (!field || !test::waitUntil([&] { return field->hasActiveFocus(); })) {
            QTest::qFail(qPrintable("the keyboard is at " + focusedPath()), __FILE__, __LINE__);
            return {};
        }
        m_askCommand = true;
        type(QStringLiteral("run it"));
        QTest::keyClick(window(), Qt::Key_Return);
        if (!shown(QStringLiteral("allowButton")))
            QTest::qFail("no command waits for the user", __FILE__, __LINE__);
        return session.id;
    }
    // Gives the control the keyboard as Tab would, and presses it with Space.
    void pressFromKeys(QQuickItem* control) const
    {
        QVERIFY(control);
        control->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY(control->hasActiveFocus());
        QTest::keyClick(window(), Qt::Key_Space);
    }

private Q_SLOTS:
    void pressed() { ++m_presses; }

    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QVERIFY(m_server.listen());
        // each answer in pieces, slow or fast as the row asks
        m_server.answerWith([this](const RecordedRequest& r) {
            QList<QJsonObject> events;
            events << ScriptedReply::chunk({{QStringLiteral("role"), QStringLiteral("assistant")}});
            if (std::exchange(m_askCommand, false)) {
                events << ScriptedReply::toolCallChunk(0, QStringLiteral("call_1"), QStringLiteral("cmd_execute"),
                                                       QStringLiteral("{\"command\":\"echo keys\"}"));
                return ScriptedReply::sse(events);
            }
            if (!m_answerParts.isEmpty()) {
                for (const QString& part : std::exchange(m_answerParts, {}))
                    events << ScriptedReply::chunk({{QStringLiteral("content"), part}});
                ScriptedReply reply = ScriptedReply::sse(events);
                // one event at a time
                QList<qsizetype> cuts;
                for (qsizetype at = reply.body.indexOf("\n\ndata: "); at >= 0; at = reply.body.indexOf("\n\ndata: ", at + 2))
                    cuts << at + 2;
                return reply.splitAt(cuts).withDelay(m_partDelayMs);
            }
            for (int i = 0; i < 8; ++i)
                events << ScriptedReply::chunk({{QStringLiteral("content"), QStringLiteral("answer to %1, part %2. ").arg(lastUserText(r)).arg(i)}});
            ScriptedReply reply = ScriptedReply::sse(events);
            return m_pieceDelayMs > 0 ? reply.splitEvery(60).withDelay(m_pieceDelayMs) : reply;
        });
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store);
        AIModel model = test::model(QStringLiteral("loopback"), true);
        model.address = m_server.url();
        model.token = QStringLiteral("sk-test");
        m_state->setModels({model});
        ChatSession session = test::session(QStringLiteral("键盘"));
        session.selectedModelId = model.id;
        m_state->setChatSessions({session});
        m_state->setCurrentSessionId(session.id);
        // a card on the MCP page and a memory on the memory page
        MCPService service;
        service.id = QUuid::createUuid();
        service.name = QStringLiteral("loopback tools");
        service.url = QStringLiteral("http://127.0.0.1:9/mcp");
        service.createdAt = test::at(test::kCreatedAtMs);
        m_state->setMCPServices({service});
        Memory memory;
        memory.id = QUuid::createUuid();
        memory.content = QStringLiteral("remembered");
        memory.isGlobal = true;
        memory.createdAt = memory.updatedAt = test::at(test::kCreatedAtMs);
        m_state->setMemories({memory});
        EmbeddingModel embedding; // the memory page shows its lists only with one
        embedding.id = QUuid::createUuid();
        embedding.name = QStringLiteral("embedding");
        embedding.address = QStringLiteral("http://127.0.0.1:9/v1/embeddings");
        embedding.model = QStringLiteral("emb");
        m_state->setEmbeddingModel(embedding);
        launch();
    }
    void cleanupTestCase() { m_app.reset(); }
    // a row that failed may leave its sheet open
    void cleanup()
    {
        for (int i = 0; i < 3 && openPopups() > 0; ++i) {
            QTest::keyClick(window(), Qt::Key_Escape);
            test::waitUntil([&] { return openPopups() == 0; }, 1000);
        }
    }

    // At a start the chat input has the keyboard: a message typed at once, with Return, reaches
    // the model, with no click and no Tab before it.
    void theInputHasTheKeyboardAtLaunch_data()
    {
        QTest::addColumn<bool>("withMessages"); // the session shown at the start has some
        QTest::newRow("an empty session") << false;
        QTest::newRow("a session with messages") << true;
    }
    void theInputHasTheKeyboardAtLaunch()
    {
        QFETCH(bool, withMessages);
        m_pieceDelayMs = 0;
        ChatSession session = test::session(QStringLiteral("启动"));
        if (withMessages)
            session.messages = {test::message(Message::MessageRole::user, QStringLiteral("earlier")),
                                test::message(Message::MessageRole::assistant, QStringLiteral("an answer"))};
        session.selectedModelId = m_state->models().first().id;
        m_state->setChatSessions({session});
        m_state->setCurrentSessionId(session.id);
        launch();
        if (QTest::currentTestFailed())
            return;
        ChatScreen* chat = screen();
        QVERIFY(chat);
        const int requests = m_server.requestCount();
        countPresses();
        type(QStringLiteral("typed at launch"));
        QTest::keyClick(window(), Qt::Key_Return);
        QVERIFY2(test::waitUntil([&] { return m_server.requestCount() > requests; }, 10000),
                 qPrintable("nothing sent; the keyboard is at " + focusedPath()));
        QCOMPARE(lastUserText(m_server.requests().at(requests)), QStringLiteral("typed at launch"));
        QVERIFY(test::waitUntil([&] { return !chat->streaming(); }, 20000));
        QCOMPARE(m_presses, 0);
        QCOMPARE(openPopups(), 0);
    }

    // A click in the input, a message, Return; while the answer streams the input is
    // disabled, and what is typed then (a space too) presses nothing; once the answer is in,
    // the input has the keyboard again, and the next message typed and sent with Return
    // reaches the model without a click.
    void twoMessagesInARowWithoutAClick_data()
    {
        QTest::addColumn<int>("pieceDelayMs"); // between the pieces of each answer
        QTest::addColumn<QString>("meanwhile"); // typed while the first answer streams
        QTest::newRow("a fast answer") << 0 << "";
        QTest::newRow("a slow answer") << 40 << "";
        QTest::newRow("typing while it streams") << 60 << "typed meanwhile, with spaces";
    }
    void twoMessagesInARowWithoutAClick()
    {
        QFETCH(int, pieceDelayMs);
        QFETCH(QString, meanwhile);
        m_pieceDelayMs = pieceDelayMs;
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        ChatScreen* chat = screen();
        QVERIFY(chat);
        QQuickItem* field = chatField();
        QVERIFY(field);
        const int requests = m_server.requestCount();
        const auto answered = [&] {
            return test::waitUntil([&] { return m_server.requestCount() > requests && !chat->streaming(); }, 20000);
        };
        countPresses();

        // the user's one click, in the input
        QTest::mouseClick(window(), Qt::LeftButton, {}, test::sceneRect(field).center());
        QVERIFY(test::waitUntil([&] { return field->hasActiveFocus(); }));
        type(QStringLiteral("first message"));
        QTest::keyClick(window(), Qt::Key_Return);
        QVERIFY(test::waitUntil([&] { return m_server.requestCount() > requests; }, 20000));
        if (!meanwhile.isEmpty()) {
            QVERIFY2(chat->streaming(), "the answer came before anything was typed meanwhile");
            type(meanwhile);
            QVERIFY2(chat->streaming(), "the answer came before all was typed meanwhile");
        }
        QVERIFY(answered());
        QCOMPARE(lastUserText(m_server.requests().at(requests)), QStringLiteral("first message"));
        QCOMPARE(m_presses, 0);
        QCOMPARE(openPopups(), 0);

        // no click: the input has the keyboard back
        QVERIFY2(test::waitUntil([&] { return field->hasActiveFocus(); }), qPrintable("the keyboard is at " + focusedName()));
        type(QStringLiteral("second message"));
        QTest::keyClick(window(), Qt::Key_Return);
        QVERIFY(test::waitUntil([&] { return m_server.requestCount() > requests + 1 && !chat->streaming(); }, 20000));
        // keys typed while the input was disabled went into it or nowhere
        const QString second = lastUserText(m_server.requests().at(requests + 1));
        QVERIFY2(second == QLatin1String("second message") || second == meanwhile + QLatin1String("second message"),
                 qPrintable(second));
        QCOMPARE(m_presses, 0);
        QCOMPARE(openPopups(), 0);
        QVERIFY(field->hasActiveFocus());
    }

    // The keyboard alone, no pointer at all, on a user's main path. At a start: a message typed
    // and sent with Return, and as soon as its answer is in a second one; both reach the model
    // in their order and both are drawn. Then Shift+Tab into the list, Up, Tab out of it again:
    // the keyboard ends in the input and what is typed there is sent whole. Then "+" reached by
    // Tab and pressed with Space: a new chat, the keyboard in its input, what is typed sent there.
    void theKeyboardAloneChats()
    {
        m_pieceDelayMs = 15;
        ChatSession session = test::session(QStringLiteral("只用键盘"));
        session.selectedModelId = m_state->models().first().id;
        m_state->setChatSessions({session});
        m_state->setCurrentSessionId(session.id);
        launch();
        if (QTest::currentTestFailed())
            return;
        ChatScreen* chat = screen();
        QVERIFY(chat);
        const int requests = m_server.requestCount();
        countPresses();
        const auto sendTyped = [&](const QString& text) {
            type(text);
            QTest::keyClick(window(), Qt::Key_Return);
        };
        const auto answered = [&](int sent) {
            return test::waitUntil([&] { return m_server.requestCount() >= requests + sent && !chat->streaming(); }, 20000);
        };
        // the user's messages of the session, in order, each drawn in the list's view
        const auto shownUserMessages = [&](const QUuid& id) {
            QStringList texts;
            QQuickItem* list = shown(QStringLiteral("messageList"));
            const ChatSession* s = m_state->findSession(id);
            for (const Message& m : s ? s->messages : QList<Message>{}) {
                if (m.role != Message::MessageRole::user)
                    continue;
                QQuickItem* row = list ? test::findItem(list, QStringLiteral("messageRow_") + m.id.toString(QUuid::WithoutBraces).toUpper())
                                       : nullptr;
                texts << ((row && row->isVisible() && test::sceneRect(list).intersects(test::sceneRect(row))) ? m.content
                                                                                                              : QStringLiteral("(not drawn) ") + m.content);
            }
            return texts;
        };

        sendTyped(QStringLiteral("first message"));
        QVERIFY2(answered(1), qPrintable("the first message is not answered; the keyboard is at " + focusedPath()));
        sendTyped(QStringLiteral("second message"));
        QVERIFY2(answered(2), qPrintable("the second message is not answered; the keyboard is at " + focusedPath()));
        QCOMPARE(lastUserText(m_server.requests().at(requests)), QStringLiteral("first message"));
        QCOMPARE(lastUserText(m_server.requests().at(requests + 1)), QStringLiteral("second message"));
        QTRY_COMPARE_WITH_TIMEOUT(shownUserMessages(session.id),
                                  QStringList({QStringLiteral("first message"), QStringLiteral("second message")}), 10000);

        // into the list and out of it again, by the keyboard
        QQuickItem* list = shown(QStringLiteral("messageList"));
        QVERIFY(list);
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY2(focused() == list, qPrintable(focusedPath()));
        QTest::keyClick(window(), Qt::Key_Up);
        QVERIFY2(focused() == list, qPrintable(focusedPath()));
        for (int i = 0; i < 12 && focused() && (list->isAncestorOf(focused()) || focused() == list); ++i)
            QTest::keyClick(window(), Qt::Key_Tab);
        QVERIFY2(focused() == chatField(), qPrintable("after Tab out of the list the keyboard is at " + focusedPath()));
        sendTyped(QStringLiteral("third message"));
        QVERIFY2(answered(3), qPrintable("the third message is not answered; the keyboard is at " + focusedPath()));
        QCOMPARE(lastUserText(m_server.requests().at(requests + 2)), QStringLiteral("third message"));
        QTRY_COMPARE_WITH_TIMEOUT(shownUserMessages(session.id).value(2), QStringLiteral("third message"), 10000);
        QCOMPARE(m_presses, 0);

        // "+" by Tab, Space, then typing: a new chat that gets the message
        QQuickItem* plus = shown(QStringLiteral("newChatButton"));
        QVERIFY(plus);
        for (int i = 0; i < 40 && focused() != plus; ++i)
            QTest::keyClick(window(), Qt::Key_Tab, takesTab(focused()) ? Qt::ControlModifier : Qt::NoModifier);
        QVERIFY2(focused() == plus, qPrintable(focusedPath()));
        QTest::keyClick(window(), Qt::Key_Space);
        QVERIFY(test::waitUntil([&] { return m_state->currentSessionId() && *m_state->currentSessionId() != session.id; }));
        const QUuid added = *m_state->currentSessionId();
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }),
                 qPrintable("after the new chat the keyboard is at " + focusedPath()));
        sendTyped(QStringLiteral("in a new chat"));
        QVERIFY2(answered(4), qPrintable("the new chat's message is not answered; the keyboard is at " + focusedPath()));
        QCOMPARE(lastUserText(m_server.requests().at(requests + 3)), QStringLiteral("in a new chat"));
        // the new chat's request carries none of the first chat's messages
        QVERIFY(!m_server.requests().at(requests + 3).body.contains("first message"));
        QTRY_COMPARE_WITH_TIMEOUT(shownUserMessages(added), QStringList{QStringLiteral("in a new chat")}, 10000);
        QCOMPARE(shownUserMessages(session.id).size(), 3);
    }

    // The menu key or Shift+F10 on a user's message in the list opens its small menu of 编辑
    // and 重新生成, drawn inside the window; Escape closes it and leaves the keyboard on the
    // list, on that message; 编辑 chosen from the keys opens the edit sheet on its text, and
    // the sheet closed gives the keyboard back to the list.
    void theMenuKeyOpensAUserMessagesActions_data()
    {
        addMenuKeyRows();
    }
    void theMenuKeyOpensAUserMessagesActions()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        const Message asked = test::message(Message::MessageRole::user, QStringLiteral("问一个问题"));
        const Message answer = test::message(Message::MessageRole::assistant, QStringLiteral("一个回答"));
        const ChatSession session = test::session(QStringLiteral("菜单"), {asked, answer});
        showSession(session);
        ChatScreen* chat = screen();
        QVERIFY(chat);
        QQuickItem* list = shown(QStringLiteral("messageList"));
        QVERIFY(list);
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        const QString askedKey = asked.id.toString(QUuid::WithoutBraces).toUpper();
        const auto current = [&] { return chat->messageList()->property("currentMessage").toString(); };
        // into the list, on the newest message; up to the question
        QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY2(focused() == list, qPrintable(focusedPath()));
        QTest::keyClick(window(), Qt::Key_Up);
        QCOMPARE(current(), askedKey);
        const auto openMenu = [&]() -> QQuickItem* {
            QTest::keyClick(window(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
            QQuickItem* menu = nullptr;
            test::waitUntil([&] { return (menu = test::openPopupItem(window(), QStringLiteral("messageActionsMenu"))) != nullptr; });
            return menu;
        };
        QQuickItem* menu = openMenu();
        QVERIFY2(menu, "no menu opened");
        QCOMPARE(openPopups(), 1);
        // its two items, with their texts, inside the window
        QStringList items;
        for (const QString& name : {QStringLiteral("editItem"), QStringLiteral("regenerateItem")}) {
            QQuickItem* item = test::findItem(menu, name);
            QVERIFY2(item && item->isVisible() && item->height() > 0, qPrintable(name));
            QVERIFY(QRect(QPoint(0, 0), window()->size()).contains(test::sceneRect(item)));
            items << item->property("text").toString();
        }
        QCOMPARE(items, QStringList({QStringLiteral("编辑"), QStringLiteral("重新生成")}));

        // Escape: closed, the keyboard on the list, on the question still
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY(test::waitUntil([&] { return openPopups() == 0; }));
        QVERIFY2(test::waitUntil([&] { return focused() == list; }), qPrintable(focusedPath()));
        QCOMPARE(current(), askedKey);
        QCOMPARE(m_state->findSession(session.id)->messages.size(), 2);

        // again, down to 编辑 and Return: the edit sheet on the question's text
        menu = openMenu();
        QVERIFY2(menu, "no menu opened the second time");
        for (int i = 0; i < 4 && focusedName() != QLatin1String("editItem"); ++i)
            QTest::keyClick(window(), Qt::Key_Down);
        QVERIFY2(focusedName() == QLatin1String("editItem"), qPrintable(focusedPath()));
        QTest::keyClick(window(), Qt::Key_Return);
        QQuickItem* editor = shown(QStringLiteral("editor"));
        QVERIFY(editor);
        QCOMPARE(editor->property("text").toString(), asked.content);
        QCOMPARE(openPopups(), 1);
        QCOMPARE(m_state->findSession(session.id)->messages.size(), 2);
        // the sheet closed: the keyboard back on the list, on the question
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY(test::waitUntil([&] { return openPopups() == 0; }));
        QVERIFY2(test::waitUntil([&] { return focused() == list; }), qPrintable(focusedPath()));
        QCOMPARE(current(), askedKey);
    }

    // An answer streams after long earlier answers; Shift+Tab from the input takes the list, its
    // ring on the streaming answer, and the list goes on following the answer's end: its newest
    // line is drawn in view until the answer ends, also with End pressed meanwhile.
    void shiftTabDuringAStreamKeepsTheEnd_data()
    {
        QTest::addColumn<bool>("endMidway");
        QTest::newRow("Shift+Tab") << false;
        QTest::newRow("Shift+Tab, then End") << true;
    }
    void shiftTabDuringAStreamKeepsTheEnd()
    {
        QFETCH(bool, endMidway);
        QList<Message> earlier;
        for (int k = 0; k < 6; ++k)
            earlier << test::message(k % 2 ? Message::MessageRole::assistant : Message::MessageRole::user,
                                     k % 2 ? answerWithStops(8000, k) : QStringLiteral("question %1").arg(k));
        const ChatSession session = test::session(QStringLiteral("流式"), earlier);
        showSession(session);
        ChatScreen* chat = screen();
        QVERIFY(chat);
        MessageListController* rows = chat->messageList();
        QQuickItem* list = shown(QStringLiteral("messageList"));
        QVERIFY(list);
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        // about 20 KB in 70 events over about 10 s, each line ended by its mark
        const QString words = QStringLiteral("Words of the streamed answer that wrap over the width of the chat now and then. ");
        for (int i = 0; i < 70; ++i)
            m_answerParts << words.repeated(3) + QStringLiteral("MARK%1\n\n").arg(i, 3, 10, QLatin1Char('0'));
        m_partDelayMs = 140;
        type(QStringLiteral("stream please"));
        QTest::keyClick(window(), Qt::Key_Return);
        const auto answer = [&]() -> const Message* {
            const ChatSession* s = m_state->findSession(session.id);
            return s && s->messages.size() == earlier.size() + 2 ? &s->messages.last() : nullptr;
        };
        const auto newestMark = [&] {
            const QString text = answer() ? answer()->content : QString();
            const qsizetype at = text.lastIndexOf(QLatin1String("MARK"));
            return at < 0 ? QString() : text.mid(at, 7);
        };
        QVERIFY(test::waitUntil([&] { return newestMark() >= QLatin1String("MARK004"); }, 20000));
        QVERIFY(chat->streaming());
        const QString answerKey = idText(answer()->id);

        QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY2(focused() == list, qPrintable(focusedPath()));
        QCOMPARE(rows->currentMessage(), answerKey);
        QVERIFY(rows->keyboardOnList());
        int looks = 0;
        for (; chat->streaming(); ++looks) {
            if (endMidway && looks == 20)
                QTest::keyClick(window(), Qt::Key_End);
            const QString mark = newestMark();
            QVERIFY2(test::waitUntil([&] { return test::markerInView(list, mark) && test::rowEndInView(list, answerKey); }, 1500)
                         || !chat->streaming(),
                     qPrintable(QStringLiteral("look %1: %2 is not drawn in view; the list at y %3, %4 the end")
                                    .arg(looks).arg(mark).arg(list->property("contentY").toReal())
                                    .arg(list->property("followEnd").toBool() ? "following" : "not following")));
            QTest::qWait(100);
        }
        QVERIFY2(looks >= 30, qPrintable(QStringLiteral("the answer ended after %1 looks").arg(looks)));
        QVERIFY(test::rowEndInView(list, answerKey));
        QVERIFY2(focused() == list, qPrintable(focusedPath()));
        QCOMPARE(rows->currentMessage(), answerKey);
        QVERIFY(rows->keyboardOnList());
    }

    // Shift+Tab from the input rings the newest message; a second one leaves the list at once,
    // for the sidebar, past all that message's links and code blocks, and the view stays where
    // it was. Tab from the ring walks into the message's controls, and Shift+Tab from the first
    // one is back on the ring.
    void shiftTabTwiceFromTheInputReachesTheSidebar()
    {
        const Message asked = test::message(Message::MessageRole::user, QStringLiteral("links please"));
        const Message answer = test::message(Message::MessageRole::assistant, answerWithStops(6000, 1));
        showSession(test::session(QStringLiteral("链接"), {asked, answer}));
        ChatScreen* chat = screen();
        QVERIFY(chat);
        QQuickItem* list = shown(QStringLiteral("messageList"));
        QVERIFY(list);
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        QVERIFY(test::waitUntil([&] { return test::rowEndInView(list, idText(answer.id)); }));
        QTest::qWait(200);
        const qreal viewAt = list->property("contentY").toReal();

        QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY2(focused() == list, qPrintable(focusedPath()));
        QCOMPARE(chat->messageList()->currentMessage(), idText(answer.id));
        QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY2(focusedPath().contains(QLatin1String("sessionSidebar")), qPrintable(focusedPath()));
        QVERIFY2(test::waitUntil([&] { return ringShown(); }), qPrintable(ringState()));
        QTest::qWait(100);
        QCOMPARE(list->property("contentY").toReal(), viewAt);

        // back in: Tab into the message's first control, Shift+Tab back to the ring
        QTest::keyClick(window(), Qt::Key_Tab);
        QVERIFY2(focused() == list, qPrintable(focusedPath()));
        QTest::keyClick(window(), Qt::Key_Tab);
        QQuickItem* row = test::messageRowOf(focused());
        QVERIFY2(row && row->objectName().startsWith(QStringLiteral("messageRow_") + idText(answer.id)), qPrintable(focusedPath()));
        QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY2(focused() == list, qPrintable(focusedPath()));
        QVERIFY(chat->messageList()->keyboardOnList());
        QCOMPARE(chat->messageList()->currentMessage(), idText(answer.id));
    }

    // A code block's 展开 pressed with Space keeps the keyboard: the block opens, the control (收起
    // now, at the block's end) has the keyboard in view with its ring, and Space again folds the
    // block, the keyboard on 展开 again. The block lies in one piece or over several.
    void spaceOpensAndFoldsACodeBlock_data()
    {
        QTest::addColumn<int>("codeLines");
        QTest::newRow("a block in one piece") << 40;
        QTest::newRow("a block in parts") << 1500;
    }
    void spaceOpensAndFoldsACodeBlock()
    {
        QFETCH(int, codeLines);
        QStringList lines;
        for (int i = 0; i < codeLines; ++i)
            lines << QStringLiteral("value_%1 = compute(%1)  # step %1").arg(i);
        QString text;
        for (int i = 0; i < 6; ++i)
            text += QStringLiteral("Paragraph %1 before the program, plain words that wrap over a line or two.\n\n").arg(i);
        text += QStringLiteral("```python\n") + lines.join(QLatin1Char('\n')) + QStringLiteral("\n```\n\n");
        for (int i = 0; i < 6; ++i)
            text += QStringLiteral("Paragraph %1 after the program, plain words that wrap over a line or two.\n\n").arg(i);
        showSession(test::session(QStringLiteral("代码"), {test::message(Message::MessageRole::user, QStringLiteral("code please")),
                                                          test::message(Message::MessageRole::assistant, text)}));
        QQuickItem* list = shown(QStringLiteral("messageList"));
        QVERIFY(list);
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY2(focused() == list, qPrintable(focusedPath()));
        for (int i = 0; i < 40 && focusedName() != QLatin1String("expandButton"); ++i) {
            QTest::keyClick(window(), Qt::Key_Tab);
            QTest::qWait(20);
        }
        QCOMPARE(focusedName(), QStringLiteral("expandButton"));
        const QString folded = QStringLiteral("展开（共%1行）").arg(codeLines);
        QVERIFY(test::findShownText(focused(), folded));
        // each press: the keyboard on the fold control, which says what the next press does, ringed in view
        const auto pressed = [&](const QString& says) -> QString {
            QTest::keyClick(window(), Qt::Key_Space);
            test::waitUntil([&] { return focusedName() == QLatin1String("expandButton") && test::findShownText(focused(), says)
                                         && ringShown(); }, 5000);
            if (focusedName() != QLatin1String("expandButton") || !test::findShownText(focused(), says))
                return QStringLiteral("the keyboard is at %1, not on %2").arg(focusedPath(), says);
            return ringShown() ? QString() : ringState();
        };
        QCOMPARE(pressed(QStringLiteral("收起")), QString());
        QCOMPARE(pressed(folded), QString());
        QCOMPARE(pressed(QStringLiteral("收起")), QString());
    }

    // 搜索聊天 from the keyboard: the typed text lists the sessions that hold it, the first drawn
    // as chosen; Down draws the next one chosen, Tab reaches the close button and the rows, each
    // ringed, and Return in the field opens the chosen hit: its session shown with the hit in
    // view, the keyboard in the input, where typing goes on.
    void aSearchHitChosenByDownAndReturn_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void aSearchHitChosenByDownAndReturn()
    {
        QFETCH(bool, dark);
        const AppState::Theme theme = m_state->theme();
        const auto restore = qScopeGuard([&] { m_state->setTheme(theme); });
        m_state->setTheme(dark ? AppState::Theme::dark : AppState::Theme::light);
        ChatSession first = test::session(QStringLiteral("第一个"), {test::message(Message::MessageRole::user, QStringLiteral("needle in the first"))});
        ChatSession second = test::session(QStringLiteral("第二个"), {test::message(Message::MessageRole::user, QStringLiteral("needle in the second"))});
        ChatSession home = test::session(QStringLiteral("起点"), {test::message(Message::MessageRole::user, QStringLiteral("nothing here"))});
        for (ChatSession* s : {&first, &second, &home})
            s->selectedModelId = m_state->models().first().id;
        m_state->setChatSessions({first, second, home});
        m_state->setCurrentSessionId(home.id);
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        ChatScreen* chat = screen();
        QVERIFY(chat);
        chat->input()->setText(QString()); // what the row before typed
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        pressFromKeys(shown(QStringLiteral("searchButton")));
        QQuickItem* field = shown(QStringLiteral("searchField"));
        QVERIFY(field);
        QVERIFY2(test::waitUntil([&] { return field->hasActiveFocus(); }), qPrintable(focusedPath()));
        type(QStringLiteral("needle"));
        QVERIFY(test::waitUntil([&] { return chat->search()->resultList().size() == 2; }));
        QQuickItem* dialog = test::openPopupItem(window(), QStringLiteral("searchDialog"));
        QVERIFY(dialog);
        // the rows drawn filled as chosen, by the pixels at their left edge
        const auto drawnChosen = [&] {
            QTest::qWait(50);
            const QImage shot = window()->grabWindow().convertToFormat(QImage::Format_RGB32);
            QQuickItem* row0 = test::findItem(dialog, QStringLiteral("searchResult_0"));
            QQuickItem* row1 = test::findItem(dialog, QStringLiteral("searchResult_1"));
            if (!row0 || !row1)
                return -2;
            const QColor ground = shot.pixelColor(test::sceneRect(dialog).bottomLeft() + QPoint(6, -6));
            const auto filled = [&](QQuickItem* row) {
                return test::colorDistance(shot.pixelColor(test::sceneRect(row).topLeft() + QPoint(6, 6)), ground) > 30;
            };
            return filled(row0) && !filled(row1) ? 0 : !filled(row0) && filled(row1) ? 1 : -1;
        };
        QCOMPARE(drawnChosen(), 0);
        QTest::keyClick(window(), Qt::Key_Down);
        QCOMPARE(drawnChosen(), 1);
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        QVERIFY(window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/search_chosen_by_keys_%1.png").arg(dark ? "dark" : "light")));
        // the other stops ringed, then back in the field
        QTest::keyClick(window(), Qt::Key_Tab);
        QCOMPARE(focusedName(), QStringLiteral("closeSearch"));
        QVERIFY2(ringShown(), qPrintable(ringState()));
        QTest::keyClick(window(), Qt::Key_Tab);
        QVERIFY2(focusedName().startsWith(QLatin1String("searchResult_")), qPrintable(focusedPath()));
        QVERIFY2(ringShown(), qPrintable(ringState()));
        field->forceActiveFocus(Qt::BacktabFocusReason);
        QCOMPARE(drawnChosen(), 1);

        const SessionSearch::Result hit = chat->search()->resultList().value(1);
        QTest::keyClick(window(), Qt::Key_Return);
        QVERIFY(test::waitUntil([&] { return m_state->currentSessionId() == hit.sessionId && openPopups() == 0; }));
        QQuickItem* list = shown(QStringLiteral("messageList"));
        const ChatSession* opened = m_state->findSession(hit.sessionId);
        QVERIFY(opened);
        QVERIFY(test::waitUntil([&] { return test::markerInView(list, opened->messages.first().content); }));
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        type(QStringLiteral("after"));
        QCOMPARE(chat->input()->text(), QStringLiteral("after"));
    }

    // A draft typed in the input stays with its chat; the chat shown again after another screen
    // brings it back with the caret at its end, where typing goes on.
    void aDraftShownAgainTakesTypingAtItsEnd()
    {
        showChatWithAMessage();
        ChatScreen* chat = screen();
        QVERIFY(chat);
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        // what an earlier test left in the input goes
        QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(window(), Qt::Key_Delete);
        type(QStringLiteral("draft abc"));
        QCOMPARE(chat->input()->text(), QStringLiteral("draft abc"));
        m_app->contentViewModel().selectTab(int(Tab::Settings));
        QVERIFY(shown(QStringLiteral("section_general")));
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        chat = screen();
        QVERIFY(chat);
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus()
                                             && chatField()->property("text").toString() == QLatin1String("draft abc"); }),
                 qPrintable(focusedPath()));
        type(QStringLiteral("X1"));
        QCOMPARE(chatField()->property("text").toString(), QStringLiteral("draft abcX1"));
    }

    // ⓘ of an engine the user added, pressed from the keyboard, then 删除 in its sheet: the
    // sheet closes with the keyboard on the ⓘ of the engine now in the deleted one's place
    // (of the one before it, for the last), and Tab and Shift+Tab go on from there in the list.
    void deletingAnEngineFromItsSheetKeepsTheKeyboardInTheList_data()
    {
        QTest::addColumn<int>("deleted"); // of the three added engines
        QTest::addColumn<int>("inPlace");
        QTest::addColumn<QString>("next"); // after its ⓘ: an engine's switch, or the add button
        QTest::newRow("the first") << 0 << 1 << "engine C";
        QTest::newRow("the last") << 2 << 1 << "";
    }
    void deletingAnEngineFromItsSheetKeepsTheKeyboardInTheList()
    {
        QFETCH(int, deleted);
        QFETCH(int, inPlace);
        QFETCH(QString, next);
        QList<SearchEngine> engines = SearchEngine::defaultEngines();
        QList<SearchEngine> added;
        for (const char* name : {"engine A", "engine B", "engine C"})
            added << customEngine(QString::fromLatin1(name));
        m_state->setSearchEngines(engines + added);
        m_app->contentViewModel().selectTab(int(Tab::Settings));
        QQuickItem* section = shown(QStringLiteral("section_tools"));
        QVERIFY(section);
        QVERIFY(QMetaObject::invokeMethod(section, "clicked"));
        const auto infoOf = [&](const SearchEngine& e) { return QStringLiteral("engineInfoButton_") + e.id; };
        const auto switchOf = [&](const SearchEngine& e) { return QStringLiteral("engineSwitch_") + e.id; };
        QQuickItem* info = shown(infoOf(added[deleted]));
        QVERIFY(info);

        // reached from the keyboard: Shift+Tab from the switch of the same engine
        QQuickItem* engineSwitch = shown(switchOf(added[deleted]));
        QVERIFY(engineSwitch);
        engineSwitch->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window(), Qt::Key_Tab);
        QCOMPARE(focusedName(), infoOf(added[deleted]));
        QTest::keyClick(window(), Qt::Key_Space);
        QQuickItem* remove = shown(QStringLiteral("deleteEngineButton"));
        QVERIFY(remove);
        QVERIFY(test::waitUntil([&] { return openPopups() == 1; }));
        remove->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window(), Qt::Key_Space);
        QVERIFY(test::waitUntil([&] { return openPopups() == 0; }));
        QCOMPARE(m_state->searchEngines().size(), engines.size() + 2);

        QVERIFY2(test::waitUntil([&] { return focusedName() == infoOf(added[inPlace]); }),
                 qPrintable("the keyboard is at " + focusedName()));
        QTest::keyClick(window(), Qt::Key_Backtab);
        QCOMPARE(focusedName(), switchOf(added[inPlace]));
        QTest::keyClick(window(), Qt::Key_Tab);
        QCOMPARE(focusedName(), infoOf(added[inPlace]));
        QTest::keyClick(window(), Qt::Key_Tab);
        QCOMPARE(focusedName(), next.isEmpty() ? QStringLiteral("addSearchEngineButton") : switchOf(added[2]));
    }
    // An engine's ⓘ with the keyboard, the page wheel-scrolled until its cell is far out of
    // view: the keyboard keeps its place, and Tab goes on from it to the next engine.
    void wheelingTheEnginesAwayKeepsTheKeyboardsPlace()
    {
        QList<SearchEngine> added;
        for (int i = 0; i < 120; ++i)
            added << customEngine(QStringLiteral("engine %1").arg(i, 3, 10, QLatin1Char('0')));
        m_state->setSearchEngines(added);
        openSection(QStringLiteral("tools"));
        QPointer<QQuickItem> info = shown(QStringLiteral("engineInfoButton_") + added[0].id); // let go of, it goes
        QVERIFY(info);
        info->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY(ringShown());
        QQuickItem* scroller = shown(QStringLiteral("settingsScroll"));
        QVERIFY(scroller);
        const QPoint at(test::sceneRect(scroller).left() + 12, test::sceneRect(scroller).center().y()); // on the page's margin
        QElapsedTimer since;
        since.start();
        for (int i = 0; i < 60; ++i) {
            QWheelEvent event(at, window()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            event.setTimestamp(ulong(since.elapsed()) + 1000);
            QCoreApplication::sendEvent(window(), &event);
            QTest::qWait(30);
        }
        QVERIFY2(!info || !info->isVisible() || test::sceneRect(info).bottom() < test::sceneRect(scroller).top() - scroller->height(),
                 "the page did not scroll the engine far away");
        QTest::qWait(100);
        QVERIFY2(focusedName() == QStringLiteral("engineInfoButton_") + added[0].id, qPrintable(focusedPath()));
        QTest::keyClick(window(), Qt::Key_Tab);
        QVERIFY2(focusedName() == QStringLiteral("engineSwitch_") + added[1].id, qPrintable(focusedPath()));
        m_state->setSearchEngines(SearchEngine::defaultEngines());
    }
    // In a field that takes Tab, Ctrl+Tab and Ctrl+Shift+Tab move on and back, and Shift+Tab
    // leaves backwards; none of them types into the field.
    void ctrlTabLeavesFieldsThatTakeTab_data()
    {
        QTest::addColumn<QString>("section"); // of the settings; none: the chat screen
        QTest::addColumn<QString>("opener");  // the button that opens the field's sheet; none: no sheet
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("next");     // Ctrl+Tab's control
        QTest::addColumn<QString>("previous"); // Shift+Tab's control
        QTest::newRow("the chat input") << "" << "" << "chatInput" << "attachmentButton" << "messageList";
        QTest::newRow("编辑消息") << "" << "editButton" << "editor" << "cancelEdit" << "confirmEdit";
        QTest::newRow("新增快捷短语 内容") << "chat" << "addQuickPhraseButton" << "quickPhraseValueField" << "cancelQuickPhraseButton" << "quickPhraseTitleField";
        QTest::newRow("添加记忆") << "memory" << "addGlobalMemoryButton" << "newMemoryEditorArea" << "globalScopeButton" << "saveNewMemoryButton";
        QTest::newRow("a memory's editor") << "memory" << "editMemoryButton" << "memoryEditorArea" << "saveMemoryEditButton" << "addGlobalMemoryButton";
        QTest::newRow("智能体 提示词") << "agents" << "addAgentButton" << "agentPromptField" << "agentSubAgentSwitch" << "agentDescriptionField";
        QTest::newRow("MCP 自定义 Header") << "mcp" << "addMCPServiceButton" << "mcpHeadersField" << "mode_SSE" << "mcpUrlField";
        QTest::newRow("MCP JSON 模式") << "mcp" << "mcpJsonButton" << "mcpJsonText" << "cancelJsonButton" << "closeJsonEditorButton";
        QTest::newRow("ACP 环境变量") << "acp" << "addACPButton" << "acpEnvEditorArea" << "cancelACPButton" << "acpArgsField";
        QTest::newRow("TTS 请求 Body") << "audio" << "addCustomTTSButton" << "customTTSRequestBodyField" << "customTTSResponsePathField" << "customTTSApiTokenField";
        QTest::newRow("模型 额外请求参数") << "models" << "addCustomModelButton" << "modelExtraParamsField" << "cancelModelButton" << "modelContextLengthField";
        QTest::newRow("排除的域名") << "tools" << "" << "settingEditor_searchExcludedHostnames" << "settingSwitch_default:web-content" << "settingField_searchResultCount";
    }
    void ctrlTabLeavesFieldsThatTakeTab()
    {
        QFETCH(QString, section);
        QFETCH(QString, opener);
        QFETCH(QString, field);
        QFETCH(QString, next);
        QFETCH(QString, previous);
        showWithSheet(section, opener);
        if (QTest::currentTestFailed())
            return;
        QQuickItem* input = shown(field);
        QVERIFY(input);
        if (field == QLatin1String("chatInput"))
            input = chatField();
        input->forceActiveFocus();
        QVERIFY(test::waitUntil([&] { return input->hasActiveFocus(); }));
        type(QStringLiteral("ab"));
        const QString text = input->property("text").toString();
        QVERIFY(text.contains(QStringLiteral("ab")));

        QTest::keyClick(window(), Qt::Key_Tab, Qt::ControlModifier);
        QVERIFY2(focusedName() == next, qPrintable(focusedPath()));
        // a button shows its ring, a field its cursor
        QVERIFY(focused()->inherits("QQuickTextInput") ? focused()->property("cursorVisible").toBool() : ringShown());
        QTest::keyClick(window(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY2(input->hasActiveFocus(), qPrintable(focusedPath()));
        QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY2(focusedName() == previous, qPrintable(focusedPath()));
        QCOMPARE(input->property("text").toString(), text);
        if (!opener.isEmpty()) {
            QTest::keyClick(window(), Qt::Key_Escape);
            QVERIFY(test::waitUntil([&] { return openPopups() == 0; }));
        }
    }

    // Tab reaches the main navigation and the shown screen's controls, on every screen, and
    // Space on a navigation button shows its screen; the chat screen gives its input the
    // keyboard as it shows, and again as another session is shown.
    void tabReachesTheNavigationAndEveryScreen()
    {
        Action action; // the actions screen lists it
        action.id = QUuid::createUuid();
        action.name = QStringLiteral("动作一");
        action.createdAt = test::at(test::kCreatedAtMs);
        m_state->setActions({action});
        const QStringList screens{QStringLiteral("chatScreen"), QStringLiteral("actionsScreen"),
                                  QStringLiteral("statisticsScreen"), QStringLiteral("settingsScreen")};
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        QVERIFY(shown(QStringLiteral("chatScreen")));
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        for (int tab = 0; tab < 4; ++tab) {
            // from the screen shown, Tab on to the next screen's button, with its ring, and Space
            const int target = (tab + 1) % 4;
            const QString button = QStringLiteral("sidebarButton%1").arg(target);
            bool inScreen = false;
            int presses = 0;
            // once round the chain: through the screen's controls to the navigation
            for (; presses < 80 && !(inScreen && focusedPath().startsWith(QStringLiteral("navKey<") + button)); ++presses) {
                // a multi-line field takes Tab: Ctrl+Tab leaves it
                QTest::keyClick(window(), Qt::Key_Tab, takesTab(focused()) ? Qt::ControlModifier : Qt::NoModifier);
                inScreen = inScreen || focusedPath().contains(screens[tab]);
            }
            QVERIFY2(focusedPath().startsWith(QStringLiteral("navKey<") + button), qPrintable(focusedPath()));
            QVERIFY2(inScreen, qPrintable(screens[tab] + QStringLiteral(": no control reached")));
            QVERIFY(ringShown());
            QTest::keyClick(window(), Qt::Key_Space);
            QVERIFY(shown(screens[target]));
            QCOMPARE(m_app->contentViewModel().selectedTab(), target);
            if (target == 0)
                QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        }
        // Shift+Tab leaves the chat input backwards, into the navigation or the sessions
        QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY2(!chatField()->hasActiveFocus(), qPrintable(focusedPath()));

        // another session shown with a click on its row: the input has the keyboard
        ChatSession other = test::session(QStringLiteral("另一个"));
        m_state->setChatSessions(QList<ChatSession>{m_state->chatSessionAt(0), other});
        QQuickItem* row = nullptr;
        QVERIFY(test::waitUntil([&] {
            for (QQuickItem* r : test::shownItems(window()->contentItem(), QStringLiteral("sessionRow_1")))
                row = r;
            return row != nullptr;
        }));
        QTest::mouseClick(window(), Qt::LeftButton, {}, test::sceneRect(row).center());
        QVERIFY2(test::waitUntil([&] { return chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
    }

    // A Tab stop shows its ring while it has the keyboard from the keyboard.
    void ringsOnTabStops_data()
    {
        QTest::addColumn<QString>("section"); // of the settings; none: the chat screen
        QTest::addColumn<QString>("opener");  // the button that opens the control's sheet; none: no sheet
        QTest::addColumn<QString>("control");
        QTest::newRow("input toolbar: +") << "" << "" << "attachmentButton";
        QTest::newRow("input toolbar: model") << "" << "" << "modelPill";
        QTest::newRow("input toolbar: tools") << "" << "" << "toolsPill";
        QTest::newRow("session sidebar: a session") << "" << "" << "sessionRow_0";
        QTest::newRow("编辑消息 取消") << "" << "editButton" << "cancelEdit";
        QTest::newRow("编辑消息 确认") << "" << "editButton" << "confirmEdit";
        QTest::newRow("选择模型 ×") << "models" << "pickModelButton" << "closeButton";
        QTest::newRow("agent catalogue ×") << "" << "agentButton" << "closeAgentSelectorButton";
        QTest::newRow("MCP card 连接") << "mcp" << "" << "connectButton";
        QTest::newRow("一键授权 ×") << "models" << "authProviderListButton" << "closeAuthListButton";
        QTest::newRow("session sidebar: agents") << "" << "" << "agentButton";
        QTest::newRow("session sidebar: search") << "" << "" << "searchButton";
        QTest::newRow("session sidebar: new chat") << "" << "" << "newChatButton";
        // on bars and buttons that showed nothing while they had the keyboard
        QTest::newRow("a message's 编辑") << "" << "" << "editButton";
        QTest::newRow("a message's 重新生成") << "" << "" << "regenerateButton";
        QTest::newRow("an empty chat's quick prompt") << "#empty" << "" << "quickPrompt_0";
        QTest::newRow("statistics: 周") << "#statistics" << "" << "period_周";
        QTest::newRow("statistics: ‹") << "#statistics" << "" << "previousPeriod";
        QTest::newRow("statistics: 清除") << "#statistics" << "" << "clearButton";
        QTest::newRow("statistics sidebar: 聊天统计") << "#statistics" << "" << "section_0";
        QTest::newRow("statistics sidebar: 动作统计") << "#statistics" << "" << "section_1";
        QTest::newRow("group members: a member") << "#group" << "" << "memberAvatar_甲";
        QTest::newRow("group members: +") << "#group" << "" << "addMemberButton";
        QTest::newRow("settings sidebar: the first") << "chat" << "" << "section_models";
        QTest::newRow("settings sidebar: one below") << "chat" << "" << "section_tools";
    }
    void ringsOnTabStops()
    {
        QFETCH(QString, section);
        QFETCH(QString, opener);
        QFETCH(QString, control);
        showWithSheet(section, opener);
        if (QTest::currentTestFailed())
            return;
        reachWithTab(shown(control));
        if (!opener.isEmpty()) {
            QTest::keyClick(window(), Qt::Key_Escape);
            QVERIFY(test::waitUntil([&] { return openPopups() == 0; }));
        }
    }

    // A command the model asks to run waits for the user's answer in the chat: 允许, 总是允许
    // and 拒绝 are Tab stops with their ring, and 拒绝 answers from the keyboard.
    void ringsOnTheConfirmationBar()
    {
        const QUuid sessionId = askForACommand();
        if (QTest::currentTestFailed())
            return;
        ChatScreen* chat = screen();
        QVERIFY(chat);
        for (const char* answer : {"allowButton", "alwaysAllowButton", "rejectButton"})
            reachWithTab(shown(QString::fromLatin1(answer)));
        QTest::keyClick(window(), Qt::Key_Space);
        QVERIFY(test::waitUntil([&] { return !chat->streaming() && test::shownItems(window()->contentItem(), QStringLiteral("rejectButton")).isEmpty(); }, 20000));
        std::optional<Message::ToolCallInfo::ConfirmationState> answered;
        for (const Message& m : m_state->findSession(sessionId)->messages)
            if (m.toolCalls && !m.toolCalls->isEmpty())
                answered = m.toolCalls->first().confirmationState;
        QCOMPARE(answered, Message::ToolCallInfo::ConfirmationState::rejected);
    }

    // A row made again while the keyboard is on one of its controls (the list laid out anew, as
    // its message changes) loses no key: Shift+Tab from the input, then Tab to the command's
    // 拒绝 as the card waits, reaches it whether the row is made again between two presses or
    // not, and Space there answers the command; left alone a moment after the row is made again,
    // the keyboard is on the control it was on, not in the input.
    void keysGoOnWhileARowIsMadeAgain_data()
    {
        QTest::addColumn<bool>("waits"); // a moment between the row made again and the next key
        QTest::newRow("keys at once") << false;
        QTest::newRow("a moment later") << true;
    }
    void keysGoOnWhileARowIsMadeAgain()
    {
        QFETCH(bool, waits);
        const QUuid sessionId = askForACommand();
        if (QTest::currentTestFailed())
            return;
        ChatScreen* chat = screen();
        QVERIFY(chat);
        QQuickItem* list = shown(QStringLiteral("messageList"));
        auto* rows = list ? qobject_cast<QAbstractItemModel*>(list->property("model").value<QObject*>()) : nullptr;
        QVERIFY(rows);
        const auto describe = [](QQuickItem* item) {
            return item ? item->objectName() + QLatin1Char('|') + item->property("text").toString() : QStringLiteral("(none)");
        };
        // from the input, Shift+Tab and Tab until 拒绝: the controls passed
        const auto walk = [&](int madeAgainAfter) {
            QStringList passed;
            chatField()->forceActiveFocus(Qt::TabFocusReason);
            if (!test::waitUntil([&] { return chatField()->hasActiveFocus(); }))
                return QStringList{QStringLiteral("the input has no keyboard")};
            QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
            for (int i = 0; i < 12 && focused() && focused()->objectName() != QLatin1String("rejectButton"); ++i) {
                if (i == madeAgainAfter) {
                    // the rows made again, all of them, the keyboard on a control of one
                    emit rows->layoutAboutToBeChanged();
                    emit rows->layoutChanged();
                    if (waits) {
                        QTest::qWait(500);
                        passed << QStringLiteral("after a moment: ") + describe(focused());
                    }
                }
                QTest::keyClick(window(), Qt::Key_Tab);
                passed << describe(focused());
            }
            return passed;
        };
        const QStringList stops = walk(-1);
        QVERIFY2(stops.size() >= 3 && stops.last().startsWith(QStringLiteral("rejectButton|")), qPrintable(stops.join(", ")));
        QStringList expected = stops;
        if (waits)
            expected.insert(2, QStringLiteral("after a moment: ") + stops.at(1));
        QCOMPARE(walk(2).join(QStringLiteral(", ")), expected.join(QStringLiteral(", ")));
        QTest::keyClick(window(), Qt::Key_Space);
        QVERIFY(test::waitUntil([&] { return !chat->streaming() && test::shownItems(window()->contentItem(), QStringLiteral("rejectButton")).isEmpty(); }, 20000));
        std::optional<Message::ToolCallInfo::ConfirmationState> answered;
        for (const Message& m : m_state->findSession(sessionId)->messages)
            if (m.toolCalls && !m.toolCalls->isEmpty())
                answered = m.toolCalls->first().confirmationState;
        QCOMPARE(answered, Message::ToolCallInfo::ConfirmationState::rejected);
    }

    // An action in the chat taken from the keyboard (an answer to a command waiting for the
    // user, Stop, 编辑消息 confirmed) ends with the keyboard in the chat input: once the answer
    // is in, the next message typed and sent with Return reaches the model, no control pressed.
    void theKeyboardGoesBackToTheInputAfterAnAction_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("asksAgain"); // the model is asked again after it
        QTest::newRow("允许") << "allowButton" << true;
        QTest::newRow("拒绝") << "rejectButton" << false;
        QTest::newRow("Stop") << "sendButton" << false;
        QTest::newRow("编辑消息 → 确认") << "confirmEdit" << true;
        QTest::newRow("总是允许") << "alwaysAllowButton" << true; // last: the rule it adds stays
    }
    void theKeyboardGoesBackToTheInputAfterAnAction()
    {
        QFETCH(QString, action);
        QFETCH(bool, asksAgain);
        m_pieceDelayMs = 0;
        if (action == QLatin1String("confirmEdit")) {
            showChatWithAMessage();
            pressFromKeys(shown(QStringLiteral("editButton")));
            QVERIFY(test::waitUntil([&] { return openPopups() == 1; }));
        } else if (action == QLatin1String("sendButton")) {
            m_pieceDelayMs = 300; // an answer long enough to be stopped
            showChatWithAMessage();
            QVERIFY2(test::waitUntil([&] { return chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
            const int sent = m_server.requestCount();
            type(QStringLiteral("to be stopped"));
            QTest::keyClick(window(), Qt::Key_Return);
            QVERIFY(test::waitUntil([&] { return screen()->streaming(); }));
            // stopped once the server has it: a request it reads only after Stop, on a loaded
            // machine, would be counted as the next message's
            QVERIFY(test::waitUntil([&] { return m_server.requestCount() > sent; }));
        } else {
            askForACommand();
        }
        if (QTest::currentTestFailed())
            return;
        ChatScreen* chat = screen();
        QVERIFY(chat);
        QQuickItem* button = shown(action);
        QVERIFY(button);
        const int requests = m_server.requestCount();
        pressFromKeys(button);
        QVERIFY(test::waitUntil([&] { return openPopups() == 0; }));
        if (asksAgain)
            QVERIFY(test::waitUntil([&] { return m_server.requestCount() > requests; }, 20000));
        QVERIFY(test::waitUntil([&] { return !chat->streaming(); }, 20000));
        m_pieceDelayMs = 0;

        // the keyboard in the input, its cursor shown as it came from the keyboard
        QVERIFY2(test::waitUntil([&] { return chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        QVERIFY(chatField()->property("cursorVisible").toBool());
        countPresses();
        const int before = m_server.requestCount();
        type(QStringLiteral("next message"));
        QTest::keyClick(window(), Qt::Key_Return);
        QVERIFY2(test::waitUntil([&] { return m_server.requestCount() > before; }, 10000),
                 qPrintable("nothing sent; the keyboard is at " + focusedPath()));
        QCOMPARE(lastUserText(m_server.requests().at(before)), QStringLiteral("next message"));
        QVERIFY(test::waitUntil([&] { return !chat->streaming(); }, 20000));
        QCOMPARE(m_presses, 0);
        QCOMPARE(openPopups(), 0);
    }

    // The menu of a session's row (置顶, 删除聊天 …) opens from the keyboard on the row that has
    // it, with the menu key or Shift+F10, and its items are reached and pressed from there, the
    // one reached drawn as chosen.
    void theSessionMenuOpensFromTheKeyboard_data()
    {
        addMenuKeyRows();
    }
    void theSessionMenuOpensFromTheKeyboard()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        ChatSession first = test::session(QStringLiteral("第一"));
        ChatSession second = test::session(QStringLiteral("第二"));
        m_state->setChatSessions({first, second});
        m_state->setCurrentSessionId(first.id);
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        QQuickItem* row = shown(QStringLiteral("sessionRow_1"));
        QVERIFY(row);
        const QString id = row->property("sessionId").toString();
        QCOMPARE(QUuid::fromString(id), second.id);
        reachWithTab(row);
        QTest::keyClick(window(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QVERIFY2(test::waitUntil([&] { return openPopups() == 1; }), "no menu opened");
        // down the menu to 置顶, and Return
        for (int i = 0; i < 10 && focusedName() != QLatin1String("sessionMenuItem_pin"); ++i)
            QTest::keyClick(window(), Qt::Key_Down);
        QCOMPARE(focusedName(), QStringLiteral("sessionMenuItem_pin"));
        QQuickItem* menu = test::openPopupItem(window(), QStringLiteral("sessionMenu"));
        QVERIFY(menu);
        QCOMPARE(drawnChosenItem(menu, QRegularExpression(QStringLiteral("^sessionMenuItem_"))), QStringLiteral("sessionMenuItem_pin"));
        QTest::keyClick(window(), Qt::Key_Return);
        QVERIFY(test::waitUntil([&] { return openPopups() == 0; }));
        QVERIFY(m_state->findSession(second.id)->isPinned);
        QVERIFY(!m_state->findSession(first.id)->isPinned);
    }

    // A card's button with the keyboard takes Return and Enter as it takes Space: 测试连接 of a
    // model and of the embedding model runs the test once, and the keyboard stays on it with its
    // ring while the test runs and after (the button hid under its spinner and passed the
    // keyboard on to 编辑); 编辑 opens its sheet, which gives the keyboard back to it.
    void aCardButtonTakesReturn_data()
    {
        QTest::addColumn<QString>("card");
        QTest::addColumn<QString>("button"); // by its hover help
        QTest::addColumn<int>("key");
        QTest::newRow("a model's 测试连接, Return") << "modelCard" << "测试连接" << int(Qt::Key_Return);
        QTest::newRow("a model's 测试连接, Enter") << "modelCard" << "测试连接" << int(Qt::Key_Enter);
        QTest::newRow("a model's 测试连接, Space") << "modelCard" << "测试连接" << int(Qt::Key_Space);
        QTest::newRow("the embedding model's 测试连接, Return") << "embeddingModelCard" << "测试连接" << int(Qt::Key_Return);
        QTest::newRow("a model's 编辑, Return") << "modelCard" << "编辑" << int(Qt::Key_Return);
    }
    void aCardButtonTakesReturn()
    {
        QFETCH(QString, card);
        QFETCH(QString, button);
        QFETCH(int, key);
        openSection(QStringLiteral("models"));
        QQuickItem* shownCard = shown(card);
        QVERIFY(shownCard);
        QQuickItem* control = nullptr;
        for (QList<QQuickItem*> items{shownCard}; !items.isEmpty() && !control;) {
            QQuickItem* item = items.takeFirst();
            if (item->inherits("QQuickAbstractButton") && item->property("help").toString() == button && item->isVisible())
                control = item;
            items << item->childItems();
        }
        QVERIFY2(control, qPrintable(button));
        QSignalSpy pressed(control, SIGNAL(clicked()));
        control->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY2(ringShown(), qPrintable(ringState()));
        const int requests = m_server.requestCount();
        QTest::keyClick(window(), Qt::Key(key));
        QCOMPARE(pressed.count(), 1);
        if (button == QStringLiteral("编辑")) {
            QVERIFY(test::waitUntil([&] { return openPopups() == 1; }));
            QTest::keyClick(window(), Qt::Key_Escape);
            QVERIFY(test::waitUntil([&] { return openPopups() == 0; }));
            QVERIFY2(test::waitUntil([&] { return focused() == control && ringShown(); }), qPrintable(ringState()));
            return;
        }
        // the test runs (the model's reaches the loopback server) and ends
        QQuickItem* testButton = control->parentItem();
        const int testing = 1; // ConnectionTest::Status::Testing
        if (card == QLatin1String("modelCard"))
            QVERIFY(test::waitUntil([&] { return m_server.requestCount() > requests; }, 10000));
        QVERIFY(test::waitUntil([&] { return testButton->property("status").toInt() != testing; }, 20000));
        QTest::qWait(100);
        QVERIFY2(focused() == control && ringShown(), qPrintable(ringState()));
        QCOMPARE(pressed.count(), 1);
    }

    // The ACP alert, from a model chosen in the model menu, closes with one Escape and leaves no
    // menu behind it; what is typed next lands in the chat input.
    void theAgentAlertClosesWithTheMenu()
    {
        const QList<AIModel> models = m_state->models();
        AIModel agent = test::model(QStringLiteral("acp-coder"));
        agent.address = QStringLiteral("coder");
        m_state->setModels({models.first(), agent});
        const auto restore = qScopeGuard([&] { m_state->setModels(models); });
        ChatSession session = test::session(QStringLiteral("代理"));
        session.selectedModelId = models.first().id;
        m_state->setChatSessions({session});
        m_state->setCurrentSessionId(session.id);
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        ChatScreen* chat = screen();
        QVERIFY(chat);
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        QQuickItem* pill = shown(QStringLiteral("modelPill"));
        QVERIFY(pill);
        (void)window()->grabWindow();
        QTest::mouseClick(window(), Qt::LeftButton, {}, test::sceneRect(pill).center());
        QQuickItem* menu = nullptr;
        QVERIFY(test::waitUntil([&] { return (menu = test::openPopupItem(window(), QStringLiteral("modelPopover"))) != nullptr; }));
        QQuickItem* row = nullptr;
        QVERIFY(test::waitUntil([&] { return (row = test::findItem(menu, QStringLiteral("modelRow_ACP: coder"))) && row->isVisible(); }));
        (void)window()->grabWindow();
        QTest::mouseClick(window(), Qt::LeftButton, {}, test::sceneRect(row).center());
        QVERIFY(test::waitUntil([&] { return test::openPopupItem(window(), QStringLiteral("agentModelAlert")) != nullptr; }));
        QVERIFY2(test::waitUntil([&] { return openPopups() == 1; }), qPrintable(QStringLiteral("%1 popups open").arg(openPopups())));
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY2(test::waitUntil([&] { return openPopups() == 0; }), qPrintable(QStringLiteral("%1 popups open after one Escape").arg(openPopups())));
        QCOMPARE(m_state->findSession(session.id)->selectedModelId, std::optional<QUuid>(models.first().id));
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        type(QStringLiteral("after the alert"));
        QCOMPARE(chatField()->property("text").toString(), QStringLiteral("after the alert"));
    }

    // A message's menu opened from the keyboard starts on its first item also where it opens
    // under a pointer standing still (over the chat input, say): Down then chooses the second
    // item and Return runs it. A pointer moved over the menu afterwards chooses as usual.
    void aMenuFromTheKeysStartsOnItsFirstItemUnderThePointer_data()
    {
        QTest::addColumn<QString>("menuName");
        QTest::addColumn<QString>("items");   // the menu's items, by name
        QTest::addColumn<QString>("under");   // the item that opens under the pointer
        QTest::addColumn<QString>("second");  // chosen by Down
        QTest::newRow("an answer's 更多") << "moreMenu" << "^moreMenuItem_" << "moreMenuItem_regenerate"
                                      << "moreMenuItem_copyPlainText";
        QTest::newRow("a question's menu") << "messageActionsMenu" << "^(editItem|regenerateItem)$" << "regenerateItem"
                                       << "regenerateItem";
    }
    void aMenuFromTheKeysStartsOnItsFirstItemUnderThePointer()
    {
        QFETCH(QString, menuName);
        QFETCH(QString, items);
        QFETCH(QString, under);
        QFETCH(QString, second);
        m_pieceDelayMs = 0;
        const Message asked = test::message(Message::MessageRole::user, QStringLiteral("the question"));
        const Message answer = test::message(Message::MessageRole::assistant, QStringLiteral("the answer"));
        const ChatSession session = test::session(QStringLiteral("指针"), {asked, answer});
        showSession(session);
        ChatScreen* chat = screen();
        QVERIFY(chat);
        QQuickItem* list = shown(QStringLiteral("messageList"));
        QVERIFY(list);
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        QTest::qWait(100);
        // the pointer away at first, at the window's top right
        const QPoint away(window()->width() - 12, 12);
        QCursor::setPos(window()->mapToGlobal(away));
        QTest::mouseMove(window(), away);
        QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY2(focused() == list, qPrintable(focusedPath()));
        if (menuName == QLatin1String("messageActionsMenu"))
            QTest::keyClick(window(), Qt::Key_Up);
        const QRegularExpression names(items);
        const auto openMenu = [&]() -> QQuickItem* {
            QTest::keyClick(window(), Qt::Key_Menu);
            QQuickItem* menu = nullptr;
            test::waitUntil([&] { return (menu = test::openPopupItem(window(), menuName)) != nullptr; });
            return menu;
        };
        QQuickItem* menu = openMenu();
        QVERIFY2(menu, "no menu opened");
        QQuickItem* target = test::findItem(menu, under);
        QVERIFY(target);
        const QPoint pointer = test::sceneRect(target).center();
        const QString first = drawnChosenItem(menu, names);
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY(test::waitUntil([&] { return openPopups() == 0; }));
        QVERIFY2(test::waitUntil([&] { return focused() == list; }), qPrintable(focusedPath()));

        // the pointer where that item opens, standing still as the menu opens again there
        QCursor::setPos(window()->mapToGlobal(pointer));
        QTest::mouseMove(window(), pointer);
        QTest::qWait(100);
        menu = openMenu();
        QVERIFY2(menu, "no menu opened the second time");
        QCOMPARE(test::sceneRect(test::findItem(menu, under)).center(), pointer);
        for (int i = 0; i < 5; ++i) {
            (void)window()->grabWindow();
            QTest::qWait(20);
        }
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        QVERIFY(window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/keys_menu_under_pointer_%1.png").arg(menuName)));
        QCOMPARE(drawnChosenItem(menu, names), first);
        QTest::keyClick(window(), Qt::Key_Down);
        QCOMPARE(drawnChosenItem(menu, names), second);

        // the pointer moved onto the first item chooses it
        QQuickItem* firstItem = test::findItem(menu, first);
        QVERIFY(firstItem);
        const QPoint onFirst = test::sceneRect(firstItem).center();
        for (const QPoint& step : {onFirst + QPoint(0, 3), onFirst}) {
            QCursor::setPos(window()->mapToGlobal(step));
            QTest::mouseMove(window(), step);
            QTest::qWait(30);
        }
        QVERIFY(test::waitUntil([&] { return drawnChosenItem(menu, names) == first; }));
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY(test::waitUntil([&] { return openPopups() == 0; }));
        QTest::mouseMove(window(), away);
        QCOMPARE(m_state->chatSessions().size(), qsizetype(1));
    }

    // Shift+Tab twice from the input rings the current session's row in the sidebar, wherever
    // it lies among the sessions (made and brought into view when it lies below the view).
    void shiftTabTwiceRingsTheCurrentSession_data()
    {
        QTest::addColumn<int>("sessions");
        QTest::addColumn<int>("current");
        QTest::newRow("the first of six") << 6 << 0;
        QTest::newRow("the second of six") << 6 << 1;
        QTest::newRow("the last of six") << 6 << 5;
        QTest::newRow("the 31st of forty") << 40 << 30;
    }
    void shiftTabTwiceRingsTheCurrentSession()
    {
        QFETCH(int, sessions);
        QFETCH(int, current);
        QList<ChatSession> all;
        for (int i = 0; i < sessions; ++i) {
            ChatSession s = test::session(QStringLiteral("会话%1").arg(i, 2, 10, QLatin1Char('0')),
                                          {test::message(Message::MessageRole::user, QStringLiteral("question %1").arg(i))});
            s.selectedModelId = m_state->models().first().id;
            all << s;
        }
        m_state->setChatSessions(all);
        m_state->setCurrentSessionId(all.at(current).id);
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        ChatScreen* chat = screen();
        QVERIFY(chat);
        QQuickItem* list = shown(QStringLiteral("messageList"));
        QVERIFY(list);
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY2(focused() == list, qPrintable(focusedPath()));
        QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY2(focusedPath().contains(QLatin1String("sessionSidebar")), qPrintable(focusedPath()));
        QCOMPARE(QUuid::fromString(focused()->property("sessionId").toString()), all.at(current).id);
        QVERIFY2(test::waitUntil([&] { return ringShown() && sightOf(focused()).height() >= focused()->height(); }),
                 qPrintable(ringState()));
        // and on up the rows from there
        if (current > 0) {
            QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
            QCOMPARE(QUuid::fromString(focused()->property("sessionId").toString()), all.at(current - 1).id);
        }
    }

    // Ctrl+, from the chat input shows the settings with the keyboard in them: the next Tab
    // rings their first section, not the window's first control, and Shift+Tab their last.
    void settingsShortcutLeavesTheKeyboardInTheSettings_data()
    {
        QTest::addColumn<bool>("back");
        QTest::newRow("Tab") << false;
        QTest::newRow("Shift+Tab") << true;
    }
    void settingsShortcutLeavesTheKeyboardInTheSettings()
    {
        QFETCH(bool, back);
        showChatWithAMessage();
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        QTest::keyClick(window(), Qt::Key_Comma, Qt::ControlModifier);
        QQuickItem* settings = shown(QStringLiteral("settingsScreen"));
        QVERIFY(settings);
        QTest::qWait(50);
        QTest::keyClick(window(), back ? Qt::Key_Backtab : Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
        QVERIFY2(focused() && settings->isAncestorOf(focused()), qPrintable(focusedPath()));
        if (!back)
            QVERIFY2(focusedName() == QLatin1String("section_models"), qPrintable(focusedPath()));
        QVERIFY(ringShown());
    }

    // Tab walks the sessions as they are drawn: a new chat's row, drawn first, is reached
    // first after the sidebar's buttons, and the older rows after it in their order.
    void tabWalksTheSessionsAsDrawn()
    {
        ChatSession first = test::session(QStringLiteral("第一"));
        ChatSession second = test::session(QStringLiteral("第二"));
        m_state->setChatSessions({first, second});
        m_state->setCurrentSessionId(first.id);
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        QVERIFY(shown(QStringLiteral("sessionRow_1")));
        pressFromKeys(shown(QStringLiteral("newChatButton")));
        QVERIFY(test::waitUntil([&] { return m_state->chatSessions().size() == 3; }));
        QUuid added;
        for (const ChatSession& s : m_state->chatSessions())
            if (s.id != first.id && s.id != second.id)
                added = s.id;
        const QStringList drawn{added.toString(QUuid::WithoutBraces), first.id.toString(QUuid::WithoutBraces),
                                second.id.toString(QUuid::WithoutBraces)};
        QVERIFY(test::waitUntil([&] {
            QQuickItem* row = test::shownItems(window()->contentItem(), QStringLiteral("sessionRow_0")).value(0);
            return row && QUuid::fromString(row->property("sessionId").toString()) == added;
        }));
        // the new chat gives the input the keyboard: back to the button, as Shift+Tab would
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        shown(QStringLiteral("newChatButton"))->forceActiveFocus(Qt::BacktabFocusReason);
        for (int row = 0; row < 3; ++row) {
            QTest::keyClick(window(), Qt::Key_Tab);
            QVERIFY2(focusedName() == QStringLiteral("sessionRow_%1").arg(row), qPrintable(focusedPath()));
            QCOMPARE(QUuid::fromString(focused()->property("sessionId").toString()), QUuid::fromString(drawn[row]));
            QVERIFY(ringShown());
        }
    }

    // An action chosen with Space far down the list: Down and Up go on from it, with their
    // ring, and the list stays where it is.
    void arrowsGoOnFromTheChosenAction()
    {
        QList<Action> actions;
        for (int i = 0; i < 60; ++i) {
            Action action;
            action.id = QUuid::createUuid();
            action.name = QStringLiteral("动作%1").arg(i, 2, 10, QLatin1Char('0'));
            action.createdAt = test::at(test::kCreatedAtMs - i * 1000);
            actions << action;
        }
        m_state->setActions(actions);
        m_app->contentViewModel().selectTab(int(Tab::Actions));
        QQuickItem* list = shown(QStringLiteral("actionListView"));
        QVERIFY(list);
        QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 40), Q_ARG(int, 1 /* ListView.Center */)));
        QQuickItem* row = shown(QStringLiteral("actionRow40"));
        QVERIFY(row);
        pressFromKeys(row);
        QVERIFY(test::waitUntil([&] { return row->property("isSelected").toBool(); }));
        const QString chosen = row->property("actionName").toString();
        const qreal at = list->property("contentY").toReal();

        QTest::keyClick(window(), Qt::Key_Down);
        QVERIFY2(focusedName() == QLatin1String("actionRow41"), qPrintable(focusedPath()));
        QVERIFY2(ringShown(), qPrintable(ringState()));
        QCOMPARE(list->property("contentY").toReal(), at);
        QTest::keyClick(window(), Qt::Key_Up);
        QTest::keyClick(window(), Qt::Key_Up);
        QVERIFY2(focusedName() == QLatin1String("actionRow39"), qPrintable(focusedPath()));
        QVERIFY2(ringShown(), qPrintable(ringState()));
        QCOMPARE(list->property("contentY").toReal(), at);
        // the keys moved the keyboard, not the choice
        QVERIFY(test::waitUntil([&] { return shown(QStringLiteral("actionRow40"))->property("isSelected").toBool(); }));
        QCOMPARE(shown(QStringLiteral("actionRow40"))->property("actionName").toString(), chosen);
        m_state->setActions({});
    }

    // A multi-line field reached by Tab shows that it has the keyboard: its frame takes the
    // accent, as a one-line field's does, beside its caret.
    void multiLineFieldsShowTheKeyboardAndTheirTabs_data()
    {
        QTest::addColumn<QString>("section"); // as showWithSheet takes it
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("frame"); // the item whose border marks it, above the field
        QTest::newRow("a member's 系统提示词") << "#group" << "addMemberButton" << "memberPrompt" << "memberPrompt";
        QTest::newRow("a memory's editor") << "memory" << "editMemoryButton" << "memoryEditorArea" << "memoryEditor";
        QTest::newRow("排除域名") << "tools" << "" << "settingEditor_searchExcludedHostnames" << "fieldFrame";
        QTest::newRow("模型 额外请求参数") << "models" << "addCustomModelButton" << "modelExtraParamsField" << "modelExtraParamsField";
        QTest::newRow("新增快捷短语 内容") << "chat" << "addQuickPhraseButton" << "quickPhraseValueField" << "quickPhraseValueField";
        QTest::newRow("智能体 提示词") << "agents" << "addAgentButton" << "agentPromptField" << "agentPromptScroll";
        QTest::newRow("MCP JSON 模式") << "mcp" << "mcpJsonButton" << "mcpJsonText" << "mcpJsonTextScroll";
        QTest::newRow("MCP 自定义 Header") << "mcp" << "addMCPServiceButton" << "mcpHeadersField" << "mcpHeadersScroll";
        QTest::newRow("配置聊天 前置提示词") << "#config" << "" << "configPrompt" << "configPrompt";
        QTest::newRow("编辑消息") << "" << "editButton" << "editor" << "editorScroll";
        QTest::newRow("TTS 请求 Body") << "audio" << "addCustomTTSButton" << "customTTSRequestBodyField" << "customTTSRequestBodyField";
        QTest::newRow("ACP 环境变量") << "acp" << "addACPButton" << "acpEnvEditorArea" << "acpEnvEditor";
    }
    void multiLineFieldsShowTheKeyboardAndTheirTabs()
    {
        QFETCH(QString, section);
        QFETCH(QString, opener);
        QFETCH(QString, field);
        QFETCH(QString, frame);
        showWithSheet(section, opener);
        if (QTest::currentTestFailed())
            return;
        QQuickItem* input = multiLineText(field);
        QVERIFY(input);
        QQuickItem* box = nullptr;
        for (QQuickItem* item = input; item && !box; item = item->parentItem())
            box = item->objectName() == frame ? item : test::findItem(item, frame);
        QVERIFY(box);
        if (box->property("background").value<QQuickItem*>())
            box = box->property("background").value<QQuickItem*>();
        // the frame's colour: its border, or that of the box it draws (a text editor's)
        const auto frameColour = [&] {
            QObject* border = box->property("border").value<QObject*>();
            for (QQuickItem* child : box->childItems())
                if (!border)
                    border = child->property("border").value<QObject*>();
            return border ? border->property("color").value<QColor>() : QColor();
        };
        // read while the stop before it has the keyboard: some sheets give it to the field as they open
        QQuickItem* before = input->nextItemInFocusChain(false);
        QVERIFY(before);
        before->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY(!input->hasActiveFocus());
        const QColor unmarked = frameColour();
        QVERIFY(unmarked.isValid());

        QVERIFY2(tabInto(input), qPrintable(focusedPath()));
        QVERIFY(input->property("cursorVisible").toBool());
        QVERIFY2(test::waitUntil([&] { return frameColour() != unmarked; }), qPrintable(frameColour().name()));
        QCOMPARE(frameColour(), input->property("palette").value<QObject*>()->property("highlight").value<QColor>());

        if (openPopups() > 0) {
            QTest::keyClick(window(), Qt::Key_Escape);
            QVERIFY(test::waitUntil([&] { return openPopups() == 0; }));
        }
    }

    // A tab typed into a multi-line field reached by Tab is drawn where it stands: a few
    // characters wide, so that the text after a row of tabs stays on their line, moved right by
    // each of them, rather than a stop of a fixed width that a few tabs take past the line's end,
    // where the ones beyond it hang unseen.
    void typedTabsShowWhereTheyStand_data()
    {
        QTest::addColumn<QString>("section"); // as showWithSheet takes it
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QString>("field");
        QTest::newRow("a member's 系统提示词") << "#group" << "addMemberButton" << "memberPrompt";
        QTest::newRow("a memory's editor") << "memory" << "editMemoryButton" << "memoryEditorArea";
        QTest::newRow("排除域名") << "tools" << "" << "settingEditor_searchExcludedHostnames";
        QTest::newRow("the chat input") << "" << "" << "chatInput";
        QTest::newRow("添加记忆") << "memory" << "addGlobalMemoryButton" << "newMemoryEditorArea";
        QTest::newRow("新增快捷短语 内容") << "chat" << "addQuickPhraseButton" << "quickPhraseValueField";
        QTest::newRow("智能体 提示词") << "agents" << "addAgentButton" << "agentPromptField";
        QTest::newRow("MCP 自定义 Header") << "mcp" << "addMCPServiceButton" << "mcpHeadersField";
        QTest::newRow("MCP JSON 模式") << "mcp" << "mcpJsonButton" << "mcpJsonText";
        QTest::newRow("ACP 环境变量") << "acp" << "addACPButton" << "acpEnvEditorArea";
    }
    void typedTabsShowWhereTheyStand()
    {
        QFETCH(QString, section);
        QFETCH(QString, opener);
        QFETCH(QString, field);
        showWithSheet(section, opener);
        if (QTest::currentTestFailed())
            return;
        QQuickItem* input = multiLineText(field);
        QVERIFY(input);
        QVERIFY2(tabInto(input), qPrintable(focusedPath()));
        QTest::keyClick(window(), Qt::Key_Home, Qt::ControlModifier);
        QCOMPARE(input->property("cursorPosition").toInt(), 0);

        const auto rectAt = [&](int position) {
            QRectF r;
            QMetaObject::invokeMethod(input, "positionToRectangle", Q_RETURN_ARG(QRectF, r), Q_ARG(int, position));
            return r;
        };
        const QRectF start = rectAt(0);
        const qreal charWidth = QFontMetricsF(input->property("font").value<QFont>()).horizontalAdvance(QLatin1Char('a'));
        QVERIFY(charWidth > 0);
        // more tabs than stops of 80 (Qt's own width) fit on the line
        const int tabs = int(input->width() / 80) + 2;
        for (int i = 0; i < tabs; ++i)
            QTest::keyClick(window(), Qt::Key_Tab);
        type(QStringLiteral("ab"));
        QVERIFY2(input->hasActiveFocus(), qPrintable(focusedPath()));
        QVERIFY(input->property("text").toString().startsWith(QString(tabs, QLatin1Char('\t')) + QStringLiteral("ab")));
        QString widths;
        for (int i = 0; i <= tabs; ++i)
            widths += QStringLiteral(" %1,%2").arg(rectAt(i).x()).arg(rectAt(i).y());
        for (int i = 0; i < tabs; ++i) {
            QVERIFY2(rectAt(i + 1).y() == start.y(), qPrintable(widths));
            QVERIFY2(rectAt(i + 1).x() - rectAt(i).x() >= 2 * charWidth, qPrintable(widths));
        }

        // drawn so: the first ink on the line is the text after the tabs
        QTest::qWait(100);
        const QImage frame = window()->grabWindow();
        const qreal ratio = frame.devicePixelRatio();
        const QPointF origin = input->mapToScene(start.topLeft());
        const QPointF text = input->mapToScene(rectAt(tabs).topLeft());
        // the part of the line in sight: a field that does not wrap scrolls it sideways
        const QRectF sight = sightOf(input);
        QVERIFY2(sight.contains(text), qPrintable(QStringLiteral("the text at %1,%2").arg(text.x()).arg(text.y())));
        const qreal left = std::max(origin.x(), sight.left());
        const int ink = firstInk(frame, QRectF(left, origin.y(), sight.right() - left, start.height()));
        QVERIFY(ink >= 0);
        QVERIFY2(ink >= int((text.x() - 2) * ratio), qPrintable(QStringLiteral("ink at %1, the text at %2").arg(ink).arg(text.x() * ratio)));
        QVERIFY2(ink <= int((text.x() + charWidth) * ratio), qPrintable(QStringLiteral("ink at %1, the text at %2").arg(ink).arg(text.x() * ratio)));

        if (openPopups() > 0) {
            QTest::keyClick(window(), Qt::Key_Escape);
            QVERIFY(test::waitUntil([&] { return openPopups() == 0; }));
        }
    }

    // A field of a sheet reached by Tab comes into view in a window of 900×600: its caret, the
    // lines typed into it and the line under it that says why the sheet can't be saved show in
    // the sheet's form, none of it cut by the form's edge nor under the sheet's buttons.
    void aSheetShowsTheFieldWithTheKeyboard_data()
    {
        QTest::addColumn<QString>("section"); // as showWithSheet takes it
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");  // lines, typed with Shift+Return between them
        QTest::addColumn<QString>("notice"); // a line that must show once typed; none: no line
        QTest::newRow("编辑模型 额外请求参数") << "models" << "addCustomModelButton" << "modelExtraParamsField"
                                         << "{\n\"temperature\": 0.5,\n\"top_p\": 0.9,\n\"seed\": 7" << "modelJsonError";
        QTest::newRow("配置聊天 最多使用记忆数量") << "#config" << "" << "field_" + QString::number(int(ChatConfigForm::Field::MaxMemoryCount))
                                             << "12" << "";
        QTest::newRow("自定义 TTS 请求 Body") << "audio" << "addCustomTTSButton" << "customTTSRequestBodyField"
                                         << "{\n\"text\": \"${text}\",\n\"voice\": \"a\",\n\"speed\": 1,\n\"x\": 2" << "";
    }
    void aSheetShowsTheFieldWithTheKeyboard()
    {
        QFETCH(QString, section);
        QFETCH(QString, opener);
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, notice);
        const QSize size = window()->size();
        const auto restore = qScopeGuard([&] { window()->resize(size); });
        window()->resize(900, 600);
        QVERIFY(test::waitUntil([&] { return window()->width() == 900 && window()->height() == 600; }));
        showWithSheet(section, opener);
        if (QTest::currentTestFailed())
            return;
        QQuickItem* input = shown(field);
        QVERIFY(input);
        if (QQuickItem* text = test::findItem(input, QStringLiteral("editorText")))
            input = text;
        QVERIFY2(tabInto(input), qPrintable(focusedPath()));
        const QStringList lines = typed.split(QLatin1Char('\n'));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0)
                QTest::keyClick(window(), Qt::Key_Return, Qt::ShiftModifier);
            type(lines[i]);
        }
        QVERIFY2(input->hasActiveFocus(), qPrintable(focusedPath()));
        QVERIFY2(input->property("text").toString().contains(typed), qPrintable(input->property("text").toString()));

        // the sheet's buttons, which nothing typed may lie under
        QQuickItem* sheet = input;
        while (sheet && !sheet->inherits("QQuickPopupItem"))
            sheet = sheet->parentItem();
        QVERIFY(sheet);
        QList<QQuickItem*> buttons;
        for (QList<QQuickItem*> items{sheet}; !items.isEmpty();) {
            QQuickItem* item = items.takeFirst();
            if (!item->isVisible())
                continue;
            if (item->inherits("QQuickAbstractButton") && !item->isAncestorOf(input))
                buttons << item;
            items << item->childItems();
        }
        QVERIFY(!buttons.isEmpty());
        const auto seenWhole = [&](QQuickItem* item, const QRectF& box) {
            if (!sightOf(item).adjusted(-0.5, -0.5, 0.5, 0.5).contains(box))
                return false;
            for (QQuickItem* button : std::as_const(buttons))
                if (button->isVisible() && QRectF(test::sceneRect(button)).intersects(box))
                    return false;
            return true;
        };
        const auto caret = [&] { return input->mapRectToScene(input->property("cursorRectangle").toRectF()); };
        const auto where = [&](const QRectF& box, QQuickItem* item) {
            const QRectF sight = sightOf(item);
            return QStringLiteral("at %1,%2 %3x%4, in sight %5,%6 %7x%8")
                .arg(box.x()).arg(box.y()).arg(box.width()).arg(box.height())
                .arg(sight.x()).arg(sight.y()).arg(sight.width()).arg(sight.height());
        };
        QVERIFY2(test::waitUntil([&] { return seenWhole(input, caret()); }, 2000), qPrintable("the caret " + where(caret(), input)));
        // the whole last line typed is drawn beside the caret
        QRectF lineStart;
        QMetaObject::invokeMethod(input, "positionToRectangle", Q_RETURN_ARG(QRectF, lineStart),
                                  Q_ARG(int, input->property("cursorPosition").toInt() - int(lines.last().size())));
        lineStart = input->mapRectToScene(lineStart);
        QVERIFY2(seenWhole(input, lineStart), qPrintable("the last line " + where(lineStart, input)));
        if (!notice.isEmpty()) {
            QQuickItem* line = shown(notice);
            QVERIFY(line);
            QVERIFY2(test::waitUntil([&] { return seenWhole(line, test::sceneRect(line)); }, 2000),
                     qPrintable(notice + " " + where(test::sceneRect(line), line)));
        }
        // drawn so: ink where the last line starts
        const QImage frame = window()->grabWindow();
        QVERIFY2(firstInk(frame, QRectF(lineStart.left(), lineStart.top(), caret().right() - lineStart.left() + 4, lineStart.height())) >= 0,
                 "nothing drawn on the last line");
    }

    // A tab in a memory is drawn in the memory list as wide as in its editor: the text after
    // two tabs starts as far in on the list's line as on the editor's, opened from the keyboard.
    void aTabInAMemoryIsDrawnAsInItsEditor()
    {
        const QList<Memory> kept = m_state->memories();
        const auto restore = qScopeGuard([&] { m_state->setMemories(kept); });
        QVERIFY(!kept.isEmpty());
        const QString tabbed = QStringLiteral("\t\txy");
        QList<Memory> memories = kept;
        memories.first().content = tabbed;
        m_state->setMemories(memories);
        openSection(QStringLiteral("memory"));
        QQuickItem* content = nullptr;
        QVERIFY(test::waitUntil([&] {
            content = shown(QStringLiteral("memoryContent"));
            return content && content->property("text").toString() == tabbed;
        }));
        QTest::qWait(100);
        const QImage frame = window()->grabWindow();
        const QRectF box = content->mapRectToScene(QRectF(0, 0, content->width(), content->height()));
        const qreal lineHeight = QFontMetricsF(content->property("font").value<QFont>()).height();
        const int ink = firstInk(frame, QRectF(box.left() - 2, box.top(), box.width(), lineHeight));
        QVERIFY(ink >= 0);
        const qreal inList = ink / frame.devicePixelRatio() - box.left();

        pressFromKeys(shown(QStringLiteral("editMemoryButton")));
        QQuickItem* input = multiLineText(QStringLiteral("memoryEditorArea"));
        QVERIFY(input);
        QVERIFY2(test::waitUntil([&] { return input->hasActiveFocus(); }), qPrintable(focusedPath()));
        QCOMPARE(input->property("text").toString(), tabbed);
        const auto rectAt = [&](int position) {
            QRectF r;
            QMetaObject::invokeMethod(input, "positionToRectangle", Q_RETURN_ARG(QRectF, r), Q_ARG(int, position));
            return r;
        };
        const qreal inEditor = rectAt(2).x() - rectAt(0).x();
        pressFromKeys(shown(QStringLiteral("cancelMemoryEditButton")));
        QVERIFY(inEditor > 0);
        QVERIFY2(std::abs(inList - inEditor) <= 3, qPrintable(QStringLiteral("after the tabs: %1 px in the list, %2 px in the editor")
                                                                   .arg(inList).arg(inEditor)));
    }

    // Space on a session's row, the current one too, leaves the keyboard in the chat input: the
    // message typed next, with Return, reaches the model and presses no control.
    void choosingASessionLeavesTheKeyboardInTheInput_data()
    {
        QTest::addColumn<bool>("current"); // the row chosen is the current session's
        QTest::newRow("the current session") << true;
        QTest::newRow("another session") << false;
    }
    void choosingASessionLeavesTheKeyboardInTheInput()
    {
        QFETCH(bool, current);
        m_pieceDelayMs = 0;
        ChatSession first = test::session(QStringLiteral("第一"));
        ChatSession second = test::session(QStringLiteral("第二"));
        first.selectedModelId = second.selectedModelId = m_state->models().first().id;
        m_state->setChatSessions({first, second});
        m_state->setCurrentSessionId(first.id);
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        const QUuid chosen = current ? first.id : second.id;
        QQuickItem* row = nullptr;
        QVERIFY(test::waitUntil([&] {
            for (int i = 0; i < 2 && !row; ++i) {
                QQuickItem* r = test::shownItems(window()->contentItem(), QStringLiteral("sessionRow_%1").arg(i)).value(0);
                if (r && QUuid::fromString(r->property("sessionId").toString()) == chosen)
                    row = r;
            }
            return row != nullptr;
        }));
        ChatScreen* chat = screen();
        QVERIFY(chat);
        pressFromKeys(row);
        QVERIFY(test::waitUntil([&] { return m_state->currentSessionId() == chosen; }));
        countPresses();
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable("the keyboard is at " + focusedPath()));
        // what an earlier row left typed in the input goes first
        QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(window(), Qt::Key_Delete);
        const int requests = m_server.requestCount();
        type(QStringLiteral("after choosing"));
        QTest::keyClick(window(), Qt::Key_Return);
        QVERIFY2(test::waitUntil([&] { return m_server.requestCount() > requests; }, 10000),
                 qPrintable("nothing sent; the keyboard is at " + focusedPath()));
        QCOMPARE(lastUserText(m_server.requests().at(requests)), QStringLiteral("after choosing"));
        QVERIFY(test::waitUntil([&] { return !chat->streaming(); }, 20000));
        QCOMPARE(m_presses, 0);
        QCOMPARE(m_state->currentSessionId(), chosen);
    }

    // The line that says saves can't land shows on every screen, and covers no control there.
    void theSaveLineHidesNoControl()
    {
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        test::StoreWriteLock lock(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        QVERIFY(lock.held());
        m_store->batch().setInteger(QStringLiteral("keyboardTestSaves"), QRandomGenerator::global()->generate());
        QVERIFY(test::waitUntil([&] { return m_app->saveStatus().failing(); }, 20000));
        QQuickItem* line = shown(QStringLiteral("saveStatusLine"));
        QVERIFY(line);
        const QRect window(QPoint(0, 0), this->window()->size());
        for (int tab = 0; tab < 4; ++tab) {
            m_app->contentViewModel().selectTab(tab);
            QTest::qWait(200);
            QVERIFY2(line->isVisible() && window.contains(test::sceneRect(line)), qPrintable(QString::number(tab)));
            // drawn: nothing lies over it
            const QImage frame = this->window()->grabWindow();
            const QRect box = test::sceneRect(line);
            QCOMPARE(frame.pixelColor(box.left() + 4, box.top() + 3), line->property("color").value<QColor>());
            QStringList covered;
            QList<QQuickItem*> items{this->window()->contentItem()};
            while (!items.isEmpty()) {
                QQuickItem* item = items.takeFirst();
                if (!item->isVisible() || item->opacity() < 0.01)
                    continue;
                items << item->childItems();
                if (item->activeFocusOnTab() && test::sceneRect(item).intersects(box))
                    covered << item->objectName();
            }
            QVERIFY2(covered.isEmpty(), qPrintable(QStringLiteral("screen %1: %2").arg(tab).arg(covered.join(QStringLiteral(", ")))));
        }
        lock.release();
        QVERIFY(test::waitUntil([&] { return !m_app->saveStatus().failing(); }, 20000));
        m_app->contentViewModel().selectTab(int(Tab::Chat));
    }

    // The ring comes back with the keyboard after a sheet or alert closes, by Escape or by its
    // button pressed from the keyboard: on the control that opened it, or on the same control
    // of the row in a deleted one's place.
    void ringsWhereTheKeyboardComesBack_data()
    {
        QTest::addColumn<QString>("section"); // of the settings; none: the chat screen
        QTest::addColumn<QString>("opener");  // pressed from the keyboard
        QTest::addColumn<QStringList>("typed"); // into the sheet's fields: name, text, ...
        QTest::addColumn<QString>("closer");  // the sheet's button pressed; none: Escape
        QTest::addColumn<QString>("back");    // the control the keyboard comes back to
        QTest::newRow("input toolbar +, Escape") << "" << "attachmentButton" << QStringList() << "" << "attachmentButton";
        QTest::newRow("an engine's ⓘ, Escape") << "tools" << "engineInfoButton_bing" << QStringList() << "" << "engineInfoButton_bing";
        QTest::newRow("engines' +, 添加") << "tools" << "addSearchEngineButton"
                                         << QStringList{"engineNameField", "engine D", "tokenField", "tvly-test"}
                                         << "confirmAddEngineButton" << "addSearchEngineButton";
        QTest::newRow("an agent's trash, 确认删除") << "agents" << "deleteAgentButton_1" << QStringList() << "confirmDeleteAgentButton"
                                                << "deleteAgentButton_1";
    }
    void ringsWhereTheKeyboardComesBack()
    {
        QFETCH(QString, section);
        QFETCH(QString, opener);
        QFETCH(QStringList, typed);
        QFETCH(QString, closer);
        QFETCH(QString, back);
        m_state->setSearchEngines(SearchEngine::defaultEngines());
        if (section.isEmpty())
            m_app->contentViewModel().selectTab(int(Tab::Chat));
        else
            openSection(section);
        // three agents on the agents page
        if (section == QLatin1String("agents")) {
            QQuickItem* page = shown(QStringLiteral("agentsPage"));
            QVERIFY(page);
            QObject* model = page->property("model").value<QObject*>();
            QVERIFY(model);
            for (const char* title : {"agent A", "agent B", "agent C"}) {
                QVERIFY(QMetaObject::invokeMethod(model, "openAddForm"));
                model->setProperty("newAgentTitle", QString::fromLatin1(title));
                model->setProperty("newAgentPrompt", QStringLiteral("prompt"));
                QVERIFY(QMetaObject::invokeMethod(model, "saveAgent"));
            }
            QVERIFY(test::waitUntil([&] { return openPopups() == 0 && shown(QStringLiteral("deleteAgentButton_2")); }));
        }
        const int engines = m_state->searchEngines().size();

        pressFromKeys(shown(opener));
        QVERIFY(test::waitUntil([&] { return openPopups() == 1; }));
        for (qsizetype i = 0; i + 1 < typed.size(); i += 2) {
            QQuickItem* field = shown(typed[i]);
            QVERIFY(field);
            field->forceActiveFocus(Qt::TabFocusReason);
            type(typed[i + 1]);
        }
        if (closer.isEmpty())
            QTest::keyClick(window(), Qt::Key_Escape);
        else
            pressFromKeys(shown(closer));
        QVERIFY(test::waitUntil([&] { return openPopups() == 0; }));
        QVERIFY2(test::waitUntil([&] { return focusedName() == back && ringShown(); }), qPrintable(focusedPath()));
        if (opener == QLatin1String("addSearchEngineButton"))
            QCOMPARE(m_state->searchEngines().size(), engines + 1);
        if (section == QLatin1String("agents")) {
            // the next agent's trash, B gone
            QQuickItem* rows = shown(QStringLiteral("agentRows"));
            QVERIFY(rows);
            QVERIFY(!test::findShownText(rows, QStringLiteral("agent B")));
            QVERIFY(test::findShownText(rows, QStringLiteral("agent C")));
            QVERIFY(focusedPath().contains(QStringLiteral("agentRow_1")));
        }
    }

    // The menu key or Shift+F10 on an answer opens its 更多 menu at the answer, under its ⋯, not
    // at the pointer, on its first item. Down moves along the items, the one chosen drawn as
    // chosen (filled, its text readable on the fill) in light and in dark, and Return runs the
    // item drawn: what is copied, regenerated or forked is that item's, and no other item runs.
    void theMoreMenuRunsTheItemDrawnAsChosen_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("downs");
        QTest::addColumn<QString>("chosen"); // the item run
        const int menuKey = int(Qt::Key_Menu);
        const int f10 = int(Qt::Key_F10);
        const int none = int(Qt::NoModifier);
        const int shift = int(Qt::ShiftModifier);
        QTest::newRow("light, the menu key, Return") << false << menuKey << none << 0 << "copyMarkdown";
        QTest::newRow("light, the menu key, Down, Return") << false << menuKey << none << 1 << "copyPlainText";
        QTest::newRow("dark, Shift+F10, Down, Return") << true << f10 << shift << 1 << "copyPlainText";
        QTest::newRow("dark, the menu key, Down ×2, Return") << true << menuKey << none << 2 << "regenerate";
        QTest::newRow("light, Shift+F10, Down ×3, Return") << false << f10 << shift << 3 << "fork";
    }
    void theMoreMenuRunsTheItemDrawnAsChosen()
    {
        QFETCH(bool, dark);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, downs);
        QFETCH(QString, chosen);
        const AppState::Theme theme = m_state->theme();
        const auto restore = qScopeGuard([&] { m_state->setTheme(theme); });
        m_state->setTheme(dark ? AppState::Theme::dark : AppState::Theme::light);
        m_pieceDelayMs = 0;
        const QString markdown = QStringLiteral("an answer with **bold** words");
        const Message asked = test::message(Message::MessageRole::user, QStringLiteral("the question"));
        const Message answer = test::message(Message::MessageRole::assistant, markdown);
        const ChatSession session = test::session(QStringLiteral("更多"), {asked, answer});
        showSession(session);
        ChatScreen* chat = screen();
        QVERIFY(chat);
        QQuickItem* list = shown(QStringLiteral("messageList"));
        QVERIFY(list);
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        const QString answerKey = answer.id.toString(QUuid::WithoutBraces).toUpper();
        QQuickItem* more = nullptr;
        QVERIFY(test::waitUntil([&] {
            QQuickItem* row = test::findItem(list, QStringLiteral("messageRow_") + answerKey);
            return row && (more = test::findItem(row, QStringLiteral("moreButton"))) && more->isVisible();
        }));
        // the pointer far from the answer, at the window's top right
        const QPoint pointer(window()->width() - 12, 12);
        QCursor::setPos(window()->mapToGlobal(pointer));
        QTest::mouseMove(window(), pointer);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        const int requests = m_server.requestCount();
        const qsizetype sessions = m_state->chatSessions().size();

        // into the list, on the answer, and its menu from the keys
        QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY2(focused() == list, qPrintable(focusedPath()));
        QCOMPARE(chat->messageList()->property("currentMessage").toString(), answerKey);
        QTest::keyClick(window(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QQuickItem* menu = nullptr;
        QVERIFY2(test::waitUntil([&] { return (menu = test::openPopupItem(window(), QStringLiteral("moreMenu"))) != nullptr; }),
                 "no menu opened");
        const QRect at = test::sceneRect(menu);
        const QRect button = test::sceneRect(more);
        QVERIFY2(qAbs(at.left() - button.left()) <= 8 && at.top() >= button.bottom() - 2 && at.top() <= button.bottom() + 8,
                 qPrintable(QStringLiteral("the menu at (%1, %2), the answer's ⋯ at (%3, %4)-(%5, %6), the pointer at (%7, %8)")
                                .arg(at.left()).arg(at.top()).arg(button.left()).arg(button.top()).arg(button.right())
                                .arg(button.bottom()).arg(pointer.x()).arg(pointer.y())));

        const QStringList keys{QStringLiteral("copyMarkdown"), QStringLiteral("copyPlainText"), QStringLiteral("regenerate"),
                               QStringLiteral("fork")};
        for (const QString& k : keys)
            QVERIFY2(test::findItem(menu, QStringLiteral("moreMenuItem_") + k), qPrintable(k));
        const QRegularExpression items(QStringLiteral("^moreMenuItem_"));
        QCOMPARE(drawnChosenItem(menu, items), QStringLiteral("moreMenuItem_") + keys.first());
        for (int i = 0; i < downs; ++i)
            QTest::keyClick(window(), Qt::Key_Down);
        QCOMPARE(drawnChosenItem(menu, items), QStringLiteral("moreMenuItem_") + chosen);
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        QVERIFY(window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/more_menu_%1_%2.png").arg(dark ? "dark" : "light", chosen)));
        QTest::keyClick(window(), Qt::Key_Return);
        QVERIFY(test::waitUntil([&] { return openPopups() == 0; }));

        // that item ran, and no other
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (chosen == QLatin1String("copyMarkdown"))
            QTRY_COMPARE(clipboard->text(), markdown);
        else if (chosen == QLatin1String("copyPlainText"))
            QTRY_COMPARE(clipboard->text(), QStringLiteral("an answer with bold words"));
        if (chosen == QLatin1String("regenerate")) {
            QVERIFY(test::waitUntil([&] { return m_server.requestCount() > requests; }, 10000));
            QCOMPARE(lastUserText(m_server.requests().at(requests)), asked.content);
            QVERIFY(test::waitUntil([&] { return !chat->streaming(); }, 20000));
        }
        if (chosen == QLatin1String("fork"))
            QVERIFY(test::waitUntil([&] { return m_state->chatSessions().size() == sessions + 1; }));
        QTest::qWait(200);
        if (!chosen.startsWith(QLatin1String("copy")))
            QCOMPARE(clipboard->text(), QStringLiteral("before"));
        QCOMPARE(m_server.requestCount(), requests + (chosen == QLatin1String("regenerate") ? 1 : 0));
        QCOMPARE(m_state->chatSessions().size(), sessions + (chosen == QLatin1String("fork") ? 1 : 0));
    }

    // The menu key on a user's message opens its menu on its first item, drawn as chosen in light
    // and dark, and Return runs the item drawn: Return alone edits, Down and Return regenerates.
    void theUsersMenuRunsTheItemDrawnAsChosen_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("downs");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("light, Return") << false << 0 << "editItem";
        QTest::newRow("light, Down, Return") << false << 1 << "regenerateItem";
        QTest::newRow("dark, Down, Return") << true << 1 << "regenerateItem";
    }
    void theUsersMenuRunsTheItemDrawnAsChosen()
    {
        QFETCH(bool, dark);
        QFETCH(int, downs);
        QFETCH(QString, chosen);
        const AppState::Theme theme = m_state->theme();
        const auto restore = qScopeGuard([&] { m_state->setTheme(theme); });
        m_state->setTheme(dark ? AppState::Theme::dark : AppState::Theme::light);
        m_pieceDelayMs = 0;
        const Message asked = test::message(Message::MessageRole::user, QStringLiteral("the question asked"));
        const Message answer = test::message(Message::MessageRole::assistant, QStringLiteral("an answer"));
        const ChatSession session = test::session(QStringLiteral("问题菜单"), {asked, answer});
        showSession(session);
        ChatScreen* chat = screen();
        QVERIFY(chat);
        QQuickItem* list = shown(QStringLiteral("messageList"));
        QVERIFY(list);
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
        QTest::keyClick(window(), Qt::Key_Up);
        QCOMPARE(chat->messageList()->property("currentMessage").toString(), asked.id.toString(QUuid::WithoutBraces).toUpper());
        QTest::keyClick(window(), Qt::Key_Menu);
        QQuickItem* menu = nullptr;
        QVERIFY2(test::waitUntil([&] { return (menu = test::openPopupItem(window(), QStringLiteral("messageActionsMenu"))) != nullptr; }),
                 "no menu opened");
        const QRegularExpression items(QStringLiteral("^(editItem|regenerateItem)$"));
        QCOMPARE(drawnChosenItem(menu, items), QStringLiteral("editItem"));
        for (int i = 0; i < downs; ++i)
            QTest::keyClick(window(), Qt::Key_Down);
        QCOMPARE(drawnChosenItem(menu, items), chosen);
        const int requests = m_server.requestCount();
        QTest::keyClick(window(), Qt::Key_Return);
        if (chosen == QLatin1String("editItem")) {
            QQuickItem* editor = shown(QStringLiteral("editor"));
            QVERIFY(editor);
            QCOMPARE(editor->property("text").toString(), asked.content);
            QTest::keyClick(window(), Qt::Key_Escape);
            QVERIFY(test::waitUntil([&] { return openPopups() == 0; }));
        } else {
            QVERIFY(test::waitUntil([&] { return m_server.requestCount() > requests; }, 10000));
            QCOMPARE(lastUserText(m_server.requests().at(requests)), asked.content);
            QVERIFY(test::waitUntil([&] { return !chat->streaming(); }, 20000));
            QCOMPARE(openPopups(), 0);
        }
        QCOMPARE(m_server.requestCount(), requests + (chosen == QLatin1String("regenerateItem") ? 1 : 0));
    }

    // Return or Enter on a session's row chooses it as Space does, five times in a row: each
    // time the session is shown with the keyboard in the chat input at once, so that a message
    // typed straight after, with no pause at all, is sent whole in the session chosen.
    void aSessionRowIsChosenByTheKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }
    void aSessionRowIsChosenByTheKeys()
    {
        QFETCH(int, key);
        m_pieceDelayMs = 0;
        QList<ChatSession> sessions;
        for (int i = 0; i < 6; ++i) {
            ChatSession s = test::session(QStringLiteral("会话%1").arg(i),
                                          {test::message(Message::MessageRole::user, QStringLiteral("history %1").arg(i)),
                                           test::message(Message::MessageRole::assistant, QStringLiteral("answer %1").arg(i))});
            s.selectedModelId = m_state->models().first().id;
            sessions << s;
        }
        m_state->setChatSessions(sessions);
        m_state->setCurrentSessionId(sessions.first().id);
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        ChatScreen* chat = screen();
        QVERIFY(chat);
        const auto rowOf = [&](const QUuid& id) -> QQuickItem* {
            for (int i = 0; i < sessions.size(); ++i) {
                QQuickItem* r = test::shownItems(window()->contentItem(), QStringLiteral("sessionRow_%1").arg(i)).value(0);
                if (r && QUuid::fromString(r->property("sessionId").toString()) == id)
                    return r;
            }
            return nullptr;
        };
        for (int round = 1; round <= 5; ++round) {
            const ChatSession& chosen = sessions.at(round);
            QQuickItem* row = nullptr;
            QVERIFY(test::waitUntil([&] { return (row = rowOf(chosen.id)) != nullptr; }));
            row->forceActiveFocus(Qt::TabFocusReason);
            QVERIFY(row->hasActiveFocus());
            const int requests = m_server.requestCount();
            const QString text = QStringLiteral("message %1 typed at once").arg(round);
            QTest::keyClick(window(), Qt::Key(key));
            type(text);
            QTest::keyClick(window(), Qt::Key_Return);
            QVERIFY2(test::waitUntil([&] { return m_server.requestCount() > requests; }, 10000),
                     qPrintable(QStringLiteral("round %1: nothing sent; the keyboard is at %2").arg(round).arg(focusedPath())));
            const RecordedRequest sent = m_server.requests().at(requests);
            QCOMPARE(lastUserText(sent), text);
            // in the session chosen, which is the one shown
            QVERIFY2(sent.body.contains(QStringLiteral("history %1").arg(round).toUtf8()), sent.body.constData());
            QCOMPARE(m_state->currentSessionId(), chosen.id);
            QVERIFY(test::waitUntil([&] { return !chat->streaming(); }, 20000));
            QVERIFY(test::findShownText(shown(QStringLiteral("messageList")), text));
        }
    }

    // Up and Down on a session's row move the keyboard along the rows, each ringed in view (rows
    // below the view brought into it), and stay at the first row going up; Return chooses the
    // row reached, and what is typed next is sent whole in it.
    void arrowsWalkTheSessionRows()
    {
        m_pieceDelayMs = 0;
        QList<ChatSession> sessions;
        for (int i = 0; i < 30; ++i) {
            ChatSession s = test::session(QStringLiteral("会话%1").arg(i, 2, 10, QLatin1Char('0')));
            s.selectedModelId = m_state->models().first().id;
            sessions << s;
        }
        m_state->setChatSessions(sessions);
        m_state->setCurrentSessionId(sessions.first().id);
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        ChatScreen* chat = screen();
        QVERIFY(chat);
        QQuickItem* first = shown(QStringLiteral("sessionRow_0"));
        QVERIFY(first);
        first->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY2(ringShown(), qPrintable(ringState()));
        const auto on = [&](int row) {
            return focusedName() == QStringLiteral("sessionRow_%1").arg(row) && ringShown();
        };
        QTest::keyClick(window(), Qt::Key_Up);
        QVERIFY2(on(0), qPrintable(ringState()));
        int at = 0;
        for (int i = 0; i < 28; ++i) {
            const bool down = i < 24;
            QTest::keyClick(window(), down ? Qt::Key_Down : Qt::Key_Up);
            at += down ? 1 : -1;
            QVERIFY2(on(at), qPrintable(QStringLiteral("row %1: %2").arg(at).arg(ringState())));
        }
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        QVERIFY(window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/session_rows_arrows.png")));
        const QUuid reached = QUuid::fromString(focused()->property("sessionId").toString());
        QCOMPARE(reached, sessions.at(at).id);
        const int requests = m_server.requestCount();
        QTest::keyClick(window(), Qt::Key_Return);
        type(QStringLiteral("after the arrows"));
        QTest::keyClick(window(), Qt::Key_Return);
        QVERIFY2(test::waitUntil([&] { return m_server.requestCount() > requests; }, 10000),
                 qPrintable("nothing sent; the keyboard is at " + focusedPath()));
        QCOMPARE(lastUserText(m_server.requests().at(requests)), QStringLiteral("after the arrows"));
        QCOMPARE(m_state->currentSessionId(), reached);
        QVERIFY(test::waitUntil([&] { return !chat->streaming(); }, 20000));
    }

    // 模型, 工具 and 记忆 opened by a click take the keys as menus do: Down puts the keyboard on
    // the menu's first control and then on the next, each ringed in view, Up goes back, Return
    // presses the one reached; Escape closes the menu, and what is typed next lands in the chat
    // input, where the keyboard was.
    void menusOpenedByAClickTakeTheKeys_data()
    {
        QTest::addColumn<QString>("pill");
        QTest::addColumn<QString>("menu");
        QTest::newRow("模型") << "modelPill" << "modelPopover";
        QTest::newRow("工具") << "toolsPill" << "toolsPopover";
        QTest::newRow("记忆") << "memoryPill" << "memoryPopover";
    }
    void menusOpenedByAClickTakeTheKeys()
    {
        QFETCH(QString, pill);
        QFETCH(QString, menu);
        m_pieceDelayMs = 0;
        // a model that calls tools (the 工具 menu lists tools for one), and two memory libraries
        const QList<AIModel> models = m_state->models();
        AIModel caller = models.first();
        caller.tool_call = true;
        m_state->setModels({caller});
        MemoryLibrary work{QUuid::createUuid(), QStringLiteral("work"), {}, false};
        MemoryLibrary home{QUuid::createUuid(), QStringLiteral("home"), {}, false};
        m_state->setMemoryLibraries({work, home});
        const auto restore = qScopeGuard([&] {
            m_state->setMemoryLibraries({});
            m_state->setModels(models);
        });
        ChatSession session = test::session(QStringLiteral("点开的菜单"));
        session.selectedModelId = caller.id;
        m_state->setChatSessions({session});
        m_state->setCurrentSessionId(session.id);
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        ChatScreen* chat = screen();
        QVERIFY(chat);
        QVERIFY2(test::waitUntil([&] { return chatField() && chatField()->hasActiveFocus(); }), qPrintable(focusedPath()));
        QQuickItem* opener = shown(pill);
        QVERIFY(opener);
        // the pills are laid out for the state set here as the window draws next
        (void)window()->grabWindow();
        QTest::mouseClick(window(), Qt::LeftButton, {}, test::sceneRect(opener).center());
        QQuickItem* open = nullptr;
        QVERIFY2(test::waitUntil([&] { return (open = test::openPopupItem(window(), menu)) != nullptr; }), "no menu opened");
        const auto inMenu = [&] { return focused() && open->isAncestorOf(focused()) && focused()->activeFocusOnTab(); };
        QTest::keyClick(window(), Qt::Key_Down);
        QVERIFY2(inMenu() && ringShown(), qPrintable(QStringLiteral("after Down: ") + ringState()));
        QQuickItem* firstControl = focused();
        QTest::keyClick(window(), Qt::Key_Down);
        QVERIFY2(inMenu() && ringShown() && focused() != firstControl, qPrintable(QStringLiteral("after Down ×2: ") + ringState()));
        QVERIFY(test::sceneRect(focused()).top() > test::sceneRect(firstControl).top());
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        QVERIFY(window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/clicked_menu_keys_%1.png").arg(pill)));
        QTest::keyClick(window(), Qt::Key_Up);
        QVERIFY2(focused() == firstControl && ringShown(), qPrintable(QStringLiteral("after Up: ") + ringState()));
        // Return presses the row the keys are on, once (a model chosen closes the menu)
        QTest::keyClick(window(), Qt::Key_Down);
        QSignalSpy pressed(focused(), SIGNAL(clicked()));
        QTest::keyClick(window(), Qt::Key_Return);
        QCOMPARE(pressed.count(), 1);
        if (openPopups() > 0)
            QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY2(test::waitUntil([&] { return openPopups() == 0; }), "the menu stays open after Escape");

        const int requests = m_server.requestCount();
        type(QStringLiteral("typed after the menu"));
        QTest::keyClick(window(), Qt::Key_Return);
        QVERIFY2(test::waitUntil([&] { return m_server.requestCount() > requests; }, 10000),
                 qPrintable("nothing sent; the keyboard is at " + focusedPath()));
        QCOMPARE(lastUserText(m_server.requests().at(requests)), QStringLiteral("typed after the menu"));
        QVERIFY(test::waitUntil([&] { return !chat->streaming(); }, 20000));
    }
};

TEGU_TEST_GUI_MAIN(TestKeyboardFocus)
#include "test_keyboard_focus.moc"
