// The chat screen on a fake of its engine: what the screen's parts ask reaches the engine's
// operations on the current session, and the screen's own rules (send or stop, the ports'
// refresh, appearing and going) call the engine when they should.

#include "common/records.h"
#include "common/test_main.h"
#include "state/app_state_test_support.h"
#include "views/chat/chat_screen.h"
#include "views/chat/fake_camera.h"
#include "views/chat/fake_chat_engine.h"

#include <QImage>
#include <QMetaProperty>
#include <QSignalSpy>
#include <memory>

using namespace tegu;

namespace {
const QUuid kModelId(QStringLiteral("{6b1c3f0e-2a4d-4c1b-9e57-0d2f8a6c4b11}"));
const QUuid kLibraryId(QStringLiteral("{0a7e9c52-5b3f-4d8e-a1c6-3f2b7d9e4a20}"));
// Message and entry ids are upper-case text without braces, and the calls expected below repeat
// them unchanged.
const QString kMessage = QStringLiteral("9F1E0A3C-7B2D-4E6F-8A1B-2C3D4E5F6A7B");
const QString kEntry = QStringLiteral("1D2C3B4A-5F6E-4A8B-9C0D-E1F2A3B4C5D6");
} // namespace

// Each test makes a state through the harness, puts a fake engine under a real ChatScreen and
// compares engine.calls, the fake's log of calls written as text. The comparison is of the whole
// list, so an extra, missing or misordered call fails as well. The engine is declared before the
// screen and so outlives it, which matters because a screen calls handleDisappear() on its engine
// as it goes.
class TestChatScreenEngine : public QObject, tegu::test::AppStateHarness {
    Q_OBJECT

    AppState& stateWithModel()
    {
        // The model gets the fixed id so that the expected call can name it. The session is not
        // told to use this model; the state merely offers it.
        AIModel model = test::model(QStringLiteral("chat"));
        model.id = kModelId;
        AppState& s = stateWithSessions({test::session(QStringLiteral("a"))}, true);
        s.setModels({model});
        return s;
    }

private slots:
    void operationsReachTheEngine_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("call");
        // The toolbar is handed ids in the lower case that QUuid::toString() writes, while the
        // engine is expected to get them in upper case.
        const QString model = kModelId.toString(QUuid::WithoutBraces).toUpper();
        const QString library = kLibraryId.toString(QUuid::WithoutBraces).toUpper();
        // Nothing stands before the first comma because the first argument is expected to be empty
        // in the log; the approvals and screenshot answers below look the same.
        QTest::newRow("approve a tool") << "confirm tool" << "handleToolConfirmation(, " + kMessage + ", " + kEntry + ", true)";
        QTest::newRow("keep a screenshot") << "reject screenshot"
                                           << "handleScreenshotConfirmation(, " + kMessage + ", " + kEntry + ", false)";
        QTest::newRow("always allow") << "always allow" << "alwaysApproveTool(, " + kMessage + ", " + kEntry + ")";
        QTest::newRow("run in background") << "background" << "handleBackgroundExecution(" + kEntry + ", call_1)";
        QTest::newRow("regenerate") << "regenerate" << "regenerateFromMessage(" + kMessage + ")";
        QTest::newRow("edit and resend") << "edit" << "editAndResend(" + kMessage + ", 再问一次)";
        QTest::newRow("choose a model") << "choose model" << "selectModel(" + model + ")";
        // Taking the model away is the same engine operation with an empty id, which the log shows
        // as empty brackets.
        QTest::newRow("take the model away") << "clear model" << "selectModel()";
        QTest::newRow("a library in or out") << "toggle library" << "toggleMemoryLibrary(" + library + ")";
        QTest::newRow("no library") << "clear libraries" << "updateSelectedMemoryLibraryIds()";
        QTest::newRow("tools of the picker") << "pick tools" << "updateSelectedToolIds(web-search cmd-execute)";
    }
    void operationsReachTheEngine()
    {
        QFETCH(QString, action);
        QFETCH(QString, call);
        AppState& s = stateWithModel();
        test::FakeChatEngine engine;
        ChatScreen screen(s, &engine, std::make_unique<test::FakeCamera>());
        // Drops whatever building the screen has logged, so that the list compared below holds the
        // action's call alone.
        engine.calls.clear();
        if (action == "confirm tool")
            screen.confirmTool(kMessage, kEntry, true);
        else if (action == "reject screenshot")
            screen.confirmScreenshot(kMessage, kEntry, false);
        else if (action == "always allow")
            screen.alwaysApproveTool(kMessage, kEntry);
        else if (action == "background")
            screen.runInBackground(kEntry, QStringLiteral("call_1"));
        else if (action == "regenerate")
            screen.regenerateFromMessage(kMessage);
        else if (action == "edit")
            screen.editAndResend(kMessage, QStringLiteral("再问一次"));
        else if (action == "choose model")
            screen.toolbar()->chooseModel(kModelId.toString(QUuid::WithoutBraces));
        else if (action == "clear model")
            screen.toolbar()->clearModel();
        else if (action == "toggle library")
            screen.toolbar()->toggleMemoryLibrary(kLibraryId.toString(QUuid::WithoutBraces)); // lower-case
        else if (action == "clear libraries")
            screen.toolbar()->clearMemoryLibraries();
        else if (action == "pick tools")
            screen.toolbar()->operations().updateSelectedToolIds({QStringLiteral("web-search"), QStringLiteral("cmd-execute")});
        // An action text that matches no branch above leaves the list empty and fails here, so a
        // mistyped row cannot pass unnoticed.
        QCOMPARE(engine.calls, QStringList{call});
    }

    void sendOrStop_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("image");         // an image is attached
        QTest::addColumn<bool>("imageSupport");  // the model reads images
        QTest::addColumn<QStringList>("calls");
        // The input is empty here, so stopping must not depend on there being something to send.
        QTest::newRow("streaming stops") << true << "" << false << false << QStringList{"stopGeneration()"};
        QTest::newRow("text sends") << false << "hi" << false << false << QStringList{"sendMessage()"};
        QTest::newRow("blanks do nothing") << false << " \n" << false << false << QStringList{};
        // An image is enough without text, provided the model reads images. In the next row the
        // text "hi" does not help: an unreadable image blocks the whole send.
        QTest::newRow("an image the model reads") << false << "" << true << true << QStringList{"sendMessage()"};
        QTest::newRow("an image it cannot read") << false << "hi" << true << false << QStringList{};
    }
    void sendOrStop()
    {
        QFETCH(bool, streaming);
        QFETCH(QString, input);
        QFETCH(bool, image);
        QFETCH(bool, imageSupport);
        QFETCH(QStringList, calls);
        AppState& s = stateWithModel();
        test::FakeChatEngine engine;
        engine.imageSupport = imageSupport;
        ChatScreen screen(s, &engine, std::make_unique<test::FakeCamera>());
        screen.input()->setText(input);
        // The text reaches the engine's view as it was typed, blanks included: " \n" arrives as "
        // \n", and it is sendOrStop() that declines to send it.
        QCOMPARE(engine.view.inputText(), input);
        if (image) {
            QImage picture(4, 4, QImage::Format_RGB32);
            picture.fill(Qt::red);
            engine.view.addAttachedImage(picture);
        }
        if (streaming)
            engine.view.setStreaming(QUuid::createUuid(), QString());
        QCOMPARE(screen.streaming(), streaming);
        // True in the last row alone: an image is attached and the model cannot read it.
        QCOMPARE(screen.showImageWarning(), image && !imageSupport);
        engine.calls.clear();
        screen.sendOrStop();
        QCOMPARE(engine.calls, calls);
    }

    // A keystroke tells the views of what depends on the text alone: the image row, the files
    // panel and the status menu hear nothing of it (each image's thumbnail was made again at
    // every key, and the row rebuilt). An image attached or taken away tells the image row.
    void typingLeavesTheImagesAlone()
    {
        AppState& s = stateWithModel();
        test::FakeChatEngine engine;
        engine.imageSupport = true;
        ChatScreen screen(s, &engine, std::make_unique<test::FakeCamera>());
        for (const QSize size : {QSize(240, 160), QSize(1600, 900)}) {
            QImage picture(size, QImage::Format_RGB32);
            picture.fill(Qt::darkCyan);
            engine.view.addAttachedImage(picture);
        }
        // Finds the notify signal of a property by the property's name, so the test watches what
        // QML bindings on that property would hear. The spy is held by pointer because a
        // QSignalSpy cannot be copied.
        const auto notifier = [&](const char* property) {
            const QMetaObject* meta = screen.metaObject();
            const QMetaProperty p = meta->property(meta->indexOfProperty(property));
            return std::make_unique<QSignalSpy>(&screen, p.notifySignal());
        };
        const auto images = notifier("attachedImages");
        const auto sendButton = notifier("sendButtonEnabled");
        QSignalSpy files(screen.files(), &SessionFilesPanel::rowsChanged);
        QSignalSpy status(screen.statusMenu(), &SessionStatusMenu::changed);
        // Read before the typing, so that there is an earlier result to compare the later reading
        // with.
        const QVariantList thumbnails = screen.attachedImages();
        QCOMPARE(thumbnails.size(), 2);

        QString text;
        // Each step hands over the whole text so far and a cursor at its end, as an editor would:
        // "t", then "ty", then "typ".
        for (const QChar c : QStringLiteral("typed while two images wait")) {
            text += c;
            screen.input()->textEdited(text, int(text.size()), false);
        }
        QCOMPARE(engine.view.inputText(), text);
        QCOMPARE(images->count(), 0);
        QCOMPARE(files.count(), 0);
        QCOMPARE(status.count(), 0);
        QVERIFY(sendButton->count() > 0); // the send button does follow the text
        // each thumbnail is made once, not at every reading
        const QVariantList again = screen.attachedImages();
        QCOMPARE(again, thumbnails);
        // Equal text would not show that a thumbnail was made again. Copies of a QString share one
        // buffer, so the same address means the same string was handed out both times.
        for (int i = 0; i < 2; ++i)
            QCOMPARE(again.at(i).toString().constData(), thumbnails.at(i).toString().constData());

        // The second image moves to the front with the thumbnail it already had, and the row is
        // told once.
        engine.view.removeAttachedImage(0);
        QCOMPARE(images->count(), 1);
        QCOMPARE(screen.attachedImages(), QVariantList{thumbnails.at(1)});
    }

    void thePortsRefreshWhileCommandsRun()
    {
        AppState& s = stateWithModel();
        test::FakeChatEngine engine;
        auto screen = std::make_unique<ChatScreen>(s, &engine, std::make_unique<test::FakeCamera>());
        engine.calls.clear();
        // The timer follows the change between no command and some: going from none to {7} starts
        // it, {7, 8} changes nothing, and the empty set stops it.
        engine.view.setRunningCommandIds({7});
        engine.view.setRunningCommandIds({7, 8}); // still running: no second start
        QCOMPARE(engine.calls, QStringList{"startPortCheckTimer()"});
        engine.view.setRunningCommandIds({});
        QCOMPARE(engine.calls, (QStringList{"startPortCheckTimer()", "stopPortCheckTimer()"}));

        // a screen that goes while a command runs leaves no refresh behind
        engine.view.setRunningCommandIds({9});
        engine.calls.clear();
        // Destroys the screen while the engine is still there to log it: the refresh stops first,
        // then the engine hears that the screen has gone.
        screen.reset();
        QCOMPARE(engine.calls, (QStringList{"stopPortCheckTimer()", "handleDisappear()"}));
    }

    void theTabsScreenTakesTheApplicationsEngine()
    {
        AppState& s = stateWithSessions({test::session(QStringLiteral("a"))}, true);
        test::FakeChatEngine engine;
        // Set before the screen exists, so the editor can only get it by reading the engine's view
        // when it is built.
        engine.view.setInputText(QStringLiteral("kept from before"));
        ChatScreen::setAppState(&s);
        // The state and the factory are static because QML makes the screen with no arguments. The
        // factory must be set before the screen is constructed.
        ChatScreen::setEngineFactory([&engine] { return &engine; });
        auto screen = std::make_unique<ChatScreen>();
        // The factory refers to a local engine, so it is removed as soon as the screen has been
        // made; the screen keeps the engine it was given.
        ChatScreen::setEngineFactory({});
        QCOMPARE(engine.calls, QStringList{"handleAppear()"});
        QCOMPARE(screen->input()->text(), QStringLiteral("kept from before"));
        // the engine empties the input (a send): the editor follows
        engine.view.setInputText(QString());
        QCOMPARE(screen->input()->text(), QString());
        screen.reset();
        QCOMPARE(engine.calls, (QStringList{"handleAppear()", "handleDisappear()"}));
    }

    void withoutAnEngineNothingGoes()
    {
        AppState& s = stateWithModel();
        ChatScreen screen(s, nullptr, std::make_unique<test::FakeCamera>());
        screen.input()->setText(QStringLiteral("hello"));
        // The input holds text that would be sent with an engine, so it is the null engine that
        // makes canSend() false here.
        QVERIFY(!screen.canSend());
        QVERIFY(!screen.streaming());
        screen.sendOrStop();
        screen.confirmTool(kMessage, kEntry, true);
        // The text stays in the editor, since nothing took it; the checks after it expect empty
        // answers from what is otherwise read from the engine.
        QCOMPARE(screen.input()->text(), QStringLiteral("hello"));
        QVERIFY(!screen.hasRunningCommands());
        QVERIFY(screen.portRows().isEmpty());
        QVERIFY(screen.attachedImages().isEmpty());
        QVERIFY(s.currentSession()->messages.isEmpty());
    }
};

TEGU_TEST_MAIN(TestChatScreenEngine)
#include "test_chat_screen_engine.moc"
