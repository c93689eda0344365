#pragma once
// Serves HTML previews to their web view through the "tegu-preview" scheme. Each preview
// gets its own host (and so its own origin), bound to one folder and, for previewed text,
// one in-memory document at "/". Requests reach files of that folder only: no "..", no
// absolute paths, no symlinks that lead out of it, and only from the preview's own pages.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>
#include <optional>

namespace tegu {

class PreviewSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    static const QByteArray kScheme;

    // Declares the scheme to the web engine; must run before the application object exists.
    static void registerScheme();

    // The file that a request path names inside root, canonical; absent when the path
    // leaves the folder, names no regular file or is malformed. urlPath is the URL's path,
    // percent-encoded as it arrives.
    static std::optional<QString> resolve(const QString& root, const QString& urlPath);

    // The file's path below root once both are canonical (symlinks followed), or empty when
    // it does not lie there.
    static QString pathBelow(const QString& root, const QString& file);

    explicit PreviewSchemeHandler(QObject* parent = nullptr);

    // A new host serving folder (may be empty: no files) and, when given, document at "/".
    // Returns the host's base address ("tegu-preview://<host>/").
    QUrl addSite(const QString& folder, const std::optional<QByteArray>& document = std::nullopt,
                 const QByteArray& documentMimeType = QByteArray());
    void removeSite(const QUrl& base);

    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    struct Site {
        QString root; // canonical folder, empty when none
        std::optional<QByteArray> document;
        QByteArray documentMimeType;
    };
    QHash<QString, Site> m_sites;
};

// Lets previews reach their own scheme and inline content (data:, blob:, about:), and the
// web only where `reachesRemote`: no file:, qrc: or other local schemes anywhere. A page
// that reads a folder must not reach the web, or it could send the folder away.
class PreviewRequestGuard : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    PreviewRequestGuard(bool reachesRemote, QObject* parent = nullptr);
    static bool allowed(const QUrl& url, bool reachesRemote);
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    bool m_reachesRemote;
};

} // namespace tegu
