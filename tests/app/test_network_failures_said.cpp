// Network failures and redirects as the user meets them, through the application's own start-up:
//   - a chat with a model whose server refuses the connection, and an MCP service that refuses
//     it, are said in our own words (the system's "Connection refused" never shows);
//   - an MCP service behind a self-signed certificate names the certificate's problem in our
//     own words; a chat and an MCP service over https to a plain HTTP port name that;
//   - an SSE service whose server never answers shows the time-out and is tried again;
//   - a streamed chat its server redirects twice with a 307 gets its answer; one redirected
//     without end stops, counting the hops it followed.

#include "app_phase_run.h"
#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/qt_warnings.h"
#include "common/records.h"
#include "common/test_main.h"
#include "common/wait.h"

#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "model_client/reply_limits.h"
#include "protocols/mcp_http_stream.h"
#include "protocols/mcp_service_manager.h"
#include "state/app_state.h"

#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::ScriptedReply;

namespace {

const char* const kPhaseVariable = "TEGU_NETWORK_FAILURES_PHASE";

struct Phase {
    TeguApp& app;
    int status = 0;

    bool check(bool ok, const QString& what)
    {
        if (!ok) {
            std::printf("FAILURES-FAIL %s\n", qPrintable(what));
            std::fflush(stdout);
            status = 1;
        }
        return ok;
    }
};

// A port nothing listens on: taken, then given back.
quint16 refusingPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

const MCPService* serviceNamed(const QString& name)
{
    for (const MCPService& s : AppState::shared().mcpServices())
        if (s.name == name)
            return &s;
    return nullptr;
}

void chats(Phase& p, LoopbackServer& server)
{
    AppState& state = p.app.appState();
    // Two hops, then the answer; and a pair of addresses that send the chat to each other.
    server.route(QStringLiteral("/moved/v1/chat/completions"), ScriptedReply::redirect(307, QStringLiteral("/moved/a")));
    server.route(QStringLiteral("/moved/a"), ScriptedReply::redirect(307, QStringLiteral("/moved/b")));
    server.route(QStringLiteral("/moved/b"),
                 ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", "answered after two hops"}})}));
    server.route(QStringLiteral("/loop/v1/chat/completions"), ScriptedReply::redirect(307, QStringLiteral("/loop/a")));
    server.route(QStringLiteral("/loop/a"), ScriptedReply::redirect(307, QStringLiteral("/loop/v1/chat/completions")));

    struct Case {
        QString name;
        QString address;
        QString shown; // what the ended answer holds
        QString never; // what it never holds
    };
    // A plain HTTP server answers a TLS hello as it answers anything it cannot read.
    auto* plain = new LoopbackServer(&p.app);
    plain->answerOnConnect(ScriptedReply::text("bad request", 400, "text/plain"));
    if (!p.check(plain->listen(), QStringLiteral("plain peer")))
        return;
    const QList<Case> cases{
        {QStringLiteral("refused"),
         QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(refusingPort()),
         QStringLiteral("无法连接到服务器（连接被拒绝）"), QStringLiteral("Connection refused")},
        {QStringLiteral("https to a plain port"),
         plain->url(QStringLiteral("/v1/chat/completions")).replace(QStringLiteral("http:"), QStringLiteral("https:")),
         QStringLiteral("安全连接（TLS）失败：服务器的应答不是 TLS（可能是普通 HTTP 端口）"), QStringLiteral("version")},
        {QStringLiteral("moved twice"), server.url(QStringLiteral("/moved/v1/chat/completions")),
         QStringLiteral("answered after two hops"), QStringLiteral("重定向")},
        {QStringLiteral("moved without end"), server.url(QStringLiteral("/loop/v1/chat/completions")),
         QStringLiteral("服务器重定向次数过多（%1 次），请求已停止").arg(kMaxRedirectHops), QStringLiteral("（1 次）")},
    };
    QList<AIModel> models;
    QList<ChatSession> sessions;
    for (const Case& c : cases) {
        AIModel m = test::model(c.name);
        m.address = c.address;
        m.token = QStringLiteral("sk-failures");
        models.append(m);
        ChatSession s = test::session(c.name);
        s.selectedModelId = m.id;
        sessions.append(s);
    }
    state.setModels(models);
    state.setChatSessions(sessions);
    for (qsizetype i = 0; i < cases.size(); ++i) {
        const Case& c = cases.at(i);
        state.setCurrentSessionId(sessions.at(i).id);
        p.app.chatEngine().sendMessage(QStringLiteral("hello"), std::nullopt);
        const QUuid session = sessions.at(i).id;
        const bool ended = QTest::qWaitFor([&] { return test::endedAnswer(state, session).has_value(); }, 60000);
        if (!p.check(ended, c.name + QStringLiteral(": the answer ended")))
            continue;
        const Message answer = *test::endedAnswer(state, session);
        const QString shown = answer.content + answer.displayMsg.value_or(QString());
        std::printf("FAILURES %s: %s\n", qPrintable(c.name), qPrintable(shown));
        std::fflush(stdout);
        p.check(shown.contains(c.shown) && !shown.contains(c.never), c.name + QStringLiteral(": shown ") + shown);
    }
    p.check(server.requestsTo(QStringLiteral("/moved/b")).size() == 1, QStringLiteral("the moved chat reached its end"));
    p.check(server.requestsTo(QStringLiteral("/loop/a")).size() + server.requestsTo(QStringLiteral("/loop/v1/chat/completions")).size()
                == 1 + kMaxRedirectHops,
            QStringLiteral("the looping chat stopped at the bound"));
}

void mcpServices(Phase& p, const QString& certificateDir)
{
    const std::optional<test::TestCertificate> certificate = test::makeTestCertificate(certificateDir);
    if (!p.check(certificate.has_value(), QStringLiteral("openssl made a certificate")))
        return;
    // Its certificate is trusted nowhere: the application's own trust store is what it meets.
    auto* untrusted = new LoopbackServer(&p.app);
    if (!p.check(untrusted->listenTls(certificate->certificate(), certificate->key()), QStringLiteral("https peer")))
        return;
    auto* plain = new LoopbackServer(&p.app);
    plain->answerOnConnect(ScriptedReply::text("bad request", 400, "text/plain"));
    // An event stream whose server takes the connection and never answers.
    auto* silent = new LoopbackServer(&p.app);
    silent->handler = [](const test::RecordedRequest&, test::LoopbackExchange*) {};
    if (!p.check(plain->listen() && silent->listen(), QStringLiteral("plain and silent peers")))
        return;
    // The wait for the stream's head is a POST's wait for data: short here.
    mcp::setRequestTimeoutMs(1000);
    struct Case {
        QString name;
        QString address;
        QString shown;
        MCPService::MCPMode mode = MCPService::MCPMode::httpStream;
    };
    const QList<Case> cases{
        {QStringLiteral("refusing"), QStringLiteral("http://127.0.0.1:%1/mcp").arg(refusingPort()),
         QStringLiteral("无法连接到服务器（连接被拒绝）")},
        {QStringLiteral("self-signed"), untrusted->url(QStringLiteral("/mcp")),
         QStringLiteral("安全连接（TLS）失败：证书是自签名的，不受信任")},
        {QStringLiteral("https to a plain port"), plain->url(QStringLiteral("/mcp")).replace(QStringLiteral("http:"), QStringLiteral("https:")),
         QStringLiteral("安全连接（TLS）失败：服务器的应答不是 TLS（可能是普通 HTTP 端口）")},
        {QStringLiteral("silent stream"), silent->url(QStringLiteral("/sse")),
         QStringLiteral("请求超时：服务器 1 秒内没有发送任何数据"), MCPService::MCPMode::sse},
    };
    MCPServiceManager* manager = MCPServiceManager::shared();
    for (const Case& c : cases) {
        manager->addMCPService(c.name, c.address, c.mode, QString());
        manager->connectMCPService(serviceNamed(c.name)->id);
    }
    for (const Case& c : cases) {
        const bool failed = test::waitUntil([&] { return serviceNamed(c.name)->connectionError.has_value(); }, 60000);
        if (!p.check(failed, c.name + QStringLiteral(": the card says why")))
            continue;
        const QString shown = *serviceNamed(c.name)->connectionError;
        std::printf("FAILURES %s: %s\n", qPrintable(c.name), qPrintable(shown));
        std::fflush(stdout);
        p.check(shown == c.shown, c.name + QStringLiteral(": the card says ") + shown);
    }
    p.check(untrusted->requestCount() == 0, QStringLiteral("nothing was sent to the untrusted peer"));
    // The silent stream is tried again, its card still saying why.
    p.check(test::waitUntil([&] { return silent->requestCount() >= 2; }, 30000), QStringLiteral("the silent stream is opened again"));
    p.check(!serviceNamed(QStringLiteral("silent stream"))->isConnected, QStringLiteral("the silent stream is not shown connected"));
}

int runPhase(int argc, char** argv, const QByteArray&)
{
    return test::runPhaseInApp<Phase>(argc, argv, [](Phase& p) {
        LoopbackServer server;
        if (!p.check(server.listen(), QStringLiteral("loopback server")))
            return;
        chats(p, server);
        QTemporaryDir certificateDir;
        mcpServices(p, certificateDir.path());
    });
}

} // namespace

class TestNetworkFailuresSaid : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void failuresAreSaidInOurWordsAndRedirectsFollowed()
    {
        QVERIFY(m_home.isValid());
        QByteArray output;
        const bool ok = tegu::test::runAppPhase(m_home.path(), kPhaseVariable, QStringLiteral("failures"),
                                                "FAILURES-FAIL", 180000, &output);
        for (const QByteArray& line : output.split('\n'))
            if (line.startsWith("FAILURES"))
                qInfo("%s", line.constData());
        QVERIFY(ok);
    }
};

int main(int argc, char** argv)
{
    return tegu::test::phaseTestMain<TestNetworkFailuresSaid>(argc, argv, kPhaseVariable, runPhase);
}

#include "test_network_failures_said.moc"
