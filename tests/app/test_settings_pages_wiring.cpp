// The memory, website connections and ACP pages on the services the application wires: the
// test runs its own executable through the application's start-up (runApplication, as main()
// does) and, once the window shows, uses each page as QML makes it: a memory embedded by a
// loopback endpoint through the application's memory store, a removed connection's site data
// cleared through the application's web services, an agent tested through its ACP client.

#include "common/qt_warnings.h"
#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/test_main.h"

#include "app/application_main.h"
#include "protocols/acp_service.h"
#include "state/app_state.h"
#include "views/settings/acp_settings_page.h"
#include "views/settings/connections_settings_page.h"
#include "views/settings/memory_settings_page.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstdio>

using namespace tegu;

namespace {

constexpr char kPhaseVariable[] = "TEGU_SETTINGS_PAGES_PHASE";

bool check(bool ok, const char* what)
{
    if (!ok)
        std::fprintf(stdout, "WIRING-FAIL %s\n", what);
    std::fflush(stdout);
    return ok;
}

bool usePages()
{
    AppState& state = AppState::shared();
    test::LoopbackServer server;
    if (!check(server.listen(), "the embedding endpoint listens"))
        return false;
    server.answerWith([](const test::RecordedRequest&) { return test::ScriptedReply::embedding({0.25, 0.5}); });
    EmbeddingModel model;
    model.id = QUuid::createUuid();
    model.name = QStringLiteral("emb");
    model.address = server.url(QStringLiteral("/v1/embeddings"));
    model.model = QStringLiteral("emb");
    state.setEmbeddingModel(model);

    MemorySettingsPage memory;
    memory.setNewMemoryContent(QStringLiteral("wired"));
    memory.saveMemory();
    bool ok = check(QTest::qWaitFor([&] { return state.memories().size() == 1; }, 20000), "the memory is stored")
              && check(state.memories().first().embedding == QList<double>{0.25, 0.5}, "with its vector")
              && check(memory.globalMemories()->count() == 1, "and listed");

    state.addWebsiteConnection(server.url(QStringLiteral("/")));
    ConnectionsSettingsPage connections;
    QSignalSpy cleared(&connections, &ConnectionsSettingsPage::siteDataRemoved);
    connections.deleteConnection(state.websiteConnections().first().id.toString());
    ok = check(state.websiteConnections().isEmpty(), "the connection is removed")
         && check(QTest::qWaitFor([&] { return cleared.count() == 1; }, 30000), "its site data is cleared") && ok;

    state.addACPClient(QStringLiteral(TEGU_SOURCE_DIR "/tests/protocols/peers/fixture_agent.py"), QStringLiteral("normal"), {});
    ACPService::setAnswerTimeoutMs(30000); // a loaded machine may be slow to start the agent
    ACPSettingsPage acp;
    const QString id = state.acpClients().first().id.toString();
    acp.testConnection(id);
    ok = check(QTest::qWaitFor([&] { return acp.status(QUuid::fromString(id)) == ACPSettingsPage::TestStatus::success; },
                               60000),
               "the agent answers its test")
         && ok;
    return ok;
}

int runPhase(int argc, char** argv)
{
    bool ok = false;
    const int exitCode = runApplication(argc, argv, [&](TeguApp&) {
        ok = usePages();
        QCoreApplication::quit();
    });
    return exitCode != 0 ? exitCode : (ok ? 0 : 2);
}

} // namespace

class TestSettingsPagesWiring : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void pagesReachTheApplicationsServices()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(tegu::test::runAppPhase(m_home.path(), kPhaseVariable, QStringLiteral("pages"), "WIRING-FAIL"));
    }
};

int main(int argc, char** argv)
{
    if (!qgetenv(kPhaseVariable).isEmpty())
        return runPhase(argc, argv);
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestSettingsPagesWiring tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_settings_pages_wiring.moc"
