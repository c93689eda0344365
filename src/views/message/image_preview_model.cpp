/*
 * Turns a source string into a thumbnail path and an original path, and reports the outcome on the
 * main thread. resolveImageSource picks a route from the text alone: files are read on a
 * background pool, the rest goes to CacheManager. Both routes end in finish or fail, which set the
 * state and then signal. The setters only store and signal; loading starts with
 * resolveImageSource. Background work holds copies of the settings and a QPointer to the model,
 * which may be gone by then, but a raw pointer to the cache manager, which must outlive the work.
 */
#include "views/message/image_preview_model.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/cache_manager.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>
#include <QUuid>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[ImagePreviewComponent] ");
const QUuid kNoSession = QUuid(); // 00000000-0000-0000-0000-000000000000

// Unreadable text and the all-zero id both give nullopt, because QUuid::fromString returns a null
// id for text it cannot parse.
std::optional<QUuid> parseSession(const QString& text)
{
    const QUuid id = QUuid::fromString(text);
    if (id.isNull())
        return std::nullopt;
    return id;
}
} // namespace

ImagePreviewModel::ImagePreviewModel(QObject* parent) : QObject(parent) {}

ImagePreviewModel::~ImagePreviewModel() = default;

CacheManager& ImagePreviewModel::cache() const { return m_cache ? *m_cache : CacheManager::shared(); }

void ImagePreviewModel::setImageSource(const QString& source)
{
    if (source == m_source)
        return;
    m_source = source;
    emit sourceChanged();
}

void ImagePreviewModel::setSessionId(const QString& id)
{
    if (id == m_sessionId)
        return;
    m_sessionId = id;
    emit sourceChanged();
}

void ImagePreviewModel::setThumbnailSize(int size)
{
    if (size == m_thumbnailSize)
        return;
    m_thumbnailSize = size;
    emit sourceChanged();
}

QString ImagePreviewModel::shows() const
{
    // The order matters: a thumbnail wins over both flags, and loading wins over an error.
    if (!m_thumbnail.isEmpty())
        return QStringLiteral("thumbnail");
    if (m_isLoading)
        return QStringLiteral("loading");
    if (m_loadError)
        return QStringLiteral("error");
    return QStringLiteral("nothing");
}

QString ImagePreviewModel::routeFor(const QString& s)
{
    const bool imageFile = s.endsWith(QLatin1String(".png")) || s.endsWith(QLatin1String(".jpg"))
        || s.endsWith(QLatin1String(".jpeg"));
    if (!imageFile)
        return QStringLiteral("cache");
    if (s.startsWith(QLatin1Char('/')) || s.contains(QLatin1String("/Users/")) || s.contains(QLatin1String("/Library/")))
        return QStringLiteral("path");
    // Only the start of the name is anchored, so anything may follow the 32 lowercase hex digits
    // before the image suffix.
    static const QRegularExpression cacheName(QStringLiteral("^[a-f0-9]{32}"));
    if (cacheName.match(QFileInfo(s).fileName()).hasMatch())
        return QStringLiteral("path");
    return QStringLiteral("cache");
}

QStringList ImagePreviewModel::allowedFolders() const
{
    QStringList folders;
    // Either folder may be missing; with an empty list isInsideFolders refuses every path.
    if (const auto root = cache().cacheDirectory())
        folders.append(*root);
    if (const auto session = parseSession(m_sessionId))
        if (const auto dir = cache().sessionCacheDirectory(*session))
            folders.append(*dir);
    return folders;
}

bool ImagePreviewModel::isInsideFolders(const QString& path, const QStringList& folders)
{
    // Canonical paths: neither ".." nor a symbolic link leads out of a folder.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // A file that does not exist has an empty canonical path and so counts as outside.
    if (canonical.isEmpty())
        return false;
    for (const QString& folder : folders) {
        const QString root = QFileInfo(folder).canonicalFilePath();
        // The added slash keeps "/data/cache2/a.png" out of "/data/cache". An empty root must be
        // skipped, or the bare slash would match every absolute path.
        if (!root.isEmpty() && (canonical == root || canonical.startsWith(root + QLatin1Char('/'))))
            return true;
    }
    return false;
}

void ImagePreviewModel::resolveImageSource()
{
    const QString s = m_source;
    if (routeFor(s) == QLatin1String("path")) {
        // This test decides only the log line; a bare cache file name takes the same route
        // silently.
        if (s.startsWith(QLatin1Char('/')) || s.contains(QLatin1String("/Users/")) || s.contains(QLatin1String("/Library/")))
            logLine(kTag + QStringLiteral("检测到完整文件路径，直接加载: ") + escapedForLog(s));
        loadFromPath(s);
        return;
    }
    loadThroughCache();
}

// Every way out of the background task calls answer once. With the default wait of 100 ms, a file
// that never appears fails after about 200 ms of sleep on the pool thread.
void ImagePreviewModel::loadFromPath(const QString& path)
{
    QPointer<ImagePreviewModel> self(this);
    const QStringList folders = allowedFolders();
    const int waitMs = m_waitMs;
    const double maxWidth = m_thumbnailSize;
    CacheManager* manager = &cache();
    runInBackground(BackgroundPool::files, [self, path, folders, waitMs, maxWidth, manager] {
        // A file being written may appear a moment later: three tests, two waits.
        bool exists = QFileInfo::exists(path);
        for (int attempt = 0; !exists && attempt < 2; ++attempt) {
            QThread::msleep(waitMs);
            exists = QFileInfo::exists(path);
        }
        auto answer = [self](QString thumbnail, QString original) {
            postToMain([self, thumbnail, original] {
                if (!self)
                    return;
                // An empty thumbnail path is the sign of failure, so a success must pass a real
                // path.
                if (thumbnail.isEmpty())
                    self->fail();
                else
                    self->finish(thumbnail, original);
            });
        };
        if (!exists) {
            answer(QString(), QString());
            return;
        }
        // This check has to follow the wait: a file not yet written has no canonical path and
        // would be refused. It also precedes any reading of the image.
        if (!isInsideFolders(path, folders)) {
            logLine(kTag + QStringLiteral("❌ 图片不在缓存目录中，不予加载: ") + escapedForLog(path));
            answer(QString(), QString());
            return;
        }
        // The thumbnail is loaded once here to prove it usable; if that fails, the original is
        // tried and then serves as both paths.
        if (const auto thumb = manager->thumbnail(path, maxWidth)) {
            if (manager->loadImage(*thumb)) {
                logLine(kTag + QStringLiteral("✓ 成功加载缩略图: ") + escapedForLog(*thumb));
                answer(*thumb, path);
                return;
            }
        }
        if (manager->loadImage(path)) {
            logLine(kTag + QStringLiteral("✓ 缩略图失败，使用原始图片: ") + escapedForLog(path));
            answer(path, path);
            return;
        }
        logLine(kTag + QStringLiteral("❌ 无法加载原始图片: ") + escapedForLog(path));
        answer(QString(), QString());
    });
}

void ImagePreviewModel::loadThroughCache()
{
    const QUuid session = parseSession(m_sessionId).value_or(kNoSession);
    QPointer<ImagePreviewModel> self(this);
    CacheManager* manager = &cache();
    // A cache hit answers at once; the answer is handled after this call either way.
    manager->cacheImage(m_source, session,
                        [self, manager](std::optional<QString> original, std::optional<QString> thumbnail) {
                            postToMain([self, manager, original, thumbnail] {
                                if (!self)
                                    return;
                                // Unlike the path route, there is no falling back on the original:
                                // both paths must be present and the thumbnail must load.
                                if (original && thumbnail && manager->loadImage(*thumbnail))
                                    self->finish(*thumbnail, *original);
                                else
                                    self->fail();
                            });
                        });
}

void ImagePreviewModel::finish(const QString& thumbnail, const QString& original)
{
    m_isLoading = false;
    m_thumbnail = thumbnail;
    m_original = original;
    emit stateChanged();
    emit loadFinished();
}

void ImagePreviewModel::fail()
{
    // shows() tests m_isLoading before m_loadError, so without this reset it would go on answering
    // "loading".
    m_isLoading = false;
    m_loadError = true;
    emit stateChanged();
    emit loadFinished();
}

} // namespace tegu
