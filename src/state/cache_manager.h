#pragma once
// Everything the application keeps under its caches folder ($XDG_CACHE_HOME/com.tegu):
// one folder per session (working directory, "img" and "video"), the cached reply media,
// the agent list files and the default skills folder.

#include "state/agent_records.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QUuid>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tegu {

class CacheManager : public QObject {
    Q_OBJECT
public:
    // Full-size path and thumbnail path, both absent when nothing could be cached.
    using ImageCompletion = std::function<void(std::optional<QString> originalPath, std::optional<QString> thumbnailPath)>;
    // Video path (absent on failure) and its duration, always 0.
    using VideoCompletion = std::function<void(std::optional<QString> videoPath, double duration)>;

    static constexpr int kDefaultIdleTimeoutMs = 30000;
    static constexpr qint64 kDefaultImageSizeLimit = 50LL * 1024 * 1024;
    static constexpr qint64 kDefaultVideoSizeLimit = 2LL * 1024 * 1024 * 1024;
    static constexpr double kThumbnailWidth = 100.0;

    // The process-wide instance, created by its first user (any thread); it lives on the
    // main thread until the process ends.
    static CacheManager& shared();

    // A separate instance (tests): starts with no chosen folders, like a new process.
    explicit CacheManager(QObject* parent = nullptr);
    ~CacheManager() override;

    // --- folders ------------------------------------------------------------------------
    void setCustomSessionDirectory(const QUuid& sessionId, const QString& folderPath);
    // The cache root path; computed only, nothing created. Absent without a caches folder.
    std::optional<QString> cacheDirectory() const;
    void createCacheDirectoryIfNeeded();
    std::optional<QString> sessionVideoDirectory(const QUuid& sessionId);
    std::optional<QString> sessionImageDirectory(const QUuid& sessionId);
    // The session's working directory: the chosen folder (as is), else its folder below the root.
    std::optional<QString> sessionCacheDirectory(const QUuid& sessionId);

    // --- media --------------------------------------------------------------------------
    // Only http, https and data addresses are fetched. A cache hit (or a missing folder)
    // answers before this returns, on the caller's thread; otherwise the completion runs
    // once on the main thread.
    void cacheImage(const QString& address, const QUuid& sessionId, ImageCompletion completion);
    std::optional<QString> saveImage(const QImage& image, const QUuid& sessionId);
    std::optional<QString> saveBase64Image(const QString& text, const QUuid& sessionId);
    std::optional<QImage> loadImage(const QString& path);
    std::optional<QString> thumbnail(const QString& imagePath, double maxWidth);
    void cacheVideo(const QString& address, const QUuid& sessionId, VideoCompletion completion);

    // --- maintenance (only the "img" folders of session folders) -------------------------
    int clearImageCache();
    qint64 imageCacheSize();
    int imageCacheCount();

    bool deleteSessionCache(const QUuid& sessionId);
    void openCacheDirectory();
    std::optional<QString> defaultSkillsDirectory();

    // --- agent lists --------------------------------------------------------------------
    std::optional<QString> agentsCacheFile() const;
    std::optional<QString> customAgentsCacheFile() const;
    void saveAgents(const QList<AgentGroup>& groups);
    // False when nothing was written (the cache line says why, and so does why when given).
    bool saveCustomAgents(const QList<Agent>& agents, QString* why = nullptr);
    std::optional<QList<AgentGroup>> loadAgents();
    std::optional<QList<Agent>> loadCustomAgents();

    // --- helpers ------------------------------------------------------------------------
    // A file-name-safe key: MD5 texts pass unchanged, anything else is hashed ("data:"
    // addresses through their first 1000 characters and their length).
    static QString cacheKey(const QString& address);
    // Scaled down to maxWidth keeping the ratio; never enlarged.
    static QImage resizeImage(const QImage& image, double maxWidth);
    // MD5 of the address plus its sanitised extension (".mp4" when it has none).
    static QString videoFileName(const QString& address);

    // Download limits (tests shorten them).
    void setDownloadIdleTimeout(int ms) { m_idleTimeoutMs = ms; }
    int downloadIdleTimeout() const { return m_idleTimeoutMs; }
    void setImageSizeLimit(qint64 bytes) { m_imageSizeLimit = bytes; }
    void setVideoSizeLimit(qint64 bytes) { m_videoSizeLimit = bytes; }

private:
    struct ImageReply;
    struct VideoReply;
    // Background steps: fetch or decode, write the files, answer on the main thread.
    void storeDownloadedImage(const QString& address, const QString& originalPath, const QString& thumbnailPath,
                              std::shared_ptr<ImageReply> reply);
    void handleVideoDownload(const QString& address, const QString& localPath, std::shared_ptr<VideoReply> reply);
    // Runs fn on the main thread with this manager, or gone() when it no longer exists.
    void onMain(std::function<void(CacheManager*)> fn, std::function<void()> gone);
    QNetworkAccessManager* network();
    std::optional<QString> sessionSubDirectory(const QUuid& sessionId, const char* component, const char* failLine);

    mutable QMutex m_customDirsLock;
    QHash<QUuid, QString> m_customSessionDirectories;
    QMutex m_agentFilesLock;
    QNetworkAccessManager* m_network = nullptr;
    std::atomic<int> m_idleTimeoutMs{kDefaultIdleTimeoutMs};
    std::atomic<qint64> m_imageSizeLimit{kDefaultImageSizeLimit};
    std::atomic<qint64> m_videoSizeLimit{kDefaultVideoSizeLimit};
};

} // namespace tegu
