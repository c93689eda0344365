/*
 * Runs a web query against several search engines and gathers their answers into one completion.
 * searchAllEngines keeps the progress of a run in a shared FanOut; pumpFanOut starts engines up to
 * the limit, and collectEngineResult records an answer and pumps again until the last one is in. A
 * page engine gets an entry in m_requests under a fresh id, and timers, page events and script
 * results find their way back through that id. They race to end the request in answer(), which
 * erases the entry, so a late arrival finds nothing and returns. All of this state is unlocked and
 * relies on staying on the main thread.
 */
#include "web/web_search_service.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/helpers.h"
#include "state/json_codec.h"
#include "web/search_page_scripts.h"
#include "web/web_page_host.h"

#include <QNetworkAccessManager>
#include <QTimer>
#include <QUuid>
#include <QWebEnginePage>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[WebSearch] ");
} // namespace

// State of one run, held by shared_ptr because the posted calls and the engine callbacks outlive
// searchAllEngines. While the pump is idle, next equals inFlight plus answered.
struct WebSearchService::FanOut {
    QString query;
    QList<SearchEngine> engines;
    int resultCount = 0;
    QString excludedHostnames;
    SearchCompletion completion;
    LocalAccess access;
    // Index of the next engine to start; it moves forward even when the engine then fails, so no
    // engine is started twice.
    int next = 0;
    int inFlight = 0;
    int answered = 0;
    // Set while pumpFanOut's loop runs, to turn a nested call into a no-op.
    bool pumping = false;
    QList<WebSearchResult> results;
    QStringList errors;
};

WebSearchService::WebSearchService(WebPageHost& host, QObject* parent) : WebSearchService(host, Timing{}, parent) {}

WebSearchService::WebSearchService(WebPageHost& host, Timing timing, QObject* parent)
    : QObject(parent), m_host(host), m_timing(timing), m_network(new QNetworkAccessManager(this))
{
}

WebSearchService::~WebSearchService()
{
    // The keys are copied first because cleanupSearch erases from m_requests, which would upset a
    // loop over the hash itself. Completions of searches still open are dropped here without being
    // called.
    const QStringList ids = m_requests.keys();
    for (const QString& id : ids)
        cleanupSearch(id);
}

// --- fan-out ----------------------------------------------------------------------------

void WebSearchService::searchAllEngines(const QString& query, const QList<SearchEngine>& engines, int resultCount,
                                        const QString& excludedHostnames, SearchCompletion completion,
                                        const LocalAccess& access)
{
    // Disabled engines are filtered out before anything is counted, so engines.size() is the
    // number of answers the run waits for.
    auto run = std::make_shared<FanOut>();
    for (const SearchEngine& engine : engines) {
        if (engine.isEnabled)
            run->engines.append(engine);
    }
    if (run->engines.isEmpty()) {
        completion(makeErr(WebSearchError::of(WebSearchError::Kind::NoEnabledEngines)));
        return;
    }
    run->query = query;
    run->resultCount = resultCount;
    run->excludedHostnames = excludedHostnames;
    run->completion = std::move(completion);
    run->access = access;
    logLine(kTag + QStringLiteral("Starting concurrent search for query: '") + escapedForLog(query) + QStringLiteral("' with ") +
            QString::number(run->engines.size()) + QStringLiteral(" engines (max concurrent: ") +
            QString::number(kMaxConcurrentSearches) + QStringLiteral("), result count: ") +
            QString::number(resultCount));
    // Engines start from a posted call, so the caller has its own state in order before the first
    // one can answer.
    postToMain(this, [this, run] { pumpFanOut(run); });
}

// Starts engines until three are in flight or none are left. With five engines the first call
// starts 1 to 3 and leaves next at 3; the first two answers then start 4 and 5, and the remaining
// answers find nothing more to start.
void WebSearchService::pumpFanOut(const std::shared_ptr<FanOut>& run)
{
    // An engine that answers at once re-enters here; the outer loop goes on starting engines.
    if (run->pumping)
        return;
    run->pumping = true;
    const int n = int(run->engines.size());
    while (run->inFlight < kMaxConcurrentSearches && run->next < n) {
        // Taken by value because the callback below keeps the engine for its name. The increment
        // happens here, so the log line shows a position counted from 1.
        const SearchEngine engine = run->engines.at(run->next++);
        // Counted before the search starts: an engine answering inside the call below decrements
        // it again, and the loop condition then sees the freed place.
        ++run->inFlight;
        logLine(kTag + QStringLiteral("Searching with engine ") + QString::number(run->next) + QLatin1Char('/') +
                QString::number(n) + QStringLiteral(": ") + engine.name);
        searchWithEngine(run->query, engine, run->resultCount, run->excludedHostnames,
                         [this, run, engine](const Result<WebSearchResult, WebSearchError>& result) {
                             collectEngineResult(run, engine, result);
                         },
                         run->access);
    }
    run->pumping = false;
}

// Takes one engine's answer, good or bad. A failure does not stop the run; it becomes one "name:
// description" line, used if no engine succeeds.
void WebSearchService::collectEngineResult(const std::shared_ptr<FanOut>& run, const SearchEngine& engine,
                                           const Result<WebSearchResult, WebSearchError>& result)
{
    if (result.isErr()) {
        const QString description = result.error().text();
        run->errors.append(engine.name + QStringLiteral(": ") + description);
        logLine(kTag + engine.name + QStringLiteral(" failed: ") + escapedForLog(description));
    } else {
        run->results.append(result.value());
        logLine(kTag + engine.name + QStringLiteral(" returned ") + QString::number(result.value().results.size()) +
                QStringLiteral(" results"));
    }
    --run->inFlight;
    // The last answer ends the run. Comparing answered rather than inFlight matters, since
    // inFlight can drop to zero while engines are still waiting to start.
    if (++run->answered == run->engines.size()) {
        postToMain(this, [this, run] { finishConcurrentSearch(run); });
        return;
    }
    pumpFanOut(run);
}

// One success is enough for the run to succeed: the errors of the other engines are then left to
// the log. An engine that answered with an empty item list counts as a success too. If all failed,
// the caller gets SearchFailed with one line per engine.
void WebSearchService::finishConcurrentSearch(const std::shared_ptr<FanOut>& run)
{
    if (!run->results.isEmpty()) {
        logLine(kTag + QStringLiteral("Total results from ") + QString::number(run->results.size()) +
                QStringLiteral(" engines"));
        run->completion(run->results);
        return;
    }
    run->completion(makeErr(WebSearchError{WebSearchError::Kind::SearchFailed, run->errors.join(QLatin1Char('\n'))}));
}

// --- one engine -------------------------------------------------------------------------

void WebSearchService::searchWithEngine(const QString& query, const SearchEngine& engine, int resultCount,
                                        const QString& excludedHostnames, EngineCompletion completion,
                                        const LocalAccess& access)
{
    // The engine type decides the route: tavily and exa go to searchAPI, and any other type is
    // loaded as a result page.
    const QString type = SearchEngine::rawValue(engine.engineType);
    if (type == QLatin1String("tavily")) {
        searchAPI(APIKind::Tavily, query, engine, resultCount, excludedHostnames, std::move(completion), access);
        return;
    }
    if (type == QLatin1String("exa")) {
        searchAPI(APIKind::Exa, query, engine, resultCount, excludedHostnames, std::move(completion), access);
        return;
    }
    const QString address =
        search_pages::buildEngineSearchURL(query, engine.id, search_engines::pageOrigin(engine));
    const QString requestId = json::uuidText(QUuid::createUuid());
    logLine(kTag + engine.name + QStringLiteral(" - URL: ") + escapedForLog(address) + requestSuffix(requestId));
    searchWithWebView(requestId, address, engine, resultCount, excludedHostnames, std::move(completion), access);
}

// Registers one page search and asks the host for a page. The entry must be in m_requests before
// requestSearchPage runs, because the page callback, the watchdog and the refusal callback all
// look it up by id.
void WebSearchService::searchWithWebView(const QString& requestId, const QString& address, const SearchEngine& engine,
                                         int resultCount, const QString& excludedHostnames,
                                         EngineCompletion completion, const LocalAccess& access)
{
    PageRequest request;
    request.completion = std::move(completion);
    request.engineId = engine.id;
    request.engineName = engine.name;
    request.resultCount = resultCount;
    request.excludedHostnames = excludedHostnames;
    const std::optional<QUrl> url = httpURL(address);
    if (!url) {
        // Answered after this call returns, like every other answer.
        postToMain(this, [completion = std::move(request.completion)] {
            completion(makeErr(WebSearchError::of(WebSearchError::Kind::InvalidURL)));
        });
        return;
    }
    // The watchdog counts from here: a search waiting for a free page is bounded too.
    request.started.start();
    // The ticket stands for this search's place in the page queue. It is kept when the search
    // changes pages, and deleting it in cleanupSearch withdraws the request.
    request.ticket = new QObject(this);
    request.watchdog = startDeadline(this, m_timing.searchTimeoutMs, [this, requestId] { handleSearchTimeout(requestId); });
    // Read before the request is moved into the hash; the local pointer stays usable whatever
    // happens to the entry.
    QObject* ticket = request.ticket;
    m_requests.insert(requestId, std::move(request));
    // An approval of one origin is its engine's page's: the other engines' pages load as they
    // would without it, and hold no document of that origin. One sent there (by its redirect)
    // goes on at the address approved, in a page of the approval.
    LocalAccess pageAccess = access;
    // Applies when access is not allowed in general, an origin is approved, and this engine's
    // address lies outside it. The page is then requested without the origin, while the full
    // approval waits in the entry in case the page is sent there.
    if (!access.allowed && access.origin && !access.covers(*url)) {
        pageAccess.origin.reset();
        m_requests[requestId].approval = access;
        // A refused address inside the approved origin is not passed on as a refusal: it sets
        // sentToApproval, and pageDidFail reads that flag when the load fails. Other refusals, and
        // those after the approval was used up, go to the caller's own callback. The QPointer
        // covers a callback that arrives after the service is gone.
        pageAccess.refused = [self = QPointer<WebSearchService>(this), requestId, access](const QUrl& address) {
            if (self && access.covers(address)) {
                const auto it = self->m_requests.find(requestId);
                if (it != self->m_requests.end() && it->approval) {
                    it->sentToApproval = true;
                    return;
                }
            }
            if (access.refused)
                access.refused(address);
        };
    }
    requestSearchPage(requestId, ticket, *url, std::move(pageAccess));
}

// Used for the first page and again after a switch to the approved address. The callback stores
// the page in the entry before loading, so that events of the load and the cleanup find it there.
void WebSearchService::requestSearchPage(const QString& requestId, QObject* ticket, const QUrl& url, LocalAccess access)
{
    m_host.requestPage(WebProfileKind::Private, {}, ticket, [this, requestId, url](HiddenPage hidden) {
        m_requests[requestId].page = hidden.page;
        startPageSearch(requestId, hidden.page, url);
    }, std::move(access));
}

void WebSearchService::startPageSearch(const QString& requestId, QWebEnginePage* page, const QUrl& url)
{
    // Observing starts before the load, so that no event of this navigation is missed.
    observePageLoad(page, this, this, requestId);
    page->load(url);
}

// Ends the search whatever stage it is in: waiting for a page, loading, in the delay before
// extraction, or running a script.
void WebSearchService::handleSearchTimeout(const QString& requestId)
{
    const auto it = m_requests.constFind(requestId);
    if (it == m_requests.cend())
        return;
    logLine(kTag + it->engineName + QStringLiteral(" - Timeout") + requestSuffix(requestId));
    answer(requestId, makeErr(WebSearchError::of(WebSearchError::Kind::Timeout)));
}

// A finished load is not yet a result: the page gets extractionDelayMs to fill in its list. The
// default of 2000 ms is logged as "2.0s", and the watchdog keeps running meanwhile.
void WebSearchService::pageDidFinish(const QString& requestId)
{
    const auto it = m_requests.constFind(requestId);
    if (it == m_requests.cend())
        return;
    logLine(kTag + it->engineId + QStringLiteral(" - Page loaded, waiting ") +
            QString::number(m_timing.extractionDelayMs / 1000.0, 'f', 1) + QStringLiteral("s before extracting") +
            requestSuffix(requestId));
    // Every finished navigation schedules its own run; one whose request was answered does nothing.
    QTimer::singleShot(m_timing.extractionDelayMs, this, [this, requestId] { runExtractionScript(requestId); });
}

// A failed load normally ends the search with the error's text. The exception is a page that was
// refused the approved origin: the same request then starts over at that origin with the full
// approval.
void WebSearchService::pageDidFail(const QString& requestId, const QString& error, bool provisional,
                                   const QString& /*modelText*/)
{
    const auto it = m_requests.find(requestId);
    if (it == m_requests.end())
        return;
    // Both the flag and the approval are taken out as they are read, so a search can switch once;
    // a failure of the second load is reported as an error.
    if (std::exchange(it->sentToApproval, false)) {
        const LocalAccess approval = *std::exchange(it->approval, std::nullopt);
        logLine(kTag + it->engineName + QStringLiteral(" - Sent to the approved address, loading it") +
                requestSuffix(requestId));
        // Ticket and approval are held in locals because the entry may move or vanish during
        // releasePage. The page pointer is cleared in the same step, so a cleanup running
        // meanwhile cannot release that page a second time. The watchdog is not restarted: both
        // loads share the one time limit.
        QObject* ticket = it->ticket;
        m_host.releasePage(std::exchange(it->page, nullptr)); // may hand pages out: `it` goes
        requestSearchPage(requestId, ticket, *approval.origin, approval);
        return;
    }
    logLine(kTag + (provisional ? QStringLiteral("Provisional navigation failed: ") : QStringLiteral("Navigation failed: ")) +
            escapedForLog(error) + requestSuffix(requestId));
    answer(requestId, makeErr(WebSearchError::underlying(error)));
}

// With its renderer gone the page can run no script, so the search is answered now instead of
// waiting for the watchdog.
void WebSearchService::renderProcessGone(const QString& requestId)
{
    const auto it = m_requests.constFind(requestId);
    if (it == m_requests.cend())
        return;
    logLine(kTag + it->engineId + QStringLiteral(" - Render process terminated") + requestSuffix(requestId));
    answer(requestId, makeErr(WebSearchError::underlying(rendererGoneText())));
}

void WebSearchService::runExtractionScript(const QString& requestId)
{
    const auto it = m_requests.constFind(requestId);
    if (it == m_requests.cend())
        return;
    const QString script = search_pages::buildExtractionScript(it->engineId, it->resultCount, it->excludedHostnames);
    // The script's answer comes through a callback that may run after the service was destroyed;
    // the QPointer is null by then and the answer is dropped.
    QPointer<WebSearchService> self(this);
    WebPageHost::runScript(it->page, script, [self, requestId](const Result<QVariant, QString>& result) {
        if (self)
            self->handleExtractionResult(requestId, result);
    });
}

// Sorts the script's answer into four cases: a script error is passed on, a null value leads to
// logging the page's HTML, a value that is no list gives NoResults, and a list becomes a result.
// An empty list is still a result, with no items.
void WebSearchService::handleExtractionResult(const QString& requestId, const Result<QVariant, QString>& result)
{
    const auto it = m_requests.constFind(requestId);
    if (it == m_requests.cend())
        return;
    // Counted from registration, so it includes the wait for a free page and the extraction delay;
    // with the default timing it is at least about 2 seconds.
    const double duration = it->started.elapsed() / 1000.0;
    const QString engineId = it->engineId;
    if (result.isErr()) {
        logLine(kTag + engineId + QStringLiteral(" - JavaScript error: ") + escapedForLog(result.error())
                + requestSuffix(requestId));
        answer(requestId, makeErr(WebSearchError::underlying(result.error())));
        return;
    }
    const QVariant value = result.value();
    if (!value.isValid() || value.isNull()) {
        logLine(kTag + engineId + QStringLiteral(" - No results found with querySelector, logging HTML") +
                requestSuffix(requestId));
        // The request stays open while the HTML is fetched, and logPageHTML then answers it with
        // NoResults. If that script does not report back, the watchdog still ends the search.
        QPointer<WebSearchService> self(this);
        WebPageHost::runScript(it->page, QStringLiteral("return document.documentElement.outerHTML;"),
                               [self, requestId](const Result<QVariant, QString>& html) {
                                   if (self)
                                       self->logPageHTML(requestId, html);
                               });
        return;
    }
    if (value.typeId() != QMetaType::QVariantList) {
        logLine(kTag + engineId + QStringLiteral(" - Invalid results format") + requestSuffix(requestId));
        answer(requestId, makeErr(WebSearchError::of(WebSearchError::Kind::NoResults)));
        return;
    }
    WebSearchResult found;
    found.engine = engineId;
    found.duration = duration;
    for (const QVariant& entry : value.toList()) {
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap object = entry.toMap();
        const QVariant title = object.value(QStringLiteral("title"));
        const QVariant url = object.value(QStringLiteral("url"));
        // An item without a string title and url is skipped and the rest are kept; a missing
        // description merely becomes empty text.
        if (title.typeId() != QMetaType::QString || url.typeId() != QMetaType::QString)
            continue;
        const QVariant description = object.value(QStringLiteral("description"));
        found.results.append({title.toString(),
                              description.typeId() == QMetaType::QString ? description.toString() : QString(),
                              url.toString()});
    }
    logLine(kTag + engineId + QStringLiteral(" - Extracted ") + QString::number(found.results.size()) +
            QStringLiteral(" results in ") + QString::number(duration, 'f', 2) + QLatin1Char('s') +
            requestSuffix(requestId));
    answer(requestId, found);
}

// The log is a side step: NoResults is answered even when the HTML could not be read. The cut to
// 2000 characters comes before escaping, so the logged text can be longer.
void WebSearchService::logPageHTML(const QString& requestId, const Result<QVariant, QString>& html)
{
    const auto it = m_requests.constFind(requestId);
    if (it == m_requests.cend())
        return;
    if (html.isOk() && html.value().typeId() == QMetaType::QString)
        logLine(kTag + it->engineId + QStringLiteral(" - HTML content:\n") + escapedForLog(html.value().toString().left(2000)) +
                QStringLiteral("...\n"));
    answer(requestId, makeErr(WebSearchError::of(WebSearchError::Kind::NoResults)));
}

bool WebSearchService::answer(const QString& requestId, const Result<WebSearchResult, WebSearchError>& result)
{
    const auto it = m_requests.find(requestId);
    if (it == m_requests.end())
        return false;
    // The completion is moved out because cleanupSearch destroys the entry that holds it. It runs
    // last, when the page has been released and the id is gone, so it may start another search or
    // trigger a late event without meeting this one.
    EngineCompletion completion = std::move(it->completion);
    cleanupSearch(requestId);
    completion(result);
    return true;
}

// Also called for every open id by the destructor; an unknown id does nothing, so repeating the
// call is harmless.
void WebSearchService::cleanupSearch(const QString& requestId)
{
    const auto it = m_requests.find(requestId);
    if (it == m_requests.end())
        return;
    if (it->watchdog) {
        it->watchdog->stop();
        // Deleted later rather than at once, because a timeout reaches this point from inside the
        // watchdog's own callback.
        it->watchdog->deleteLater();
    }
    delete it->ticket; // a search still waiting for a page leaves the queue
    QWebEnginePage* page = it->page;
    // The entry goes before the page is released: releasePage may hand the page to a waiting
    // search, whose callback writes to m_requests and could invalidate the iterator.
    m_requests.erase(it);
    m_host.releasePage(page);
}

} // namespace tegu
