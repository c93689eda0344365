#pragma once
// One web search across every enabled engine: page engines read their result page in a
// hidden page, API engines (tavily, exa) post to their endpoint. At most three engines run
// at once; the answer lists one result per engine that succeeded, in finishing order.
// Everything runs on the main thread.

#include "web/web_page_host.h"
#include "web/web_search_types.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QTimer;
class QWebEnginePage;

namespace tegu {

class WebPageHost;

class WebSearchService : public QObject, private PageLoadListener {
    Q_OBJECT
public:
    struct Timing {
        int searchTimeoutMs = 10000; // watchdog of one page search
        int extractionDelayMs = 2000; // wait after the page has loaded
        int apiTimeoutMs = 60000; // whole API request
    };
    static constexpr int kMaxConcurrentSearches = 3;
    static constexpr qint64 kMaxAPIReplyBytes = 16 * 1024 * 1024;

    explicit WebSearchService(WebPageHost& host, QObject* parent = nullptr);
    WebSearchService(WebPageHost& host, Timing timing, QObject* parent = nullptr);
    ~WebSearchService() override;

    // Answers exactly once, on the main thread; with no enabled engine at once on the caller's.
    // Local addresses are reached only as `access` allows; an approval of one origin goes to the
    // page of the engine whose address is of that origin, or that was sent there (which then
    // loads the address approved), only.
    void searchAllEngines(const QString& query, const QList<SearchEngine>& engines, int resultCount,
                          const QString& excludedHostnames, SearchCompletion completion,
                          const LocalAccess& access = {});
    // One engine; the completion runs exactly once on the main thread.
    void searchWithEngine(const QString& query, const SearchEngine& engine, int resultCount,
                          const QString& excludedHostnames, EngineCompletion completion,
                          const LocalAccess& access = {});

    int openPageSearchCount() const { return int(m_requests.size()); }

private:
    struct FanOut;
    struct PageRequest {
        QWebEnginePage* page = nullptr; // none while waiting for a free page
        QObject* ticket = nullptr; // owns the place in the page queue
        EngineCompletion completion;
        QElapsedTimer started;
        QString engineId;
        QString engineName;
        int resultCount = 0;
        QString excludedHostnames;
        QTimer* watchdog = nullptr;
        std::optional<LocalAccess> approval; // held back from this engine's page
        bool sentToApproval = false;         // its page was sent to the approved origin
    };
    enum class APIKind { Tavily, Exa };

    void pumpFanOut(const std::shared_ptr<FanOut>& run);
    void collectEngineResult(const std::shared_ptr<FanOut>& run, const SearchEngine& engine,
                             const Result<WebSearchResult, WebSearchError>& result);
    void finishConcurrentSearch(const std::shared_ptr<FanOut>& run);

    void searchWithWebView(const QString& requestId, const QString& address, const SearchEngine& engine,
                           int resultCount, const QString& excludedHostnames, EngineCompletion completion,
                           const LocalAccess& access);
    void requestSearchPage(const QString& requestId, QObject* ticket, const QUrl& url, LocalAccess access);
    void startPageSearch(const QString& requestId, QWebEnginePage* page, const QUrl& url);
    void handleSearchTimeout(const QString& requestId);
    void pageDidFinish(const QString& requestId) override;
    void pageDidFail(const QString& requestId, const QString& error, bool provisional,
                     const QString& modelText) override;
    void renderProcessGone(const QString& requestId) override;
    void runExtractionScript(const QString& requestId);
    void handleExtractionResult(const QString& requestId, const Result<QVariant, QString>& result);
    void logPageHTML(const QString& requestId, const Result<QVariant, QString>& result);
    // Answers the request once and cleans it up; false when it was answered already.
    bool answer(const QString& requestId, const Result<WebSearchResult, WebSearchError>& result);
    void cleanupSearch(const QString& requestId);

    void searchAPI(APIKind kind, const QString& query, const SearchEngine& engine, int resultCount,
                   const QString& excludedHostnames, EngineCompletion completion, const LocalAccess& access);

    WebPageHost& m_host;
    Timing m_timing;
    QHash<QString, PageRequest> m_requests;
    QNetworkAccessManager* m_network = nullptr;
};

} // namespace tegu
