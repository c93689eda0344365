// The HTML/SVG preview's rules without a web view: what the preview scheme serves and
// refuses, the saved file's name, its size text, saving without overwriting, and the
// alerts and reveal that follow.

#include "common/files.h"
#include "common/opened_urls.h"
#include "common/test_main.h"
#include "platform/log.h"
#include "platform/text.h"
#include "state/cache_manager.h"
#include "views/message/html_preview_model.h"
#include "views/message/preview_scheme_handler.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace tegu;

namespace {
// File names take the first six digits of an id in upper case: A1B2C3 for the message and 0FEDCB
// for the session. The two differ so that a name shows which id was used.
const QUuid kMessage(QStringLiteral("{a1b2c3d4-0000-4000-8000-000000000001}"));
const QUuid kSession(QStringLiteral("{0fedcba9-0000-4000-8000-000000000002}"));
} // namespace

// The first tests call static functions with tables of input and need no model. The later ones
// build a model on a cache whose session folder is redirected to a temporary one, then check the
// disk, the alert and the button together.
class TestHTMLPreview : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    QString m_root;    // a session folder
    QString m_outside; // beside it, never served

private slots:
    void initTestCase()
    {
        // No desktop bus: revealing falls back to opening the folder.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "");
        // A session bus can also be found through a socket in this folder, so emptying the address
        // alone would not be enough.
        qunsetenv("XDG_RUNTIME_DIR");
        QVERIFY(m_tmp.isValid());
        m_root = m_tmp.filePath(QStringLiteral("session"));
        m_outside = m_tmp.filePath(QStringLiteral("secret.txt"));
        // The files come before the links so that each link points at something that exists. A
        // refusal in the tables below is then due to where the target lies, not to a dangling
        // link.
        QVERIFY(test::writeFile(m_root + QStringLiteral("/index.html"), "<p>hi</p>"));
        QVERIFY(test::writeFile(m_root + QStringLiteral("/img/a b.png"), "png"));
        QVERIFY(test::writeFile(m_root + QStringLiteral("/sub/page.html"), "<p>sub</p>"));
        QVERIFY(test::writeFile(m_outside, "secret"));
        QVERIFY(test::writeFile(m_tmp.filePath(QStringLiteral("elsewhere/other.txt")), "other"));
        QVERIFY(QFile::link(m_outside, m_root + QStringLiteral("/link-out.txt")));
        QVERIFY(QFile::link(m_root + QStringLiteral("/index.html"), m_root + QStringLiteral("/link-in.html")));
        QVERIFY(QFile::link(m_tmp.filePath(QStringLiteral("elsewhere")), m_root + QStringLiteral("/dir-out")));
    }

    void resolvesOnlyInsideTheFolder_data()
    {
        QTest::addColumn<QString>("urlPath");
        QTest::addColumn<QString>("expected"); // path below the folder, empty when refused
        QTest::newRow("file") << "/index.html" << "index.html";
        // The space arrives percent-encoded and has to be decoded before the file is looked up.
        QTest::newRow("encoded name in subfolder") << "/img/a%20b.png" << "img/a b.png";
        // A link is no reason to refuse by itself: its target lies inside the folder, and the
        // target's path is what comes back.
        QTest::newRow("symlink inside") << "/link-in.html" << "index.html";
        QTest::newRow("parent") << "/../secret.txt" << "";
        // "%2e%2e" is ".." once decoded, so a check on the raw text alone would let it pass.
        QTest::newRow("encoded parent") << "/%2e%2e/secret.txt" << "";
        // Two steps up from "sub" leave the folder, though the path begins with a subfolder that
        // exists. The upper-case escapes must count the same as the lower-case ones.
        QTest::newRow("parent after subfolder") << "/sub/%2E%2E/%2E%2E/secret.txt" << "";
        // This would lead to a file that exists inside the folder, yet it is refused: a dot
        // segment is turned down for its form, not for where it ends.
        QTest::newRow("dot segment") << "/./index.html" << "";
        // With one leading slash taken off, the rest is still an absolute path, which must not
        // replace the root when the two are joined.
        QTest::newRow("absolute") << "//etc/passwd" << "";
        QTest::newRow("encoded absolute") << "/%2Fetc%2Fpasswd" << "";
        QTest::newRow("symlink out") << "/link-out.txt" << "";
        // Neither the file nor its name is a link here; a folder on the way is. Checking the last
        // component alone would miss it.
        QTest::newRow("through a folder symlink out") << "/dir-out/other.txt" << "";
        // The folder exists and lies inside the root, but a folder is not a file that can be
        // served.
        QTest::newRow("folder") << "/sub" << "";
        QTest::newRow("root") << "/" << "";
        QTest::newRow("missing") << "/nothing.html" << "";
        // The decoded name holds a NUL. A C file call would stop there and open index.html, which
        // exists, while the name's ending says .png.
        QTest::newRow("NUL") << "/index.html%00.png" << "";
        QTest::newRow("no leading slash") << "index.html" << "";
    }
    void resolvesOnlyInsideTheFolder()
    {
        QFETCH(QString, urlPath);
        QFETCH(QString, expected);
        const std::optional<QString> got = PreviewSchemeHandler::resolve(m_root, urlPath);
        if (expected.isEmpty()) {
            // On failure the message shows the path that was wrongly resolved.
            QVERIFY2(!got, qPrintable(got.value_or(QString())));
        } else {
            QVERIFY(got);
            // Canonical on both sides: the temporary folder may itself be reached through a link,
            // and "link-in.html" has to come out as index.html.
            QCOMPARE(*got, QFileInfo(m_root + QLatin1Char('/') + expected).canonicalFilePath());
        }
    }

    void noFolderServesNothing()
    {
        // An empty root must not turn into the current or the top folder, and a root that does not
        // exist has nothing below it.
        QVERIFY(!PreviewSchemeHandler::resolve(QString(), QStringLiteral("/index.html")));
        QVERIFY(!PreviewSchemeHandler::resolve(m_tmp.filePath(QStringLiteral("gone")), QStringLiteral("/index.html")));
    }

    void guardLetsOnlyTheWebAndThePreviewThrough_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");     // for a page that reaches the web
        QTest::addColumn<bool>("folderPages"); // for a page that reads a folder
        QTest::newRow("https cdn") << "https://cdn.example.com/lib.js" << true << false;
        QTest::newRow("http") << "http://example.com/a.png" << true << false;
        QTest::newRow("data") << "data:image/png;base64,AAAA" << true << true;
        // A blob address carries the origin of the page that made it; the guard goes by the outer
        // scheme, so both kinds of page may load it.
        QTest::newRow("blob") << "blob:tegu-preview://abc/1234" << true << true;
        QTest::newRow("preview") << "tegu-preview://abc/index.html" << true << true;
        QTest::newRow("websocket") << "wss://example.com/live" << true << false;
        QTest::newRow("file") << "file:///etc/passwd" << false << false;
        QTest::newRow("qrc") << "qrc:/qt/qml/Tegu/App/Main.qml" << false << false;
        QTest::newRow("ftp") << "ftp://example.com/x" << false << false;
        // QUrl lower-cases the scheme while parsing, so this row and the next are judged like
        // their lower-case forms.
        QTest::newRow("upper-case file") << "FILE:///etc/passwd" << false << false;
        QTest::newRow("upper-case http") << "HTTP://example.com/" << true << false;
    }
    void guardLetsOnlyTheWebAndThePreviewThrough()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        QFETCH(bool, folderPages);
        // The second argument says whether the page may reach the web. Turning it off refuses the
        // http, https and wss rows and changes nothing else: data, blob and preview addresses stay
        // allowed, and file, qrc and ftp stay refused.
        QCOMPARE(PreviewRequestGuard::allowed(QUrl(url), true), allowed);
        QCOMPARE(PreviewRequestGuard::allowed(QUrl(url), false), folderPages);
    }

    void fileNames_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("svg");
        QTest::addColumn<bool>("withMessage");
        QTest::addColumn<bool>("withSession");
        QTest::addColumn<QString>("expected");
        // The number is the length of the content: "<p>x</p>" has 3 + 1 + 4 = 8 characters. With
        // both ids given, the message's is used.
        QTest::newRow("html by message") << "<p>x</p>" << false << true << true << "A1B2C3-8.html";
        QTest::newRow("svg by message") << "<svg/>" << true << true << true << "A1B2C3-6.svg";
        // Without a message the session's id takes its place, here giving 0FEDCB.
        QTest::newRow("no message: session") << "<p>x</p>" << false << false << true << "0FEDCB-8.html";
        // Ten characters, though they take thirty bytes in UTF-8.
        QTest::newRow("characters, not bytes") << QStringLiteral("一二三四五六七八九十") << false << true << true
                                               << "A1B2C3-10.html";
        // The flag is two code points, four UTF-16 units and eight bytes, but one character as a
        // reader sees it. With the three of "<b>" that makes 4, so QString's own length would give
        // the wrong name.
        QTest::newRow("a flag is one character") << QStringLiteral("🇨🇳<b>") << false << true << false << "A1B2C3-4.html";
        // With no id there is no name to build, and the result is an empty string.
        QTest::newRow("no ids") << "<p>x</p>" << false << false << false << "";
    }
    void fileNames()
    {
        QFETCH(QString, content);
        QFETCH(bool, svg);
        QFETCH(bool, withMessage);
        QFETCH(bool, withSession);
        QFETCH(QString, expected);
        QCOMPARE(HTMLPreviewModel::fileNameFor(content, svg ? PreviewContentType::SVG : PreviewContentType::HTML,
                                               withSession ? std::optional(kSession) : std::nullopt,
                                               withMessage ? std::optional(kMessage) : std::nullopt),
                 expected);
    }

    void sizeTexts_data()
    {
        QTest::addColumn<QVariant>("content");
        QTest::addColumn<QVariant>("file");
        QTest::addColumn<QString>("expected");
        const QString big = m_tmp.filePath(QStringLiteral("big.html"));
        // The table function runs after initTestCase, so the temporary folder is there. The file
        // has to exist before the rows that measure it are tested.
        QVERIFY(test::writeFile(big, QByteArray(1'500'000, 'x')));
        // Sizes count UTF-8 bytes, unlike the number in the file name: ten characters of three
        // bytes each are 30 B.
        QTest::newRow("bytes of the text") << QVariant(QStringLiteral("一二三四五六七八九十")) << QVariant()
                                           << "30 B";
        QTest::newRow("a page under a kilobyte") << QVariant(QString(999, 'a')) << QVariant() << "999 B";
        // The two sizes are far apart, 2000 against 1,500,000 bytes, so the result shows which
        // source was used.
        QTest::newRow("text wins over a file") << QVariant(QString(2000, 'a')) << QVariant(big) << text::formatFileSize(2000);
        QTest::newRow("file size") << QVariant() << QVariant(big) << text::formatFileSize(1'500'000);
        QTest::newRow("unreadable file: its name") << QVariant() << QVariant(m_tmp.filePath(QStringLiteral("gone.html")))
                                                   << "gone.html";
        // A folder exists, but its size on disk says nothing about a page, so it is treated like a
        // file that cannot be read.
        QTest::newRow("folder: its name") << QVariant() << QVariant(m_root + QStringLiteral("/sub")) << "sub";
        QTest::newRow("nothing") << QVariant() << QVariant() << "0 B";
    }
    void sizeTexts()
    {
        QFETCH(QVariant, content);
        QFETCH(QVariant, file);
        QFETCH(QString, expected);
        // An invalid QVariant stands for an absent value. An empty string would be valid and so
        // count as a text that is present but empty.
        const auto opt = [](const QVariant& v) { return v.isValid() ? std::optional(v.toString()) : std::nullopt; };
        QCOMPARE(HTMLPreviewModel::sizeTextFor(opt(content), opt(file)), expected);
    }

    void mimeTypes()
    {
        // The charset is spelled out so that the web view need not guess the encoding of non-ASCII
        // text.
        QCOMPARE(HTMLPreviewModel::mimeTypeFor(PreviewContentType::SVG), QByteArray("image/svg+xml; charset=utf-8"));
        QCOMPARE(HTMLPreviewModel::mimeTypeFor(PreviewContentType::HTML), QByteArray("text/html; charset=utf-8"));
    }

    void savesOnceThenReveals()
    {
        CacheManager cache;
        QTemporaryDir folder;
        // Sends the session's files to this test's folder, so the directory listings below see
        // what the model wrote and nothing else.
        cache.setCustomSessionDirectory(kSession, folder.path());
        // Must be in place before anything is revealed; it collects the addresses that would be
        // opened.
        test::OpenedUrls opened;
        HTMLPreviewModel::Input input;
        input.content = QStringLiteral("<h1>你好</h1>");
        input.sessionId = kSession;
        input.messageId = kMessage;
        HTMLPreviewModel model(input, cache);
        QCOMPARE(model.saveButtonText(), QStringLiteral("保存"));
        QCOMPARE(model.saveButtonHelp(), QStringLiteral("保存文件到会话目录"));
        QSignalSpy saved(&model, &HTMLPreviewModel::savedChanged);

        model.saveToSessionDirectory();
        // "<h1>你好</h1>" is 4 + 2 + 5 = 11 characters, hence the 11.
        const QString path = folder.filePath(QStringLiteral("A1B2C3-11.html"));
        QCOMPARE(model.savedFilePath(), path);
        QCOMPARE(saved.size(), 1);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), *input.content);
        QVERIFY(model.alertVisible());
        QCOMPARE(model.alertTitle(), QStringLiteral("文件已保存"));
        QCOMPARE(model.alertText(), QStringLiteral("文件已保存到会话目录：") + path);
        QVERIFY(model.alertOffersFolder());
        // After a save the same button changes its role, from writing the file to showing its
        // folder, and its text, symbol and help change with it.
        QCOMPARE(model.saveButtonText(), QStringLiteral("打开目录"));
        QCOMPARE(model.saveButtonSymbol(), QStringLiteral("folder"));
        QCOMPARE(model.saveButtonHelp(), QStringLiteral("打开文件所在目录"));

        // The alert's "打开目录" reveals the file's folder.
        model.closeAlert(true);
        QVERIFY(!model.alertVisible());
        // The folder is opened, not the file: with no bus to ask a file manager to select the
        // file, the fallback can show its folder at best.
        QCOMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile(folder.path())});

        // Pressing the button again reveals and writes nothing, even after the file changed.
        QVERIFY(test::writeFile(path, "changed"));
        // The second opened address proves the reveal. The single directory entry, the kept
        // "changed" text and the unchanged signal count prove that nothing was written.
        model.saveToSessionDirectory();
        QCOMPARE(opened.urls.size(), 2);
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{QStringLiteral("A1B2C3-11.html")});
        QFile again(path);
        QVERIFY(again.open(QIODevice::ReadOnly));
        QCOMPARE(again.readAll(), QByteArray("changed"));
        QCOMPARE(saved.size(), 1);
    }

    void neverOverwrites()
    {
        CacheManager cache;
        QTemporaryDir folder;
        cache.setCustomSessionDirectory(kSession, folder.path());
        // Takes the name that both models would choose, "<svg/>" being six characters long.
        QVERIFY(test::writeFile(folder.filePath(QStringLiteral("A1B2C3-6.svg")), "mine"));
        HTMLPreviewModel::Input input;
        input.content = QStringLiteral("<svg/>");
        input.contentType = PreviewContentType::SVG;
        input.sessionId = kSession;
        input.messageId = kMessage;
        // Two blocks of one message with the same length and type share a name.
        HTMLPreviewModel first(input, cache);
        HTMLPreviewModel second(input, cache);
        first.saveToSessionDirectory();
        second.saveToSessionDirectory();
        // The first model finds the plain name taken and adds " 2"; the second finds both taken
        // and goes on to " 3". Each model reports the name it really wrote.
        QCOMPARE(first.savedFilePath(), folder.filePath(QStringLiteral("A1B2C3-6 2.svg")));
        QCOMPARE(second.savedFilePath(), folder.filePath(QStringLiteral("A1B2C3-6 3.svg")));
        QFile kept(folder.filePath(QStringLiteral("A1B2C3-6.svg")));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("mine"));
    }

    void refusesWithoutTextOrSession_data()
    {
        QTest::addColumn<bool>("withContent");
        QTest::addColumn<bool>("withSession");
        QTest::addColumn<QString>("log");
        // The file in this case can be read, but the save works from the text in the input, and a
        // file preview carries none.
        QTest::newRow("a file preview has no text") << false << true << "[HTMLPreview] 无内容可保存";
        QTest::newRow("no session") << true << false << "[HTMLPreview] 会话ID不可用";
    }
    void refusesWithoutTextOrSession()
    {
        QFETCH(bool, withContent);
        QFETCH(bool, withSession);
        QFETCH(QString, log);
        CacheManager cache;
        QTemporaryDir folder;
        cache.setCustomSessionDirectory(kSession, folder.path());
        HTMLPreviewModel::Input input;
        if (withContent)
            input.content = QStringLiteral("<p>x</p>");
        else
            input.localFilePath = m_root + QStringLiteral("/index.html");
        if (withSession)
            input.sessionId = kSession;
        input.messageId = kMessage;
        HTMLPreviewModel model(input, cache);
        // Capturing starts after the model is built, so the expected list holds the one line that
        // the save itself logs.
        LogCapture captured;
        model.saveToSessionDirectory();
        QCOMPARE(captured.lines(), QStringList{log});
        QVERIFY(!model.saved());
        QVERIFY(!model.alertVisible());
        // A refusal is logged but raises no alert and leaves no empty or partial file behind.
        QVERIFY(QDir(folder.path()).isEmpty());
    }

    void aFailedWriteAlertsAndMayBeRetried()
    {
        CacheManager cache;
        QTemporaryDir tmp;
        // A plain file where the session folder should be: nothing can be written below it.
        const QString blocked = tmp.filePath(QStringLiteral("blocked"));
        QVERIFY(test::writeFile(blocked, "x"));
        // The cache is told of a folder whose parent is a plain file, so creating it fails even
        // for root, where taking away permissions would not help.
        cache.setCustomSessionDirectory(kSession, blocked + QStringLiteral("/session"));
        HTMLPreviewModel::Input input;
        input.content = QStringLiteral("<p>x</p>");
        input.sessionId = kSession;
        HTMLPreviewModel model(input, cache);
        model.saveToSessionDirectory();
        QVERIFY(!model.saved());
        QVERIFY(model.alertVisible());
        QCOMPARE(model.alertTitle(), QStringLiteral("保存失败"));
        // The text is checked for being there, not for its wording.
        QVERIFY(!model.alertText().isEmpty());
        // Nothing was saved, so there is no folder to offer, and the button keeps its saving role
        // to allow another try.
        QVERIFY(!model.alertOffersFolder());
        QCOMPARE(model.saveButtonText(), QStringLiteral("保存"));
        model.closeAlert(false);

        // Once the folder can be made, the same button saves.
        QVERIFY(QFile::remove(blocked));
        model.saveToSessionDirectory();
        QVERIFY(model.saved());
        // The folder is created by the save itself. No message id was given, so the name starts
        // with the session's digits, followed by the 8 characters of "<p>x</p>".
        QCOMPARE(model.savedFilePath(), blocked + QStringLiteral("/session/0FEDCB-8.html"));
    }
};

TEGU_TEST_GUI_MAIN(TestHTMLPreview)
#include "test_html_preview.moc"
