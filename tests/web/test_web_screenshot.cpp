// Page screenshots: the file lands in the session's image folder, scrolling shows the lower
// part of the page, and bad input or a page that never finishes answers with nothing.

#include "state/cache_manager.h"
#include "web/web_page_host.h"
#include "web/web_screenshot_service.h"
#include "web_test_support.h"

#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>

using namespace tegu;
using namespace tegu::test;

namespace {
// With the margin at 0, red covers document rows 0 to 599 and blue rows 600 to 2599. A scroll of
// 600 therefore puts blue at the very top, and 2600 rows leave room to scroll that far under a
// 480-high picture.
const QByteArray kBands = "<html><body style='margin:0'>"
                          "<div style='height:600px;background:#ff0000'></div>"
                          "<div style='height:2000px;background:#0000ff'></div></body></html>";
}

class TestWebScreenshot : public QObject {
    Q_OBJECT

    WebPageHost m_host;
    CacheManager m_cache;
    LoopbackServer m_server;
    // The QPointer turns null when an exchange is destroyed, so a held request that has gone away
    // can be checked before use.
    QList<QPointer<LoopbackExchange>> m_held;

    // The two optional layers keep two outcomes apart: an empty outer one means the callback never
    // ran, an empty inner one means the service answered with a failure. Assigning an empty inner
    // optional still fills the outer one, which ends the wait. The 70 seconds outlast the longest
    // deadline used here, 60 seconds, so the service's own answer comes first.
    std::optional<std::optional<QString>> capture(WebScreenshotService& service, const QString& url, int w, int h,
                                                  int scroll, const QUuid& session)
    {
        std::optional<std::optional<QString>> out;
        service.captureScreenshot(url, w, h, scroll, session,
                                  [&](const ScreenshotResult& r) { out = r.isOk() ? std::optional(r.value()) : std::nullopt; },
                                  LocalAccess::allow());
        spinUntil([&] { return out.has_value(); }, 70000);
        return out;
    }

private slots:
    void initTestCase()
    {
        m_server.handler = [this](const RecordedRequest& request, LoopbackExchange* exchange) {
            if (request.path() == "/bands")
                return respondHtml(exchange, kBands);
            if (request.path() == "/held") {
                m_held.append(exchange);
                return;
            }
            exchange->respond(404, "text/plain", "missing");
        };
        QVERIFY(m_server.listen());
    }

    void cleanup()
    {
        // Closing the unanswered requests ends loads that would otherwise stay open, and the page
        // count must then fall to zero so that the next test starts without leftover pages.
        for (const auto& exchange : std::as_const(m_held))
            if (exchange)
                exchange->close();
        m_held.clear();
        QVERIFY(spinUntil([&] { return m_host.livePageCount() == 0; }, 5000));
    }

    void picturesLandInTheSessionImageFolder_data()
    {
        QTest::addColumn<int>("scroll");
        QTest::addColumn<QRgb>("topColour");
        QTest::newRow("no scroll") << 0 << qRgb(255, 0, 0);
        QTest::newRow("negative scroll is none") << -50 << qRgb(255, 0, 0);
        QTest::newRow("scrolled 600 down") << 600 << qRgb(0, 0, 255);
    }
    void picturesLandInTheSessionImageFolder()
    {
        QFETCH(int, scroll);
        QFETCH(QRgb, topColour);
        // Generous waits: on a busy machine the first frame can take longer than the usual second.
        WebScreenshotService service(m_host, m_cache, {60000, 2500, 1000});
        const QUuid session = QUuid::createUuid();
        const auto first = capture(service, m_server.url("/bands"), 640, 480, scroll, session);
        QVERIFY(first.has_value() && first->has_value());
        const QFileInfo file(**first);
        QCOMPARE(file.absolutePath(), *m_cache.sessionImageDirectory(session));
        // The name is an upper-case UUID in its 8-4-4-4-12 grouping; lower-case digits would fail.
        QVERIFY(QRegularExpression("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.png$").match(file.fileName()).hasMatch());
        const QImage image(file.absoluteFilePath());
        // On a scaled display the file holds more pixels than were asked for: at a ratio of 2 it
        // is 1280x960, which divides back to 640x480.
        QCOMPARE(image.size() / image.devicePixelRatio(), QSize(640, 480));
        // The mask drops the alpha byte, so only red, green and blue are compared.
        QCOMPARE(image.pixel(10, 10) & 0xffffff, topColour & 0xffffff);

        // The same page again is another file.
        const auto second = capture(service, m_server.url("/bands"), 640, 480, scroll, session);
        QVERIFY(second.has_value() && second->has_value());
        QVERIFY(**second != **first);
    }

    void badInputAnswersNothing_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("line");
        QTest::newRow("not an address") << "nonsense" << 800 << "❌ 无效的URL";
        QTest::newRow("local file") << "file:///etc/hostname" << 800 << "❌ 无效的URL";
        QTest::newRow("zero width") << "/bands" << 0 << "❌ 无效的截图尺寸";
        QTest::newRow("absurd width") << "/bands" << 100000 << "❌ 无效的截图尺寸";
    }
    void badInputAnswersNothing()
    {
        QFETCH(QString, url);
        QFETCH(int, width);
        QFETCH(QString, line);
        // Rows starting with a slash are paths on the test server. Its address is added here,
        // which leaves the width as the only bad input in them.
        if (url.startsWith('/'))
            url = m_server.url(url);
        WebScreenshotService service(m_host, m_cache);
        LogCapture log;
        int created = 0;
        auto watch = connect(&m_host, &WebPageHost::pageCreated, this, [&] { ++created; });
        const auto out = capture(service, url, width, 600, 0, QUuid::createUuid());
        // The lambda writes to a local variable, so the connection has to go before the first
        // QVERIFY, which returns from the function when it fails.
        disconnect(watch);
        QVERIFY(out.has_value() && !out->has_value());
        QVERIFY(log.contains(line));
        // Bad input has to be refused before a web page is created, not after a failed load.
        QCOMPARE(created, 0);
        QCOMPARE(service.openCaptureCount(), 0);
    }

    void neverFinishingPageTimesOut()
    {
        // The first number is the deadline for the whole capture: 1500 ms appears in the log line
        // as 1.5 seconds.
        WebScreenshotService service(m_host, m_cache, {1500, 300, 300});
        LogCapture log;
        const QUuid session = QUuid::createUuid();
        const auto out = capture(service, m_server.url("/held"), 400, 300, 0, session);
        QVERIFY(out.has_value() && !out->has_value());
        QVERIFY(log.contains(QStringLiteral("⏱️ 超时 - 1.5秒内未完成截图 [Request: ")));
        // The late page writes no file.
        if (!m_held.isEmpty() && m_held.first())
            respondHtml(m_held.first(), kBands);
        // The pause is longer than the two 300 ms waits together, so a capture that wrongly went
        // on would have had time to write its file. A session without a folder passes too.
        QTest::qWait(800);
        const auto dir = m_cache.sessionImageDirectory(session);
        QVERIFY(!dir || QDir(*dir).entryList(QDir::Files).isEmpty());
    }
};

TEGU_WEB_TEST_MAIN(TestWebScreenshot)
#include "test_web_screenshot.moc"
