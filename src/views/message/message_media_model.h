#pragma once
// The media of a message bubble: one attached or generated image as a tile, and the inline
// video player's file check. Nothing is read on the main thread: data URLs are decoded and
// web images fetched (through CacheManager, with its limits) in the background, and files
// are read only from inside the cache folder.

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace tegu {

class CacheManager;

class MessageImageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY sourceChanged)
    // attached: an image the user attached (data URL or address); generated: a file path.
    Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY sourceChanged)
    Q_PROPERTY(QString shows READ shows NOTIFY stateChanged) // loading, image, failure, nothing
    Q_PROPERTY(QUrl imageURL READ imageURL NOTIFY stateChanged)
    Q_PROPERTY(QString imagePath READ imagePath NOTIFY stateChanged)
    Q_PROPERTY(QString failureText READ failureText NOTIFY sourceChanged)

public:
    explicit MessageImageModel(QObject* parent = nullptr);
    void setCacheManager(CacheManager* manager) { m_cache = manager; }

    QString source() const { return m_source; }
    void setSource(const QString& s);
    QString sessionId() const { return m_sessionId; }
    void setSessionId(const QString& s);
    QString kind() const { return m_kind; }
    void setKind(const QString& k);
    QString shows() const { return m_shows; }
    QUrl imageURL() const { return m_path.isEmpty() ? QUrl() : QUrl::fromLocalFile(m_path); }
    QString imagePath() const { return m_path; }
    // "无法加载图片 url: " + the first 30 characters + "...".
    QString failureText() const;

    // The bytes of a "data:" URL after ";base64,", or nothing when there is no marker or
    // the text does not decode.
    static std::optional<QByteArray> dataURLBytes(const QString& text);

    Q_INVOKABLE void load();

signals:
    void sourceChanged();
    void stateChanged();
    void loadFinished();

private:
    void settle(const QString& shows, const QString& path = QString());
    CacheManager& cache() const;
    QStringList allowedFolders() const;

    CacheManager* m_cache = nullptr;
    QString m_source;
    QString m_sessionId;
    QString m_kind = QStringLiteral("attached");
    QString m_shows = QStringLiteral("loading");
    QString m_path;
};

class InlineVideoModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString videoPath READ videoPath WRITE setVideoPath NOTIFY videoPathChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(QUrl videoURL READ videoURL NOTIFY videoPathChanged)
public:
    using QObject::QObject;
    QString videoPath() const { return m_path; }
    void setVideoPath(const QString& path);
    bool ready() const { return m_ready; }
    QUrl videoURL() const { return QUrl::fromLocalFile(m_path); }
    // The view appears: a player is made only for a file that exists (logged otherwise).
    Q_INVOKABLE void appear();
    // The view disappears: the player is released.
    Q_INVOKABLE void disappear();
signals:
    void videoPathChanged();
    void readyChanged();

private:
    QString m_path;
    bool m_ready = false;
};

} // namespace tegu
