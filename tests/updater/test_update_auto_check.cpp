// The automatic check at start-up on a real state: when it sends (once a day, while switched
// on), that it stamps the day before sending, what it prints, and that without a feed
// address it sends nothing.
#include "common/test_main.h"

#include "common/loopback_server.h"
#include "update_fixtures.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "updater/update_checker.h"
#include "updater/update_settings.h"

#include <QTemporaryDir>
#include <memory>

using namespace tegu;
using namespace tegu::test;

// Runs the automatic update check against a real AppState and a loopback feed, and judges it by
// the stamp in the state, the server's request count and the captured log lines. init() builds a
// store, a state on it and a listening server, then points the updater's settings at that server.
// Those settings belong to no checker and outlive a test, so cleanup() clears them again. The
// data-driven tests override single settings after init() has run.
class TestUpdateAutoCheck : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Declared before m_state, which is built on it: members are destroyed in reverse order, so
    // the state goes first, as in cleanup().
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    LoopbackServer m_server;

private Q_SLOTS:
    void init()
    {
        QVERIFY(m_server.listen());
        m_server.clear();
        // The data tag in the file name gives each row its own database, so a stamp saved by
        // "never checked" can't hold back "yesterday". Tests without rows have no tag and share
        // one file, so a stamp left by one is there for the next.
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults-%1.sqlite3").arg(QTest::currentDataTag())));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        update::setRunningVersion(QStringLiteral("1.0.0"));
        update::setFeedAddress(m_server.url(QStringLiteral("/update.json")));
    }
    void cleanup()
    {
        m_state.reset();
        m_store.reset();
        m_server.stop();
        update::setFeedAddress({});
        update::setRunningVersion({});
    }

    void onceADay_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("lastDaysAgo"); // 999: never
        QTest::addColumn<bool>("sends");
        QTest::newRow("never checked") << true << 999 << true;
        QTest::newRow("yesterday") << true << 1 << true;
        QTest::newRow("today already") << true << 0 << false;
        // -1 gives before.addDays(1), a stamp of tomorrow. It still sends, so what counts is that
        // the stamp's day differs from today, not that it is earlier.
        QTest::newRow("clock set back") << true << -1 << true;
        QTest::newRow("switched off") << false << 999 << false;
        QTest::newRow("switched off, yesterday") << false << 1 << false;
    }
    void onceADay()
    {
        QFETCH(bool, enabled);
        QFETCH(int, lastDaysAgo);
        QFETCH(bool, sends);
        const QDateTime before = QDateTime::currentDateTime();
        std::optional<QDateTime> last;
        if (lastDaysAgo != 999)
            last = before.addDays(-lastDaysAgo);
        m_state->setCheckForUpdatesEnabled(enabled);
        m_state->setLastUpdateCheckDate(last);
        // An answer that does not decode: the check's failure is only printed.
        m_server.route(QStringLiteral("/update.json"), ScriptedReply::text("<html>busy</html>", 503, "text/html"));

        LogCapture log;
        UpdateChecker checker;
        checker.autoCheckForUpdates(*m_state);
        if (sends) {
            // Stamped and saved before the request goes out.
            QVERIFY(m_state->lastUpdateCheckDate()->date() == QDate::currentDate());
            // Read from the store rather than the state, to show that the stamp was written
            // through and would survive a restart.
            QVERIFY(m_store->date(QStringLiteral("lastUpdateCheckDate")).has_value());
            QVERIFY(m_server.waitForRequests(1, 30000));
            QVERIFY(m_server.lastRequest().target.startsWith("/update.json?t="));
            // The reply also carries status 503, but the reason printed is the body that does not
            // decode.
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("自动更新检查失败: 数据格式不正确")), 30000);
            QVERIFY(!checker.alertVisible());
            // A second start on the same day sends nothing.
            UpdateChecker again;
            // The new checker shares nothing but the state with the first, so it is the stamp that
            // holds it back.
            again.autoCheckForUpdates(*m_state);
            QTest::qWait(0);
            QCOMPARE(m_server.requestCount(), 1);
        } else {
            // A check that is not sent leaves the stamp as it was; with "switched off" that means
            // still absent.
            QCOMPARE(m_state->lastUpdateCheckDate(), last);
            QCoreApplication::processEvents();
            QCOMPARE(m_server.requestCount(), 0);
            QVERIFY(log.lines().isEmpty());
        }
    }

    // Sets neither switch nor stamp, so it relies on a freshly loaded state having the check
    // switched on and no date recorded.
    void newerVersionShowsTheUpdateAlert()
    {
        m_server.route(QStringLiteral("/update.json"),
                       ScriptedReply::json(feedObject(QStringLiteral("1.1.0"), m_server.url(QStringLiteral("/a.tar.gz")))));
        UpdateChecker checker;
        checker.autoCheckForUpdates(*m_state);
        QTRY_COMPARE_WITH_TIMEOUT(checker.alertTitle(), QStringLiteral("发现新版本"), 30000);
        QVERIFY(checker.alertText().startsWith(QStringLiteral("当前版本: 1.0.0\n最新版本: 1.1.0\n\n修复问题")));
        // "稍后提醒" closes it and nothing else happens.
        checker.respondToAlert(1);
        QVERIFY(!checker.alertVisible());
        // The one request is the feed's; /a.tar.gz was not fetched.
        QCOMPARE(m_server.requestCount(), 1);
    }

    void resultHandling()
    {
        UpdateChecker checker;
        LogCapture log;
        UpdateInfo same;
        same.version = same.currentVersion = QStringLiteral("1.0.0");
        checker.handleAutoUpdateCheckResult(same);
        QCoreApplication::processEvents();
        QVERIFY(!checker.alertVisible());
        QVERIFY(log.lines().isEmpty());
        checker.handleAutoUpdateCheckResult(makeErr(ErrorInfo{QStringLiteral("QNetworkReply"), 1, QStringLiteral("Connection refused")}));
        QCOMPARE(log.lines(), QStringList{QStringLiteral("自动更新检查失败: Connection refused")});
        QVERIFY(!checker.alertVisible());
    }

    void withoutFeedAddressNothingIsSent_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("line");
        QTest::newRow("not configured") << QString() << QStringLiteral("[UpdateChecker] 未配置更新源地址，不发送更新检查");
        // The loopback feed of the other tests is plain http too, so it is the foreign host that
        // makes this address invalid.
        QTest::newRow("plain http elsewhere") << QStringLiteral("http://updates.example.invalid/update.json")
                                              << QStringLiteral("自动更新检查失败: 无效的 API URL");
    }
    void withoutFeedAddressNothingIsSent()
    {
        QFETCH(QString, address);
        QFETCH(QString, line);
        update::setFeedAddress(address);
        LogCapture log;
        UpdateChecker checker;
        if (address.isEmpty())
            QCOMPARE(checker.updateJSONURL(), QString());
        checker.autoCheckForUpdates(*m_state);
        QCoreApplication::processEvents();
        QCOMPARE(m_server.requestCount(), 0);
        QCOMPARE(log.lines(), QStringList{line});
    }
};

TEGU_TEST_MAIN(TestUpdateAutoCheck)
#include "test_update_auto_check.moc"
