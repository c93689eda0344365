#pragma once
// The image thumbnail of a message: turns an image source (a file path, a cache file name,
// a web address or a "data:" URL) into a thumbnail without blocking the window. Files load
// only from inside the cache folder (or the session's working folder); web images come
// through CacheManager, which fetches only http, https and data addresses, with limits.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <memory>

namespace tegu {

class CacheManager;

class ImagePreviewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString imageSource READ imageSource WRITE setImageSource NOTIFY sourceChanged)
    Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY sourceChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)
    Q_PROPERTY(bool loadError READ loadError NOTIFY stateChanged)
    Q_PROPERTY(QUrl thumbnailURL READ thumbnailURL NOTIFY stateChanged) // empty: no thumbnail yet
    Q_PROPERTY(QString originalImagePath READ originalImagePath NOTIFY stateChanged)
    Q_PROPERTY(QString shows READ shows NOTIFY stateChanged) // "thumbnail", "loading", "error", "nothing"

public:
    explicit ImagePreviewModel(QObject* parent = nullptr);
    ~ImagePreviewModel() override;

    // The cache manager used (tests give their own); the shared one by default.
    void setCacheManager(CacheManager* manager) { m_cache = manager; }
    // How long the path route waits for a file that is not there yet (two waits).
    void setExistenceWaitMs(int ms) { m_waitMs = ms; }

    QString imageSource() const { return m_source; }
    void setImageSource(const QString& source);
    QString sessionId() const { return m_sessionId; }
    void setSessionId(const QString& id);
    bool isLoading() const { return m_isLoading; }
    bool loadError() const { return m_loadError; }
    QUrl thumbnailURL() const { return m_thumbnail.isEmpty() ? QUrl() : QUrl::fromLocalFile(m_thumbnail); }
    QString thumbnailPath() const { return m_thumbnail; }
    QString originalImagePath() const { return m_original; }
    QString shows() const;

    // Which road a source takes: "path" (a file, by its name) or "cache" (fetched or decoded).
    static QString routeFor(const QString& source);
    // Folders images may be read from: the cache root and the session's working folder.
    QStringList allowedFolders() const;
    static bool isInsideFolders(const QString& path, const QStringList& folders);

    // Runs the resolution again (each time the component comes into view).
    Q_INVOKABLE void resolveImageSource();

signals:
    void sourceChanged();
    void stateChanged();
    // One load has ended (tests wait on it).
    void loadFinished();

private:
    void loadFromPath(const QString& path);
    void loadThroughCache();
    void finish(const QString& thumbnail, const QString& original);
    void fail();
    CacheManager& cache() const;

    CacheManager* m_cache = nullptr;
    QString m_source;
    QString m_sessionId;
    bool m_isLoading = true;
    bool m_loadError = false;
    QString m_thumbnail;
    QString m_original;
    int m_waitMs = 100;
    int m_thumbnailSize = 100;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);

public:
    Q_PROPERTY(int thumbnailSize READ thumbnailSize WRITE setThumbnailSize NOTIFY sourceChanged)
    int thumbnailSize() const { return m_thumbnailSize; }
    void setThumbnailSize(int size);
};

} // namespace tegu
