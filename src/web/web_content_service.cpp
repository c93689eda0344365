/*
 * Fetches the readable text of a web address and hands title, content and a failure text to a
 * completion. If asked for, a plain request for Markdown is tried first; when its reply is not
 * usable, the address is loaded in a hidden page and a script extracts the text. Each page fetch
 * is an entry in m_requests under its own id, and later steps carry the id and look it up again,
 * because a timeout, a failure or a result may have ended the fetch meanwhile. finish() delivers
 * the outcome of a page fetch, and cleanup() releases what it held.
 */
#include "web/web_content_service.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/text.h"
#include "state/helpers.h"
#include "state/json_codec.h"
#include "web/web_connection_service.h"
#include "web/web_http.h"
#include "web/web_page_host.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <QUuid>
#include <QWebEnginePage>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[WebContent] ");
// Lengths are counted in graphemes, the unit the text is cut by, so the logged numbers can be
// compared with maxLength.
void logCut(const QString& title, const QString& content, const QString& cut, int maxLength, const QString& requestId)
{
    logLine(kTag + QStringLiteral("页面标题: '") + escapedForLog(title) + QLatin1Char('\''));
    logLine(kTag + QStringLiteral("原始内容长度: ") + QString::number(text::graphemeCount(content)) +
            QStringLiteral(" 字符"));
    logLine(kTag + QStringLiteral("截断后长度: ") + QString::number(text::graphemeCount(cut)) +
            QStringLiteral(" 字符 (最大: ") + QString::number(maxLength) + QLatin1Char(')'));
    logLine(kTag + QStringLiteral("[Request: ") + escapedForLog(requestId) + QLatin1Char(']'));
}
} // namespace

WebContentService::WebContentService(WebPageHost& host, WebConnectionService& connections, QObject* parent)
    : WebContentService(host, connections, Timing{}, parent)
{
}

WebContentService::WebContentService(WebPageHost& host, WebConnectionService& connections, Timing timing,
                                     QObject* parent)
    : QObject(parent), m_host(host), m_connections(connections), m_timing(timing),
      m_network(new QNetworkAccessManager(this))
{
}

WebContentService::~WebContentService()
{
    // The ids are copied because cleanup() erases from the map. Completions of fetches still
    // running are dropped, not called.
    const QStringList ids = m_requests.keys();
    for (const QString& id : ids)
        cleanup(id);
}

// Picks the path. The Markdown attempt has no entry in m_requests and is bounded by its own
// timeout alone; if the service goes away during it, the completion is not called.
void WebContentService::fetchContent(const QString& url, int maxLength,
                                     const std::optional<WebsiteConnection>& connection, bool markdownForAgents,
                                     Completion completion, const LocalAccess& access)
{
    // A negative limit is treated as 0, so both paths cut with a valid length.
    maxLength = std::max(maxLength, 0);
    // Names only this call and its Markdown attempt in the log. fetchWithWebView makes an id of
    // its own, so a fallback continues under another one.
    const QString requestId = json::uuidText(QUuid::createUuid());
    const QString address = upgradeToHTTPS(url);
    const bool connected = connection && connection->isConnected;
    logLine(kTag + QStringLiteral("========== 开始获取网页内容 =========="));
    logLine(kTag + QStringLiteral("访问地址: ") + escapedForLog(address));
    logLine(kTag + QStringLiteral("最大长度: ") + QString::number(maxLength) + QStringLiteral(" 字符"));
    logLine(kTag + QStringLiteral("连接状态: ") + (connected ? QStringLiteral("已连接") : QStringLiteral("未连接")));
    logLine(kTag + QStringLiteral("Markdown for Agents: ") +
            (markdownForAgents ? QStringLiteral("true") : QStringLiteral("false")));
    logLine(kTag + QStringLiteral("超时时间: ") + secondsText(m_timing.fetchTimeoutMs / 1000.0) + QStringLiteral(" 秒"));
    logLine(kTag + QStringLiteral("JS等待时间: ") + secondsText(m_timing.extractionDelayMs / 1000.0) +
            QStringLiteral(" 秒"));
    logLine(kTag + QStringLiteral("最小延迟时间: ") + secondsText(m_timing.minDelayMs / 1000.0) + QStringLiteral(" 秒"));
    logLine(kTag + QStringLiteral("请求ID: ") + escapedForLog(requestId));
    logLine(kTag + QStringLiteral("=================================="));

    const std::optional<QUrl> parsed = httpURL(address);
    // An address that is not http or https goes this way too: fetchWithWebView rejects it and
    // answers with empty strings.
    if (!markdownForAgents || !parsed) {
        fetchWithWebView(address, maxLength, connection, std::move(completion), access);
        return;
    }
    // The network manager lives on the main thread; so does everything after this hop.
    QPointer<WebContentService> self(this);
    postToMain(this, [self, address, url = *parsed, maxLength, connection, requestId, access,
                      completion = std::move(completion)]() mutable {
        if (!self)
            return;
        QNetworkRequest request(url);
        request.setRawHeader("Accept", "text/markdown");
        logLine(kTag + QStringLiteral("发送 Markdown for Agents 请求，Accept: text/markdown") + requestSuffix(requestId));
        sendBoundedRequest(self->m_network, request, false, {}, kMaxMarkdownBytes, self->m_timing.markdownTimeoutMs,
                           self, access,
                           [self, address, maxLength, connection, requestId, access,
                            completion = std::move(completion)](const WebHTTPReply& reply) mutable {
                               if (self)
                                   self->handleMarkdownResponse(reply, address, maxLength, connection,
                                                                std::move(completion), requestId, access);
                           });
    });
}

// The reply is used only if it arrived, carries the x-markdown-tokens header and decodes as UTF-8.
// Otherwise the completion moves on to fetchWithWebView, except for a refused local address. The
// status is logged but does not decide.
void WebContentService::handleMarkdownResponse(const WebHTTPReply& reply, const QString& address, int maxLength,
                                               const std::optional<WebsiteConnection>& connection,
                                               Completion completion, const QString& requestId,
                                               const LocalAccess& access)
{
    if (!reply.transportError.isEmpty()) {
        logLine(kTag + QStringLiteral("Markdown 请求失败: ") + escapedForLog(reply.transportError) + requestSuffix(requestId));
        // A refused address is refused on the page path too: no second try.
        if (reply.localAddressRefused)
            completion(QString(), QString(), QString());
        else
            fetchWithWebView(address, maxLength, connection, std::move(completion), access);
        return;
    }
    logLine(kTag + QStringLiteral("Markdown 请求响应状态: ") + QString::number(reply.status.value_or(0)) +
            requestSuffix(requestId));
    // The header is what tells Markdown from an ordinary page: a server that ignores the Accept
    // header would answer with HTML here.
    if (!reply.header("x-markdown-tokens")) {
        logLine(kTag + QStringLiteral("未检测到 x-markdown-tokens 头，回退到 WebView 方式") + requestSuffix(requestId));
        fetchWithWebView(address, maxLength, connection, std::move(completion), access);
        return;
    }
    logLine(kTag + QStringLiteral("检测到 x-markdown-tokens 头，使用 Markdown 内容") + requestSuffix(requestId));
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString body = decoder.decode(reply.body);
    // Invalid bytes would turn into replacement characters in the text, so the page path gets its
    // turn instead.
    if (decoder.hasError()) {
        fetchWithWebView(address, maxLength, connection, std::move(completion), access);
        return;
    }
    const std::optional<QByteArray> titleHeader = reply.header("X-Title");
    const QString title = titleHeader ? QString::fromUtf8(*titleHeader) : QStringLiteral("Markdown Content");
    const QString content = text::graphemePrefix(body, maxLength);
    logLine(kTag + QStringLiteral("✅ 成功获取 Markdown 内容"));
    logCut(title, body, content, maxLength, requestId);
    completion(title, content, QString());
}

// Registers the fetch, queues for a hidden page and starts the load once one is granted. Two
// deadlines follow each other in the same field: one for the wait, then one for the load.
void WebContentService::fetchWithWebView(const QString& url, int maxLength,
                                         const std::optional<WebsiteConnection>& connection, Completion completion,
                                         const LocalAccess& access)
{
    const QString requestId = json::uuidText(QUuid::createUuid());
    QPointer<WebContentService> self(this);
    postToMain(this, [self, requestId, url, maxLength, connection, access,
                      completion = std::move(completion)]() mutable {
        if (!self)
            return;
        const std::optional<QUrl> parsed = httpURL(url);
        if (!parsed) {
            logLine(kTag + QStringLiteral("❌ 无效的URL") + requestSuffix(requestId));
            completion(QString(), QString(), QString());
            return;
        }
        // Waiting for a free page has a bound of its own; the fetch's deadline starts with its
        // page, so that the fetches queued behind a burst are not timed out unloaded.
        Request request;
        request.completion = std::move(completion);
        request.maxLength = maxLength;
        // Stands for the place in the queue. It is the context of the page request, so deleting it
        // in cleanup() withdraws a request that is still waiting.
        request.ticket = new QObject(self);
        request.timeout = startDeadline(self, self->m_timing.pageWaitMs,
                                        [service = self.data(), requestId] { service->handleNoFreePage(requestId); });
        QObject* ticket = request.ticket;
        // Has to be in the map before the page is asked for, because the grant looks the request
        // up by its id.
        self->m_requests.insert(requestId, std::move(request));
        // A connection's login lives in the persistent profile; every other page stays private.
        const bool inject = connection && connection->isConnected;
        self->m_host.requestPage(inject ? WebProfileKind::Persistent : WebProfileKind::Private, {}, ticket,
                                 [self, requestId, url = *parsed, connection](HiddenPage hidden) {
                                     // Relies on the ticket: once the request is cleaned up the
                                     // ticket is gone and this callback no longer runs. Without
                                     // that, operator[] would create an empty request and the next
                                     // line would use its missing timer.
                                     Request& granted = self->m_requests[requestId];
                                     granted.timeout->stop();
                                     granted.timeout->deleteLater();
                                     granted.timeout = startDeadline(self, self->m_timing.fetchTimeoutMs,
                                                                     [service = self.data(), requestId] {
                                                                         service->handleTimeout(requestId);
                                                                     });
                                     granted.page = hidden.page;
                                     // The minimum delay is measured from here, so time spent in
                                     // the queue does not count towards it.
                                     granted.setUp.start();
                                     self->startWebViewLoad(requestId, hidden.page, url, connection);
                                 }, access);
    });
}

void WebContentService::startWebViewLoad(const QString& requestId, QWebEnginePage* page, const QUrl& url,
                                         const std::optional<WebsiteConnection>& connection)
{
    logLine(kTag + QStringLiteral("✓ URL有效，已创建WebView") + requestSuffix(requestId));
    // Set up before anything is loaded, so that an early failure is reported too.
    observePageLoad(page, this, this, requestId);

    if (connection && connection->isConnected) {
        logLine(kTag + QStringLiteral("📝 注入连接数据到WebView..."));
        QPointer<WebContentService> self(this);
        m_connections.injectConnection(page, *connection, [self, requestId, url] {
            if (!self)
                return;
            // Writing the cookies can take a second for each one, so the fetch may have timed out
            // and given its page back by now.
            const auto it = self->m_requests.constFind(requestId);
            if (it == self->m_requests.cend())
                return;
            logLine(kTag + QStringLiteral("✓ 连接数据注入完成，开始加载页面") + requestSuffix(requestId));
            it->page->load(url);
        });
    } else {
        logLine(kTag + QStringLiteral("🌐 开始加载页面（无连接数据）") + requestSuffix(requestId));
        page->load(url);
    }

    // Armed now and not at the end of loading, so a page that never finishes is still read. If the
    // login is still being written when it fires, the script finds the blank page and the fetch
    // goes on waiting.
    armExtraction(requestId, m_timing.extractionDelayMs, true);
}

// Keeps one pending extraction per request by replacing the former timer. The request must exist.
// `scheduled` marks the regular attempt, which differs from a postponed one only in its log line.
void WebContentService::armExtraction(const QString& requestId, int delayMs, bool scheduled)
{
    Request& request = m_requests[requestId];
    // Not deleted on the spot, because this may be running inside that very timer's timeout.
    if (request.extraction)
        request.extraction->deleteLater();
    request.extraction = new QTimer(this);
    request.extraction->setSingleShot(true);
    connect(request.extraction, &QTimer::timeout, this, [this, requestId, scheduled] {
        if (scheduled)
            scheduledExtraction(requestId);
        else
            executeExtraction(requestId);
    });
    request.extraction->start(delayMs);
}

void WebContentService::pageDidFinish(const QString& requestId)
{
    const auto it = m_requests.find(requestId);
    if (it == m_requests.end())
        return;
    logLine(kTag + QStringLiteral("✓ 页面加载完成") + requestSuffix(requestId));
    const double t = it->setUp.elapsed() / 1000.0;
    const double minDelay = m_timing.minDelayMs / 1000.0;
    // Returning is enough, since a timer is still pending: either the regular one has not fired,
    // or it fired too early and executeExtraction armed another for the rest of the delay.
    if (t < minDelay) {
        logLine(kTag + QStringLiteral("⏳ 页面加载完成但未达到最小延迟时间，还需等待 ") + secondsText(minDelay - t) +
                QLatin1Char('s') + requestSuffix(requestId));
        return;
    }
    logLine(kTag + QStringLiteral("✓ 已达到最小延迟时间 (") + secondsText(t) + QStringLiteral("s)，立即执行JavaScript") +
            requestSuffix(requestId));
    executeExtraction(requestId);
    // Looked up again because the extraction may have ended the request, which would leave the
    // earlier iterator invalid. If it is still there, the pending timer is dropped so that the
    // page is not read a second time.
    const auto again = m_requests.find(requestId);
    if (again != m_requests.end() && again->extraction) {
        again->extraction->stop();
        again->extraction->deleteLater();
        again->extraction = nullptr;
    }
}

void WebContentService::scheduledExtraction(const QString& requestId)
{
    logLine(kTag + QStringLiteral("🔍 延迟 ") + secondsText(m_timing.extractionDelayMs / 1000.0) +
            QStringLiteral(" 秒后执行JavaScript提取内容") + requestSuffix(requestId));
    executeExtraction(requestId);
}

// Reached from both timers and from the end of loading. It holds the minimum delay for all of
// them, which gives the page's scripts time to fill in text after the load.
void WebContentService::executeExtraction(const QString& requestId)
{
    const auto it = m_requests.constFind(requestId);
    if (it == m_requests.cend()) {
        logLine(kTag + QStringLiteral("❌ 请求已被清理或已超时") + requestSuffix(requestId));
        return;
    }
    const double t = it->setUp.elapsed() / 1000.0;
    const double minDelay = m_timing.minDelayMs / 1000.0;
    if (t < minDelay) {
        logLine(kTag + QStringLiteral("⏳ 还未达到最小延迟时间 (") + secondsText(t) + QStringLiteral("s < ") +
                secondsText(minDelay) + QStringLiteral("s)，延迟执行") + requestSuffix(requestId));
        // Waits for the remainder, rounded to whole milliseconds: with a minimum of 2 s and 1.25 s
        // elapsed it is 750. Should the timer fire slightly early, the check above arms it once
        // more.
        armExtraction(requestId, int((minDelay - t) * 1000.0 + 0.5), false);
        return;
    }
    QPointer<WebContentService> self(this);
    // The answer may come after the request has ended, so only the id is handed on, not the
    // iterator.
    WebPageHost::runScript(it->page, extractionScript(), [self, requestId](const Result<QVariant, QString>& result) {
        if (self)
            self->handleExtractionResult(requestId, result);
    });
}

// Ends the fetch with the text, or with empty strings when the script failed or its answer cannot
// be read. In two cases it returns without ending it: the request stays in the map and a later
// event has to answer.
void WebContentService::handleExtractionResult(const QString& requestId, const Result<QVariant, QString>& result)
{
    const auto it = m_requests.constFind(requestId);
    if (it == m_requests.cend()) {
        logLine(kTag + QStringLiteral("❌ 请求已被清理") + requestSuffix(requestId));
        return;
    }
    if (result.isErr()) {
        logLine(kTag + QStringLiteral("❌ JavaScript执行错误: ") + escapedForLog(result.error()) + requestSuffix(requestId));
        finish(requestId, {}, {});
        return;
    }
    const QVariant value = result.value();
    QJsonObject object;
    // Any other type leaves the object empty, as malformed JSON does, so both fail the check for
    // title and content below.
    if (value.typeId() == QMetaType::QString)
        object = QJsonDocument::fromJson(value.toString().toUtf8()).object();
    const QJsonValue title = object.value(QStringLiteral("title"));
    const QJsonValue content = object.value(QStringLiteral("content"));
    if (!title.isString() || !content.isString()) {
        logLine(kTag + QStringLiteral("❌ 无法解析提取的内容") + requestSuffix(requestId));
        if (value.isValid() && !value.isNull()) {
            logLine(kTag + QStringLiteral("返回结果类型: ") + QString::fromLatin1(value.typeName()));
            logLine(kTag + QStringLiteral("返回结果: ") + escapedForLog(value.toString()));
        }
        finish(requestId, {}, {});
        return;
    }
    if (object.value(QStringLiteral("blank")).toBool()) {
        // Nothing of the address has arrived yet, or only its reply's head (a slow server, a busy
        // machine): its text is not an empty page. The load's end, its failure or the deadline answers.
        logLine(kTag + QStringLiteral("⏳ 页面尚未开始显示，等待加载完成") + requestSuffix(requestId));
        return;
    }
    if (object.value(QStringLiteral("errorPage")).toBool()) {
        // The engine's own page for a failed load, read before its failure was reported: that
        // report (or the deadline) answers, not the error page's text.
        logLine(kTag + QStringLiteral("⏳ 页面加载失败，等待失败报告") + requestSuffix(requestId));
        return;
    }
    // Cutting by graphemes does not split a combined character. The script's heading line with
    // title and address is part of the content and uses up some of the limit.
    const QString cut = text::graphemePrefix(content.toString(), it->maxLength);
    logLine(kTag + QStringLiteral("✅ 成功提取内容"));
    logCut(title.toString(), content.toString(), cut, it->maxLength, requestId);
    finish(requestId, title.toString(), cut);
}

// `provisional` only chooses the log text. `modelText` reaches the completion as its third
// argument, which is empty on the other paths.
void WebContentService::pageDidFail(const QString& requestId, const QString& error, bool provisional,
                                    const QString& modelText)
{
    if (!m_requests.contains(requestId))
        return;
    logLine(kTag + (provisional ? QStringLiteral("❌ 初步导航失败: ") : QStringLiteral("❌ 页面加载失败: ")) + escapedForLog(error) +
            requestSuffix(requestId));
    finish(requestId, {}, {}, modelText);
}

void WebContentService::renderProcessGone(const QString& requestId)
{
    if (!m_requests.contains(requestId))
        return;
    // Answered at once, because a page without its renderer can no longer run the extraction
    // script and the caller would otherwise wait for the deadline.
    logLine(kTag + QStringLiteral("❌ ") + rendererGoneText() + requestSuffix(requestId));
    finish(requestId, {}, {});
}

void WebContentService::handleTimeout(const QString& requestId)
{
    logLine(kTag + QStringLiteral("⏱️ 超时 - ") + secondsText(m_timing.fetchTimeoutMs / 1000.0) +
            QStringLiteral("秒内未获取到内容") + requestSuffix(requestId));
    if (m_requests.contains(requestId))
        finish(requestId, {}, {});
    cleanup(requestId);
}

// Can only fire while the request is queued, as the grant stops this timer. No page has been
// loaded, so there is nothing to extract.
void WebContentService::handleNoFreePage(const QString& requestId)
{
    logLine(kTag + QStringLiteral("⏱️ 等待空闲网页超时 - ") + secondsText(m_timing.pageWaitMs / 1000.0) +
            QStringLiteral("秒内没有空闲的网页（同时最多 ") + QString::number(WebPageHost::kMaxLivePages) +
            QStringLiteral(" 个），页面未加载") + requestSuffix(requestId));
    finish(requestId, {}, {});
}

// Several events may try to end the same fetch. The first one takes it out of the map and the
// others find nothing, so the completion runs once.
void WebContentService::finish(const QString& requestId, const QString& title, const QString& content,
                               const QString& failure)
{
    const auto it = m_requests.find(requestId);
    if (it == m_requests.end())
        return;
    // Taken out before cleanup() erases the request, and called last, so that a completion which
    // starts another fetch finds the page already given back.
    Completion completion = std::move(it->completion);
    cleanup(requestId);
    completion(title, content, failure);
}

// Frees what a request holds without telling the caller. An id that is already gone is ignored, so
// calling it twice does no harm.
void WebContentService::cleanup(const QString& requestId)
{
    const auto it = m_requests.find(requestId);
    if (it == m_requests.end())
        return;
    for (QTimer* timer : {it->timeout, it->extraction}) {
        // The extraction timer does not exist until the load has started.
        if (timer) {
            timer->stop();
            timer->deleteLater();
        }
    }
    delete it->ticket; // a request still waiting for a page leaves the queue
    // Copied out because the iterator is invalid after the erase. Erasing first means that
    // anything set off by the release no longer finds this request.
    QWebEnginePage* page = it->page;
    m_requests.erase(it);
    m_host.releasePage(page);
}

// The script removes and rewrites elements in the live document, so it suits only a hidden page
// that is given back after its text has been read. It answers with JSON text, which
// handleExtractionResult parses.
QString WebContentService::extractionScript()
{
    // Links are rewritten before the text is read, since textContent would lose their targets: a
    // link "Doc" to "/a" becomes "[Doc](...)" with the full address, as a.href is already
    // resolved. The first selector whose element has text wins, and the whole body is the
    // fallback. Runs of blank space around line breaks shrink to one break, so "a", two empty
    // lines and "b" become two lines. `blank` is worked out before the heading is put in front,
    // because after that the content is never empty.
    return QStringLiteral(R"JS(var title = document.title || '';
var drop = document.querySelectorAll('script, style, noscript, form, iframe, header, footer, nav');
for (var i = 0; i < drop.length; i++) drop[i].remove();
['nav', 'nav1', 'nav2', 'nav3', 'navbar', 'footer'].forEach(function (name) {
    var found = document.querySelectorAll('.' + name + ', #' + name);
    for (var k = 0; k < found.length; k++) found[k].remove();
});
var links = document.querySelectorAll('a');
for (var j = 0; j < links.length; j++) {
    var a = links[j];
    if (a.innerHTML && a.href) a.innerHTML = '[' + a.innerHTML + '](' + a.href + ')';
}
var content = '';
var selectors = ['article', '.article', '.article-content', '.main-content', '.application-main', '.main', '#root'];
for (var s = 0; s < selectors.length; s++) {
    var el = document.querySelector(selectors[s]);
    if (el && (el.textContent || '').trim()) { content = el.textContent.trim(); break; }
}
if (!content && document.body) content = (document.body.textContent || '').trim();
content = content.replace(/(\s*\n\s*){1,}/g, '\n').trim();
var blank = location.href === 'about:blank' || (!content && !title && document.readyState === 'loading');
content = '当前页面“' + title + '”的地址为 (' + location.href + ')，内容如下：\n' + content;
return JSON.stringify({ title: title, content: content, errorPage: location.protocol === 'chrome-error:',
                        blank: blank });)JS");
}

} // namespace tegu
