// The daily usage ping as the application sends it: the test starts its own executable on one
// home, twice, each run going through the application's own start-up (runApplication, as
// main() does) with the build's receiver replaced by a loopback one in the same process. The
// first start sends one GET with the three query items and stores the day; the second, on
// the same day, sends nothing.

#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/test_main.h"

#include "app/application_main.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "views/statistics/track_service.h"

#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::ScriptedReply;

namespace {

constexpr char kPhaseVariable[] = "TEGU_PING_PHASE";
const QString kPath = QStringLiteral("/logstores/teguai/track_ua.gif");

// The receiver lives in the application's thread, so it is made once the application object
// exists (sockets need its event loop) and before the start-up reads the address.
LoopbackServer* receiver = nullptr;
void startReceiver()
{
    receiver = new LoopbackServer(QCoreApplication::instance());
    if (!receiver->listen())
        return;
    receiver->route(kPath, ScriptedReply::text("GIF89a", 200, "image/gif"));
    TrackService::overrideBuildBaseURL(receiver->url(kPath));
}

// One start of the application; "first" expects one ping, "again" none.
int startOnce(int argc, char** argv, const QString& phase)
{
    int status = 1;
    const auto fail = [&](const char* what) {
        std::printf("PING-FAIL %s\n", what);
        std::fflush(stdout);
        status = 1;
    };
    LogCapture log;
    qAddPreRoutine(startReceiver);
    const int exitCode = runApplication(argc, argv, [&](TeguApp&) {
        status = 0;
        LoopbackServer& server = *receiver;
        if (phase == QStringLiteral("first")) {
            if (!QTest::qWaitFor([&] { return log.contains(QStringLiteral("[TrackService] UV 埋点发送成功")); }, 60000))
                fail("no successful ping");
            else if (server.requestsTo(kPath).size() != 1)
                fail("not exactly one request");
            else if (QString::fromUtf8(server.requestsTo(kPath).first().target)
                     != kPath + QStringLiteral("?APIVersion=0.6.0&type=uv&version=")
                            + TrackService::applicationVersion())
                fail("another query");
        } else {
            if (!log.contains(QStringLiteral("[TrackService] 今天已发送过 UV 埋点，跳过")))
                fail("the second start did not skip");
            if (server.requestCount() != 0)
                fail("the second start sent a request");
        }
        QCoreApplication::quit();
    });
    return exitCode != 0 ? exitCode : status;
}

} // namespace

class TestPingStartUp : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

private slots:
    void onePingADayFromTheStartUp()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(tegu::test::runAppPhase(m_home.path(), kPhaseVariable, QStringLiteral("first"), "PING-FAIL"));
        {
            UserDefaults store(m_home.path() + QStringLiteral("/data/com.tegu/defaults.sqlite3"));
            const auto day = store.date(TrackService::lastUVTrackDateKey);
            QVERIFY(day);
            QCOMPARE(day->toLocalTime().date(), QDate::currentDate());
        }
        QVERIFY(tegu::test::runAppPhase(m_home.path(), kPhaseVariable, QStringLiteral("again"), "PING-FAIL"));
    }
};

int main(int argc, char** argv)
{
    if (const QByteArray phase = qgetenv(kPhaseVariable); !phase.isEmpty())
        return startOnce(argc, argv, QString::fromUtf8(phase));
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestPingStartUp tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_ping_start_up.moc"
