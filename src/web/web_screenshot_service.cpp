/*
 * Turns a web address into the path of a PNG by taking one borrowed page through load, render
 * wait, optional scroll and snapshot. Open requests live in m_requests under their id, and each
 * delayed step looks its id up again, because a timeout, a failed load or an earlier snapshot may
 * have ended the request meanwhile. Whatever ends a request first moves the completion out, drops
 * the entry through cleanup and only then answers. Encoding and writing the picture happen in the
 * background, after the page has been given back.
 */
#include "web/web_screenshot_service.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/cache_manager.h"
#include "state/helpers.h"
#include "state/json_codec.h"
#include "web/web_page_host.h"

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[WebScreenshot] ");
} // namespace

WebScreenshotService::WebScreenshotService(WebPageHost& host, CacheManager& cache, QObject* parent)
    : WebScreenshotService(host, cache, Timing{}, parent)
{
}

WebScreenshotService::WebScreenshotService(WebPageHost& host, CacheManager& cache, Timing timing, QObject* parent)
    : QObject(parent), m_host(host), m_cache(cache), m_timing(timing)
{
}

WebScreenshotService::~WebScreenshotService()
{
    // The loop runs over a copy of the keys, since cleanup erases from m_requests.
    const QStringList ids = m_requests.keys();
    for (const QString& id : ids)
        cleanup(id);
}

// The id is made before the hop to the main thread, so that these first log lines can be matched
// with those of the later steps. The arguments are copied into the posted call because the
// references may be gone when it runs.
void WebScreenshotService::captureScreenshot(const QString& url, int width, int height, int scrollDistance,
                                             const QUuid& sessionId, Completion completion,
                                             const LocalAccess& access)
{
    const QString requestId = json::uuidText(QUuid::createUuid());
    logLine(kTag + QStringLiteral("========== 开始截取网页截图 =========="));
    logLine(kTag + QStringLiteral("访问地址: ") + escapedForLog(url));
    logLine(kTag + QStringLiteral("截图尺寸: ") + QString::number(width) + QLatin1Char('x') + QString::number(height));
    logLine(kTag + QStringLiteral("滚动距离: ") + QString::number(scrollDistance));
    logLine(kTag + QStringLiteral("超时时间: ") + secondsText(m_timing.fetchTimeoutMs / 1000.0) + QStringLiteral(" 秒"));
    logLine(kTag + QStringLiteral("请求ID: ") + escapedForLog(requestId));
    logLine(kTag + QStringLiteral("=================================="));
    QPointer<WebScreenshotService> self(this);
    postToMain(this, [self, requestId, url, width, height, scrollDistance, sessionId, access,
                      completion = std::move(completion)]() mutable {
        if (self)
            self->startCapture(requestId, url, width, height, scrollDistance, sessionId, std::move(completion),
                               access);
    });
}

void WebScreenshotService::startCapture(const QString& requestId, const QString& url, int width, int height,
                                        int scrollDistance, const QUuid& sessionId, Completion completion,
                                        const LocalAccess& access)
{
    const std::optional<QUrl> parsed = httpURL(url);
    if (!parsed) {
        logLine(kTag + QStringLiteral("❌ 无效的URL") + requestSuffix(requestId));
        completion(makeErr(ScreenshotFailure()));
        return;
    }
    // Both sides must lie in 1 to 8192: 8192x8192 passes, 0x600 and 8193x600 do not. Like a bad
    // URL, this answers before anything is entered in m_requests, so there is nothing to clean up.
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
        logLine(kTag + QStringLiteral("❌ 无效的截图尺寸") + requestSuffix(requestId));
        completion(makeErr(ScreenshotFailure()));
        return;
    }
    // Waiting for a free page has a bound of its own; the capture's deadline starts with its
    // page, so that the captures queued behind a burst are not timed out unloaded.
    Capture capture;
    capture.completion = std::move(completion);
    capture.scrollDistance = scrollDistance;
    capture.sessionId = sessionId;
    capture.ticket = new QObject(this);
    capture.timeout = startDeadline(this, m_timing.pageWaitMs, [this, requestId] { handleNoFreePage(requestId); });
    QObject* ticket = capture.ticket;
    m_requests.insert(requestId, std::move(capture));
    m_host.requestPage(WebProfileKind::Private, QSize(width, height), ticket,
                       [this, requestId, url = *parsed](HiddenPage hidden) {
        // The entry is sure to exist here: cleanup deletes the ticket, and the host does not call
        // back for a destroyed owner. Without that, operator[] would silently create an empty
        // entry for a request already answered.
        Capture& granted = m_requests[requestId];
        // The page wait must stop before its pointer is overwritten; left running, it would fire
        // handleNoFreePage on a capture that already has its page.
        granted.timeout->stop();
        granted.timeout->deleteLater();
        // This deadline covers the delays too. With the default timing, a page that finishes
        // loading at 13.6 s is photographed at 14.6 s without a scroll, but with one the snapshot
        // would fall at 15.1 s or later, so the capture times out at 15 s.
        granted.timeout = startDeadline(this, m_timing.fetchTimeoutMs, [this, requestId] { handleTimeout(requestId); });
        granted.page = hidden.page;
        granted.view = hidden.view;
        logLine(kTag + QStringLiteral("✓ URL有效，已创建WebView") + requestSuffix(requestId));
        logLine(kTag + QStringLiteral("🌐 开始加载页面") + requestSuffix(requestId));
        observePageLoad(hidden.page, this, this, requestId);
        hidden.page->load(url);
    }, access);
}

void WebScreenshotService::handleTimeout(const QString& requestId)
{
    logLine(kTag + QStringLiteral("⏱️ 超时 - ") + secondsText(m_timing.fetchTimeoutMs / 1000.0) +
            QStringLiteral("秒内未完成截图") + requestSuffix(requestId));
    fail(requestId);
}

// Runs while the capture still has neither page nor view. The separate reason lets the caller tell
// a page that was never tried from one that failed.
void WebScreenshotService::handleNoFreePage(const QString& requestId)
{
    logLine(kTag + QStringLiteral("⏱️ 等待空闲网页超时 - ") + secondsText(m_timing.pageWaitMs / 1000.0) +
            QStringLiteral("秒内没有空闲的网页（同时最多 ") + QString::number(WebPageHost::kMaxLivePages) +
            QStringLiteral(" 个），页面未加载") + requestSuffix(requestId));
    fail(requestId, ScreenshotFailure::NoFreePage);
}

// A later finish does not cancel the step of an earlier one: without a scroll, finishes at 2.0 s
// and 2.4 s lead to steps at 3.0 s and 3.4 s, and the second finds the request gone.
void WebScreenshotService::pageDidFinish(const QString& requestId)
{
    if (!m_requests.contains(requestId))
        return;
    logLine(kTag + QStringLiteral("✓ 页面加载完成，等待渲染...") + requestSuffix(requestId));
    // Every finished navigation schedules its own step; the first to capture answers.
    QTimer::singleShot(m_timing.renderDelayMs, this, [this, requestId] { scrollAndCapture(requestId); });
}

void WebScreenshotService::pageDidFail(const QString& requestId, const QString& error, bool provisional,
                                       const QString& modelText)
{
    if (!m_requests.contains(requestId))
        return;
    logLine(kTag + (provisional ? QStringLiteral("❌ 初步导航失败: ") : QStringLiteral("❌ 页面加载失败: ")) + escapedForLog(error) +
            requestSuffix(requestId));
    fail(requestId, {ScreenshotFailure::Failed, modelText});
}

void WebScreenshotService::renderProcessGone(const QString& requestId)
{
    if (!m_requests.contains(requestId))
        return;
    logLine(kTag + QStringLiteral("❌ ") + rendererGoneText() + requestSuffix(requestId));
    fail(requestId);
}

void WebScreenshotService::scrollAndCapture(const QString& requestId)
{
    const auto it = m_requests.constFind(requestId);
    if (it == m_requests.cend()) {
        logLine(kTag + QStringLiteral("❌ 请求已被清理") + requestSuffix(requestId));
        return;
    }
    // The distance is a position counted from the top of the page, so a second finish that scrolls
    // again ends at the same place. Zero or less skips both the script and the delay after it.
    if (it->scrollDistance <= 0) {
        takeSnapshot(requestId);
        return;
    }
    // runScript is static and is given no owner, so its callback may come after this service is
    // gone or after the request has timed out; both are checked there.
    QPointer<WebScreenshotService> self(this);
    WebPageHost::runScript(
        it->page, QStringLiteral("window.scrollTo(0, ") + QString::number(it->scrollDistance) + QStringLiteral(");"),
        [self, requestId](const Result<QVariant, QString>& result) {
            if (!self || !self->m_requests.contains(requestId))
                return;
            if (result.isErr()) {
                logLine(kTag + QStringLiteral("❌ 滚动失败: ") + escapedForLog(result.error()) + requestSuffix(requestId));
                self->fail(requestId);
                return;
            }
            QTimer::singleShot(self->m_timing.scrollDelayMs, self,
                               [self, requestId] { self->takeSnapshot(requestId); });
        });
}

void WebScreenshotService::takeSnapshot(const QString& requestId)
{
    const auto it = m_requests.find(requestId);
    if (it == m_requests.end()) {
        logLine(kTag + QStringLiteral("❌ 请求已被清理") + requestSuffix(requestId));
        return;
    }
    // The grab has to come before cleanup, which gives the page and its view back. The completion
    // and session id are taken out for the same reason: the entry behind `it` is erased there.
    const QImage image = it->view ? it->view->grab().toImage() : QImage();
    Completion completion = std::move(it->completion);
    const QUuid sessionId = it->sessionId;
    // The capture is answered from here on: a later timeout or navigation finds it gone.
    cleanup(requestId);
    if (image.isNull()) {
        logLine(kTag + QStringLiteral("❌ 截图结果为空") + requestSuffix(requestId));
        completion(makeErr(ScreenshotFailure()));
        return;
    }
    // Encoding and writing a full-size PNG takes tens of milliseconds: not on the main thread.
    QPointer<WebScreenshotService> self(this);
    // The job holds the cache by plain pointer and may still run when this service is gone, so the
    // cache must outlive it.
    CacheManager* cache = &m_cache;
    runInBackground(BackgroundPool::files, [self, cache, image, sessionId, requestId, completion = std::move(completion)]() mutable {
        const std::optional<QString> path = cache->saveImage(image, sessionId);
        postToMain([path, requestId, completion = std::move(completion)] {
            if (path) {
                logLine(kTag + QStringLiteral("✅ 截图成功"));
                logLine(kTag + QStringLiteral("缓存路径: ") + *path);
                logLine(kTag + QStringLiteral("[Request: ") + escapedForLog(requestId) + QLatin1Char(']'));
            } else {
                logLine(kTag + QStringLiteral("❌ 保存图片到缓存失败") + requestSuffix(requestId));
            }
            completion(path ? ScreenshotResult(*path) : ScreenshotResult(makeErr(ScreenshotFailure())));
        });
    });
}

// Answers a request with a failure, once: a second call for the same id finds no entry and
// returns. The entry is gone before the completion runs, so a completion that starts another
// capture or reads openCaptureCount no longer sees this one.
void WebScreenshotService::fail(const QString& requestId, ScreenshotFailure failure)
{
    const auto it = m_requests.find(requestId);
    if (it == m_requests.end())
        return;
    Completion completion = std::move(it->completion);
    cleanup(requestId);
    completion(makeErr(failure));
}

void WebScreenshotService::cleanup(const QString& requestId)
{
    const auto it = m_requests.find(requestId);
    if (it == m_requests.end())
        return;
    if (it->timeout) {
        it->timeout->stop();
        // Deleted later, not at once, because cleanup may be running inside this very timer's
        // callback.
        it->timeout->deleteLater();
    }
    delete it->ticket; // a capture still waiting for a page leaves the queue
    // The page is copied out before the entry is erased, and released last, so a report that
    // arrives during the release finds no request. It is null for a capture that never got a page.
    QWebEnginePage* page = it->page;
    m_requests.erase(it);
    m_host.releasePage(page);
}

} // namespace tegu
