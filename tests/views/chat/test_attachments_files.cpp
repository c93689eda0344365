/*
 * Exercises the attachment sheet, the panel of a session's files, the camera manager and the chat
 * input's helper functions, with no file dialog or real camera. The tests call what a dialog or
 * button would call and hand over a FakeCamera whose counters they read back. Sheet records what
 * the attachment sheet reports through its hooks, while two cases go through a whole ChatScreen
 * with a FakeChatEngine. Session files lie in the session's cache directory; other files go into
 * m_files, which all cases share, so what one leaves there the next can meet.
 */
#include "common/opened_urls.h"
#include "common/records.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "platform/log.h"
#include "state/app_state_test_support.h"
#include "state/cache_manager.h"
#include "views/chat/attachment_sheet.h"
#include "views/chat/chat_input.h"
#include "views/chat/chat_screen.h"
#include "views/chat/session_files_panel.h"
#include "views/chat/fake_camera.h"
#include "views/chat/fake_chat_engine.h"

#include <QTemporaryDir>

using namespace tegu;
using test::FakeCamera;

namespace {
// Makes the parent folders too. The file is closed on return, so its bytes can be read at once. A
// failed QVERIFY leaves only this helper: the case is marked failed, but its caller runs on.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

void writeImage(const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QVERIFY(image.save(path, "PNG"));
}
} // namespace

class TestAttachmentsFiles : public QObject, tegu::test::AppStateHarness {
    Q_OBJECT
    QTemporaryDir m_files;

    // An attachment sheet with its hooks tied to plain fields. The hooks hold this, so a Sheet has
    // to stay where it was built: moving it would leave them pointing at the old object.
    struct Sheet {
        // Not owned here: the attachment sheet owns the camera through its unique_ptr, so this
        // pointer is good only as long as sheet lives.
        FakeCamera* camera;
        QList<QImage> attached;
        int checks = 0;
        QStringList alerts;
        // Read by the hook at each call, so a test can change it while the sheet exists.
        bool supportsImage = true;
        // Declared last so that it is destroyed first, while the fields its hooks write to still
        // exist.
        std::unique_ptr<AttachmentSheet> sheet;
        // The default argument is evaluated anew for each call, so every Sheet gets a camera of
        // its own with counters at zero.
        Sheet(AppState& s, FakeCamera* cam = new FakeCamera)
        {
            camera = cam;
            sheet = std::make_unique<AttachmentSheet>(
                s,
                AttachmentSheet::Hooks{[this] { return supportsImage; },
                                       [this](const QImage& i) { attached << i; }, [this] { ++checks; },
                                       [this](const QString& title, const QString& text) { alerts << title + text; }},
                std::unique_ptr<CameraBackend>(cam));
        }
    };

private slots:
    // The case of an extension does not matter. A name without one counts as text, and so does svg
    // although it is a picture. HTML has its own kind but shares the doc symbol with text.
    void fileKinds_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("capital png") << "/d/A.PNG" << int(SessionFilesPanel::Kind::image) << "photo";
        QTest::newRow("jpeg") << "/d/a.jpeg" << int(SessionFilesPanel::Kind::image) << "photo";
        QTest::newRow("webp") << "/d/a.webp" << int(SessionFilesPanel::Kind::image) << "photo";
        QTest::newRow("capital htm") << "/d/page.HTM" << int(SessionFilesPanel::Kind::html) << "doc";
        QTest::newRow("no extension") << "/d/Makefile" << int(SessionFilesPanel::Kind::text) << "doc";
        QTest::newRow("svg is text") << "/d/a.svg" << int(SessionFilesPanel::Kind::text) << "doc";
    }
    void fileKinds()
    {
        QFETCH(QString, path);
        QFETCH(int, kind);
        QFETCH(QString, symbol);
        QCOMPARE(int(SessionFilesPanel::kindOf(path)), kind);
        QCOMPARE(SessionFilesPanel::symbolFor(path), symbol);
    }

    void rowNamesAndOpening()
    {
        auto session = test::session("s");
        AppState& s = stateWithSessions({session}, true);
        const QString dir = *CacheManager::shared().sessionCacheDirectory(session.id);
        writeFile(dir + "/a.txt", "hello");
        writeImage(dir + "/img/a.png");
        writeFile(dir + "/page.html", "<p>x</p>");
        writeFile(m_files.filePath("elsewhere.txt"), "");
        QStringList files{dir + "/a.txt", dir + "/img/a.png", dir + "/page.html", m_files.filePath("elsewhere.txt")};
        // The panel gets a function, not a list, and that function refers to files, which
        // therefore has to be declared before the panel and outlive it.
        SessionFilesPanel panel(s, [&] { return files; });
        QStringList names;
        for (const QVariant& r : panel.rows())
            names << r.toMap().value("name").toString();
        // A file below the session's directory is named by its path from there, as in img/a.png;
        // one outside it shows its bare file name.
        QCOMPARE(names, (QStringList{"a.txt", "img/a.png", "page.html", "elsewhere.txt"}));
        QCOMPARE(panel.countText(), QStringLiteral("4"));

        QSignalSpy text(&panel, &SessionFilesPanel::textOpened);
        panel.openFile(dir + "/a.txt");
        QCOMPARE(text.count(), 1);
        // In textOpened, argument 1 is the name shown and argument 3 the content that was read.
        QCOMPARE(text.first().at(1).toString(), QStringLiteral("a.txt"));
        QCOMPARE(text.first().at(3).toString(), QStringLiteral("hello"));
        // opened again: read afresh
        writeFile(dir + "/a.txt", "changed");
        panel.openFile(dir + "/a.txt");
        QCOMPARE(text.last().at(3).toString(), QStringLiteral("changed"));

        // Started before the file is opened, since the line it looks for is written during that
        // call.
        LogCapture log;
        QSignalSpy html(&panel, &SessionFilesPanel::htmlOpened);
        panel.openFile(dir + "/page.html");
        QCOMPARE(html.count(), 1);
        QVERIFY(log.contains("[ChatView] Opening HTML preview for file: file://"));

        QSignalSpy image(&panel, &SessionFilesPanel::imageOpened);
        panel.openFile(dir + "/img/a.png");
        // Text and HTML files are announced before openFile() returns, but for an image the signal
        // is waited for.
        QTRY_COMPARE(image.count(), 1);
        // an image that does not decode opens nothing
        writeFile(dir + "/broken.png", "not an image");
        panel.openFile(dir + "/broken.png");
        // A failed decode sends no signal to wait for, so the test allows a fixed time and then
        // checks that the count has stayed at 1.
        QTest::qWait(200);
        QCOMPARE(image.count(), 1);
    }

    void textFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("size");
        QTest::newRow("empty") << QByteArray() << "" << "0 KB";
        QTest::newRow("utf-8") << QByteArray("中文") << "中文" << "0 KB";
        // The length is given because the bytes contain zeros, at the first of which a plain
        // literal would end. The literal is split after the mark, or the a would be read as one
        // more hex digit of \xFE. The mark does not appear in the content.
        QTest::newRow("utf-16 with mark") << QByteArray("\xFF\xFE" "a\0b\0", 6) << "ab" << "0 KB";
        // an even run of Latin 1 bytes is no UTF-16 text without its mark
        QTest::newRow("latin 1 takes the rest") << QByteArray("caf\xE9") << QString::fromLatin1("caf\xE9") << "0 KB";
        // A kilobyte is 1000 bytes here, rounded to the nearest: 1500 gives 1.5 and shows as 2 KB,
        // where 1024 would give 1.46 and show as 1. The few bytes of the rows above round to 0 KB.
        QTest::newRow("size in kilobytes") << QByteArray(1500, 'a') << QString(1500, 'a') << "2 KB";
    }
    void textFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, content);
        QFETCH(QString, size);
        // The row's name becomes the file's name, as in utf-16_with_mark, so each row has its own
        // file in the shared folder.
        const QString path = m_files.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        writeFile(path, bytes);
        const auto f = SessionFilesPanel::readTextFile(path);
        QCOMPARE(f.content, content);
        QCOMPARE(f.sizeText, size);
    }

    // A file that cannot be opened still yields a filled result: the name from the path, a note in
    // place of the content and a dash for the size. An empty file differs, with empty content and
    // 0 KB.
    void unreadableTextFile()
    {
        const auto f = SessionFilesPanel::readTextFile(m_files.filePath("missing"));
        QCOMPARE(f.content, QStringLiteral("(无法以文本形式读取该文件)"));
        QCOMPARE(f.sizeText, QStringLiteral("-"));
        QCOMPARE(f.name, QStringLiteral("missing"));
    }

    void pickedAndDroppedFiles()
    {
        AppState& s = stateWithSessions({test::session("s")}, true);
        Sheet t(s);
        writeImage(m_files.filePath("1.png"));
        writeImage(m_files.filePath("2.png"));
        writeFile(m_files.filePath("notes.txt"), "text");
        t.sheet->open();
        // The text file between the two images is passed over without stopping the rest, so two of
        // the three are attached.
        t.sheet->filesPicked({QUrl::fromLocalFile(m_files.filePath("1.png")), QUrl::fromLocalFile(m_files.filePath("notes.txt")),
                              QUrl::fromLocalFile(m_files.filePath("2.png"))});
        QCOMPARE(t.attached.size(), 2);
        QVERIFY(!t.sheet->shown());
        // an empty answer just closes
        t.sheet->open();
        t.sheet->filesPicked({});
        QVERIFY(!t.sheet->shown());
        // a dropped text file adds nothing and the sheet stays
        t.sheet->open();
        t.sheet->filesDropped({QUrl::fromLocalFile(m_files.filePath("notes.txt"))});
        // Dropping differs from picking here: an empty pick closes the sheet, while a drop without
        // a usable image leaves it open for another try.
        QVERIFY(t.sheet->shown());
        t.sheet->filesDropped({QUrl::fromLocalFile(m_files.filePath("1.png")), QUrl::fromLocalFile(m_files.filePath("2.png"))});
        // Attachments add up over the whole case: two picked before and two dropped now.
        QCOMPARE(t.attached.size(), 4);
        QVERIFY(!t.sheet->shown());
        LogCapture log;
        t.sheet->filePickerFailed("denied");
        QVERIFY(log.contains("[AttachmentModal] File picker error: denied"));
        // a model without images offers the folder card alone
        t.supportsImage = false;
        QVERIFY(!t.sheet->imageCardsShown());
    }

    void folderBecomesTheSessionDirectory()
    {
        auto session = test::session("s");
        AppState& s = stateWithSessions({session}, true);
        Sheet t(s);
        t.sheet->open();
        // The chosen folder itself becomes the session's cache directory, with no subfolder made
        // for the session, and the check hook runs once.
        t.sheet->folderChosen(QUrl::fromLocalFile(m_files.path()));
        QCOMPARE(CacheManager::shared().sessionCacheDirectory(session.id), std::optional<QString>(m_files.path()));
        QCOMPARE(t.checks, 1);
        QVERIFY(!t.sheet->shown());
        // without a session the sheet closes and nothing else happens
        s.setCurrentSessionId(std::nullopt);
        t.sheet->open();
        t.sheet->folderChosen(QUrl::fromLocalFile(m_files.path()));
        QCOMPARE(t.checks, 1);
        QVERIFY(!t.sheet->shown());
    }

    void cameraRoads()
    {
        auto session = test::session("s");
        AppState& s = stateWithSessions({session}, true);
        Sheet t(s);
        AttachmentCameraManager* cam = t.sheet->camera();
        t.sheet->open();
        t.sheet->openCamera();
        QCOMPARE(t.camera->asks, 0); // the media backend wakes at the first start, not before
        // The first start asks for a camera, configures it and starts it; the second only starts
        // it. That gives one ask, one configure and two starts.
        cam->startSession();
        cam->startSession();
        QCOMPARE(t.camera->asks, 1);
        QCOMPARE(t.camera->configures, 1); // set up once, started each time
        QCOMPARE(t.camera->starts, 2);
        // FakeCamera delivers its photo inside capture(), so the result can be checked on the next
        // line without waiting.
        cam->capturePhoto();
        QVERIFY(cam->hasCapturedImage());
        QVERIFY(t.sheet->capturedImageUrl().startsWith("data:image/png;base64,"));
        // cancel discards the photo and the next opening starts live
        t.sheet->cancelCamera();
        QVERIFY(!cam->hasCapturedImage());
        QVERIFY(!t.sheet->showCameraCapture());
        // Cancelling the camera leads back to the sheet, which stays open; only cancelling the
        // sheet itself closes both.
        QVERIFY(t.sheet->shown());
        t.sheet->openCamera();
        cam->capturePhoto();
        t.sheet->retake();
        QVERIFY(!cam->hasCapturedImage());
        cam->capturePhoto();
        LogCapture log;
        t.sheet->usePhoto();
        QCOMPARE(t.attached.size(), 1);
        QVERIFY(!t.sheet->shown());
        QVERIFY(!t.sheet->showCameraCapture());
        const QString img = *CacheManager::shared().sessionCacheDirectory(session.id) + "/img";
        const QStringList photos = QDir(img).entryList({"photo_*.png"});
        // Three photos were taken up to here, but the cancelled one and the retaken one left no
        // file: only usePhoto() writes.
        QCOMPARE(photos.size(), 1);
        QVERIFY(log.contains("[ChatView] Photo saved to: " + img + "/photo_"));
        QCOMPARE(t.alerts, QStringList());
        // no current session: attached, nothing written, no line
        s.setCurrentSessionId(std::nullopt);
        t.sheet->openCamera();
        cam->capturePhoto();
        // The earlier capture is still in scope and already holds a saved line, so a new one is
        // needed to show that none is added now.
        LogCapture quiet;
        t.sheet->usePhoto();
        QCOMPARE(t.attached.size(), 2);
        QVERIFY(!quiet.contains("Photo saved"));
    }

    // The sheet closed from the camera page (Escape on the sheet): the camera stops and its
    // photo goes, and the next opening shows the cards, not the camera page.
    void closingLeavesTheCamera()
    {
        AppState& s = stateWithSessions({test::session("s")}, true);
        Sheet t(s);
        AttachmentCameraManager* cam = t.sheet->camera();
        t.sheet->open();
        t.sheet->openCamera();
        cam->startSession();
        cam->capturePhoto();
        QVERIFY(cam->hasCapturedImage());
        // Earlier steps may have stopped the camera already, so only the difference made by
        // cancel() is checked.
        const int stops = t.camera->stops;
        t.sheet->cancel();
        QVERIFY(!t.sheet->shown());
        QVERIFY(!t.sheet->showCameraCapture());
        QVERIFY(!cam->hasCapturedImage());
        QCOMPARE(t.camera->stops, stops + 1);
        t.sheet->open();
        QVERIFY(!t.sheet->showCameraCapture());
    }

    // The camera's photo cannot be written into the session's folder (a file stands where a
    // folder should be; the tests may run as root, which a folder's permissions do not stop):
    // the photo is still attached, and the window says why its copy is missing. Once the
    // folder can be written again, the next photo lands there and nothing is said.
    void photoThatCannotBeSavedIsAttachedAndSaid_data()
    {
        QTest::addColumn<QString>("blocked"); // below the session's folder; "" for the folder itself
        QTest::newRow("session folder") << QString();
        QTest::newRow("image folder") << QStringLiteral("img");
    }
    void photoThatCannotBeSavedIsAttachedAndSaid()
    {
        QFETCH(QString, blocked);
        auto session = test::session("s");
        AppState& s = stateWithSessions({session}, true);
        const QString dir = *CacheManager::shared().sessionCacheDirectory(session.id);
        // The real folder has to go first, or no plain file could take its name in the first row.
        QVERIFY(QDir(dir).removeRecursively());
        // An empty value puts the file where the session's folder belongs; img puts it one level
        // lower, and writeFile() then makes the session's folder again around it. Either way the
        // folder img cannot be made.
        const QString blocker = blocked.isEmpty() ? dir : dir + "/" + blocked;
        writeFile(blocker, "not a folder");
        // The screen keeps working with this engine through a plain pointer, so it is declared
        // first and outlives the screen.
        test::FakeChatEngine engine;
        ChatScreen screen(s, &engine, std::make_unique<FakeCamera>());
        AttachmentSheet* sheet = screen.attachments();
        // A QVERIFY that fails in here returns from the lambda alone; the checks after the call
        // still run.
        auto takePhoto = [&] {
            sheet->open();
            sheet->openCamera();
            sheet->camera()->startSession();
            sheet->camera()->capturePhoto();
            QVERIFY(sheet->camera()->hasCapturedImage());
            sheet->usePhoto();
        };

        takePhoto();
        QCOMPARE(engine.view.attachedImageCount(), 1);
        QVERIFY(screen.alertVisible());
        QCOMPARE(screen.alertTitle(), QStringLiteral("保存失败"));
        // The message names the img folder in both rows, even where the file in the way stands at
        // its parent.
        QCOMPARE(screen.alertText(), QStringLiteral("照片已附加，但未能保存到会话目录：无法创建文件夹 ") + dir + "/img");

        // Without this the first alert would still be visible and the check after the second photo
        // could not tell whether a new one had appeared.
        screen.dismissAlert();
        // In the first row this leaves no session folder at all, so the second photo has to bring
        // about both that folder and img inside it.
        QVERIFY(QFile::remove(blocker));
        takePhoto();
        QCOMPARE(engine.view.attachedImageCount(), 2);
        QVERIFY(!screen.alertVisible());
        QCOMPARE(QDir(dir + "/img").entryList({"photo_*.png"}).size(), 1);
    }

    // A photo's name taken by a folder: nothing is written over it, and the reason is given.
    void photoNameTakenByAFolder()
    {
        QImage image(1, 1, QImage::Format_RGB32);
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000999, Qt::UTC);
        // This is exactly the name savePhoto() will choose for that moment: 1700000000999
        // milliseconds are cut, not rounded, to 1700000000 seconds.
        QVERIFY(QDir().mkpath(m_files.filePath("img/photo_1700000000.png")));
        QString why;
        QVERIFY(!AttachmentSheet::savePhoto(image, m_files.path(), when, &why));
        QVERIFY(!why.isEmpty());
        QVERIFY(QFileInfo(m_files.filePath("img/photo_1700000000.png")).isDir());
        // photoNames() saves to this same path in the shared folder and would fail if the folder
        // still stood there.
        QVERIFY(QDir(m_files.filePath("img/photo_1700000000.png")).removeRecursively());
    }

    void cameraErrorsStay()
    {
        AppState& s = startState();
        // The manager takes ownership; the plain pointer is kept to read the counters and remains
        // valid while the manager lives.
        auto* missing = new FakeCamera;
        missing->exists = false;
        AttachmentCameraManager none{std::unique_ptr<CameraBackend>(missing)};
        none.startSession();
        QCOMPARE(none.errorMessageText(), QStringLiteral("未检测到摄像头"));
        // When no camera is found the start ends there, without trying to configure one.
        QCOMPARE(missing->configures, 0);

        auto* locked = new FakeCamera;
        locked->opens = false;
        AttachmentCameraManager manager{std::unique_ptr<CameraBackend>(locked)};
        manager.startSession();
        QCOMPARE(manager.errorMessageText(), QStringLiteral("无法访问摄像头"));
        QCOMPARE(locked->starts, 0);
        locked->opens = true;
        // A failed configuration is not remembered as done, so the next start tries again. This
        // time it succeeds, and the camera is started for the first time.
        manager.startSession();
        QVERIFY(manager.isSessionConfigured());
        QCOMPARE(locked->starts, 1);
        // A later success does not clear the message: the text of the first failure is still there
        // although the session now runs.
        QCOMPARE(manager.errorMessageText(), QStringLiteral("无法访问摄像头"));
        Q_UNUSED(s);
    }

    void photoNames()
    {
        QImage image(1, 1, QImage::Format_RGB32);
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000999, Qt::UTC);
        const auto path = AttachmentSheet::savePhoto(image, m_files.path(), when);
        QCOMPARE(path, std::optional<QString>(m_files.filePath("img/photo_1700000000.png")));
        // Without a directory there is no place to write, and the result is an empty optional.
        QVERIFY(!AttachmentSheet::savePhoto(image, std::nullopt, when));
    }

    void inputSuggestionsAndAvatars()
    {
        auto group = test::session("g");
        group.isGroupChat = true;
        group.members = {ChatMember(), ChatMember()};
        group.members[0].name = "用户";
        group.members[1].name = "alice";
        auto plain = test::session("p");
        AppState& s = stateWithSessions({plain, group}, true);
        s.setQuickPhrases({QuickPhrase{QUuid::createUuid(), "greet", "hello there", {}, {}}});
        auto table = chat_input::inputSuggestions(s);
        // The one-to-one session offers quick phrases alone; the @ list appears once the group is
        // current.
        QCOMPARE(table.keys(), QStringList{"/"});
        QCOMPARE(table.value("/"), (QList<Suggestion>{{"greet", "hello there"}}));
        s.setCurrentSessionId(group.id);
        table = chat_input::inputSuggestions(s);
        // The member named 用户 is left out of the list. The inserted text ends in a space, so
        // typing can go on directly after the name.
        QCOMPARE(table.value("@"), (QList<Suggestion>{{"@alice", "@alice "}}));
        QVERIFY(chat_input::shouldSendOnEnter(false, true));
        QVERIFY(!chat_input::shouldSendOnEnter(true, true));
        QVERIFY(!chat_input::shouldSendOnEnter(false, false));
        QVERIFY(chat_input::showsAddMember(group));
        // Makes seven members out of two. The strip shows five at most, and the entry for adding a
        // member, offered at two, is gone.
        group.members += QList<ChatMember>(5, ChatMember());
        QCOMPARE(chat_input::memberStrip(group).size(), 5);
        QVERIFY(!chat_input::showsAddMember(group));
    }

    void avatars_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QString>("color");
        QTest::newRow("user") << "用户" << "用" << "yellow";
        // An empty name has no first character, so a question mark stands in for it.
        QTest::newRow("empty") << "" << "?" << "blue";
        QTest::newRow("alice") << "alice" << "A" << "pink";
        // The emoji takes two UTF-16 units in a QString, so taking the first QChar would give half
        // a character. The initial has to be the whole code point.
        QTest::newRow("emoji first") << "😀x" << "😀" << "blue";
    }
    void avatars()
    {
        QFETCH(QString, name);
        QFETCH(QString, initial);
        QFETCH(QString, color);
        QCOMPARE(chat_input::avatarInitial(name), initial);
        QCOMPARE(chat_input::avatarColorName(name), color);
    }

    // The text viewer's folder button shows the viewed file in the file manager; with none on
    // the test's bus the file's folder opens.
    void textViewerRevealsItsFile()
    {
        auto session = test::session("s");
        AppState& s = stateWithSessions({session}, true);
        const QString dir = *CacheManager::shared().sessionCacheDirectory(session.id);
        writeFile(dir + "/notes/a.txt", "hello");
        // Has to exist before anything is revealed, so that the opened address is caught here.
        test::OpenedUrls opened;
        test::FakeChatEngine engine;
        ChatScreen screen(s, &engine, std::make_unique<FakeCamera>());
        screen.revealSelectedFile(); // nothing viewed: nothing opens
        screen.files()->openFile(dir + "/notes/a.txt");
        QCOMPARE(screen.selectedFileItem().value("path").toString(), dir + "/notes/a.txt");
        screen.revealSelectedFile();
        // The folder is opened only after the request to a file manager has come to nothing, so
        // the address may arrive later than the call returns.
        QVERIFY(test::waitUntil([&] { return !opened.urls.isEmpty(); }));
        // The address is that of the folder notes, not of the file: opening the file itself would
        // start a viewer instead of showing where it lies.
        QCOMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile(dir + "/notes")});
    }
};

TEGU_TEST_MAIN(TestAttachmentsFiles)
#include "test_attachments_files.moc"
