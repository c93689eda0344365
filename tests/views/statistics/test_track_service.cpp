// The daily usage ping against a loopback receiver: one GET a calendar day with exactly the
// three query items, no cookies, the day stored only on a 2xx answer, and nothing at all
// while analytics are off or no receiver is set.
#include "common/loopback_server.h"
#include "common/test_main.h"

#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/statistics/track_service.h"

#include <memory>

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::ScriptedReply;

namespace {

const QString kPath = QStringLiteral("/logstores/teguai/track_ua.gif");
const QTimeZone kZone("Asia/Shanghai");

// Everything one test needs, made anew each time, so no stored day or request carries over. The
// service is declared last and so is destroyed first, before the state, store and server it was
// built on.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppState> state;
    LoopbackServer server;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<TrackService> service;

    explicit Fixture(int status = 200, bool withAddress = true)
    {
        store = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.sqlite3")));
        state = std::make_unique<AppState>(*store, AppState::Initialisation::loadOnly);
        server.listen();
        // Each answer tries to set a cookie, so a missing Cookie header on the second ping means
        // it was dropped, not that none was offered.
        server.route(kPath, ScriptedReply::text("GIF89a", status, "image/gif").withHeader("Set-Cookie", "sid=abc; Path=/"));
        server.route(QStringLiteral("/probe"), ScriptedReply::text("ok"));
        // 23:30 in Shanghai: half an hour later is another calendar day.
        clock->nowValue = QDateTime(QDate(2025, 3, 10), QTime(23, 30), kZone).toUTC();
        service = std::make_unique<TrackService>(*state, *store, withAddress ? server.url(kPath) : QString(), clock, kZone);
    }
    QString expectedTarget() const
    {
        return kPath + QStringLiteral("?APIVersion=0.6.0&type=uv&version=") + TrackService::applicationVersion();
    }
    // A later request to another path, waited for: once it has arrived, a ping started before
    // it would have arrived too.
    void settle()
    {
        // The probe is a service of its own with a working address, so this also works when the
        // fixture's service has none.
        const int before = server.requestCount();
        TrackService probe(*state, *store, server.url(QStringLiteral("/probe")), clock, kZone);
        bool done = false;
        // The type must be "uv": with analytics off, track() refuses an event such as "click", but
        // the probe still has to reach the server then.
        probe.track(QStringLiteral("uv"), std::nullopt, [&](const VoidResult<ErrorInfo>&) { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
        // Exactly one more request; a late ping arriving beside the probe would make it two and
        // fail here.
        QCOMPARE(server.requestCount(), before + 1);
    }
    // Counts the ping path only, so the probes of settle() do not show.
    int pings() const { return int(server.requestsTo(kPath).size()); }
    std::optional<QDateTime> storedDay() const { return store->date(TrackService::lastUVTrackDateKey); }
    // Midnight of the clock's day in kZone, which is the value the service stores: for 10 March
    // that is 16:00 UTC on the 9th. It follows the clock when a test advances it.
    QDateTime startOfToday() const { return clock->now().toTimeZone(kZone).date().startOfDay(kZone); }
};

} // namespace

class TestTrackService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void firstStartSameDayNextDay()
    {
        Fixture f;
        LogCapture log;
        f.service->trackUV();
        // Waits for the success line and not for the request, since the server sees the request
        // before the service has the answer and stores the day.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("[TrackService] UV 埋点发送成功")), 30000);
        QCOMPARE(f.pings(), 1);
        const auto request = f.server.requestsTo(kPath).first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(QString::fromUtf8(request.target), f.expectedTarget());
        QCOMPARE(request.header("User-Agent"), QByteArray("TEGU"));
        QCOMPARE(f.storedDay(), f.startOfToday());
        QCOMPARE(f.store->kind(TrackService::lastUVTrackDateKey), UserDefaults::Kind::Date);

        // The same day: no request.
        f.service->trackUV();
        // No wait is needed, because the check of the stored day ends the call at once.
        QVERIFY(log.contains(QStringLiteral("[TrackService] 今天已发送过 UV 埋点，跳过")));
        // That nothing was sent cannot be waited for directly, so the later probe marks the point
        // by which a ping would have come.
        f.settle();
        QCOMPARE(f.pings(), 1);

        // Half an hour later it is the next calendar day: one more, without the cookie offered.
        f.clock->advance(30 * 60 * 1000);
        f.service->trackUV();
        QTRY_COMPARE_WITH_TIMEOUT(f.pings(), 2, 30000);
        QVERIFY(!f.server.requestsTo(kPath).last().hasHeader("Cookie"));
        // The second request has arrived, but its answer may not have, so the stored day gets its
        // own wait.
        QTRY_COMPARE_WITH_TIMEOUT(f.storedDay(), std::optional<QDateTime>(f.startOfToday()), 30000);
    }

    void clockSetBackSendsAgain()
    {
        Fixture f;
        // The stored day is tomorrow, as after a clock set back. It is compared for equality with
        // today, not for being later, so the ping goes out and today replaces it.
        f.store->setDate(TrackService::lastUVTrackDateKey, f.startOfToday().addDays(1));
        f.service->trackUV();
        QTRY_COMPARE_WITH_TIMEOUT(f.pings(), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(f.storedDay(), std::optional<QDateTime>(f.startOfToday()), 30000);
    }

    void notADateCountsAsNotSent()
    {
        Fixture f;
        // The text even names today's date, but it is stored as a string, so it does not count as
        // a sent day. The ping then overwrites it with a real date.
        f.store->setString(TrackService::lastUVTrackDateKey, QStringLiteral("2025-03-10"));
        f.service->trackUV();
        QTRY_COMPARE_WITH_TIMEOUT(f.pings(), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(f.store->kind(TrackService::lastUVTrackDateKey),
                                  std::optional<UserDefaults::Kind>(UserDefaults::Kind::Date), 30000);
    }

    void analyticsOffSendsAndStoresNothing()
    {
        Fixture f;
        f.state->setAnonymousAnalyticsEnabled(false);
        LogCapture log;
        f.service->trackUV();
        QVERIFY(log.contains(QStringLiteral("[TrackService] 匿名分析已禁用，跳过 UV 埋点")));
        f.settle();
        QCOMPARE(f.pings(), 0);
        // The probe above succeeded on the same store, so this also holds that track() alone
        // stores no day; that is left to trackUV().
        QVERIFY(!f.store->contains(TrackService::lastUVTrackDateKey));

        // Another event is refused at once with the domain's code -2.
        std::optional<VoidResult<ErrorInfo>> outcome;
        f.service->track(QStringLiteral("click"), std::nullopt, [&](VoidResult<ErrorInfo> r) { outcome = r; });
        // Checked without waiting, so the callback must have run before track() returned.
        QVERIFY(outcome && !outcome->isOk());
        QCOMPARE(outcome->error(), (ErrorInfo{QStringLiteral("TrackService"), -2, QStringLiteral("匿名分析已禁用")}));
    }

    void failedAnswerStoresNothing_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("500") << 500;
        QTest::newRow("404") << 404;
    }
    void failedAnswerStoresNothing()
    {
        QFETCH(int, status);
        Fixture f(status);
        LogCapture log;
        f.service->trackUV();
        // Only the start of the line is matched, since the reason after it differs with the
        // failure.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("[TrackService] 埋点发送失败: ")), 30000);
        QCOMPARE(f.pings(), 1);
        QVERIFY(!f.store->contains(TrackService::lastUVTrackDateKey));
        QVERIFY(!log.contains(QStringLiteral("UV 埋点发送成功")));
        // So the next start of the day tries again.
        f.service->trackUV();
        QTRY_COMPARE_WITH_TIMEOUT(f.pings(), 2, 30000);
    }

    void unreachableReceiverStoresNothing()
    {
        Fixture f;
        // The address is read while the server still listens; once it stops, connecting there
        // fails without any HTTP answer, unlike the 500 and 404 above.
        const QString address = f.server.url(kPath);
        f.server.stop();
        TrackService service(*f.state, *f.store, address, f.clock, kZone);
        LogCapture log;
        service.trackUV();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("[TrackService] 埋点发送失败: ")), 30000);
        QVERIFY(!f.store->contains(TrackService::lastUVTrackDateKey));
    }

    void noAddressSendsNothing()
    {
        // With false the service gets an empty address, while the receiver itself runs and could
        // count a stray ping.
        Fixture f(200, false);
        LogCapture log;
        f.service->trackUV();
        f.settle();
        QCOMPARE(f.pings(), 0);
        QVERIFY(!f.store->contains(TrackService::lastUVTrackDateKey));
        QStringList lines = log.lines().filter(QStringLiteral("[TrackService]"));
        // The whole list is compared, so this must be the only line from the service, and the
        // probe in settle() must add none of its own.
        QCOMPARE(lines, QStringList{QStringLiteral("[TrackService] 未配置埋点地址，不发送 UV 埋点")});
        // This build names no receiver unless it was configured with one.
        QCOMPARE(TrackService::buildBaseURL(), QString());
    }

    void unusableAddressIsRefused_data()
    {
        // Three ways to be unusable: nothing at all, a path without scheme or host, and a host
        // with a space and a port above 65535.
        QTest::addColumn<QString>("address");
        QTest::newRow("empty") << QString();
        QTest::newRow("no host") << QStringLiteral("/logstores/teguai/track_ua.gif");
        QTest::newRow("not an address") << QStringLiteral("http://exa mple.com:99999/x");
    }
    // An address no request can be made of: refused at once with -1, nothing sent or stored.
    void unusableAddressIsRefused()
    {
        QFETCH(QString, address);
        Fixture f;
        TrackService service(*f.state, *f.store, address, f.clock, kZone);
        std::optional<VoidResult<ErrorInfo>> outcome;
        service.track(QStringLiteral("uv"), std::nullopt, [&](VoidResult<ErrorInfo> r) { outcome = r; });
        QVERIFY(outcome && !outcome->isOk());
        // The code -1 sets a bad address apart from the -2 given when analytics are off.
        QCOMPARE(outcome->error(), (ErrorInfo{QStringLiteral("TrackService"), -1, QStringLiteral("无效的 URL")}));
        f.settle();
        QCOMPARE(f.pings(), 0);
        QVERIFY(!f.store->contains(TrackService::lastUVTrackDateKey));
    }

    void paramsFollowTheThreeItems()
    {
        Fixture f;
        bool ok = false;
        // The extra parameter has the same name as one of the fixed items. It is added after them
        // and replaces nothing, so type appears twice, and its space is sent as %20.
        f.service->track(QStringLiteral("open"), QMap<QString, QString>{{QStringLiteral("type"), QStringLiteral("x y")}},
                         [&](VoidResult<ErrorInfo> r) { ok = r.isOk(); });
        // The answer arrives through the event loop, so ok must outlive the call and is waited
        // for.
        QTRY_VERIFY_WITH_TIMEOUT(ok, 30000);
        QCOMPARE(QString::fromUtf8(f.server.requestsTo(kPath).first().target),
                 kPath + QStringLiteral("?APIVersion=0.6.0&type=open&version=") + TrackService::applicationVersion()
                     + QStringLiteral("&type=x%20y"));
    }
};

TEGU_TEST_MAIN(TestTrackService)
#include "test_track_service.moc"
