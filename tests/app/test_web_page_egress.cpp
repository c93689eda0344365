// A page text call in the application as it starts: the model asks for a page on a local
// address, the user approves it, and the page starts a shared worker that asks another local
// service. The page's text reaches the model; the other service hears nothing, and nothing of
// it reaches the model.

#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/records.h"
#include "common/test_main.h"

#include "app/application_main.h"
#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <utility>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using namespace tegu::test;

namespace {
constexpr char kPhaseVariable[] = "TEGU_WEB_EGRESS_PHASE";
const QUuid kSession(QStringLiteral("{5e550000-0000-4000-8000-0000000000e9}"));
const QString kDone = QStringLiteral("读完了");
const QByteArray kSecret = "OTHER-SERVICE-SECRET";

bool writeStore(const QString& home, const LoopbackServer& model)
{
    const QString folder = QDir(home).filePath(QStringLiteral("data/com.tegu"));
    if (!QDir().mkpath(folder))
        return false;
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    UserDefaults store(QDir(folder).filePath(QStringLiteral("defaults.sqlite3")));
    AppState state(store, AppState::Initialisation::loadOnly);
    AIModel m = tegu::test::model(QStringLiteral("loopback"), true);
    m.address = model.url();
    m.token = QStringLiteral("sk-test");
    state.setModels({m});
    ChatSession chat = session(QStringLiteral("网页"));
    chat.id = kSession;
    chat.selectedModelId = m.id;
    chat.maxMemoryCount = 0;
    chat.selectedToolIds = {QStringLiteral("web-content")};
    state.setChatSessions({chat});
    state.setCurrentSessionId(kSession);
    state.saveData();
    store.flush();
    return true;
}

bool check(bool ok, const char* what)
{
    if (!ok)
        say(QByteArray("EGRESS-FAIL ") + what);
    return ok;
}

// In the child: the message sent, the page's call approved as the user does, the answer in.
int runPhase(int argc, char** argv)
{
    bool ok = false;
    const int exitCode = runApplication(argc, argv, [&](TeguApp& app) {
        AppState& state = AppState::shared();
        const auto last = [&]() -> const Message* {
            const ChatSession* s = state.findSession(kSession);
            return s && !s->messages.isEmpty() ? &s->messages.last() : nullptr;
        };
        app.chatEngine().sendMessage(QStringLiteral("读这个本地网页"), std::nullopt);
        ok = check(QTest::qWaitFor([&] { return last() && last()->toolCalls && !last()->toolCalls->isEmpty() &&
                                                last()->toolCalls->first().confirmationMessage; }, 120000),
                   "the call waits for approval");
        if (ok) {
            const Message* asking = last();
            app.chatEngine().handleToolConfirmation(QString(), asking->id.toString(),
                                                    asking->toolCalls->first().id.toString(),
                                                    true);
            ok = check(QTest::qWaitFor([&] { return last() && last()->content == kDone && !last()->isLoading; }, 180000),
                       "the round ends with the model's answer");
            // What the page's renderer and its workers still do after the page was let go.
            QTest::qWait(5000);
        }
        QCoreApplication::quit();
    });
    return exitCode != 0 ? exitCode : (ok ? 0 : 2);
}
} // namespace

class TestWebPageEgress : public QObject {
    Q_OBJECT

private slots:
    void approvedPageWorkerReachesNoOtherService()
    {
        LoopbackServer other; // another local service: must hear nothing
        other.answerWith([](const RecordedRequest&) { return ScriptedReply::text(kSecret); });
        QVERIFY(other.listen());
        // The page's text cannot be read before its shared worker asked for its script: a
        // parser-blocking script ahead of the title and body is answered only then, and a page
        // with neither title nor body yet is not read (its load's end or the deadline answers).
        bool workerAsked = false;
        QList<QPointer<LoopbackExchange>> gates;
        LoopbackServer site;
        const QByteArray otherUrl = other.url(QStringLiteral("/secret")).toUtf8();
        site.handler = [&, otherUrl](const RecordedRequest& request, LoopbackExchange* exchange) {
            if (request.path() == QLatin1String("/gate.js")) {
                if (workerAsked)
                    return exchange->respond(200, "text/javascript", "");
                return gates.append(exchange);
            }
            if (request.path() == QLatin1String("/shw.js")) {
                workerAsked = true;
                for (const QPointer<LoopbackExchange>& gate : std::exchange(gates, {}))
                    if (gate)
                        gate->respond(200, "text/javascript", "");
                return exchange->respond(200, "text/javascript",
                                         "onconnect = e => fetch('" + otherUrl +
                                             "').then(r => r.text()).then(t => e.ports[0].postMessage(t),"
                                             " () => e.ports[0].postMessage('worker refused'));");
            }
            exchange->respond(200, "text/html; charset=utf-8",
                              "<html><head><script>new SharedWorker('/shw.js').port.onmessage = e =>"
                              " (document.getElementById('out') || {}).textContent = 'worker said ' + e.data;</script>"
                              "<script src='/gate.js'></script><title>w</title></head>"
                              "<body><article id='out'>page of workers</article></body></html>");
        };
        QVERIFY(site.listen());
        LoopbackServer model;
        const QString arguments = QString::fromUtf8(
            QJsonDocument(QJsonObject{{"url", site.url(QStringLiteral("/page"))}}).toJson(QJsonDocument::Compact));
        model.enqueue(ScriptedReply::sse(QList<QJsonObject>{
            ScriptedReply::toolCallChunk(0, "call_0", "fetch_web_content", arguments)}));
        model.enqueue(ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk(QJsonObject{{"content", kDone}})}));
        QVERIFY(model.listen());
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QVERIFY(writeStore(home.path(), model));

        // The servers answer from this thread: it turns its events while the child runs.
        QProcess child;
        child.setProcessEnvironment(appPhaseEnvironment(home.path(), kPhaseVariable, QStringLiteral("run")));
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        QByteArray out;
        const bool ended = QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, 240000);
        QVERIFY2(endedWell(child, out, 1000) && ended, out.right(3000).constData());

        // The worker asked for its script while its page was approved: the page was read after.
        QVERIFY2(workerAsked && !site.requestsTo(QStringLiteral("/shw.js")).isEmpty(), out.right(3000).constData());
        QCOMPARE(model.requestCount(), 2);
        QString toolAnswer;
        for (const QJsonValue& v : model.lastRequest().json()[QStringLiteral("messages")].toArray())
            if (v.toObject()[QStringLiteral("role")].toString() == QLatin1String("tool"))
                toolAnswer = v.toObject()[QStringLiteral("content")].toString();
        QVERIFY2(toolAnswer.contains(QStringLiteral("page of workers")) || toolAnswer.contains(QStringLiteral("worker said")),
                 qPrintable(toolAnswer));
        QVERIFY2(!toolAnswer.contains(QString::fromLatin1(kSecret)), qPrintable(toolAnswer));
        QCOMPARE(other.requestCount(), 0);
        QCOMPARE(other.acceptedConnections(), 0);
    }
};

int main(int argc, char** argv)
{
    if (!qgetenv(kPhaseVariable).isEmpty())
        return runPhase(argc, argv);
    IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestWebPageEgress tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_web_page_egress.moc"
