#pragma once
// The title and readable text of one web page, cut to a number of characters: either
// straight from a server that offers Markdown, or read out of the page in a hidden page
// after a short, bounded wait. Two empty texts mean nothing could be fetched; a third then
// says why where more is known than that (an untrusted certificate, say).

#include "web/web_page_host.h"
#include "platform/result.h"
#include "state/memory_records.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QTimer;
class QWebEnginePage;

namespace tegu {

class WebConnectionService;
class WebPageHost;
struct WebHTTPReply;

class WebContentService : public QObject, private PageLoadListener {
    Q_OBJECT
public:
    struct Timing {
        int fetchTimeoutMs = 10000; // the web-view path, from the page's setup
        int extractionDelayMs = 3000; // extraction runs by then, loaded or not
        int minDelayMs = 2000; // and never before
        int markdownTimeoutMs = 60000;
        // Waiting for a free page, before the page's setup: long enough for a burst of fifty
        // to be served even when every page runs to its deadline.
        int pageWaitMs = 180000;
    };
    static constexpr int kDefaultMaxLength = 5000;
    static constexpr qint64 kMaxMarkdownBytes = 16 * 1024 * 1024;

    using Completion = std::function<void(const QString& title, const QString& content, const QString& failure)>;

    WebContentService(WebPageHost& host, WebConnectionService& connections, QObject* parent = nullptr);
    WebContentService(WebPageHost& host, WebConnectionService& connections, Timing timing, QObject* parent = nullptr);
    ~WebContentService() override;

    // Any thread; the completion runs exactly once on the main thread. A negative maxLength counts as 0.
    // At most WebPageHost::kMaxLivePages pages live at once; a fetch waits for one at most pageWaitMs.
    // Local addresses are reached only as `access` allows.
    void fetchContent(const QString& url, int maxLength, const std::optional<WebsiteConnection>& connection,
                      bool markdownForAgents, Completion completion, const LocalAccess& access = {});
    // The hidden-page path alone.
    void fetchWithWebView(const QString& url, int maxLength, const std::optional<WebsiteConnection>& connection,
                          Completion completion, const LocalAccess& access = {});

    int openRequestCount() const { return int(m_requests.size()); }

    // The body of the script that strips the page and returns {title, content} as JSON text.
    static QString extractionScript();

private:
    struct Request {
        QWebEnginePage* page = nullptr; // none while waiting for a free page
        QObject* ticket = nullptr; // owns the place in the page queue
        Completion completion;
        QElapsedTimer setUp;
        int maxLength = kDefaultMaxLength;
        QTimer* timeout = nullptr; // the wait for a page, then the fetch's deadline
        QTimer* extraction = nullptr;
    };

    void handleMarkdownResponse(const WebHTTPReply& reply, const QString& address, int maxLength,
                                const std::optional<WebsiteConnection>& connection, Completion completion,
                                const QString& requestId, const LocalAccess& access);
    void startWebViewLoad(const QString& requestId, QWebEnginePage* page, const QUrl& url,
                          const std::optional<WebsiteConnection>& connection);
    void pageDidFinish(const QString& requestId) override;
    void pageDidFail(const QString& requestId, const QString& error, bool provisional,
                     const QString& modelText) override;
    void renderProcessGone(const QString& requestId) override;
    void handleTimeout(const QString& requestId);
    void handleNoFreePage(const QString& requestId);
    void scheduledExtraction(const QString& requestId);
    void executeExtraction(const QString& requestId);
    void handleExtractionResult(const QString& requestId, const Result<QVariant, QString>& result);
    void armExtraction(const QString& requestId, int delayMs, bool scheduled);
    void finish(const QString& requestId, const QString& title, const QString& content,
                const QString& failure = QString());
    void cleanup(const QString& requestId);

    WebPageHost& m_host;
    WebConnectionService& m_connections;
    Timing m_timing;
    QHash<QString, Request> m_requests;
    QNetworkAccessManager* m_network = nullptr;
};

} // namespace tegu
