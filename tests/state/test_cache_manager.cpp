// Folders, local images, agent list files and image-cache maintenance of CacheManager.

#include "common/test_main.h"
#include "platform/log.h"
#include "state/cache_manager.h"
#include "state/helpers.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <atomic>
#include <thread>

using namespace tegu;

namespace {

// Reads the environment anew on each call rather than keeping the path, so its result follows a
// CacheHomeOverride that is in scope.
QString cacheRootPath()
{
    return qEnvironmentVariable("XDG_CACHE_HOME") + "/com.tegu";
}

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    // QFile does not create folders, so the parent is made first. The result of mkpath needs no
    // check of its own: if the folder is missing, the open below fails and the helper returns
    // false.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Gives an empty array both for an empty file and for one that cannot be opened, so comparing with
// non-empty content also proves that the file exists.
QByteArray readBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes through a buffer in memory. The format has to be named because a QBuffer has no file
// suffix from which QImage could choose an encoder.
QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QImage sampleImage(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 90));
    return image;
}

// Compares the eight signature bytes that begin a PNG file, so the check rests on the content and
// not on the file's suffix.
bool isPng(const QByteArray& bytes)
{
    return bytes.startsWith("\x89PNG\r\n\x1a\n");
}

// Points the caches folder elsewhere for one scope.
class CacheHomeOverride {
public:
    // The old value is taken in the initializer list, before the body replaces it. Declare the
    // override ahead of the manager in a scope: locals are destroyed in reverse order, so the
    // variable changes back only after the manager is gone.
    explicit CacheHomeOverride(const QString& path) : m_old(qgetenv("XDG_CACHE_HOME"))
    {
        qputenv("XDG_CACHE_HOME", path.toUtf8());
    }
    ~CacheHomeOverride() { qputenv("XDG_CACHE_HOME", m_old); }

private:
    QByteArray m_old;
};

// Without optionals, description and subAgentConfig stay unset, which lets the tests tell a
// left-out JSON key from a key with an empty value.
Agent makeAgent(const QString& title, bool withOptionals)
{
    Agent a;
    a.title = title;
    a.prompt = "You are " + title;
    if (withOptionals) {
        a.description = "描述 " + title;
        SubAgentConfig c;
        c.isSubAgent = true;
        c.disabledTools = {"cmd-execute"};
        c.contextCount = 4;
        a.subAgentConfig = c;
    }
    return a;
}

} // namespace

// Qt Test runs the private slots as tests, takes the rows of a function from the slot of the same
// name ending in _data, and calls init() before each function and each row.
class TestCacheManager : public QObject {
    Q_OBJECT

private slots:
    // Removes the whole caches folder but does not make it again. A test therefore starts without
    // a root, and building a CacheManager is what creates it.
    void init()
    {
        QDir(cacheRootPath()).removeRecursively();
    }

    // --- folders -----------------------------------------------------------------------

    void rootIsCreatedAtEachStart()
    {
        // Confirms that init() left no folder, since otherwise the first run below could pass
        // without the constructor creating anything.
        QVERIFY(!QFileInfo::exists(cacheRootPath()));
        // The second run finds the folder of the first one still in place and must log the same
        // line again, so the message marks a successful start and not a new folder.
        for (int run = 0; run < 2; ++run) {
            // The capture stands before the manager because the line it looks for is written
            // during construction. A fresh capture for each run keeps the first run's line from
            // satisfying the second.
            LogCapture log;
            CacheManager manager;
            QCOMPARE(manager.cacheDirectory(), std::optional<QString>(cacheRootPath()));
            QVERIFY(QFileInfo(cacheRootPath()).isDir());
            QVERIFY(log.contains("[CacheManager] 缓存目录已创建: " + cacheRootPath()));
        }
    }

    // Puts a regular file where a parent folder is needed. Creating a folder below it fails
    // whatever rights the user has, so the failure does not depend on permissions.
    void rootCreationFailureIsLogged()
    {
        // The process id in the name keeps test processes that run at the same time from using the
        // same blocker.
        const QString blocker = QDir::tempPath() + "/tegu-cache-blocker-" + QString::number(QCoreApplication::applicationPid());
        QVERIFY(writeBytes(blocker, "not a folder"));
        {
            CacheHomeOverride home(blocker + "/cache");
            LogCapture log;
            CacheManager manager;
            // Checks the text up to the colon only; what follows it is left open. The constructor
            // still returns, and the manager can be asked for folders afterwards.
            QVERIFY(log.contains("[CacheManager] ❌ 创建缓存目录失败: "));
            // A folder below a file cannot be made: absent, with the operation's own line.
            const QUuid id = QUuid::createUuid();
            QVERIFY(!manager.sessionCacheDirectory(id));
            QVERIFY(log.contains("[CacheManager] ❌ 创建会话缓存目录失败: "));
            QVERIFY(!manager.sessionImageDirectory(id));
            QVERIFY(log.contains("[CacheManager] ❌ 创建会话图片目录失败: "));
            QVERIFY(!manager.sessionVideoDirectory(id));
            QVERIFY(log.contains("[CacheManager] ❌ 创建会话视频目录失败: "));
            QVERIFY(!manager.defaultSkillsDirectory());
            QVERIFY(log.contains("[CacheManager] ❌ 创建默认技能目录失败: "));

            bool called = false;
            manager.cacheImage("https://example.invalid/a.png", id, [&](auto original, auto thumb) {
                // Set before the check, because a failing QVERIFY returns from the lambda alone.
                // The outer test can then still tell a callback with wrong values from one that
                // never ran.
                called = true;
                QVERIFY(!original && !thumb);
            });
            QVERIFY(called); // no folder: answered at once
        }
        // Reached after the inner scope has closed, so the manager is destroyed and the
        // environment restored before the blocker goes.
        QFile::remove(blocker);
    }

    // A fixed id pins the folder name exactly: the UUID in upper case, without braces. The
    // maintenance functions recognise session folders by this form, so changing it would affect
    // them as well.
    void sessionFolders()
    {
        CacheManager manager;
        const QUuid id = QUuid::fromString(QStringLiteral("8c1fa2b4-0d3e-4f5a-9b6c-7d8e9f0a1b2c"));
        const QString expected = cacheRootPath() + "/8C1FA2B4-0D3E-4F5A-9B6C-7D8E9F0A1B2C";

        const auto dir = manager.sessionCacheDirectory(id);
        QCOMPARE(dir, std::optional<QString>(expected));
        QVERIFY(QFileInfo(expected).isDir());
        // Asking again with the folder already there gives the same answer, so an existing folder
        // is not taken for a failure.
        QCOMPARE(manager.sessionCacheDirectory(id), dir);

        QCOMPARE(manager.sessionImageDirectory(id), std::optional<QString>(expected + "/img"));
        QCOMPARE(manager.sessionVideoDirectory(id), std::optional<QString>(expected + "/video"));
        QVERIFY(QFileInfo(expected + "/img").isDir());
        QVERIFY(QFileInfo(expected + "/video").isDir());

        // The image folder alone creates its parents.
        const QUuid other = QUuid::createUuid();
        const auto img = manager.sessionImageDirectory(other);
        QVERIFY(img);
        // The session folder of this id was never asked for, so img and its parent must both have
        // come from the one call above.
        QVERIFY(QFileInfo(*img).isDir());
    }

    // Pins what happens when the name is already taken by a file: the path is answered as it is,
    // and the file is neither replaced nor reported as a failure. Callers cannot conclude from an
    // answer that the path is a folder.
    void fileInPlaceOfSessionFolderIsReturned()
    {
        CacheManager manager;
        const QUuid id = QUuid::createUuid();
        const QString path = cacheRootPath() + "/" + id.toString(QUuid::WithoutBraces).toUpper();
        QVERIFY(writeBytes(path, "x"));
        QCOMPARE(manager.sessionCacheDirectory(id), std::optional<QString>(path));
        QVERIFY(QFileInfo(path).isFile());
    }

    // Follows a chosen folder through its life: it redirects sessionCacheDirectory alone, can be
    // replaced, survives deleteSessionCache, and lasts as long as the manager object that was told
    // of it.
    void chosenSessionFolder()
    {
        QTemporaryDir chosen1, chosen2;
        const QUuid id = QUuid::createUuid();
        // Where the session would live without a choice. Built here by the same naming rule, so
        // that both places can be checked side by side.
        const QString underRoot = cacheRootPath() + "/" + id.toString(QUuid::WithoutBraces).toUpper();
        {
            CacheManager manager;
            LogCapture log;
            manager.setCustomSessionDirectory(id, chosen1.path());
            QVERIFY(log.contains("[CacheManager] 设置会话 " + id.toString(QUuid::WithoutBraces).toUpper()
                                 + " 的自定义目录: " + chosen1.path()));
            QCOMPARE(manager.sessionCacheDirectory(id), std::optional<QString>(chosen1.path()));
            // Media stays below the caches folder.
            QCOMPARE(manager.sessionImageDirectory(id), std::optional<QString>(underRoot + "/img"));
            // These two calls also create the session folder below the root. The later check that
            // deletion removed it would otherwise prove nothing.
            QCOMPARE(manager.sessionVideoDirectory(id), std::optional<QString>(underRoot + "/video"));

            // A second choice replaces the first; a vanished folder is still answered as is.
            manager.setCustomSessionDirectory(id, chosen2.path() + "/gone");
            QCOMPARE(manager.sessionCacheDirectory(id), std::optional<QString>(chosen2.path() + "/gone"));
            QVERIFY(!QFileInfo::exists(chosen2.path() + "/gone"));

            // Deleting removes only the folder below the root; the choice stays.
            QVERIFY(writeBytes(chosen1.path() + "/keep.txt", "keep"));
            // Chosen again so that keep.txt lies in the folder in force when the deletion runs;
            // with the second choice still set, its survival would show little.
            manager.setCustomSessionDirectory(id, chosen1.path());
            QVERIFY(manager.deleteSessionCache(id));
            QVERIFY(!QFileInfo::exists(underRoot));
            QVERIFY(QFileInfo::exists(chosen1.path() + "/keep.txt"));
            QCOMPARE(manager.sessionCacheDirectory(id), std::optional<QString>(chosen1.path()));
        }
        // A new process has forgotten the choice.
        CacheManager restarted;
        // A second object in the same process stands in for a restart. The default path comes back
        // because the choice is held by the manager object and was not written to disk.
        QCOMPARE(restarted.sessionCacheDirectory(id), std::optional<QString>(underRoot));
    }

    void deleteSessionCache()
    {
        CacheManager manager;
        const QUuid id = QUuid::createUuid();
        const QString name = id.toString(QUuid::WithoutBraces).toUpper();
        {
            LogCapture log;
            // Deleting a session that has no folder counts as success and leaves just a warning,
            // so a caller may delete without looking first and may repeat the call.
            QVERIFY(manager.deleteSessionCache(id));
            QVERIFY(log.contains("[CacheManager] ⚠️ 会话缓存目录不存在: " + name));
        }
        const auto img = manager.sessionImageDirectory(id);
        QVERIFY(writeBytes(*img + "/a.png", "png"));
        // A file beside img shows that the entire session folder goes, not only its media.
        QVERIFY(writeBytes(cacheRootPath() + "/" + name + "/todos.json", "[]"));
        // A new capture, opened after the files are in place, holds the lines of this second
        // deletion apart from the warning above.
        LogCapture log;
        QVERIFY(manager.deleteSessionCache(id));
        QVERIFY(log.contains("[CacheManager] ✓ 已删除会话缓存目录: " + name));
        QVERIFY(!QFileInfo::exists(cacheRootPath() + "/" + name));
        // The root itself must outlive the deletion, since other sessions and the agent files live
        // there too.
        QVERIFY(QFileInfo(cacheRootPath()).isDir());
    }

    // Replaces the session folder by a symbolic link to a folder outside the root. Deleting has to
    // remove the link and stop there; walking through it would erase files the cache does not own.
    void deleteDoesNotFollowALinkedSessionFolder()
    {
        CacheManager manager;
        QTemporaryDir outside;
        QVERIFY(writeBytes(outside.path() + "/precious.txt", "data"));
        const QUuid id = QUuid::createUuid();
        const QString link = cacheRootPath() + "/" + id.toString(QUuid::WithoutBraces).toUpper();
        // Creating the link needs an existing root, which the manager built above has provided.
        QVERIFY(QFile::link(outside.path(), link));
        QVERIFY(manager.deleteSessionCache(id));
        // isSymLink() looks at the link itself, whereas exists() would look at its target. The
        // target is still there, so exists() could not show whether the link was removed in the
        // same way.
        QVERIFY(!QFileInfo(link).isSymLink());
        QVERIFY(QFileInfo::exists(outside.path() + "/precious.txt"));
    }

    // Unlike the root's message, the line for this folder appears only when the folder is really
    // made: the first call logs it, and the second gives the same path silently.
    void defaultSkillsDirectory()
    {
        CacheManager manager;
        {
            LogCapture log;
            QCOMPARE(manager.defaultSkillsDirectory(), std::optional<QString>(cacheRootPath() + "/skills"));
            QVERIFY(log.contains("[CacheManager] 默认技能目录已创建: " + cacheRootPath() + "/skills"));
        }
        LogCapture log;
        QCOMPARE(manager.defaultSkillsDirectory(), std::optional<QString>(cacheRootPath() + "/skills"));
        QVERIFY(!log.contains("默认技能目录已创建"));
    }

    void pathsOfAgentFiles()
    {
        CacheManager manager;
        // Both files lie directly in the root, beside the session folders and not inside one, so
        // deleting a session does not touch them.
        QCOMPARE(manager.agentsCacheFile(), std::optional<QString>(cacheRootPath() + "/agents.json"));
        QCOMPARE(manager.customAgentsCacheFile(), std::optional<QString>(cacheRootPath() + "/custom_agents.json"));
    }

    // --- keys and names --------------------------------------------------------------

    void cacheKey_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("expected");
        // For an http or https address the key is the MD5 of the full text, query included, so two
        // sizes of one picture that differ only in the query get separate files.
        const QString https = "https://img.example.com/a.png?x=1";
        QTest::newRow("https") << https << md5Hex(https);
        QTest::newRow("http") << "http://a.b/c" << md5Hex("http://a.b/c");
        QTest::newRow("upper-case scheme is hashed whole") << "HTTPS://A.B/C" << md5Hex("HTTPS://A.B/C");
        // The prefix has 22 characters, so this address has 1222. Its key is the MD5 of the first
        // 1000 characters followed by "_1222", which avoids hashing a payload of megabytes.
        const QString data = "data:image/png;base64," + QString(1200, 'A');
        QTest::newRow("data address") << data << md5Hex(data.left(1000) + "_" + QString::number(data.size()));
        // Shorter than the 1000-character cut, so the whole text is used: 22 characters of prefix
        // and 4 of payload give the suffix "_26".
        QTest::newRow("short data address") << "data:image/png;base64,AAAA"
                                            << md5Hex("data:image/png;base64,AAAA_26");
        // Text that already looks like a key, 32 lower-case hex digits, is returned unchanged, so
        // a key can be passed where an address is expected. The upper-case form below does not
        // count as one.
        const QString md5 = md5Hex("something");
        QTest::newRow("md5 text passes") << md5 << md5;
        QTest::newRow("upper-case md5 is hashed") << md5.toUpper() << md5Hex(md5.toUpper());
        // The key becomes a file name. Hashing this text keeps its dots and slashes out of the
        // path built from it.
        QTest::newRow("path text is hashed") << "../../etc/passwd" << md5Hex("../../etc/passwd");
        QTest::newRow("file address is hashed") << "file:///etc/passwd" << md5Hex("file:///etc/passwd");
    }
    void cacheKey()
    {
        QFETCH(QString, address);
        QFETCH(QString, expected);
        const QString key = CacheManager::cacheKey(address);
        QCOMPARE(key, expected);
        // Holds for each row, whether hashed or passed through: 32 characters, whatever the length
        // of the address.
        QCOMPARE(key.size(), 32);
    }

    // Records the price of hashing only a prefix. Both addresses have 1026 characters and agree in
    // the first 1000, so they share a key although their ends differ; four more characters make
    // 1030 and change the key.
    void dataKeysShareWhenPrefixAndLengthAgree()
    {
        const QString a = "data:image/png;base64," + QString(1000, 'A') + "BBBB";
        const QString b = "data:image/png;base64," + QString(1000, 'A') + "CCCC";
        QCOMPARE(CacheManager::cacheKey(a), CacheManager::cacheKey(b));
        QVERIFY(CacheManager::cacheKey(a) != CacheManager::cacheKey(a + "DDDD"));
    }

    // The name is the key of the complete address plus an extension read from the path. The rows
    // below fix which extensions are accepted and when mp4 is used instead.
    void videoFileName_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("expected");
        QTest::newRow("mp4") << "https://v.example.com/path/clip.mp4" << md5Hex("https://v.example.com/path/clip.mp4") + ".mp4";
        // The query takes part in the hash but not in the search for an extension; otherwise the
        // suffix would come out as "webm?sig=abc".
        QTest::newRow("query not in name") << "https://v.example.com/clip.webm?sig=abc"
                                           << md5Hex("https://v.example.com/clip.webm?sig=abc") + ".webm";
        QTest::newRow("upper-case extension") << "https://v.example.com/CLIP.MOV" << md5Hex("https://v.example.com/CLIP.MOV") + ".mov";
        // Without a path there is no extension to read. Searching the whole address for the last
        // dot would find "com" in the host name.
        QTest::newRow("no path") << "https://v.example.com" << md5Hex("https://v.example.com") + ".mp4";
        QTest::newRow("no extension") << "https://v.example.com/stream" << md5Hex("https://v.example.com/stream") + ".mp4";
        // The text after the dot contains an escaped slash, so it is not usable as an extension
        // and mp4 takes its place.
        QTest::newRow("odd extension") << "https://v.example.com/a.m%2F4" << md5Hex("https://v.example.com/a.m%2F4") + ".mp4";
        QTest::newRow("long extension") << "https://v.example.com/a.verylongext" << md5Hex("https://v.example.com/a.verylongext") + ".mp4";
        const QString data = "data:video/webm;base64,AAAA";
        // A data address has no path; here the extension comes from the media type, video/webm,
        // and the first part of the name from cacheKey().
        QTest::newRow("data") << data << CacheManager::cacheKey(data) + ".webm";
    }
    void videoFileName()
    {
        QFETCH(QString, address);
        QFETCH(QString, expected);
        QCOMPARE(CacheManager::videoFileName(address), expected);
        QCOMPARE(CacheManager::videoFileName(address), expected); // stable across calls
    }

    void videoNamesDifferByAddress()
    {
        // Two hosts ending in the same file name no longer share one cached file.
        QVERIFY(CacheManager::videoFileName("https://a.example/v/clip.mp4")
                != CacheManager::videoFileName("https://b.example/v/clip.mp4"));
    }

    // --- local images ------------------------------------------------------------------

    void resizeImage_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<double>("maxWidth");
        QTest::addColumn<QSize>("expected");
        // The height follows the width in proportion: 300 * 100 / 400 = 75.
        QTest::newRow("400x300") << QSize(400, 300) << 100.0 << QSize(100, 75);
        QTest::newRow("exactly max") << QSize(100, 40) << 100.0 << QSize(100, 40);
        QTest::newRow("smaller never enlarged") << QSize(50, 80) << 100.0 << QSize(50, 80);
        // Only the width is limited. The height becomes 900 * 100 / 300 = 300 and may exceed
        // maxWidth.
        QTest::newRow("tall") << QSize(300, 900) << 100.0 << QSize(100, 300);
        // In proportion the height would be 1 * 100 / 4000 = 0.025, which rounds to 0 and would
        // give an empty image. One row is the lower bound.
        QTest::newRow("very flat keeps a row") << QSize(4000, 1) << 100.0 << QSize(100, 1);
    }
    void resizeImage()
    {
        QFETCH(QSize, source);
        QFETCH(double, maxWidth);
        QFETCH(QSize, expected);
        QCOMPARE(CacheManager::resizeImage(sampleImage(source.width(), source.height()), maxWidth).size(), expected);
    }

    void saveImage()
    {
        CacheManager manager;
        const QUuid id = QUuid::createUuid();
        const QImage image = sampleImage(40, 30);
        const auto first = manager.saveImage(image, id);
        const auto second = manager.saveImage(image, id);
        QVERIFY(first && second);
        // The same picture saved twice in one session gets two paths, so a name is not derived
        // from the content alone and one save does not overwrite another.
        QVERIFY(*first != *second);
        QCOMPARE(QFileInfo(*first).path(), *manager.sessionImageDirectory(id));
        QVERIFY(isPng(readBytes(*first)));
        // saveImage keeps the full size; shrinking is left to the thumbnail functions.
        QCOMPARE(QImage(*first).size(), QSize(40, 30));

        LogCapture log;
        // A null image cannot be encoded. The caller gets an empty optional, and the log names the
        // conversion as the cause.
        QVERIFY(!manager.saveImage(QImage(), id));
        QVERIFY(log.contains("[CacheManager] ❌ 图片转换失败"));
    }

    void saveBase64Image_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("saved");
        const QByteArray jpeg = encoded(sampleImage(8, 8), "JPEG");
        QTest::newRow("jpeg data address") << "data:image/jpeg;base64," + QString::fromLatin1(jpeg.toBase64()) << true;
        // The payload is valid base64, but it is located by the "base64," marker, so text without
        // the marker is refused.
        QTest::newRow("no marker, pure base64") << QString::fromLatin1(jpeg.toBase64()) << false;
        // Decoding is strict here. QByteArray::fromBase64 with its default options would skip the
        // line break and the asterisk of the next row and return bytes that nobody sent.
        QTest::newRow("line break in payload") << "data:image/png;base64,AAAA\nAAAA" << false;
        QTest::newRow("character outside alphabet") << "data:image/png;base64,AA*A" << false;
    }
    void saveBase64Image()
    {
        QFETCH(QString, text);
        QFETCH(bool, saved);
        CacheManager manager;
        const QUuid id = QUuid::createUuid();
        LogCapture log;
        const auto path = manager.saveBase64Image(text, id);
        QCOMPARE(bool(path), saved);
        if (saved) {
            // The name ends in .png even for this JPEG payload, so code that reads the file has to
            // go by its bytes and not by its suffix.
            QVERIFY(path->endsWith(".png"));
            // Stored byte for byte: not decoded, not re-encoded.
            const QByteArray expected = QByteArray::fromBase64(text.mid(text.indexOf("base64,") + 7).toLatin1());
            QCOMPARE(readBytes(*path), expected);
            QVERIFY(log.contains("[CacheManager] ✓ Base64 图片已保存: " + *path));
        } else {
            QVERIFY(log.contains("[CacheManager] ❌ 无效的 base64 数据"));
            // Asking for the folder may create it, which does not matter here: what counts is that
            // a refused payload leaves no file in it.
            QCOMPARE(QDir(*manager.sessionImageDirectory(id)).entryList(QDir::Files).size(), 0);
        }
    }

    void loadImageAndThumbnail()
    {
        CacheManager manager;
        QTemporaryDir dir;
        // Two dots in the name show that just the last suffix is cut off before "_thumb.png" is
        // added; cutting at the first dot would give photo_thumb.png.
        const QString image = dir.path() + "/photo.v2.png";
        QVERIFY(writeBytes(image, encoded(sampleImage(400, 300), "PNG")));
        QVERIFY(manager.loadImage(image));

        const auto thumb = manager.thumbnail(image, 100);
        QCOMPARE(thumb, std::optional<QString>(dir.path() + "/photo.v2_thumb.png"));
        // The thumbnail is written beside the original and scaled as in resizeImage: 300 * 100 /
        // 400 = 75.
        QCOMPARE(QImage(*thumb).size(), QSize(100, 75));

        // An existing thumbnail is answered as it is, whatever its width.
        QVERIFY(writeBytes(dir.path() + "/big_thumb.png", encoded(sampleImage(300, 10), "PNG")));
        QVERIFY(writeBytes(dir.path() + "/big.png", encoded(sampleImage(300, 10), "PNG")));
        QCOMPARE(manager.thumbnail(dir.path() + "/big.png", 100), std::optional<QString>(dir.path() + "/big_thumb.png"));
        // Still 300 wide although 100 was asked for. A file with the thumbnail's name is reused
        // without a look at its size, so changing the width has no effect on thumbnails already
        // made.
        QCOMPARE(QImage(dir.path() + "/big_thumb.png").width(), 300);

        LogCapture log;
        QVERIFY(writeBytes(dir.path() + "/broken.png", "not an image"));
        QVERIFY(!manager.loadImage(dir.path() + "/broken.png"));
        QVERIFY(log.contains("[CacheManager] ❌ 加载图片失败: " + dir.path() + "/broken.png"));
        QVERIFY(!manager.loadImage(dir.path() + "/missing.png"));
        QVERIFY(!manager.thumbnail(dir.path() + "/missing.png", 100));
        QVERIFY(log.contains("[CacheManager] ❌ 无法加载原图以生成缩略图"));
        // When the original cannot be loaded, no thumbnail file may remain, because a later call
        // would answer with it as a finished one.
        QVERIFY(!QFileInfo::exists(dir.path() + "/missing_thumb.png"));
    }

    // --- agent list files ----------------------------------------------------------------

    void agentListsRoundTrip()
    {
        CacheManager manager;
        // One agent with the optional parts and one without go through the same file, so both
        // branches of writing and reading are covered.
        QList<Agent> custom = {makeAgent("Coder", true), makeAgent("Plain", false)};
        // The group without agents must come back as a group; a reader that dropped empty groups
        // would fail the comparison below.
        QList<AgentGroup> groups = {AgentGroup{"编程", custom}, AgentGroup{"空组", {}}};

        // The test takes no result from the save calls, so the captured lines are its first sign
        // that both files were written.
        LogCapture log;
        manager.saveAgents(groups);
        manager.saveCustomAgents(custom);
        QVERIFY(log.contains("[CacheManager] ✓ 智能体数据已缓存"));
        QVERIFY(log.contains("[CacheManager] ✓ 自定义智能体已缓存"));

        QCOMPARE(manager.loadAgents(), std::optional<QList<AgentGroup>>(groups));
        QCOMPARE(manager.loadCustomAgents(), std::optional<QList<Agent>>(custom));
        QVERIFY(log.contains("[CacheManager] ✓ 已加载缓存的智能体数据"));
        QVERIFY(log.contains("[CacheManager] ✓ 已加载缓存的自定义智能体（2 条）"));

        // Pretty-printed arrays; absent optionals are left out.
        const QByteArray text = readBytes(*manager.customAgentsCacheFile());
        QVERIFY(text.startsWith("[\n"));
        const QJsonArray arr = QJsonDocument::fromJson(text).array();
        QCOMPARE(arr.size(), 2);
        QVERIFY(arr.at(0).toObject().contains("subAgentConfig"));
        QVERIFY(!arr.at(1).toObject().contains("description"));
        QVERIFY(!arr.at(1).toObject().contains("subAgentConfig"));
        const QJsonArray groupArr = QJsonDocument::fromJson(readBytes(*manager.agentsCacheFile())).array();
        // The key groupName is part of the file format: files already on disk carry it, so it
        // cannot be renamed freely.
        QCOMPARE(groupArr.at(0).toObject().value("groupName").toString(), QString("编程"));
    }

    // A saved empty list is an answer of its own: the optional holds a value and the list inside
    // is empty. A missing file gives an empty optional instead.
    void emptyAgentList()
    {
        CacheManager manager;
        LogCapture log;
        manager.saveCustomAgents({});
        QCOMPARE(QJsonDocument::fromJson(readBytes(*manager.customAgentsCacheFile())).array().size(), 0);
        const auto loaded = manager.loadCustomAgents();
        // This check also covers the one before it, where a missing file would have parsed to an
        // array of size 0 as well.
        QVERIFY(loaded);
        QVERIFY(loaded->isEmpty());
        QVERIFY(log.contains("[CacheManager] ✓ 已加载缓存的自定义智能体（0 条）"));
    }

    void missingAgentFiles()
    {
        CacheManager manager;
        LogCapture log;
        QVERIFY(!manager.loadAgents());
        QVERIFY(log.contains("[CacheManager] ⚠️ 智能体缓存文件不存在"));
        // The two loaders differ when their file is absent: loadAgents warns, while
        // loadCustomAgents adds no line. Comparing line counts catches a message of any wording.
        const int before = log.lines().size();
        QVERIFY(!manager.loadCustomAgents());
        QCOMPARE(log.lines().size(), before); // silent
    }

    void unreadableAgentFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        // The first record is complete, yet the list as a whole is refused. Loading just the good
        // records would let the next save drop the others without a trace.
        QTest::newRow("record without prompt") << QByteArray(R"([{"title":"A","prompt":"p"},{"title":"B"}])");
        QTest::newRow("not json") << QByteArray("[{\"title\":");
        // Valid JSON of the wrong shape must fail in the same way as text that cannot be parsed.
        QTest::newRow("object instead of array") << QByteArray(R"({"title":"A","prompt":"p"})");
    }
    void unreadableAgentFiles()
    {
        QFETCH(QByteArray, content);
        CacheManager manager;
        const QString path = *manager.customAgentsCacheFile();
        QVERIFY(writeBytes(path, content));
        {
            LogCapture log;
            QVERIFY(!manager.loadCustomAgents());
            QVERIFY(log.contains("[CacheManager] ❌ 加载自定义智能体失败: "));
        }
        // The next save keeps the unreadable file aside before replacing it.
        manager.saveCustomAgents({makeAgent("New", false)});
        QCOMPARE(manager.loadCustomAgents()->size(), 1);
        // The part after the dash is not fixed by the test, so a wildcard finds the copy. Content
        // is compared next and must equal the old bytes exactly.
        const QStringList aside =
            QDir(cacheRootPath()).entryList({"custom_agents.json.unreadable-*"}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(readBytes(cacheRootPath() + "/" + aside.first()), content);

        // A readable file is simply replaced.
        manager.saveCustomAgents({});
        // Still one copy. The file replaced this time was written by the save above and is
        // readable, so nothing had to be put aside.
        QCOMPARE(QDir(cacheRootPath()).entryList({"custom_agents.json.unreadable-*"}, QDir::Files).size(), 1);

        QVERIFY(writeBytes(*manager.agentsCacheFile(), content));
        QVERIFY(!manager.loadAgents());
        manager.saveAgents({});
        // Name filters match the whole file name, so the copy made earlier from custom_agents.json
        // is not counted here.
        QCOMPARE(QDir(cacheRootPath()).entryList({"agents.json.unreadable-*"}, QDir::Files).size(), 1);
        // An empty list of groups was saved, so a value must come back even though it contains
        // nothing.
        QVERIFY(manager.loadAgents());
    }

    // Two threads save lists of very different length through one manager while a third reads the
    // file. A reader may meet either complete list but no mixture and no partial file.
    void agentFileIsNeverSeenHalfWritten()
    {
        CacheManager manager;
        QList<Agent> small, large;
        for (int i = 0; i < 5; ++i)
            small.append(makeAgent(QString("S%1").arg(i), false));
        for (int i = 0; i < 3000; ++i)
            large.append(makeAgent(QString("L%1 ").arg(i) + QString(100, 'x'), true));
        manager.saveCustomAgents(small);
        const QString path = *manager.customAgentsCacheFile();

        // Shared by several threads without a lock, hence atomic. The lists themselves are read by
        // all three threads and must not change once the threads have started.
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0}, torn{0};
        std::thread reader([&] {
            while (!stop) {
                // The file is opened again in each round, so the reader follows the path to
                // whatever file is there now instead of holding on to a replaced one.
                QFile f(path);
                if (!f.open(QIODevice::ReadOnly))
                    continue;
                const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
                // Text that does not parse to an array counts as -1. Valid reads give 5 or 3000,
                // and anything else is counted as torn.
                const qsizetype n = doc.isArray() ? doc.array().size() : -1;
                if (n != small.size() && n != large.size())
                    ++torn;
                ++reads;
            }
        });
        // Saves the large list in even rounds, while the loop below saves the small one in its
        // even rounds, so the two sides often compete with different content.
        std::thread writer([&] {
            for (int i = 0; i < 20; ++i)
                manager.saveCustomAgents(i % 2 ? small : large);
        });
        for (int i = 0; i < 20; ++i)
            manager.saveCustomAgents(i % 2 ? large : small);
        writer.join();
        // Set after the last save has finished and before joining the reader, whose loop ends on
        // this flag alone; joining first would wait forever.
        stop = true;
        reader.join();
        // Without at least one completed read, a torn count of zero would say nothing.
        QVERIFY(reads > 0);
        QCOMPARE(torn.load(), 0);
        const auto loaded = manager.loadCustomAgents();
        // Which thread saves last is left to chance, so either list is a correct final state.
        QVERIFY(loaded && (loaded->size() == small.size() || loaded->size() == large.size()));
    }

    // --- maintenance ---------------------------------------------------------------------

    void maintenanceWalksOnlySessionImageFolders()
    {
        CacheManager manager;
        const QString root = cacheRootPath();
        const QString s1 = root + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        const QString s2 = root + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        // A UUID in lower case is not the form the manager gives to session folders, so this
        // folder is treated as foreign.
        const QString lower = root + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        QTemporaryDir outside;

        // Counted and cleared: files, a hidden file and a sub-folder of session "img" folders.
        QVERIFY(writeBytes(s1 + "/img/a.png", QByteArray(100, 'a')));
        QVERIFY(writeBytes(s1 + "/img/a_thumb.png", QByteArray(20, 'b')));
        QVERIFY(writeBytes(s1 + "/img/.hidden", QByteArray(7, 'c')));
        // The sub-folder counts as one entry and the file inside it is not counted separately, yet
        // clearing img removes both.
        QVERIFY(writeBytes(s1 + "/img/sub/inner.png", QByteArray(1000, 'd')));
        QVERIFY(writeBytes(s2 + "/img/b.png", QByteArray(3, 'e')));
        // Left alone.
        QVERIFY(writeBytes(s1 + "/video/v.mp4", "video"));
        QVERIFY(writeBytes(s1 + "/todos.json", "[]"));
        QVERIFY(writeBytes(root + "/skills/img/skill.png", "skill"));
        QVERIFY(writeBytes(root + "/other/img/x.png", "other"));
        QVERIFY(writeBytes(lower + "/img/x.png", "lower"));
        QVERIFY(writeBytes(root + "/agents.json", "[]"));
        QVERIFY(writeBytes(outside.path() + "/precious.png", "precious"));
        const QString linkedSession = root + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        QVERIFY(QDir().mkpath(linkedSession));
        // A real session folder whose img is a link to the outside. Following it would raise the
        // count to 6 and put precious.png at risk.
        QVERIFY(QFile::link(outside.path(), linkedSession + "/img"));
        QVERIFY(QFile::link(outside.path(), root + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()));

        // Five entries: a.png, a_thumb.png, .hidden and sub in the first session, and b.png in the
        // second.
        QCOMPARE(manager.imageCacheCount(), 5);
        // The size of a folder entry depends on the file system, so it is measured and not written
        // as a number. The 1000 bytes of inner.png do not enter the sum: 100 + 20 + 7 + 3 = 130,
        // plus this value.
        const qint64 subFolderSize = QFileInfo(s1 + "/img/sub").size();
        QCOMPARE(manager.imageCacheSize(), 100 + 20 + 7 + 3 + subFolderSize);

        LogCapture log;
        QCOMPARE(manager.clearImageCache(), 5);
        QVERIFY(log.contains("[CacheManager] ✓ 已清理 5 个图片缓存文件"));
        QVERIFY(QFileInfo(s1 + "/img").isDir()); // the folders remain
        QVERIFY(QFileInfo(s2 + "/img").isDir());
        // Hidden has to be among the filters, otherwise a leftover .hidden would go unnoticed.
        QCOMPARE(QDir(s1 + "/img").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 0);
        for (const QString& kept : {s1 + "/video/v.mp4", s1 + "/todos.json", root + "/skills/img/skill.png",
                                    root + "/other/img/x.png", lower + "/img/x.png", root + "/agents.json",
                                    outside.path() + "/precious.png"})
            QVERIFY2(QFileInfo::exists(kept), qPrintable(kept));
        QCOMPARE(manager.imageCacheCount(), 0);
        QCOMPARE(manager.imageCacheSize(), 0);
    }

    // An img folder that exists but is empty is not a failure: the result is 0 and the line about
    // success is still written.
    void clearingNothing()
    {
        CacheManager manager;
        QVERIFY(QDir().mkpath(cacheRootPath() + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + "/img"));
        LogCapture log;
        QCOMPARE(manager.clearImageCache(), 0);
        QVERIFY(log.contains("[CacheManager] ✓ 已清理 0 个图片缓存文件"));
        QCOMPARE(manager.imageCacheCount(), 0);
        QCOMPARE(manager.imageCacheSize(), 0);
    }

    void missingRootCountsNothing()
    {
        CacheManager manager;
        // Removed behind the manager's back, after its constructor made it. The three functions
        // then give 0 just as for an empty cache, and the error line is what tells the two cases
        // apart.
        QDir(cacheRootPath()).removeRecursively();
        LogCapture log;
        QCOMPARE(manager.imageCacheCount(), 0);
        QCOMPARE(manager.imageCacheSize(), 0);
        QVERIFY(log.contains("[CacheManager] ❌ 获取缓存数量失败: "));
        QVERIFY(log.contains("[CacheManager] ❌ 获取缓存大小失败: "));
        QCOMPARE(manager.clearImageCache(), 0);
        QVERIFY(log.contains("[CacheManager] ❌ 清理图片缓存失败: "));
    }
};

// The class uses Q_OBJECT inside a source file, so moc's output is included below, where the class
// is already fully defined.
TEGU_TEST_MAIN(TestCacheManager)
#include "test_cache_manager.moc"
