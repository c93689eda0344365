#include "common/message_list_checks.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "platform/symbol_image_provider.h"
#include "state/app_state_test_support.h"
#include "state/cache_manager.h"
#include "views/chat/attachment_sheet.h"
#include "views/chat/chat_screen.h"
#include "views/chat/fake_camera.h"
#include "views/chat/fake_chat_engine.h"
#include "views/chat/session_search.h"
#include "views/message/message_row_model.h"

#include <QBuffer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <algorithm>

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

// `chatExtra`: more of the chat screen's own properties, as QML.
QByteArray windowQml(QSize size = {1100, 720}, bool dark = false, const QByteArray& chatExtra = {})
{
    const QByteArray colors = dark ? "color: \"#1e1e1e\"; palette.window: \"#1e1e1e\"; palette.windowText: \"#f0f0f0\";"
                                     " palette.text: \"#f0f0f0\"; palette.base: \"#2b2b2b\"; palette.button: \"#3a3a3a\";"
                                     " palette.buttonText: \"#f0f0f0\"; palette.placeholderText: \"#9a9a9a\";"
                                     " palette.highlight: \"#0a84ff\""
                                   : "color: \"#ffffff\"; palette.window: \"#ffffff\"; palette.text: \"#1d1d1f\";"
                                     " palette.base: \"#ffffff\"; palette.placeholderText: \"#86868b\";"
                                     " palette.highlight: \"#007aff\"";
    return "import QtQuick\nimport QtQuick.Controls\nimport Tegu.Views.Chat\n"
           "ApplicationWindow { width: " + QByteArray::number(size.width()) + "; height: " + QByteArray::number(size.height())
           + "; visible: true; " + colors + "\n"
           " property alias chat: chat\n"
           " property int rowsMade: 0\n"
           " ChatScreenView { id: chat; objectName: \"chat\"; anchors.fill: parent\n" + chatExtra + " } }";
}

// A shown item whose text (or placeholder) is the given one.
QQuickItem* findShown(QQuickItem* root, const QString& text)
{
    if (!root || !root->isVisible())
        return nullptr;
    for (const char* property : {"text", "placeholderText"})
        if (root->property(property).toString() == text)
            return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findShown(child, text))
            return found;
    return nullptr;
}

QString screenshot(const QString& name)
{
    QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
    return QStringLiteral(TEGU_BINARY_DIR "/screenshots/") + name + QStringLiteral(".png");
}

// The attachment sheet alone in a shown window; null when it did not show.
QQuickWindow* showAttachmentSheet(QQmlApplicationEngine& qml, AttachmentSheet& sheet)
{
    qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
    qml.addImageProvider(QStringLiteral("symbols"), new SymbolImageProvider);
    qml.setInitialProperties({{QStringLiteral("sheet"), QVariant::fromValue(&sheet)}});
    qml.loadData("import QtQuick\nimport QtQuick.Controls\nimport Tegu.Views.Chat\n"
                 "ApplicationWindow { id: window; width: 800; height: 600; visible: true\n"
                 " required property AttachmentSheet sheet\n"
                 " AttachmentDialog { sheet: window.sheet } }");
    auto* window = qml.rootObjects().size() == 1 ? qobject_cast<QQuickWindow*>(qml.rootObjects().first()) : nullptr;
    return window && QTest::qWaitForWindowExposed(window) ? window : nullptr;
}

// A picture of one colour as the data URL a sent message carries.
QString pngDataURL(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

// The bounds of what is drawn in `colour` inside `area` of a frame; empty when nothing is.
QRect drawnBox(const QImage& frame, QRect area, QColor colour)
{
    const QImage c = frame.convertToFormat(QImage::Format_RGB32);
    area = area.intersected(c.rect());
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (test::colorDistance(c.pixelColor(x, y), colour) < 24)
                box |= QRect(x, y, 1, 1);
    return box;
}

// The image preview window, once it is shown beside `main` and draws `colour`; null when it
// does not come. `grab` is its last frame.
QQuickWindow* shownImagePreview(QQuickWindow* main, QColor colour, QImage& grab)
{
    QQuickWindow* preview = nullptr;
    const bool drawn = test::waitUntil([&] {
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (w != main && w->isVisible() && w->title() == QStringLiteral("图片预览"))
                preview = qobject_cast<QQuickWindow*>(w);
        if (!preview || !preview->isExposed())
            return false;
        grab = preview->grabWindow();
        return !drawnBox(grab, grab.rect(), colour).isEmpty();
    });
    return drawn ? preview : nullptr;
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
    QQuickItem* show(QSize size = {1100, 720}, bool dark = false, const QByteArray& chatExtra = {})
    {
        qml.loadData(windowQml(size, dark, chatExtra));
        if (qml.rootObjects().size() != 1)
            return nullptr;
        window = qobject_cast<QQuickWindow*>(qml.rootObjects().first());
        // generous: the first window compiles the screen's QML, slow on a loaded machine
        if (!window || !QTest::qWaitForWindowExposed(window, 30000))
            return nullptr;
        // the sheets' fields take the keyboard only in the active window
        window->requestActivate();
        if (!QTest::qWaitForWindowActive(window, 30000))
            return nullptr;
        return window->contentItem();
    }
    ChatScreen* screen() const
    {
        return qobject_cast<ChatScreen*>(window->property("chat").value<QObject*>()->property("screen").value<QObject*>());
    }
};

// The window shown with the search sheet open and its field holding the keyboard; null when
// either did not happen.
QQuickItem* showSearchSheet(ChatWindow& shown)
{
    QQuickItem* root = shown.show({900, 600});
    if (!root)
        return nullptr;
    shown.screen()->setShowSearchDialog(true);
    const bool focused = test::waitUntil([&] {
        QQuickItem* field = test::findItem(root, "searchField");
        return field && field->hasActiveFocus();
    });
    return focused ? root : nullptr;
}
} // namespace

class TestChatScreenWindow : public QObject, tegu::test::AppStateHarness {
    Q_OBJECT

    // A state whose current session uses a model that takes images.
    AppState& imageModelState()
    {
        AIModel model = test::model("GPT-4o");
        model.supports = {"text", "image"};
        auto session = test::session("s");
        session.selectedModelId = model.id;
        AppState& state = stateWithSessions({session}, true);
        state.setModels({model});
        return state;
    }

    // A state whose current session is the group of the user and alice.
    AppState& teamState()
    {
        auto group = test::session("Team");
        group.isGroupChat = true;
        group.members = {member("用户"), member("alice")};
        return stateWithSessions({group}, true);
    }

private slots:
    void initTestCase() { test::failOnQtWarnings(); }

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
        AttachmentSheet sheet(state, AttachmentSheet::Hooks{[] { return true; }, [](const QImage&) {}, [] {}, {}},
                              std::unique_ptr<CameraBackend>(camera));
        QQmlApplicationEngine qml;
        QQuickWindow* window = showAttachmentSheet(qml, sheet);
        QVERIFY(window);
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

    // Escape is the 取消 of the page the sheet shows, wherever the keyboard is: on the camera
    // page it goes back to the cards and stops the camera; on the cards it closes the sheet,
    // nothing attached.
    void escapeLeavesTheCameraThenTheSheet()
    {
        AppState& state = stateWithSessions({test::session("s")}, true);
        auto* camera = new test::FakeCamera;
        int attached = 0;
        AttachmentSheet sheet(state,
                              AttachmentSheet::Hooks{[] { return true; }, [&](const QImage&) { ++attached; }, [] {}, {}},
                              std::unique_ptr<CameraBackend>(camera));
        QQmlApplicationEngine qml;
        QQuickWindow* window = showAttachmentSheet(qml, sheet);
        QVERIFY(window);
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QQuickItem* root = window->contentItem();

        sheet.open();
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "cameraCard") != nullptr; }));
        sheet.openCamera();
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "cameraPage") != nullptr; }));
        sheet.camera()->capturePhoto();
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "cameraReview")->isVisible(); }));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(test::findItem(root, "cameraPage") == nullptr);
        QVERIFY(sheet.property("shown").toBool());
        QVERIFY(test::findItem(root, "cardsPage")->isVisible());
        QVERIFY(camera->stops >= 1);

        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!sheet.property("shown").toBool());
        QTRY_VERIFY(!test::findItem(root, "cardsPage") || !test::findItem(root, "cardsPage")->isVisible());
        QCOMPARE(attached, 0);
    }
    // Every sheet of the screen in the smallest main window: its buttons are inside the window.
    void sheetsFitTheSmallestWindow_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<bool>("dark");
        for (bool dark : {false, true}) {
            const char* theme = dark ? "dark" : "light";
            QTest::addRow("search %s", theme) << "search" << QStringList{"closeSearch"} << dark;
            QTest::addRow("configuration %s", theme) << "configuration" << QStringList{"configSave", "configCancel"} << dark;
            QTest::addRow("save as action %s", theme) << "saveAsAction" << QStringList{"actionSave", "actionCancel"} << dark;
            QTest::addRow("attachments %s", theme) << "attachments"
                                                   << QStringList{"fileCard", "folderCard", "attachmentCancel"} << dark;
            QTest::addRow("text file %s", theme) << "textFile" << QStringList{"closeViewer", "revealButton"} << dark;
            QTest::addRow("engine alert %s", theme) << "engineAlert" << QStringList{"engineAlertButton"} << dark;
            QTest::addRow("tool alert %s", theme) << "toolAlert" << QStringList{"text:OK"} << dark;
        }
    }
    void sheetsFitTheSmallestWindow()
    {
        QFETCH(QString, sheet);
        QFETCH(QStringList, buttons);
        QFETCH(bool, dark);
        AIModel model = test::model("GPT-4o");
        model.supports = {"text", "image"};
        auto session = test::session("Trip plans", {test::message(Role::user, "Where to go in May?")});
        session.selectedModelId = model.id;
        AppState& state = stateWithSessions({session}, true);
        state.setModels({model});
        QTemporaryDir dir;
        ChatWindow shown(state);
        shown.engine.imageSupport = true;
        QQuickItem* root = shown.show({900, 600}, dark);
        QVERIFY(root);
        ChatScreen* chat = shown.screen();
        const QString id = session.id.toString(QUuid::WithoutBraces).toUpper();
        if (sheet == "search")
            chat->setShowSearchDialog(true);
        else if (sheet == "configuration")
            chat->sidebar()->trigger("configure", id);
        else if (sheet == "saveAsAction")
            chat->sidebar()->trigger("saveAsAction", id);
        else if (sheet == "attachments")
            chat->openAttachments();
        else if (sheet == "engineAlert") {
            shown.engine.view.setAlertText(QStringLiteral("当前会话的 Token 数量已超过上限，请新建会话后继续。"));
            shown.engine.view.setAlertTitle(QStringLiteral("超出 Token 上限"));
        } else if (sheet == "toolAlert")
            chat->toolbar()->setProperty("showToolUnsupportedAlert", true);
        else {
            QFile file(dir.filePath("notes.txt"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("a line of notes\n").repeated(80));
            file.close();
            chat->files()->openFile(file.fileName());
        }
        const QRect inside(0, 0, shown.window->width(), shown.window->height());
        for (const QString& name : buttons) {
            QQuickItem* button = nullptr;
            // a standard button is found by its text
            const auto find = [&] {
                return name.startsWith("text:") ? findShown(root, name.mid(5)) : test::findItem(root, name);
            };
            QVERIFY2(test::waitUntil([&] { return (button = find()) && button->isVisible(); }), qPrintable(name));
            QTRY_VERIFY2(inside.contains(test::sceneRect(button)), qPrintable(name));
        }
        QTest::qWait(100);
        QVERIFY(shown.window->grabWindow().save(
            screenshot(QStringLiteral("sheet_%1_900x600_%2").arg(sheet, dark ? "dark" : "light"))));
    }

    // The text file viewer has the keyboard as it opens: Escape closes it before any click.
    void textFileViewerClosesOnEscape()
    {
        ChatWindow shown(stateWithSessions({test::session("s")}, true));
        QQuickItem* root = shown.show({900, 600});
        QVERIFY(root);
        QTemporaryDir dir;
        QFile file(dir.filePath("notes.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("a line of notes\n");
        file.close();
        shown.screen()->files()->openFile(file.fileName());
        QVERIFY(test::waitUntil([&] { return findShown(root, QStringLiteral("notes.txt")) != nullptr; }));
        QTest::keyClick(shown.window, Qt::Key_Escape);
        QTRY_VERIFY(shown.screen()->selectedFileItem().isEmpty());
    }

    // The configuration sheet from the keyboard: Return saves (a chat is renamed), Escape
    // cancels, and Return does not save a blank title; its texts are the screen's own.
    void configurationSheetKeys()
    {
        auto session = test::session("Trip plans");
        AppState& state = stateWithSessions({session}, true);
        ChatWindow shown(state);
        QQuickItem* root = shown.show({900, 600});
        QVERIFY(root);
        ChatScreen* chat = shown.screen();
        const QString id = session.id.toString(QUuid::WithoutBraces).toUpper();
        const auto title = [&] { return state.currentSession()->title; };
        const auto open = [&] {
            chat->sidebar()->trigger("configure", id);
            QQuickItem* field = nullptr;
            return test::waitUntil([&] { return (field = test::findItem(root, "titleField")) && field->hasActiveFocus(); });
        };

        QVERIFY(open());
        QVERIFY(findShown(root, "聊天标题"));
        QVERIFY(findShown(root, "前置提示词"));
        QVERIFY(findShown(root, "请输入前置提示词"));
        QCOMPARE(test::findItem(root, "titleField")->property("placeholderText").toString(), QStringLiteral("输入聊天标题"));
        QTest::keySequence(shown.window, QKeySequence::SelectAll);
        typeText(shown.window, "Renamed");
        QTest::keyClick(shown.window, Qt::Key_Return);
        QTRY_COMPARE(title(), QStringLiteral("Renamed"));
        QVERIFY(!chat->property("showConfigDialog").toBool());
        QTRY_VERIFY(!test::findItem(root, "titleField"));

        QVERIFY(open());
        typeText(shown.window, "xyz");
        QTest::keyClick(shown.window, Qt::Key_Escape);
        QTRY_VERIFY(!chat->property("showConfigDialog").toBool());
        QCOMPARE(title(), QStringLiteral("Renamed"));
        QTRY_VERIFY(!test::findItem(root, "titleField"));

        QVERIFY(open());
        QTest::keySequence(shown.window, QKeySequence::SelectAll);
        QTest::keyClick(shown.window, Qt::Key_Backspace);
        QTest::keyClick(shown.window, Qt::Key_Return);
        QVERIFY(chat->property("showConfigDialog").toBool());
        QCOMPARE(title(), QStringLiteral("Renamed"));
    }

    // The search sheet has the keyboard as it opens: what is typed first is searched.
    void searchSheetTakesTheKeyboard()
    {
        AppState& state = stateWithSessions({test::session("Trip plans"), test::session("Groceries")}, true);
        ChatWindow shown(state);
        QQuickItem* root = showSearchSheet(shown);
        QVERIFY(root);
        typeText(shown.window, "trip");
        QCOMPARE(test::findItem(root, "searchField")->property("text").toString(), QStringLiteral("trip"));
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "searchResult_0") != nullptr; }));
        QTest::keyClick(shown.window, Qt::Key_Escape);
        QTRY_VERIFY(!shown.screen()->showSearchDialog());
    }

    // While the scan for the typed text runs the sheet says it is searching, never that
    // nothing matched; that is said once the scan of that text is done.
    void searchSheetSaysItSearchesUntilTheScanIsDone()
    {
        AppState& state = stateWithSessions({test::session("Trip plans"), test::session("Groceries")}, true);
        ChatWindow shown(state);
        QQuickItem* root = showSearchSheet(shown);
        QVERIFY(root);
        const auto shownText = [&] { return test::findItem(root, "searchEmptyText")->property("text").toString(); };
        QCOMPARE(shownText(), QStringLiteral("输入关键词搜索聊天"));
        // the text as the field hands it over; the scan's answer comes back through the event
        // loop, which has not turned yet
        shown.screen()->search()->setSearchText(QStringLiteral("zzz"));
        QCOMPARE(shownText(), SessionSearch::kSearchingText);
        QVERIFY(test::findItem(root, "searchBusy")->isVisible());
        QVERIFY(test::waitUntil([&] { return !shown.screen()->search()->searching(); }));
        QCOMPARE(shownText(), QStringLiteral("未找到匹配的聊天"));
        QVERIFY(!test::findItem(root, "searchBusy")->isVisible());
    }

    // Typing with images attached leaves the image row as it is: its thumbnails are not made
    // again (each is decoded once, in the background, at the size it is shown) and the row's
    // items stay. Every key rebuilt the row and decoded each image again, so that typed text
    // showed seconds late.
    void typingLeavesTheImageRowAlone()
    {
        ChatWindow shown(imageModelState());
        shown.engine.imageSupport = true;
        QQuickItem* root = shown.show({900, 600});
        QVERIFY(root);
        for (const QSize size : {QSize(240, 160), QSize(1600, 900)}) {
            QImage picture(size, QImage::Format_RGB32);
            picture.fill(QColor(0x33, 0x99, 0xcc));
            shown.engine.view.addAttachedImage(picture);
        }
        QList<QPointer<QQuickItem>> thumbnails;
        QList<QPointer<QQuickItem>> buttons;
        QVERIFY(test::waitUntil([&] {
            thumbnails.clear();
            buttons.clear();
            for (int i = 0; i < 2; ++i) {
                thumbnails << test::findItem(root, QStringLiteral("attachedThumbnail_%1").arg(i));
                buttons << test::findItem(root, QStringLiteral("removeImage_%1").arg(i));
            }
            return std::all_of(thumbnails.cbegin(), thumbnails.cend(),
                               [](const QPointer<QQuickItem>& t) { return t && t->property("status").toInt() == 1; })
                   && std::all_of(buttons.cbegin(), buttons.cend(), [](const QPointer<QQuickItem>& b) { return !b.isNull(); });
        }));
        QQuickItem* editor = test::findItem(root, "editorText");
        QVERIFY(editor);
        editor->forceActiveFocus();
        typeText(shown.window, "typed while two images wait");
        QCOMPARE(shown.engine.input, QStringLiteral("typed while two images wait"));
        for (int i = 0; i < 2; ++i) {
            QVERIFY2(thumbnails.at(i) && thumbnails.at(i) == test::findItem(root, QStringLiteral("attachedThumbnail_%1").arg(i)),
                     qPrintable(QStringLiteral("thumbnail %1 made again").arg(i)));
            QVERIFY2(buttons.at(i) && buttons.at(i) == test::findItem(root, QStringLiteral("removeImage_%1").arg(i)),
                     qPrintable(QStringLiteral("image %1 made again").arg(i)));
        }
        for (const QPointer<QQuickItem>& thumbnail : std::as_const(thumbnails)) {
            // decoded at the size shown, off the main thread
            QCOMPARE(thumbnail->property("sourceSize").toSize(), thumbnail->size().toSize());
            QVERIFY(thumbnail->property("asynchronous").toBool());
            QVERIFY(thumbnail->property("cache").toBool());
        }
        QVERIFY(shown.window->grabWindow().save(screenshot("typing_with_images")));
    }

    // The "/" list is as wide as its rows up to 200: short titles make a narrow list whose
    // titles show whole; long ones make it 200 wide, no wider. The arrows move the highlight
    // without setting the list's rows again.
    void suggestionListFitsItsRows_data()
    {
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<bool>("capped");
        QTest::newRow("short") << QStringList{"a", "bc", "def"} << false;
        QTest::newRow("shared prefix") << QStringList{"第00条很长的快", "第01条很长的快", "第02条"} << false;
        QTest::newRow("long") << QStringList{"第00条很长的快捷短语，标题一直写下去，写到看不完", "短", "第01条很长的快捷短语"} << true;
    }
    void suggestionListFitsItsRows()
    {
        QFETCH(QStringList, titles);
        QFETCH(bool, capped);
        AppState& state = stateWithSessions({test::session("s")}, true);
        QList<QuickPhrase> phrases;
        for (const QString& title : titles)
            phrases << QuickPhrase{QUuid::createUuid(), title, QStringLiteral("value of ") + title, {}, {}};
        state.setQuickPhrases(phrases);
        ChatWindow shown(state);
        QQuickItem* root = shown.show({900, 600});
        QVERIFY(root);
        QQuickItem* editor = test::findItem(root, "editorText");
        editor->forceActiveFocus();
        typeText(shown.window, "/");
        QQuickItem* list = test::findItem(root, "suggestionList");
        QList<QQuickItem*> labels;
        QVERIFY(test::waitUntil([&] {
            labels.clear();
            for (int i = 0; i < titles.size(); ++i)
                if (QQuickItem* label = test::findItem(root, QStringLiteral("suggestionTitle_%1").arg(i)))
                    labels << label;
            return list->isVisible() && labels.size() == titles.size();
        }));
        qreal widest = 0;
        for (QQuickItem* label : std::as_const(labels))
            widest = std::max(widest, label->implicitWidth());
        QVERIFY(list->width() <= 200);
        if (capped) {
            QCOMPARE(list->width(), 200.0);
        } else {
            QVERIFY2(qAbs(list->width() - (widest + 16)) < 1.5,
                     qPrintable(QStringLiteral("%1 wide, widest title %2").arg(list->width()).arg(widest)));
            for (QQuickItem* label : std::as_const(labels))
                QVERIFY2(!label->property("truncated").toBool(), qPrintable(label->property("text").toString()));
        }
        QVERIFY(shown.window->grabWindow().save(screenshot(
            QStringLiteral("suggestion_width_") + QString::fromUtf8(QTest::currentDataTag()).replace(' ', '_'))));

        QObject* rows = test::findItem(root, "suggestionRows")->property("model").value<QObject*>();
        QVERIFY(rows);
        QSignalSpy rowsSet(rows, SIGNAL(rowsChanged()));
        QSignalSpy reset(rows, SIGNAL(modelReset()));
        const QPointer<QQuickItem> firstRow = test::findItem(root, "suggestion_0");
        QTest::keyClick(shown.window, Qt::Key_Down);
        QTest::keyClick(shown.window, Qt::Key_Down);
        QTRY_COMPARE(test::findItem(root, "suggestion_2")->property("color").value<QColor>(), QColor("#0A84FF"));
        QCOMPARE(firstRow->property("color").value<QColor>(), QColor("#FFFFFF"));
        QCOMPARE(rowsSet.count(), 0);
        QCOMPARE(reset.count(), 0);
        QVERIFY(firstRow && firstRow == test::findItem(root, "suggestion_0"));
        QTest::keyClick(shown.window, Qt::Key_Return);
        QCOMPARE(shown.engine.input, QStringLiteral("value of ") + titles.at(2));
    }

    // The file and folder pickers open from the attachment sheet and close again; the unsent input is still there afterwards.
    void pickersOpenAndKeepTheInput()
    {
        ChatWindow shown(imageModelState());
        shown.engine.imageSupport = true;
        QQuickItem* root = shown.show({900, 600});
        QVERIFY(root);
        QQuickItem* editor = test::findItem(root, "editorText");
        editor->forceActiveFocus();
        typeText(shown.window, "draft");
        ChatScreen* chat = shown.screen();

        for (const QString card : {"fileCard", "folderCard"}) {
            chat->openAttachments();
            QQuickItem* button = nullptr;
            QVERIFY(test::waitUntil([&] { return (button = test::findItem(root, card)) && button->isVisible(); }));
            QMetaObject::invokeMethod(button, "clicked");
            QObject* picker = nullptr;
            // Qt's dialog is a popup: its item is drawn in the window, the popup is its parent
            std::function<void(QQuickItem*)> findPicker = [&](QQuickItem* item) {
                QObject* owner = item->parent();
                if (item->isVisible() && owner
                    && (owner->inherits("QQuickFileDialogImpl") || owner->inherits("QQuickFolderDialogImpl")))
                    picker = owner;
                for (QQuickItem* child : item->childItems())
                    findPicker(child);
            };
            QVERIFY2(test::waitUntil([&] {
                         if (QQuickItem* list = test::findInWindow(shown.window, "filePickerList"); list && list->isVisible())
                             picker = list;
                         else
                             findPicker(shown.window->contentItem());
                         return picker != nullptr;
                     }),
                     qPrintable(card));
            QVERIFY(shown.window->grabWindow().save(screenshot("picker_" + card)));
            // ours for files, Qt's for the folder
            if (card == "fileCard")
                QMetaObject::invokeMethod(test::findInWindow(shown.window, "filePickerCancel"), "clicked");
            else
                QMetaObject::invokeMethod(picker, "reject");
            QTRY_VERIFY(!picker->property("visible").toBool());
            chat->attachments()->cancel();
            QTRY_VERIFY(!test::findItem(root, "fileCard"));
        }
        QCOMPARE(editor->property("text").toString(), QStringLiteral("draft"));
        QCOMPARE(shown.engine.input, QStringLiteral("draft"));
    }

    // The image picker lists a folder's folders and image files (the filter's entry shown in its
    // box; other files left out) and picks with one press of "打开" on the highlighted row, a
    // double click, Return, or several rows chosen with Ctrl.
    void imagePickerAttaches_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QList<int>>("widths"); // the attached images, in order
        QTest::addColumn<bool>("dark");
        QTest::newRow("open on the highlighted row") << "open" << QList<int>{20} << false;
        QTest::newRow("return on the highlighted row") << "return" << QList<int>{20} << true;
        QTest::newRow("double click") << "double click" << QList<int>{10} << false;
        QTest::newRow("ctrl adds a row") << "ctrl" << QList<int>{10, 20} << true;
        QTest::newRow("into a folder and open") << "folder" << QList<int>{30} << false;
    }
    void imagePickerAttaches()
    {
        QFETCH(QString, how);
        QFETCH(QList<int>, widths);
        QFETCH(bool, dark);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto image = [](int side) {
            QImage made(side, side, QImage::Format_RGB32);
            made.fill(Qt::darkCyan);
            return made;
        };
        QVERIFY(image(10).save(dir.filePath("a.png")));
        QVERIFY(image(20).save(dir.filePath("B.JPG"), "JPG"));
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        QVERIFY(image(30).save(dir.filePath("sub/c.png")));
        QFile notes(dir.filePath("notes.txt"));
        QVERIFY(notes.open(QIODevice::WriteOnly) && notes.write("x") == 1);
        notes.close();

        ChatWindow shown(imageModelState());
        shown.engine.imageSupport = true;
        QVERIFY(shown.show({900, 600}, dark));
        QQuickWindow* window = shown.window;
        ChatScreen* chat = shown.screen();
        chat->openAttachments();
        QQuickItem* card = nullptr;
        QVERIFY(test::waitUntil([&] { return (card = test::findInWindow(window, "fileCard")) && card->isVisible(); }));
        QMetaObject::invokeMethod(card, "clicked");

        QQuickItem* filter = nullptr;
        QVERIFY(test::waitUntil([&] { return (filter = test::findInWindow(window, "filePickerFilter")) && filter->isVisible(); }));
        QCOMPARE(filter->property("count").toInt(), 1);
        QCOMPARE(filter->property("displayText").toString(),
                 QStringLiteral("图片 (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.heic *.tiff)"));
        QCOMPARE(test::findItem(filter, "choiceText")->property("text"), filter->property("displayText"));

        auto* list = test::findInWindow(window, "filePickerList");
        QVERIFY(list);
        auto* folder = list->property("model").value<QObject*>();
        QVERIFY(folder);
        folder->setProperty("folder", QUrl::fromLocalFile(dir.path()));
        // the folder first, then the images whatever the case of their names; the text file left out
        QVERIFY(test::waitUntil([&] { return test::findInWindow(window, "filePickerRow_B.JPG") != nullptr; }));
        QCOMPARE(list->property("count").toInt(), 3);
        QCOMPARE(test::findInWindow(window, "filePickerRow_notes.txt"), nullptr);
        QVERIFY(list->hasActiveFocus());
        QVERIFY(window->grabWindow().save(screenshot(dark ? "image_picker_dark" : "image_picker_light")));

        const auto centre = [](QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint(); };
        const auto row = [&](const char* name) { return test::findInWindow(window, QStringLiteral("filePickerRow_") + name); };
        const auto highlight = [&](int index) {
            for (int i = 0; i < 4 && list->property("currentIndex").toInt() != index; ++i)
                QTest::keyClick(window, list->property("currentIndex").toInt() < index ? Qt::Key_Down : Qt::Key_Up);
            return list->property("currentIndex").toInt() == index;
        };
        QQuickItem* open = test::findInWindow(window, "filePickerOpen");
        if (how == "open") {
            QVERIFY(highlight(2));
            QTest::mouseClick(window, Qt::LeftButton, {}, centre(open));
        } else if (how == "return") {
            QVERIFY(highlight(2));
            QTest::keyClick(window, Qt::Key_Return);
        } else if (how == "double click") {
            QTest::mouseDClick(window, Qt::LeftButton, {}, centre(row("a.png")));
        } else if (how == "ctrl") {
            QTest::mouseClick(window, Qt::LeftButton, {}, centre(row("a.png")));
            QTest::mouseClick(window, Qt::LeftButton, Qt::ControlModifier, centre(row("B.JPG")));
            QTest::mouseClick(window, Qt::LeftButton, {}, centre(open));
        } else {
            QTest::mouseDClick(window, Qt::LeftButton, {}, centre(row("sub")));
            QVERIFY(test::waitUntil([&] { return row("c.png") != nullptr && list->property("count").toInt() == 1; }));
            QVERIFY(highlight(0));
            QTest::mouseClick(window, Qt::LeftButton, {}, centre(open));
        }
        QTRY_VERIFY(!chat->attachments()->shown());
        QList<int> attached;
        for (const QImage& image : shown.engine.view.attachedImages())
            attached.append(image.width());
        QCOMPARE(attached, widths);
    }

    // "清空会话消息" cannot be chosen while a reply streams.
    void clearingWaitsForTheReply()
    {
        AppState& state = stateWithSessions({test::session("s", {test::message(Role::user, "hi")})}, true);
        ChatWindow shown(state);
        QQuickItem* root = shown.show({900, 600});
        QVERIFY(root);
        shown.engine.view.setStreaming(QUuid::createUuid(), QString());
        QQuickItem* pill = test::findItem(root, "statusMenuPill");
        QVERIFY(pill);
        QTest::mouseClick(shown.window, Qt::LeftButton, {}, test::sceneRect(pill).center());
        QQuickItem* clear = nullptr;
        QVERIFY(test::waitUntil([&] { return (clear = findShown(root, "清空会话消息")) != nullptr; }));
        QVERIFY(!clear->isEnabled());
        QVERIFY(shown.window->grabWindow().save(screenshot("status_menu_streaming")));
        QTest::mouseClick(shown.window, Qt::LeftButton, {}, test::sceneRect(clear).center());
        QCOMPARE(state.currentSession()->messages.size(), 1);
        shown.engine.view.setStreaming(std::nullopt, QString());
        QTRY_VERIFY((clear = findShown(root, "清空会话消息")) && clear->isEnabled());
    }

    // Why a local agent ended, or failed to start, is read whole in the 更多 menu: the line
    // wraps within the window instead of being cut.
    void agentStatusIsReadWholeInTheMenu_data()
    {
        QTest::addColumn<QString>("status");
        QTest::newRow("ended") << QStringLiteral("智能体已结束: Agent process exited with code 5");
        QTest::newRow("crashed") << QStringLiteral("智能体已结束: Agent process crashed");
        QTest::newRow("start failed, long") << QStringLiteral("初始化失败: ")
                + QStringLiteral("the agent could not find its configuration file in any of the usual places ").repeated(2);
    }
    void agentStatusIsReadWholeInTheMenu()
    {
        QFETCH(QString, status);
        AppState& state = stateWithSessions({test::session("s")}, true);
        ChatWindow shown(state);
        QQuickItem* root = shown.show({900, 600});
        QVERIFY(root);
        shown.engine.view.setAcpInitializationStatus(status);
        QQuickItem* pill = test::findItem(root, "statusMenuPill");
        QVERIFY(pill);
        QTest::mouseClick(shown.window, Qt::LeftButton, {}, test::sceneRect(pill).center());
        // The text drawn for the line: all of it, inside the window.
        QQuickItem* drawn = nullptr;
        QVERIFY(test::waitUntil([&] { return (drawn = test::findDrawnText(root, status)) && drawn->width() > 0; }));
        QVERIFY(!drawn->property("truncated").toBool());
        QVERIFY(drawn->property("contentWidth").toReal() <= drawn->width() + 1);
        const QRect inWindow(QPoint(0, 0), shown.window->size());
        QVERIFY2(inWindow.contains(test::sceneRect(drawn)),
                 qPrintable(QStringLiteral("%1,%2 %3x%4").arg(test::sceneRect(drawn).x()).arg(test::sceneRect(drawn).y())
                                .arg(test::sceneRect(drawn).width()).arg(test::sceneRect(drawn).height())));
        QVERIFY(shown.window->grabWindow().save(screenshot("status_menu_agent_status")));
    }

    // An image of the session's files opens the image preview window.
    void sessionImageOpensThePreviewWindow()
    {
        AppState& state = stateWithSessions({test::session("s")}, true);
        ChatWindow shown(state);
        QQuickItem* root = shown.show({900, 600});
        QVERIFY(root);
        QTemporaryDir dir;
        QImage image(320, 200, QImage::Format_RGB32);
        image.fill(QColor(0x33, 0x99, 0xcc));
        const QString path = dir.filePath("chart.png");
        QVERIFY(image.save(path));
        shown.screen()->files()->openFile(path);
        // the image itself is drawn in the window
        QImage grab;
        QQuickWindow* preview = shownImagePreview(shown.window, QColor(0x33, 0x99, 0xcc), grab);
        QVERIFY(preview);
        QVERIFY(grab.save(screenshot("session_image_preview")));
        preview->close();
    }

    // The images of a sent message keep their own size whatever the length of its text: each
    // is drawn whole, 60 × 60, inside the bubble, and a click opens it in the preview window.
    // The answers above it show a cached and a generated picture; screenshots light and dark.
    void sentImagesKeepTheirSize_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("images");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("dark");
        const QString longText = QStringLiteral("请帮我比较这两张图片里的颜色，并说明哪一张更适合做封面。").repeated(4);
        QTest::newRow("one letter, two images, 1100x720 light") << "a" << 2 << QSize(1100, 720) << false;
        QTest::newRow("one letter, two images, 900x600 dark") << "a" << 2 << QSize(900, 600) << true;
        QTest::newRow("ok, one image, 1100x720 dark") << "ok" << 1 << QSize(1100, 720) << true;
        QTest::newRow("ok, one image, 900x600 light") << "ok" << 1 << QSize(900, 600) << false;
        QTest::newRow("long text, two images, 1100x720 light") << longText << 2 << QSize(1100, 720) << false;
        QTest::newRow("long text, two images, 900x600 dark") << longText << 2 << QSize(900, 600) << true;
    }
    void sentImagesKeepTheirSize()
    {
        QFETCH(QString, text);
        QFETCH(int, images);
        QFETCH(QSize, size);
        QFETCH(bool, dark);
        const QColor colours[] = {QColor(0xc0, 0x20, 0xb0), QColor(0xf0, 0x8c, 0x10)};
        // the answers' pictures in the cache folder, where they are read from
        const std::optional<QString> folder = CacheManager::shared().sessionImageDirectory(QUuid::createUuid());
        QVERIFY(folder);
        QImage picture(160, 120, QImage::Format_RGB32);
        picture.fill(QColor(0x33, 0x99, 0x66));
        const QString cachedPath = *folder + QStringLiteral("/0123456789abcdef0123456789abcdef.png");
        QVERIFY(picture.save(cachedPath));
        picture.fill(QColor(0x99, 0x66, 0x33));
        const QString generatedPath = *folder + QStringLiteral("/generated.png");
        QVERIFY(picture.save(generatedPath));
        Message cached = test::message(Role::assistant, QStringLiteral("这是整理好的图片。"));
        cached.cachedImages = QList<Message::CachedImage>{{cachedPath, QString()}};
        Message generated = test::message(Role::assistant, QStringLiteral("生成的图片如下"));
        generated.responseImages = QStringList{generatedPath};
        Message sent = test::message(Role::user, text);
        sent.images = QStringList{pngDataURL({160, 90}, colours[0])};
        if (images == 2)
            sent.images->append(pngDataURL({80, 200}, colours[1]));
        AppState& state = imageModelState();
        state.modifySession(*state.currentSessionId(), AppState::SessionChange::whole,
                            [&](ChatSession& s) { s.messages = {cached, generated, sent}; });
        // the message views draw by the application's appearance
        QGuiApplication::setPalette(test::themePalette(dark));
        const auto lightAgain = qScopeGuard([] { QGuiApplication::setPalette(QPalette()); });

        ChatWindow shown(state);
        QQuickItem* root = shown.show(size, dark);
        QVERIFY(root);
        QList<QQuickItem*> tiles;
        QVERIFY(test::waitUntil([&] { return (tiles = test::shownItems(root, "attachedImageTile")).size() == images; }));
        QQuickItem* bubble = tiles.first();
        while (bubble && bubble->objectName() != QStringLiteral("contentBubble"))
            bubble = bubble->parentItem();
        QVERIFY(bubble);
        QVERIFY(bubble->width() <= 500);
        for (int i = 0; i < images; ++i) {
            QRect box;
            QVERIFY2(test::waitUntil([&] {
                box = drawnBox(shown.window->grabWindow(), test::sceneRect(bubble), colours[i]);
                return qAbs(box.width() - 60) <= 1 && qAbs(box.height() - 60) <= 1;
            }), qPrintable(QStringLiteral("image %1 drawn %2 x %3").arg(i).arg(box.width()).arg(box.height())));
            QVERIFY(test::sceneRect(bubble).contains(box));
        }
        QTest::qWait(300); // the answers' pictures load as well
        QVERIFY(shown.window->grabWindow().save(
            screenshot(QStringLiteral("sent_images_") + QString::fromUtf8(QTest::currentDataTag()).replace(QRegularExpression("[ ,]+"), "_"))));

        QTest::mouseClick(shown.window, Qt::LeftButton, {}, test::sceneRect(tiles.last()).center());
        QImage grab;
        QQuickWindow* preview = shownImagePreview(shown.window, colours[images - 1], grab);
        QVERIFY(preview);
        preview->close();
    }

    // A control whose sheet is not there yet is disabled and says so when hovered.
    void unavailableControlsSayWhy()
    {
        ChatWindow shown(teamState());
        QQuickItem* root = shown.show({900, 600});
        QVERIFY(root);
        const struct { const char* button; const char* help; } cases[] = {
            {"agentButton", "选择智能体开始聊天（暂未开放）"},
        };
        for (const auto& c : cases) {
            QQuickItem* button = nullptr;
            QVERIFY(test::waitUntil([&] { return (button = test::findItem(root, c.button)) && button->isVisible(); }));
            QVERIFY2(!button->isEnabled(), c.button);
            QTest::mouseMove(shown.window, test::sceneRect(button).center());
            QVERIFY2(test::waitUntil([&] { return findShown(root, QString::fromUtf8(c.help)) != nullptr; }), c.help);
            QTest::mouseMove(shown.window, QPoint(600, 300));
            QTRY_VERIFY(!findShown(root, QString::fromUtf8(c.help)));
        }
    }

    // A member's avatar and the add-member button both ask for the group members sheet.
    void memberStripOpensTheMembersSheet_data()
    {
        QTest::addColumn<QString>("control");
        QTest::newRow("the user's avatar") << QStringLiteral("memberAvatar_用户");
        QTest::newRow("a member's avatar") << QStringLiteral("memberAvatar_alice");
        QTest::newRow("add member") << QStringLiteral("addMemberButton");
    }
    void memberStripOpensTheMembersSheet()
    {
        QFETCH(QString, control);
        ChatWindow shown(teamState());
        QQuickItem* root = shown.show({900, 600});
        QVERIFY(root);
        QQuickItem* button = nullptr;
        QVERIFY(test::waitUntil([&] { return (button = test::findItem(root, control)) && button->isVisible(); }));
        QVERIFY(!shown.screen()->showGroupChatMembersConfig());
        QTest::mouseClick(shown.window, Qt::LeftButton, {}, test::sceneRect(button).center());
        QTRY_VERIFY(shown.screen()->showGroupChatMembersConfig());
    }

    // The model menu marks the session's model.
    void modelMenuMarksTheCurrentModel()
    {
        AIModel first = test::model("GPT-4o");
        AIModel second = test::model("DeepThink");
        auto session = test::session("s");
        session.selectedModelId = second.id;
        AppState& state = stateWithSessions({session}, true);
        state.setModels({first, second});
        ChatWindow shown(state);
        QQuickItem* root = shown.show({900, 600});
        QVERIFY(root);
        shown.screen()->toolbar()->setProperty("showModelPicker", true);
        QQuickItem* chosen = nullptr;
        QQuickItem* other = nullptr;
        QVERIFY(test::waitUntil([&] {
            return (chosen = test::findItem(root, "modelRow_DeepThink")) && (other = test::findItem(root, "modelRow_GPT-4o"));
        }));
        QQuickItem* mark = test::findItem(chosen, "currentModelMark");
        QVERIFY(mark);
        QTRY_VERIFY(mark->isVisible() && mark->opacity() > 0.9);
        QVERIFY(test::findItem(other, "currentModelMark")->opacity() < 0.1);
        QVERIFY(shown.window->grabWindow().save(screenshot("model_menu_current")));
    }

    // With no model configured the model menu leads to the models page of the settings.
    void modelMenuWithoutModelsLeadsToTheSettings()
    {
        AppState& state = stateWithSessions({test::session("a")}, true);
        ChatWindow shown(state);
        QQuickItem* root = shown.show();
        QVERIFY(root);
        const auto click = [&](QQuickItem* item) {
            QTest::mouseClick(shown.window, Qt::LeftButton, {},
                              item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        };
        click(test::findItem(root, "modelPill"));
        // the menu exists while open: its rows go with it when it closes
        QPointer<QQuickItem> row;
        QVERIFY(test::waitUntil([&] {
            row = test::findItem(root, "openModelSettings");
            return row && row->isVisible() && row->height() > 0;
        }));
        click(row);
        QCOMPARE(state.requestedTabIndex(), std::optional<qint64>(3));
        QCOMPARE(state.requestedSettingsSection(), std::optional<QString>(QStringLiteral("models")));
        QVERIFY(test::waitUntil([&] { return !row || !row->isVisible(); }));

        // once a model exists the menu lists it instead
        state.setModels({test::model("GPT-4o")});
        click(test::findItem(root, "modelPill"));
        QVERIFY(test::waitUntil([&] {
            QQuickItem* model = test::findItem(root, "modelRow_GPT-4o");
            return model && model->isVisible();
        }));
        row = test::findItem(root, "openModelSettings");
        QVERIFY(row && !row->isVisible());
    }
    // The toolbar's menus over long lists make rows only for what is in view: opened and
    // scrolled to the end, where the last row shows, they hold a screenful of rows, not one
    // per entry (a thousand entries made every row on opening). A change of the session
    // while the menu is at its end marks the last row and leaves the list where it is.
    void longMenusMakeOnlyTheRowsInView_data()
    {
        QTest::addColumn<QString>("menu");
        QTest::addColumn<QString>("listName");
        QTest::addColumn<QString>("rowPrefix");
        QTest::addColumn<QString>("lastRow");
        QTest::addColumn<QString>("mark");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("dark");
        QTest::newRow("models") << "Model" << "modelMenuList" << "modelRow_" << "modelRow_model 999" << "currentModelMark" << QSize(1100, 720) << false;
        QTest::newRow("models, small, dark") << "Model" << "modelMenuList" << "modelRow_" << "modelRow_model 999" << "currentModelMark" << QSize(900, 600) << true;
        QTest::newRow("memory libraries") << "Memory" << "memoryMenuList" << "memoryRow_" << "memoryRow_999" << "memoryCheck" << QSize(1100, 720) << true;
        QTest::newRow("memory libraries, small") << "Memory" << "memoryMenuList" << "memoryRow_" << "memoryRow_999" << "memoryCheck" << QSize(900, 600) << false;
        QTest::newRow("tools") << "Tools" << "toolPicker" << "tool_" << "tool_t999" << "toolTick_t999" << QSize(1100, 720) << false;
        QTest::newRow("tools, small, dark") << "Tools" << "toolPicker" << "tool_" << "tool_t999" << "toolTick_t999" << QSize(900, 600) << true;
    }
    void longMenusMakeOnlyTheRowsInView()
    {
        QFETCH(QString, menu);
        QFETCH(QString, listName);
        QFETCH(QString, rowPrefix);
        QFETCH(QString, lastRow);
        QFETCH(QString, mark);
        QFETCH(QSize, size);
        QFETCH(bool, dark);
        constexpr int kEntries = 1000;
        auto session = test::session("s");
        QList<AIModel> models;
        QList<MemoryLibrary> libraries;
        MCPService service;
        service.id = QUuid::createUuid();
        service.name = QStringLiteral("many");
        QList<Tool> tools;
        QSet<QString> toolIds;
        for (int i = 0; i < kEntries; ++i) {
            models << test::model(QStringLiteral("model %1").arg(i));
            models.last().tool_call = true;
            MemoryLibrary library;
            library.id = QUuid::createUuid();
            library.name = QStringLiteral("library %1").arg(i);
            libraries << library;
            Tool t = test::tool(QStringLiteral("t%1").arg(i), true, false);
            t.source = Tool::ToolSource::mcp(service.id);
            tools << t;
            toolIds << t.id;
        }
        session.selectedModelId = models.first().id;
        AppState& state = stateWithSessions({session}, true);
        state.setModels(models);
        state.setMemoryLibraries(libraries);
        state.setMCPServices({service});
        state.setTools(tools);
        ChatWindow shown(state);
        shown.engine.tools = toolIds;
        QQuickItem* root = shown.show(size, dark);
        QVERIFY(root);
        QQuickItem* top = root; // with the overlay, where the popups are drawn
        const auto rowsAlive = [&] { return test::countItemsNamed(top, rowPrefix); };
        shown.screen()->toolbar()->setProperty(qPrintable(QStringLiteral("show%1Picker").arg(menu)), true);
        QVERIFY(test::waitUntil([&] { return rowsAlive() > 0; }));
        QTest::qWait(100);
        QVERIFY2(rowsAlive() < 100, qPrintable(QString::number(rowsAlive())));
        const QString shot = QStringLiteral("long_%1_menu_%2x%3_%4_").arg(menu.toLower()).arg(size.width()).arg(size.height()).arg(dark ? "dark" : "light");
        QVERIFY(shown.window->grabWindow().save(screenshot(shot + QStringLiteral("top"))));

        QQuickItem* list = test::findItem(top, listName);
        QVERIFY(list);
        QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtEnd"));
        const QRect window(QPoint(0, 0), size);
        QQuickItem* last = nullptr;
        QVERIFY(test::waitUntil([&] {
            last = test::findItem(top, lastRow);
            return last && last->isVisible() && test::sceneRect(list).contains(test::sceneRect(last))
                && window.contains(test::sceneRect(list));
        }));
        QVERIFY2(rowsAlive() < 100, qPrintable(QString::number(rowsAlive())));
        QVERIFY(shown.window->grabWindow().save(screenshot(shot + QStringLiteral("end"))));

        const qreal atEnd = list->property("contentY").toReal();
        state.modifySession(session.id, AppState::SessionChange::fields, [&](ChatSession& s) {
            s.selectedModelId = models.last().id;
            s.selectedMemoryLibraryIds = {libraries.last().id};
            s.selectedToolIds = {tools.last().id};
        });
        QVERIFY(test::waitUntil([&] {
            QQuickItem* shownMark = test::findItem(test::findItem(top, lastRow), mark);
            return shownMark && shownMark->isVisible() && shownMark->opacity() > 0.9;
        }));
        QCOMPARE(list->property("contentY").toReal(), atEnd);
    }

    // The "/" list of quick phrases makes only the rows in view, however many phrases there
    // are, and stays inside the window above the caret; the arrow keys walk it: Up from the
    // first row goes to the last, which comes into view, and Return takes it.
    void suggestionsMakeOnlyTheRowsInView_data()
    {
        QTest::addColumn<int>("phrases");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("dark");
        QTest::newRow("three, 1100x720 light") << 3 << QSize(1100, 720) << false;
        QTest::newRow("three hundred, 1100x720 light") << 300 << QSize(1100, 720) << false;
        QTest::newRow("three hundred, 900x600 dark") << 300 << QSize(900, 600) << true;
    }
    void suggestionsMakeOnlyTheRowsInView()
    {
        QFETCH(int, phrases);
        QFETCH(QSize, size);
        QFETCH(bool, dark);
        AppState& state = stateWithSessions({test::session("s")}, true);
        QList<QuickPhrase> list;
        for (int i = 0; i < phrases; ++i)
            list << QuickPhrase{QUuid::createUuid(), QStringLiteral("短语 %1").arg(i), QStringLiteral("value %1").arg(i), {}, {}};
        state.setQuickPhrases(list);
        ChatWindow shown(state);
        QQuickItem* root = shown.show(size, dark);
        QVERIFY(root);
        const auto rowsAlive = [&] { return test::countItemsNamed(root, QStringLiteral("suggestion_")); };
        QQuickItem* editor = test::findItem(root, "editorText");
        QVERIFY(editor);
        editor->forceActiveFocus();
        typeText(shown.window, "/");
        QQuickItem* suggestions = test::findItem(root, "suggestionList");
        QVERIFY(test::waitUntil([&] { return suggestions->isVisible() && rowsAlive() > 0; }));
        QTest::qWait(100);
        QVERIFY2(rowsAlive() < 100, qPrintable(QString::number(rowsAlive())));
        const QRect window(QPoint(0, 0), size);
        QVERIFY(window.contains(test::sceneRect(suggestions)));
        // above the caret, on the first line
        QVERIFY(test::sceneRect(suggestions).bottom() <= test::sceneRect(editor).top());
        const QString shot = QStringLiteral("suggestions_%1_%2x%3_%4_").arg(phrases).arg(size.width()).arg(size.height()).arg(dark ? "dark" : "light");
        QVERIFY(shown.window->grabWindow().save(screenshot(shot + QStringLiteral("first"))));

        QTest::keyClick(shown.window, Qt::Key_Up);
        const QString last = QStringLiteral("suggestion_%1").arg(phrases - 1);
        QVERIFY(test::waitUntil([&] {
            QQuickItem* row = test::findItem(root, last);
            return row && row->isVisible() && test::sceneRect(suggestions).contains(test::sceneRect(row));
        }));
        QVERIFY2(rowsAlive() < 100, qPrintable(QString::number(rowsAlive())));
        QVERIFY(shown.window->grabWindow().save(screenshot(shot + QStringLiteral("last"))));
        QTest::keyClick(shown.window, Qt::Key_Return);
        QCOMPARE(shown.engine.input, QStringLiteral("value %1").arg(phrases - 1));
    }

    // A long session opens at its newest rows, laid out on their sides. A growing answer
    // keeps its end in view while the list is at the bottom; a user who wheels up to read is
    // left there while it grows, and wheeling back to the end makes the list follow again.
    // The list has no height yet when it is made; moving it to the end then made every row
    // of the session, down to the last (a long history's start-up took seconds).
    void aLongSessionOpensAtItsEndMakingOnlyRowsNearIt()
    {
        QList<Message> messages;
        for (int i = 0; i < 100; ++i)
            messages << test::message(i % 2 ? Role::assistant : Role::user, QStringLiteral("message %1").arg(i));
        AppState& state = stateWithSessions({test::session("long", messages)}, true);
        ChatWindow shown(state);
        // rows of a known height that count themselves as they are made
        QQuickItem* root = shown.show({1100, 720}, false,
                                      "rowDelegate: Item {\n"
                                      "  required property int index\n"
                                      "  required property var model\n"
                                      "  objectName: 'messageRow_' + model.messageId\n"
                                      "  width: ListView.view ? ListView.view.width : 0\n"
                                      "  height: 60 + (index % 3) * 40\n"
                                      "  Component.onCompleted: chat.Window.window.rowsMade++\n"
                                      "}");
        QVERIFY(root);
        QQuickItem* list = test::findItem(root, "messageList");
        QVERIFY(list);
        const QString last = messages.last().id.toString(QUuid::WithoutBraces).toUpper();
        QTRY_VERIFY_WITH_TIMEOUT(test::rowEndInView(list, last), 10000);
        // a page at the top and the pages near the end, not the hundred rows between
        const int made = shown.window->property("rowsMade").toInt();
        QVERIFY2(made > 0 && made <= 40, qPrintable(QString::number(made)));
    }

    void theListFollowsTheEndUnlessTheUserReadsAbove()
    {
        QList<Message> messages;
        for (int i = 0; i < 30; ++i) {
            messages << test::message(Role::user, QStringLiteral("question %1").arg(i));
            messages << test::message(Role::assistant, QStringLiteral("answer %1, ").arg(i).repeated(1 + (i % 4) * 25));
        }
        AppState& state = stateWithSessions({test::session("s", messages)}, true);
        ChatWindow shown(state);
        QQuickItem* root = shown.show();
        QVERIFY(root);
        QQuickItem* list = test::findItem(root, "messageList");
        QVERIFY(list);
        const auto idText = [](const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); };
        QTRY_VERIFY_WITH_TIMEOUT(test::rowEndInView(list, idText(messages.last().id)), 10000);
        QVERIFY2(test::messageLayoutFaults(list).isEmpty(), qPrintable(test::messageLayoutFaults(list).join('\n')));

        // an answer streams in at the bottom
        const QUuid answer = *state.addMessage(Role::assistant, QString(), std::nullopt, true);
        QString text;
        const auto grow = [&](int lines) {
            for (int i = 0; i < lines; ++i)
                text += QStringLiteral("streamed line %1\n\n").arg(text.size());
            shown.engine.view.setStreaming(answer, text);
        };
        for (int step = 0; step < 5; ++step) {
            grow(4);
            QTRY_VERIFY_WITH_TIMEOUT(test::rowEndInView(list, idText(answer)), 10000);
        }
        QVERIFY2(test::messageLayoutFaults(list).isEmpty(), qPrintable(test::messageLayoutFaults(list).join('\n')));

        // the user scrolls up to read: the growing answer does not move what they read
        test::scrollOver(shown.window, list, 5);
        QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
        QVERIFY(!test::rowEndInView(list, idText(answer)));
        QPointer<QQuickItem> read;
        for (QQuickItem* row : test::shownMessageRows(list))
            if (test::sceneRect(row).intersects(test::sceneRect(list)) && row->objectName() != "messageRow_" + idText(answer)
                && (!read || row->y() < read->y()))
                read = row;
        QVERIFY(read);
        const QString readName = read->objectName();
        const QRect reading = test::sceneRect(read);
        for (int step = 0; step < 5; ++step) {
            grow(4);
            QTest::qWait(50);
            QQuickItem* now = test::findItem(list, readName);
            QVERIFY2(now && now->isVisible(), "the row read is gone");
            QCOMPARE(test::sceneRect(now), reading);
        }
        QVERIFY(!test::rowEndInView(list, idText(answer)));

        // back at the end by the wheel, the list follows the answer again
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     test::scrollOver(shown.window, list, -3);
                                     return test::rowEndInView(list, idText(answer));
                                 }()),
                                 20000);
        for (int step = 0; step < 3; ++step) {
            grow(4);
            QTRY_VERIFY_WITH_TIMEOUT(test::rowEndInView(list, idText(answer)), 10000);
        }
        QVERIFY2(test::messageLayoutFaults(list).isEmpty(), qPrintable(test::messageLayoutFaults(list).join('\n')));
    }

    // The user leaves a session whose answer streams: its rows go without reading the
    // messages of the session shown next (each would be "undefined" for a moment).
    void switchingAwayFromAStreamingAnswer()
    {
        const ChatSession other = test::session("other", {test::message(Role::user, "there")});
        AppState& state = stateWithSessions({test::session("s", {test::message(Role::user, "hi")}), other}, true);
        ChatWindow shown(state);
        QQuickItem* root = shown.show({900, 600});
        QVERIFY(root);
        const QUuid answer = *state.addMessage(Role::assistant, QString(), std::nullopt, true);
        const auto rowName = [](const QUuid& id) { return "messageRow_" + id.toString(QUuid::WithoutBraces).toUpper(); };
        shown.engine.view.setStreaming(answer, QStringLiteral("streamed so far"));
        QTRY_VERIFY(test::findItem(root, rowName(answer)));
        state.setCurrentSessionId(other.id);
        QTRY_VERIFY(test::findItem(root, rowName(other.messages.first().id)));
        QVERIFY(!test::findItem(root, rowName(answer)));
    }

    // A group member's reply arrives whole in its placeholder, as group chat writes it: the row
    // takes the new message once (its parsed form is stored without re-entering its binding).
    void aMemberReplyFillsItsPlaceholder()
    {
        AppState& state = teamState();
        Message placeholder = test::message(Role::assistant, QString());
        placeholder.isLoading = true;
        placeholder.name = QStringLiteral("alice");
        const QUuid sessionId = *state.currentSessionId();
        state.modifySession(sessionId, AppState::SessionChange::whole, [&](ChatSession& s) { s.messages.append(placeholder); });
        MessageRowModel::setAppState(&state); // the rows store the parsed text in this state
        const auto restore = qScopeGuard([] { MessageRowModel::setAppState(nullptr); });
        ChatWindow shown(state);
        QQuickItem* root = shown.show({900, 600});
        QVERIFY(root);
        const QString rowName = "messageRow_" + placeholder.id.toString(QUuid::WithoutBraces).toUpper();
        QTRY_VERIFY(test::findItem(root, rowName));
        state.modifySession(sessionId, AppState::SessionChange::whole, [&](ChatSession& s) {
            s.messages.last().content = QStringLiteral("**大家好**，我是 alice。\n\n- 一\n- 二");
            s.messages.last().isLoading = false;
        });
        QTRY_VERIFY(state.currentSession()->messages.last().parsedMarkdownJSON.has_value());
    }
};

TEGU_TEST_GUI_MAIN(TestChatScreenWindow)
#include "test_chat_screen_window.moc"
