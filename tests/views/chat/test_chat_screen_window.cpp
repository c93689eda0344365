#include "common/quick_items.h"
#include "common/records.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "platform/symbol_image_provider.h"
#include "state/app_state_test_support.h"
#include "views/chat/attachment_sheet.h"
#include "views/chat/chat_screen.h"
#include "views/chat/fake_camera.h"
#include "views/chat/fake_chat_engine.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

using namespace tegu;
using Role = Message::MessageRole;

namespace {
// The engine's side as far as the screen reads it: the input, the images, a send that
// adds the user's message, and the selection operations on the current session.
struct EngineDouble : test::FakeChatEngine {
    AppState* state = nullptr;
    const QString& input = view.inputText(); // the input as the engine holds it

    EngineDouble() { tools = {QStringLiteral("web-search")}; }
    void sendMessage() override
    {
        state->addMessage(Role::user, input.trimmed());
        view.setInputText(QString());
    }
    void selectModel(const QString& modelId) override
    {
        const std::optional<QUuid> id = modelId.isEmpty() ? std::nullopt : std::optional<QUuid>(QUuid(modelId));
        state->modifySession(*state->currentSessionId(), AppState::SessionChange::fields,
                             [&](ChatSession& s) { s.selectedModelId = id; });
    }
};

void typeText(QWindow* window, const char* text)
{
    for (const char* c = text; *c; ++c)
        QTest::keyClick(window, *c);
}

ChatMember member(const QString& name)
{
    ChatMember m;
    m.id = QUuid::createUuid();
    m.name = name;
    return m;
}

QByteArray windowQml()
{
    return "import QtQuick\nimport QtQuick.Controls\nimport Tegu.Views.Chat\n"
           "ApplicationWindow { width: 1100; height: 720; visible: true; color: \"#ffffff\";"
           " palette.window: \"#ffffff\"; palette.text: \"#1d1d1f\"; palette.base: \"#ffffff\";"
           " palette.placeholderText: \"#86868b\"; palette.highlight: \"#007aff\"\n"
           " property alias chat: chat\n"
           " ChatScreenView { id: chat; objectName: \"chat\"; anchors.fill: parent } }";
}

// The chat tab in a window of its own, its screen bound to an engine double on the state.
struct ChatWindow {
    EngineDouble engine;
    QQmlApplicationEngine qml;
    QQuickWindow* window = nullptr;

    explicit ChatWindow(AppState& state)
    {
        engine.state = &state;
        ChatScreen::setAppState(&state);
        ChatScreen::setEngineFactory([this] { return &engine; });
        qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
        qml.addImageProvider(QStringLiteral("symbols"), new SymbolImageProvider);
    }
    ~ChatWindow() { ChatScreen::setEngineFactory({}); }

    // Loads and shows the window; its content item, or null when it could not be shown.
    QQuickItem* show()
    {
        qml.loadData(windowQml());
        if (qml.rootObjects().size() != 1)
            return nullptr;
        window = qobject_cast<QQuickWindow*>(qml.rootObjects().first());
        if (!window || !QTest::qWaitForWindowExposed(window))
            return nullptr;
        return window->contentItem();
    }
    ChatScreen* screen() const
    {
        return qobject_cast<ChatScreen*>(window->property("chat").value<QObject*>()->property("screen").value<QObject*>());
    }
};
} // namespace

class TestChatScreenWindow : public QObject, tegu::test::AppStateHarness {
    Q_OBJECT

private slots:
    void layouts_data()
    {
        QTest::addColumn<bool>("compact");
        QTest::newRow("regular") << false;
        QTest::newRow("compact") << true;
    }
    void layouts()
    {
        QFETCH(bool, compact);
        auto first = test::session("Trip plans", {test::message(Role::user, "Where to go in May?"),
                                                  test::message(Role::assistant, "Kyoto or Lisbon are lovely then.")});
        auto pinned = test::session("Pinned notes");
        pinned.isPinned = true;
        auto group = test::session("Team");
        group.isGroupChat = true;
        group.members = {member("用户"), member("alice")};
        AppState& state = stateWithSessions({first, pinned, group}, true);
        AIModel model = test::model("GPT-4o");
        model.supports = {"text", "image"};
        first.selectedModelId = model.id;
        state.setModels({model});
        state.modifySession(first.id, AppState::SessionChange::fields, [&](ChatSession& s) { s.selectedModelId = model.id; });
        state.setUiMode(compact ? UIMode::compact : UIMode::regular);

        ChatWindow shown(state);
        EngineDouble& engine = shown.engine;
        QQuickItem* root = shown.show();
        QVERIFY(root);
        QQuickWindow* window = shown.window;

        // the sidebar lists the pinned session first; the header sits at the left or the right
        QQuickItem* buttons = test::findItem(root, "headerButtons");
        QVERIFY(buttons);
        QCOMPARE(buttons->x() > 40, compact);
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "sessionRow_0") != nullptr; }));
        QVERIFY(test::findItem(root, "messageList")->isVisible());
        QCOMPARE(test::findItem(root, "modelPill")->property("label").toString(), QStringLiteral("GPT-4o"));
        QCOMPARE(test::findItem(root, "toolsPill")->property("label").toString(), QStringLiteral("工具(0)"));

        // typing and Return send through the engine; the input empties
        QQuickItem* editor = test::findItem(root, "editorText");
        QVERIFY(editor);
        editor->forceActiveFocus();
        typeText(window, "hello");
        QCOMPARE(engine.input, QStringLiteral("hello"));
        QTest::keyClick(window, Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(engine.input, QStringLiteral("hello\n"));
        QTest::keyClick(window, Qt::Key_Return);
        QCOMPARE(state.currentSession()->messages.last().content, QStringLiteral("hello"));
        QVERIFY(test::waitUntil([&] { return editor->property("text").toString().isEmpty(); }));

        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        QVERIFY(window->grabWindow().save(
            QStringLiteral(TEGU_BINARY_DIR "/screenshots/chat_%1.png").arg(compact ? "compact" : "regular")));

        // a group chat shows its members; "@" offers the members but the user
        state.setCurrentSessionId(group.id);
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "memberStrip")->isVisible(); }));
        QVERIFY(test::findItem(root, "memberAvatar_alice"));
        QVERIFY(test::findItem(root, "addMemberButton")->isVisible());
        QVERIFY(test::findItem(root, "emptyState")->isVisible());
        editor->forceActiveFocus();
        typeText(window, "@");
        QQuickItem* list = test::findItem(root, "suggestionList");
        QVERIFY(list && list->isVisible());
        QTest::keyClick(window, Qt::Key_Return);
        QCOMPARE(engine.input, QStringLiteral("@alice "));
        QVERIFY(!list->isVisible());
        QVERIFY(window->grabWindow().save(
            QStringLiteral(TEGU_BINARY_DIR "/screenshots/chat_group_%1.png").arg(compact ? "compact" : "regular")));
    }

    // The engine's alert (a send over the token limit) shows over the screen with its title
    // and text until its button closes it.
    void theEnginesAlertShowsUntilClosed()
    {
        ChatWindow shown(stateWithSessions({test::session("s")}, true));
        QQuickItem* root = shown.show();
        QVERIFY(root);
        QVERIFY(!test::findItem(root, "engineAlertText"));
        shown.engine.view.showAlert(QStringLiteral("Token上限已达到"), QStringLiteral("当前会话消息总Token数约为 3"));
        QQuickItem* text = nullptr;
        QVERIFY(test::waitUntil([&] {
            text = test::findItem(root, "engineAlertText");
            return text && text->isVisible();
        }));
        QCOMPARE(text->property("text").toString(), QStringLiteral("当前会话消息总Token数约为 3"));
        QQuickItem* button = test::findItem(root, "engineAlertButton");
        QVERIFY(button);
        QCOMPARE(button->property("text").toString(), QStringLiteral("确定"));
        QVERIFY(test::waitUntil([&] { return button->isVisible() && button->width() > 0; }));
        const QPoint center = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        QTest::mouseClick(shown.window, Qt::LeftButton, Qt::NoModifier, center);
        QVERIFY(test::waitUntil([&] { return !shown.engine.view.alertVisible(); }));
        QTRY_VERIFY(test::findItem(root, "engineAlertText") == nullptr);
    }

    // Each sheet of the screen is made when it opens and goes when it closes.
    void sheetsExistWhileOpen_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("content");
        QTest::newRow("search") << "showSearchDialog" << "searchField";
        QTest::newRow("configuration") << "showConfigDialog" << "titleField";
        QTest::newRow("save as action") << "showSaveAsActionDialog" << "actionNameField";
        QTest::newRow("attachments") << "attachments" << "folderCard";
    }
    void sheetsExistWhileOpen()
    {
        QFETCH(QString, sheet);
        QFETCH(QString, content);
        ChatWindow shown(stateWithSessions({test::session("s")}, true));
        QQuickItem* root = shown.show();
        QVERIFY(root);
        ChatScreen* chat = shown.screen();
        QVERIFY(chat);

        const auto setOpen = [&](bool open) {
            if (sheet == "attachments")
                open ? chat->attachments()->open() : chat->attachments()->cancel();
            else
                chat->setProperty(sheet.toLatin1().constData(), open);
        };
        QVERIFY(!test::findItem(root, content));
        setOpen(true);
        QVERIFY(test::waitUntil([&] {
            QQuickItem* item = test::findItem(root, content);
            return item && item->isVisible();
        }));
        setOpen(false);
        // (QTRY: it lets the deferred deletion of the closed sheet run)
        QTRY_VERIFY(test::findItem(root, content) == nullptr);
        // and again: a second opening makes it afresh
        setOpen(true);
        QVERIFY(test::waitUntil([&] {
            QQuickItem* item = test::findItem(root, content);
            return item && item->isVisible();
        }));
    }

    // The camera page, and the media backend its live preview sets up, exist only while the
    // camera is shown; the camera runs exactly while the page shows.
    void cameraPageOnlyWhileShown()
    {
        AppState& state = stateWithSessions({test::session("s")}, true);
        auto* camera = new test::FakeCamera;
        AttachmentSheet sheet(state, AttachmentSheet::Hooks{[] { return true; }, [](const QImage&) {}, [] {}},
                              std::unique_ptr<CameraBackend>(camera));
        QQmlApplicationEngine qml;
        qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
        qml.addImageProvider(QStringLiteral("symbols"), new SymbolImageProvider);
        qml.setInitialProperties({{QStringLiteral("sheet"), QVariant::fromValue(&sheet)}});
        qml.loadData("import QtQuick\nimport QtQuick.Controls\nimport Tegu.Views.Chat\n"
                     "ApplicationWindow { id: window; width: 800; height: 600; visible: true\n"
                     " required property AttachmentSheet sheet\n"
                     " AttachmentDialog { sheet: window.sheet } }");
        QCOMPARE(qml.rootObjects().size(), 1);
        auto* window = qobject_cast<QQuickWindow*>(qml.rootObjects().first());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem* root = window->contentItem();

        sheet.open();
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "cameraCard") != nullptr; }));
        QVERIFY(!test::findItem(root, "cameraPage"));
        QCOMPARE(camera->asks, 0);

        sheet.openCamera();
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "cameraPage") != nullptr; }));
        QCOMPARE(camera->asks, 1);
        QCOMPARE(camera->configures, 1);
        QCOMPARE(camera->starts, 1);
        QVERIFY(!test::findItem(root, "cardsPage")->isVisible());
        sheet.camera()->capturePhoto();
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "cameraReview")->isVisible(); }));

        sheet.cancelCamera();
        QTRY_VERIFY(test::findItem(root, "cameraPage") == nullptr);
        QVERIFY(camera->stops >= 1);
        QVERIFY(test::findItem(root, "cardsPage")->isVisible());

        // shown again: started again, set up once
        sheet.openCamera();
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "cameraLive") != nullptr; }));
        QVERIFY(test::findItem(root, "cameraLive")->isVisible());
        QCOMPARE(camera->starts, 2);
        QCOMPARE(camera->configures, 1);
        const int stopsBefore = camera->stops;
        sheet.cancelCamera();
        sheet.cancel();
        QTRY_VERIFY(test::findItem(root, "cameraPage") == nullptr);
        QVERIFY(camera->stops > stopsBefore);
        QCOMPARE(camera->starts, 2);
    }
};

TEGU_TEST_GUI_MAIN(TestChatScreenWindow)
#include "test_chat_screen_window.moc"
