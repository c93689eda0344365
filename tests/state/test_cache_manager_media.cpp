// Caching reply images and videos, against a small HTTP server on 127.0.0.1.

#include "common/loopback_server.h"
#include "common/test_main.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/cache_manager.h"
#include "state/helpers.h"
#include "state/network_proxy.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpServer>
#include <QThread>
#include <thread>

using namespace tegu;
using namespace tegu::test;


namespace {

// Takes the status first, which keeps the route tables below readable, and passes the values on in
// the order ScriptedReply::text expects.
ScriptedReply reply(int status, const QByteArray& body, const QByteArray& contentType)
{
    return ScriptedReply::text(body, status, contentType);
}

QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A single colour compresses very well, so these images stay small for their dimensions. Use
// noisyImageBytes where the number of bytes matters.
QByteArray imageBytes(int w, int h, const char* format = "PNG")
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(20, 120, 220));
    return encoded(image, format);
}

// Pixels that do not compress: a PNG of many bytes.
QByteArray noisyImageBytes(int w, int h)
{
    // The fixed start value gives the same pixels in each run, so a failure can be repeated.
    QImage image(w, h, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Unsigned arithmetic wraps at 32 bits by definition, which this generator relies on.
            seed = seed * 1664525u + 1013904223u;
            image.setPixel(x, y, seed);
        }
    return encoded(image, "PNG");
}

QByteArray readBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Hidden entries are listed too, so a leftover temporary file with a leading dot would show up. An
// absent folder reads as empty, because both mean that nothing was stored.
QStringList folderEntries(const std::optional<QString>& dir)
{
    return dir ? QDir(*dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot) : QStringList();
}

// Collects the answers of one caching call.
struct ImageAnswer {
    int calls = 0;
    bool onMainThread = true;
    std::optional<QString> original, thumb;

    // The callback keeps a bare pointer to this object, so the object must outlive the last
    // possible call. The tests declare it as a local and wait with settle before the scope ends.
    CacheManager::ImageCompletion completion()
    {
        return [this](std::optional<QString> o, std::optional<QString> t) {
            ++calls;
            // Stays false once a call has come on another thread; a later call on the main thread
            // cannot hide it.
            onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
            original = o;
            thumb = t;
        };
    }
};

struct VideoAnswer {
    int calls = 0;
    std::optional<QString> path;
    // Starts at -1, a value the tests do not expect as an answer, so the 0.0 of a finished call
    // can be told from no call at all.
    double duration = -1;

    CacheManager::VideoCompletion completion()
    {
        return [this](std::optional<QString> p, double d) {
            ++calls;
            path = p;
            duration = d;
        };
    }
};

// Stores the proxy settings under the key from which the downloads under test take them. Call it
// before cacheImage, as the settings have to be in place when the download starts.
void storeProxy(const NetworkProxy& proxy)
{
    UserDefaults::standard().setData("networkProxy", QJsonDocument(proxy.toJson()).toJson(QJsonDocument::Compact));
}

} // namespace

// The tests share one pattern: route a reply on a local server, start a caching call, let the
// event loop run through settle, then look at the answer, the files and the requests received.
class TestCacheManagerMedia : public QObject {
    Q_OBJECT

    // Waits for the answer, then a little longer to see that no second one comes.
    template <typename Answer>
    static bool settle(Answer& answer, int timeoutMs = 10000)
    {
        // The time limit turns a missing answer into a failed check instead of a hanging test.
        QElapsedTimer timer;
        timer.start();
        // qWait runs the event loop between looks at the counter. Sleeping instead would block the
        // main thread on which the answers are to arrive.
        while (answer.calls == 0 && timer.elapsed() < timeoutMs)
            QTest::qWait(10);
        QTest::qWait(150);
        // True for exactly one answer. Zero means that the time ran out, and two or more that a
        // callback was used again.
        return answer.calls == 1;
    }

private slots:
    // Removes the proxy settings a previous test may have stored, so they do not redirect the next
    // one. Cached files are not cleared; the tests keep apart by using a new session id each.
    void init()
    {
        UserDefaults::standard().remove("networkProxy");
    }

    void downloadStoresPngAndThumbnail_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("png") << QByteArray("PNG");
        QTest::newRow("jpeg stored as png") << QByteArray("JPEG");
    }
    void downloadStoresPngAndThumbnail()
    {
        QFETCH(QByteArray, format);
        LoopbackServer server;
        QVERIFY(server.listen());
        // The announced type names no real format, so the download has to recognise PNG and JPEG
        // from the bytes.
        server.route("/pic", reply(200, imageBytes(400, 300, format.constData()), "image/any"));
        CacheManager manager;
        const QUuid session = QUuid::createUuid();
        const QString address = server.url("/pic?size=large");

        ImageAnswer answer;
        manager.cacheImage(address, session, answer.completion());
        QCOMPARE(answer.calls, 0); // a download never answers before the call returns
        QVERIFY(settle(answer));
        QVERIFY(answer.onMainThread);

        const QString dir = *manager.sessionImageDirectory(session);
        // The key covers the address with its query, although the server matches the route by the
        // path alone.
        const QString key = md5Hex(address);
        QCOMPARE(answer.original, std::optional<QString>(dir + "/" + key + ".png"));
        QCOMPARE(answer.thumb, std::optional<QString>(dir + "/" + key + "_thumb.png"));
        QVERIFY(readBytes(*answer.original).startsWith("\x89PNG"));
        QCOMPARE(QImage(*answer.original).size(), QSize(400, 300));
        // Scaled to the thumbnail width of 100: 300 * 100 / 400 = 75.
        QCOMPARE(QImage(*answer.thumb).size(), QSize(100, 75));
        QCOMPARE(server.requestsTo("/pic").size(), 1);

        // A cache hit answers at once, without the network.
        ImageAnswer hit;
        manager.cacheImage(address, session, hit.completion());
        // Checked without running the event loop, so the callback must have been called inside
        // cacheImage. Callers therefore have to be ready for an answer before the call returns.
        QCOMPARE(hit.calls, 1);
        QCOMPARE(hit.original, answer.original);
        QCOMPARE(hit.thumb, answer.thumb);

        // A lost thumbnail is made again from the local copy, still at once.
        QVERIFY(QFile::remove(*answer.thumb));
        ImageAnswer remade;
        LogCapture log;
        manager.cacheImage(address, session, remade.completion());
        QCOMPARE(remade.calls, 1);
        QCOMPARE(remade.thumb, answer.thumb);
        QCOMPARE(QImage(*answer.thumb).size(), QSize(100, 75));
        QVERIFY(log.contains("[CacheManager] ✓ 已生成并缓存缩略图: " + key));
        // Gives a stray request time to reach the server; counting at once could miss one that was
        // just being sent.
        QTest::qWait(100);
        QCOMPARE(server.requestsTo("/pic").size(), 1);
    }

    // A width of 60 lies below the thumbnail limit of 100, so the thumbnail has the original's
    // size and is not enlarged.
    void smallImageKeepsItsSize()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        server.route("/small.png", reply(200, imageBytes(60, 20), "image/png"));
        CacheManager manager;
        ImageAnswer answer;
        manager.cacheImage(server.url("/small.png"), QUuid::createUuid(), answer.completion());
        QVERIFY(settle(answer));
        QCOMPARE(QImage(*answer.thumb).size(), QSize(60, 20));
    }

    // Answers in formats that need Qt's image plugins, stored as PNG. The fixtures are 40 x 30:
    // red on the left, blue on the right; the animated one's first frame is red up to x = 10.
    void otherFormatsAreStoredAsPng_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QByteArray>("mediaType");
        QTest::addColumn<bool>("asDataAddress");
        QTest::addColumn<QRgb>("pixelAt15");
        QTest::newRow("webp") << "media.webp" << QByteArray("image/webp") << false << qRgb(255, 0, 0);
        QTest::newRow("webp as data address") << "media.webp" << QByteArray("image/webp") << true << qRgb(255, 0, 0);
        QTest::newRow("gif") << "media_still.gif" << QByteArray("image/gif") << false << qRgb(255, 0, 0);
        // At x = 15 the stills are red, but the first frame of the animation is already blue there
        // because its red ends at 10. The pixel therefore reveals which frame was stored.
        QTest::newRow("animated gif, first frame") << "media_animated.gif" << QByteArray("image/gif") << false
                                                   << qRgb(0, 0, 255);
    }
    void otherFormatsAreStoredAsPng()
    {
        QFETCH(QString, fixture);
        QFETCH(QByteArray, mediaType);
        QFETCH(bool, asDataAddress);
        QFETCH(QRgb, pixelAt15);
        const QByteArray bytes = readBytes(QStringLiteral(TEGU_TEST_DATA_DIR "/") + fixture);
        // A fixture that is missing or cannot be read gives an empty array. Stopping here names
        // that cause instead of a later failure to cache.
        QVERIFY(!bytes.isEmpty());
        LoopbackServer server;
        QVERIFY(server.listen());
        server.route("/media", reply(200, bytes, mediaType));
        // The same bytes take one of two roads, inside the address or over the server, and must
        // end in the same stored picture.
        const QString address = asDataAddress ? "data:" + mediaType + ";base64," + bytes.toBase64() : server.url("/media");

        CacheManager manager;
        ImageAnswer answer;
        manager.cacheImage(address, QUuid::createUuid(), answer.completion());
        QVERIFY(settle(answer));
        QVERIFY2(answer.original, "the answer was not cached");
        QVERIFY(readBytes(*answer.original).startsWith("\x89PNG"));
        // Loaded from the stored file and not from the fixture, so size and pixels are checked
        // after the conversion to PNG.
        const QImage stored(*answer.original);
        QCOMPARE(stored.size(), QSize(40, 30));
        QCOMPARE(stored.pixel(0, 0), qRgb(255, 0, 0));
        QCOMPARE(stored.pixel(15, 0), pixelAt15);
        QCOMPARE(stored.pixel(39, 29), qRgb(0, 0, 255));
        QVERIFY(answer.thumb && QFile::exists(*answer.thumb));
    }

    void redirectIsFollowed()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        // The target is relative, so it has to be resolved against the address that was asked for
        // before it can be followed.
        server.route("/old.png", reply(302, "", "text/plain").withHeader("Location", "/new.png"));
        server.route("/new.png", reply(200, imageBytes(10, 10), "image/png"));
        CacheManager manager;
        ImageAnswer answer;
        manager.cacheImage(server.url("/old.png"), QUuid::createUuid(), answer.completion());
        QVERIFY(settle(answer));
        QVERIFY(answer.original);
        QCOMPARE(QImage(*answer.original).size(), QSize(10, 10));
        // One request at the new path shows that the picture came from there and that the redirect
        // was followed a single time.
        QCOMPARE(server.requestsTo("/new.png").size(), 1);
    }

    void failedDownloadsAnswerOnceWithoutFiles_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<ScriptedReply>("route");
        // The body is a picture that could be decoded. The status alone has to cause the refusal,
        // and the same holds for the 500, 302 and 300 rows.
        QTest::newRow("404") << QByteArray("/missing.png") << reply(404, imageBytes(5, 5), "image/png");
        QTest::newRow("500 with an image body") << QByteArray("/err.png") << reply(500, imageBytes(5, 5), "image/png");
        QTest::newRow("announced too large") << QByteArray("/big.png")
                                             << reply(200, imageBytes(5, 5), "image/png").claimingLength(50000);
        // Random pixels make 60 * 60 * 3 = 10800 bytes that hardly shrink, far over the limit of
        // 2000 set in the test. With no length announced, the excess shows only while the bytes
        // arrive.
        ScriptedReply streamed = reply(200, noisyImageBytes(60, 60), "image/png");
        streamed.closeDelimited = true;
        QTest::newRow("streamed too large") << QByteArray("/stream.png") << streamed;
        ScriptedReply stalled = reply(200, imageBytes(5, 5), "image/png");
        // The head arrives and then nothing more, so the idle timeout has to end this download.
        stalled.stallAfterHead = true;
        QTest::newRow("stalled") << QByteArray("/stall.png") << stalled;
        // The header claims PNG but the body is text. The bytes decide, and a body that cannot be
        // decoded is a failure.
        QTest::newRow("not an image") << QByteArray("/text.png") << reply(200, "hello", "image/png");
        QTest::newRow("redirect status without a target") << QByteArray("/nowhere.png")
                                                          << reply(302, imageBytes(5, 5), "image/png");
        QTest::newRow("300 with an image body") << QByteArray("/choices.png")
                                                          << reply(300, imageBytes(5, 5), "image/png");
        // The redirect itself is followed; the failure comes from its target, for which this row
        // sets up no route.
        QTest::newRow("redirect to a missing page") << QByteArray("/moved.png")
                                                    << reply(301, "", "text/plain").withHeader("Location", "/nowhere.png");
    }
    void failedDownloadsAnswerOnceWithoutFiles()
    {
        QFETCH(QByteArray, path);
        QFETCH(ScriptedReply, route);
        LoopbackServer server;
        QVERIFY(server.listen());
        server.route(path, route);
        CacheManager manager;
        // Small enough that the noisy picture breaks the limit, while the other bodies stay below
        // it and fail for their own reasons.
        manager.setImageSizeLimit(2000);
        // Measured in milliseconds, short enough for the stalled row to end well within the ten
        // seconds that settle allows.
        manager.setDownloadIdleTimeout(300);
        const QUuid session = QUuid::createUuid();
        const QString address = server.url(QString::fromLatin1(path) + "?token=SECRET123");

        LogCapture log;
        ImageAnswer answer;
        manager.cacheImage(address, session, answer.completion());
        // Failures of a started download also come later, not from inside the call.
        QCOMPARE(answer.calls, 0);
        QVERIFY(settle(answer));
        QVERIFY(!answer.original && !answer.thumb);
        QVERIFY(answer.onMainThread);
        // Neither a picture nor a partial file may remain, since a later call could take it for a
        // cache hit.
        QCOMPARE(folderEntries(manager.sessionImageDirectory(session)), QStringList());
        // The logged address ends before the question mark. Queries can carry access tokens, so
        // the loop below searches each captured line for the one used here.
        QVERIFY(log.contains("[CacheManager] ❌ 无法加载图片 http://127.0.0.1:" + QString::number(server.port())
                             + QString::fromLatin1(path) + "..."));
        for (const QString& line : log.lines())
            QVERIFY2(!line.contains("SECRET123"), qPrintable(line));
    }

    void refusedConnection()
    {
        quint16 port;
        {
            QTcpServer probe;
            // Port 0 lets the system pick a free port. The probe closes at the end of its scope,
            // which leaves a number where nothing is listening.
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        CacheManager manager;
        ImageAnswer answer;
        manager.cacheImage(QString("http://127.0.0.1:%1/a.png").arg(port), QUuid::createUuid(), answer.completion());
        QVERIFY(settle(answer));
        QVERIFY(!answer.original);
    }

    // Addresses that are neither http, https nor data must not be opened, least of all as local
    // files. The last two rows add an http address without a host and an empty text.
    void onlyHttpAndDataAddressesAreFetched_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("file") << "file:///etc/hostname";
        QTest::newRow("ftp") << "ftp://127.0.0.1/a.png";
        QTest::newRow("plain path") << "/etc/hostname";
        QTest::newRow("relative path") << "../../secret.png";
        QTest::newRow("javascript") << "javascript:alert(1)";
        QTest::newRow("http without host") << "http:///a.png";
        QTest::newRow("empty") << "";
    }
    void onlyHttpAndDataAddressesAreFetched()
    {
        QFETCH(QString, address);
        CacheManager manager;
        const QUuid session = QUuid::createUuid();
        ImageAnswer image;
        manager.cacheImage(address, session, image.completion());
        // A refused address is answered inside the call, unlike a download that starts and then
        // fails.
        QCOMPARE(image.calls, 1);
        QVERIFY(!image.original && !image.thumb);
        VideoAnswer video;
        manager.cacheVideo(address, session, video.completion());
        QCOMPARE(video.calls, 1);
        QVERIFY(!video.path);
        // Without a path the duration is 0.0, so callers should test the path and not the duration
        // to recognise a failure.
        QCOMPARE(video.duration, 0.0);
        QTest::qWait(100);
        // Looked at again after the wait, so that a second answer from some delayed step would be
        // noticed.
        QCOMPARE(image.calls, 1);
        QCOMPARE(video.calls, 1);
        QCOMPARE(folderEntries(manager.sessionImageDirectory(session)), QStringList());
        QCOMPARE(folderEntries(manager.sessionVideoDirectory(session)), QStringList());
    }

    void dataAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("cached");
        // One mebibyte, 1048576 bytes, far above these pictures, so the size limit plays no part
        // in the rows that use it.
        const qint64 big = 1 << 20;
        QTest::newRow("png") << "data:image/png;base64," + QString::fromLatin1(imageBytes(300, 150).toBase64()) << big << true;
        QTest::newRow("jpeg") << "data:image/jpeg;base64," + QString::fromLatin1(imageBytes(30, 30, "JPEG").toBase64()) << big << true;
        // A legal form of data address with a percent-encoded payload, but support here is limited
        // to payloads with the base64 marker.
        QTest::newRow("without base64 marker") << "data:image/png," + QString::fromLatin1(imageBytes(5, 5).toPercentEncoding()) << big << false;
        QTest::newRow("line break in payload") << "data:image/png;base64,"
                                                      + QString::fromLatin1(imageBytes(5, 5).toBase64()).insert(8, "\n")
                                               << big << false;
        QTest::newRow("not an image") << "data:image/png;base64," + QString::fromLatin1(QByteArray("hello").toBase64()) << big << false;
        const QByteArray png = imageBytes(300, 150);
        // The limit is half the length of the decoded PNG, so this otherwise valid picture is
        // refused for its size alone.
        QTest::newRow("over the size limit") << "data:image/png;base64," + QString::fromLatin1(png.toBase64())
                                             << qint64(png.size() / 2) << false;
    }
    void dataAddresses()
    {
        QFETCH(QString, address);
        QFETCH(qint64, limit);
        QFETCH(bool, cached);
        CacheManager manager;
        manager.setImageSizeLimit(limit);
        const QUuid session = QUuid::createUuid();
        LogCapture log;
        ImageAnswer answer;
        manager.cacheImage(address, session, answer.completion());
        // No network is needed, yet the answer still comes after the call returns, as with a
        // download. Cache hits and refused addresses are the cases that answer at once.
        QCOMPARE(answer.calls, 0);
        QVERIFY(settle(answer));
        QCOMPARE(bool(answer.original), cached);
        QCOMPARE(bool(answer.thumb), cached);
        if (cached) {
            QCOMPARE(QFileInfo(*answer.original).fileName(), CacheManager::cacheKey(address) + ".png");
            QVERIFY(readBytes(*answer.original).startsWith("\x89PNG"));
            // The 300-wide picture shrinks to 100, and the 30-wide JPEG keeps its width.
            QVERIFY(QImage(*answer.thumb).width() <= 100);
        } else {
            QCOMPARE(folderEntries(manager.sessionImageDirectory(session)), QStringList());
            // The line names the address without its payload.
            const QString header = address.left(address.indexOf(',') + 1);
            // For these rows the logged part ends with the comma, for example
            // "data:image/png;base64,". The payload is the picture itself and would flood the log.
            QVERIFY(log.contains("[CacheManager] ❌ 无法加载图片 " + header.left(200) + "..."));
            const QString payload = address.mid(address.indexOf(',') + 1, 40);
            for (const QString& line : log.lines())
                QVERIFY(!line.contains(payload));
        }
    }

    // Shows at the level of files what cacheKey does with long data addresses: the first 1000
    // characters and the total length decide, so a change near the end goes unnoticed.
    void dataAddressesWithTheSameKeyShareFiles()
    {
        CacheManager manager;
        const QUuid session = QUuid::createUuid();
        const QString first = "data:image/png;base64," + QString::fromLatin1(imageBytes(300, 300).toBase64());
        // Guards the premise. A shorter address would be hashed in full, and the change made below
        // would then give a different key.
        QVERIFY(first.size() > 1000);
        QString second = first;
        // Exchanges one character for another from the base64 alphabet, which keeps both the
        // length and the form of the address.
        second[second.size() - 3] = second[second.size() - 3] == 'A' ? 'B' : 'A';
        ImageAnswer a;
        manager.cacheImage(first, session, a.completion());
        QVERIFY(settle(a));
        ImageAnswer b;
        manager.cacheImage(second, session, b.completion());
        // Answered inside the call, so the second address was a cache hit and its own payload was
        // not stored.
        QCOMPARE(b.calls, 1);
        QCOMPARE(b.original, a.original);
    }

    void callFromAnotherThreadAnswersOnMain()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        server.route("/t.png", reply(200, imageBytes(20, 20), "image/png"));
        CacheManager manager;
        ImageAnswer answer;
        const QString address = server.url("/t.png");
        const QUuid session = QUuid::createUuid();
        std::thread worker([&] { manager.cacheImage(address, session, answer.completion()); });
        // The thread has ended before the main event loop runs, so neither the download nor its
        // answer can depend on the thread that made the call.
        worker.join();
        QVERIFY(settle(answer));
        QVERIFY(answer.original);
        QVERIFY(answer.onMainThread);
    }

    // A caller waiting for a callback must hear from it even if the manager is destroyed first.
    // The replies stall, which keeps both transfers open at the moment of deletion.
    void managerGoneMidDownloadStillAnswersOnce()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        ScriptedReply stalled = reply(200, imageBytes(5, 5), "image/png");
        stalled.stallAfterHead = true;
        server.route("/slow.png", stalled);
        server.route("/slow.mp4", stalled);
        auto* manager = new CacheManager();
        const QUuid session = QUuid::createUuid();
        ImageAnswer image;
        VideoAnswer video;
        manager->cacheImage(server.url("/slow.png"), session, image.completion());
        manager->cacheVideo(server.url("/slow.mp4"), session, video.completion());
        // Waits until the server has seen both requests. Deleting earlier would test transfers
        // that had not yet begun.
        QTRY_COMPARE(server.requestsTo("/slow.png").size() + server.requestsTo("/slow.mp4").size(), 2);
        delete manager;
        // settle accepts exactly one call, so both a forgotten callback and one called by two
        // different ends of the transfer would fail here.
        QVERIFY(settle(image));
        QVERIFY(settle(video));
        QVERIFY(!image.original);
        QVERIFY(!video.path);
    }

    // --- videos ----------------------------------------------------------------------------

    void videoDownload()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        // The bytes form no playable video, but they are stored all the same. The duration of 0.0
        // checked below belongs to such content.
        const QByteArray content = QByteArray("not really a video ") + QByteArray(100000, 'v');
        server.route("/clips/clip.webm", reply(200, content, "video/webm"));
        CacheManager manager;
        const QUuid session = QUuid::createUuid();
        const QString address = server.url("/clips/clip.webm?sig=SECRET9");

        VideoAnswer answer;
        manager.cacheVideo(address, session, answer.completion());
        QCOMPARE(answer.calls, 0);
        QVERIFY(settle(answer));
        // The name joins the MD5 of the address, query included, with the extension from its path.
        const QString expected = *manager.sessionVideoDirectory(session) + "/" + md5Hex(address) + ".webm";
        QCOMPARE(answer.path, std::optional<QString>(expected));
        QCOMPARE(answer.duration, 0.0);
        QCOMPARE(readBytes(expected), content); // stored as it came
        // Lists the whole folder, so a temporary file left beside the finished one would be found.
        QCOMPARE(folderEntries(manager.sessionVideoDirectory(session)), QStringList{QFileInfo(expected).fileName()});

        VideoAnswer hit;
        LogCapture log;
        manager.cacheVideo(address, session, hit.completion());
        // The second call is a cache hit and answers before returning; the request count at the
        // end confirms that the server was not asked again.
        QCOMPARE(hit.calls, 1);
        QCOMPARE(hit.path, answer.path);
        QCOMPARE(hit.duration, 0.0);
        QVERIFY(log.contains("[CacheManager] ✓ 使用已缓存的视频: " + QFileInfo(expected).fileName()));
        QCOMPARE(server.requestsTo("/clips/clip.webm").size(), 1);
    }

    void failedVideoLeavesNoFile_data()
    {
        QTest::addColumn<ScriptedReply>("route");
        QTest::newRow("404") << reply(404, "gone", "text/plain");
        // Twice the limit of 4096 set below, with no length announced, so the transfer has to be
        // stopped while it is running.
        ScriptedReply streamed = reply(200, QByteArray(8192, 'v'), "video/mp4");
        streamed.closeDelimited = true;
        QTest::newRow("streamed too large") << streamed;
        // The body is a single byte but the header announces 1048576, so the announcement alone
        // has to be enough for the refusal.
        QTest::newRow("announced too large") << reply(200, "v", "video/mp4").claimingLength(1 << 20);
        ScriptedReply stalled = reply(200, QByteArray(100, 'v'), "video/mp4");
        stalled.stallAfterHead = true;
        QTest::newRow("stalled") << stalled;
        ScriptedReply truncated = reply(200, QByteArray(100, 'v'), "video/mp4");
        // Only 100 of the 500 promised bytes arrive. Storing them would leave a damaged file that
        // later calls would take for the complete video.
        truncated.claimedLength = 500; // the connection closes early
        QTest::newRow("cut short") << truncated;
    }
    void failedVideoLeavesNoFile()
    {
        QFETCH(ScriptedReply, route);
        LoopbackServer server;
        QVERIFY(server.listen());
        server.route("/v.mp4", route);
        CacheManager manager;
        manager.setVideoSizeLimit(4096);
        manager.setDownloadIdleTimeout(300);
        const QUuid session = QUuid::createUuid();
        LogCapture log;
        VideoAnswer answer;
        manager.cacheVideo(server.url("/v.mp4"), session, answer.completion());
        QVERIFY(settle(answer));
        QVERIFY(!answer.path);
        QCOMPARE(answer.duration, 0.0);
        // Videos are not decoded as pictures are, so the transfer's own checks must keep
        // incomplete content out of the folder.
        QCOMPARE(folderEntries(manager.sessionVideoDirectory(session)), QStringList());
        QVERIFY(log.contains("[CacheManager] ❌ 无法下载视频 " + server.url("/v.mp4") + "..."));
    }

    // The payload is decoded and written unchanged. Its 5000 equal bytes are no video, which shows
    // that the content is not examined, and .mp4 comes from the media type.
    void dataVideo()
    {
        CacheManager manager;
        const QUuid session = QUuid::createUuid();
        const QByteArray content(5000, 'm');
        const QString address = "data:video/mp4;base64," + QString::fromLatin1(content.toBase64());
        VideoAnswer answer;
        manager.cacheVideo(address, session, answer.completion());
        QCOMPARE(answer.calls, 0);
        QVERIFY(settle(answer));
        QVERIFY(answer.path);
        QVERIFY(answer.path->endsWith(".mp4"));
        QCOMPARE(readBytes(*answer.path), content);
    }

    void plainHttpVideoWithHostNameIsUpgraded()
    {
        // No network: the name shows that the HTTPS form was used.
        const QString address = "http://video.example.invalid/a.mp4";
        // Checks the helper by itself first, so that a wrong upgrade is reported here and not as a
        // puzzling cache miss below.
        QCOMPARE(upgradeToHTTPS(address), QString("https://video.example.invalid/a.mp4"));
        CacheManager manager;
        const QUuid session = QUuid::createUuid();
        // The file is prepared under the name that belongs to the https address. A call with the
        // http address can find it only if the address is upgraded before the name is made.
        const QString cached = *manager.sessionVideoDirectory(session) + "/" + md5Hex("https://video.example.invalid/a.mp4") + ".mp4";
        QFile f(cached);
        // Opening and closing is enough: an empty file with the right name already counts as
        // cached.
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        VideoAnswer answer;
        manager.cacheVideo(address, session, answer.completion());
        // Checked without waiting. A miss would have started a download and left the counter at 0.
        QCOMPARE(answer.calls, 1);
        QCOMPARE(answer.path, std::optional<QString>(cached));
    }

    // --- proxy -------------------------------------------------------------------------------

    void downloadsFollowTheStoredProxy()
    {
        // A plain local server plays the proxy and answers the forwarded request itself, so no
        // second server is needed.
        LoopbackServer proxy;
        QVERIFY(proxy.listen());
        proxy.route("/via-proxy.png", reply(200, imageBytes(12, 12), "image/png"));
        NetworkProxy p;
        p.isEnabled = true;
        p.proxyType = NetworkProxy::ProxyType::http;
        p.address = "127.0.0.1";
        p.port = QString::number(proxy.port());
        // Neither entry matches the host used below, so the request may not go around the proxy.
        p.ignoreList = "localhost, *.local";
        storeProxy(p);

        CacheManager manager;
        ImageAnswer answer;
        // The host is never resolved here: only the proxy sees it.
        manager.cacheImage("http://media.example.invalid/via-proxy.png", QUuid::createUuid(), answer.completion());
        QVERIFY(settle(answer));
        QVERIFY(answer.original);
        QCOMPARE(proxy.requestCount(), 1);
        // A client sends an HTTP proxy the complete address in the request line, while a server
        // asked directly gets just the path. The line also shows that this image address kept its
        // http scheme.
        QVERIFY(proxy.requests().first().requestLine.startsWith("GET http://media.example.invalid/via-proxy.png"));
    }

    // Both servers listen, so the request counts tell which road was taken: one request at the
    // origin and none at the proxy.
    void bypassedHostGoesDirect()
    {
        LoopbackServer proxy;
        QVERIFY(proxy.listen());
        LoopbackServer origin;
        QVERIFY(origin.listen());
        origin.route("/direct.png", reply(200, imageBytes(12, 12), "image/png"));
        NetworkProxy p;
        p.isEnabled = true;
        p.address = "127.0.0.1";
        p.port = QString::number(proxy.port());
        // The matching host is the second entry and follows a space, so the entries have to be
        // trimmed after splitting at the commas.
        p.ignoreList = "localhost, 127.0.0.1";
        storeProxy(p);

        CacheManager manager;
        ImageAnswer answer;
        manager.cacheImage(origin.url("/direct.png"), QUuid::createUuid(), answer.completion());
        QVERIFY(settle(answer));
        QVERIFY(answer.original);
        QCOMPARE(origin.requestsTo("/direct.png").size(), 1);
        QCOMPARE(proxy.requestCount(), 0);

        // Switched off: direct too.
        p.isEnabled = false;
        // With the list emptied, no entry excuses the host any longer; the switch alone must make
        // this download direct.
        p.ignoreList.clear();
        // The manager from the first half stays in use, so the new settings have to take effect
        // without building another one.
        storeProxy(p);
        origin.route("/direct2.png", reply(200, imageBytes(12, 12), "image/png"));
        ImageAnswer second;
        manager.cacheImage(origin.url("/direct2.png"), QUuid::createUuid(), second.completion());
        QVERIFY(settle(second));
        QVERIFY(second.original);
        QCOMPARE(proxy.requestCount(), 0);
    }

    // Where media downloads and model calls once took different roads.
    void downloadsTakeTheOneProxyRule_data()
    {
        QTest::addColumn<QString>("address"); // "origin" for the local origin's image
        QTest::addColumn<QString>("port");    // "proxy" for the listening proxy's port
        // The host cannot be resolved, as .invalid is reserved for that. Failing without any
        // request at the proxy shows that the https address was not sent there.
        QTest::newRow("https stays direct with an HTTP-type proxy") << "https://media.example.invalid/x.png" << "proxy";
        // The text "80a" is not a number, so the default port for this kind of proxy is tried on
        // 127.0.0.1. The test expects no picture from there.
        QTest::newRow("unreadable port takes the kind's default, never direct") << "origin" << "80a";
    }
    void downloadsTakeTheOneProxyRule()
    {
        QFETCH(QString, address);
        QFETCH(QString, port);
        LoopbackServer proxy;
        LoopbackServer origin;
        QVERIFY(proxy.listen() && origin.listen());
        origin.route("/x.png", reply(200, imageBytes(12, 12), "image/png"));
        NetworkProxy p;
        p.isEnabled = true;
        p.proxyType = NetworkProxy::ProxyType::http;
        p.address = "127.0.0.1";
        // The word "proxy" stands in the table because the listening port is not known until the
        // server runs; any other text goes into the settings as written.
        p.port = port == "proxy" ? QString::number(proxy.port()) : port;
        storeProxy(p);

        CacheManager manager;
        ImageAnswer answer;
        manager.cacheImage(address == "origin" ? origin.url("/x.png") : address, QUuid::createUuid(), answer.completion());
        QVERIFY(settle(answer));
        QVERIFY(!answer.original); // neither road can reach an image here
        // In the https row this is the telling check: the proxy was listening on the configured
        // port and still received nothing.
        QCOMPARE(proxy.requestCount(), 0);
        // In the row with the unreadable port this one counts: the origin was ready to answer, so
        // a fall back to a direct connection would have left a request here.
        QCOMPARE(origin.requestCount(), 0);
    }
};

// As the test class is declared in this source file, its moc output has to be compiled with it,
// and the include follows the class for that reason.
TEGU_TEST_MAIN(TestCacheManagerMedia)
#include "test_cache_manager_media.moc"
