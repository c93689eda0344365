// Web access under load, against fixture pages on a loopback server:
//   BM_HundredSearches      100 consecutive searches over 5 page engines; live pages, renderer
//                           processes and resident memory before and after (no growth)
//   BM_TenParallelFetches   10 page-text fetches at once; peak resident memory of the process
//                           and its renderers while they run
//   BM_SnapshotAndEncode    a 1024x768 snapshot on the main thread and its PNG encoding and
//                           write off it
// Runs with its own HOME; needs a display (xvfb-run) and runs the browser without its sandbox.

#include "common/isolated_home.h"
#include "platform/dispatch.h"
#include "state/cache_manager.h"
#include "state/tool_records.h"
#include "web/web_connection_service.h"
#include "web/web_content_service.h"
#include "web/web_page_host.h"
#include "web/web_search_service.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QWebEngineView>
#include <functional>

using namespace tegu;

namespace {

// Runs the calling thread's event loop until done() holds or the time is up. The result comes from
// one more call of done() after the loop, so a condition met during the last round of events still
// counts. The predicate may be called many times, and several callers also use it to sample a
// figure on each pass.
bool spin(const std::function<bool()>& done, int timeoutMs = 60000)
{
    QDeadlineTimer deadline(timeoutMs);
    // Without WaitForMoreEvents this returns at once when nothing is pending, so the loop polls
    // done() continuously instead of sleeping. The 20 ms limit keeps a long run of events from
    // holding up the next check.
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Result pages for every engine, whatever the path.
class FixtureSite : public QObject {
public:
    FixtureSite()
    {
        QByteArray rows;
        for (int i = 0; i < 6; ++i) {
            const QByteArray n = QByteArray::number(i);
            // One row carries several class names, attributes and heading links at once, so that
            // differing result selectors can match the same page.
            rows += "<div class='vrwrap rb result b_algo' data-hveid='" + n + "'><article data-testid='result'>"
                    "<h2><a href='https://r" + n + ".example/'>Result " + n + "</a></h2>"
                    "<h3><a href='https://r" + n + ".example/'>Result " + n + "</a></h3></article></div>";
        }
        // The long article gives the page fetches some 20 kB of body text to extract besides the
        // result rows.
        m_page = "<html><head><title>results</title></head><body>" + rows +
                 "<article>" + QByteArray(20000, 'x') + "</article></body></html>";
        // With no port given the system picks a free one, which origin() reads back, so origin()
        // is only useful after this call.
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting sockets, so the queue is
            // drained each time.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                  QByteArray::number(m_page.size()) + "\r\nConnection: close\r\n\r\n" + m_page);
                    // Closes only after the pending bytes are written, so the reply is not cut
                    // short.
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

private:
    QTcpServer m_server;
    QByteArray m_page;
};

// Resident memory in MB of this process and of every process below it.
double treeRssMB()
{
    // Parents are collected for all processes first and the chains walked afterwards, because
    // /proc may list a child before its parent.
    QHash<qint64, qint64> parentOf;
    QHash<qint64, qint64> rssKB;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile status(QStringLiteral("/proc/") + entry + QStringLiteral("/status"));
        // A process can end between the listing and this open; it is then left out of the sum.
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("PPid:"))
                parentOf.insert(pid, line.mid(5).trimmed().toLongLong());
            else if (line.startsWith("VmRSS:"))
                rssKB.insert(pid, line.mid(6).trimmed().split(' ').first().toLongLong());
        }
    }
    const qint64 self = QCoreApplication::applicationPid();
    qint64 total = 0;
    for (auto it = rssKB.cbegin(); it != rssKB.cend(); ++it) {
        // Climbs from each process towards the root. With self 500, a process 520 whose parent is
        // 510, itself a child of 500, goes 520, 510, 500 and is counted. A parent missing from the
        // map reads as 0, which ends the climb. This process matches on its first step.
        for (qint64 p = it.key(); p > 1; p = parentOf.value(p))
            if (p == self) {
                total += it.value();
                break;
            }
    }
    // VmRSS is in kB, so 2048 becomes 2. Pages shared between processes are counted once for each
    // process that maps them, so the total can exceed the memory really in use.
    return total / 1024.0;
}

// Benchmark functions receive only their State, so main passes its stack objects through these
// pointers and sets them before any benchmark runs.
WebPageHost* g_host = nullptr;
FixtureSite* g_site = nullptr;

void BM_HundredSearches(benchmark::State& state)
{
    WebSearchService service(*g_host, {10000, 50, 60000});
    QList<SearchEngine> engines;
    for (const SearchEngine& builtin : SearchEngine::defaultEngines()) {
        // A copy is changed, so the built-in list stays as it is while every engine is sent to the
        // fixture.
        SearchEngine e = builtin;
        e.isEnabled = true;
        e.baseURL = g_site->origin();
        engines.append(e);
    }
    // Also raised by the warm-up search, so the peak can come from before the baseline is taken.
    int renderersPeak = 0;
    // One search first, so that the browser's own processes exist before counting.
    auto once = [&] {
        bool done = false;
        int engineResults = 0;
        service.searchAllEngines(QStringLiteral("bench"), engines, 5, {}, [&](auto result) {
            // A failed search counts as 0 results and so shows up as incomplete below.
            engineResults = result.isOk() ? int(result.value().size()) : 0;
            done = true;
        }, LocalAccess::allow()); // the fixture site is on this machine
        spin([&] {
            renderersPeak = std::max(renderersPeak, int(WebPageHost::rendererProcesses().size()));
            return done;
        });
        return engineResults;
    };
    once();
    // The baseline waits until the warm-up's pages are gone, or they would hide growth of the same
    // size.
    spin([] { return g_host->livePageCount() == 0; });
    const int pagesBefore = g_host->livePageCount();
    const int renderersBefore = int(WebPageHost::rendererProcesses().size());
    const double rssBefore = treeRssMB();
    int failures = 0;
    for (auto _ : state) {
        // A search is complete when it yields one entry per engine; with 5 engines, 4 entries add
        // one failure and the run goes on.
        if (once() != engines.size())
            ++failures;
    }
    spin([] { return g_host->livePageCount() == 0; }, 5000);
    // Renderer processes may outlive their pages for a moment. If they are still there after 5
    // seconds, the counters below report them.
    spin([&] { return int(WebPageHost::rendererProcesses().size()) <= renderersBefore; }, 5000);
    state.counters["pages_before"] = pagesBefore;
    state.counters["pages_after"] = g_host->livePageCount();
    state.counters["renderers_before"] = renderersBefore;
    state.counters["renderers_peak"] = renderersPeak;
    state.counters["renderers_after"] = int(WebPageHost::rendererProcesses().size());
    state.counters["rss_before_MB"] = rssBefore;
    state.counters["rss_after_MB"] = treeRssMB();
    state.counters["incomplete_searches"] = failures;
}
BENCHMARK(BM_HundredSearches)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TenParallelFetches(benchmark::State& state)
{
    WebConnectionService connections(*g_host);
    WebContentService service(*g_host, connections, {10000, 3000, 200, 60000});
    double peak = 0;
    int empty = 0;
    for (auto _ : state) {
        int answered = 0;
        // All ten requests are issued before the event loop runs again, so that they overlap.
        for (int i = 0; i < 10; ++i)
            service.fetchContent(g_site->origin() + QStringLiteral("/page%1").arg(i), 5000, std::nullopt, false,
                                 [&](const QString&, const QString& content, const QString&) {
                                     ++answered;
                                     empty += content.isEmpty();
                                 },
                                 LocalAccess::allow());
        // Memory is sampled on every pass of the loop, so the cost of reading /proc is part of the
        // measured time.
        spin([&] {
            peak = std::max(peak, treeRssMB());
            return answered == 10;
        });
    }
    state.counters["peak_rss_MB"] = peak;
    // The host's fixed limit, given for reading the peak against, not a measured value.
    state.counters["live_pages_max"] = WebPageHost::kMaxLivePages;
    state.counters["empty_answers"] = empty;
}
BENCHMARK(BM_TenParallelFetches)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Page creation, loading and the first paint happen once before the loop; only the grab and the
// encoding are timed.
void BM_SnapshotAndEncode(benchmark::State& state)
{
    HiddenPage hidden;
    QObject owner;
    g_host->requestPage(WebProfileKind::Private, QSize(1024, 768), &owner, [&](HiddenPage h) { hidden = h; });
    spin([&] { return hidden.page != nullptr; });
    hidden.page->setLocalAccess(LocalAccess::allow());
    bool loaded = false;
    QObject::connect(hidden.page, &QWebEnginePage::loadFinished, &owner, [&](bool) { loaded = true; });
    hidden.page->load(QUrl(g_site->origin() + QStringLiteral("/shot")));
    spin([&] { return loaded; });
    // The predicate never holds, so this is a fixed wait of one second during which events are
    // still handled.
    spin([] { return false; }, 1000); // let it paint
    CacheManager cache;
    const QUuid session = QUuid::createUuid();
    double grabMs = 0;
    double encodeMs = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        // A widget can only be grabbed on the main thread. The conversion to QImage belongs to
        // this figure, as a QImage, unlike a QPixmap, can be handed to a worker thread.
        const QImage image = hidden.view->grab().toImage();
        grabMs += clock.nsecsElapsed() / 1e6;
        bool saved = false;
        qint64 encodeNs = 0;
        // The job writes to locals by reference, so waitForDone() must come before they are read
        // or go out of scope.
        backgroundPool(BackgroundPool::files).start([&] {
            QElapsedTimer encodeClock;
            encodeClock.start();
            saved = cache.saveImage(image, session).has_value();
            encodeNs = encodeClock.nsecsElapsed();
        });
        backgroundPool(BackgroundPool::files).waitForDone();
        encodeMs += encodeNs / 1e6;
        if (!saved)
            state.SkipWithError("PNG not written");
    }
    g_host->releasePage(hidden.page);
    // Sums turned into a mean per iteration: 300 ms over 20 iterations gives 15.
    state.counters["grab_main_ms"] = grabMs / state.iterations();
    state.counters["png_encode_write_ms"] = encodeMs / state.iterations();
}
BENCHMARK(BM_SnapshotAndEncode)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// Order matters here: the home directory, the environment variable and the attribute must be in
// place before QApplication and the web engine start. Locals are destroyed in reverse, so the site
// and the host go before the application, and the home goes last.
int main(int argc, char** argv)
{
    tegu::test::IsolatedHome home;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    WebPageHost host;
    FixtureSite site;
    g_host = &host;
    g_site = &site;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Released pages go before the profiles that the host deletes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
