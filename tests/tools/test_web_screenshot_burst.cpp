// Many screenshots at once through the dispatcher and the real web services, the pages on a
// loopback server: only a few pages live at once, so most calls wait for one. A call's deadline
// starts with its page, not with the call, and a call that gets no page in time says so
// instead of blaming the page.

#include "common/loopback_server.h"
#include "state/cache_manager.h"
#include "tool_test_support.h"
#include "tools/executors/web_tools.h"
#include "web/web_engine_sandbox.h"
#include "web/web_page_host.h"
#include "web/web_screenshot_service.h"
#include "web/web_services.h"

#include <QApplication>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

using namespace tegu;
using namespace tegu::test;

class TestWebScreenshotBurst : public QObject, private AppStateHarness {
    Q_OBJECT

    LoopbackServer m_server;
    CacheManager m_cache;
    ChatSession m_session;
    QList<QPointer<LoopbackExchange>> m_held;
    QList<std::shared_ptr<ReportRecorder>> m_calls; // a call may answer after its test ended

    // The page's server takes this long with each page.
    static constexpr int kPageMs = 1000;

    void useTiming(const WebScreenshotService::Timing& timing)
    {
        delete WebServices::screenshot;
        WebServices::screenshot = new WebScreenshotService(*WebServices::host, m_cache, timing);
    }

    // An approved call: its own local address may load.
    std::shared_ptr<ReportRecorder> startScreenshot(const QString& path, const QString& callId)
    {
        auto recorder = std::make_shared<ReportRecorder>();
        const APIResponse::ToolCall call =
            toolCall(QStringLiteral("web_screenshot"), QStringLiteral(R"({"url":"%1","width":320,"height":240})")
                                                           .arg(m_server.url(path)),
                     callId);
        ToolUtils::executeToolCall(call, *m_state, m_session.id, {QStringLiteral("web-screenshot")}, true,
                                   recorder->completion());
        recorder->started = true;
        m_calls.append(recorder);
        return recorder;
    }

    static bool allAnswered(const QList<std::shared_ptr<ReportRecorder>>& calls)
    {
        return std::all_of(calls.cbegin(), calls.cend(), [](const auto& c) { return !c->reports.isEmpty(); });
    }

private slots:
    void initTestCase()
    {
        m_server.handler = [this](const RecordedRequest& request, LoopbackExchange* exchange) {
            if (request.path() == QLatin1String("/favicon.ico"))
                return exchange->respond(404, "text/plain", "none");
            if (request.path() == QLatin1String("/held")) {
                m_held.append(exchange);
                return;
            }
            const QByteArray page = "<html><body style='margin:0;background:#00a000'>" + request.target + "</body></html>";
            QTimer::singleShot(kPageMs, exchange, [exchange, page] {
                exchange->respond(200, "text/html; charset=utf-8", page);
            });
        };
        QVERIFY(m_server.listen());
        WebServices::install(m_cache);
    }
    void cleanupTestCase()
    {
        WebServices::uninstall();
        m_calls.clear();
    }

    void init()
    {
        m_session = session(QStringLiteral("s"));
        stateWithSessions({m_session}, true);
        m_server.clear();
    }
    void cleanup()
    {
        for (const auto& exchange : std::as_const(m_held))
            if (exchange)
                exchange->close();
        m_held.clear();
        QTRY_COMPARE_WITH_TIMEOUT(WebServices::host->livePageCount(), 0, 30000);
    }

    // Fifty at once with the usual timing, each page well within its deadline, all of them
    // together far beyond it: every call gets its picture.
    void fiftyAtOnceAllGetTheirPicture()
    {
        constexpr int kCalls = 50;
        useTiming({});
        // The browser's first page in the process is slow to come: not part of the burst.
        const auto first = startScreenshot(QStringLiteral("/warm"), QStringLiteral("warm"));
        QVERIFY(first->waitForOne(90000));
        m_server.clear();

        QList<std::shared_ptr<ReportRecorder>> calls;
        for (int i = 0; i < kCalls; ++i)
            calls.append(startScreenshot(QStringLiteral("/page/%1").arg(i), QStringLiteral("call_%1").arg(i)));
        QVERIFY(spinUntilAnswered(calls, 240000));

        QStringList failures;
        for (int i = 0; i < kCalls; ++i) {
            QCOMPARE(calls[i]->reports.size(), 1);
            const ToolCallReport& r = calls[i]->only();
            if (r.info.error)
                failures.append(QStringLiteral("%1: %2").arg(i).arg(*r.info.error));
            else
                QVERIFY2(r.info.screenshotData && QFileInfo(*r.info.screenshotData).size() > 0, qPrintable(QString::number(i)));
        }
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 of %2 failed; %3")
                                                    .arg(failures.size()).arg(kCalls).arg(failures.value(0))));
        int pages = 0;
        for (const RecordedRequest& request : m_server.requests())
            pages += request.path().startsWith(QLatin1String("/page/")) ? 1 : 0;
        QCOMPARE(pages, kCalls);
    }

    // Every page busy for longer than a call waits: the call says that no page came free and
    // that nothing was loaded; its page is never asked for.
    void aCallWithoutAFreePageSaysSo()
    {
        useTiming({60000, 200, 100, 1500});
        QList<std::shared_ptr<ReportRecorder>> busy;
        for (int i = 0; i < WebPageHost::kMaxLivePages; ++i)
            busy.append(startScreenshot(QStringLiteral("/held"), QStringLiteral("busy_%1").arg(i)));
        QTRY_COMPARE_WITH_TIMEOUT(m_held.size(), WebPageHost::kMaxLivePages, 60000);

        const auto late = startScreenshot(QStringLiteral("/late"), QStringLiteral("late"));
        QVERIFY(late->waitForOne(20000));
        const QString address = m_server.url(QStringLiteral("/late"));
        QCOMPARE(late->only().message->content, web_tools::noFreePageText(address));
        QCOMPARE(late->only().info.error, std::optional<QString>(web_tools::noFreePageText(address)));
        QVERIFY(m_server.requestsTo(QStringLiteral("/late")).isEmpty());
        QVERIFY(!allAnswered(busy)); // the busy ones are still within their own deadline
        QCOMPARE(WebServices::host->livePageCount(), WebPageHost::kMaxLivePages);
    }

private:
    static bool spinUntilAnswered(const QList<std::shared_ptr<ReportRecorder>>& calls, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!allAnswered(calls) && clock.elapsed() < timeoutMs)
            QTest::qWait(50);
        return allAnswered(calls);
    }
};

int main(int argc, char** argv)
{
    tegu::test::IsolatedHome isolatedHome;
    tegu::web_engine::prepareSandbox();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestWebScreenshotBurst tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "test_web_screenshot_burst.moc"
