/*
 * Keeps images and videos per session, and two JSON agent lists, on disk below one root folder. A
 * caching call derives a file name from the address and answers at once if that file exists;
 * otherwise a data address is decoded on a background pool and a web address is downloaded on the
 * manager's own thread. A shared reply object travels through these steps, so the caller gets at
 * most one answer, whichever step fails. Files take their final name only when complete, which is
 * why an existing name can serve as a cache hit. The agent lists share one lock.
 */
#include "state/cache_manager.h"

#include "platform/png.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "state/helpers.h"
#include "state/json_codec.h"
#include "state/proxy_rule.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>
#include <QTimer>

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[CacheManager] ");

void logCache(const QString& text)
{
    logLine(kTag + text);
}

// The result has to match isSessionFolderName: forEachImageFolder passes over folders that do not,
// so their images would be neither counted nor cleared.
QString sessionFolderName(const QUuid& id)
{
    return json::uuidText(id);
}

// Upper-case hexadecimal in groups of 8-4-4-4-12, without braces. A lower-case identifier does not
// match, and neither do neighbours in the root such as "skills".
bool isSessionFolderName(const QString& name)
{
    static const QRegularExpression re(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    return re.match(name).hasMatch();
}

// Lower case only: cacheKey hashes an upper-case digest again instead of using it as a file name.
bool isMd5Text(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{32}$"));
    return re.match(text).hasMatch();
}

fs::path toFsPath(const QString& path)
{
    return fs::path(path.toStdU16String());
}

QString fromStdError(const std::error_code& ec)
{
    return QString::fromLocal8Bit(ec.message().c_str());
}

bool pathExists(const QString& path)
{
    // A file counts as well as a folder; a dangling link counts too, so it is never replaced.
    std::error_code ec;
    return fs::exists(fs::symlink_status(toFsPath(path), ec));
}

// Missing parents are created too, and *error is written only on failure.
bool makeFolders(const QString& path, QString* error)
{
    std::error_code ec;
    fs::create_directories(toFsPath(path), ec);
    // The error code decides, not the return value: create_directories also returns false when the
    // folder was already there, which is fine here.
    if (ec) {
        *error = fromStdError(ec);
        return false;
    }
    return true;
}

// Replaces the file whole: a reader never sees half of it.
bool writeFileAtomically(const QString& path, const QByteArray& data, QString* error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    // A short write, on a full disk for instance, counts as a failure just as an outright error
    // does.
    if (file.write(data) != data.size()) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    // Until now the data sits in a temporary file. commit renames it over path, so the earlier
    // returns leave an existing file as it was.
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

// Strict base64 after the first "base64," marker; nullopt without the marker or on any
// character outside the alphabet (line breaks included).
std::optional<QByteArray> decodeBase64Payload(const QString& text, qint64 maxBytes = -1)
{
    static const QString marker = QStringLiteral("base64,");
    const qsizetype at = text.indexOf(marker);
    if (at < 0)
        return std::nullopt;
    const QStringView payload = QStringView(text).mid(at + marker.size());
    // Refuses a large payload before memory is spent on decoding. Four characters carry three
    // bytes, so 4000 characters count as 3000. Padding and incomplete groups make this an
    // estimate, and callers that pass a limit compare the decoded size again. A negative maxBytes
    // turns the test off.
    if (maxBytes >= 0 && payload.size() / 4 * 3 > maxBytes)
        return std::nullopt;
    const QByteArray latin = payload.toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(latin, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

bool isDataAddress(const QString& address)
{
    return address.startsWith(QLatin1String("data:"));
}

// An address as diagnostics may quote it: scheme, host and path, or a data address's
// media type, never a query or a payload; cut to 200 characters and followed by "...".
QString addressForLog(const QString& address)
{
    QString shown;
    if (isDataAddress(address)) {
        const qsizetype comma = address.indexOf(QLatin1Char(','));
        // Cuts after the first comma, where the payload begins: "data:image/png;base64,AAAA" is
        // shown as "data:image/png;base64,". Without a comma nothing marks the payload, so just
        // the scheme is shown.
        shown = comma < 0 ? QStringLiteral("data:") : address.left(comma + 1);
    } else {
        const QUrl url(address);
        shown = url.isValid() && !url.scheme().isEmpty() ? urlForLog(url) : QStringLiteral("<invalid address>");
    }
    return shown.left(200) + QStringLiteral("...");
}

// The text comes from an outside address and becomes part of a file name, so it may hold one to
// eight letters or digits and no more. "WEBM" becomes "webm"; an empty text or "x-matroska", with
// its hyphen, becomes "mp4".
QString sanitisedExtension(const QString& raw)
{
    const QString ext = raw.toLower();
    static const QRegularExpression re(QStringLiteral("^[a-z0-9]{1,8}$"));
    return re.match(ext).hasMatch() ? ext : QStringLiteral("mp4");
}

// Without an application object fn is dropped unrun, and whatever it captured is released on
// return.
void postToMainIfRunning(std::function<void()> fn)
{
    if (QCoreApplication::instance())
        postToMain(std::move(fn));
}

// --- one HTTP download on the main thread -----------------------------------------------

struct FetchOutcome {
    // A fresh outcome is a failure until onFinished sets this, so the error paths fill in just the
    // reason.
    bool ok = false;
    bool writeFailed = false; // the body arrived but could not be stored
    QString error;
    QByteArray body; // only when not streamed to a file
};

// One download that manages its own lifetime: finish() schedules the deletion, or the parent
// destroys it, and done is called once either way. Headers, data and redirects restart the idle
// timer, so idleMs limits silence and not the total time. With a savePath the body is streamed to
// disk; without one it is collected in memory.
class MediaFetch : public QObject {
public:
    using Done = std::function<void(FetchOutcome)>;

    MediaFetch(QNetworkAccessManager* network, const QUrl& url, qint64 maxBytes, int idleMs, const QString& savePath,
               Done done, QObject* parent)
        : QObject(parent), m_maxBytes(maxBytes), m_done(std::move(done))
    {
        m_idle.setSingleShot(true);
        m_idle.setInterval(idleMs);
        connect(&m_idle, &QTimer::timeout, this, [this] { fail(QStringLiteral("idle timeout")); });

        if (!savePath.isEmpty()) {
            m_file = std::make_unique<QSaveFile>(savePath);
            if (!m_file->open(QIODevice::WriteOnly)) {
                // On this path done runs inside the constructor, before any request is sent. The
                // object still exists afterwards, because finish() deletes it through the event
                // loop.
                FetchOutcome out;
                out.writeFailed = true;
                out.error = m_file->errorString();
                finish(std::move(out));
                return;
            }
        }

        QNetworkRequest request(url);
        // Redirects may go from http to https but not back, and more than five end the download
        // with an error.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        request.setMaximumRedirectsAllowed(5);
        m_reply = network->get(request);
        connect(m_reply, &QNetworkReply::metaDataChanged, this, &MediaFetch::onMetaData);
        connect(m_reply, &QNetworkReply::readyRead, this, &MediaFetch::onReadyRead);
        connect(m_reply, &QNetworkReply::redirected, this, [this] { m_idle.start(); });
        connect(m_reply, &QNetworkReply::finished, this, &MediaFetch::onFinished);
        m_idle.start();
    }

    ~MediaFetch() override
    {
        // The manager went away mid-download: the caller still gets its one answer.
        if (!m_finished) {
            // Set before the callback, so that nothing reached from here can produce a second
            // answer.
            m_finished = true;
            if (m_reply) {
                // Comes before abort, which emits finished straight away and would otherwise call
                // into an object that is being destroyed.
                m_reply->disconnect(this);
                m_reply->abort();
            }
            FetchOutcome out;
            out.error = QStringLiteral("cancelled");
            if (m_done)
                m_done(std::move(out));
        }
    }

private:
    // Gives 0 while no HTTP status is known.
    int status() const
    {
        const QVariant v = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        return v.isValid() ? v.toInt() : 0;
    }
    static bool isSuccess(int code) { return code >= 200 && code < 300; }
    static bool isRedirect(int code) { return code >= 300 && code < 400; }

    void onMetaData()
    {
        if (m_finished)
            return;
        m_idle.start();
        const int code = status();
        // A redirect is only a stop on the way: the response it leads to is judged by its own
        // headers.
        if (isRedirect(code))
            return;
        if (code != 0 && !isSuccess(code)) {
            fail(QStringLiteral("HTTP %1").arg(code));
            return;
        }
        // Lets an oversized download fail before its body arrives. The header may be missing or
        // too small, so onReadyRead also counts the bytes received.
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > m_maxBytes)
            fail(QStringLiteral("too large"));
    }

    void onReadyRead()
    {
        if (m_finished)
            return;
        m_idle.start();
        const int code = status();
        // The body of an error or redirect response is not stored, so an HTML error page cannot
        // end up as a cached picture or video.
        if (!isSuccess(code)) {
            if (!isRedirect(code))
                fail(QStringLiteral("HTTP %1").arg(code));
            return;
        }
        const QByteArray chunk = m_reply->readAll();
        // Counted before storing, so no more than the limit is kept. With a limit of 100, chunks
        // of 60 and 40 pass; one further byte makes 101 and the download fails.
        m_received += chunk.size();
        if (m_received > m_maxBytes) {
            fail(QStringLiteral("too large"));
            return;
        }
        if (m_file) {
            if (m_file->write(chunk) != chunk.size()) {
                FetchOutcome out;
                out.writeFailed = true;
                out.error = m_file->errorString();
                finish(std::move(out));
            }
        } else {
            m_body.append(chunk);
        }
    }

    void onFinished()
    {
        if (m_finished)
            return;
        // A finished reply is not necessarily a good one: a lost connection ends here as well,
        // with part of the body already received.
        if (m_reply->error() != QNetworkReply::NoError) {
            fail(QStringLiteral("network error %1").arg(int(m_reply->error())));
            return;
        }
        const int code = status();
        if (!isSuccess(code)) {
            fail(QStringLiteral("HTTP %1").arg(code));
            return;
        }
        // Collects bytes that arrived without a readyRead of their own. This can itself hit the
        // size limit or a write error and finish the download, hence the second look at
        // m_finished.
        onReadyRead();
        if (m_finished)
            return;
        FetchOutcome out;
        // The file gets its final name here, after the error, status and size checks, so the cache
        // lookup cannot meet a partial download.
        if (m_file && !m_file->commit()) {
            out.writeFailed = true;
            out.error = m_file->errorString();
            finish(std::move(out));
            return;
        }
        out.ok = true;
        out.body = std::move(m_body);
        finish(std::move(out));
    }

    void fail(const QString& why)
    {
        FetchOutcome out;
        out.error = why;
        finish(std::move(out));
    }

    // The single way out for success and failure. The first call wins; later ones, such as a
    // timeout after an error, return at the test below.
    void finish(FetchOutcome out)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_idle.stop();
        // Discards the temporary file, so a failed download leaves nothing under the final name.
        if (m_file && !out.ok)
            m_file->cancelWriting();
        if (m_reply) {
            // Aborting inside one of the reply's own signals upsets it: do it on the next turn.
            m_reply->disconnect(this);
            // The reply belongs to the network manager, which may be destroyed before the queued
            // call runs; the guarded pointer covers that case.
            QPointer<QNetworkReply> reply = m_reply;
            QMetaObject::invokeMethod(
                reply,
                [reply] {
                    if (reply) {
                        reply->abort();
                        reply->deleteLater();
                    }
                },
                Qt::QueuedConnection);
            m_reply = nullptr;
        }
        // Moved into a local so that the callback and its captures, among them a share in the
        // caller's reply, are released when finish() returns and not at the later deletion.
        Done done = std::move(m_done);
        m_done = nullptr;
        deleteLater();
        if (done)
            done(std::move(out));
    }

    // Guarded because the network manager and this object are both children of the cache manager.
    // If the network manager is destroyed first it takes its replies along, and the destructor
    // then finds null here.
    QPointer<QNetworkReply> m_reply;
    QTimer m_idle;
    std::unique_ptr<QSaveFile> m_file;
    QByteArray m_body;
    qint64 m_received = 0;
    // Inclusive: a body of exactly this size is accepted.
    qint64 m_maxBytes;
    bool m_finished = false;
    Done m_done;
};

// Sends each request where the one proxy rule says.
class StoredProxyFactory : public QNetworkProxyFactory {
public:
    // The rule is asked at each query, not once when the factory is made. The list has one entry,
    // so there is no second proxy or direct connection to fall back to.
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        return {storedProxyFor(query.url(), UserDefaults::standard())};
    }
};

} // namespace

// --- exactly-once answers ---------------------------------------------------------------
// Held by every step of one caching call; whichever step answers first wins, and when the
// last step lets go without answering (a dropped hop, a vanished manager) the caller still
// gets "no path" on the main thread.

struct CacheManager::ImageReply {
    explicit ImageReply(ImageCompletion fn) : completion(std::move(fn)) {}
    ~ImageReply()
    {
        // exchange returns the earlier value, so among steps racing on several threads just one
        // sees false and may answer.
        if (!answered.exchange(true) && completion) {
            // Moved out because this object is about to vanish while the posted call still needs
            // the function.
            ImageCompletion fn = std::move(completion);
            postToMainIfRunning([fn] { fn(std::nullopt, std::nullopt); });
        }
    }
    // Calls the completion on the current thread, possibly before cacheImage has returned. Steps
    // that run on a background pool use answerOnMain instead.
    void answerNow(std::optional<QString> original, std::optional<QString> thumb)
    {
        if (!answered.exchange(true) && completion)
            completion(std::move(original), std::move(thumb));
    }
    static void answerOnMain(std::shared_ptr<ImageReply> self, std::optional<QString> original,
                             std::optional<QString> thumb)
    {
        // The posted call holds self, which keeps the destructor from answering "no path" before
        // the real answer has been delivered.
        postToMainIfRunning([self, original, thumb] { self->answerNow(original, thumb); });
    }

    ImageCompletion completion;
    std::atomic<bool> answered{false};
};

struct CacheManager::VideoReply {
    explicit VideoReply(VideoCompletion fn) : completion(std::move(fn)) {}
    ~VideoReply()
    {
        if (!answered.exchange(true) && completion) {
            VideoCompletion fn = std::move(completion);
            postToMainIfRunning([fn] { fn(std::nullopt, 0.0); });
        }
    }
    void answerNow(std::optional<QString> path)
    {
        // Both places that call this completion pass 0.0 as the second argument, for a found file
        // as well as for none.
        if (!answered.exchange(true) && completion)
            completion(std::move(path), 0.0);
    }
    static void answerOnMain(std::shared_ptr<VideoReply> self, std::optional<QString> path)
    {
        postToMainIfRunning([self, path] { self->answerNow(path); });
    }

    VideoCompletion completion;
    std::atomic<bool> answered{false};
};

// --- instance ----------------------------------------------------------------------------

CacheManager& CacheManager::shared()
{
    // The pointer is static, not the object, so no destructor runs at process exit, when the
    // application object may already be gone. The language makes this first initialisation
    // thread-safe.
    static CacheManager* instance = new CacheManager();
    return *instance;
}

CacheManager::CacheManager(QObject* parent) : QObject(parent)
{
    // Downloads and their timers live on the main thread, whoever asked first.
    if (!parent) {
        // Qt can move an object only if it has no parent, and only from the thread it lives on, so
        // this belongs in the constructor. Without an application object the manager stays on the
        // creating thread.
        if (auto* app = QCoreApplication::instance(); app && thread() != app->thread())
            moveToThread(app->thread());
    }
    createCacheDirectoryIfNeeded();
}

CacheManager::~CacheManager() = default;

// --- folders -----------------------------------------------------------------------------

void CacheManager::setCustomSessionDirectory(const QUuid& sessionId, const QString& folderPath)
{
    {
        // Guards the map against sessionCacheDirectory, which may read it from another thread. The
        // folder is stored as given, neither checked nor created, and affects only that method:
        // images and videos stay below the cache root.
        QMutexLocker lock(&m_customDirsLock);
        m_customSessionDirectories.insert(sessionId, folderPath);
    }
    logCache(QStringLiteral("设置会话 ") + sessionFolderName(sessionId) + QStringLiteral(" 的自定义目录: ") + folderPath);
}

std::optional<QString> CacheManager::cacheDirectory() const
{
    const QString root = paths::cacheRoot();
    // A relative root would depend on the current working directory, and deleteSessionCache
    // removes whole trees below it.
    if (root.isEmpty() || QDir::isRelativePath(root))
        return std::nullopt;
    return QDir::cleanPath(root);
}

void CacheManager::createCacheDirectoryIfNeeded()
{
    const auto root = cacheDirectory();
    if (!root) {
        logCache(QStringLiteral("❌ 无法获取缓存目录"));
        return;
    }
    QString error;
    if (makeFolders(*root, &error))
        logCache(QStringLiteral("缓存目录已创建: ") + *root);
    else
        logCache(QStringLiteral("❌ 创建缓存目录失败: ") + error);
}

// Builds root/SESSION or, with a component such as "img", root/SESSION/img, and creates whatever
// is missing in one step. It gives nullopt when there is no root or the folder cannot be made, so
// callers must test the result before joining a file name to it.
std::optional<QString> CacheManager::sessionSubDirectory(const QUuid& sessionId, const char* component,
                                                         const char* failLine)
{
    const auto root = cacheDirectory();
    if (!root)
        return std::nullopt;
    QString path = *root + QLatin1Char('/') + sessionFolderName(sessionId);
    if (component)
        path += QLatin1Char('/') + QLatin1String(component);
    if (!pathExists(path)) {
        QString error;
        if (!makeFolders(path, &error)) {
            logCache(QString::fromUtf8(failLine) + error);
            return std::nullopt;
        }
    }
    return path;
}

std::optional<QString> CacheManager::sessionVideoDirectory(const QUuid& sessionId)
{
    return sessionSubDirectory(sessionId, "video", "❌ 创建会话视频目录失败: ");
}

std::optional<QString> CacheManager::sessionImageDirectory(const QUuid& sessionId)
{
    // forEachImageFolder spells "img" out as well. The two names must change together, or clearing
    // and counting would find nothing.
    return sessionSubDirectory(sessionId, "img", "❌ 创建会话图片目录失败: ");
}

std::optional<QString> CacheManager::sessionCacheDirectory(const QUuid& sessionId)
{
    {
        // The folder text is copied into the return value before the lock is released, so a
        // concurrent setCustomSessionDirectory cannot disturb it.
        QMutexLocker lock(&m_customDirsLock);
        const auto it = m_customSessionDirectories.constFind(sessionId);
        if (it != m_customSessionDirectories.cend())
            return *it;
    }
    return sessionSubDirectory(sessionId, nullptr, "❌ 创建会话缓存目录失败: ");
}

// Removes the folder below the cache root, images and videos included. A custom directory set for
// the session is neither deleted nor forgotten.
bool CacheManager::deleteSessionCache(const QUuid& sessionId)
{
    const auto root = cacheDirectory();
    if (!root) {
        logCache(QStringLiteral("❌ 缓存目录不可用"));
        return false;
    }
    const QString name = sessionFolderName(sessionId);
    const QString path = *root + QLatin1Char('/') + name;
    if (!pathExists(path)) {
        logCache(QStringLiteral("⚠️ 会话缓存目录不存在: ") + name);
        // Nothing to delete counts as success, so calling this twice for one session gives true
        // both times.
        return true;
    }
    std::error_code ec;
    // Symbolic links inside the folder are removed as links; their targets stay. After an error,
    // part of the tree may already be gone.
    fs::remove_all(toFsPath(path), ec);
    if (ec) {
        logCache(QStringLiteral("❌ 删除会话缓存失败: ") + fromStdError(ec));
        return false;
    }
    logCache(QStringLiteral("✓ 已删除会话缓存目录: ") + name);
    return true;
}

void CacheManager::openCacheDirectory()
{
    const auto root = cacheDirectory();
    if (!root) {
        logCache(QStringLiteral("❌ 缓存目录不可用"));
        return;
    }
    // The desktop hand-off needs the GUI application; a console process has no file browser.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(*root));
}

std::optional<QString> CacheManager::defaultSkillsDirectory()
{
    const auto root = cacheDirectory();
    if (!root)
        return std::nullopt;
    // Lies beside the session folders. Its name does not look like a session identifier, so
    // clearing the image cache passes over it.
    const QString path = *root + QStringLiteral("/skills");
    if (!pathExists(path)) {
        QString error;
        if (!makeFolders(path, &error)) {
            logCache(QStringLiteral("❌ 创建默认技能目录失败: ") + error);
            return std::nullopt;
        }
        logCache(QStringLiteral("默认技能目录已创建: ") + path);
    }
    return path;
}

// --- media: keys and images ------------------------------------------------------------

QString CacheManager::cacheKey(const QString& address)
{
    // A data address may run to megabytes, so only its start and its length are hashed: one of
    // 5000 characters is hashed as its first 1000, then "_5000".
    if (isDataAddress(address))
        return md5Hex(address.left(1000) + QLatin1Char('_') + QString::number(address.size()));
    if (address.startsWith(QLatin1String("http")))
        return md5Hex(address);
    // Never a path component taken from outside: anything but an MD5 text is hashed.
    return isMd5Text(address) ? address : md5Hex(address);
}

// Shrinks to maxWidth and keeps the proportions; a narrower image comes back unchanged. With
// maxWidth 200, 1000x500 becomes 200x100. A 4000x2 strip would get a height of 0.1, which rounds
// to 0, so the lower bound of 1 keeps the result from being empty.
QImage CacheManager::resizeImage(const QImage& image, double maxWidth)
{
    const double width = image.width();
    const double height = image.height();
    if (width <= maxWidth)
        return image;
    const double scale = maxWidth / width;
    const int newWidth = qMax(1, qRound(maxWidth));
    const int newHeight = qMax(1, qRound(height * scale));
    return image.scaled(newWidth, newHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

std::optional<QImage> CacheManager::loadImage(const QString& path)
{
    if (QFileInfo(path).isFile()) {
        QImageReader reader(path);
        // The suffix may not tell the format: saveBase64Image stores whatever bytes it was given
        // under a .png name.
        reader.setDecideFormatFromContent(true);
        QImage image = reader.read();
        if (!image.isNull())
            return image;
    }
    logCache(QStringLiteral("❌ 加载图片失败: ") + path);
    return std::nullopt;
}

std::optional<QString> CacheManager::thumbnail(const QString& imagePath, double maxWidth)
{
    const QFileInfo info(imagePath);
    // Same naming as cacheImage: KEY.png goes with KEY_thumb.png in the same folder, so both
    // methods find each other's thumbnails. completeBaseName drops the last suffix only, turning
    // "a.b.png" into "a.b_thumb.png".
    const QString thumbPath = info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral("_thumb.png");
    // An existing thumbnail is returned as it is; maxWidth matters only when a new one is made.
    if (pathExists(thumbPath))
        return thumbPath;
    const auto image = loadImage(imagePath);
    if (!image) {
        logCache(QStringLiteral("❌ 无法加载原图以生成缩略图"));
        return std::nullopt;
    }
    const auto png = encodePNG(resizeImage(*image, maxWidth));
    if (!png) {
        logCache(QStringLiteral("❌ 缩略图转换失败"));
        return std::nullopt;
    }
    QString error;
    if (!writeFileAtomically(thumbPath, *png, &error)) {
        logCache(QStringLiteral("❌ 保存缩略图失败: ") + error);
        return std::nullopt;
    }
    logCache(QStringLiteral("✓ 缩略图已生成: ") + thumbPath);
    return thumbPath;
}

// The name is a new random identifier, so saving the same picture twice gives two files. Pictures
// that should be found again by address go through cacheImage.
std::optional<QString> CacheManager::saveImage(const QImage& image, const QUuid& sessionId)
{
    const auto dir = sessionImageDirectory(sessionId);
    if (!dir) {
        logCache(QStringLiteral("❌ 缓存目录不可用"));
        return std::nullopt;
    }
    const QString path = *dir + QLatin1Char('/') + json::uuidText(QUuid::createUuid()) + QStringLiteral(".png");
    const auto png = encodePNG(image);
    if (!png) {
        logCache(QStringLiteral("❌ 图片转换失败"));
        return std::nullopt;
    }
    QString error;
    if (!writeFileAtomically(path, *png, &error)) {
        logCache(QStringLiteral("❌ 保存图片失败: ") + error);
        return std::nullopt;
    }
    logCache(QStringLiteral("✓ 图片已保存: ") + path);
    return path;
}

std::optional<QString> CacheManager::saveBase64Image(const QString& text, const QUuid& sessionId)
{
    const auto dir = sessionImageDirectory(sessionId);
    if (!dir) {
        logCache(QStringLiteral("❌ 缓存目录不可用"));
        return std::nullopt;
    }
    // The text must contain the "base64," marker; bare base64 is refused. No size limit is passed,
    // so the configured image limit does not apply here.
    const auto bytes = decodeBase64Payload(text);
    if (!bytes) {
        logCache(QStringLiteral("❌ 无效的 base64 数据"));
        return std::nullopt;
    }
    const QString path = *dir + QLatin1Char('/') + json::uuidText(QUuid::createUuid()) + QStringLiteral(".png");
    QString error;
    // The bytes are written as decoded, without checking that they form an image. Whoever loads
    // the file later finds that out.
    if (!writeFileAtomically(path, *bytes, &error)) {
        logCache(QStringLiteral("❌ 保存 base64 图片失败: ") + error);
        return std::nullopt;
    }
    logCache(QStringLiteral("✓ Base64 图片已保存: ") + path);
    return path;
}

namespace {

// Decodes fetched bytes, stores the full-size PNG and its thumbnail. Any thread.
std::pair<std::optional<QString>, std::optional<QString>> storeImageBytes(const QByteArray& bytes,
                                                                          const QString& address,
                                                                          const QString& originalPath,
                                                                          const QString& thumbnailPath)
{
    QImage image;
    // Empty input leaves the image null and so takes the same failure path as bytes that do not
    // decode.
    if (!bytes.isEmpty())
        image.loadFromData(bytes);
    if (image.isNull()) {
        logCache(QStringLiteral("❌ 无法加载图片 ") + addressForLog(address));
        return {};
    }
    // Encoded again whatever the source format was, so that the content agrees with the .png name.
    const auto png = encodePNG(image);
    if (!png) {
        logCache(QStringLiteral("❌ 图片转换失败"));
        return {};
    }
    QString error;
    // The original is written before the thumbnail because cacheImage looks for it first: with the
    // original present it can rebuild a missing thumbnail without a download.
    if (!writeFileAtomically(originalPath, *png, &error)) {
        logCache(QStringLiteral("❌ 保存原图失败: ") + error);
        return {};
    }
    logCache(QStringLiteral("✓ 原图已保存: ") + originalPath);

    if (const auto thumb = encodePNG(CacheManager::resizeImage(image, CacheManager::kThumbnailWidth))) {
        if (writeFileAtomically(thumbnailPath, *thumb, &error))
            logCache(QStringLiteral("✓ 缩略图已保存: ") + thumbnailPath);
        else
            logCache(QStringLiteral("❌ 保存缩略图失败: ") + error);
    }
    return {originalPath, thumbnailPath};
}

} // namespace

void CacheManager::cacheImage(const QString& address, const QUuid& sessionId, ImageCompletion completion)
{
    // Created before the first check, so that every return below has something to answer through.
    auto reply = std::make_shared<ImageReply>(std::move(completion));
    const auto dir = sessionImageDirectory(sessionId);
    if (!dir) {
        reply->answerNow(std::nullopt, std::nullopt);
        return;
    }
    // Anything else is refused before a file name is formed. storeDownloadedImage relies on this
    // test when it dereferences httpURL(address).
    if (!isDataAddress(address) && !httpURL(address)) {
        logCache(QStringLiteral("❌ 无法加载图片 ") + addressForLog(address));
        reply->answerNow(std::nullopt, std::nullopt);
        return;
    }

    const QString key = cacheKey(address);
    const QString originalPath = *dir + QLatin1Char('/') + key + QStringLiteral(".png");
    const QString thumbnailPath = *dir + QLatin1Char('/') + key + QStringLiteral("_thumb.png");

    // Running requests are not joined: two calls for one address may both download it before the
    // first has stored its file. Each write replaces the file whole, so readers still see a
    // complete picture.
    if (!pathExists(originalPath)) {
        storeDownloadedImage(address, originalPath, thumbnailPath, reply);
        return;
    }
    if (pathExists(thumbnailPath)) {
        logCache(QStringLiteral("✓ 使用已缓存的缩略图: ") + key);
        reply->answerNow(originalPath, thumbnailPath);
        return;
    }
    // The copy is here but its thumbnail went missing: make it again from the local file.
    if (const auto image = loadImage(originalPath)) {
        if (const auto png = encodePNG(resizeImage(*image, kThumbnailWidth))) {
            QString error;
            if (!writeFileAtomically(thumbnailPath, *png, &error)) {
                logCache(QStringLiteral("❌ 保存缩略图失败: ") + error);
                // When the thumbnail cannot be written, the full-size file stands in for it and
                // the caller still has a picture to show.
                reply->answerNow(originalPath, originalPath);
                return;
            }
            logCache(QStringLiteral("✓ 已生成并缓存缩略图: ") + key);
        }
    }
    logCache(QStringLiteral("✓ 使用已缓存的图片: ") + key);
    reply->answerNow(originalPath, thumbnailPath);
}

void CacheManager::storeDownloadedImage(const QString& address, const QString& originalPath,
                                        const QString& thumbnailPath, std::shared_ptr<ImageReply> reply)
{
    // Read once per request, so a limit changed during a download applies from the next request
    // on.
    const qint64 limit = m_imageSizeLimit.load();
    if (isDataAddress(address)) {
        // Captures values and the shared reply but not the manager, so the task can outlive it.
        runInBackground(BackgroundPool::files, [address, originalPath, thumbnailPath, reply, limit] {
            const auto bytes = decodeBase64Payload(address, limit);
            // The estimate inside decodeBase64Payload can be slightly low, so the exact size is
            // tested too.
            if (!bytes || bytes->size() > limit) {
                logCache(QStringLiteral("❌ 无法加载图片 ") + addressForLog(address));
                ImageReply::answerOnMain(reply, std::nullopt, std::nullopt);
                return;
            }
            auto [original, thumb] = storeImageBytes(*bytes, address, originalPath, thumbnailPath);
            ImageReply::answerOnMain(reply, original, thumb);
        });
        return;
    }

    // Not empty here, because cacheImage has already turned away addresses that httpURL refuses.
    const QUrl url = *httpURL(address);
    // The download object, its timer and the network manager belong to the manager's thread, while
    // cacheImage may be called from another one.
    onMain(
        [url, address, originalPath, thumbnailPath, reply, limit](CacheManager* self) {
            // Nobody keeps the pointer: the object deletes itself when finished and is otherwise
            // destroyed with its parent. The empty path makes it collect the body in memory, since
            // the image must be decoded before it is stored.
            new MediaFetch(self->network(), url, limit, self->m_idleTimeoutMs.load(), QString(),
                           [address, originalPath, thumbnailPath, reply](FetchOutcome out) {
                               if (!out.ok) {
                                   logCache(QStringLiteral("❌ 无法加载图片 ") + addressForLog(address));
                                   ImageReply::answerOnMain(reply, std::nullopt, std::nullopt);
                                   return;
                               }
                               // Decoding and encoding cost more than the main thread should spend.
                               runInBackground(BackgroundPool::files, [body = std::move(out.body), address, originalPath,
                                                                       thumbnailPath, reply] {
                                   auto [original, thumb] = storeImageBytes(body, address, originalPath, thumbnailPath);
                                   ImageReply::answerOnMain(reply, original, thumb);
                               });
                           },
                           self);
        },
        [reply] { ImageReply::answerOnMain(reply, std::nullopt, std::nullopt); });
}

// --- media: videos ------------------------------------------------------------------------

QString CacheManager::videoFileName(const QString& address)
{
    if (isDataAddress(address)) {
        // "data:video/webm;base64,..." -> the media subtype.
        const qsizetype end = address.indexOf(QRegularExpression(QStringLiteral("[;,]")));
        // Skips the 5 characters of "data:". In "data:video/webm;base64,..." the semicolon is at
        // 15, so 10 characters remain, "video/webm", and the extension is "webm". "quicktime" has
        // nine letters, one too many, and ends as "mp4". Without ";" or "," the type is empty,
        // which also gives "mp4".
        const QString mediaType = address.mid(5, end < 0 ? 0 : end - 5);
        const qsizetype slash = mediaType.indexOf(QLatin1Char('/'));
        return cacheKey(address) + QLatin1Char('.') + sanitisedExtension(slash < 0 ? QString() : mediaType.mid(slash + 1));
    }
    // fileName leaves out the query, so "clip.webm?x=1" still yields "webm". The hash covers the
    // whole address, so a different query gives a different file.
    const QString name = QUrl(address).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return md5Hex(address) + QLatin1Char('.') + sanitisedExtension(dot < 0 ? QString() : name.mid(dot + 1));
}

void CacheManager::cacheVideo(const QString& address, const QUuid& sessionId, VideoCompletion completion)
{
    auto reply = std::make_shared<VideoReply>(std::move(completion));
    const auto dir = sessionVideoDirectory(sessionId);
    if (!dir) {
        reply->answerNow(std::nullopt);
        return;
    }
    // Rewritten before the check, the file name and the download, so that all three work with the
    // same form of the address.
    const QString upgraded = upgradeToHTTPS(address);
    if (!isDataAddress(upgraded) && !httpURL(upgraded)) {
        logCache(QStringLiteral("❌ 无法下载视频 ") + addressForLog(upgraded));
        reply->answerNow(std::nullopt);
        return;
    }
    const QString name = videoFileName(upgraded);
    const QString localPath = *dir + QLatin1Char('/') + name;
    if (pathExists(localPath)) {
        logCache(QStringLiteral("✓ 使用已缓存的视频: ") + name);
        reply->answerNow(localPath);
        return;
    }
    handleVideoDownload(upgraded, localPath, reply);
}

// Stores a video as it arrives, without decoding or converting it. cacheVideo must have checked
// the address and found no file at localPath.
void CacheManager::handleVideoDownload(const QString& address, const QString& localPath,
                                       std::shared_ptr<VideoReply> reply)
{
    const qint64 limit = m_videoSizeLimit.load();
    if (isDataAddress(address)) {
        runInBackground(BackgroundPool::files, [address, localPath, reply, limit] {
            const auto bytes = decodeBase64Payload(address, limit);
            if (!bytes || bytes->size() > limit) {
                logCache(QStringLiteral("❌ 无法下载视频 ") + addressForLog(address));
                VideoReply::answerOnMain(reply, std::nullopt);
                return;
            }
            QString error;
            if (!writeFileAtomically(localPath, *bytes, &error)) {
                logCache(QStringLiteral("❌ 保存视频失败: ") + error);
                VideoReply::answerOnMain(reply, std::nullopt);
                return;
            }
            logCache(QStringLiteral("✓ 视频已保存: ") + localPath);
            VideoReply::answerOnMain(reply, localPath);
        });
        return;
    }

    // cacheVideo has already refused addresses for which this would be empty.
    const QUrl url = *httpURL(address);
    onMain(
        [url, address, localPath, reply, limit](CacheManager* self) {
            // Written to a temporary file as it arrives; the name appears only when complete.
            new MediaFetch(self->network(), url, limit, self->m_idleTimeoutMs.load(), localPath,
                           [address, localPath, reply](FetchOutcome out) {
                               if (out.ok) {
                                   logCache(QStringLiteral("✓ 视频已保存: ") + localPath);
                                   VideoReply::answerOnMain(reply, localPath);
                               } else if (out.writeFailed) {
                                   logCache(QStringLiteral("❌ 保存视频失败: ") + out.error);
                                   VideoReply::answerOnMain(reply, std::nullopt);
                               } else {
                                   logCache(QStringLiteral("❌ 无法下载视频 ") + addressForLog(address));
                                   VideoReply::answerOnMain(reply, std::nullopt);
                               }
                           },
                           self);
        },
        [reply] { VideoReply::answerOnMain(reply, std::nullopt); });
}

// Runs fn on the thread the manager lives on, or gone if the manager was destroyed before the
// posted call came up. Without an application object neither runs; then the reply captured in them
// is released with them.
void CacheManager::onMain(std::function<void(CacheManager*)> fn, std::function<void()> gone)
{
    // Already on the right thread: fn runs before onMain returns, so a download may have started
    // or even failed by then.
    if (QThread::currentThread() == thread()) {
        fn(this);
        return;
    }
    QPointer<CacheManager> guard(this);
    postToMainIfRunning([guard, fn = std::move(fn), gone = std::move(gone)] {
        if (guard)
            fn(guard.data());
        else
            gone();
    });
}

// Created on first use as a child of the manager, so it has to be called on the manager's thread;
// here it is reached through onMain. The network manager takes ownership of the proxy factory.
QNetworkAccessManager* CacheManager::network()
{
    if (!m_network) {
        m_network = new QNetworkAccessManager(this);
        m_network->setProxyFactory(new StoredProxyFactory());
    }
    return m_network;
}

// --- maintenance -------------------------------------------------------------------------

namespace {

// The "img" folders of session folders: a real folder named by an upper-case session
// identifier holding a real "img" folder. Links are never followed.
bool forEachImageFolder(const QString& root, const std::function<bool(const fs::path&)>& visit,
                        std::error_code& ec)
{
    fs::directory_iterator it(toFsPath(root), ec);
    if (ec)
        return false;
    // After a failed increment the iterator equals the end iterator, so the loop may stop without
    // reaching the test inside it. The final return therefore looks at ec once more.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return false;
        const fs::path entry = it->path();
        const QString name = QString::fromStdU16String(entry.filename().u16string());
        if (!isSessionFolderName(name))
            continue;
        // Kept apart from ec: an entry that cannot be examined is skipped and does not end the
        // walk as a failure.
        std::error_code statEc;
        if (!fs::is_directory(fs::symlink_status(entry, statEc)))
            continue;
        const fs::path img = entry / "img";
        if (!fs::is_directory(fs::symlink_status(img, statEc)))
            continue;
        // A visitor returns false after storing its reason in the ec it shares with this walk,
        // which is how the caller learns the cause.
        if (!visit(img))
            return false;
    }
    return !ec;
}

} // namespace

// Empties the "img" folders of all sessions below the root but keeps the folders themselves.
// Videos, agent lists and custom session directories are not touched.
int CacheManager::clearImageCache()
{
    const auto root = cacheDirectory();
    if (!root) {
        logCache(QStringLiteral("❌ 缓存目录不可用"));
        return 0;
    }
    int count = 0;
    std::error_code ec;
    const bool ok = forEachImageFolder(
        *root,
        [&](const fs::path& img) {
            fs::directory_iterator it(img, ec);
            if (ec)
                return false;
            // The names are gathered before anything is removed, because deleting entries while a
            // folder is being read leaves open which ones the iteration still returns.
            std::vector<fs::path> entries;
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec)
                    return false;
                entries.push_back(it->path());
            }
            for (const fs::path& p : entries) {
                fs::remove_all(p, ec);
                if (ec)
                    return false;
                // Counts directory entries, not pictures: three images with their thumbnails add
                // 6.
                ++count;
            }
            return true;
        },
        ec);
    if (!ok) {
        logCache(QStringLiteral("❌ 清理图片缓存失败: ") + fromStdError(ec));
        // Entries removed before the error stay removed, so the count so far is returned and not
        // 0.
        return count;
    }
    logCache(QStringLiteral("✓ 已清理 ") + QString::number(count) + QStringLiteral(" 个图片缓存文件"));
    return count;
}

// Adds up the entries directly inside the sessions' "img" folders. A subfolder would add its own
// entry size and not its contents.
qint64 CacheManager::imageCacheSize()
{
    const auto root = cacheDirectory();
    if (!root)
        return 0;
    qint64 total = 0;
    std::error_code ec;
    const bool ok = forEachImageFolder(
        *root,
        [&](const fs::path& img) {
            fs::directory_iterator it(img, ec);
            if (ec)
                return false;
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec)
                    return false;
                struct stat st;
                // lstat measures a link itself and not the file it points to, in keeping with the
                // walk, which does not follow links.
                if (::lstat(it->path().c_str(), &st) != 0) {
                    // errno is saved at once, before another call can overwrite it. A file that
                    // disappears during the walk ends the sum here.
                    ec = std::error_code(errno, std::generic_category());
                    return false;
                }
                total += qint64(st.st_size);
            }
            return true;
        },
        ec);
    // An error is only logged; the caller receives the partial total and cannot tell it from a
    // complete one.
    if (!ok)
        logCache(QStringLiteral("❌ 获取缓存大小失败: ") + fromStdError(ec));
    return total;
}

// Uses the same measure as clearImageCache, so originals and thumbnails count separately. After an
// error it returns the entries counted so far.
int CacheManager::imageCacheCount()
{
    const auto root = cacheDirectory();
    if (!root)
        return 0;
    int count = 0;
    std::error_code ec;
    const bool ok = forEachImageFolder(
        *root,
        [&](const fs::path& img) {
            fs::directory_iterator it(img, ec);
            if (ec)
                return false;
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec)
                    return false;
                ++count;
            }
            return true;
        },
        ec);
    if (!ok)
        logCache(QStringLiteral("❌ 获取缓存数量失败: ") + fromStdError(ec));
    return count;
}

// --- agent lists -------------------------------------------------------------------------

std::optional<QString> CacheManager::agentsCacheFile() const
{
    const auto root = cacheDirectory();
    if (!root)
        return std::nullopt;
    // Directly in the root, outside the session folders, so deleting a session or clearing images
    // leaves the list alone.
    return *root + QStringLiteral("/agents.json");
}

std::optional<QString> CacheManager::customAgentsCacheFile() const
{
    const auto root = cacheDirectory();
    if (!root)
        return std::nullopt;
    return *root + QStringLiteral("/custom_agents.json");
}

namespace {

// A file that cannot be opened and one that does not decode both come back as an error, and
// keepUnreadableFile treats the two alike.
template <typename T>
Result<QList<T>, QString> readList(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return makeErr(file.errorString());
    return json::decodeList<T>(file.readAll());
}

// A file that does not read back as a list of T is copied aside before it is replaced.
// False when it could not be kept: then it must not be replaced.
template <typename T>
bool keepUnreadableFile(const QString& path)
{
    // A missing file or one that still reads back as a list of T holds nothing to rescue, so the
    // caller may write straight away.
    if (!pathExists(path) || readList<T>(path).isOk())
        return true;
    const QString aside =
        path + QStringLiteral(".unreadable-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    // QFile::copy does not overwrite. If the name with its millisecond stamp already exists, the
    // copy fails, and saveList then leaves the old file in place.
    if (!QFile::copy(path, aside))
        return false;
    logCache(QStringLiteral("⚠️ 无法读取的文件已另存为: ") + aside);
    return true;
}

// why, when given, receives the reason of a failure as the user reads it.
template <typename T>
bool saveList(const std::optional<QString>& path, const QList<T>& list, const QString& pathLine,
              const QString& failLine, const QString& successLine, QString* why = nullptr)
{
    // Log and caller get separate texts: the line goes to the log, the bare reason to *why. On
    // success *why is left as it was.
    const auto fail = [&](const QString& line, const QString& reason) {
        logCache(line);
        if (why)
            *why = reason;
        return false;
    };
    if (!path)
        return fail(pathLine, QStringLiteral("无法获取缓存文件夹"));
    const QByteArray data = QJsonDocument(json::Writer::toArray(list)).toJson(QJsonDocument::Indented);
    const QString unreadable = QStringLiteral("无法另存无法读取的旧文件");
    // Has to come before the write, which replaces the old content for good. If no copy can be
    // made, the save is given up and the old file stays.
    if (!keepUnreadableFile<T>(*path))
        return fail(failLine + unreadable, unreadable + QStringLiteral("（") + *path + QStringLiteral("）"));
    QString error;
    if (!writeFileAtomically(*path, data, &error))
        return fail(failLine + error, error);
    logCache(successLine);
    return true;
}

} // namespace

void CacheManager::saveAgents(const QList<AgentGroup>& groups)
{
    // Held over the check, the copy and the write, so no other load or save of an agent file comes
    // in between. The result of saveList is ignored here: a failure shows in the log only.
    QMutexLocker lock(&m_agentFilesLock);
    saveList(agentsCacheFile(), groups, QStringLiteral("❌ 无法获取智能体缓存路径"),
             QStringLiteral("❌ 保存智能体数据失败: "), QStringLiteral("✓ 智能体数据已缓存"));
}

// Returns false on failure and, if why is not null, leaves there a reason fit for the user; the
// log gets its own line.
bool CacheManager::saveCustomAgents(const QList<Agent>& agents, QString* why)
{
    QMutexLocker lock(&m_agentFilesLock);
    return saveList(customAgentsCacheFile(), agents, QStringLiteral("❌ 无法获取自定义智能体缓存路径"),
                    QStringLiteral("❌ 保存自定义智能体失败: "), QStringLiteral("✓ 自定义智能体已缓存"), why);
}

// Gives nullopt both for a missing file and for one that cannot be read. The unreadable file stays
// where it is, and the next saveAgents copies it aside before replacing it.
std::optional<QList<AgentGroup>> CacheManager::loadAgents()
{
    QMutexLocker lock(&m_agentFilesLock);
    const auto path = agentsCacheFile();
    if (!path || !pathExists(*path)) {
        logCache(QStringLiteral("⚠️ 智能体缓存文件不存在"));
        return std::nullopt;
    }
    auto list = readList<AgentGroup>(*path);
    if (list.isErr()) {
        logCache(QStringLiteral("❌ 加载智能体数据失败: ") + escapedForLog(list.error()));
        return std::nullopt;
    }
    logCache(QStringLiteral("✓ 已加载缓存的智能体数据"));
    return std::move(list).value();
}

std::optional<QList<Agent>> CacheManager::loadCustomAgents()
{
    QMutexLocker lock(&m_agentFilesLock);
    const auto path = customAgentsCacheFile();
    // Unlike in loadAgents, a missing file is not logged here.
    if (!path || !pathExists(*path))
        return std::nullopt;
    auto list = readList<Agent>(*path);
    if (list.isErr()) {
        logCache(QStringLiteral("❌ 加载自定义智能体失败: ") + escapedForLog(list.error()));
        return std::nullopt;
    }
    // The size is read before the list is moved out in the return below.
    logCache(QStringLiteral("✓ 已加载缓存的自定义智能体（") + QString::number(list.value().size())
             + QStringLiteral(" 条）"));
    return std::move(list).value();
}

} // namespace tegu
