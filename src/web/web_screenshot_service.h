#pragma once
// Photographs one web page in a hidden view of the asked size, optionally scrolled down,
// and stores the picture as a PNG file in the session's image folder.

#include "web/screenshot_result.h"
#include "web/web_page_host.h"
#include <QHash>
#include <QObject>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

class QTimer;
class QWebEnginePage;
class QWebEngineView;

namespace tegu {

class CacheManager;
class WebPageHost;

class WebScreenshotService : public QObject, private PageLoadListener {
    Q_OBJECT
public:
    struct Timing {
        int fetchTimeoutMs = 15000; // the whole capture, from its page's start
        int renderDelayMs = 1000; // after the page has loaded
        int scrollDelayMs = 500; // after scrolling, before the snapshot
        // Waiting for a free page, before that: long enough for a burst of fifty to be served
        // even when every page runs to its deadline.
        int pageWaitMs = 180000;
    };
    // A view larger than this is refused: the picture would not fit in memory sensibly.
    static constexpr int kMaxSide = 8192;

    using Completion = std::function<void(ScreenshotResult)>;

    WebScreenshotService(WebPageHost& host, CacheManager& cache, QObject* parent = nullptr);
    WebScreenshotService(WebPageHost& host, CacheManager& cache, Timing timing, QObject* parent = nullptr);
    ~WebScreenshotService() override;

    // Any thread; the completion runs exactly once on the main thread with the PNG's path or
    // why there is none. At most WebPageHost::kMaxLivePages pages live at once; a capture waits
    // for one at most pageWaitMs.
    // Local addresses are reached only as `access` allows.
    void captureScreenshot(const QString& url, int width, int height, int scrollDistance, const QUuid& sessionId,
                           Completion completion, const LocalAccess& access = {});

    int openCaptureCount() const { return int(m_requests.size()); }

private:
    struct Capture {
        QWebEnginePage* page = nullptr; // none while waiting for a free page
        QWebEngineView* view = nullptr;
        QObject* ticket = nullptr; // owns the place in the page queue
        Completion completion;
        QTimer* timeout = nullptr; // the wait for a page, then the capture's deadline
        int scrollDistance = 0;
        QUuid sessionId;
    };

    void startCapture(const QString& requestId, const QString& url, int width, int height, int scrollDistance,
                      const QUuid& sessionId, Completion completion, const LocalAccess& access);
    void pageDidFinish(const QString& requestId) override;
    void pageDidFail(const QString& requestId, const QString& error, bool provisional,
                     const QString& modelText) override;
    void renderProcessGone(const QString& requestId) override;
    void handleTimeout(const QString& requestId);
    void handleNoFreePage(const QString& requestId);
    void scrollAndCapture(const QString& requestId);
    void takeSnapshot(const QString& requestId);
    void fail(const QString& requestId, ScreenshotFailure failure = {});
    void cleanup(const QString& requestId);

    WebPageHost& m_host;
    CacheManager& m_cache;
    Timing m_timing;
    QHash<QString, Capture> m_requests;
};

} // namespace tegu
