// Many page-text fetches at once, the pages on a loopback server: only a few pages live at
// once, so most fetches wait for one. A fetch's deadline starts with its page, not with the
// fetch, so that a burst is served in whole as pages come free.

#include "web/web_connection_service.h"
#include "web/web_content_service.h"
#include "web/web_page_host.h"
#include "web_test_support.h"

#include <QPointer>
#include <QTimer>

using namespace tegu;
using namespace tegu::test;

namespace {
struct Fetched {
    QString title;
    QString content;
};
} // namespace

class TestWebContentBurst : public QObject {
    Q_OBJECT

    WebPageHost m_host;
    WebConnectionService m_connections{m_host};
    LoopbackServer m_server;

    // The server takes this long with each page.
    static constexpr int kPageMs = 1000;

    // Starts a fetch of the path; its answer lands in the returned slot.
    std::shared_ptr<std::optional<Fetched>> start(WebContentService& service, const QString& path)
    {
        auto out = std::make_shared<std::optional<Fetched>>();
        service.fetchContent(m_server.url(path), 5000, std::nullopt, false,
                             [out](const QString& t, const QString& c, const QString&) { *out = Fetched{t, c}; }, LocalAccess::allow());
        return out;
    }

private slots:
    void initTestCase()
    {
        m_server.handler = [](const RecordedRequest& request, LoopbackExchange* exchange) {
            if (request.path() == QLatin1String("/favicon.ico"))
                return exchange->respond(404, "text/plain", "none");
            const QByteArray page = "<html><head><title>T</title></head><body><article>page " + request.target
                                    + "</article></body></html>";
            QTimer::singleShot(kPageMs, exchange, [exchange, page] { respondHtml(exchange, page); });
        };
        QVERIFY(m_server.listen());
    }

    void cleanup() { QVERIFY(spinUntil([&] { return m_host.livePageCount() == 0; }, 30000)); }

    // Fifty at once with the usual timing, each page well within its deadline, all of them
    // together far beyond it: every fetch gets its page's text.
    void fiftyAtOnceAllGetTheirText()
    {
        constexpr int kFetches = 50;
        WebContentService service(m_host, m_connections);
        // The browser's first page in the process is slow to come: not part of the burst.
        const auto first = start(service, QStringLiteral("/warm"));
        QVERIFY(spinUntil([&] { return first->has_value(); }, 90000));
        m_server.clear();

        QList<std::shared_ptr<std::optional<Fetched>>> fetches;
        for (int i = 0; i < kFetches; ++i)
            fetches.append(start(service, QStringLiteral("/page/%1").arg(i)));
        const auto allAnswered = [&] {
            return std::all_of(fetches.cbegin(), fetches.cend(), [](const auto& f) { return f->has_value(); });
        };
        QVERIFY(spinUntil(allAnswered, 240000));

        QStringList failures;
        for (int i = 0; i < kFetches; ++i) {
            const QString expected = QStringLiteral("page /page/%1").arg(i);
            if (!fetches[i]->value().content.endsWith(expected))
                failures.append(QString::number(i));
        }
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 of %2 failed: %3")
                                                    .arg(failures.size())
                                                    .arg(kFetches)
                                                    .arg(failures.join(QLatin1Char(' ')))));
        QCOMPARE(service.openRequestCount(), 0);
    }

    // A fetch queued behind four busy pages for longer than its deadline still reads its page
    // once one frees.
    void queuedPastTheDeadlineStillReadsItsPage()
    {
        QList<QWebEnginePage*> busy;
        for (int i = 0; i < WebPageHost::kMaxLivePages; ++i) {
            QWebEnginePage* page = nullptr;
            m_host.requestPage(WebProfileKind::Private, {}, this, [&page](HiddenPage hidden) { page = hidden.page; });
            spinUntil([&] { return page != nullptr; });
            if (page)
                busy.append(page);
        }
        QCOMPARE(busy.size(), WebPageHost::kMaxLivePages);
        // long enough to load and read the page on a busy machine, once it has one
        constexpr int kDeadlineMs = 15000;
        WebContentService service(m_host, m_connections, {kDeadlineMs, kHangMs, 0, kHangMs, kHangMs});
        LogCapture log;
        const auto out = start(service, QStringLiteral("/queued"));
        // the pages stay busy past the deadline, then free
        spinUntil([&] { return out->has_value(); }, kDeadlineMs + 2000);
        const bool answeredWhileWaiting = out->has_value();
        for (QWebEnginePage* page : std::as_const(busy))
            m_host.releasePage(page);
        QVERIFY2(!answeredWhileWaiting, qPrintable(log.lines().join('\n')));
        QVERIFY(spinUntil([&] { return out->has_value(); }, kHangMs));
        QCOMPARE(out->value().title, QStringLiteral("T"));
        QVERIFY2(out->value().content.endsWith(QStringLiteral("page /queued")), qPrintable(out->value().content));
        QCOMPARE(service.openRequestCount(), 0);
    }
};

TEGU_WEB_TEST_MAIN(TestWebContentBurst)
#include "test_web_content_burst.moc"
