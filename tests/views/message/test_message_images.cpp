// Images named by a message: which road a source takes, files read only from the cache
// folder, web images fetched in the background, data URLs decoded off the window, the
// failure tiles, and the image window's size texts and saving without replacing files.

#include "common/loopback_server.h"
#include "common/test_main.h"
#include "platform/log.h"
#include "state/cache_manager.h"
#include "views/message/image_preview_model.h"
#include "views/message/image_preview_window_model.h"
#include "views/message/message_media_model.h"
#include "message_test_support.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QSignalSpy>

using namespace tegu;

namespace {
// Encodes a plain blue picture of the given size as PNG entirely in memory. The buffer writes
// straight into `bytes`, so they are complete once save returns. The fill is needed because a new
// QImage holds undefined pixels.
QByteArray pngBytes(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Wraps the bytes in the form the data URL rows expect: media type, the base64 marker, a comma,
// then the payload on one line.
QString dataURL(const QByteArray& bytes) { return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64()); }
} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first for its rows. The folder m_outside lives as long as the test object, so the rows of
// pathRoad share the one picture path in it.
class TestMessageImages : public QObject {
    Q_OBJECT

    QTemporaryDir m_outside;

private slots:
    void routes_data()
    {
        // The extension is matched by case, so a.png takes the path road and a.PNG the cache road.
        // A name of 32 hex digits with .png takes the path road even as the last part of a web
        // address, while picture.png at the same host does not.
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("route");
        QTest::newRow("absolute png") << "/cache/a.png" << "path";
        QTest::newRow("absolute jpeg") << "/cache/a.jpeg" << "path";
        QTest::newRow("capital extension") << "/cache/a.PNG" << "cache";
        QTest::newRow("cache name") << "0123456789abcdef0123456789abcdef.png" << "path";
        QTest::newRow("address of a cache name") << "https://x.org/0123456789abcdef0123456789abcdef.png" << "path";
        QTest::newRow("other address") << "https://x.org/picture.png" << "cache";
        QTest::newRow("data URL") << "data:image/png;base64,AAAA" << "cache";
        QTest::newRow("no extension") << "/cache/a" << "cache";
    }

    void routes()
    {
        // The route is worked out from the text alone: no model, cache manager or file exists
        // here.
        QFETCH(QString, source);
        QFETCH(QString, route);
        QCOMPARE(ImagePreviewModel::routeFor(source), route);
    }

    // Files load only from inside the cache folder, also through a link or "..".
    void pathRoad_data()
    {
        QTest::addColumn<QString>("where"); // inside, outside, link, dotdot, missing, broken
        QTest::addColumn<QString>("shows");
        QTest::newRow("inside the cache") << "inside" << "thumbnail";
        QTest::newRow("outside") << "outside" << "error";
        QTest::newRow("link out of the cache") << "link" << "error";
        QTest::newRow("dot-dot out of the cache") << "dotdot" << "error";
        QTest::newRow("missing") << "missing" << "error";
        QTest::newRow("not an image") << "broken" << "error";
    }

    void pathRoad()
    {
        QFETCH(QString, where);
        QFETCH(QString, shows);
        CacheManager cache;
        // A fresh session id gives each row a folder of its own, so a file left by one row cannot
        // satisfy another.
        const QString img = *cache.sessionImageDirectory(QUuid::createUuid());
        const QString outside = m_outside.filePath(QStringLiteral("o.png"));
        // A real picture, so that an error in the outside, link and dotdot rows comes from where
        // the file lies and not from what it holds.
        QImage(300, 200, QImage::Format_RGB32).save(outside);
        QString source;
        if (where == QLatin1String("inside")) {
            source = img + QStringLiteral("/a.png");
            QImage picture(300, 200, QImage::Format_RGB32);
            picture.fill(Qt::green);
            QVERIFY(picture.save(source));
        } else if (where == QLatin1String("outside")) {
            source = outside;
        } else if (where == QLatin1String("link")) {
            // The link itself lies in the cache folder and only its target is outside, so
            // comparing the start of the path would not be enough to refuse it.
            source = img + QStringLiteral("/l.png");
            QVERIFY(QFile::link(outside, source));
        } else if (where == QLatin1String("dotdot")) {
            // The text begins with the cache folder and then climbs out through "..", ending at
            // the same real picture as in the outside row.
            source = img + QStringLiteral("/") + QDir(img).relativeFilePath(outside);
        } else if (where == QLatin1String("missing")) {
            source = img + QStringLiteral("/none.png");
        } else {
            // The name and place are acceptable and only the content is wrong. The file is closed
            // when `f` leaves this block, so the text is on disk before the model reads it.
            source = img + QStringLiteral("/b.png");
            QFile f(source);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("not a picture");
        }
        ImagePreviewModel model;
        model.setCacheManager(&cache);
        // A short wait for files that are not there, so the missing row fails quickly.
        model.setExistenceWaitMs(10);
        model.setImageSource(source);
        model.setThumbnailSize(120);
        // The spy must be connected before the load starts. Its wait counts only signals that come
        // after it is called, so loadFinished has to arrive through the event loop and not from
        // within resolveImageSource.
        QSignalSpy done(&model, &ImagePreviewModel::loadFinished);
        QCOMPARE(model.shows(), QStringLiteral("loading"));
        model.resolveImageSource();
        QVERIFY(done.wait(5000));
        QCOMPARE(model.shows(), shows);
        if (shows == QLatin1String("thumbnail")) {
            QCOMPARE(model.originalImagePath(), source);
            // The 300 by 200 picture is scaled to the width asked for, 120.
            QCOMPARE(QImage(model.thumbnailPath()).width(), 120); // written beside it, in the cache
            QVERIFY(model.thumbnailPath().startsWith(img));
        } else {
            // A refused or unreadable file leaves no path behind, so nothing can go on to open it.
            QVERIFY(model.originalImagePath().isEmpty());
        }
    }

    // A file that appears within the waits is still shown.
    void fileThatAppearsLate()
    {
        CacheManager cache;
        const QString img = *cache.sessionImageDirectory(QUuid::createUuid());
        const QString source = img + QStringLiteral("/late.png");
        ImagePreviewModel model;
        model.setCacheManager(&cache);
        model.setExistenceWaitMs(300);
        model.setImageSource(source);
        QSignalSpy done(&model, &ImagePreviewModel::loadFinished);
        model.resolveImageSource();
        // Runs the event loop while the file is still absent. The 100 ms are well inside the 300
        // ms wait set above, so the picture turns up while the model is still prepared to look
        // again.
        QTest::qWait(100);
        QVERIFY(QImage(50, 50, QImage::Format_RGB32).save(source));
        QVERIFY(done.wait(5000));
        QCOMPARE(model.shows(), QStringLiteral("thumbnail"));
    }

    void cacheRoad_data()
    {
        QTest::addColumn<QString>("kind"); // data, web, badData, ftp
        QTest::addColumn<QString>("shows");
        QTest::newRow("data URL") << "data" << "thumbnail";
        QTest::newRow("web address") << "web" << "thumbnail";
        QTest::newRow("broken data URL") << "badData" << "error";
        QTest::newRow("other scheme") << "ftp" << "error";
    }

    void cacheRoad()
    {
        QFETCH(QString, kind);
        QFETCH(QString, shows);
        CacheManager cache;
        test::LoopbackServer server;
        QVERIFY(server.listen());
        // Set up for every row, though only the web row asks for it; the address needs the running
        // server, so it is built after listen.
        server.route(QStringLiteral("/pic.png"), test::ScriptedReply::text(pngBytes(240, 160), 200, "image/png"));
        QString source = kind == QLatin1String("data")  ? dataURL(pngBytes(240, 160))
                       : kind == QLatin1String("web")   ? server.url(QStringLiteral("/pic.png"))
                       : kind == QLatin1String("badData") ? QStringLiteral("data:image/png;base64,@@@")
                                                         : QStringLiteral("ftp://x.org/pic.png");
        ImagePreviewModel model;
        model.setCacheManager(&cache);
        model.setImageSource(source);
        QSignalSpy done(&model, &ImagePreviewModel::loadFinished);
        model.resolveImageSource();
        QVERIFY(done.wait(10000));
        QCOMPARE(model.shows(), shows);
        // Without a session, images go to the all-zero session's folder.
        if (shows == QLatin1String("thumbnail"))
            QVERIFY(model.originalImagePath().startsWith(*cache.sessionImageDirectory(QUuid())));
    }

    void attachedAndGeneratedTiles_data()
    {
        // Data URLs that yield no picture show nothing, while addresses and files that cannot be
        // used show the failure tile. The kind matters too: a web picture is shown when attached,
        // but a web address is a failure when generated.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("source"); // "@png": a usable data URL, "@web": the server's picture, "@file": a cached file
        QTest::addColumn<QString>("shows");
        QTest::newRow("usable data URL") << "attached" << "@png" << "image";
        QTest::newRow("data URL without marker") << "attached" << "data:image/png,AAAA" << "nothing";
        QTest::newRow("data URL with bad base64") << "attached" << "data:image/png;base64,@@" << "nothing";
        QTest::newRow("data URL of no image") << "attached" << "data:image/png;base64,AAAA" << "nothing";
        QTest::newRow("web picture") << "attached" << "@web" << "image";
        QTest::newRow("unusable address") << "attached" << "ftp://x/y.png" << "failure";
        QTest::newRow("local file outside the cache") << "attached" << "/etc/hostname" << "failure";
        QTest::newRow("generated file in the cache") << "generated" << "@file" << "image";
        QTest::newRow("generated address") << "generated" << "https://x.org/a.png" << "failure";
    }

    void attachedAndGeneratedTiles()
    {
        QFETCH(QString, kind);
        QFETCH(QString, source);
        QFETCH(QString, shows);
        CacheManager cache;
        test::LoopbackServer server;
        QVERIFY(server.listen());
        server.route(QStringLiteral("/pic.png"), test::ScriptedReply::text(pngBytes(30, 30), 200, "image/png"));
        // The rows hold placeholders because the server's address and the cache folder are known
        // only once the test runs.
        if (source == QLatin1String("@png"))
            source = dataURL(pngBytes(30, 30));
        else if (source == QLatin1String("@web"))
            source = server.url(QStringLiteral("/pic.png"));
        else if (source == QLatin1String("@file")) {
            source = *cache.sessionImageDirectory(QUuid::createUuid()) + QStringLiteral("/gen.png");
            QVERIFY(QImage(20, 20, QImage::Format_RGB32).save(source));
        }
        MessageImageModel model;
        model.setCacheManager(&cache);
        model.setKind(kind);
        model.setSource(source);
        QSignalSpy done(&model, &MessageImageModel::loadFinished);
        model.load();
        QVERIFY(done.wait(10000));
        QCOMPARE(model.shows(), shows);
        // The path is filled exactly when an image is shown; both other outcomes must leave it
        // empty.
        QCOMPARE(model.imagePath().isEmpty(), shows != QLatin1String("image"));
    }

    void failureText_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("text");
        QTest::newRow("short still ends in dots") << "ftp://a" << "无法加载图片 url: ftp://a...";
        QTest::newRow("cut at 30") << QString(40, 'x') << "无法加载图片 url: " + QString(30, 'x') + "...";
    }

    void failureText()
    {
        QFETCH(QString, source);
        QFETCH(QString, text);
        MessageImageModel model;
        model.setSource(source);
        QCOMPARE(model.failureText(), text);
    }

    void videoFileCheck()
    {
        // The capture has to exist before appear, which checks the file and logs a missing one.
        LogCapture log;
        InlineVideoModel missing;
        missing.setVideoPath(QStringLiteral("/no/such/video.mp4"));
        missing.appear();
        QVERIFY(!missing.ready());
        QVERIFY(log.contains(QStringLiteral("[InlineVideoPlayer] Video file not found: /no/such/video.mp4")));
        // Opening it creates an empty file, which is enough: readiness depends on the file being
        // there, not on its being a playable video.
        QTemporaryFile file;
        QVERIFY(file.open());
        InlineVideoModel present;
        present.setVideoPath(file.fileName());
        present.appear();
        QVERIFY(present.ready());
        present.disappear();
        QVERIFY(!present.ready());
    }

    void byteSizes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.0 KB";
        QTest::newRow("1536") << qint64(1536) << "1.5 KB";
        // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays
        // in KB, and 1023.999 rounds up to 1024.0.
        QTest::newRow("1048575") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("1048576") << qint64(1048576) << "1.0 MB";
    }

    void byteSizes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(ImagePreviewWindowModel::formatByteSize(bytes), text);
    }

    void imageWindow()
    {
        // Time moves only through advance, so the confirmations can be checked without real
        // waiting. The clock is handed over before anything is copied or saved.
        test::FakeClock clock;
        ImagePreviewWindowModel window;
        window.setClock(&clock);
        QImage picture(321, 123, QImage::Format_RGB32);
        picture.fill(Qt::red);
        window.setImage(picture);
        QCOMPARE(window.dimensionsText(), QStringLiteral("321 × 123 像素"));
        // The exact size depends on how the picture is encoded, so only the unit is checked.
        QVERIFY(window.sizeText().endsWith(QLatin1String(" B")) || window.sizeText().endsWith(QLatin1String("KB")));
        QVERIFY(window.proposedFileName().startsWith(QLatin1String("image_")));
        QVERIFY(window.proposedFileName().contains(QLatin1Char('.')));
        QVERIFY(window.fitToWindow());

        // Each copy schedules its own reset.
        window.copyImage();
        QVERIFY(window.showCopyConfirmation());
        clock.advance(1.0);
        window.copyImage();
        // Now 1.6 s after the first copy but only 0.6 s after the second. The first copy's reset
        // hides the confirmation, and the second copy does not extend it.
        clock.advance(0.6);
        QVERIFY(!window.showCopyConfirmation()); // the first copy's reset
        clock.advance(1.0);
        QVERIFY(!window.showCopyConfirmation());

        // Saving never replaces a file.
        QTemporaryDir dir;
        const QString chosen = dir.filePath(QStringLiteral("shot.png"));
        QFile existing(chosen);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("keep me");
        // Closing flushes the text to disk before the save is tried, and lets the same object be
        // reopened for reading below.
        existing.close();
        const QString written = window.saveImageAs(QUrl::fromLocalFile(chosen));
        // The number goes before the extension and starts at 2. The next save finds both shot.png
        // and shot 2.png taken and so gets 3.
        QCOMPARE(written, dir.filePath(QStringLiteral("shot 2.png")));
        QCOMPARE(QImage(written).size(), QSize(321, 123));
        QVERIFY(existing.open(QIODevice::ReadOnly));
        QCOMPARE(existing.readAll(), QByteArray("keep me"));
        QVERIFY(window.showDownloadConfirmation());
        clock.advance(1.6);
        QVERIFY(!window.showDownloadConfirmation());
        QCOMPARE(window.saveImageAs(QUrl::fromLocalFile(chosen)), dir.filePath(QStringLiteral("shot 3.png")));
        // An unwritable place: nothing confirmed.
        LogCapture log;
        // No folder can be made under /proc, so the write fails; the empty result tells the caller
        // that no file was written.
        QVERIFY(window.saveImageAs(QUrl::fromLocalFile(QStringLiteral("/proc/none/x.png"))).isEmpty());
        QVERIFY(log.contains(QStringLiteral("Failed to save image: ")));
    }
};

// The moc include after this line is needed because a Q_OBJECT class is defined in a source file,
// and its name has to follow this file's name.
TEGU_TEST_GUI_MAIN(TestMessageImages)
#include "test_message_images.moc"
