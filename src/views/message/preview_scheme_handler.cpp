/*
 * Answers a web view's requests for the preview scheme from a table keyed by host. addSite files a
 * folder and an optional in-memory document under a fresh host and returns its base URL.
 * requestStarted looks that host up, checks who is asking, then sends the document or a file that
 * resolve finds inside the folder. After removeSite, new requests for the host fail as not found.
 * The request guard works apart from the table and judges a URL by its scheme alone.
 */
#include "views/message/preview_scheme_handler.h"

#include "platform/log.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUuid>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[HTMLPreview] ");
} // namespace

const QByteArray PreviewSchemeHandler::kScheme = QByteArrayLiteral("tegu-preview");

void PreviewSchemeHandler::registerScheme()
{
    // schemeByName returns a scheme with an empty name when none is registered, so only a repeated
    // call returns here.
    if (QWebEngineUrlScheme::schemeByName(kScheme).name() == kScheme)
        return;
    QWebEngineUrlScheme scheme(kScheme);
    // Host syntax means a host without a port, so the host alone separates one preview's origin
    // from another's.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Pages fetch their own data files; the handler still refuses other origins.
    scheme.setFlags(QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

std::optional<QString> PreviewSchemeHandler::resolve(const QString& root, const QString& urlPath)
{
    // An empty root means a site without a folder, for which no path resolves.
    if (root.isEmpty() || !urlPath.startsWith(QLatin1Char('/')))
        return std::nullopt;
    // Decoding comes before the checks, so escaped separators and dots are judged in their final
    // form: "/a%2F..%2Fb" becomes "a/../b" and is refused for its ".." segment.
    const QString relative = QUrl::fromPercentEncoding(urlPath.mid(1).toUtf8());
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')) || relative.contains(QChar(0)))
        return std::nullopt;
    // Empty segments are refused as well, so neither "a//b" nor "docs/" resolves.
    for (const QString& segment : relative.split(QLatin1Char('/')))
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return std::nullopt;
    // Symlinks resolve before the containment test, so one that points out is refused.
    const QFileInfo target(root + QLatin1Char('/') + relative);
    // pathBelow is also empty for a missing file, which has no canonical path; isFile then rules
    // out folders.
    if (pathBelow(root, target.filePath()).isEmpty() || !target.isFile())
        return std::nullopt;
    return target.canonicalFilePath();
}

QString PreviewSchemeHandler::pathBelow(const QString& root, const QString& file)
{
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QString canonicalFile = QFileInfo(file).canonicalFilePath();
    if (canonicalRoot.isEmpty() || canonicalFile.isEmpty())
        return QString();
    // The closing slash keeps siblings out: with the root "/a/site", the file "/a/site2/x" does
    // not start with "/a/site/".
    const QString prefix = canonicalRoot.endsWith(QLatin1Char('/')) ? canonicalRoot : canonicalRoot + QLatin1Char('/');
    return canonicalFile.startsWith(prefix) ? canonicalFile.mid(prefix.size()) : QString();
}

PreviewSchemeHandler::PreviewSchemeHandler(QObject* parent) : QWebEngineUrlSchemeHandler(parent) {}

QUrl PreviewSchemeHandler::addSite(const QString& folder, const std::optional<QByteArray>& document,
                                   const QByteArray& documentMimeType)
{
    // Id128 gives 32 lower-case hex digits without braces or hyphens. QUrl lower-cases hosts, so
    // the key still matches when a request brings it back.
    const QString host = QUuid::createUuid().toString(QUuid::Id128);
    Site site;
    // A folder that does not exist has no canonical path, so its site ends up without files.
    site.root = folder.isEmpty() ? QString() : QFileInfo(folder).canonicalFilePath();
    site.document = document;
    site.documentMimeType = documentMimeType;
    m_sites.insert(host, site);
    QUrl base;
    base.setScheme(QString::fromLatin1(kScheme));
    base.setHost(host);
    base.setPath(QStringLiteral("/"));
    return base;
}

void PreviewSchemeHandler::removeSite(const QUrl& base)
{
    m_sites.remove(base.host());
}

void PreviewSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QUrl url = job->requestUrl();
    const auto site = m_sites.constFind(url.host());
    if (site == m_sites.cend()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // Only the preview's own pages (or the window itself, which has no initiator) may read it.
    const QUrl initiator = job->initiator();
    // The host must match too: another preview shares the scheme but not the host.
    const bool ownPage = initiator.scheme() == QLatin1String(kScheme) && initiator.host() == url.host();
    if ((!initiator.isEmpty() && !ownPage) || job->requestMethod() != QByteArrayLiteral("GET")) {
        logLine(kTag + QStringLiteral("拒绝请求: ") + urlForLog(url) + QStringLiteral(" 来自 ") + urlForLog(initiator));
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // Kept encoded because resolve decodes it; decoding twice would turn "%2541" into "A".
    const QString path = url.path(QUrl::FullyEncoded);
    // Without a document, "/" goes on to resolve and is refused there, since nothing follows the
    // slash.
    if (site->document && (path.isEmpty() || path == QLatin1String("/"))) {
        // The job is the parent because the reply is read after this function returns; the buffer
        // goes away with the job.
        auto* buffer = new QBuffer(job);
        buffer->setData(*site->document);
        job->reply(site->documentMimeType, buffer);
        return;
    }
    const std::optional<QString> file = resolve(site->root, path);
    if (!file) {
        logLine(kTag + QStringLiteral("拒绝访问: ") + escapedForLog(path));
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    auto* device = new QFile(*file, job);
    // A file that resolves can still fail to open, for example for lack of read permission.
    if (!device->open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    job->reply(QMimeDatabase().mimeTypeForFile(*file).name().toUtf8(), device);
}

PreviewRequestGuard::PreviewRequestGuard(bool reachesRemote, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent), m_reachesRemote(reachesRemote)
{
}

bool PreviewRequestGuard::allowed(const QUrl& url, bool reachesRemote)
{
    static const QStringList local = {QStringLiteral("data"), QStringLiteral("blob"), QStringLiteral("about"),
                                      QString::fromLatin1(PreviewSchemeHandler::kScheme)};
    static const QStringList remote = {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("ws"),
                                       QStringLiteral("wss")};
    const QString scheme = url.scheme().toLower();
    return local.contains(scheme) || (reachesRemote && remote.contains(scheme));
}

void PreviewRequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    if (!allowed(info.requestUrl(), m_reachesRemote)) {
        logLine(kTag + QStringLiteral("拒绝请求: ") + urlForLog(info.requestUrl()));
        info.block(true);
    }
}

} // namespace tegu
