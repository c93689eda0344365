// The preview window with a real web view under xvfb: a session file's page reads the
// session folder and nothing else (no symlink out, no file: address, no other preview's
// site, no clipboard) and reaches no remote address; a code block's page reaches remote
// addresses and reads no folder (a loopback server stands for the web, the session's
// data.txt for a secret). The window is drawn light and dark (PNGs in the build folder), and
// is read and closed from the keyboard.

#include "common/qt_warnings.h"
#include "common/files.h"
#include "common/loopback_server.h"
#include "common/isolated_home.h"
#include "common/quick_items.h"
#include "markdown/code_block_model.h"
#include "platform/text.h"
#include "state/cache_manager.h"
#include "views/message/html_preview_model.h"
#include "views/message/html_preview_windows.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QApplication>
#include <QTest>

using namespace tegu;
using tegu::test::findItem;
using tegu::test::sceneRect;

namespace {
// A failed check returns from this helper, not from the test that called it: the test is marked as
// failed but goes on.
void writePicture(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QVERIFY(picture.save(path, "PNG"));
}

// Loads each address as an image, reads a text file, tries to paste and then to send what it
// read to `sendTo` (as an image request); the page's title reports the outcomes in order.
QByteArray probePage(const QStringList& images, const QString& textFile, const QString& sendTo = QString())
{
    // The entries end in a comma, so the list can stand directly before `read(`; an empty list
    // works too. Addresses go between single quotes without escaping and must not contain one.
    QString list;
    for (const QString& src : images)
        list += QStringLiteral("img('%1'),").arg(src);
    // `Promise.all` keeps the order given, not the order of completion, so the title lists the
    // images, then the text, then the paste. When sending, that text is the last but one entry,
    // and the outcome of the send is appended last. All three values are put in by one `arg` call,
    // so percent escapes in an address are not taken for placeholders.
    return QStringLiteral(
               "<!doctype html><html><head><meta charset=\"utf-8\"><title>loading</title></head><body><script>\n"
               "function img(src) { return new Promise(r => { const i = new Image(); i.onload = () => r('ok');"
               " i.onerror = () => r('error'); i.src = src; }); }\n"
               "function read(src) { return new Promise(r => { const x = new XMLHttpRequest(); x.open('GET', src);"
               " x.onload = () => r(x.status === 200 ? x.responseText : 'error'); x.onerror = () => r('error');"
               " x.send(); }); }\n"
               "Promise.all([%1 read('%2'),"
               " Promise.resolve(document.execCommand('paste') ? 'pasted' : 'nopaste')])"
               ".then(async v => { const to = '%3';"
               " if (to) v.push(await img(to + encodeURIComponent(v[v.length - 2])));"
               " document.title = 'done:' + v.join(','); });\n"
               "</script></body></html>")
        .arg(list, textFile, sendTo)
        .toUtf8();
}

// The preview window that open added, once shown; null when open failed or added none.
QQuickWindow* opened(const std::function<bool()>& open)
{
    // Windows of earlier tests or other previews may still be open, so the new one is found by
    // comparing the lists before and after.
    const QWindowList before = QGuiApplication::topLevelWindows();
    if (!open())
        return nullptr;
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (auto* quick = qobject_cast<QQuickWindow*>(w); quick && !before.contains(w))
            return QTest::qWaitForWindowExposed(quick) ? quick : nullptr;
    return nullptr;
}

// A code block's preview, shown.
QQuickWindow* presented(HTMLPreviewWindows& windows, const CodePreviewRequest& request,
                        std::function<void()> onClosed = [] {})
{
    // The call's outcome is not looked at here; a preview that did not open shows up as a null
    // window.
    return opened([&] {
        windows.presentPreview(request, onClosed);
        return true;
    });
}

QObject* webView(QQuickWindow* window)
{
    // A null window gives null, so a caller can chain the two helpers and check once at the end.
    return window ? window->property("webView").value<QObject*>() : nullptr;
}
} // namespace

// One cache, session folder and loopback server serve the tests here, so a test that counts
// requests clears the server's record first. Each page reports through its title, which the tests
// wait for, since loading takes place outside their control.
class TestHTMLPreviewWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    QString m_session;
    QString m_outside;
    const QUuid m_sessionId = QUuid::createUuid();
    CacheManager m_cache;
    test::LoopbackServer m_remote;

private slots:
    void initTestCase()
    {
        // Called before anything else is set up, so that warnings from the set-up count too.
        tegu::test::failOnQtWarnings();
        QImage pixel(1, 1, QImage::Format_RGB32);
        pixel.fill(Qt::green);
        QByteArray png;
        QBuffer buffer(&png);
        QVERIFY(buffer.open(QIODevice::WriteOnly) && pixel.save(&buffer, "PNG"));
        // Any path gets the same valid picture, so an image that fails to load from this server
        // was stopped before it could arrive.
        m_remote.answerWith([png](const test::RecordedRequest&) {
            test::ScriptedReply reply = test::ScriptedReply::text(png, 200, "image/png");
            // Lets a page of another origin read the answer, so that the browser's cross-origin
            // rule is not what makes a request fail.
            return reply.withHeader("Access-Control-Allow-Origin", "*");
        });
        QVERIFY(m_remote.listen());
        QVERIFY(m_tmp.isValid());
        m_session = m_tmp.filePath(QStringLiteral("session"));
        m_outside = m_tmp.filePath(QStringLiteral("outside/secret.png"));
        writePicture(m_session + QStringLiteral("/img/dot.png"));
        QVERIFY(test::writeFile(m_session + QStringLiteral("/data.txt"), "hello"));
        // A real picture, like the one inside the folder: if the link or the file address were
        // followed, the image would load and report "ok".
        writePicture(m_outside);
        QVERIFY(QFile::link(m_outside, m_session + QStringLiteral("/link-out.png")));
        m_cache.setCustomSessionDirectory(m_sessionId, m_session);
    }

    void sessionFileReadsOnlyTheSessionFolder()
    {
        m_remote.clear();
        // The page lies in a subfolder and refers to its neighbours with "../", which works
        // because the session folder is the root of the site, not the page's own folder.
        const QString page = m_session + QStringLiteral("/web/page.html");
        // The page reads the secret, then tries to send it away as an image request.
        QVERIFY(test::writeFile(page, probePage({QStringLiteral("../img/dot.png"), QStringLiteral("../link-out.png"),
                                                 QUrl::fromLocalFile(m_outside).toString(),
                                                 m_remote.url(QStringLiteral("/pixel.png?plain"))},
                                                QStringLiteral("../data.txt"),
                                                m_remote.url(QStringLiteral("/pixel.png?secret=")))));
        HTMLPreviewWindows windows(m_cache);
        QSignalSpy closed(&windows, &HTMLPreviewWindows::fileClosed);
        // Opened through the session id as text; the cache maps it to the folder set in
        // initTestCase.
        QQuickWindow* window = opened([&] { return windows.openFile(page, m_sessionId.toString()); });
        QVERIFY(window);
        QObject* view = webView(window);
        QVERIFY(view);
        QCOMPARE(view->property("url").toUrl().scheme(), QStringLiteral("tegu-preview"));
        // In order: the picture inside loads; the link out, the file address and the remote
        // picture fail; data.txt reads as "hello"; pasting is denied; and sending the text away
        // fails.
        QTRY_COMPARE_WITH_TIMEOUT(view->property("title").toString(),
                                  QStringLiteral("done:ok,error,error,error,hello,nopaste,error"), 30000);
        // The title shows that the page got no answer; the count shows that no request left at
        // all, neither the plain one nor the one carrying "hello".
        QCOMPARE(m_remote.requestCount(), 0);
        QQuickItem* size = findItem(window->contentItem(), QStringLiteral("sizeText"));
        QVERIFY(size);
        // With no text given, the size is that of the file on disk.
        QCOMPARE(size->property("text").toString(), HTMLPreviewModel::sizeTextFor(std::nullopt, page));

        window->close();
        QTRY_COMPARE(closed.size(), 1);
        // The signal names the file, so that whoever listens can tell which of several previews
        // was closed.
        QCOMPARE(closed.first().first().toString(), page);
    }

    void codeBlockReachesTheWebButNoFolder()
    {
        m_remote.clear();
        HTMLPreviewWindows windows(m_cache);
        // Another preview's site, open at the same time.
        const QString other = m_session + QStringLiteral("/other.html");
        QVERIFY(test::writeFile(other, "<p>other</p>"));
        QQuickWindow* otherWindow = opened([&] { return windows.openFile(other, m_sessionId.toString()); });
        QObject* otherView = webView(otherWindow);
        QVERIFY(otherView);
        // Keeps the scheme and host of the other preview and changes the path to a picture that
        // site does serve. If this fails to load, the reason is the site, not a missing file.
        QUrl otherPicture = otherView->property("url").toUrl();
        otherPicture.setPath(QStringLiteral("/img/dot.png"));

        CodePreviewRequest request;
        request.content = QString::fromUtf8(probePage({QStringLiteral("img/dot.png"), otherPicture.toString(),
                                                       m_remote.url(QStringLiteral("/pixel.png?plain"))},
                                                      QStringLiteral("data.txt"),
                                                      m_remote.url(QStringLiteral("/pixel.png?secret="))));
        request.sessionId = m_sessionId;
        request.messageId = QUuid::createUuid();
        bool closedOnce = false;
        QQuickWindow* window = presented(windows, request, [&] { closedOnce = true; });
        // The second preview must get a window of its own rather than take over the one already
        // open.
        QVERIFY(window && window != otherWindow);
        QObject* view = webView(window);
        QVERIFY(view);
        // Nothing of the session folder is read, so nothing of it can be sent.
        QTRY_COMPARE_WITH_TIMEOUT(view->property("title").toString(),
                                  QStringLiteral("done:error,error,ok,error,nopaste,ok"), 30000);
        // One plain request and one with the result of the read. That second one carries the word
        // "error", because the page never got the text of data.txt.
        QCOMPARE(m_remote.requestsTo(QStringLiteral("/pixel.png")).size(), 2);
        for (const test::RecordedRequest& r : m_remote.requests())
            QVERIFY2(!r.target.contains("hello"), r.target.constData());

        QQuickItem* closeButton = findItem(window->contentItem(), QStringLiteral("closeButton"));
        QVERIFY(closeButton);
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, sceneRect(closeButton).center());
        // The callback is awaited, since closing by a click is handled in the event loop.
        QTRY_VERIFY(closedOnce);
        otherWindow->close();
    }

    void codeBlockButtonOpensASavingWindow()
    {
        // Registers the handler that a code block's preview button goes through, so this test runs
        // the path from the button rather than calling the windows directly. It works on the
        // shared cache, not `m_cache`, hence the fresh ids and the lookup of the folder below.
        HTMLPreviewWindows::install();
        const QUuid sessionId = QUuid::createUuid();
        const QUuid messageId = QUuid::createUuid();
        CodeBlockModel block;
        block.setLanguage(QStringLiteral("html"));
        block.setCode(QStringLiteral("<!DOCTYPE html><title>块</title><p>你好</p>"));
        block.setSessionId(sessionId.toString(QUuid::WithoutBraces));
        block.setMessageId(messageId.toString(QUuid::WithoutBraces));
        QVERIFY(block.previewAvailable());

        QQuickWindow* window = opened([&] {
            block.showHTMLPreview();
            return true;
        });
        QVERIFY(window);
        // The block is marked as showing while its window is open, and the mark is taken back once
        // the window closes.
        QVERIFY(block.showingHTMLPreview());
        QTRY_COMPARE_WITH_TIMEOUT(webView(window)->property("title").toString(), QStringLiteral("块"), 30000);

        // The header's button saves into the session folder and says so.
        QQuickItem* save = findItem(window->contentItem(), QStringLiteral("saveButton"));
        QVERIFY(save);
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, sceneRect(save).center());
        const std::optional<QString> folder = CacheManager::shared().sessionCacheDirectory(sessionId);
        QVERIFY(folder);
        // The name is the message id's first six digits in upper case and the length of the code:
        // 15 for the doctype, 16 for the title with its one character, 9 for the paragraph with
        // its two, 40 in all.
        const QString saved = *folder + QLatin1Char('/') + messageId.toString(QUuid::WithoutBraces).toUpper().left(6)
            + QStringLiteral("-40.html");
        // Finding the file proves the write; the button's new text proves that the window heard of
        // it.
        QTRY_VERIFY(QFileInfo::exists(saved));
        QTRY_VERIFY(findItem(window->contentItem(), QStringLiteral("saveButton"))->property("text").toString()
                    == QStringLiteral("打开目录"));
        QObject* alert = window->findChild<QObject*>(QStringLiteral("saveAlert"));
        QVERIFY(alert);
        QTRY_VERIFY(alert->property("visible").toBool());
        QTest::qWait(300); // the dialog's opening transition
        QVERIFY(window->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/html-preview-saved.png")));

        window->close();
        QTRY_VERIFY(!block.showingHTMLPreview());
        // Takes the handler away again, so that later tests do not find it registered.
        CodePreviewHandler::setRegistered(nullptr);
    }

    void filePreviewItemOpensAndReportsTheClose()
    {
        const QString page = m_session + QStringLiteral("/report.html");
        QVERIFY(test::writeFile(page, "<title>report</title><p>report</p>"));
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        // The handler clears `path` as a user of the item would, which means the property changes
        // while the close is still being reported.
        component.setData("import QtQuick\nimport Tegu.Views.Message\n"
                          "HTMLFilePreview { property int closings: 0; onClosed: { closings++; path = '' } }\n",
                          QUrl());
        std::unique_ptr<QObject> item(component.create());
        // A component that failed to load gives no item, and the error string then tells why.
        QVERIFY2(item, qPrintable(component.errorString()));
        item->setProperty("sessionId", m_sessionId.toString());

        // Setting `path` is what opens the window, so the session id has to be set before it.
        QQuickWindow* window = opened([&] { return item->setProperty("path", page); });
        QVERIFY(window);
        QTRY_COMPARE_WITH_TIMEOUT(webView(window)->property("title").toString(), QStringLiteral("report"), 30000);
        QCOMPARE(item->property("closings").toInt(), 0);
        window->close();
        // The item passes on the window's closing, and the cleared path below shows that the
        // handler has run to its end.
        QTRY_COMPARE(item->property("closings").toInt(), 1);
        QCOMPARE(item->property("path").toString(), QString());
    }

    void reloadButtonLoadsThePageAgain()
    {
        HTMLPreviewWindows windows(m_cache);
        CodePreviewRequest request;
        // Session storage outlives a reload in the same view but starts empty in a new one. "load
        // 2" therefore proves that the page ran again in place, not that a second preview was
        // made.
        request.content = QStringLiteral("<script>sessionStorage.n = Number(sessionStorage.n || 0) + 1;"
                                         " document.title = 'load ' + sessionStorage.n;</script>");
        QQuickWindow* window = presented(windows, request);
        QVERIFY(window);
        QObject* view = webView(window);
        // The first load has to be finished before the click, or the counter could be read
        // halfway.
        QTRY_COMPARE_WITH_TIMEOUT(view->property("title").toString(), QStringLiteral("load 1"), 30000);
        QQuickItem* reload = findItem(window->contentItem(), QStringLiteral("reloadButton"));
        QVERIFY(reload);
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, sceneRect(reload).center());
        QTRY_COMPARE_WITH_TIMEOUT(view->property("title").toString(), QStringLiteral("load 2"), 30000);
        window->close();
    }

    // From the keyboard: Tab reaches the header's buttons, each showing its ring, and Escape or
    // Ctrl+W closes the window, from a button or from the page.
    void closedFromTheKeyboard_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("fromPage"); // the page has the keyboard, not a button
        QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier) << false;
        QTest::newRow("Ctrl+W") << int(Qt::Key_W) << int(Qt::ControlModifier) << false;
        // The page's view takes key presses itself when it has the focus, so the shortcut must
        // work from there as well as from the window's own items.
        QTest::newRow("Escape from the page") << int(Qt::Key_Escape) << int(Qt::NoModifier) << true;
    }
    void closedFromTheKeyboard()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, fromPage);
        HTMLPreviewWindows windows(m_cache);
        CodePreviewRequest request;
        request.content = QStringLiteral("<title>keys</title><p>a page read from the keyboard</p>");
        int closings = 0;
        QQuickWindow* window = presented(windows, request, [&] { ++closings; });
        QVERIFY(window);
        // Without an active window there is no active focus item, and Tab would have nothing to
        // move.
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTRY_COMPARE_WITH_TIMEOUT(webView(window)->property("title").toString(), QStringLiteral("keys"), 30000);
        QStringList ringed;
        // Eight presses leave room for other stops, such as the page, between the three buttons,
        // and keep the loop from running on when one cannot be reached.
        for (int i = 0; i < 8 && ringed.size() < 3; ++i) {
            QTest::keyClick(window, Qt::Key_Tab);
            QQuickItem* focused = window->activeFocusItem();
            QQuickItem* ring = focused ? findItem(focused, QStringLiteral("focusRing")) : nullptr;
            const QString name = focused ? focused->objectName() : QString();
            // Stops that are not buttons are passed over, and so are buttons met again after a
            // full round.
            if (!name.endsWith(QLatin1String("Button")) || ringed.contains(name))
                continue;
            // The ring is looked up inside the focused item, so a ring shown on another button
            // does not count.
            QVERIFY2(ring && ring->isVisible(), qPrintable(name + QStringLiteral(" shows no ring")));
            ringed << name;
        }
        // Sorted, so the check covers which buttons can be reached and leaves their order open.
        ringed.sort();
        QCOMPARE(ringed, QStringList({QStringLiteral("closeButton"), QStringLiteral("reloadButton"), QStringLiteral("saveButton")}));
        if (fromPage) {
            QQuickItem* page = qobject_cast<QQuickItem*>(webView(window));
            QVERIFY(page);
            // Moves the focus off the header, where the Tab presses may have left it, and waits
            // until the page really has it before the key is sent.
            page->forceActiveFocus();
            QTRY_VERIFY(page->hasActiveFocus());
        }
        QTest::keyClick(window, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // Waits for the window's own callback, which reports the close, rather than for the window
        // to vanish.
        QTRY_COMPARE(closings, 1);
    }

    void drawnLightAndDark_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void drawnLightAndDark()
    {
        QFETCH(bool, dark);
        // Set before the window is created, so that it is drawn in these colours from its first
        // frame. The palette belongs to the application and stays after the test.
        QGuiApplication::setPalette(test::themePalette(dark));
        HTMLPreviewWindows windows(m_cache);
        CodePreviewRequest request;
        request.content = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"560\">"
                                         "<rect width=\"800\" height=\"560\" fill=\"#e03020\"/>"
                                         "<circle cx=\"300\" cy=\"250\" r=\"120\" fill=\"#2060e0\"/></svg>");
        request.contentType = PreviewContentType::SVG;
        request.sessionId = m_sessionId;
        QQuickWindow* window = presented(windows, request);
        QVERIFY(window);
        QObject* view = webView(window);
        QVERIFY(view);
        // Waits for the end of loading; painting may come later, which is why the picture is
        // polled separately below.
        QTRY_VERIFY_WITH_TIMEOUT(!view->property("loading").toBool() && view->property("loadProgress").toInt() == 100,
                                 30000);
        QQuickItem* webItem = findItem(window->contentItem(), QStringLiteral("previewWebView"));
        QQuickItem* header = findItem(window->contentItem(), QStringLiteral("previewHeader"));
        QVERIFY(webItem && header);
        QCOMPARE(window->width(), 900);
        QCOMPARE(window->height(), 700);
        // The drawing is 800 by 560, so a view of at least 800 by 600 shows it whole and the
        // sampled point falls inside.
        QVERIFY(webItem->width() >= 800 && webItem->height() >= 600);

        // The drawing shows once the page has painted.
        const QPoint inDrawing = sceneRect(webItem).topLeft() + QPoint(700, 400);
        QImage img;
        // The point (700, 400) lies in the rectangle but 400 pixels to the right of the circle's
        // centre, well beyond its radius of 120. The fill there has red 224 and green 48. A blank
        // white page has green 255 and fails the test, so the loop goes on.
        QTRY_VERIFY_WITH_TIMEOUT((img = window->grabWindow(), img.pixelColor(inDrawing).red() > 180
                                  && img.pixelColor(inDrawing).green() < 90), 20000);
        QTest::qWait(300); // symbols load asynchronously
        // Grabbed again, because the image that ended the loop may have been taken before the
        // symbols arrived.
        img = window->grabWindow();
        QVERIFY(img.save(QStringLiteral(TEGU_BINARY_DIR "/html-preview-%1.png").arg(dark ? "dark" : "light")));

        // The header follows the appearance; the size of the text sits in it.
        const QColor headerFill = img.pixelColor(sceneRect(header).topLeft() + QPoint(sceneRect(header).width() / 2, 3));
        // Taken near the header's top edge, halfway across. The two limits leave a gap from 80 to
        // 200, so a mid-grey header fails in both modes.
        QVERIFY2(dark ? headerFill.lightness() < 80 : headerFill.lightness() > 200, qPrintable(headerFill.name()));
        QQuickItem* size = findItem(window->contentItem(), QStringLiteral("sizeText"));
        QVERIFY(size);
        // a drawing under a kilobyte: its bytes
        QCOMPARE(size->property("text").toString(), QStringLiteral("%1 B").arg(request.content.toUtf8().size()));
        // Nothing has been saved in this window, so the button still offers to save.
        QCOMPARE(findItem(window->contentItem(), QStringLiteral("saveButton"))->property("text").toString(),
                 QStringLiteral("保存"));
        window->close();
    }
};

int main(int argc, char** argv)
{
    // Comes first, before anything can look up a home folder; the test that saves through the
    // shared cache then writes below this one instead of the user's.
    tegu::test::IsolatedHome isolatedHome;
    // As the application does: no sandbox setting of its own, so that run as root (as CI
    // runs it) the window works only when the start-up turns the sandbox off.
    HTMLPreviewWindows::prepareApplication();
    // QtTest's mouse helpers take the application for a QApplication where widgets are linked
    QApplication app(argc, argv);
    // Fixes the resolution that text is laid out for, so the pictures depend less on the display
    // the test runs on.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // Built after the application and so destroyed before it, together with the cache and server
    // it holds.
    TestHTMLPreviewWindow tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "test_html_preview_window.moc"
