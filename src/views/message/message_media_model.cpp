/*
 * Settles what a message shows for an image, and tracks whether an inline video can play; the two
 * classes share no state. MessageImageModel::load takes one of three ways: a data URL is decoded
 * and then cached, a web address goes straight to the cache manager, and anything else is treated
 * as a local file. Each way returns to the main thread and ends in settle, with "image" and a
 * path, or with "nothing" or "failure" and no path. Decoding and file checks run in the background
 * on copies of the fields, and a QPointer guards against a model destroyed meanwhile.
 */
#include "views/message/message_media_model.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/text.h"
#include "state/cache_manager.h"
#include "views/message/image_preview_model.h"
#include "views/message/message_formats.h"

#include <QFileInfo>
#include <QImage>
#include <QPointer>
#include <QUuid>

namespace tegu {

namespace {
const QString kVideoTag = QStringLiteral("[InlineVideoPlayer] ");

bool isWebAddress(const QString& s)
{
    const QUrl url(s);
    // QUrl lowercases the scheme while parsing, so "HTTPS" matches too.
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}
} // namespace

MessageImageModel::MessageImageModel(QObject* parent) : QObject(parent) {}

CacheManager& MessageImageModel::cache() const { return m_cache ? *m_cache : CacheManager::shared(); }

void MessageImageModel::setSource(const QString& s)
{
    if (s == m_source)
        return;
    m_source = s;
    emit sourceChanged();
}

void MessageImageModel::setSessionId(const QString& s)
{
    if (s == m_sessionId)
        return;
    m_sessionId = s;
    emit sourceChanged();
}

void MessageImageModel::setKind(const QString& k)
{
    if (k == m_kind)
        return;
    m_kind = k;
    emit sourceChanged();
}

QString MessageImageModel::failureText() const
{
    // The cut keeps a data URL, which can be very long, from filling the row.
    return QStringLiteral("无法加载图片 url: ") + text::graphemePrefix(m_source, 30) + QStringLiteral("...");
}

std::optional<QByteArray> MessageImageModel::dataURLBytes(const QString& text)
{
    const qsizetype marker = text.indexOf(QLatin1String(";base64,"));
    if (marker < 0)
        return std::nullopt;
    // The marker is 8 characters long: in "data:image/png;base64,AAAA" it is found at 14 and the
    // payload starts at 22. Decoding is strict, so one stray character makes the whole text
    // unusable instead of being skipped.
    const auto decoded = QByteArray::fromBase64Encoding(text.mid(marker + 8).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

QStringList MessageImageModel::allowedFolders() const
{
    QStringList folders;
    if (const auto root = cache().cacheDirectory())
        folders.append(*root);
    const QUuid session = QUuid::fromString(m_sessionId);
    // Text that is not an id parses to the null id and adds no session folder, though load still
    // passes that null id to the cache manager.
    if (!session.isNull())
        if (const auto dir = cache().sessionCacheDirectory(session))
            folders.append(*dir);
    return folders;
}

void MessageImageModel::settle(const QString& shows, const QString& path)
{
    // Both fields are set before the signals, so a slot reads a matching pair.
    m_shows = shows;
    m_path = path;
    emit stateChanged();
    emit loadFinished();
}

void MessageImageModel::load()
{
    QPointer<MessageImageModel> self(this);
    const QString s = m_source;
    const QUuid session = QUuid::fromString(m_sessionId); // null: the all-zero session
    CacheManager* manager = &cache();
    // Only the original path decides success here; the thumbnail is ignored. The caller names the
    // outcome for a missing original: "nothing" for data URLs, "failure" for web addresses.
    auto onCached = [self](std::optional<QString> original, std::optional<QString>, const QString& otherwise) {
        postToMain([self, original, otherwise] {
            if (self)
                self->settle(original ? QStringLiteral("image") : otherwise, original.value_or(QString()));
        });
    };

    // Only the "attached" kind reaches the cache routes; a source of another kind is handled as a
    // local file whatever its form.
    if (m_kind == QLatin1String("attached") && s.startsWith(QLatin1String("data:"))) {
        // An unusable data URL shows nothing at all; a usable one is kept as a cached file.
        runInBackground([self, s, session, manager, onCached] {
            const std::optional<QByteArray> bytes = dataURLBytes(s);
            // The bytes must decode as an image before anything is cached, which also rejects an
            // empty payload.
            const bool image = bytes && !QImage::fromData(*bytes).isNull();
            postToMain([self, image, s, session, manager, onCached] {
                if (!self)
                    return;
                if (!image) {
                    self->settle(QStringLiteral("nothing"));
                    return;
                }
                manager->cacheImage(s, session, [onCached](std::optional<QString> o, std::optional<QString> t) {
                    onCached(o, t, QStringLiteral("nothing"));
                });
            });
        });
        return;
    }
    if (m_kind == QLatin1String("attached") && isWebAddress(s)) {
        manager->cacheImage(s, session, [onCached](std::optional<QString> o, std::optional<QString> t) {
            onCached(o, t, QStringLiteral("failure"));
        });
        return;
    }
    // A local file: read only from inside the cache folder.
    const QString path = QUrl(s).isLocalFile() ? QUrl(s).toLocalFile() : s;
    // Collected before the background task starts, because it reads the model's session id.
    const QStringList folders = allowedFolders();
    runInBackground(BackgroundPool::files, [self, path, folders] {
        // The order matters: the folder check comes before QImage opens the file, so nothing
        // outside the allowed folders is decoded.
        const bool ok = QFileInfo(path).isFile() && ImagePreviewModel::isInsideFolders(path, folders)
            && !QImage(path).isNull();
        postToMain([self, ok, path] {
            if (self)
                self->settle(ok ? QStringLiteral("image") : QStringLiteral("failure"), ok ? path : QString());
        });
    });
}

void InlineVideoModel::setVideoPath(const QString& path)
{
    if (path == m_path)
        return;
    m_path = path;
    emit videoPathChanged();
}

void InlineVideoModel::appear()
{
    // Repeated calls while ready do nothing. After a missing file the model stays not ready, so a
    // later call looks again.
    if (m_ready)
        return;
    if (!QFileInfo::exists(m_path)) {
        logLine(kVideoTag + QStringLiteral("Video file not found: ") + escapedForLog(m_path));
        return;
    }
    m_ready = true;
    emit readyChanged();
}

void InlineVideoModel::disappear()
{
    if (!m_ready)
        return;
    // Clearing the flag makes the next appear check the file afresh.
    m_ready = false;
    emit readyChanged();
}

} // namespace tegu
